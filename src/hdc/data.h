// What the device tool prints, read into the records the host sees: the device
// listing of "list targets -v", the bundle list of "bm dump -a" and the app
// details of "bm dump -n"; and the two identifier rules that keep a device
// command line built from outside text intact (such lines are not quoted).
// Pure functions; strict: a line they do not recognise fails the whole parse,
// so an error text of the tool never shows as an empty list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/model.h"

namespace hdc_data {

using Json = nlohmann::json;

// One line of the device listing.
struct Device {
    std::string id;           // the target id, first word
    std::string transport;    // "USB" or "TCP", second word
    std::string state;        // "Connected", "Offline", "Unauthorized", "Ready" or "Unknown"
    std::string description;  // the whole line, trimmed

    Json to_json() const;
    bool operator==(const Device&) const = default;
};

// A launchable ability of an app.
struct Ability {
    std::string module;
    std::string name;

    Json to_json() const;
    bool operator==(const Ability&) const = default;
};

struct App {
    std::string bundle;
    Json versionName;  // the details' own member, unchanged; null when absent
    Json versionCode;  // likewise
    bool debug = false;
    std::vector<Ability> abilities;
    Json details;  // the whole details document

    Json to_json() const;
};

// The target rule for device target ids: 1 to 256 bytes, not starting with
// "-", only ASCII letters, digits and "._-:[]".
model::Result<std::string> target_id(std::string_view text);

// The name rule for bundle, module and ability names: 1 to 256 bytes, not
// starting with "-", only ASCII letters, digits, ".", "_" and "-".
model::Result<std::string> identifier(std::string_view text);

// The devices of the listing, in its order; "[Empty]" is the empty list.
model::Result<std::vector<Device>> devices(std::string_view text);

// The installed bundle names in byte order, without duplicates.
model::Result<std::vector<std::string>> apps(std::string_view text);

// The details of `bundle`: the first "{" of the text starts one JSON object
// (at most 64 levels deep) whose "name" is `bundle`.
model::Result<App> app(std::string_view text, std::string_view bundle);

}  // namespace hdc_data
