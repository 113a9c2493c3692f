// The error value of every operation and the records the host sees in the
// results of the MTP file service.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

namespace model {

using Json = nlohmann::json;

// Every fault the program raises has `retryable` false; no code path sets it.
struct Fault {
    std::string code;
    std::string message;
    bool retryable = false;

    static Fault make(std::string code, std::string message);
    // "file.io_error" with the OS error's English text ("... (os error N)").
    static Fault io(int os_error);
    // "file.io_error" around a text made by one of our own platform layers.
    static Fault io(std::string_view error_text);

    // "code: message"
    std::string text() const;
    // {"code", "message", "retryable"}
    Json to_json() const;

    bool operator==(const Fault&) const = default;
};

template <typename T>
using Result = std::expected<T, Fault>;

// The folder id that stands for a storage's root wherever a folder id is given to us.
inline constexpr std::uint32_t kRootFolder = 0xFFFFFFFFu;

struct DeviceInfo {
    std::string id;  // "bus:address" in decimal
    std::uint32_t bus = 0;
    std::uint8_t address = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string manufacturer;
    std::string name;
    std::optional<std::string> model;

    Json to_json() const;
    // Every key but `model` is required with its exact type; unknown keys are ignored.
    static std::expected<DeviceInfo, std::string> from_json(const Json& value);
    bool operator==(const DeviceInfo&) const = default;
};

// A JSON array of the devices, in order.
Json to_json(const std::vector<DeviceInfo>& devices);

// The first device whose id equals `id` byte for byte.
const DeviceInfo* find_device(const std::vector<DeviceInfo>& devices, std::string_view id);

struct Storage {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;

    Json to_json() const;
};

struct Entry {
    std::uint32_t id = 0;
    std::uint32_t parent = 0;
    std::uint32_t storage = 0;
    std::string name;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool folder = false;

    Json to_json() const;
};

struct Upload {
    std::string path;
    std::uint32_t storage = 0;
    std::uint32_t parent = 0;
    bool operator==(const Upload&) const = default;
};

struct Download {
    std::uint32_t object = 0;
    std::string directory;
    bool operator==(const Download&) const = default;
};

// A transfer request, tagged by `direction` ("upload" or "download").
using Transfer = std::variant<Upload, Download>;

// Strict: `direction` and every field of its variant required, no other key.
std::expected<Transfer, std::string> transfer_from_json(const Json& value);

}  // namespace model
