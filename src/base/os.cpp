#include "base/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

extern char** environ;

namespace os {

std::string Error::text() const {
    const char* description = strerrordesc_np(number);
    std::string text = description ? description : "Unknown error " + std::to_string(number);
    return text + " (os error " + std::to_string(number) + ")";
}

Error last_error() {
    return Error{errno};
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<void> rename_exclusive(int from_dir, const std::string& from, int to_dir,
                              const std::string& to) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(last_error());
    return {};
}

Result<Fd> open_no_symlinks(int dir, const std::string& path, int flags, unsigned mode) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        if (errno != EINTR && errno != EAGAIN) return std::unexpected(last_error());
    }
}

Result<Fd> open_regular(const std::string& path, int dir, int flags) {
    Fd file;
    for (;;) {
        file.reset(::openat(dir, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
        if (file || errno != EINTR) break;
    }
    if (!file) return std::unexpected(last_error());
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(Error{S_ISDIR(info.st_mode) ? EISDIR : EINVAL});
    int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) < 0)
        return std::unexpected(last_error());
    return file;
}

Result<std::vector<std::string>> entry_names(int folder) {
    int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(last_error());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
        Error error = last_error();
        ::close(copy);
        return std::unexpected(error);
    }
    // Listed from the start even when the descriptor was read before.
    ::rewinddir(dir.get());
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return std::unexpected(last_error());
    return names;
}

Result<void> remove_tree(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(last_error());
    if (S_ISDIR(info.st_mode)) {
        Fd dir(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return std::unexpected(last_error());
        auto names = entry_names(dir.get());
        if (!names) return std::unexpected(names.error());
        for (const std::string& entry : *names)
            if (auto removed = remove_tree(dir.get(), entry); !removed) return removed;
    }
    if (::unlinkat(folder, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0)
        return std::unexpected(last_error());
    return {};
}

namespace {

// Makes an entry under a fresh name with `make(name)`, which returns 0 or an
// error number; the name taken.
template <typename Make>
Result<std::string> unique_entry(std::string_view prefix, std::string_view suffix, Make make) {
    for (int attempt = 0;; ++attempt) {
        auto letters = random_letters(6);
        if (!letters) return std::unexpected(letters.error());
        std::string name = std::string(prefix) + *letters + std::string(suffix);
        int error = make(name);
        if (error == 0) return name;
        if (error != EEXIST || attempt == 99) return std::unexpected(Error{error});
    }
}

}  // namespace

Result<Temporary> Temporary::file(int folder, std::string_view prefix, std::string_view suffix,
                                  unsigned mode, bool exact) {
    Fd fd;
    auto name = unique_entry(prefix, suffix, [&](const std::string& name) {
        fd.reset(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode));
        return fd ? 0 : errno;
    });
    if (!name) return std::unexpected(name.error());
    Temporary temporary(folder, std::move(*name), std::move(fd));
    if (exact && ::fchmod(temporary.fd_.get(), mode) != 0) return std::unexpected(last_error());
    return temporary;
}

Result<Temporary> Temporary::folder(int folder, std::string_view prefix, std::string_view suffix,
                                    unsigned mode) {
    auto name = unique_entry(prefix, suffix, [&](const std::string& name) {
        return ::mkdirat(folder, name.c_str(), mode) == 0 ? 0 : errno;
    });
    if (!name) return std::unexpected(name.error());
    Temporary temporary(folder, std::move(*name), Fd());
    temporary.fd_.reset(
        ::openat(folder, temporary.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!temporary.fd_) return std::unexpected(last_error());
    return temporary;
}

Temporary::~Temporary() {
    fd_.reset();
    if (!name_.empty()) (void)remove_tree(folder_, name_);
}

Result<void> flush(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return std::unexpected(last_error());
    return {};
}

Result<void> flush_directory(const std::string& path) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(last_error());
    return flush(dir.get());
}

bool whole_path(std::string_view path) {
    return path.find('\0') == std::string_view::npos;
}

Result<std::string> executable_path() {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(last_error());
    if (static_cast<size_t>(n) == buffer.size()) return std::unexpected(Error{ENAMETOOLONG});
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

Result<std::string> random_letters(std::size_t count) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string letters;
    while (letters.size() < count) {
        unsigned char bytes[16];
        if (::getentropy(bytes, sizeof bytes) != 0) return std::unexpected(last_error());
        // Bytes from 248 up would favour the first letters.
        for (unsigned char byte : bytes)
            if (byte < 248 && letters.size() < count) letters += kAlphabet[byte % kAlphabet.size()];
    }
    return letters;
}

std::vector<std::string> child_environment() {
    static constexpr std::string_view kWithheld[] = {"BRINDLE_SESSION_TOKEN=",
                                                     "BRINDLE_DEV_SESSION_FILE="};
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view variable(*entry);
        bool withheld = false;
        for (auto prefix : kWithheld) withheld = withheld || variable.starts_with(prefix);
        if (!withheld) result.emplace_back(variable);
    }
    return result;
}

Result<Fd> set_aside_stdout() {
    Fd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!saved) return std::unexpected(last_error());
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null) return std::unexpected(last_error());
    if (::dup2(null.get(), STDOUT_FILENO) < 0) return std::unexpected(last_error());
    return saved;
}

Result<std::string> read_file(const std::string& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::unexpected(last_error());
    std::string content;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return content;
        content.append(chunk, static_cast<std::size_t>(n));
    }
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void ignore_sigpipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<void> set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return std::unexpected(last_error());
    return {};
}

namespace {

// The attribute and file-action objects of one spawn, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        ::posix_spawnattr_init(&attributes);
        ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The first failing step's error number, or 0.
    int prepare(int in, int out, int err) {
        sigset_t all, none;
        ::sigfillset(&all);
        ::sigemptyset(&none);
        // We ignore SIGPIPE ourselves; a child must not start out that way.
        short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        for (int rc : {::posix_spawnattr_setpgroup(&attributes, 0),
                       ::posix_spawnattr_setsigdefault(&attributes, &all),
                       ::posix_spawnattr_setsigmask(&attributes, &none),
                       ::posix_spawnattr_setflags(&attributes, flags),
                       in >= 0 ? ::posix_spawn_file_actions_adddup2(&actions, in, 0)
                               : ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null",
                                                                    O_RDONLY, 0),
                       ::posix_spawn_file_actions_adddup2(&actions, out, 1),
                       ::posix_spawn_file_actions_adddup2(&actions, err, 2),
                       // Libraries may open descriptors without close-on-exec.
                       ::posix_spawn_file_actions_addclosefrom_np(&actions, 3)})
            if (rc != 0) return rc;
        return 0;
    }
};

// The children not yet reaped, by process id (their group ids). The lock is
// taken alone, never together with another.
struct Groups {
    std::mutex lock;
    std::set<pid_t> live;
    bool closed = false;  // set by kill_child_groups, never cleared
};

Groups& groups() {
    // Never destroyed: request threads may still start or reap children while
    // the program exits.
    static Groups* const instance = new Groups;
    return *instance;
}

// Waits for the child's end, retrying when interrupted; `options` as for waitid.
Result<void> wait_for(pid_t pid, siginfo_t& info, int options) {
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, options) != 0)
        if (errno != EINTR) return std::unexpected(last_error());
    return {};
}

ExitStatus exit_status(const siginfo_t& info) {
    bool signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    return ExitStatus{signalled, info.si_status};
}

}  // namespace

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& arguments,
                           int out, int err, int in) {
    std::vector<std::string> environment = child_environment();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    if (int rc = setup.prepare(in, out, err); rc != 0) return std::unexpected(Error{rc});
    pid_t pid = -1;
    {
        // Started and listed in one step, so that kill_child_groups misses none.
        auto& registry = groups();
        std::lock_guard guard(registry.lock);
        if (registry.closed) return std::unexpected(Error{ECANCELED});
        int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                               argv.data(), envp.data());
        if (rc != 0) return std::unexpected(Error{rc});
        registry.live.insert(pid);
    }
    Child child(pid);
    // Where pidfds are missing, callers poll for the end at their own pace.
    child.exit_fd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_fd_(std::move(other.exit_fd_)),
      status_(other.status_),
      reaped_(other.reaped_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        exit_fd_ = std::move(other.exit_fd_);
        status_ = other.status_;
        reaped_ = other.reaped_;
    }
    return *this;
}

Child::~Child() {
    release();
}

void Child::release() {
    if (pid_ > 0 && !reaped_) {
        kill_group();
        (void)wait();
    }
    pid_ = -1;
}

Result<std::optional<ExitStatus>> Child::ended() {
    if (status_) return status_;
    siginfo_t info{};
    if (auto waited = wait_for(pid_, info, WEXITED | WNOHANG | WNOWAIT); !waited)
        return std::unexpected(waited.error());
    if (info.si_pid == 0) return std::nullopt;
    status_ = exit_status(info);
    return status_;
}

Result<ExitStatus> Child::wait() {
    if (reaped_) return *status_;
    siginfo_t info{};
    // The end first, without reaping: while the child is listed its group id
    // must stay its own.
    if (auto ended = wait_for(pid_, info, WEXITED | WNOWAIT); !ended)
        return std::unexpected(ended.error());
    {
        auto& registry = groups();
        std::lock_guard guard(registry.lock);
        registry.live.erase(pid_);
        if (auto reaped = wait_for(pid_, info, WEXITED); !reaped)
            return std::unexpected(reaped.error());
    }
    reaped_ = true;
    status_ = exit_status(info);
    return *status_;
}

void Child::kill_group() {
    if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

void kill_child_groups() {
    auto& registry = groups();
    std::lock_guard guard(registry.lock);
    registry.closed = true;
    for (pid_t pid : registry.live) ::kill(-pid, SIGKILL);
}

}  // namespace os
