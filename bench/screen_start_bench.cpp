// Time from `Resources::open` to a forwarded video port on the simulated
// phone: a first start with no profile, a first start on a phone where the
// first three video builds never listen, and the same phone once the profile
// remembers the build that worked. Prints the median of several rounds of
// each. Run through screen_start_bench.sh, which gives it network and PID
// namespaces of its own.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "hdc/screen/daemon.h"
#include "hdc_phone.h"
#include "temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = jsonio::Json;
constexpr int kRounds = 5;

Json phone_state(const Json& never_listen) {
    return {{"devices", {{{"id", "SER1"}, {"state", "Connected"}}}}, {"never_listen", never_listen}};
}

// Seconds from open to the video port, or a negative number on a fault.
double start(const fake_hdc::Phone& phone) {
    const hdc::Tool tool{fake_hdc::Phone::kTool, std::make_shared<std::atomic<bool>>(false)};
    const auto started = Clock::now();
    auto resources = hdc::screen_daemon::Resources::open(tool, "SER1");
    if (!resources) {
        std::fprintf(stderr, "open: %s\n", resources.error().text().c_str());
        return -1;
    }
    auto port = resources->video();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!port) {
        std::fprintf(stderr, "video: %s\n", port.error().text().c_str());
        return -1;
    }
    if (auto remembered = resources->remember_video(); !remembered) return -1;
    (void)phone;
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    fake_hdc::Phone phone;
    const Json three = {"6.6-20260629", "6.6-20260418", "6.5-20260313"};
    struct Case {
        const char* name;
        Json never_listen;
        bool keep_profile;
    };
    const Case cases[] = {{"first start, first build listens", Json::array(), false},
                          {"first start, builds 0-2 never listen", three, false},
                          {"remembered profile, builds 0-2 never listen", three, true}};
    for (const auto& c : cases) {
        std::vector<double> times;
        for (int round = 0; round < kRounds; ++round) {
            test_support::TempFolder home("tamsel-bench-home");
            ::setenv("HOME", home.path().c_str(), 1);
            phone.write(phone_state(c.never_listen));
            if (c.keep_profile) {
                // The build that worked is remembered by an earlier session.
                if (start(phone) < 0) return 1;
            }
            double seconds = start(phone);
            if (seconds < 0) return 1;
            times.push_back(seconds);
        }
        std::printf("%-46s %7.3f s (median of %d)\n", c.name, median(times), kRounds);
    }
    return 0;
}
