// Finding the device tool `hdc`: the automatic search over PATH, installed
// toolkits and application bundles; resolving a file or folder the user chose;
// the version check; and the tools configuration file that remembers a choice.
// Discovery only examines the file system and never fails: it answers none.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/model.h"

namespace hdc {

using std::filesystem::path;

// The system's own application folder, searched by discovery.
inline constexpr const char* kApplications = "/Applications";
// The tools configuration file's name in the host's data folder.
inline constexpr const char* kToolsFile = "tamsel-tools.json";

// Where discovery looks.
struct Places {
    std::optional<std::string> search_path;  // the value of PATH
    std::optional<path> home;                // the value of HOME
    path applications;                       // the system's application folder

    // PATH and HOME of this process, and `applications`.
    static Places from_environment(path applications);
};

// An absolute path naming a regular file (links followed) with an execute bit.
bool executable(const path& file);

// The real path of the first executable among the chosen path and the places
// below it where a toolkit or an IDE bundle keeps `hdc`.
std::optional<path> selected_tool(const path& chosen);

// The tool's answer to "-v", trimmed, when it looks like a version of `hdc`.
// Blocks up to 5 s; ends early when `cancel` is raised.
model::Result<std::string> tool_version(const path& tool, const std::atomic<bool>& cancel);

// The first executable `hdc` on PATH, else among the installed toolkits and the
// IDE bundles of the application folders; its real path.
std::optional<path> discover(const Places& places);

// The tools found under the home folder: the support folder's toolkits, newest
// version first, and the support folder itself; only when they give none, the
// command-line-tools folders in Downloads.
std::vector<path> installed_toolkits(const path& home);

// The remembered tool: the file's "hdcPath" as written, when it is executable.
// Any problem gives none.
std::optional<path> remembered_tool(const path& config);

// Remembers `tool` in the configuration file: creates its folder, writes
// {"hdcPath": tool} to a new hidden file beside it, flushes it and renames it
// over the file. A failure leaves the old file as it was and nothing behind.
model::Result<void> remember_tool(const path& config, const path& tool);

}  // namespace hdc
