#include "fake_phone.h"

namespace fake_phone {

namespace {

class Device final : public mtp::DeviceIo {
  public:
    explicit Device(std::shared_ptr<Phone> phone) : phone_(std::move(phone)) {}
    ~Device() override {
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
        if (phone_->on_list) phone_->on_list();
        std::lock_guard guard(phone_->lock);
        if (auto fault = failure("list")) return std::unexpected(*fault);
        std::vector<model::Entry> entries;
        for (const auto& [id, entry] : phone_->objects)
            if (entry.storage == storage && entry.parent == folder) entries.push_back(entry);
        return entries;
    }

    model::Result<model::Entry> metadata(std::uint32_t object) override {
        std::lock_guard guard(phone_->lock);
        if (auto fault = failure("metadata")) return std::unexpected(*fault);
        auto it = phone_->objects.find(object);
        if (it == phone_->objects.end()) return std::unexpected(operation_failed());
        return it->second;
    }

    model::Result<std::uint32_t> upload(int, const std::string&, std::uint64_t, std::uint32_t,
                                        std::uint32_t, progress::Progress&) override {
        return std::unexpected(operation_failed());
    }

    model::Result<void> download(std::uint32_t, int, progress::Progress&) override {
        return std::unexpected(operation_failed());
    }

    model::Result<std::uint32_t> mkdir(const std::string& name, std::uint32_t storage,
                                       std::uint32_t parent) override {
        std::lock_guard guard(phone_->lock);
        if (auto fault = failure("mkdir")) return std::unexpected(*fault);
        std::uint32_t id = phone_->next_id++;
        phone_->objects[id] = {id, parent, storage, name, 0, 0, true};
        return id;
    }

  private:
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
    objects[id] = {id, parent, storage, name, folder ? 0u : 10u, 1700000000, folder};
    return id;
}

mtp::Bus bus(std::shared_ptr<Phone> phone) {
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
        .open = [phone](model::DeviceInfo& device) -> model::Result<std::unique_ptr<mtp::DeviceIo>> {
            std::lock_guard guard(phone->lock);
            if (auto it = phone->faults.find("open"); it != phone->faults.end())
                return std::unexpected(it->second);
            mtp::identity(device, nullptr, phone->model_name.c_str(), nullptr);
            ++phone->opened;
            phone->most_open = std::max(phone->most_open, ++phone->open);
            return std::make_unique<Device>(phone);
        },
    };
}

}  // namespace fake_phone
