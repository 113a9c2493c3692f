// Streaming figures of the device library at 1080 x 2340 with the main
// program's options (scale 2, 60 fps): messages per second, the daemon's CPU
// time per frame, and the time from a frame's render (read from the picture's
// own marks after decoding) to its message reaching a grpcio client, beside the
// encoder's own time for the same frames.
//
//   device_stream_bench [SECONDS]
//
// Runs in network and PID namespaces of its own (needs root, as the tests).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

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

#include "marks.h"
#include "own_namespaces.h"
#include "percentile.h"

namespace fs = std::filesystem;

namespace {

using bench::percentile;

// A file that is missing or cannot be opened reads as an empty string. `daemon_pid` and the
// start-up wait in `main` rely on that instead of handling an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// Goes by the kernel's `comm` name, which ends in a line feed, hence the one in the comparison.
// Entries of /proc that are no process, or whose process has just gone, read as empty and do not
// match. An empty result means no such process.
std::string daemon_pid() {
    for (const auto& entry : fs::directory_iterator("/proc"))
        if (read_file(entry.path() / "comm") == "ondrel_glimmet\n") return entry.path().filename();
    return "";
}

// utime + stime of a process, in seconds.
double cpu_seconds(const std::string& pid) {
    std::string stat = read_file("/proc/" + pid + "/stat");
    // The second field is the command name in parentheses and may itself hold spaces or `)`, so
    // splitting starts after the last `)`. The first word read is then field 3, which is why the
    // count below starts at 3.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    // Both fields count clock ticks: at 100 ticks a second, utime 250 and stime 50 give 3.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    test_support::enter_own_namespaces(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int messages = seconds * 60;
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/device-bench-XXXXXX";
    const fs::path phone = ::mkdtemp(pattern);
    fs::create_directories(phone / "fs/data/local/tmp");
    fs::copy_file(GLIMMET_SERVER_SO, phone / "fs/data/local/tmp/libglimmet_server.so");
    ::setenv("TAMSEL_FAKE_PHONE", phone.c_str(), 1);
    ::setenv("TAMSEL_FAKE_ENCODER_STATS", "1", 1);
    shell(std::string(UITEST_LOADER) +
          " start-daemon singleness --extension-name libglimmet_server.so -m 0 -scale 2 -frameRate 60"
          " -bitRate 8000000 -iFrameInterval 1000 -screenId 0 > " + (phone / "daemon.log").string() + " 2>&1");
    std::string pid;
    // Up to 500 polls of 10 ms, about 5 s, ending early once the process is found and has written
    // something to its log.
    for (int i = 0; i < 500 && (pid.empty() || read_file(phone / "daemon.log").empty()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid = daemon_pid();
    }
    if (pid.empty()) {
        std::fprintf(stderr, "the daemon did not start\n");
        return 1;
    }
    // Taken after start-up, so that the daemon's start is not charged to the frames.
    const double cpu_before = cpu_seconds(pid);
    const fs::path data = phone / "stream.h264", log = phone / "messages.txt";
    // Runs in the foreground: the shell returns when the client ends, so the CPU reading that
    // follows spans the whole stream. That reading comes before `onEnd`, which keeps the work of
    // ending out of it.
    shell("GLIMMET_PB2_DIR=" + std::string(GLIMMET_PY_DIR) + " /usr/bin/python3 " + GLIMMET_CLIENT +
          " glimmet_grpc_socket stream --quiet --count " + std::to_string(messages) + " --out " + data.string() +
          " --log " + log.string() + " > /dev/null");
    const double cpu = cpu_seconds(pid) - cpu_before;
    shell("GLIMMET_PB2_DIR=" + std::string(GLIMMET_PY_DIR) + " /usr/bin/python3 " + GLIMMET_CLIENT +
          " glimmet_grpc_socket unary onEnd > /dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // One line of the client's log: arrival time in microseconds and message size. The sizes cut
    // the stream file back into messages; the third column is parsed only to reach the next line.
    struct Received {
        uint64_t us;
        std::size_t size;
    };
    std::vector<Received> received;
    {
        std::istringstream lines(read_file(log));
        uint64_t us;
        std::size_t size;
        int flags;
        while (lines >> us >> size >> flags) received.push_back({us, size});
    }
    // Keyed by the frame counter that is also drawn into the picture, so that a decoded picture
    // finds its own encoding time.
    std::map<uint32_t, double> encode_ms;
    {
        std::istringstream lines(read_file(phone / "encoder-stats.txt"));
        uint32_t counter;
        int64_t us;
        while (lines >> counter >> us) encode_ms[counter] = static_cast<double>(us) / 1000.0;
    }

    // Decode message by message; a picture coming out belongs to the message just fed.
    const std::string bytes = read_file(data);
    av_log_set_level(AV_LOG_QUIET);  // a configuration alone makes the decoder say "no frame"
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* decoder = avcodec_alloc_context3(h264);
    // Frame threading would hold pictures back by some messages, and a picture would then be
    // paired with the arrival time of a later message.
    decoder->thread_count = 1;
    decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(decoder, h264, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<double> latency, added, encoder;
    std::size_t at = 0;
    // The marks carry only the low `kTimeBits` bits of the render time, so times are compared
    // modulo this value.
    constexpr uint64_t kWrap = uint64_t{1} << phone::marks::kTimeBits;
    for (const Received& r : received) {
        // The log names more bytes than the stream file holds; the incomplete message is not
        // decoded.
        if (at + r.size > bytes.size()) break;
        av_new_packet(packet, static_cast<int>(r.size));
        std::copy(bytes.data() + at, bytes.data() + at + r.size, packet->data);
        at += r.size;
        // An empty packet would tell the decoder that the stream has ended, and it would refuse
        // everything after it.
        if (r.size == 0 || avcodec_send_packet(decoder, packet) < 0) {
            av_packet_unref(packet);
            continue;
        }
        av_packet_unref(packet);
        while (avcodec_receive_frame(decoder, frame) == 0) {
            auto marks = phone::marks::read(frame->data[0], frame->linesize[0], frame->width, frame->height);
            if (!marks) continue;
            // Stays right when the counter wraps between render and arrival: marks 1500 us before
            // the wrap and an arrival 500 us after it give 2000 us, 2.0 ms. A delay of a whole
            // wrap or more would appear shortened.
            const double ms = static_cast<double>(((r.us % kWrap) + kWrap - marks->time_us) % kWrap) / 1000.0;
            latency.push_back(ms);
            // A picture without an encoder record still counts in `latency`, but not in `encoder`
            // or `added`.
            auto it = encode_ms.find(marks->counter);
            if (it != encode_ms.end()) {
                encoder.push_back(it->second);
                added.push_back(ms - it->second);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);

    // From first to last arrival, which covers one interval fewer than there are messages: 601
    // messages over 10 s are 60.0 a second.
    const double span_s = received.size() > 1
                              ? static_cast<double>(received.back().us - received.front().us) / 1e6
                              : 0.0;
    std::printf("device stream, 1080x2340 display, scale 2 (540x1170), 60 fps, 8 Mbit/s, %zu messages\n",
                received.size());
    std::printf("  messages per second        %8.1f   (goal: 60 sustained)\n",
                span_s > 0 ? static_cast<double>(received.size() - 1) / span_s : 0.0);
    std::printf("  daemon CPU per message     %8.2f ms\n", cpu * 1000.0 / static_cast<double>(received.size()));
    std::printf("  render -> client  p50 %7.2f ms   p99 %7.2f ms   (%zu pictures)\n", percentile(latency, 0.5),
                percentile(latency, 0.99), latency.size());
    std::printf("  encoder alone     p50 %7.2f ms   p99 %7.2f ms\n", percentile(encoder, 0.5),
                percentile(encoder, 0.99));
    // Percentiles of the per-picture differences, not the difference of the two lines above. The
    // goal is one frame interval, 1000 / 60 ms.
    std::printf("  added beyond it   p50 %7.2f ms   p99 %7.2f ms   (goal: p99 under 16.7 ms)\n",
                percentile(added, 0.5), percentile(added, 0.99));
    // The daemon outlives the shell that started it, so it is ended by pid, before its folder is
    // removed.
    shell("kill -9 " + pid);
    fs::remove_all(phone);
    return 0;
}
