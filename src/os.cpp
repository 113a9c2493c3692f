#include "os.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

Result<void> flush(int fd) {
    if (::fsync(fd) != 0) return std::unexpected(last_error());
    return {};
}

Result<void> flush_directory(const std::string& path) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(last_error());
    return flush(dir.get());
}

Result<std::string> executable_path() {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(last_error());
    if (static_cast<size_t>(n) == buffer.size()) return std::unexpected(Error{ENAMETOOLONG});
    buffer.resize(static_cast<size_t>(n));
    return buffer;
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

void ignore_sigpipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace os
