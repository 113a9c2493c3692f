// The video stream client against an in-process gRPC server of the video
// service, beside gRPC's own C++ client reading the same streams in the same
// run. Each access unit carries the server's send time in its first 8 bytes;
// the figure is the time from the server's write to the unit reaching the sink.
//   latency: 40 KB units at 60 per second (a screen in motion): p50 and p99;
//   throughput: 1 MiB units back to back: MB/s.
// Prints both clients' figures and the ratios.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "glimmet.grpc.pb.h"
#include "hdc/screen/video.h"
#include "percentile.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The server and both clients share this process, so a stamp taken on a server thread can be
// subtracted directly from a reading on a client thread.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// What the next call of onStart streams.
struct Plan {
    // Bytes per unit; it must be at least 8, since the send time is copied over the start of a
    // buffer of this size.
    std::size_t size = 0;
    int count = 0;
    // Zero turns pacing off, and each unit is written as soon as the previous Write returns.
    std::chrono::microseconds interval{0};
};

// Handler threads read plan_ throughout onStart without a lock, so it may change only while no
// stream is running.
class Service final : public GlimmetService::Service {
  public:
    void plan(Plan plan) { plan_ = plan; }

    grpc::Status onStart(grpc::ServerContext* context, const Empty*,
                         grpc::ServerWriter<ReplyMessage>* writer) override {
        std::string data(plan_.size, 'v');
        auto next = Clock::now();
        for (int i = 0; i < plan_.count && !context->IsCancelled(); ++i) {
            if (plan_.interval.count() > 0) {
                // Deadlines are absolute, so time spent writing does not add to the interval: a
                // late unit only shortens the next wait. The first deadline is the start itself,
                // so unit 0 goes out at once.
                std::this_thread::sleep_until(next);
                next += plan_.interval;
            }
            ReplyMessage message;
            auto& payload = *message.mutable_payload();
            // Stamped after the sleep but before the payload is copied and serialised, so the
            // latency covers those costs as well as the transport.
            std::int64_t sent = now_ns();
            // The bytes stay in host order, which record() relies on when it copies them back. The
            // buffer is reused, and only these 8 bytes differ from unit to unit.
            std::memcpy(data.data(), &sent, sizeof sent);
            payload["data"].set_val_bytes(data);
            payload["len"].set_val_int(static_cast<std::int64_t>(data.size()));
            payload["flags"].set_val_int(0);
            // Nanoseconds to milliseconds.
            payload["pts"].set_val_int(sent / 1'000'000);
            // Write returns false once the stream is broken, for instance when the client has
            // gone, so the remaining units are dropped.
            if (!writer->Write(message)) break;
        }
        return grpc::Status::OK;
    }
    grpc::Status onEnd(grpc::ServerContext*, const Empty*, ReplyEndMessage* reply) override {
        reply->set_result(0);
        return grpc::Status::OK;
    }
    // The payload is filler without pictures, so a request for a key frame is only acknowledged.
    grpc::Status onRequestIDRFrame(grpc::ServerContext*, const Empty*,
                                   ReplyEndMessage* reply) override {
        reply->set_result(0);
        return grpc::Status::OK;
    }

  private:
    Plan plan_;
};

struct Figures {
    // One entry per unit in order of arrival, so its size is also the number of units received.
    std::vector<double> latency_us;
    // The whole run as the client sees it, including opening and ending the stream.
    double seconds = 0;
    std::size_t bytes = 0;

    double percentile(double p) const { return bench::percentile(latency_us, p); }
    // Decimal megabytes of payload: 300 units of 1 MiB are 314,572,800 bytes, so a run of 1 second
    // gives 314.6 MB/s.
    double mb_per_s() const { return bytes / seconds / 1e6; }
};

// Needs a unit of at least 8 bytes. The copy avoids reading an integer through a pointer that may
// not be aligned. A difference of 1,250,000 ns is stored as 1250.0 us.
void record(Figures& figures, std::string_view unit) {
    std::int64_t sent = 0;
    std::memcpy(&sent, unit.data(), sizeof sent);
    figures.latency_us.push_back((now_ns() - sent) / 1000.0);
    figures.bytes += unit.size();
}

Figures ours(std::uint16_t port, const Plan& plan) {
    Figures figures;
    std::atomic<bool> closed{false};
    std::atomic<bool> keyframe{false};
    auto started = Clock::now();
    auto result = hdc::screen_video::receive(
        port, closed, keyframe, [&](std::string_view unit) -> model::Result<void> {
            record(figures, unit);
            // Raised from inside the sink with the last planned unit: with a count of 300, during
            // the 300th call.
            if (static_cast<int>(figures.latency_us.size()) == plan.count) closed = true;
            return {};
        });
    figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The count decides whether the run is valid, since percentiles over fewer units would not be
    // comparable; the result only supplies the text of the message.
    if (static_cast<int>(figures.latency_us.size()) != plan.count) {
        std::fprintf(stderr, "video_bench: our client got %zu of %d units: %s\n",
                     figures.latency_us.size(), plan.count,
                     result ? "ok" : result.error().text().c_str());
        std::exit(1);
    }
    return figures;
}

Figures grpcs(GlimmetService::Stub& stub, const Plan& plan) {
    Figures figures;
    grpc::ClientContext context;
    Empty empty;
    auto started = Clock::now();
    auto reader = stub.onStart(&context, empty);
    ReplyMessage message;
    while (reader->Read(&message)) {
        record(figures, message.payload().at("data").val_bytes());
    }
    // Called after Read has returned false, when the stream has no more messages; its wait for the
    // final status is part of the measured time.
    reader->Finish();
    figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return figures;
}

}  // namespace

int main() {
    Service service;
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port; gRPC stores the chosen one in port during
    // BuildAndStart, so it must not be read earlier.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    builder.SetMaxSendMessageSize(16 << 20);
    auto server = builder.BuildAndStart();
    if (!server) {
        std::fprintf(stderr, "video_bench: no server\n");
        return 1;
    }
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(16 << 20);
    // A gRPC channel connects when first used, so connecting falls into the seconds of the paced
    // run, not into its latencies, which start at the server's stamp.
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                             grpc::InsecureChannelCredentials(), arguments);
    auto stub = GlimmetService::NewStub(channel);

    // The last of the 300 units is due 299 × 16,667 us, about 4.98 s, after the first.
    Plan paced{40'000, 300, std::chrono::microseconds(16'667)};
    // Set once for both clients, which then run one after the other and so do not compete for the
    // processor.
    service.plan(paced);
    Figures ours_paced = ours(static_cast<std::uint16_t>(port), paced);
    Figures grpc_paced = grpcs(*stub, paced);
    std::printf("latency, %zu B units at 60/s, %d units:\n", paced.size, paced.count);
    std::printf("  our client:  p50 %8.1f us  p99 %8.1f us\n", ours_paced.percentile(0.5),
                ours_paced.percentile(0.99));
    std::printf("  gRPC client: p50 %8.1f us  p99 %8.1f us\n", grpc_paced.percentile(0.5),
                grpc_paced.percentile(0.99));
    std::printf("  ratio p99 ours/gRPC: %.2f\n",
                ours_paced.percentile(0.99) / grpc_paced.percentile(0.99));

    Plan flood{1 << 20, 300, std::chrono::microseconds(0)};
    service.plan(flood);
    Figures ours_flood = ours(static_cast<std::uint16_t>(port), flood);
    Figures grpc_flood = grpcs(*stub, flood);
    std::printf("throughput, %zu B units back to back, %d units:\n", flood.size, flood.count);
    std::printf("  our client:  %8.1f MB/s\n", ours_flood.mb_per_s());
    std::printf("  gRPC client: %8.1f MB/s\n", grpc_flood.mb_per_s());
    // Here a ratio above 1 favours our client, while for the p99 ratio it is one below 1.
    std::printf("  ratio ours/gRPC: %.2f\n", ours_flood.mb_per_s() / grpc_flood.mb_per_s());
    server->Shutdown();
    return 0;
}
