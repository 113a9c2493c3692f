// The debug-data export: a debuggable app's private data folder copied from
// the phone into a new folder on the Mac, with a manifest of every entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/model.h"
#include "hdc/tool.h"

namespace hdc::files {

inline constexpr std::size_t kMaxManifestEntries = 100000;
inline constexpr std::size_t kMaxManifestDepth = 128;

// One folder or regular file of an export.
struct ManifestEntry {
    std::string path;  // relative to the export folder, "/"-joined, UTF-8
    bool folder = false;
    std::uint64_t size = 0;  // 0 for a folder
    std::string sha256;      // empty for a folder

    nlohmann::json to_json() const;
};

// {`path`, `bytes`, `files`, `message`} of the published export folder.
model::Result<nlohmann::json> export_debug(const Tool& tool, const std::string& target,
                                           const std::string& bundle, const std::string& directory);

// Appends the entries of `path` and everything under it, relative to `root`;
// refuses links and special files, and more entries or components than allowed.
model::Result<void> manifest_files(const std::filesystem::path& root,
                                   const std::filesystem::path& path,
                                   std::vector<ManifestEntry>& entries,
                                   const std::shared_ptr<std::atomic<bool>>& cancel);

// The manifest's text: two-space indentation, keys sorted, no final line feed.
std::string manifest_text(const nlohmann::json& manifest);

}  // namespace hdc::files
