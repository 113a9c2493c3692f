// The tool runner against real programs and the fake device tool.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/os.h"
#include "hdc/command.h"
#include "hdc_phone.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using model::Fault;
using Json = nlohmann::json;

// Starts real programs and the fake device tool through command::run and compares the returned
// text or fault with the expected one. The first half is a table whose rows one parameterised test
// plays out, with a second thread raising the cancel flag where a row asks for it. Single tests
// then look at what a child process receives and at commands running side by side. The last part
// starts no process: it hands text straight to command::check_remote_errors.
constexpr std::uint64_t kCap = 16 * 1024 * 1024;
constexpr std::uint64_t kSmallCap = 100'000;  // more than a pipe holds, more than one read

std::string repeated(std::size_t count, std::string_view piece) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// The message is the excerpt of the tool's own output that the runner is expected to pass on.
Fault failed(std::string message) {
    return Fault::make("hdc.command_failed", std::move(message));
}

// Whether the process has ended and been reaped, waiting a while for it. The
// test process is a subreaper, so the orphans of a killed group come to it.
bool gone(pid_t pid) {
    // A process that has ended but is not yet reaped still answers kill, so waitpid has to come
    // first in each round. WNOHANG keeps the loop from blocking while the process is alive.
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
        ::waitpid(pid, nullptr, WNOHANG);
        // Signal 0 delivers nothing and just tests that the id exists. The errno check matters
        // because a refusal for lack of permission would also be nonzero, yet mean that the
        // process is there.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    }
    ::kill(pid, SIGKILL);  // leave nothing behind
    return false;
}

// A missing file and an empty one both give nullopt. The shell creates the file before echo writes
// to it, so a poller can meet it while it is still empty.
std::optional<pid_t> read_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid) return pid;
    return std::nullopt;
}

enum class Cancel { never, before_start, once_waiting };

// One row of the Runner table. The rows use designated initialisers, which must follow the order
// of declaration, so moving a field here means reordering the rows too.
struct RunCase {
    std::string name;
    std::vector<std::string> command;  // program and arguments; "{dir}" is the case's folder
    // The alternative held decides the check: a string means success with exactly this output, a
    // Fault means failure with the same text().
    std::variant<std::string, Fault> expected;
    std::chrono::milliseconds timeout = 10s;
    std::uint64_t cap = kCap;
    Json phone = Json::object();  // for the fake tool
    Cancel cancel = Cancel::never;
    // A file in "{dir}" where the command leaves the id of a process it started
    // in the background; that process must be gone once the runner returns.
    // With `once_waiting`, the cancel is raised as soon as the file is written.
    std::string background_pid_file;
    // The most the runner may take to return after its deadline, or after the cancel.
    std::optional<std::chrono::milliseconds> returns_within;
};

// GoogleTest finds this through the argument's namespace and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kSh = "/bin/sh";

// The excerpt rows show that the limit of 4000 counts characters, not bytes: 3999 letters plus one
// three-byte Chinese character fill it, so the second Chinese character and the text from the
// error stream are cut. With 3998 letters both Chinese characters fit and the x is dropped. After
// a nonzero exit the message is standard output followed by the error stream; after exit zero with
// a failure marker it is the error stream alone.
std::vector<RunCase> run_cases() {
    // The cap rows sit on both sides of the limit: 100000 bytes pass and 100001 fail, on either
    // stream. In the cancel row the shell puts a 30 second sleep in the background and writes its
    // id. That sleep outlasts the 10 second default timeout, and killing just the shell would
    // leave it running.
    const std::string fake = fake_hdc::Phone::kTool;
    return {
        {.name = "ExitZeroGivesStandardOutput",
         .command = {kSh, "-c", "printf 'hello\\n'; printf 'noise\\n' >&2"},
         .expected = "hello\n"},
        {.name = "ExitThreeGivesStandardOutputThenError",
         .command = {kSh, "-c", "printf err >&2; printf out; exit 3"},
         .expected = failed("outerr")},
        {.name = "ExcerptStopsAfterTheFourThousandthCharacter",
         .command = {kSh, "-c",
                     "head -c 3999 /dev/zero | tr '\\0' a; printf '中文'; printf tail >&2; exit 1"},
         .expected = failed(std::string(3999, 'a') + "中")},
        {.name = "ExcerptCountsCharactersAcrossBothStreams",
         .command = {kSh, "-c", "head -c 3998 /dev/zero | tr '\\0' a; printf '中文x' >&2; exit 1"},
         .expected = failed(std::string(3998, 'a') + "中文")},
        {.name = "DeathBySignalFailsWithEmptyMessage",
         .command = {kSh, "-c", "kill -KILL $$"},
         .expected = failed("")},
        {.name = "OutputOfExactlyTheCapPasses",
         .command = {"/usr/bin/head", "-c", std::to_string(kSmallCap), "/dev/zero"},
         .expected = std::string(kSmallCap, '\0'),
         .cap = kSmallCap},
        {.name = "OutputOneByteOverTheCapFails",
         .command = {"/usr/bin/head", "-c", std::to_string(kSmallCap + 1), "/dev/zero"},
         .expected = Fault::make("hdc.output_too_large", "工具输出超过限制，操作已停止。"),
         .cap = kSmallCap},
        {.name = "ErrorStreamOneByteOverTheCapFails",
         .command = {kSh, "-c", "head -c " + std::to_string(kSmallCap + 1) + " /dev/zero >&2"},
         .expected = Fault::make("hdc.output_too_large", "工具输出超过限制，操作已停止。"),
         .cap = kSmallCap},
        {.name = "EndlessOutputStopsAtTheCap",
         .command = {fake, "-v"},
         .expected = Fault::make("hdc.output_too_large", "工具输出超过限制，操作已停止。"),
         .cap = kSmallCap,
         .phone = {{"faults", {{"-v", {{"endless", true}}}}}}},
        {.name = "TimeOutEndsTheCommandAtItsDeadline",
         .command = {"/bin/sleep", "5"},
         .expected = Fault::make("hdc.timeout", "设备操作超时，请检查手机授权和连接状态。"),
         .timeout = 300ms,
         .returns_within = 50ms},
        {.name = "CancelBeforeTheStartSpawnsNothing",
         .command = {fake, "-v"},
         .expected = Fault::make("operation.cancelled", "操作已取消。"),
         .cancel = Cancel::before_start},
        {.name = "CancelWhileWaitingKillsTheWholeGroup",
         .command = {kSh, "-c", "sleep 30 & echo $! > {dir}/pid; wait"},
         .expected =
             Fault::make("operation.cancelled", "操作已取消；设备端已完成的更改不会自动撤销。"),
         .cancel = Cancel::once_waiting,
         .background_pid_file = "pid",
         .returns_within = 50ms},
        {.name = "GrandchildHoldingThePipeTimesOutAndIsKilled",
         .command = {fake, "-v"},
         .expected = Fault::make("hdc.timeout", "设备操作超时，请检查手机授权和连接状态。"),
         .timeout = 1s,
         .phone = {{"faults", {{"-v", {{"grandchild", true}}}}}},
         .background_pid_file = "grandchild.pid"},
        {.name = "FailureMarkerInErrorStreamAfterExitZeroFails",
         .command = {kSh, "-c", "echo out; echo '  Error: x' >&2"},
         .expected = failed("  Error: x\n")},
        {.name = "LookalikeMarkersInErrorStreamPass",
         .command = {kSh, "-c", "echo 'errors: x' >&2; echo failed >&2; echo ok"},
         .expected = "ok\n"},
        {.name = "FakeToolExitCodeAndErrorText",
         .command = {fake, "-v"},
         .expected = failed("Ver: 3.1.0a\nboom\n"),
         .phone = {{"faults", {{"-v", {{"exit", 3}, {"stderr", "boom\n"}}}}}}},
        {.name = "MissingProgramGivesTheSystemsText",
         .command = {"/nonexistent/hdc", "-v"},
         .expected =
             Fault::make("hdc.tool_unavailable", "无法运行工具：" + os::Error{ENOENT}.text() +
                                                     "。请保留官方工具旁的依赖文件。")},
        {.name = "ProgramThatIsNoProgramGivesTheSystemsText",
         .command = {"/dev/null"},
         .expected =
             Fault::make("hdc.tool_unavailable", "无法运行工具：" + os::Error{EACCES}.text() +
                                                     "。请保留官方工具旁的依赖文件。")},
    };
}

class Runner : public ::testing::TestWithParam<RunCase> {};

// Prepares the folder and arguments, starts the canceller if needed, runs the command, joins the
// canceller, and only then checks the result, the timing and the leftover processes.
TEST_P(Runner, Outcome) {
    const RunCase& c = GetParam();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Made before the command, because its folder goes into the arguments; it has to live until
    // its invocations are read at the end.
    fake_hdc::Phone phone(c.phone);
    std::vector<std::string> arguments;
    for (std::string word : c.command) {
        // Replaces the first "{dir}" of a word; 5 is the length of that placeholder.
        if (auto at = word.find("{dir}"); at != std::string::npos)
            word.replace(at, 5, phone.folder().string());
        arguments.push_back(std::move(word));
    }
    // Copied before the erase, which moves the first real argument to the front.
    const std::string program = arguments.front();
    arguments.erase(arguments.begin());
    // For a row without such a file this is just the folder, and it is not read. A `once_waiting`
    // row must name a file, or the canceller would find no id and wait until it is told to stop.
    const auto pid_file = phone.folder() / c.background_pid_file;

    std::atomic<bool> cancel{c.cancel == Cancel::before_start};
    // Not atomic: the canceller writes it, and this thread reads it after the join.
    Clock::time_point raised{};
    // Declared after the flag, the time and the path it refers to, so it is destroyed, and
    // therefore joined, before them.
    std::jthread canceller;
    if (c.cancel == Cancel::once_waiting) {
        canceller = std::jthread([&](std::stop_token stop) {
            while (!stop.stop_requested() && !read_pid(pid_file)) std::this_thread::sleep_for(1ms);
            // Taken before the flag is set, so the measured delay includes the runner's whole
            // reaction and cannot come out negative when the cancel ended the run.
            raised = Clock::now();
            cancel.store(true, std::memory_order_release);
        });
    }
    // Read before the call, so the runner's own deadline cannot fall earlier than `began +
    // c.timeout`.
    const auto began = Clock::now();
    auto result = command::run(program, arguments, c.timeout, cancel, c.cap);
    const auto returned = Clock::now();
    // Ends the polling loop if the command returned without writing its id; otherwise the join
    // would hang. On a jthread that was never started it does nothing.
    canceller.request_stop();
    if (canceller.joinable()) canceller.join();

    if (auto* output = std::get_if<std::string>(&c.expected)) {
        // Must be an ASSERT, since the next line dereferences the result.
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(*result, *output);
    } else {
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error().text(), std::get<Fault>(c.expected).text());
    }
    if (c.returns_within) {
        // For the 300 ms time-out row the return must lie between 300 and 350 ms after `began`;
        // for a cancel the count starts at `raised`.
        auto reference = c.cancel == Cancel::once_waiting ? raised : began + c.timeout;
        // The lower bound catches a runner that gives up too early.
        EXPECT_GE(returned, reference);
        EXPECT_LE(returned - reference, *c.returns_within)
            << std::chrono::duration_cast<std::chrono::milliseconds>(returned - reference).count()
            << " ms";
    }
    if (!c.background_pid_file.empty()) {
        auto pid = read_pid(pid_file);
        // Without an id there is nothing to look for, and the check below would dereference an
        // empty optional.
        ASSERT_TRUE(pid) << "the command started nothing in the background";
        EXPECT_TRUE(gone(*pid)) << "process " << *pid << " outlived the command";
    }
    if (c.cancel == Cancel::before_start) {
        EXPECT_TRUE(phone.invocations().empty());
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, Runner, ::testing::ValuesIn(run_cases()),
                         [](const auto& info) { return info.param.name; });

// Ill-formed UTF-8 of every kind, with valid neighbours, as hex.
const char* const kSequences[] = {
    "80",       "bf",       "8080",     "c0",       "c080",   "c1bf",     "c241",
    "e08080",   "e09fbf",   "e0a0",     "e0a041",   "e18041", "eda080",   "edbfbf",
    "ed9fbf",   "efbfbe",   "f0808080", "f08fbfbf", "f09f98", "f09f9841", "f1808041",
    "f4908080", "f48fbfbf", "f5808080", "f8888080", "fe",     "ff",       "fffe",
    "e4b8ade6", "f09f9880", "41c3",     "c3a9",     "e4b8",
};

// Python's decoder serves as the reference, so no table of expected replacements is kept here. Its
// output comes back through the same runner, but is already valid UTF-8 and so should pass
// unchanged.
TEST(RunnerDecoding, ReplacesIllFormedSequencesAsPythonDoes) {
    std::string hex;
    // 7c is the hex of "|"; it goes before each sequence but the first, so there is no empty piece
    // at the end.
    for (const char* sequence : kSequences)
        hex += (hex.empty() ? "" : "7c") + std::string(sequence);
    fake_hdc::Phone phone(Json{{"faults", {{"-v", {{"stdout_hex", hex}}}}}});
    std::atomic<bool> never{false};
    auto ours = command::run(fake_hdc::Phone::kTool, {"-v"}, 10s, never, kCap);
    auto python = command::run(
        "/usr/bin/python3",
        {"-c",
         "import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]).decode('utf-8', "
         "'replace').encode('utf-8'))",
         hex},
        10s, never, kCap);
    ASSERT_TRUE(ours) << ours.error().text();
    ASSERT_TRUE(python) << python.error().text();
    // "|" ends every sequence, so the pieces can be compared one by one.
    auto pieces = [](const std::string& text) {
        // Starts with one empty piece so that back() is valid from the first character; "a|b"
        // gives two pieces.
        std::vector<std::string> out(1);
        for (char c : text) {
            if (c == '|')
                out.emplace_back();
            else
                out.back().push_back(c);
        }
        return out;
    };
    auto expected = pieces(*python);
    auto got = pieces(*ours);
    // Both sizes are checked first, because the loop indexes the two lists and kSequences
    // together.
    ASSERT_EQ(got.size(), std::size(kSequences));
    ASSERT_EQ(expected.size(), std::size(kSequences));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << kSequences[i];
}

TEST(RunnerChild, InheritsOnlyTheStandardDescriptors) {
    // As a library might open one: without close-on-exec.
    os::Fd stray(::open("/dev/null", O_RDONLY));
    // If the open failed, the child's list would be right without proving anything.
    ASSERT_TRUE(stray);
    std::atomic<bool> never{false};
    // The descriptor listdir itself used is closed again when the names are checked.
    auto listed = command::run("/usr/bin/python3",
                               {"-c",
                                "import os\n"
                                "names = os.listdir('/proc/self/fd')\n"
                                "print(*sorted((int(n) for n in names\n"
                                "              if os.path.exists('/proc/self/fd/' + n))))"},
                               10s, never, kCap);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(*listed, "0 1 2\n");
}

// The variable is set in this process, where a plainly inherited environment would carry it into
// the child. It is unset before the first ASSERT, so a failure does not leave it behind for later
// tests.
TEST(RunnerChild, NeverSeesTheSessionToken) {
    ::setenv("BRINDLE_SESSION_TOKEN", "secret-token", 1);
    std::atomic<bool> never{false};
    auto environment = command::run("/usr/bin/env", {}, 10s, never, kCap);
    ::unsetenv("BRINDLE_SESSION_TOKEN");
    ASSERT_TRUE(environment) << environment.error().text();
    EXPECT_EQ(environment->find("secret-token"), std::string::npos);
    // Guards against passing by handing the child an empty environment.
    EXPECT_NE(environment->find("PATH="), std::string::npos);
}

// Ignored signals and the blocked mask both survive exec, so the runner has to reset them for the
// child. Both are restored here before any ASSERT can leave the test.
TEST(RunnerChild, StartsWithDefaultSignalsAndNoneBlocked) {
    // The program ignores SIGPIPE; a thread may block signals.
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, saved;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    std::atomic<bool> never{false};
    auto status =
        command::run("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, 10s, never, kCap);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::signal(SIGPIPE, previous);
    ASSERT_TRUE(status) << status.error().text();
    // Two lines of 25: a label of 7, a tab, 16 hex digits and a line feed. The second line
    // therefore starts at 25 and its digits at 33.
    ASSERT_EQ(status->size(), 50u) << *status;
    EXPECT_EQ(status->substr(0, 25), "SigBlk:\t0000000000000000\n");
    // The C library keeps the signals between 31 and SIGRTMIN for itself, and its
    // spawn leaves them ignored; no program can use them.
    std::uint64_t ignored = std::stoull(status->substr(33, 16), nullptr, 16);
    // Bit n-1 stands for signal n, so an ignored SIGPIPE, number 13, would remain as 0x1000 and
    // fail the check.
    for (int signal = 32; signal < SIGRTMIN; ++signal) ignored &= ~(1ull << (signal - 1));
    EXPECT_EQ(ignored, 0u) << *status;
}

TEST(RunnerParallel, ShortCommandsBesideLongOnesNeverTimeOut) {
    // A short command whose pipe leaked into a long one started at the same
    // moment would wait for the long one's end, and time out.
    constexpr int kCommands = 32;
    std::atomic<bool> never{false};
    // Sized up front, so that each thread writes its own element and no lock is needed.
    std::vector<model::Result<std::string>> results(kCommands);
    {
        // The end of this scope joins the threads, which makes the results safe to read
        // afterwards.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kCommands; ++i)
            threads.emplace_back([&, i] {
                // Even numbers sleep 3 seconds with 10 allowed; odd ones only echo but have 1.5
                // seconds, so being held up by a long one would exceed their limit. For example, 2
                // runs "sleep 3; echo 2" and 3 runs "echo 3".
                bool long_one = i % 2 == 0;
                std::string script = (long_one ? "sleep 3; " : "") + ("echo " + std::to_string(i));
                results[i] =
                    command::run(kSh, {"-c", script}, long_one ? 10s : 1500ms, never, kCap);
            });
    }
    for (int i = 0; i < kCommands; ++i) {
        ASSERT_TRUE(results[i]) << i << ": " << results[i].error().text();
        EXPECT_EQ(*results[i], std::to_string(i) + "\n");
    }
}

// There is no field for the message, because these short texts are expected back whole, not just
// the line with the marker.
struct MarkerCase {
    const char* name;
    std::string text;
    bool fails;
};

void PrintTo(const MarkerCase& c, std::ostream* os) {
    *os << c.name;
}

class RemoteErrors : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(RemoteErrors, FailureLines) {
    const MarkerCase& c = GetParam();
    auto checked = command::check_remote_errors(c.text);
    // Returns early, since a passing result has no error to inspect.
    if (!c.fails) {
        EXPECT_TRUE(checked) << checked.error().text();
        return;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, "hdc.command_failed");
    EXPECT_EQ(checked.error().message, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RemoteErrors,
    ::testing::Values(
        MarkerCase{"Fail", "[Fail]ExecuteCommand error", true},
        MarkerCase{"FailUpperCase", "[FAIL] x", true},
        MarkerCase{"ErrorAfterBlanks", "  Error: x", true},
        MarkerCase{"ErrorsIsNoMarker", "errors: x", false},
        MarkerCase{"ErrorWithoutColon", "error x", false},
        MarkerCase{"FailedWithBlank", "Failed to install", true},
        MarkerCase{"FailedAlone", "failed", false}, MarkerCase{"FailedColon", "failed: x", false},
        MarkerCase{"BinSh", "/bin/sh: x: inaccessible", true},
        MarkerCase{"Sh", "sh: frob: not found", true},
        MarkerCase{"PermissionDenied", "\tPermission Denied\r", true},
        MarkerCase{"PermissionDeniedWithMore", "permission denied: x", false},
        MarkerCase{"MarkerOnALaterCrLfLine", "ok\r\nall good\r\nerror: late\r\n", true},
        MarkerCase{"MarkerInTheLastPieceWithoutLineFeed", "\n\nok\nsh: x", true},
        MarkerCase{"MarkerSplitByALineFeed", "err\nor: x\nfailed\n x", false},
        MarkerCase{"IdeographicSpaceTrimmed", "\u3000ERROR: 设备未连接", true},
        MarkerCase{"FullWidthColonIsNoMarker", "error\uff1a x", false},
        MarkerCase{"NoMarker", "ok\n\n  done\n", false}, MarkerCase{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

// Millions of short lines are scanned one by one (the benchmark shows the memory).
TEST(RemoteErrors, MillionsOfBlankLines) {
    // About four million lines, 8 MiB in all, without a marker.
    std::string blank = repeated(4 * 1024 * 1024, "\r\n");
    EXPECT_TRUE(command::check_remote_errors(blank));
    auto checked = command::check_remote_errors(blank + "Error: at the end");
    ASSERT_FALSE(checked);
    // 2000 pairs of two characters make the 4000 of the excerpt, so the marker that caused the
    // failure is not in the message.
    EXPECT_EQ(checked.error().message, repeated(2000, "\r\n"));
}

TEST(RemoteErrors, MessageIsTheFirstFourThousandCharactersOfTheWholeText) {
    // The first two lines hold 3 + 9 = 12 characters, which leaves room for 3988 of the 5000 that
    // follow.
    std::string text = "ok\nError: x\n" + repeated(5000, "中");
    auto checked = command::check_remote_errors(text);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "ok\nError: x\n" + repeated(4000 - 12, "中"));
}

}  // namespace
