/*
 * Wraps the C shim in C++ types: status codes become model::Result values, and callback data is
 * collected in vectors. Each shim call that reports items takes a callback and the address of a
 * local container or record, which the callback casts back from the untyped pointer and fills
 * before the call returns. NativeDevice owns one open handle and sends its operations' statuses
 * through checked(), which reads the device's error text straight after the failing call.
 * Scanning, presence checks and opening run initialize() first, so callers need no set-up call.
 * native_bus() bundles these functions behind the Bus interface.
 */
#include "mtp/mtp.h"

#include <array>
#include <mutex>

#include "base/text.h"
#include "mtp/tc_shim.h"

namespace mtp {

namespace {

// Null becomes the empty string, which the names a device reports may need: constructing
// std::string from a null pointer is undefined behaviour.
std::string utf8(const char* bytes) { return bytes ? text::lossy_utf8(bytes) : std::string(); }

// Trimmed first, then stripped, so a control character at an end can leave a blank there.
std::string cleaned(const char* bytes) { return text::strip_controls(text::trim(utf8(bytes))); }

void on_device(void* user, std::uint32_t bus, std::uint8_t address, std::uint16_t vendor,
               std::uint16_t product, const char* manufacturer, const char* name) {
    auto& devices = *static_cast<std::vector<model::DeviceInfo>*>(user);
    // The id joins bus and address, so bus 1 and address 12 give "1:12". It names a place on the
    // USB bus, not a particular phone. The strings are copied here because they end with the
    // callback.
    devices.push_back({std::to_string(bus) + ":" + std::to_string(address), bus, address, vendor,
                       product, utf8(manufacturer), utf8(name), std::nullopt});
}

void on_storage(void* user, std::uint32_t id, const char* description, std::uint64_t capacity,
                std::uint64_t free_bytes) {
    static_cast<std::vector<model::Storage>*>(user)->push_back(
        {id, utf8(description), capacity, free_bytes});
}

void on_entry(void* user, std::uint32_t id, std::uint32_t parent, std::uint32_t storage,
              const char* name, std::uint64_t size, std::int64_t modified, int folder) {
    static_cast<std::vector<model::Entry>*>(user)->push_back(
        {id, parent, storage, utf8(name), size, modified, folder != 0});
}

void on_identity(void* user, const char* friendly, const char* model_name,
                 const char* manufacturer) {
    identity(*static_cast<model::DeviceInfo*>(user), friendly, model_name, manufacturer);
}

// libmtp's progress function: reports the current file's bytes, stops on cancel.
int on_progress(std::uint64_t sent, std::uint64_t, void const* data) {
    // The cast only removes the const that libmtp's callback signature adds; the caller passed a
    // mutable Progress.
    auto& progress = *static_cast<progress::Progress*>(const_cast<void*>(data));
    progress.update(sent);
    // A non-zero return makes libmtp abandon the transfer, so a cancel comes back to upload() or
    // download() as a failed status and leaves checked() as an ordinary fault.
    return progress.cancel.load() ? 1 : 0;
}

// The shim takes names as C strings, which end at the first NUL. Without this test a name of 'a',
// NUL, 'b' would be created on the phone as "a".
bool has_nul(const std::string& name) { return name.find('\0') != std::string::npos; }

}  // namespace

void initialize() {
    static std::once_flag once;
    // call_once also makes threads that arrive together wait until the first has finished tc_init.
    std::call_once(once, tc_init);
}

std::string version() { return utf8(tc_version()); }

model::Result<std::vector<model::DeviceInfo>> scan() {
    initialize();
    std::vector<model::DeviceInfo> devices;
    if (tc_scan(on_device, &devices) != 0)
        return std::unexpected(model::Fault::make(
            "mtp.discovery_failed",
            "无法扫描 USB 设备。请检查数据线、手机授权及其他文件传输应用是否正在占用设备。"));
    return devices;
}

model::Result<bool> present(const model::DeviceInfo& device) {
    initialize();
    // Keeps "not attached" apart from "could not look": 0 is a definite false, while -1 becomes a
    // fault, so a USB error is not taken for a disconnected phone.
    switch (tc_present(device.bus, device.address, device.vendor, device.product)) {
        case 1: return true;
        case 0: return false;
        default:
            return std::unexpected(
                model::Fault::make("usb.discovery_failed", "暂时无法检查 USB 连接。"));
    }
}

model::Result<std::unique_ptr<NativeDevice>> NativeDevice::open(const model::DeviceInfo& device) {
    initialize();
    int other_device = 0;
    tc_device* opened =
        tc_open(device.bus, device.address, device.vendor, device.product, &other_device);
    // Tested before the null check because tc_open returns NULL in this case too; the other order
    // would report a replaced device as a connection failure.
    if (other_device)
        return std::unexpected(model::Fault::make("device.not_found", "设备已断开，请重新扫描。"));
    if (!opened)
        return std::unexpected(model::Fault::make(
            "mtp.connection_failed",
            "无法打开设备。请解锁手机、选择“传输文件”，并退出正在占用设备的 Portavel、OpenMTP "
            "或其他传输应用。"));
    // The constructor is private, so std::make_unique cannot reach it. From here the unique_ptr
    // owns the handle and the destructor closes it.
    return std::unique_ptr<NativeDevice>(new NativeDevice(opened));
}

NativeDevice::~NativeDevice() { tc_close(device_); }

void NativeDevice::identify(model::DeviceInfo& device) { tc_identity(device_, on_identity, &device); }

// Call it directly after the shim function whose status it gets. The text comes from the device's
// current error stack, which the next operation clears.
model::Result<void> NativeDevice::checked(int status) {
    if (status == 0) return {};
    // Holds up to 1023 bytes of text and the terminator. A longer message is cut, possibly inside
    // a character, which the lossy conversion in utf8() tolerates.
    std::array<char, 1024> buffer{};
    tc_error(device_, buffer.data(), static_cast<int>(buffer.size()));
    return std::unexpected(
        model::Fault::make("mtp.operation_failed", "设备未完成操作：" + utf8(buffer.data())));
}

model::Result<std::vector<model::Storage>> NativeDevice::storages() {
    std::vector<model::Storage> storages;
    if (auto ok = checked(tc_storages(device_, on_storage, &storages)); !ok)
        return std::unexpected(ok.error());
    return storages;
}

model::Result<std::vector<model::Entry>> NativeDevice::list(std::uint32_t storage,
                                                            std::uint32_t folder) {
    std::vector<model::Entry> entries;
    // Entries delivered by a listing that failed are dropped with it.
    if (auto ok = checked(tc_list(device_, storage, folder, on_entry, &entries)); !ok)
        return std::unexpected(ok.error());
    return entries;
}

model::Result<model::Entry> NativeDevice::metadata(std::uint32_t object) {
    std::vector<model::Entry> entries;
    if (auto ok = checked(tc_metadata(device_, object, on_entry, &entries)); !ok)
        return std::unexpected(ok.error());
    // front() is valid because tc_metadata calls the callback exactly once before it returns 0.
    return entries.front();
}

model::Result<std::uint32_t> NativeDevice::upload(int fd, const std::string& name,
                                                  std::uint64_t size, std::uint32_t storage,
                                                  std::uint32_t parent,
                                                  progress::Progress& progress,
                                                  std::uint32_t& created) {
    if (has_nul(name))
        return std::unexpected(model::Fault::make("file.invalid_name", "文件名包含无效字符。"));
    std::uint32_t object = 0;
    auto ok = checked(
        tc_upload(device_, fd, name.c_str(), size, storage, parent, on_progress, &progress, &object));
    // Must come before the status test: when the data fails after the object was made, the caller
    // needs this id to remove the remainder. It stays 0 if no object was made. A name refused
    // above leaves `created` untouched.
    created = object;
    if (!ok) return std::unexpected(ok.error());
    return object;
}

model::Result<void> NativeDevice::download(std::uint32_t object, int fd,
                                           progress::Progress& progress) {
    return checked(tc_download(device_, object, fd, on_progress, &progress));
}

model::Result<std::uint32_t> NativeDevice::mkdir(const std::string& name, std::uint32_t storage,
                                                 std::uint32_t parent) {
    if (has_nul(name))
        return std::unexpected(model::Fault::make("file.invalid_name", "文件夹名称包含无效字符。"));
    std::uint32_t id = tc_mkdir(device_, name.c_str(), storage, parent);
    // The shim signals failure by id 0 and has no status, so -1 stands in as any non-zero value to
    // make checked() build the fault from the error stack.
    if (id == 0) return std::unexpected(checked(-1).error());
    return id;
}

model::Result<void> NativeDevice::remove(std::uint32_t object) {
    return checked(tc_delete(device_, object));
}

void identity(model::DeviceInfo& device, const char* friendly, const char* model_name,
              const char* manufacturer) {
    // All three are cleaned before they are tested, so a name of only spaces counts as blank. With
    // a blank friendly name and model "X1", the device is named "X1"; with both blank, the name
    // from the scan stays.
    std::string clean_friendly = cleaned(friendly);
    std::string clean_model = cleaned(model_name);
    std::string clean_manufacturer = cleaned(manufacturer);
    if (!clean_model.empty()) device.model = clean_model;
    if (!clean_manufacturer.empty()) device.manufacturer = clean_manufacturer;
    if (!clean_friendly.empty())
        device.name = clean_friendly;
    else if (!clean_model.empty())
        device.name = clean_model;
}

Bus native_bus() {
    return Bus{
        .scan = scan,
        .present = present,
        .open = [](model::DeviceInfo& device) -> model::Result<std::unique_ptr<DeviceIo>> {
            // Identification follows a successful open, so a failed open leaves the caller's
            // record unchanged.
            auto opened = NativeDevice::open(device);
            if (!opened) return std::unexpected(opened.error());
            (*opened)->identify(device);
            // Ownership moves to a base-class pointer; DeviceIo's virtual destructor still closes
            // the handle through NativeDevice.
            return std::unique_ptr<DeviceIo>(std::move(*opened));
        },
    };
}

}  // namespace mtp
