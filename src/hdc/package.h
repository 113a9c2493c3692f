// Reading an app package (".hap", a ZIP archive) on the Mac: what the host
// shows before an install and what the install checks.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/model.h"

namespace hdc::files {

// The manifest "module.json" may declare at most this many bytes; one more is
// read at most.
inline constexpr std::uint64_t kManifestLimit = 1024 * 1024;

// The package record {`bundle`, `versionCode`, `versionName`, `sha256`,
// `size`} of the file at `path`, from the archive's top-level "module.json".
// The file is opened once and closed before returning.
model::Result<nlohmann::json> package(const std::filesystem::path& path);

}  // namespace hdc::files
