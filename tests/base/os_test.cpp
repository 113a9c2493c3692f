/*
 * Runs the os wrappers against the real kernel, with files in throwaway folders and short-lived
 * children of /bin/sh, /bin/true and /bin/sleep. Refusals are recognised by their errno number.
 * The child tests follow one life cycle: spawn, perhaps a look through exit_fd or ended, then wait
 * or destruction, with kill and signal 0 asking whether the pid still exists. The test that closes
 * the process-wide registry of children does so in a forked copy, because nothing could be spawned
 * afterwards.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/os.h"

namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and deletes it with its content at the end of the scope. Locals are
// destroyed in reverse order, so declare it before the descriptors and temporaries that live
// inside it.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "tamsel-os-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, which is why the pattern is a
        // modifiable string. The returned pointer refers to that string and is copied into path_
        // before it goes away.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void write(const fs::path& path, const std::string& content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next line of a test already sees the content.
    std::ofstream(path) << content;
}
std::string read(const fs::path& path) {
    std::ifstream in(path);
    // Reads up to the end of the file; a file that cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(OsError, EnglishTextWithNumber) {
    EXPECT_EQ(os::Error{ENOENT}.text(),
              std::string(strerrordesc_np(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")");
}

TEST(OsRename, NeverReplaces) {
    TempFolder dir;
    write(dir.path() / "a", "new");
    write(dir.path() / "b", "old");
    // The paths are absolute, so the AT_FDCWD arguments have no effect on them. The refusal must
    // leave the target's old content in place, which the read of "b" confirms.
    auto refused = os::rename_exclusive(AT_FDCWD, dir.path() / "a", AT_FDCWD, dir.path() / "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().number, EEXIST);
    EXPECT_EQ(read(dir.path() / "b"), "old");

    ASSERT_TRUE(os::rename_exclusive(AT_FDCWD, dir.path() / "a", AT_FDCWD, dir.path() / "c"));
    EXPECT_EQ(read(dir.path() / "c"), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

TEST(OsOpen, RefusesSymbolicLinksAnywhereInThePath) {
    TempFolder dir;
    fs::create_directory(dir.path() / "real");
    write(dir.path() / "real" / "file", "data");
    // One link stands in the middle of a path and the other at its end. O_NOFOLLOW alone would
    // catch only the second, so the first shows that every component is checked.
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    fs::create_symlink(dir.path() / "real" / "file", dir.path() / "real" / "file-link");

    auto direct = os::open_no_symlinks(AT_FDCWD, dir.path() / "real" / "file", O_RDONLY);
    ASSERT_TRUE(direct);
    // The caller passed only O_RDONLY; close-on-exec must be set anyway, so that the descriptor
    // does not leak into spawned programs.
    EXPECT_NE(::fcntl(direct->get(), F_GETFD) & FD_CLOEXEC, 0);

    for (auto path : {dir.path() / "link" / "file", dir.path() / "real" / "file-link"}) {
        auto refused = os::open_no_symlinks(AT_FDCWD, path, O_RDONLY);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().number, ELOOP) << path;
    }

    auto created = os::open_no_symlinks(AT_FDCWD, dir.path() / "real" / "new",
                                        O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(created);
    EXPECT_TRUE(os::flush(created->get()));
    EXPECT_TRUE(os::flush_directory(dir.path() / "real"));
    EXPECT_EQ(fs::status(dir.path() / "real" / "new").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(OsEnvironment, ChildNeverSeesTheSessionVariables) {
    ::setenv("BRINDLE_SESSION_TOKEN", "secret", 1);
    ::setenv("BRINDLE_DEV_SESSION_FILE", "/tmp/session.json", 1);
    ::setenv("BRINDLE_SOCKET_PATH", "/tmp/host.sock", 1);
    // The copy is taken while the variables are set. They are removed again before the checks, so
    // later tests in this process do not inherit them.
    auto environment = os::child_environment();
    ::unsetenv("BRINDLE_SESSION_TOKEN");
    ::unsetenv("BRINDLE_DEV_SESSION_FILE");
    ::unsetenv("BRINDLE_SOCKET_PATH");
    for (const auto& variable : environment) {
        EXPECT_FALSE(variable.starts_with("BRINDLE_SESSION_TOKEN=")) << variable;
        EXPECT_FALSE(variable.starts_with("BRINDLE_DEV_SESSION_FILE=")) << variable;
        // Looks for the value as well as the name, so the token may not slip through under another
        // variable.
        EXPECT_EQ(variable.find("secret"), std::string::npos);
    }
    // Removal goes by exact name and not by the BRINDLE_ prefix: the socket path must still reach
    // the child.
    EXPECT_NE(
        std::find(environment.begin(), environment.end(), "BRINDLE_SOCKET_PATH=/tmp/host.sock"),
        environment.end());
}

// A script with the status it must produce. The first field of ExitStatus tells whether a signal
// ended the child, the second holds the exit code or the signal number: "exit 7" gives {false, 7}.
struct ChildEnd {
    const char* script;
    os::ExitStatus status;
};

TEST(OsChild, ReapedOnceWithItsStatusKept) {
    os::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    // In the second script $$ is the shell's own pid, so the shell ends itself with SIGTERM.
    for (auto [script, status] :
         {ChildEnd{"exit 7", {false, 7}}, ChildEnd{"kill -TERM $$", {true, SIGTERM}}}) {
        auto child = os::Child::spawn("/bin/sh", {"-c", script}, null.get(), null.get());
        ASSERT_TRUE(child) << script;
        auto first = child->wait();
        ASSERT_TRUE(first) << script << ": " << first.error().text();
        EXPECT_EQ(*first, status) << script;
        // A second waitpid would fail with ECHILD; the kept status answers instead.
        auto again = child->wait();
        ASSERT_TRUE(again) << script << ": " << again.error().text();
        EXPECT_EQ(*again, status) << script;
        auto ended = child->ended();
        // The result has two layers: the outer one says whether the query worked, the inner one
        // whether the child has ended. Both must hold before the double dereference below.
        ASSERT_TRUE(ended && *ended) << script;
        EXPECT_EQ(**ended, status) << script;
    }
}

TEST(OsChild, EndedLeavesTheChildForWaitToReap) {
    os::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto child = os::Child::spawn("/bin/true", {}, null.get(), null.get());
    ASSERT_TRUE(child);
    ASSERT_GE(child->exit_fd(), 0);
    pollfd end{child->exit_fd(), POLLIN, 0};
    // The descriptor becomes readable when the child exits. The limit of ten seconds turns a
    // missed exit into a failure instead of a hang.
    ASSERT_EQ(::poll(&end, 1, 10000), 1);
    auto ended = child->ended();
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(**ended, (os::ExitStatus{false, 0}));
    // Signal 0 delivers nothing and only asks whether the pid exists. An exited child that nobody
    // has waited for still counts, so success here proves that ended did not reap it.
    EXPECT_EQ(::kill(child->pid(), 0), 0) << "reaped too early";
    EXPECT_TRUE(child->wait());
    EXPECT_NE(::kill(child->pid(), 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST(OsChild, DestroyedUnreapedIsKilledAndReaped) {
    os::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    pid_t pid = -1;
    {
        // The sleep would run for 30 seconds, far beyond this scope, so a vanished pid can only
        // mean that the destructor killed and reaped it.
        auto child = os::Child::spawn("/bin/sleep", {"30"}, null.get(), null.get());
        ASSERT_TRUE(child);
        pid = child->pid();
        // A child that leads its own group can be signalled together with its descendants without
        // hitting the test program.
        EXPECT_EQ(::getpgid(pid), pid) << "not alone in a group of its own";
    }
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

// Exits with 0 when killing the live groups ends a running child and no child
// starts afterwards.
[[noreturn]] void kill_live_groups_then_exit() {
    os::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto reaped = os::Child::spawn("/bin/true", {}, null.get(), null.get());
    auto live = os::Child::spawn("/bin/sleep", {"60"}, null.get(), null.get());
    // Exit code 2 means that the setup failed, 1 that the behaviour was wrong. _Exit skips
    // destructors and exit handlers, which the forked copy must not run.
    if (!reaped || !reaped->wait() || !live) std::_Exit(2);
    os::kill_child_groups();
    auto status = live->wait();
    // SIGKILL as the cause proves the group kill, since a sleep of 60 seconds would otherwise have
    // ended by itself with code 0.
    bool killed = status && *status == os::ExitStatus{true, SIGKILL};
    auto refused = os::Child::spawn("/bin/true", {}, null.get(), null.get());
    bool none_started = !refused && refused.error().number == ECANCELED;
    std::_Exit(killed && none_started ? 0 : 1);
}

// In a forked copy of the test: the registry of live children is process-wide
// and stays closed.
TEST(OsChildDeathTest, KillingTheLiveGroupsEndsThemAndStartsNoMore) {
    EXPECT_EXIT(kill_live_groups_then_exit(), ::testing::ExitedWithCode(0), "");
}

TEST(OsExecutable, PathOfTheRunningProgram) {
    auto path = os::executable_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(fs::path(*path).is_absolute());
    // This holds only while the test program is built under the name unit_tests.
    EXPECT_EQ(fs::path(*path).filename(), "unit_tests");
}

// A FIFO in place of a file fails at once instead of blocking the open.
TEST(OsOpenRegular, OnlyARegularFileOpens) {
    TempFolder folder;
    write(folder.path() / "file", "content");
    ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0600), 0);
    fs::create_directory(folder.path() / "dir");
    fs::create_symlink("file", folder.path() / "link");
    struct Case {
        const char* name;
        int flags;
        int error;  // 0 when it opens
    };
    // A symbolic link is followed unless the caller adds O_NOFOLLOW, which turns it into ELOOP.
    // The pipe and the folder exist but are refused by type, with EINVAL and EISDIR.
    for (auto c : {Case{"file", 0, 0}, Case{"link", 0, 0}, Case{"link", O_NOFOLLOW, ELOOP},
                   Case{"pipe", 0, EINVAL}, Case{"dir", 0, EISDIR}, Case{"none", 0, ENOENT}}) {
        auto opened = os::open_regular((folder.path() / c.name).string(), AT_FDCWD, c.flags);
        EXPECT_EQ(opened ? 0 : opened.error().number, c.error) << c.name;
        if (!opened) continue;
        // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is used. However the
        // open was done, the descriptor handed to the caller must be in blocking mode.
        EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << c.name;
        char byte = 0;
        EXPECT_EQ(::read(opened->get(), &byte, 1), 1);
    }
}

TEST(OsTemporary, RemovedWithItsContentUnlessKept) {
    TempFolder folder;
    os::Fd dir(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string kept;
    {
        // This umask would cut a requested 0600 down to 0400, so the check for 0600 below passes
        // only if the mode is set regardless of the umask. The mask is process-wide and is
        // restored at once.
        mode_t old = ::umask(0277);
        auto file = os::Temporary::file(dir.get(), ".tmp", "", 0600, true);
        ::umask(old);
        ASSERT_TRUE(file);
        struct stat info {};
        ASSERT_EQ(::fstat(file->fd().get(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // Four characters of ".tmp" and six generated ones make ten.
        EXPECT_EQ(file->name().size(), 10u);
        kept = file->name();
        file->keep();

        auto tree = os::Temporary::folder(dir.get(), ".tamsel-backup-", "", 0700);
        ASSERT_TRUE(tree);
        EXPECT_TRUE(tree->name().starts_with(".tamsel-backup-"));
        fs::create_directories(folder.path() / tree->name() / "a" / "b");
        // A link to the root directory inside the tree: removal must delete the link itself and
        // never descend through it.
        fs::create_symlink("/", folder.path() / tree->name() / "a" / "root");
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        left.push_back(entry.path().filename().string());
    // Both temporaries have gone out of scope by now. The kept file remains and the folder has
    // vanished with its nested content.
    EXPECT_EQ(left, std::vector<std::string>{kept});
}

}  // namespace
