/*
 * Simulates an MTP phone for the connector: bus() builds the scan, presence and open callbacks,
 * and each successful open hands out a Device. The callbacks and the devices share one Phone, so a
 * change a test makes to it shows in the next call. Object records live in the phone's map, while
 * file bytes live on disk under the store folder, in a file named after the object id. Operations
 * take the phone's lock while they touch records, faults and counters, and release it for hooks
 * and byte copying, so a slow transfer does not block other calls.
 */
#include "fake_phone.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>

#include "base/os.h"

namespace fake_phone {

namespace {

class Device final : public mtp::DeviceIo {
  public:
    explicit Device(std::shared_ptr<Phone> phone) : phone_(std::move(phone)) {}
    ~Device() override {
        // Pairs with the increment in bus(), which makes `open` the number of Device objects alive
        // now.
        std::lock_guard guard(phone_->lock);
        --phone_->open;
    }

    model::Result<std::vector<model::Storage>> storages() override {
        std::lock_guard guard(phone_->lock);
        if (auto fault = failure("storages")) return std::unexpected(*fault);
        return phone_->storages;
    }

    model::Result<std::vector<model::Entry>> list(std::uint32_t storage,
                                                  std::uint32_t folder) override {
        // Called before the lock is taken because std::mutex is not recursive: a hook may call
        // add(), and what it adds already appears in this listing.
        if (phone_->on_list) phone_->on_list();
        std::lock_guard guard(phone_->lock);
        // Counted before the fault check, so a listing that fails still counts as asked for, while
        // `listed` grows only on success.
        ++phone_->listings[folder];
        if (auto fault = failure("list")) return std::unexpected(*fault);
        std::vector<model::Entry> entries;
        for (const auto& [id, entry] : phone_->objects)
            if (entry.storage == storage && entry.parent == folder) entries.push_back(entry);
        phone_->listed += entries.size();
        return entries;
    }

    model::Result<model::Entry> metadata(std::uint32_t object) override {
        std::lock_guard guard(phone_->lock);
        if (auto fault = failure("metadata")) return std::unexpected(*fault);
        // Each read uses up one refusal. With late_registration 2, the first two reads fail (2 to
        // 1, 1 to 0) and the third finds the object. Objects made by add() have no counter and are
        // visible at once.
        if (auto late = phone_->unregistered.find(object);
            late != phone_->unregistered.end() && late->second-- > 0)
            return std::unexpected(operation_failed());
        auto it = phone_->objects.find(object);
        if (it == phone_->objects.end()) return std::unexpected(operation_failed());
        return it->second;
    }

    // As a device does: the object exists before its bytes arrive.
    model::Result<std::uint32_t> upload(int fd, const std::string& name, std::uint64_t size,
                                        std::uint32_t storage, std::uint32_t parent,
                                        progress::Progress& progress,
                                        std::uint32_t& created) override {
        std::filesystem::path path;
        {
            std::lock_guard guard(phone_->lock);
            if (phone_->store.empty()) return std::unexpected(operation_failed());
            // The id is handed out before the fault check and the copy, so a failed upload leaves
            // an object of size 0 and the caller still learns which one to remove.
            created = phone_->next_id++;
            phone_->objects[created] = {created, parent, storage, name, 0, 0, false};
            phone_->unregistered[created] = phone_->late_registration;
            if (auto fault = failure("upload")) return std::unexpected(*fault);
            path = phone_->store / std::to_string(created);
        }
        os::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out) return std::unexpected(operation_failed());
        // `size` is an upper limit: a source that ends sooner is stored short, and the recorded
        // size is the count really copied.
        auto stored = copy(fd, out.get(), size, &progress);
        if (!stored) return std::unexpected(stored.error());
        {
            std::lock_guard guard(phone_->lock);
            phone_->objects[created].size = *stored;
        }
        if (phone_->on_upload) phone_->on_upload(created);
        std::lock_guard guard(phone_->lock);
        // Here the object is complete and `created` is set, yet the caller is given an error.
        if (auto fault = failure("upload_reported")) return std::unexpected(*fault);
        return created;
    }

    model::Result<void> download(std::uint32_t object, int fd,
                                 progress::Progress& progress) override {
        // Runs before the object is looked up, so a hook that blocks keeps the download open, and
        // one that removes the object makes it fail.
        if (phone_->on_download) phone_->on_download(object);
        std::filesystem::path path;
        {
            std::lock_guard guard(phone_->lock);
            if (auto fault = failure("download")) return std::unexpected(*fault);
            if (phone_->store.empty() || !phone_->objects.contains(object))
                return std::unexpected(operation_failed());
            path = phone_->store / std::to_string(object);
        }
        os::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) return std::unexpected(operation_failed());
        // The limit of UINT64_MAX means the copy runs to the end of the stored file.
        auto copied = copy(in.get(), fd, UINT64_MAX, &progress);
        if (!copied) return std::unexpected(copied.error());
        return {};
    }

    model::Result<std::uint32_t> mkdir(const std::string& name, std::uint32_t storage,
                                       std::uint32_t parent) override {
        std::lock_guard guard(phone_->lock);
        if (auto fault = failure("mkdir")) return std::unexpected(*fault);
        std::uint32_t id = phone_->next_id++;
        phone_->objects[id] = {id, parent, storage, name, 0, 0, true};
        phone_->unregistered[id] = phone_->late_registration;
        return id;
    }

    model::Result<void> remove(std::uint32_t object) override {
        std::lock_guard guard(phone_->lock);
        if (auto fault = failure("remove")) return std::unexpected(*fault);
        // An unregistered object refuses deletion too, but a refused deletion does not count down.
        // Only metadata reads do, so retrying remove() alone would fail for ever.
        if (auto late = phone_->unregistered.find(object);
            late != phone_->unregistered.end() && late->second > 0)
            return std::unexpected(operation_failed());
        if (phone_->objects.erase(object) == 0) return std::unexpected(operation_failed());
        return {};
    }

  private:
    // The caller must hold the lock. The fault is copied and stays in the map, so it repeats on
    // every such call until the test erases it.
    std::optional<model::Fault> failure(const std::string& operation) {
        auto it = phone_->faults.find(operation);
        if (it == phone_->faults.end()) return std::nullopt;
        return it->second;
    }

    std::shared_ptr<Phone> phone_;
};

}  // namespace

std::uint32_t Phone::add(std::uint32_t parent, const std::string& name, bool folder,
                         std::uint32_t storage) {
    std::lock_guard guard(lock);
    std::uint32_t id = next_id++;
    // A file gets a nominal size of 10 but no bytes in the store; add_file() writes the bytes and
    // corrects the size.
    objects[id] = {id, parent, storage, name, folder ? 0u : 10u, 1700000000, folder};
    return id;
}

std::uint32_t Phone::add_file(std::uint32_t parent, const std::string& name,
                              std::string_view content, std::uint32_t storage) {
    std::uint32_t id = add(parent, name, false, storage);
    std::ofstream(store / std::to_string(id), std::ios::binary) << content;
    // Taken only after add() has returned, since add() locks the same mutex and holding it across
    // that call would deadlock.
    std::lock_guard guard(lock);
    objects[id].size = content.size();
    return id;
}

std::string Phone::content(std::uint32_t object) {
    std::ifstream in(store / std::to_string(object), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

model::Result<std::uint64_t> copy(int from, int to, std::uint64_t limit,
                                  progress::Progress* progress) {
    constexpr std::size_t kChunk = 1 << 20;
    auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
    std::uint64_t done = 0;
    while (done < limit) {
        // The last chunk is cut to what the limit leaves: 2.5 MiB is asked for as 1 MiB, 1 MiB and
        // 0.5 MiB. A limit of 0 reads nothing.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - done));
        ssize_t n = ::read(from, buffer.get(), want);
        // A read interrupted by a signal has moved no bytes, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(model::Fault::io(errno));
        if (n == 0) break;
        if (auto ok = os::write_all(to, {buffer.get(), static_cast<std::size_t>(n)}); !ok)
            return std::unexpected(model::Fault::io(ok.error().number));
        done += static_cast<std::uint64_t>(n);
        if (progress) progress->update(done);
    }
    return done;
}

mtp::Bus bus(std::shared_ptr<Phone> phone) {
    // Each callback captures the shared pointer by value, which keeps the phone alive as long as
    // the bus or a device opened from it.
    return mtp::Bus{
        .scan = [phone]() -> model::Result<std::vector<model::DeviceInfo>> {
            std::lock_guard guard(phone->lock);
            if (phone->scan_fails)
                return std::unexpected(model::Fault::make("mtp.discovery_failed", "scan"));
            if (!phone->attached) return std::vector<model::DeviceInfo>{};
            return std::vector<model::DeviceInfo>{phone->usb};
        },
        .present = [phone](const model::DeviceInfo& device) -> model::Result<bool> {
            std::lock_guard guard(phone->lock);
            return phone->attached && device.id == phone->usb.id;
        },
        .open =
            [phone](model::DeviceInfo& device) -> model::Result<std::unique_ptr<mtp::DeviceIo>> {
            std::lock_guard guard(phone->lock);
            if (auto it = phone->faults.find("open"); it != phone->faults.end())
                return std::unexpected(it->second);
            mtp::identity(device, nullptr, phone->model_name.c_str(), nullptr);
            ++phone->opened;
            // The peak is updated in the same locked step as the count, so overlapping opens
            // cannot slip past it: with one handle open, a second open raises both to 2.
            phone->most_open = std::max(phone->most_open, ++phone->open);
            return std::make_unique<Device>(phone);
        },
    };
}

}  // namespace fake_phone
