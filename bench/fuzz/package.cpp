// A ".hap" file on disk, read by the package reader.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "hdc/package.h"

namespace {

// On a memory file system where there is one: rewriting a file on a disk file
// system may flush it on every close.
std::filesystem::path package_path() {
    const char* shm = "/dev/shm";
    std::string base = std::filesystem::is_directory(shm) ? shm : "/tmp";
    std::string folder = base + "/tamsel-fuzz-package-XXXXXX";
    if (!::mkdtemp(folder.data())) std::abort();
    return std::filesystem::path(folder) / "fuzz.hap";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path = package_path();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    if (auto record = hdc::files::package(path))
        if (!record->contains("bundle") || !record->contains("sha256")) std::abort();
    return 0;
}
