// The tool runner reading 16 MiB from `head -c 16777216 /dev/zero`, against a
// plain blocking read loop on a pipe from the same command, in the same run;
// and the runner's fixed cost for `true`. Prints medians and the ratio.
// Then the peak memory of a command whose standard error is 16 MiB of line
// feeds, each scanned for failure markers, beside the same lines collected
// into a vector first; each measured in a child process of its own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/os.h"
#include "base/text.h"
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

// Peak resident memory in MB of a child process that runs `f`.
template <typename F>
double peak_megabytes(F&& f) {
    int report[2];
    if (::pipe(report) != 0) die("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        ::close(report[0]);
        f();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        long kilobytes = usage.ru_maxrss;
        ssize_t written = ::write(report[1], &kilobytes, sizeof kilobytes);
        ::_exit(written == sizeof kilobytes ? 0 : 1);
    }
    ::close(report[1]);
    long kilobytes = 0;
    ssize_t n = ::read(report[0], &kilobytes, sizeof kilobytes);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (n != sizeof kilobytes || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("measuring child failed");
    return static_cast<double>(kilobytes) / 1024.0;
}

const std::string kShell = "/bin/sh";
const std::vector<std::string> kLineFeeds = {
    "-c", "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' '\\n' >&2"};

// The runner with 16 MiB of line feeds on standard error: each is a line checked
// for a failure marker.
void runner_with_line_feeds() {
    static const std::atomic<bool> never{false};
    auto output = command::run(kShell, kLineFeeds, 60s, never, kBytes);
    if (!output) die(output.error().text());
}

// The former way of checking: every line collected into a vector first.
void collected_line_feeds() {
    std::string text(kBytes, '\n');
    std::vector<std::string_view> lines;
    for (std::string_view line : text::lines(text)) lines.push_back(line);
    std::size_t blank = 0;
    for (std::string_view line : lines) blank += line.empty();
    if (blank != kBytes) die("lost lines");
}

void scanned_line_feeds() {
    std::string text(kBytes, '\n');
    if (!command::check_remote_errors(text)) die("a blank line counted as a failure");
}

}  // namespace

int main() {
    // First, while this process is still small: each child starts from its size.
    double floor_mb = peak_megabytes([] {});
    double run_mb = peak_megabytes(runner_with_line_feeds);
    double scanned_mb = peak_megabytes(scanned_line_feeds);
    double collected_mb = peak_megabytes(collected_line_feeds);
    std::printf("peak memory with 16 MiB of line feeds, each process on its own:\n");
    std::printf("  nothing (the process as it starts)           %7.1f MB\n", floor_mb);
    std::printf("  command::run, line feeds on standard error   %7.1f MB\n", run_mb);
    std::printf("  check_remote_errors of the text               %7.1f MB\n", scanned_mb);
    std::printf("  the lines collected into a vector first       %7.1f MB\n", collected_mb);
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
