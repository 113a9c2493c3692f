// The operating-system calls whose form differs between the platforms the
// program targets, in their Linux form, and the English text of OS errors.
#pragma once

#include <expected>
#include <string>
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

// Flushes a file's data and metadata to stable storage.
Result<void> flush(int fd);
// Flushes a folder, so that a rename into it survives a crash.
Result<void> flush_directory(const std::string& path);

// Absolute path of the running executable.
Result<std::string> executable_path();

// The environment for a child process: ours without the host's session
// variables, which must never reach a child.
std::vector<std::string> child_environment();

// A write to a closed socket or pipe then fails with EPIPE instead of ending the process.
void ignore_sigpipe();

}  // namespace os
