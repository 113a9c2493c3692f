// SHA-256 of a 1 GiB file through `hdc::files::hash` against `sha256sum` on
// the same file in the same run (goal: within 1.2x), and the debug export's
// manifest walk over 100,000 entries (time and peak memory). Prints medians
// and the ratio. The files live in a fresh folder under TMPDIR.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/os.h"
#include "hdc/debug_export.h"
#include "hdc/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A whole number of the 1 MiB pieces that `make_file` writes (1024), so the file comes out at
// exactly this size.
constexpr std::size_t kBytes = std::size_t(1) << 30;
constexpr int kRounds = 5;
constexpr int kEntries = 100000;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "files_bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so the caller's order is kept. The list must not be empty; of an even count, the
// upper middle value is returned.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Removes the bench folder at the end, whatever happens before.
struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "tamsel-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
        path = pattern;
    }
    ~Folder() {
        // The overload with an error code does not throw for a file system error, which must not
        // leave a destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

void make_file(const fs::path& path) {
    os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) die("cannot create " + path.string());
    std::string piece(1 << 20, '\0');
    // Bytes run 7, 138, 13 and so on, modulo 256, and repeat every 256 bytes.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t done = 0; done < kBytes; done += piece.size())
        if (!os::write_all(fd.get(), piece)) die("write failed");
}

}  // namespace

int main() {
    Folder folder;
    const fs::path big = folder.path / "big.bin";
    make_file(big);
    const std::string command = "sha256sum '" + big.string() + "' > /dev/null";

    std::vector<double> ours, reference;
    // Both hashes run in each round, so a change in the machine's load or file cache tends to
    // touch both lists alike.
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        if (!hdc::files::hash(big)) die("hash failed");
        ours.push_back(seconds_since(start));
        start = Clock::now();
        // This time includes starting a shell and the `sha256sum` process, while ours is a call
        // within this process.
        if (std::system(command.c_str()) != 0) die("sha256sum failed");
        reference.push_back(seconds_since(start));
    }
    std::printf("hash 1 GiB: ours %.3f s, sha256sum %.3f s, ratio %.2f (goal <= 1.20)\n",
                median(ours), median(reference), median(ours) / median(reference));
    fs::remove(big);

    const fs::path base = folder.path / "base";
    fs::create_directories(base / "many");
    // 99,998 files, which with the folders `base` and `many` make 100,000 entries. Each `os::Fd`
    // is a temporary that lasts for its own statement.
    for (int i = 0; i < kEntries - 2; ++i)
        os::Fd(::open((base / "many" / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC,
                      0600));
    std::vector<hdc::files::ManifestEntry> entries;
    // Never set to true here, so the walk is not cancelled.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto start = Clock::now();
    if (!hdc::files::manifest_files(folder.path, base, entries, cancel)) die("walk failed");
    double walk = seconds_since(start);
    // The peak covers this process since its start, hashing included, and not the `sha256sum`
    // children. Linux reports it in KiB, so dividing by 1024 gives MiB.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("manifest walk: %zu entries in %.3f s, peak resident %.1f MiB\n", entries.size(),
                walk, usage.ru_maxrss / 1024.0);
    return 0;
}
