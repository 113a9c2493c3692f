// One screen connection per phone across every process of the program: a
// locked record file per device in the sessions folder, listing the port
// forwards its owner has made so that the next owner can remove what a dead
// one left behind. Also the video profile kept beside the records, and the
// reader of the device tool's forward list.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/model.h"
#include "base/os.h"
#include "hdc/tool.h"

namespace hdc::screen_lease {

inline constexpr std::string_view kAgentSocket = "localabstract:uitest_socket";
inline constexpr std::string_view kVideoSocket = "localabstract:glimmet_grpc_socket";
inline constexpr std::size_t kMaxRecord = 4096;

// (local, remote): "tcp:" and a port, and the device's socket.
using Forward = std::pair<std::string, std::string>;

// "screen.active"
model::Fault active();

// SHA-256 of the device id, in lower-case hexadecimal.
std::string device_hash(std::string_view device);

// The sessions folder of this user: HOME joined with
// "Library/TamselConnector/sessions", or without HOME the private folder
// "tamsel-screen-{euid}" in the system's temporary folder.
std::filesystem::path sessions_folder();

// Creates `folder` with its parents. A folder inside the system's temporary
// folder, which other users can write to, is made 0700 and must be a real
// folder owned by this user.
model::Result<void> create_folder(const std::filesystem::path& folder);

// The exclusive lock on one device's record, held while the lease lives.
class Lease {
  public:
    // Creates the folder, locks the device's record ("screen.active" when it is
    // held elsewhere, in this process too), removes the recorded forwards the
    // device tool still lists, and resets the record.
    static model::Result<Lease> acquire(const std::filesystem::path& sessions, const Tool& tool,
                                        std::string_view device);

    // The record with no forward, or with the one forward to the UI-test agent.
    model::Result<void> record(const std::optional<std::string>& local);
    // The record with exactly these forwards, in order.
    model::Result<void> record_forwards(std::span<const Forward> forwards);

  private:
    explicit Lease(os::Fd file) : file_(std::move(file)) {}
    os::Fd file_;
};

// The device's live forwards, in the order the device tool lists them.
model::Result<std::vector<Forward>> forwards(const Tool& tool, std::string_view device);

// The local ends ("tcp:PORT") of the device's live forwards to `remote`, in
// the order the device tool lists them.
model::Result<std::vector<std::string>> forwards_socket(const Tool& tool, std::string_view device,
                                                        std::string_view remote);

// The device's video profile file in the sessions folder.
std::filesystem::path profile_path(const std::filesystem::path& sessions, std::string_view device);

// The index in `versions` of the version the profile remembers; none when the
// file is missing, unreadable, too long, not JSON or names no listed version.
std::optional<std::size_t> read_profile(const std::filesystem::path& profile,
                                        std::span<const std::string_view> versions);

// Replaces the profile with {"videoAgent": version} through a new temporary file.
model::Result<void> write_profile(const std::filesystem::path& profile, std::string_view version);

}  // namespace hdc::screen_lease
