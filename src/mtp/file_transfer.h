// Copies one file or one whole folder tree between the computer and an open
// phone, planning the whole tree first and overwriting nothing on either side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/model.h"
#include "base/progress.h"
#include "mtp/mtp.h"

namespace file_transfer {

// One planned item. A plan lists the top item first, each folder followed by
// the subtrees of its children.
struct Node {
    std::filesystem::path path;  // relative to the top item; empty for the top (but a lone file)
    std::uint64_t size = 0;      // 0 for a folder
    std::uint32_t object = 0;    // phone object id in download plans
    bool folder = false;
};

inline constexpr std::size_t kMaxNodes = 100000;
inline constexpr std::size_t kMaxDepth = 128;

// Runs one transfer; the result object, or the first fault met.
model::Result<nlohmann::json> run(mtp::DeviceIo& device, const model::Transfer& transfer,
                                  progress::Progress& progress);

// Leads the text of the fault when a folder cannot be published.
inline constexpr std::string_view kFolderRefused = "无法保存文件夹（不会覆盖已有条目）：";

// Moves the folder `from` to `to` in one rename that fails if anything exists at
// `to`, then flushes the folder holding `to`. Both lie on the same volume.
model::Result<void> publish_directory(const std::filesystem::path& from,
                                      const std::filesystem::path& to);

// Appends the plan of the local item `root` / `relative` (`root` itself when
// `relative` is empty).
model::Result<void> local_plan(const std::filesystem::path& root,
                               const std::filesystem::path& relative, std::vector<Node>& nodes,
                               progress::Progress& progress);

// Appends the plan of a phone item; `visited` holds the object ids planned so far.
model::Result<void> remote_plan(mtp::DeviceIo& device, const model::Entry& entry,
                                const std::filesystem::path& relative, std::vector<Node>& nodes,
                                std::set<std::uint32_t>& visited, progress::Progress& progress);

struct Totals {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
};
model::Result<Totals> totals(const std::vector<Node>& nodes);

// The last component of a relative path, as a valid phone name.
model::Result<std::string> name(const std::filesystem::path& relative);

// A name inside an open folder.
struct Place {
    int folder = -1;
    std::string name;
};

// Receives one phone file as `target`, written under a temporary name and
// published with a rename that never replaces. The caller flushes the folder
// once its entries are in place.
model::Result<void> save_file(mtp::DeviceIo& device, const Node& node, const Place& target,
                              progress::Progress& progress);

// Removes `name` in the open folder `folder` and, for a folder, everything in
// it, without following a symbolic link anywhere.
model::Result<void> remove_tree(int folder, const std::string& name);

}  // namespace file_transfer
