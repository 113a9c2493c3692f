// The phone's UI-test daemons and video servers: which ones this program
// started (recognised by the names of the libraries it pushes), killing stale
// ones with confirmation, and the clean-up of an in-panel stream's device side.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/model.h"
#include "hdc/screen/lease.h"
#include "hdc/tool.h"

namespace hdc::screen_agent {

inline constexpr std::string_view kDeviceFolder = "/data/local/tmp/";

// A running process: its pid and its command line, arguments separated by NUL bytes.
struct Process {
    std::string pid;
    std::string command_line;
    bool operator==(const Process&) const = default;
};

// "brindle-screen-", six ASCII letters or digits, ".so".
bool own_extension_name(std::string_view name);

// The command line's arguments, empty ones dropped.
std::vector<std::string_view> arguments(std::string_view command_line);

// Whether one argument of the command line equals `name`.
bool names(const Process& process, std::string_view name);

// Every UI-test daemon and video server on the phone. A process that ends
// meanwhile (its command line reads back empty, "No such file" or "No such
// process") is left out.
model::Result<std::vector<Process>> processes(const Tool& tool, std::string_view device);

// The daemons this program started; "screen.debugger_busy" when another runs.
model::Result<std::vector<Process>> existing_agents(const Tool& tool, std::string_view device);

// Kills the process if it still runs the same command line, and waits up to 1 s
// until it no longer does.
model::Result<void> terminate_agent(const Tool& tool, std::string_view device,
                                    std::string_view pid, std::string_view command_line);

// Kills processes whose command lines were just read, without reading them
// again first, and waits up to 1 s in all until none runs them any more. A
// process that had ended before its kill counts as ended.
model::Result<void> kill_agents(const Tool& tool, std::string_view device,
                                std::span<const Process> fresh);

// Deletes files of the device folder, named by their file names.
model::Result<void> remove_files(const Tool& tool, std::string_view device,
                                 std::span<const std::string> names);

// Deletes what sessions that ended without their clean-up left in the device
// folder: libraries under our own extension names and their logs, unless a
// daemon runs them. Other files are never touched.
model::Result<void> remove_stale_files(const Tool& tool, std::string_view device);

// Ends the stale daemons of ours (`own`, from `existing_agents`) at a
// session's start, and then removes the stale files; only a daemon that
// survives its kill is a fault.
model::Result<void> end_stale(const Tool& tool, std::string_view device,
                              std::span<const Process> own);

// The device side of one in-panel stream. Dropping it closes it.
class DeviceSession {
  public:
    DeviceSession(Tool tool, std::string device, screen_lease::Lease lease)
        : tool(std::move(tool)), device(std::move(device)), lease(std::move(lease)) {}
    DeviceSession(DeviceSession&& other) noexcept
        : tool(std::move(other.tool)),
          device(std::move(other.device)),
          agent(std::exchange(other.agent, std::nullopt)),
          forward(std::exchange(other.forward, std::nullopt)),
          lease(std::move(other.lease)) {}
    DeviceSession& operator=(DeviceSession&&) = delete;
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;
    ~DeviceSession() { (void)close(); }

    // Removes the forward and the pushed agent under a fresh cancel flag; tries
    // every step and returns the first fault. A second close does nothing.
    model::Result<void> close();

    Tool tool;
    std::string device;
    std::optional<std::string> agent;    // the pushed extension's name
    std::optional<std::string> forward;  // "tcp:" and the local port
    screen_lease::Lease lease;
};

}  // namespace hdc::screen_agent
