// An in-memory libmtp and libusb-1.0 to link the MTP shim against: tests
// script what the libraries report and read back what they were given.
#pragma once

#include <libmtp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace stub {

// A device as LIBMTP_Detect_Raw_Devices reports it.
struct RawDevice {
    std::uint32_t bus = 0;
    std::uint8_t address = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string vendor_name;  // of libmtp's device table
};

// A device on libusb's list.
struct UsbDevice {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint8_t manufacturer_index = 0;
    std::uint8_t product_index = 0;
    std::map<std::uint8_t, std::string> strings;  // string descriptors by index
    bool descriptor_fails = false;
    bool open_fails = false;
};

struct Storage {
    std::uint32_t id = 0;
    std::optional<std::string> description;
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;
};

// An object record as libmtp hands it out or receives it.
struct File {
    std::uint32_t id = 0;
    std::uint32_t parent = 0;
    std::uint32_t storage = 0;
    std::optional<std::string> name;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    int type = LIBMTP_FILETYPE_UNKNOWN;
    bool operator==(const File&) const = default;
};

// What the libraries report next, what they were given, and what is still held.
struct Library {
    // Discovery and opening.
    LIBMTP_error_number_t detect = LIBMTP_ERROR_NONE;
    std::vector<RawDevice> raw;
    bool open_fails = false;
    std::optional<RawDevice> opened;  // the raw device libmtp was asked to open

    // The open device's error stack, first entry first (nullopt = no text).
    // While `failing`, every device operation fails and adds `failure` to it.
    std::vector<std::optional<std::string>> errors;
    bool failing = false;
    std::vector<std::optional<std::string>> failure;
    std::optional<std::string> friendly, model, manufacturer;
    std::vector<Storage> storages;
    std::vector<File> files;  // a listing, or the objects metadata is read from
    std::uint32_t listed_storage = 0, listed_folder = 0;
    std::optional<File> sent;     // the record of the last upload
    std::optional<File> created;  // name, parent and storage of the last new folder
    int fd = -1;                  // of the last upload or download
    // The id libmtp gives a new object or folder. An upload makes its object
    // before the data moves; a failing upload makes none.
    std::uint32_t new_id = 0;

    // A transfer reports these byte counts of `report_total`; the answers of
    // the progress function are kept, and `after_report` runs after each one.
    std::vector<std::uint64_t> reports;
    std::uint64_t report_total = 0;
    std::vector<int> answers;
    std::function<void(std::size_t)> after_report;

    // libusb.
    bool usb_init_fails = false;
    bool usb_list_fails = false;
    std::vector<UsbDevice> usb;

    // Still held by the caller; all 0 once the shim is done.
    int live_devices = 0, live_files = 0, live_contexts = 0, live_lists = 0, live_usb_devices = 0,
        live_handles = 0;
    // Calls the libraries would not accept.
    std::vector<std::string> misuse;
    // Device calls made, by libmtp name.
    std::vector<std::string> calls;
};

// The one scripted library; tests assign {} to start afresh.
Library& library();

// The error text libmtp leaves when the progress function stops a transfer.
inline constexpr const char* kCancelled = "Cancelled transfer";

}  // namespace stub
