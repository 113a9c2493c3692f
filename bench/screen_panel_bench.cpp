// The in-panel screen end to end: the simulated agent offers 150-300 KB JPEGs
// at 540 × 1170 and 60 fps on the simulated phone; tamsel-connector serves them
// to this program, which polls "hdc.screenFrame" as a host does. Prints the
// frames delivered per second, the program's CPU time per frame and the time
// from the agent writing an image to this host receiving it (p50, p99), that
// time split where the answer's last byte arrives, before this host's own
// parse of it.
// Needs root for its network and PID namespaces; run on demand.
#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "brindle_host.h"
#include "jpeg_fixture.h"
#include "own_namespaces.h"
#include "screen_phone.h"
#include "temp_folder.h"
#include "percentile.h"

namespace {

using bench::percentile;

using namespace screen_test;
using Clock = std::chrono::steady_clock;

constexpr auto kPolling = std::chrono::seconds(10);

long long realtime_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::size_t field = 2, i = stat.rfind(')') + 2;
    unsigned long long utime = 0, stime = 0;
    while (i < stat.size() && field < 15) {
        std::size_t end = stat.find(' ', i);
        ++field;
        if (field == 14) utime = std::stoull(stat.substr(i, end - i));
        if (field == 15) stime = std::stoull(stat.substr(i, end - i));
        i = end + 1;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The write time the agent stamped into the image at the start of the data URL.
long long stamp_of(const std::string& url) {
    const std::size_t start = std::string("data:image/jpeg;base64,").size();
    unsigned char head[96];
    const int n = EVP_DecodeBlock(head, reinterpret_cast<const unsigned char*>(url.data() + start), 128);
    const std::string bytes(reinterpret_cast<char*>(head), n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t at = bytes.find("tamsel-stamp:");
    if (at == std::string::npos) return 0;
    const std::size_t length = (static_cast<unsigned char>(bytes[at - 2]) << 8 |
                                static_cast<unsigned char>(bytes[at - 1])) - 2;
    return std::stoll(bytes.substr(at + 13, length - 13));
}

}  // namespace

int main(int argc, char** argv) {
    test_support::enter_own_namespaces(argc, argv);

    test_support::TempFolder folder("tamsel-panel-bench");
    // Random pictures at these qualities land between 150 and 300 KB.
    Json files = Json::array();
    std::vector<std::uintmax_t> sizes;
    for (int quality : {30, 40, 50}) {
        auto file = make_jpeg(folder.path(), 540, 1170, true, quality);
        files.push_back(file.string());
        sizes.push_back(std::filesystem::file_size(file));
    }
    ScreenPhone phone;
    phone.write(phone_state({{"agent",
                              {{"display", {{"x", 1080}, {"y", 2340}}},
                               {"capture", {{"files", files}, {"fps", 60}, {"stamp", true}}}}}}));
    std::filesystem::create_directories(folder / "home");
    brindle_host::Host host(brindle_host::Launch{
        .program = TAMSEL_CONNECTOR, .env = {{"HOME", (folder / "home").string()}}});
    host.handshake();
    int id = 0;
    auto call = [&](const std::string& method, const Json& params) {
        Json response = host.call(++id, method, params);
        if (!response.contains("result")) {
            std::fprintf(stderr, "%s: %s\n", method.c_str(), response.dump().c_str());
            std::exit(1);
        }
        return response["result"];
    };
    call("hdc.configure", {{"path", ScreenPhone::kTool}});
    const Json session = call("hdc.screenStart", {{"target", kDevice}})["session"];
    Json after = call("hdc.screenFrame", {{"session", session}, {"after", 0}})["sequence"];

    // One frame call, timed where the answer's last byte arrived and where this
    // host has parsed it.
    auto poll = [&](long long& arrived, long long& parsed) {
        host.request(++id, "hdc.screenFrame", Json{{"session", session}, {"after", after}});
        for (;;) {
            auto body = host.read_body();
            arrived = realtime_ns();
            if (!body) {
                std::fprintf(stderr, "hdc.screenFrame: no answer\n");
                std::exit(1);
            }
            Json response = Json::parse(*body, nullptr, false);
            parsed = realtime_ns();
            if (!response.is_object() || response.value("type", Json()) != "response") continue;
            if (!response.contains("result")) {
                std::fprintf(stderr, "hdc.screenFrame: %s\n", response.dump().c_str());
                std::exit(1);
            }
            return std::move(response["result"]);
        }
    };

    std::vector<double> latencies_ms, arrivals_ms, parses_ms, ages_ms;
    std::size_t delivered = 0, polls = 0;
    const double cpu_before = cpu_seconds(host.pid());
    const auto began = Clock::now();
    while (Clock::now() - began < kPolling) {
        long long arrived = 0, received = 0;
        Json frame = poll(arrived, received);
        ++polls;
        after = frame["sequence"];
        if (!frame.contains("dataUrl")) continue;
        ++delivered;
        ages_ms.push_back(frame["frameAgeMs"].get<double>());
        if (long long stamp = stamp_of(frame["dataUrl"].get_ref<const std::string&>()); stamp > 0) {
            latencies_ms.push_back(static_cast<double>(received - stamp) / 1e6);
            arrivals_ms.push_back(static_cast<double>(arrived - stamp) / 1e6);
            parses_ms.push_back(static_cast<double>(received - arrived) / 1e6);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const double cpu = cpu_seconds(host.pid()) - cpu_before;
    call("hdc.screenStop", {{"session", session}});

    std::printf("JPEG sizes: %ju, %ju, %ju bytes at 540x1170, agent at 60 fps\n", sizes[0], sizes[1],
                sizes[2]);
    std::printf("polls: %zu in %.2f s\n", polls, seconds);
    std::printf("frames delivered per second: %.1f (goal: at least 30)\n",
                static_cast<double>(delivered) / seconds);
    std::printf("CPU time of tamsel-connector per delivered frame: %.3f ms\n",
                delivered ? cpu * 1000 / static_cast<double>(delivered) : 0.0);
    std::printf("agent write to host receipt: p50 %.2f ms, p99 %.2f ms (goal: p99 under 16.7 ms)\n",
                percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.99));
    std::printf("  until the answer's last byte arrived: p50 %.2f ms, p99 %.2f ms\n",
                percentile(arrivals_ms, 0.5), percentile(arrivals_ms, 0.99));
    std::printf("  this host's own parse of the answer: p50 %.2f ms, p99 %.2f ms\n",
                percentile(parses_ms, 0.5), percentile(parses_ms, 0.99));
    std::printf("of which frameAgeMs (capture thread accepted it to the result being built): "
                "p50 %.0f ms, p99 %.0f ms\n",
                percentile(ages_ms, 0.5), percentile(ages_ms, 0.99));
    return 0;
}
