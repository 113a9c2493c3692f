// The session file of a development start (BRINDLE_DEV_SESSION_FILE), read
// when the plug-in resolves its endpoint.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "wire.h"

namespace {

// On a memory file system where there is one: rewriting a file on a disk file
// system may flush it on every close.
std::string session_path() {
    std::string folder = std::string(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                         "/tamsel-fuzz-session-XXXXXX";
    if (!::mkdtemp(folder.data())) std::abort();
    std::string path = folder + "/session.json";
    ::setenv("BRINDLE_DEV_SESSION_FILE", path.c_str(), 1);
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = session_path();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    (void)wire::resolve_endpoint();
    return 0;
}
