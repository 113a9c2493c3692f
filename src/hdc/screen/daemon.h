// The device side of one viewer-window session: the lease, the pushed
// libraries of the UI-test agent and the video server, their daemons and the
// port forwards to them; the video builds are tried in turn, the one that
// worked last time on the device first.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/model.h"
#include "base/os.h"
#include "hdc/screen/agent.h"
#include "hdc/screen/lease.h"
#include "hdc/tool.h"

namespace hdc::screen_daemon {

// A device component carried inside the program and pushed byte for byte.
struct Component {
    std::string_view version;  // the video build's version text, or the agent's label
    std::string_view payload;
};

// The video-server builds, in their fixed order.
std::span<const Component> video_agents();
// The UI-test agent of the viewer window's control connection.
const Component& control_agent();
// The UI-test agent of the in-panel JPEG stream.
const Component& stream_agent();

inline constexpr std::string_view kVideoOptions =
    "-m 0 -scale 2 -frameRate 60 -bitRate 8000000 -iFrameInterval 1000 -screenId 0";

// A component written into a new "brindle-screen-XXXXXX.so" (mode 0600) in the
// system's temporary folder, to be pushed under its name; removed when dropped.
class ComponentFile {
  public:
    static model::Result<ComponentFile> write(std::string_view payload);
    const std::string& name() const { return file_->name(); }
    std::filesystem::path path() const { return folder_ / file_->name(); }

  private:
    ComponentFile(std::filesystem::path folder, os::Fd directory)
        : folder_(std::move(folder)), directory_(std::move(directory)) {}
    std::filesystem::path folder_;
    os::Fd directory_;  // outlives `file_`, which names its entry in it
    std::optional<os::Temporary> file_;
};

// The try order of the video builds: the remembered one first, then the rest in order.
std::deque<std::size_t> candidates(std::optional<std::size_t> remembered);

// Owned by one session, which keeps it in its own mutex; no lock of its own.
// Every operation blocks for the device commands it runs. Dropping it runs
// `close` and then releases the lease.
class Resources {
  public:
    static model::Result<Resources> open(const Tool& tool, std::string_view device);

    Resources(Resources&& other) noexcept;
    Resources& operator=(Resources&&) = delete;
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;
    ~Resources();

    // A control connection with a created driver, and its local port.
    model::Result<std::pair<screen_agent::Rpc, std::uint16_t>> control();
    // The local port forwarded to a running video server.
    model::Result<std::uint16_t> video();
    // Remembers the running video build as the device's profile.
    model::Result<void> remember_video();
    // A new local port to the running video server, or the next build.
    model::Result<std::uint16_t> reconnect_video();
    // Removes forwards, daemons and pushed files under a fresh cancel flag;
    // tries every step and returns the first fault.
    model::Result<void> close();

    const std::vector<std::string>& pushed() const { return agents_; }
    const std::optional<std::pair<std::size_t, std::string>>& running_video() const {
        return video_;
    }

  private:
    Resources(Tool tool, std::string device, screen_lease::Lease lease,
              std::filesystem::path profile, std::deque<std::size_t> candidates);

    model::Result<std::string> launch(std::string_view payload, std::string_view options);
    model::Result<bool> ready(const std::string& name, std::string_view socket);
    model::Result<void> wait_ready(const std::string& name, std::string_view socket,
                                   std::string_view label);
    model::Result<std::uint16_t> forward(std::string_view remote);
    // Removes our forwards to these sockets: one look before, one after.
    model::Result<void> remove_forwards(std::initializer_list<std::string_view> remotes);
    // Ends the daemons of these pushed libraries and deletes them with their
    // logs: one look at the processes, one deletion. A library whose daemon
    // survives stays listed (and on the phone) for a later try.
    model::Result<void> remove_agents(const std::vector<std::string>& names);
    bool cancelled() const;

    Tool tool_;
    std::string device_;
    std::vector<std::string> agents_;
    std::vector<screen_lease::Forward> forwards_;
    screen_lease::Lease lease_;
    std::optional<std::pair<std::size_t, std::string>> video_;
    std::filesystem::path profile_;
    std::deque<std::size_t> candidates_;
};

// Whether a line of /proc/net/unix ends in the abstract name of `socket`
// ("localabstract:NAME"), written with one or more leading at signs.
bool listening(std::string_view unix_table, std::string_view socket);

// The first 800 characters of a component's log that are not control
// characters (tab and line feed kept), trimmed.
std::string log_excerpt(std::string_view log);

}  // namespace hdc::screen_daemon
