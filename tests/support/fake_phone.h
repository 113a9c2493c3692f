// An in-memory phone behind the MTP interfaces the connector uses, with
// injectable faults and hooks, for what a real device cannot be made to do.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mtp/mtp.h"

namespace fake_phone {

struct Phone {
    std::mutex lock;
    model::DeviceInfo usb{"3:7", 3, 7, 0x1234, 0x5678, "Maker", "MTP 设备", std::nullopt};
    bool attached = true;
    bool scan_fails = false;
    std::string model_name = "Model X";
    std::vector<model::Storage> storages{{65537, "Internal", 1000, 400}};
    std::map<std::uint32_t, model::Entry> objects;  // by id
    std::uint32_t next_id = 1000;
    // A fault an operation ("storages", "list", "metadata", "mkdir", "open") returns instead.
    std::map<std::string, model::Fault> faults;
    // "upload_reported": a fault the upload returns after storing every byte.
    // A new object stays unknown to metadata and delete for this many metadata
    // reads, as on a phone that registers what it created a moment later.
    int late_registration = 0;
    std::map<std::uint32_t, int> unregistered;  // object → reads left
    // Runs inside each listing, outside the lock (to hold a listing open).
    std::function<void()> on_list;
    std::uint64_t listed = 0;  // entries ever returned by listings
    std::map<std::uint32_t, int> listings;  // listings asked for, by folder

    // The folder holding file contents, one file per object id; without it
    // uploads and downloads fail. Transfers report progress but never stop on
    // its cancel flag.
    std::filesystem::path store;
    // Run outside the lock: inside an upload once the object's bytes are stored,
    // inside a download before its bytes are written.
    std::function<void(std::uint32_t object)> on_upload;
    std::function<void(std::uint32_t object)> on_download;
    int open = 0;       // handles open now
    int most_open = 0;  // the most handles ever open at once
    int opened = 0;     // handles ever opened

    // Adds an object and returns its id.
    std::uint32_t add(std::uint32_t parent, const std::string& name, bool folder,
                      std::uint32_t storage = 65537);
    // Adds a file holding `content` in the store and returns its id.
    std::uint32_t add_file(std::uint32_t parent, const std::string& name, std::string_view content,
                           std::uint32_t storage = 65537);
    // The stored bytes of a file.
    std::string content(std::uint32_t object);
};

// Copies from `from` to `to` until `from` ends or `limit` bytes are copied,
// reporting each step to `progress` when given; the bytes copied.
model::Result<std::uint64_t> copy(int from, int to, std::uint64_t limit,
                                  progress::Progress* progress = nullptr);

mtp::Bus bus(std::shared_ptr<Phone> phone);

inline model::Fault operation_failed() {
    return model::Fault::make("mtp.operation_failed", "设备未完成操作：test");
}

}  // namespace fake_phone
