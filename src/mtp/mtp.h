// Phones over MTP on USB: discovery, presence, and the open device through
// which the connector and the file transfer reach a phone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/model.h"
#include "base/progress.h"

struct tc_device;

namespace mtp {

// The operations on one open device. Destroying it releases the device. Used
// by one thread at a time: the owner serialises every call.
class DeviceIo {
  public:
    virtual ~DeviceIo() = default;
    virtual model::Result<std::vector<model::Storage>> storages() = 0;
    // The folder's files and folders in the device's order; folder 0xFFFFFFFF is the root.
    virtual model::Result<std::vector<model::Entry>> list(std::uint32_t storage,
                                                          std::uint32_t folder) = 0;
    virtual model::Result<model::Entry> metadata(std::uint32_t object) = 0;
    // Sends `size` bytes read from `fd`; the new object's id. `created` is set to
    // the object's id as soon as the device has made it, also when the upload then fails.
    virtual model::Result<std::uint32_t> upload(int fd, const std::string& name, std::uint64_t size,
                                                std::uint32_t storage, std::uint32_t parent,
                                                progress::Progress& progress,
                                                std::uint32_t& created) = 0;
    // Writes the object's bytes to `fd` from its current position.
    virtual model::Result<void> download(std::uint32_t object, int fd,
                                         progress::Progress& progress) = 0;
    virtual model::Result<std::uint32_t> mkdir(const std::string& name, std::uint32_t storage,
                                               std::uint32_t parent) = 0;
    // Deletes an object; used to take back what an upload that did not complete created.
    virtual model::Result<void> remove(std::uint32_t object) = 0;
};

// The process-wide library initialisation; runs once however often it is called.
void initialize();
// The version of the MTP library, as UTF-8.
std::string version();

model::Result<std::vector<model::DeviceInfo>> scan();
// Whether the device is still attached at its bus and address.
model::Result<bool> present(const model::DeviceInfo& device);

class NativeDevice final : public DeviceIo {
  public:
    // Opens the scanned device; a different device now at its address is not opened.
    static model::Result<std::unique_ptr<NativeDevice>> open(const model::DeviceInfo& device);
    ~NativeDevice() override;
    NativeDevice(const NativeDevice&) = delete;
    NativeDevice& operator=(const NativeDevice&) = delete;

    // Fills model, manufacturer and name from what the device says of itself.
    void identify(model::DeviceInfo& device);

    model::Result<std::vector<model::Storage>> storages() override;
    model::Result<std::vector<model::Entry>> list(std::uint32_t storage,
                                                  std::uint32_t folder) override;
    model::Result<model::Entry> metadata(std::uint32_t object) override;
    model::Result<std::uint32_t> upload(int fd, const std::string& name, std::uint64_t size,
                                        std::uint32_t storage, std::uint32_t parent,
                                        progress::Progress& progress,
                                        std::uint32_t& created) override;
    model::Result<void> download(std::uint32_t object, int fd,
                                 progress::Progress& progress) override;
    model::Result<std::uint32_t> mkdir(const std::string& name, std::uint32_t storage,
                                       std::uint32_t parent) override;
    model::Result<void> remove(std::uint32_t object) override;

  private:
    explicit NativeDevice(tc_device* device) : device_(device) {}
    model::Result<void> checked(int status);

    tc_device* device_;
};

// Applies the names a device reports to the scanned record: blank names never
// overwrite, the model stands in for a missing friendly name.
void identity(model::DeviceInfo& device, const char* friendly, const char* model_name,
              const char* manufacturer);

// How the connector reaches USB phones; tests give it an in-memory phone.
struct Bus {
    std::function<model::Result<std::vector<model::DeviceInfo>>()> scan;
    std::function<model::Result<bool>(const model::DeviceInfo&)> present;
    // Opens the device and fills its names from the device.
    std::function<model::Result<std::unique_ptr<DeviceIo>>(model::DeviceInfo&)> open;
};
Bus native_bus();

}  // namespace mtp
