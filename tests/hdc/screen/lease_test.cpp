// The device lease, its record and the sessions folder, against the fake
// device tool with real forwards.
#include "hdc/screen/lease.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "screen_phone.h"
#include "shell.h"
#include "temp_folder.h"

namespace {

using namespace screen_test;
using hdc::screen_lease::Lease;
namespace fs = std::filesystem;

// Fault::text() gives the code and the message joined by a colon. The same fault answers a second
// lease and a recorded forward that is still live after its removal.
const std::string kActive = "screen.active: 已有投屏连接正在使用这台设备，请先停止该连接。";

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what the file held. The stream is a temporary, so the bytes are flushed and the file is
// closed before the next statement runs.
void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The fake tool's invocations after the first `skip`, arguments joined by blanks.
std::vector<std::string> invocations(const fake_hdc::Phone& phone, std::size_t skip = 0) {
    // Tests pass the number of calls logged so far as `skip`, which leaves out those made during
    // their setup. A call then reads like "-t SER1 fport ls".
    std::vector<std::string> lines;
    auto calls = phone.invocations();
    for (std::size_t i = skip; i < calls.size(); ++i) {
        std::string line;
        for (const auto& word : calls[i]) line += (line.empty() ? "" : " ") + word.get<std::string>();
        lines.push_back(line);
    }
    return lines;
}

// gtest builds a new fixture for each test, so each starts with its own phone and an empty folder.
class LeaseTest : public ::testing::Test {
  protected:
    // The file that a lease for this device locks and writes: the hash of the serial as its name,
    // directly in the sessions folder.
    fs::path record() const { return sessions / (hdc::screen_lease::device_hash(kDevice) + ".json"); }

    ScreenPhone phone;
    test_support::TempFolder folder{"tamsel-lease"};
    // Initialised from `folder`, so it has to be declared after it. The path is not created here:
    // acquire() must make the three nested folders itself, and tests that plant a record create
    // them first.
    fs::path sessions = folder / "a/b/sessions";
};

TEST_F(LeaseTest, ExcludesSecondLeasesInThisAndOtherProcesses) {
    auto lease = Lease::acquire(sessions, phone.tool(), kDevice);
    ASSERT_TRUE(lease) << lease.error().text();
    // printf adds no line feed, so sha256sum sees just the serial. Its output is 64 hex digits
    // followed by a file name mark, which substr() cuts off.
    EXPECT_EQ(test_support::shell("printf %s " + kDevice + " | sha256sum").substr(0, 64),
              hdc::screen_lease::device_hash(kDevice));
    // Taking the lease leaves an empty list of forwards on disk, readable and writable by the
    // owner alone.
    EXPECT_EQ(read(record()), R"({"forwards":[]})");
    EXPECT_EQ(fs::status(record()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The lock must also hold between two leases of one process, so it cannot be one that a
    // process is granted again on a file it has already locked.
    auto second = Lease::acquire(sessions, phone.tool(), kDevice);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), kActive);

    pid_t child = ::fork();
    // The child ends with _exit(), so it neither goes on with the tests nor runs the destructors
    // of the phone and the folder, which belong to the parent. Its answer travels back as the exit
    // status.
    if (child == 0) {
        auto other = Lease::acquire(sessions, phone.tool(), kDevice);
        ::_exit(!other && other.error().code == "screen.active" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process got the lease";
    // An outside program sees the lock too: with -n, flock fails at once instead of waiting when
    // the file is already locked.
    EXPECT_NE(std::system(("flock -n " + test_support::shell_quoted(record()) + " true").c_str()), 0);

    // Another device is not excluded; the lease ends with its owner.
    EXPECT_TRUE(Lease::acquire(sessions, phone.tool(), "SER2"));
    // Storing a fault destroys the Lease that the variable held, and with it the lock. The file
    // remains, and both flock and a new acquire() succeed on it.
    lease = std::unexpected(model::Fault{});
    EXPECT_EQ(std::system(("flock -n " + test_support::shell_quoted(record()) + " true").c_str()), 0);
    EXPECT_TRUE(Lease::acquire(sessions, phone.tool(), kDevice));
}

// One record left over from an earlier session, the forwards the phone has at that time, and what
// acquire() must then do.
struct RecordCase {
    const char* name;
    std::string record;                  // {P} stands for the live port
    // The first entry is not a socket but the phone's state as JSON text, `{}` for nothing
    // special; the sockets start at the second entry. An empty list leaves the phone as the
    // fixture made it.
    std::vector<std::string> forwarded;  // sockets with a live forward at port P
    // The complete list in order. Empty means that acquire() must not call the device tool at all.
    std::vector<std::string> commands;   // the fake's log, {P} for the port
    // Otherwise the full text of the fault, code and message.
    std::string outcome = "ok";
};

// This table has no name generator, so gtest numbers its tests, and the name printed here is what
// tells a failing row apart.
void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

class LeaseRecord : public LeaseTest, public ::testing::WithParamInterface<RecordCase> {};

// Needed because the port is known only when the test runs. With port 5000, "tcp:{P}" becomes
// "tcp:5000". The loop ends because the inserted digits never contain the mark again.
std::string with_port(std::string text, std::uint16_t port) {
    for (std::size_t at; (at = text.find("{P}")) != std::string::npos;)
        text.replace(at, 3, std::to_string(port));
    return text;
}

// Plants a record, takes the lease and compares the device commands. For a usable entry acquire()
// lists the forwards, removes the recorded one if it is live, and lists again to see that it is
// gone; an entry that is not live costs the first listing alone.
TEST_P(LeaseRecord, RemovesLiveRecordedForwards) {
    const RecordCase& c = GetParam();
    const std::uint16_t port = free_port();
    // The state is written before any forward is added, so that options such as forwards_stick are
    // in place first.
    if (!c.forwarded.empty()) phone.write(phone_state(jsonio::parse(c.forwarded[0]).value_or(Json())));
    for (std::size_t i = 1; i < c.forwarded.size(); ++i) phone.forward(port, c.forwarded[i]);
    // The record has to exist before acquire() runs, so the folder is made here and not by the
    // lease.
    fs::create_directories(sessions);
    write(record(), with_port(c.record, port));
    // Marks the end of the setup; calls logged up to here are not part of the comparison.
    const std::size_t before = phone.invocations().size();
    auto lease = Lease::acquire(sessions, phone.tool(), kDevice);
    EXPECT_EQ(lease ? "ok" : lease.error().text(), c.outcome);
    std::vector<std::string> expected;
    for (const auto& command : c.commands) expected.push_back(with_port(command, port));
    EXPECT_EQ(invocations(phone, before), expected);
    // Once the lease is granted the old content is gone, whether it was usable, malformed or
    // empty. A refused lease is not checked for this.
    if (lease) {
        EXPECT_EQ(read(record()), R"({"forwards":[]})");
    }
}

// The expected lines spell out the serial SER1, so they match only while kDevice is that serial.
const std::string kLs = "-t SER1 fport ls";
const std::string kRmAgent = "-t SER1 fport rm tcp:{P} localabstract:uitest_socket";
const std::string kRmVideo = "-t SER1 fport rm tcp:{P} localabstract:glimmet_grpc_socket";
const std::string kNone = "{}";

// Blanks after a JSON document do not change its meaning, so the length is the one thing that
// differs between the rows of 4096 and 4097 bytes.
std::string padded(std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
}

// Ports 1 to 65535 count: 0 and 65536 lead to no command, not even a listing. "+" before the
// digits is accepted and dropped, so the removal names the plain port. A malformed record does not
// block the lease, but one above 4096 bytes does, and so does a forward that stays live after its
// removal.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeaseRecord,
    ::testing::Values(
        RecordCase{"new_empty_file", "", {}, {}},
        RecordCase{"not_json", "{forwards", {}, {}},
        RecordCase{"port_zero", R"({"forwards":[{"local":"tcp:0","remote":"localabstract:uitest_socket"}]})", {}, {}},
        RecordCase{"port_65536", R"({"forwards":[{"local":"tcp:65536","remote":"localabstract:uitest_socket"}]})", {}, {}},
        RecordCase{"minus_sign", R"({"forwards":[{"local":"tcp:-5","remote":"localabstract:uitest_socket"}]})", {}, {}},
        RecordCase{"no_digits", R"({"forwards":[{"local":"tcp:","remote":"localabstract:uitest_socket"}]})", {}, {}},
        RecordCase{"other_remote", R"({"forwards":[{"local":"tcp:{P}","remote":"localabstract:other"}]})",
                   {kNone, "other"}, {}},
        RecordCase{"not_live", R"({"forwards":[{"local":"tcp:{P}","remote":"localabstract:uitest_socket"}]})",
                   {}, {kLs}},
        RecordCase{"live_agent_and_video",
                   R"({"forwards":[{"local":"tcp:{P}","remote":"localabstract:glimmet_grpc_socket"}]})",
                   {kNone, "glimmet_grpc_socket"}, {kLs, kRmVideo, kLs}},
        RecordCase{"plus_sign_is_the_port", R"({"forwards":[{"local":"tcp:+{P}","remote":"localabstract:uitest_socket"}]})",
                   {kNone, "uitest_socket"}, {kLs, kRmAgent, kLs}},
        RecordCase{"older_form", R"({"forward":"tcp:{P}"})", {kNone, "uitest_socket"}, {kLs, kRmAgent, kLs}},
        // Members missing or of another type are left out; the usable entries still count.
        RecordCase{"top_level_array", R"([{"forward":"tcp:{P}"}])", {kNone, "uitest_socket"}, {}},
        RecordCase{"top_level_null", "null", {}, {}},
        RecordCase{"forwards_not_an_array", R"({"forwards":5})", {}, {}},
        RecordCase{"forwards_not_an_array_beside_the_older_form",
                   R"({"forwards":{},"forward":"tcp:{P}"})", {kNone, "uitest_socket"}, {kLs, kRmAgent, kLs}},
        RecordCase{"entries_not_objects",
                   R"({"forwards":[5,"tcp:{P}",null,{"local":"tcp:{P}","remote":"localabstract:uitest_socket"}]})",
                   {kNone, "uitest_socket"}, {kLs, kRmAgent, kLs}},
        RecordCase{"local_not_a_string",
                   R"({"forwards":[{"local":{P},"remote":"localabstract:uitest_socket"}]})",
                   {kNone, "uitest_socket"}, {}},
        RecordCase{"local_missing", R"({"forwards":[{"remote":"localabstract:uitest_socket"}]})", {}, {}},
        RecordCase{"remote_not_a_string",
                   R"({"forwards":[{"local":"tcp:{P}","remote":["localabstract:uitest_socket"]}]})",
                   {kNone, "uitest_socket"}, {}},
        RecordCase{"remote_missing", R"({"forwards":[{"local":"tcp:{P}"}]})", {kNone, "uitest_socket"}, {}},
        RecordCase{"older_form_not_a_string", R"({"forward":{P}})", {kNone, "uitest_socket"}, {}},
        RecordCase{"record_of_4096_bytes",
                   padded(R"({"forward":"tcp:1"})", 4096),
                   {}, {kLs}},
        RecordCase{"record_of_4097_bytes", padded(R"({"forward":"tcp:1"})", 4097), {}, {},
                   "screen.invalid_session: 本机投屏会话记录无效。"},
        RecordCase{"forward_survives_removal", R"({"forward":"tcp:{P}"})",
                   {R"({"forwards_stick":true})", "uitest_socket"}, {kLs, kRmAgent, kLs}, kActive}));

// The file is read while the lease is still held, so each call must have written its record by the
// time it returns.
TEST_F(LeaseTest, RecordsForwardsInOrder) {
    auto lease = Lease::acquire(sessions, phone.tool(), kDevice);
    ASSERT_TRUE(lease);
    const std::vector<hdc::screen_lease::Forward> forwards{
        {"tcp:1", "localabstract:glimmet_grpc_socket"}, {"tcp:2", "localabstract:uitest_socket"}};
    ASSERT_TRUE(lease->record_forwards(forwards));
    EXPECT_EQ(read(record()),
              R"({"forwards":[{"local":"tcp:1","remote":"localabstract:glimmet_grpc_socket"},)"
              R"({"local":"tcp:2","remote":"localabstract:uitest_socket"}]})");
    // Replaces both earlier entries instead of adding a third, and fills in the agent's socket as
    // the remote side. Passing no value empties the list.
    ASSERT_TRUE(lease->record("tcp:3"));
    EXPECT_EQ(read(record()), R"({"forwards":[{"local":"tcp:3","remote":"localabstract:uitest_socket"}]})");
    ASSERT_TRUE(lease->record(std::nullopt));
    EXPECT_EQ(read(record()), R"({"forwards":[]})");
}

// Feeds a prepared listing to the parser. tcp:1 counts despite its carriage return, and tcp:7
// despite tabs and a missing final line feed. The others fail on one point each: another device,
// another socket, a reverse forward, a word too many, a word too few.
TEST_F(LeaseTest, ForwardListLinesThatCount) {
    phone.write(phone_state({{"faults", {{"-t SER1 fport ls", {{"answer",
        "SER1    tcp:1 localabstract:uitest_socket    [Forward]\r\n"
        "SER2    tcp:2 localabstract:uitest_socket    [Forward]\n"
        "SER1    tcp:3 localabstract:glimmet_grpc_socket    [Forward]\n"
        "SER1    tcp:4 localabstract:uitest_socket    [Reverse]\n"
        "SER1    tcp:5 localabstract:uitest_socket [Forward] extra\n"
        "SER1 tcp:6 localabstract:uitest_socket\n"
        "\tSER1\ttcp:7  localabstract:uitest_socket [Forward]"}}}}}}));
    auto locals = hdc::screen_lease::forwards_socket(phone.tool(), kDevice, "localabstract:uitest_socket");
    ASSERT_TRUE(locals);
    EXPECT_EQ(*locals, (std::vector<std::string>{"tcp:1", "tcp:7"}));
    // A failed listing must come back as a fault and not as an empty list, which would read as "no
    // forward is live".
    phone.write(phone_state({{"faults", {{"-t SER1 fport ls", {{"answer", "[Fail]no device\n"}}}}}}));
    locals = hdc::screen_lease::forwards_socket(phone.tool(), kDevice, "localabstract:uitest_socket");
    ASSERT_FALSE(locals);
    EXPECT_EQ(locals.error().code, "hdc.command_failed");
}

TEST_F(LeaseTest, FolderThatCannotBeMadeFailsBeforeAnyDeviceCommand) {
    fs::create_directories(folder / "a");
    // A plain file stands where the sessions path needs a folder, so a/b/sessions cannot be
    // created.
    write(folder / "a/b", "a file");
    auto lease = Lease::acquire(sessions, phone.tool(), kDevice);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().code, "file.io_error");
    // The folder comes first: a lease that cannot be recorded must leave the device untouched.
    EXPECT_TRUE(phone.invocations().empty());
}

// Without HOME the sessions folder is private to the user in the shared
// temporary folder; a planted folder or link there is refused.
TEST_F(LeaseTest, PrivateSessionsFolderWithoutHome) {
    test_support::TempFolder temporary("tamsel-tmp");
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    // The value is copied before the variable is changed, because the pointer from getenv() may
    // not outlast that. The pointer itself still tells an unset HOME from an empty one.
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    ::unsetenv("HOME");
    // The effective user id in the name keeps users of one temporary folder apart.
    const fs::path expected = temporary / ("tamsel-screen-" + std::to_string(::geteuid()));
    const fs::path chosen = hdc::screen_lease::sessions_folder();
    ::setenv("HOME", "/home/someone", 1);
    const fs::path with_home = hdc::screen_lease::sessions_folder();
    if (home) ::setenv("HOME", saved_home.c_str(), 1);
    EXPECT_EQ(chosen, expected);
    EXPECT_EQ(with_home, fs::path("/home/someone/Library/TamselConnector/sessions"));

    // The lease is a temporary and ends at once; what the next checks need is the folder it leaves
    // behind.
    ASSERT_TRUE(Lease::acquire(expected, phone.tool(), kDevice));
    struct stat status {};
    // lstat() looks at the entry itself, so a link would not pass for the folder it points to.
    ASSERT_EQ(::lstat(expected.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Owned by another user.
    ASSERT_EQ(::chown(expected.c_str(), 4321, 4321), 0);
    // The mode is still 0700, so the owner alone must cause the refusal. Giving a folder to
    // another user needs root rights, which this test therefore requires.
    auto lease = Lease::acquire(expected, phone.tool(), kDevice);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().code, "file.io_error");
    // Clears the path, so that the link can take exactly the name that acquire() is given.
    fs::remove_all(expected);

    // A link planted in its place.
    fs::create_directory(temporary / "elsewhere");
    fs::create_directory_symlink(temporary / "elsewhere", expected);
    lease = Lease::acquire(expected, phone.tool(), kDevice);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().code, "file.io_error");
    // A refusal alone is not enough: nothing may have been written through the link either.
    EXPECT_TRUE(fs::is_empty(temporary / "elsewhere"));
    ::unsetenv("TMPDIR");
}

TEST_F(LeaseTest, RecordFileIsNeverALink) {
    fs::create_directories(sessions);
    // The target holds a valid empty record, so the link is the only reason left to refuse the
    // lease.
    write(folder / "target", R"({"forwards":[]})");
    fs::create_symlink(folder / "target", record());
    auto lease = Lease::acquire(sessions, phone.tool(), kDevice);
    ASSERT_FALSE(lease);
    // ELOOP is what open() reports when O_NOFOLLOW meets a symbolic link as the last part of the
    // path.
    EXPECT_EQ(lease.error(), model::Fault::io(ELOOP));
}

// The profile remembers a video agent by name, and read_profile() answers with its position in
// `versions`: "2.0" gives 1 and "3.0" gives 2. The file therefore stays valid if the list is
// reordered, while the position may change.
TEST_F(LeaseTest, VideoProfile) {
    const std::vector<std::string_view> versions{"1.0", "2.0", "3.0"};
    const fs::path profile = hdc::screen_lease::profile_path(sessions, kDevice);
    EXPECT_EQ(profile, sessions / "profiles" / (hdc::screen_lease::device_hash(kDevice) + ".json"));
    // No file yet is an ordinary state and gives no value instead of a fault.
    EXPECT_EQ(hdc::screen_lease::read_profile(profile, versions), std::nullopt);
    // No lease was taken in this test, so write_profile() has to create the sessions and profiles
    // folders itself.
    ASSERT_TRUE(hdc::screen_lease::write_profile(profile, "2.0"));
    EXPECT_EQ(read(profile), R"({"videoAgent":"2.0"})");
    EXPECT_EQ(hdc::screen_lease::read_profile(profile, versions), 1u);
    ASSERT_TRUE(hdc::screen_lease::write_profile(profile, "3.0"));
    EXPECT_EQ(hdc::screen_lease::read_profile(profile, versions), 2u);
    // The second write replaced the first, and the profile is the folder's single entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(profile.parent_path()), {}), 1) << "no temporary left";
    // Each text must read as "no profile": an unknown version, a wrong type, a wrong shape, broken
    // JSON, or a valid profile that is one byte over the limit of 4096.
    for (const std::string& text :
         std::vector<std::string>{R"({"videoAgent":"4.0"})", R"({"videoAgent":2})", "not json",
                                  padded(R"({"videoAgent":"2.0"})", 4097), "{}", "[]", "null",
                                  R"("2.0")", R"(["2.0"])", R"({"videoAgent":null})",
                                  R"({"videoAgent":["2.0"]})", R"({"videoAgent":{"name":"2.0"}})"}) {
        write(profile, text);
        EXPECT_EQ(hdc::screen_lease::read_profile(profile, versions), std::nullopt) << text;
    }
    write(profile, padded(R"({"videoAgent":"2.0"})", 4096));
    EXPECT_EQ(hdc::screen_lease::read_profile(profile, versions), 1u);
}

}  // namespace
