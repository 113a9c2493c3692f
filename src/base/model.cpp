#include "base/model.h"

#include "base/os.h"
#include "base/record.h"

namespace model {

Fault Fault::make(std::string code, std::string message) {
    return Fault{std::move(code), std::move(message), false};
}

Fault Fault::io(int os_error) {
    return io(os::Error{os_error}.text());
}

Fault Fault::io(std::string_view error_text) {
    return make("file.io_error", "无法读写 Mac 文件：" + std::string(error_text));
}

std::string Fault::text() const {
    return code + ": " + message;
}

Json Fault::to_json() const {
    return Json{{"code", code}, {"message", message}, {"retryable", retryable}};
}

Json DeviceInfo::to_json() const {
    return Json{{"id", id},           {"bus", bus},
                {"address", address}, {"vendor", vendor},
                {"product", product}, {"manufacturer", manufacturer},
                {"name", name},       {"model", model ? Json(*model) : Json(nullptr)}};
}

namespace {

// Reads `value[name]` with `read` into `out`; the first failure names the member.
template <typename T, typename Reader>
std::expected<void, std::string> field(const Json& object, std::string_view name, Reader read,
                                       T& out) {
    auto member = record::member(object, name);
    if (!member) return std::unexpected(member.error());
    auto value = read(**member);
    if (!value) return std::unexpected("`" + std::string(name) + "`: " + value.error());
    out = std::move(*value);
    return {};
}

}  // namespace

std::expected<DeviceInfo, std::string> DeviceInfo::from_json(const Json& value) {
    DeviceInfo device;
    for (auto step : {field(value, "id", record::string, device.id),
                      field(value, "bus", record::u32, device.bus),
                      field(value, "address", record::u8, device.address),
                      field(value, "vendor", record::u16, device.vendor),
                      field(value, "product", record::u16, device.product),
                      field(value, "manufacturer", record::string, device.manufacturer),
                      field(value, "name", record::string, device.name)}) {
        if (!step) return std::unexpected(step.error());
    }
    if (auto it = value.find("model"); it != value.end() && !it->is_null()) {
        auto text = record::string(*it);
        if (!text) return std::unexpected("`model`: " + text.error());
        device.model = std::move(*text);
    }
    return device;
}

Json to_json(const std::vector<DeviceInfo>& devices) {
    Json list = Json::array();
    for (const auto& device : devices) list.push_back(device.to_json());
    return list;
}

const DeviceInfo* find_device(const std::vector<DeviceInfo>& devices, std::string_view id) {
    for (const auto& device : devices)
        if (device.id == id) return &device;
    return nullptr;
}

Json Storage::to_json() const {
    return Json{{"id", id}, {"name", name}, {"capacity", capacity}, {"free", free}};
}

Json Entry::to_json() const {
    return Json{{"id", id},     {"parent", parent},     {"storage", storage}, {"name", name},
                {"size", size}, {"modified", modified}, {"folder", folder}};
}

std::expected<Transfer, std::string> transfer_from_json(const Json& value) {
    auto direction_member = record::member(value, "direction");
    if (!direction_member) return std::unexpected(direction_member.error());
    auto direction = record::string(**direction_member);
    if (!direction) return std::unexpected("`direction`: " + direction.error());

    auto read = [](const Json& member, auto reader, auto& out) -> std::expected<void, std::string> {
        auto value = reader(member);
        if (!value) return std::unexpected(value.error());
        out = std::move(*value);
        return {};
    };
    if (*direction == "upload") {
        auto members = record::members(value, {"direction", "path", "storage", "parent"});
        if (!members) return std::unexpected(members.error());
        Upload upload;
        for (auto step : {read(*(*members)[1], record::string, upload.path),
                          read(*(*members)[2], record::u32, upload.storage),
                          read(*(*members)[3], record::u32, upload.parent)})
            if (!step) return std::unexpected(step.error());
        return upload;
    }
    if (*direction == "download") {
        auto members = record::members(value, {"direction", "object", "directory"});
        if (!members) return std::unexpected(members.error());
        Download download;
        for (auto step : {read(*(*members)[1], record::u32, download.object),
                          read(*(*members)[2], record::string, download.directory)})
            if (!step) return std::unexpected(step.error());
        return download;
    }
    return std::unexpected("unknown direction");
}

}  // namespace model
