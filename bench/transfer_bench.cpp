// The transfer engine against a phone whose files live in a local folder, so
// the device costs only a file copy, beside a plain copy of the same data by
// the same read/write loop in the same run: one 1 GiB file and 10,000 files of
// 4 KiB (100 folders of 100) each way, then 5,000 files into one flat folder
// with 1 ms counted per object the phone lists.
//
//   transfer_bench [folder]   (a temporary folder by default; needs about 4 GiB)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fake_phone.h"
#include "file_transfer.h"
#include "os.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kStorage = 65537;
constexpr std::uint64_t kLarge = 1ull << 30;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kSmall = 4096;
constexpr int kFlatFiles = 5000;
constexpr double kListMsPerObject = 1.0;

// Writes back what earlier steps left dirty first, so that no run pays for another.
double seconds(const std::function<bool()>& run) {
    ::sync();
    auto start = Clock::now();
    if (!run()) {
        std::fprintf(stderr, "run failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool copy_file(const fs::path& from, const fs::path& to, bool flush) {
    os::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    os::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    return in && out && fake_phone::copy(in.get(), out.get(), UINT64_MAX) &&
           (!flush || os::flush(out.get()));
}

// The plain copy: the same loop the fake device copies with, folder by folder.
bool copy_tree(const fs::path& from, const fs::path& to, bool flush) {
    if (!fs::is_directory(from)) return copy_file(from, to, flush);
    if (!fs::create_directory(to)) return false;
    for (const auto& entry : fs::directory_iterator(from))
        if (!copy_tree(entry.path(), to / entry.path().filename(), flush)) return false;
    return true;
}

void fill(const fs::path& path, std::uint64_t size) {
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t done = 0; done < size; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
}

struct Phone {
    std::shared_ptr<fake_phone::Phone> phone = std::make_shared<fake_phone::Phone>();
    std::unique_ptr<mtp::DeviceIo> device;
    explicit Phone(const fs::path& store) {
        fs::create_directories(store);
        phone->store = store;
        phone->storages = {{kStorage, "Internal", 1ull << 50, 1ull << 50}};
        model::DeviceInfo usb = phone->usb;
        device = std::move(*fake_phone::bus(phone).open(usb));
    }
    // Runs one transfer; the result, which must not be a fault.
    nlohmann::json run(const model::Transfer& transfer) {
        progress::Progress progress;
        auto result = file_transfer::run(*device, transfer, progress);
        if (!result) {
            std::fprintf(stderr, "%s\n", result.error().text().c_str());
            std::exit(1);
        }
        return *result;
    }
};

void report(const char* what, double engine, double plain, double amount, const char* unit) {
    std::printf("%-26s engine %9.1f %s   plain copy %9.1f %s   ratio %5.1f%%\n", what,
                amount / engine, unit, amount / plain, unit, 100.0 * plain / engine);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path base;
    if (argc > 1) {
        base = fs::path(argv[1]) / "transfer-bench";
        fs::create_directories(base);
    } else {
        std::string pattern = (fs::temp_directory_path() / "transfer-bench-XXXXXX").string();
        base = ::mkdtemp(pattern.data());
    }
    const fs::path local = base / "local", plain = base / "plain", received = base / "received";
    for (const auto& folder : {local, plain, received}) fs::create_directories(folder);
    Phone phone(base / "phone");
    const double mb = static_cast<double>(kLarge) / 1e6;

    fill(local / "large.bin", kLarge);
    double up = 0, down = 0, copy = 0;
    std::uint32_t large = 0;
    up = seconds([&] {
        large = phone.run(model::Upload{(local / "large.bin").string(), kStorage,
                                        model::kRootFolder})["object"];
        return true;
    });
    copy = seconds([&] { return copy_tree(local / "large.bin", plain / "large.bin", false); });
    down = seconds([&] {
        phone.run(model::Download{large, received.string()});
        return true;
    });
    std::printf("one file of %.0f MB\n", mb);
    report("  upload", up, copy, mb, "MB/s ");
    report("  download", down, copy, mb, "MB/s ");
    double copy_flushed =
        seconds([&] { return copy_tree(local / "large.bin", plain / "flushed.bin", true); });
    std::printf("  (plain copy flushed: %.1f MB/s; each download is flushed)\n", mb / copy_flushed);
    fs::remove(local / "large.bin");
    fs::remove(plain / "large.bin");
    fs::remove(plain / "flushed.bin");
    fs::remove(received / "large.bin");

    const fs::path tree = local / "Small";
    for (int folder = 0; folder < kFolders; ++folder) {
        fs::create_directories(tree / std::to_string(folder));
        for (int file = 0; file < kFilesPerFolder; ++file)
            fill(tree / std::to_string(folder) / (std::to_string(file) + ".bin"), kSmall);
    }
    const double files = kFolders * kFilesPerFolder;
    std::uint32_t small = 0;
    up = seconds([&] {
        small = phone.run(model::Upload{tree.string(), kStorage, model::kRootFolder})["object"];
        return true;
    });
    copy = seconds([&] { return copy_tree(tree, plain / "Small", false); });
    down = seconds([&] {
        phone.run(model::Download{small, received.string()});
        return true;
    });
    copy_flushed = seconds([&] { return copy_tree(tree, plain / "Flushed", true); });
    std::printf("%d files of %zu bytes in %d folders\n", kFolders * kFilesPerFolder, kSmall,
                kFolders);
    report("  upload", up, copy, files, "files/s");
    report("  download", down, copy, files, "files/s");
    std::printf("  (plain copy flushed: %.0f files/s; each download is flushed)\n",
                files / copy_flushed);

    const fs::path flat = local / "Flat";
    fs::create_directories(flat);
    for (int file = 0; file < kFlatFiles; ++file) fill(flat / (std::to_string(file) + ".bin"), kSmall);
    const std::uint64_t listed_before = phone.phone->listed;
    double engine = seconds([&] {
        phone.run(model::Upload{flat.string(), kStorage, model::kRootFolder});
        return true;
    });
    const std::uint64_t listed = phone.phone->listed - listed_before;
    const double listing = static_cast<double>(listed) * kListMsPerObject / 1000;
    std::printf("%d files into one flat folder, %.0f ms per listed object\n", kFlatFiles,
                kListMsPerObject);
    std::printf("  objects listed %llu, listing %.0f s, engine and copying %.1f s, total %.0f s "
                "(%.1f files/s)\n",
                static_cast<unsigned long long>(listed), listing, engine, listing + engine,
                kFlatFiles / (listing + engine));

    (void)file_transfer::remove_tree(AT_FDCWD, base);
}
