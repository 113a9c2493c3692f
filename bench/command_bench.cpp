// The tool runner reading 16 MiB from `head -c 16777216 /dev/zero`, against a
// plain blocking read loop on a pipe from the same command, in the same run;
// and the runner's fixed cost for `true`. Prints medians and the ratio.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/os.h"
#include "hdc/command.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBytes = 16 * 1024 * 1024;
constexpr int kRounds = 15;
constexpr int kTrueRuns = 200;
const std::string kHead = "/usr/bin/head";
const std::vector<std::string> kHeadArguments = {"-c", std::to_string(kBytes), "/dev/zero"};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "command_bench: %s\n", what.c_str());
    std::exit(1);
}

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Collects the output as the runner does, with the same read size.
std::size_t plain_read_loop() {
    auto pipe = os::make_pipe();
    if (!pipe) die("pipe: " + pipe.error().text());
    os::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto child = os::Child::spawn(kHead, kHeadArguments, pipe->write.get(), null.get());
    if (!child) die("spawn: " + child.error().text());
    pipe->write.reset();
    std::string output;
    std::vector<char> buffer(32768);
    for (;;) {
        ssize_t n = ::read(pipe->read.get(), buffer.data(), buffer.size());
        if (n > 0) {
            output.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            die("read failed");
        }
    }
    if (!child->wait()) die("wait failed");
    return output.size();
}

std::size_t runner(const std::string& program, const std::vector<std::string>& arguments) {
    static const std::atomic<bool> never{false};
    auto output = command::run(program, arguments, 60s, never, kBytes);
    if (!output) die(output.error().text());
    return output->size();
}

template <typename F>
double timed(F&& f, std::size_t expected_size) {
    auto start = Clock::now();
    std::size_t size = f();
    auto elapsed = Clock::now() - start;
    if (size != expected_size) die("short output");
    return milliseconds(elapsed);
}

}  // namespace

int main() {
    std::vector<double> plain, ours;
    for (int round = 0; round < kRounds; ++round) {
        plain.push_back(timed(plain_read_loop, kBytes));
        ours.push_back(timed([] { return runner(kHead, kHeadArguments); }, kBytes));
    }
    std::vector<double> fixed;
    for (int i = 0; i < kTrueRuns; ++i)
        fixed.push_back(timed([] { return runner("/bin/true", {}); }, 0));

    double plain_ms = median(plain), ours_ms = median(ours);
    std::printf("16 MiB from head, median of %d rounds:\n", kRounds);
    std::printf("  plain read loop   %8.2f ms\n", plain_ms);
    std::printf("  command::run      %8.2f ms\n", ours_ms);
    std::printf("  ratio run/plain   %8.2f   (goal: at most 1.5)\n", ours_ms / plain_ms);
    std::printf("command::run of /bin/true, median of %d runs: %.3f ms   (goal: under 5 ms)\n",
                kTrueRuns, median(fixed));
}
