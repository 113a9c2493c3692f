// The viewer window's path end to end on the simulated phone (1080 x 2340,
// scale 2, 60 fps, the real device library under the `uitest` stand-in, the
// simulated agent), through the window service of the main program:
//   - the time from a frame's render (read from the picture's own marks after
//     decoding) to its decoded picture in the viewer process, beside the
//     encoder's own time for the same frames; the viewer's presentation comes
//     on top (viewer_screen_bench measures record-to-screen under Xvfb);
//   - the relay's rate in MB/s;
//   - input latency from a touchDown line written by the viewer to the
//     agent's receipt of the gesture.
// The viewer is this program run again as a probe that decodes what it reads
// and writes touch lines.
//
//   window_bench [SECONDS]
//
// Runs in network and PID namespaces of its own (needs root, as the tests).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hdc/screen/window.h"
#include "marks.h"
#include "own_namespaces.h"
#include "percentile.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using bench::percentile;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool read_exactly(std::string& out, std::size_t count) {
    out.resize(count);
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::read(0, out.data() + got, count - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The viewer's part: decodes every access unit, logs "render-to-decoded µs,
// frame counter" per picture, writes a touch every 100 ms once pictures
// come, and logs the time each touchDown line was written.
int probe() {
    const fs::path folder = std::getenv("WINDOW_BENCH_DIR");
    std::ofstream pictures(folder / "pictures.txt");
    std::ofstream touches(folder / "touches.txt");
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* decoder = avcodec_alloc_context3(h264);
    decoder->thread_count = 1;
    decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(decoder, h264, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    constexpr uint64_t kWrap = uint64_t{1} << phone::marks::kTimeBits;
    std::uint64_t bytes = 0, touch = 0;
    auto first = std::chrono::steady_clock::now(), next_touch = first;
    bool presented = false;
    std::string header, json, payload;
    while (read_exactly(header, 8)) {
        auto length = [&](int at) {
            return (std::uint32_t(std::uint8_t(header[at])) << 24) | (std::uint32_t(std::uint8_t(header[at + 1])) << 16) |
                   (std::uint32_t(std::uint8_t(header[at + 2])) << 8) | std::uint32_t(std::uint8_t(header[at + 3]));
        };
        if (!read_exactly(json, length(0)) || !read_exactly(payload, length(4))) break;
        if (json.find("\"close\"") != std::string::npos) break;
        if (payload.empty()) continue;
        bytes += payload.size();
        av_new_packet(packet, static_cast<int>(payload.size()));
        std::copy(payload.begin(), payload.end(), packet->data);
        if (avcodec_send_packet(decoder, packet) == 0)
            while (avcodec_receive_frame(decoder, frame) == 0) {
                auto marks = phone::marks::read(frame->data[0], frame->linesize[0], frame->width, frame->height);
                if (!marks) continue;
                std::uint64_t now = phone::marks::wall_time_us() % kWrap;
                pictures << (now + kWrap - marks->time_us) % kWrap << ' ' << marks->counter << '\n';
                if (!presented) {
                    presented = true;
                    first = std::chrono::steady_clock::now();
                    next_touch = first + 500ms;
                    (void)!::write(1, "{\"event\":\"presented\"}\n", 22);
                }
            }
        av_packet_unref(packet);
        if (presented && std::chrono::steady_clock::now() >= next_touch) {
            next_touch += 100ms;
            ++touch;
            std::string x = std::to_string(touch % 1000);
            std::string down = R"({"event":"input","geometry":1,"sequence":1,"input":{"kind":"touchDown","x":)" + x +
                               R"(,"y":7}})" "\n";
            std::string up = R"({"event":"input","geometry":1,"sequence":1,"input":{"kind":"touchUp","x":)" + x +
                             R"(,"y":7}})" "\n";
            touches << x << ' ' << phone::marks::wall_time_us() << '\n';
            (void)!::write(1, down.data(), down.size());
            (void)!::write(1, up.data(), up.size());
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    std::ofstream(folder / "relay.txt") << bytes << ' ' << seconds << '\n';
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--probe") return probe();
    test_support::enter_own_namespaces(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    char pattern[] = "/tmp/window-bench-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    const fs::path phone = root / "phone", home = root / "home", out = root / "out";
    for (const auto& folder : {phone, home, out}) fs::create_directories(folder);
    std::ofstream(phone / "phone.json")
        << R"({"devices":[{"id":"SER1","transport":"USB","state":"Connected"}],)"
           R"("display":{"width":1080,"height":2340},"agent":{"display":{"x":1080,"y":2340}}})";
    ::setenv("TAMSEL_FAKE_PHONE", phone.c_str(), 1);
    ::setenv("TAMSEL_FAKE_ENCODER_STATS", "1", 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("WINDOW_BENCH_DIR", out.c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);

    hdc::screen_window::Settings settings;
    settings.viewer = fs::canonical("/proc/self/exe");
    std::vector<std::pair<std::uint64_t, std::size_t>> received;  // agent log size over time
    {
        hdc::screen_window::Window window(settings);
        hdc::Tool tool{FAKE_HDC, std::make_shared<std::atomic<bool>>(false)};
        auto opened = window.open(tool, {"SER1", "--probe"});
        if (!opened) {
            std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
            return 1;
        }
        // The agent appends a line per request: its arrival, polled closely.
        const fs::path calls = phone / "agent_calls.jsonl";
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) + 3s;
        std::size_t seen = 0;
        while (std::chrono::steady_clock::now() < end) {
            struct stat info{};
            if (::stat(calls.c_str(), &info) == 0 && static_cast<std::size_t>(info.st_size) != seen) {
                seen = static_cast<std::size_t>(info.st_size);
                received.emplace_back(phone::marks::wall_time_us(), seen);
            }
            std::this_thread::sleep_for(100us);
        }
        auto status = window.status();
        (void)window.stop();
        std::printf("session: %s\n", status.dump().c_str());
    }

    // Render to decoded, beside the encoder's own time.
    std::map<std::uint32_t, double> encode_ms;
    {
        std::istringstream lines(read_file(phone / "encoder-stats.txt"));
        std::uint32_t counter;
        std::int64_t us;
        while (lines >> counter >> us) encode_ms[counter] = static_cast<double>(us) / 1000.0;
    }
    std::vector<double> latency, encoder, added;
    {
        std::istringstream lines(read_file(out / "pictures.txt"));
        std::uint64_t us;
        std::uint32_t counter;
        while (lines >> us >> counter) {
            latency.push_back(static_cast<double>(us) / 1000.0);
            if (auto it = encode_ms.find(counter); it != encode_ms.end()) {
                encoder.push_back(it->second);
                added.push_back(latency.back() - it->second);
            }
        }
    }
    // Input: each touchDown line's write time against the first growth of the
    // agent's log after it (the agent logs each gesture as it arrives).
    std::vector<double> input;
    {
        const std::string calls = read_file(phone / "agent_calls.jsonl");
        std::istringstream lines(read_file(out / "touches.txt"));
        std::string x;
        std::uint64_t sent;
        while (lines >> x >> sent) {
            auto at = calls.find(R"("api":"touchDown","args":{"x":)" + x + ",");
            if (at == std::string::npos) continue;
            auto line_end = calls.find('\n', at);
            for (const auto& [us, size] : received)
                if (size > line_end) {
                    if (us >= sent) input.push_back(static_cast<double>(us - sent) / 1000.0);
                    break;
                }
        }
    }
    std::uint64_t bytes = 0;
    double span = 0;
    std::istringstream(read_file(out / "relay.txt")) >> bytes >> span;
    std::printf("viewer window, 1080x2340 display, scale 2, 60 fps, %zu pictures decoded\n", latency.size());
    std::printf("  render to decoded   p50 %7.2f ms   p99 %7.2f ms\n", percentile(latency, 0.5),
                percentile(latency, 0.99));
    std::printf("  encoder alone       p50 %7.2f ms   p99 %7.2f ms\n", percentile(encoder, 0.5),
                percentile(encoder, 0.99));
    std::printf("  added (beyond enc.) p50 %7.2f ms   p99 %7.2f ms   (goal: p99 <= 16 ms)\n",
                percentile(added, 0.5), percentile(added, 0.99));
    std::printf("  relay               %7.2f MB/s\n", span > 0 ? static_cast<double>(bytes) / span / 1e6 : 0.0);
    std::printf("  input, %zu touches   p50 %7.2f ms   p99 %7.2f ms   (goal: p99 <= 10 ms)\n", input.size(),
                percentile(input, 0.5), percentile(input, 0.99));
    fs::remove_all(root);
    return 0;
}
