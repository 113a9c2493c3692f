// An in-memory phone behind the MTP interfaces the connector uses, with
// injectable faults and hooks, for what a real device cannot be made to do.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mtp.h"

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
    // Runs inside each listing, outside the lock (to hold a listing open).
    std::function<void()> on_list;
    int open = 0;        // handles open now
    int most_open = 0;   // the most handles ever open at once
    int opened = 0;      // handles ever opened

    // Adds an object and returns its id.
    std::uint32_t add(std::uint32_t parent, const std::string& name, bool folder,
                      std::uint32_t storage = 65537);
};

mtp::Bus bus(std::shared_ptr<Phone> phone);

inline model::Fault operation_failed() {
    return model::Fault::make("mtp.operation_failed", "设备未完成操作：test");
}

}  // namespace fake_phone
