// Decoding time per picture through the viewer's decoder on libavcodec (one
// decoding thread), free and with the process held on one core: from the
// access unit handed to decode() to its picture arriving at the output.
// Prints p50 and p99 for 540 × 1170 and 1080 × 2340 streams made by ffmpeg
// (libx264 at a phone encoder's rate: 60 fps, 8 Mbit/s, a key frame every
// 2 s), and whether 1080 × 2340 on one core meets the goal; then a 4:4:4
// stream, whose pictures are converted to 4:2:0 for the window.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <sched.h>

#include "av_session.h"
#include "percentile.h"
#include "video_decoder.h"
#include "viewer_support.h"

namespace {

using bench::percentile;

using Clock = std::chrono::steady_clock;

constexpr double goalP99 = 8.0;  // ms per picture at 1080 × 2340 on one core

// Returns the p99 in milliseconds.
double measure(int width, int height, const char* where, const std::string& format = "") {
    viewer_test::TempFolder folder;
    std::string rate = "-r 60 -b:v 8M -maxrate 8M -bufsize 2M -g 120 " + format;
    auto file = viewer_test::encode(folder.path, "stream", width, height, 360, rate);
    auto units = viewer_test::accessUnits(file);

    std::mutex lock;
    std::condition_variable arrived;
    std::uint64_t done = 0;
    Clock::time_point sent;
    std::vector<double> times;
    video_decoder::VideoDecoder decoder(av_session::factory());
    decoder.setOutput([&](viewer::Picture, const ViewerWire::ScreenFrame&) {
        auto now = Clock::now();
        std::lock_guard guard(lock);
        times.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
        ++done;
        arrived.notify_all();
    });
    decoder.setFailure([] { std::fprintf(stderr, "decoder error\n"); });
    ViewerWire::ScreenFrame frame{0, 1, width, height, width, height, 60, 8};
    // One picture at a time, so each time is that picture's own.
    for (int round = 0; round < 3; ++round) {
        for (const auto& unit : units) {
            std::unique_lock guard(lock);
            std::uint64_t before = done;
            sent = Clock::now();
            guard.unlock();
            if (!decoder.decode(unit, frame)) std::fprintf(stderr, "decode failed\n");
            guard.lock();
            arrived.wait_for(guard, std::chrono::seconds(1), [&] { return done > before; });
        }
    }
    times.erase(times.begin(),
                times.begin() + static_cast<std::ptrdiff_t>(units.size()));  // warm-up round
    double p99 = percentile(times, 0.99);
    std::printf("decode %4d x %4d, %s: %zu pictures, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                width, height, where, times.size(), percentile(times, 0.5), p99,
                *std::max_element(times.begin(), times.end()));
    return p99;
}

}  // namespace

int main() {
    for (int width : {540, 1080}) measure(width, width * 13 / 6, "free");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);  // every thread of the process on one core
    measure(540, 1170, "on one core");
    double p99 = measure(1080, 2340, "on one core");
    std::printf("goal: p99 <= %.0f ms at 1080 x 2340 on one core: %s\n", goalP99,
                p99 <= goalP99 ? "met" : "MISSED");
    measure(1080, 2340, "4:4:4, on one core", "-pix_fmt yuv444p");
    return 0;
}
