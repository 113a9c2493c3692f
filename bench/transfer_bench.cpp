// The transfer engine against a phone whose files live in a local folder, so
// the device costs only a file copy, beside a plain copy of the same data by
// the same read/write loop in the same run: one 1 GiB file and 10,000 files of
// 4 KiB (100 folders of 100) each way. Then 1,000 and 4,000 files of 4 KiB
// uploaded into one flat folder, through a phone that spends a fixed time on
// each object it lists: the second should take about 4 times the first, and
// the ratio of the two is printed.
//
//   transfer_bench [--flat] [folder]   (--flat: only the flat folders; the
//   folder is a temporary one by default; all of it needs about 4 GiB)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/os.h"
#include "fake_phone.h"
#include "mtp/file_transfer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kStorage = 65537;
constexpr std::uint64_t kLarge = 1ull << 30;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kSmall = 4096;
constexpr int kFlatFew = 1000;
constexpr int kFlatMany = 4000;
constexpr auto kListCostPerObject = std::chrono::microseconds(10);
constexpr int kRounds = 3;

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
    static const std::string block = [] {
        std::string bytes(1 << 20, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 2654435761u >> 13);
        return bytes;
    }();
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t done = 0; done < size; done += block.size())
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
}

// Forwards to the fake, timing its listings: they stand in for the phone's own
// work, and the fake scans all its objects for each. Each listing also waits
// `cost` for every object it returns, as a phone reads each object's record.
class TimedListings final : public mtp::DeviceIo {
  public:
    TimedListings(std::unique_ptr<mtp::DeviceIo> device, std::chrono::nanoseconds cost)
        : device_(std::move(device)), cost_(cost) {}
    double seconds = 0;
    std::uint64_t listings = 0;

    model::Result<std::vector<model::Storage>> storages() override { return device_->storages(); }
    model::Result<std::vector<model::Entry>> list(std::uint32_t storage,
                                                  std::uint32_t folder) override {
        auto start = Clock::now();
        auto entries = device_->list(storage, folder);
        if (entries && cost_.count() > 0 && !entries->empty())
            std::this_thread::sleep_until(start + cost_ * entries->size());
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++listings;
        return entries;
    }
    model::Result<model::Entry> metadata(std::uint32_t object) override {
        return device_->metadata(object);
    }
    model::Result<std::uint32_t> upload(int fd, const std::string& name, std::uint64_t size,
                                        std::uint32_t storage, std::uint32_t parent,
                                        progress::Progress& progress,
                                        std::uint32_t& created) override {
        return device_->upload(fd, name, size, storage, parent, progress, created);
    }
    model::Result<void> download(std::uint32_t object, int fd,
                                 progress::Progress& progress) override {
        return device_->download(object, fd, progress);
    }
    model::Result<std::uint32_t> mkdir(const std::string& name, std::uint32_t storage,
                                       std::uint32_t parent) override {
        return device_->mkdir(name, storage, parent);
    }
    model::Result<void> remove(std::uint32_t object) override { return device_->remove(object); }

  private:
    std::unique_ptr<mtp::DeviceIo> device_;
    std::chrono::nanoseconds cost_;
};

struct Phone {
    std::shared_ptr<fake_phone::Phone> phone = std::make_shared<fake_phone::Phone>();
    std::unique_ptr<TimedListings> device;
    explicit Phone(const fs::path& store, std::chrono::nanoseconds list_cost = {}) {
        fs::create_directories(store);
        phone->store = store;
        phone->storages = {{kStorage, "Internal", 1ull << 50, 1ull << 50}};
        model::DeviceInfo usb = phone->usb;
        device = std::make_unique<TimedListings>(std::move(*fake_phone::bus(phone).open(usb)),
                                                 list_cost);
    }
    ~Phone() { (void)file_transfer::remove_tree(AT_FDCWD, phone->store); }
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

// The best round: the least disturbed by the page cache and other work on the machine.
double best(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

void report(const char* what, double engine, double plain, double amount, const char* unit) {
    std::printf("  %-25s engine %9.1f %-7s plain copy %9.1f %-7s ratio %5.1f%%\n", what,
                amount / engine, unit, amount / plain, unit, 100.0 * plain / engine);
}

// Uploads and downloads `item` through the engine and copies it plainly,
// each step in turn, `kRounds` times; prints the best rounds.
void compare(const fs::path& base, const fs::path& item, double amount, const char* unit) {
    const fs::path plain = base / "plain", received = base / "received";
    std::vector<double> up, unlisted, down, copy, flushed;
    for (int round = 0; round < kRounds; ++round) {
        Phone phone(base / "phone");
        std::uint32_t object = 0;
        up.push_back(seconds([&] {
            auto result = phone.run(model::Upload{item.string(), kStorage, model::kRootFolder});
            object = result["object"];
            return true;
        }));
        unlisted.push_back(up.back() - phone.device->seconds);
        copy.push_back(seconds([&] { return copy_tree(item, plain, false); }));
        (void)file_transfer::remove_tree(AT_FDCWD, plain);
        down.push_back(seconds([&] {
            fs::create_directory(received);
            phone.run(model::Download{object, received.string()});
            return true;
        }));
        (void)file_transfer::remove_tree(AT_FDCWD, received);
        flushed.push_back(seconds([&] { return copy_tree(item, plain, true); }));
        (void)file_transfer::remove_tree(AT_FDCWD, plain);
    }
    report("upload", best(up), best(copy), amount, unit);
    report("upload less fake listings", best(unlisted), best(copy), amount, unit);
    report("download", best(down), best(copy), amount, unit);
    std::printf("  (plain copy flushing each file: %.1f %s; the engine flushes each download)\n",
                amount / best(flushed), unit);
}

struct Flat {
    double seconds = 0;
    double listing = 0;  // of which in listings
    std::uint64_t listings = 0;
    std::uint64_t listed = 0;
};

// Uploads a folder of `files` small files, `kRounds` times, each into a new
// phone; the best round.
Flat upload_flat(const fs::path& base, int files) {
    const fs::path flat = base / "local" / ("Flat" + std::to_string(files));
    fs::create_directories(flat);
    for (int file = 0; file < files; ++file) fill(flat / (std::to_string(file) + ".bin"), kSmall);
    Flat fastest;
    for (int round = 0; round < kRounds; ++round) {
        Phone phone(base / "phone", kListCostPerObject);
        Flat run;
        run.seconds = seconds([&] {
            phone.run(model::Upload{flat.string(), kStorage, model::kRootFolder});
            return true;
        });
        run.listing = phone.device->seconds;
        run.listings = phone.device->listings;
        run.listed = phone.phone->listed;
        if (round == 0 || run.seconds < fastest.seconds) fastest = run;
    }
    (void)file_transfer::remove_tree(AT_FDCWD, flat);
    std::printf("  %5d files: %8.3f s (listings %llu, objects listed %llu, %.3f s in listings)\n",
                files, fastest.seconds, static_cast<unsigned long long>(fastest.listings),
                static_cast<unsigned long long>(fastest.listed), fastest.listing);
    return fastest;
}

void flat_folders(const fs::path& base) {
    std::printf("%d and %d files of %zu bytes into one flat folder, %lld us per listed object\n",
                kFlatFew, kFlatMany, kSmall,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(kListCostPerObject)
                        .count()));
    const Flat few = upload_flat(base, kFlatFew);
    const Flat many = upload_flat(base, kFlatMany);
    std::printf("  ratio %.2f for %d times the files (at most 5 is linear)\n",
                many.seconds / few.seconds, kFlatMany / kFlatFew);
}

}  // namespace

int main(int argc, char** argv) {
    bool only_flat = false;
    if (argc > 1 && std::string_view(argv[1]) == "--flat") {
        only_flat = true;
        --argc;
        ++argv;
    }
    fs::path base;
    if (argc > 1) {
        base = fs::path(argv[1]) / "transfer-bench";
        fs::create_directories(base);
    } else {
        std::string pattern = (fs::temp_directory_path() / "transfer-bench-XXXXXX").string();
        base = ::mkdtemp(pattern.data());
    }
    const fs::path local = base / "local";
    fs::create_directories(local);
    std::printf("best of %d rounds in %s\n", kRounds, base.c_str());
    if (only_flat) {
        flat_folders(base);
        (void)file_transfer::remove_tree(AT_FDCWD, base);
        return 0;
    }

    fill(local / "large.bin", kLarge);
    std::printf("one file of %.0f MB\n", kLarge / 1e6);
    compare(base, local / "large.bin", kLarge / 1e6, "MB/s");
    fs::remove(local / "large.bin");

    const fs::path tree = local / "Small";
    for (int folder = 0; folder < kFolders; ++folder) {
        fs::create_directories(tree / std::to_string(folder));
        for (int file = 0; file < kFilesPerFolder; ++file)
            fill(tree / std::to_string(folder) / (std::to_string(file) + ".bin"), kSmall);
    }
    std::printf("%d files of %zu bytes in %d folders\n", kFolders * kFilesPerFolder, kSmall,
                kFolders);
    compare(base, tree, kFolders * kFilesPerFolder, "files/s");
    (void)file_transfer::remove_tree(AT_FDCWD, tree);

    flat_folders(base);
    (void)file_transfer::remove_tree(AT_FDCWD, base);
}
