// The library's server running inside the test process on the daemon's
// singleton, with a gRPC client of its own.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_support.h"
#include "glimmet.grpc.pb.h"
#include "phone.h"
#include "rpc_server.h"
#include "singleton.h"

namespace device_test {

// Runs the RPC server on a background thread of the test process, connects a client to its
// abstract Unix socket, and collects one onStart stream into a list that a test can poll. A Stream
// borrows the LiveServer's stub from its own thread, so the server must be built first and outlive
// it. The reader thread and the test thread share the results under one mutex.
inline constexpr uint32_t kCodecData = AVCODEC_BUFFER_FLAGS_CODEC_DATA;

class LiveServer {
  public:
    explicit LiveServer(std::vector<std::string> words) {
        glimmet::options::Pairs pairs;
        // Pairs overlap: "-m 1 -scale 2" gives (-m, 1), (1, -scale), (-scale, 2). Testing i + 1
        // also keeps an empty list from underflowing.
        for (std::size_t i = 0; i + 1 < words.size(); ++i) pairs.emplace_back(words[i], words[i + 1]);
        server_ = OHOS::DelayedSingleton<glimmet::rpc_server::RpcServer>::GetInstance();
        // The pairs are captured by value because the constructor can return while InitServer is
        // still running.
        thread_ = std::thread([this, pairs] { served_ = server_->InitServer(pairs); });
        const std::string socket = server_name(words);
        // Serving once the socket is listed (the stop that ends the test must come after).
        EXPECT_TRUE(eventually([&] {
            // The kernel shows an abstract name with a leading "@" at the end of its line, so the
            // space and newline make the match exact.
            return read_file("/proc/net/unix").find(" @" + socket + "\n") != std::string::npos;
        }));
        channel_ = grpc::CreateChannel("unix-abstract:" + socket, grpc::InsecureChannelCredentials());
        stub_ = GlimmetService::NewStub(channel_);
    }
    ~LiveServer() {
        // The stop comes before the join, which waits for InitServer to return; destroying a
        // joinable std::thread would terminate the process.
        server_->StopServer();
        thread_.join();
    }

    // result of a unary call; -1000 - code when the call fails
    int32_t Unary(const std::string& method, int deadline_seconds = 10) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(deadline_seconds));
        // The call waits for the channel to connect instead of failing at once; the deadline
        // bounds that wait.
        context.set_wait_for_ready(true);
        Empty request;
        ReplyEndMessage reply;
        grpc::Status status = method == "onEnd" ? stub_->onEnd(&context, request, &reply)
                                                : stub_->onRequestIDRFrame(&context, request, &reply);
        // A missed deadline, gRPC code 4, gives -1004.
        return status.ok() ? reply.result() : -1000 - status.error_code();
    }
    GlimmetService::Stub& stub() { return *stub_; }

  private:
    static std::string server_name(const std::vector<std::string>& words) {
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == "-m" && words[i + 1] == "1") return "screen_record_grpc_socket";
        return "glimmet_grpc_socket";
    }
    std::shared_ptr<glimmet::rpc_server::RpcServer> server_;
    std::thread thread_;
    bool served_ = false;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<GlimmetService::Stub> stub_;
};

struct Message {
    uint32_t flags;
    std::size_t size;
    std::vector<int> nals;
};

// One onStart call read on a thread of its own.
class Stream {
  public:
    explicit Stream(LiveServer& server) {
        context_.set_wait_for_ready(true);
        thread_ = std::thread([this, &server] {
            Empty request;
            auto reader = server.stub().onStart(&context_, request);
            ReplyMessage message;
            while (reader->Read(&message)) {
                const std::string& data = message.payload().at("data").val_bytes();
                Message m{static_cast<uint32_t>(message.payload().at("flags").val_int()), data.size(), {}};
                // In H.264 the low five bits after a start code are the NAL type: 00 00 00 01 65
                // matches at i = 1 and gives 5. A start code with no byte after it is not counted.
                for (std::size_t i = 0; i + 3 < data.size(); ++i)
                    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) m.nals.push_back(data[i + 3] & 0x1F);
                std::lock_guard lock(mutex_);
                messages_.push_back(std::move(m));
            }
            // Finish may block for the final status, so it runs before the lock is taken.
            grpc::Status status = reader->Finish();
            std::lock_guard lock(mutex_);
            status_ = status.error_code();
            finished_ = true;
        });
    }
    ~Stream() {
        // Cancelling ends a blocked Read, without which the join could wait as long as the stream
        // stays open.
        context_.TryCancel();
        thread_.join();
    }
    void Cancel() { context_.TryCancel(); }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    std::vector<Message> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    bool finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    grpc::StatusCode status() {
        std::lock_guard lock(mutex_);
        return status_;
    }
    bool WaitCount(std::size_t n, double seconds = 20) {
        return eventually([&] { return count() >= n; }, std::chrono::duration<double>(seconds));
    }
    bool WaitFinished(double seconds = 20) {
        return eventually([&] { return finished(); }, std::chrono::duration<double>(seconds));
    }

  private:
    grpc::ClientContext context_;
    std::mutex mutex_;  // guards messages_, status_, finished_
    std::vector<Message> messages_;
    // Stays UNKNOWN until the stream ends, so it is meaningful only once finished_ is true.
    grpc::StatusCode status_ = grpc::StatusCode::UNKNOWN;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace device_test
