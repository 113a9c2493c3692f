// The operating-system calls whose form differs between the platforms the
// program targets, in their Linux form, and the English text of OS errors.
#pragma once

#include <fcntl.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace os {

// An OS error number. Its text is the English description, never a localised one.
struct Error {
    int number = 0;
    std::string text() const;  // "Permission denied (os error 13)"
};

template <typename T>
using Result = std::expected<T, Error>;

// The errno of the call that just failed.
Error last_error();

// An owned file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Renames `from` to `to`, failing with EEXIST when `to` exists; never replaces.
Result<void> rename_exclusive(int from_dir, const std::string& from, int to_dir,
                              const std::string& to);

// Opens `path` below `dir` refusing a symbolic link in any component (ELOOP).
// Always adds O_CLOEXEC.
Result<Fd> open_no_symlinks(int dir, const std::string& path, int flags, unsigned mode = 0);

// Opens an existing regular file for reading (links followed). Opened without
// blocking and checked on the open descriptor, so that a FIFO swapped in for
// the file fails with EINVAL instead of blocking the open; reads then block.
// `path` is taken below the open folder `dir`; `flags` may add O_NOFOLLOW.
Result<Fd> open_regular(const std::string& path, int dir = AT_FDCWD, int flags = 0);

// The names in an open folder, without "." and "..".
Result<std::vector<std::string>> entry_names(int folder);

// Removes `name` in the open folder `folder` and, for a folder, everything in
// it, without following a symbolic link anywhere.
Result<void> remove_tree(int folder, const std::string& name);

// A new file or folder in an open folder under an unguessable name: `prefix`,
// six random letters or digits, `suffix`. Created exclusively and never
// through a link; removed with everything in it when destroyed unless kept.
// The folder descriptor must outlive it. One owner at a time.
class Temporary {
  public:
    // Opened for reading and writing with `mode` before the umask, or exactly
    // `mode` whatever the umask when `exact`.
    static Result<Temporary> file(int folder, std::string_view prefix, std::string_view suffix,
                                  unsigned mode, bool exact = false);
    // Opened for reading.
    static Result<Temporary> folder(int folder, std::string_view prefix, std::string_view suffix,
                                    unsigned mode);

    Temporary(Temporary&& other) noexcept
        : folder_(other.folder_),
          name_(std::exchange(other.name_, {})),
          fd_(std::move(other.fd_)) {}
    Temporary& operator=(Temporary&&) = delete;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary();

    int parent() const { return folder_; }
    const std::string& name() const { return name_; }
    Fd& fd() { return fd_; }
    // The entry has been renamed away or is to stay: it is no longer removed.
    void keep() { name_.clear(); }

  private:
    Temporary(int folder, std::string name, Fd fd)
        : folder_(folder), name_(std::move(name)), fd_(std::move(fd)) {}

    int folder_;
    std::string name_;
    Fd fd_;
};

// Flushes a file's data and metadata to stable storage.
Result<void> flush(int fd);
// Flushes a folder, so that a rename into it survives a crash.
Result<void> flush_directory(const std::string& path);

// Whether the system takes `path` whole: every call that takes a C string
// would cut it at a NUL byte and name what comes before.
bool whole_path(std::string_view path);

// Absolute path of the running executable.
Result<std::string> executable_path();

// `count` ASCII letters or digits drawn from the system's entropy, for names
// that must not be guessed.
Result<std::string> random_letters(std::size_t count);

// The environment for a child process: ours without the host's session
// variables, which must never reach a child.
std::vector<std::string> child_environment();

// Points descriptor 1 at /dev/null and returns a descriptor on what it was, so
// that libraries printing on standard output by themselves cannot mix their
// lines into ours.
Result<Fd> set_aside_stdout();

// The whole content of a file.
Result<std::string> read_file(const std::string& path);

// Writes all of `bytes`, retrying short writes.
Result<void> write_all(int fd, std::string_view bytes);

// A write to a closed socket or pipe then fails with EPIPE instead of ending the process.
void ignore_sigpipe();

// Both ends of a pipe, close-on-exec.
struct Pipe {
    Fd read;
    Fd write;
};
Result<Pipe> make_pipe();

// Adds O_NONBLOCK to the descriptor's status flags.
Result<void> set_nonblocking(int fd);

// How a child process ended.
struct ExitStatus {
    bool signalled = false;  // ended by a signal rather than by exiting
    int value = 0;           // the exit code, or the signal's number
    bool success() const { return !signalled && value == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// A started program, alone in a new process group whose id is its process id.
// A child is always reaped: destroying one that has not been reaped kills its
// whole group and waits for it. Not thread-safe; one owner at a time. Every
// child not yet reaped is listed process-wide for `kill_child_groups`.
class Child {
  public:
    // Starts `program` (a path; no search) with `arguments` after its name and
    // `child_environment()`. Standard input is `in`, or the null device when
    // `in` is -1; standard output and error are `out` and `err`; every other
    // descriptor is closed, every signal has its default disposition and none
    // is blocked.
    static Result<Child> spawn(const std::string& program,
                               const std::vector<std::string>& arguments, int out, int err,
                               int in = -1);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    int pid() const { return pid_; }
    // Readable once the child has ended; -1 where the system offers no such descriptor.
    int exit_fd() const { return exit_fd_.get(); }

    // The status once the child has ended, without blocking. The child is not
    // reaped here: while it stays a zombie neither its process id nor its group
    // id can be reused, so a later `kill_group` cannot reach a stranger.
    Result<std::optional<ExitStatus>> ended();
    // Blocks until the child has ended and reaps it. Reaps once; later calls
    // return the kept status.
    Result<ExitStatus> wait();
    // SIGKILL to every process of the child's group; nothing once it is reaped.
    void kill_group();

  private:
    explicit Child(int pid) : pid_(pid) {}
    void release();

    int pid_ = -1;
    Fd exit_fd_;
    std::optional<ExitStatus> status_;
    bool reaped_ = false;
};

// SIGKILL to the group of every child not yet reaped, and no child starts from
// now on (spawning fails with ECANCELED). The last step before the program
// exits, so that no tool command outlives it; safe from any thread.
void kill_child_groups();

}  // namespace os
