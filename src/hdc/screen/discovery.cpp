#include "hdc/screen/discovery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/text.h"
#include "hdc/command.h"

namespace hdc::screen_agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSeconds = 2;
constexpr auto kKillWait = std::chrono::seconds(1);
constexpr auto kKillPoll = std::chrono::milliseconds(20);
// Files named in one "rm -f" line, which the device's shell must take whole.
constexpr std::size_t kFilesPerRemoval = 32;
// Stale files removed at one session start; later starts remove the rest.
constexpr std::size_t kMaxStaleFiles = 256;

model::Fault connection_failed(const char* message) {
    return model::Fault::make("screen.connection_failed", message);
}

model::Result<std::string> device_shell(const Tool& tool, std::string_view device,
                                        const std::string& line, bool marker_test) {
    auto output = tool.run_output({"-t", std::string(device), "shell", line}, kSeconds);
    if (output && marker_test)
        if (auto checked = command::check_remote_errors(*output); !checked)
            return std::unexpected(checked.error());
    return output;
}

model::Result<std::string> command_line_of(const Tool& tool, std::string_view device,
                                           std::string_view pid) {
    return device_shell(tool, device, "cat /proc/" + std::string(pid) + "/cmdline", false);
}

// What reading a process's command line gives once it has gone: the shell's
// "No such file", "No such process" when it ended during the read, or nothing
// (a process ending, or a zombie).
bool ended(std::string_view command_line) {
    return command_line.empty() || command_line.find("No such file") != std::string_view::npos ||
           command_line.find("No such process") != std::string_view::npos;
}

// The library a file of the device folder belongs to: itself, or the library
// whose start wrote it as "NAME.log".
std::string_view library_of(std::string_view file) {
    if (file.ends_with(".log")) file.remove_suffix(4);
    return file;
}

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether the process is one of ours (true), to be ignored (none) or foreign (false).
std::optional<bool> own(const Process& process) {
    auto args = arguments(process.command_line);
    if (args.empty()) return false;
    std::string_view program = args[0];
    if (auto slash = program.rfind('/'); slash != std::string_view::npos)
        program.remove_prefix(slash + 1);
    if (program != "uitest") return false;
    if (args.size() < 2 || args[1] != "start-daemon") return std::nullopt;
    if (args.size() < 3 || args[2] != "singleness") return false;
    for (std::size_t i = 3; i < args.size(); ++i)
        if (args[i] == "--extension-name")
            return i + 1 < args.size() && own_extension_name(args[i + 1]);
    return false;
}

}  // namespace

bool own_extension_name(std::string_view name) {
    constexpr std::string_view prefix = "brindle-screen-", suffix = ".so";
    if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return false;
    for (char c : name.substr(prefix.size(), 6))
        if (!ascii_alnum(c)) return false;
    return true;
}

std::vector<std::string_view> arguments(std::string_view command_line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= command_line.size()) {
        std::size_t end = command_line.find('\0', start);
        if (end == std::string_view::npos) end = command_line.size();
        if (end > start) parts.push_back(command_line.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool names(const Process& process, std::string_view name) {
    for (auto argument : arguments(process.command_line))
        if (argument == name) return true;
    return false;
}

model::Result<std::vector<Process>> processes(const Tool& tool, std::string_view device) {
    auto output = device_shell(tool, device, "pidof uitest ondrel_glimmet", false);
    if (!output) return std::unexpected(output.error());
    std::vector<std::string> pids;
    for (std::string_view token : text::words(*output)) {
        if (token.find_first_not_of("0123456789") != std::string_view::npos)
            return std::unexpected(connection_failed("无法检查设备调试会话。"));
        pids.emplace_back(token);
    }
    std::vector<Process> entries;
    for (auto& pid : pids) {
        auto command_line = command_line_of(tool, device, pid);
        if (!command_line) return std::unexpected(command_line.error());
        if (ended(*command_line)) continue;
        entries.push_back({std::move(pid), std::move(*command_line)});
    }
    return entries;
}

model::Result<std::vector<Process>> existing_agents(const Tool& tool, std::string_view device) {
    auto entries = processes(tool, device);
    if (!entries) return entries;
    std::vector<Process> owned;
    for (auto& entry : *entries) {
        auto mine = own(entry);
        if (!mine) continue;
        if (!*mine)
            return std::unexpected(model::Fault::make(
                "screen.debugger_busy", "设备的 UI 调试服务由其他工具启动，请先结束该调试会话。"));
        owned.push_back(std::move(entry));
    }
    return owned;
}

model::Result<void> terminate_agent(const Tool& tool, std::string_view device,
                                    std::string_view pid, std::string_view command_line) {
    auto current = command_line_of(tool, device, pid);
    if (!current) return std::unexpected(current.error());
    if (*current != command_line) return {};
    const Process process{std::string(pid), std::string(command_line)};
    return kill_agents(tool, device, std::span(&process, 1));
}

model::Result<void> kill_agents(const Tool& tool, std::string_view device,
                                std::span<const Process> fresh) {
    std::vector<const Process*> killed;
    for (const auto& process : fresh) {
        auto done = device_shell(tool, device, "kill -9 " + process.pid, true);
        if (done) {
            killed.push_back(&process);
            continue;
        }
        // A daemon that ended between the look and the kill leaves "no such process".
        auto after = command_line_of(tool, device, process.pid);
        if (!after || *after == process.command_line) return std::unexpected(done.error());
    }
    const auto deadline = Clock::now() + kKillWait;
    for (const Process* process : killed) {
        for (;;) {
            auto current = command_line_of(tool, device, process->pid);
            if (!current) return std::unexpected(current.error());
            if (*current != process->command_line) break;
            if (Clock::now() >= deadline)
                return std::unexpected(model::Fault::make(
                    "screen.cleanup_failed", "未能结束插件的投屏代理，请重新连接后重试。"));
            std::this_thread::sleep_for(kKillPoll);
        }
    }
    return {};
}

model::Result<void> remove_files(const Tool& tool, std::string_view device,
                                 std::span<const std::string> names) {
    for (std::size_t first = 0; first < names.size(); first += kFilesPerRemoval) {
        std::string line = "rm -f";
        for (const auto& name : names.subspan(first, std::min(kFilesPerRemoval, names.size() - first)))
            line += " " + std::string(kDeviceFolder) + name;
        if (auto removed = device_shell(tool, device, line, true); !removed)
            return std::unexpected(removed.error());
    }
    return {};
}

model::Result<void> remove_stale_files(const Tool& tool, std::string_view device) {
    auto listing = device_shell(tool, device, "ls " + std::string(kDeviceFolder), true);
    if (!listing) return std::unexpected(listing.error());
    std::vector<std::string> stale;
    for (std::string_view name : text::words(*listing))
        if (own_extension_name(library_of(name)) && stale.size() < kMaxStaleFiles)
            stale.emplace_back(name);
    if (stale.empty()) return {};
    // Only files that no daemon runs: one may have started since the look.
    auto running = processes(tool, device);
    if (!running) return std::unexpected(running.error());
    std::erase_if(stale, [&](const std::string& name) {
        return std::any_of(running->begin(), running->end(),
                           [&](const Process& process) { return names(process, library_of(name)); });
    });
    return remove_files(tool, device, stale);
}

model::Result<void> end_stale(const Tool& tool, std::string_view device,
                              std::span<const Process> own) {
    for (const auto& entry : own)
        if (auto ended = terminate_agent(tool, device, entry.pid, entry.command_line); !ended)
            return ended;
    // Housekeeping: a session can start whether or not the leftovers could go.
    (void)remove_stale_files(tool, device);
    return {};
}

model::Result<void> DeviceSession::close() {
    const Tool cleanup{tool.path, std::make_shared<std::atomic<bool>>(false)};
    std::optional<model::Fault> first;
    auto note = [&](const model::Fault& fault) {
        if (!first) first = fault;
    };

    if (auto local = std::exchange(forward, std::nullopt)) {
        const std::string remote(screen_lease::kAgentSocket);
        [&] {
            auto removed = cleanup.run({"-t", device, "fport", "rm", *local, remote}, kSeconds);
            if (!removed) return note(removed.error());
            auto live = screen_lease::forwards_socket(cleanup, device, remote);
            if (!live) return note(live.error());
            if (std::find(live->begin(), live->end(), *local) != live->end())
                return note(connection_failed("未能释放投屏连接，请重试。"));
            if (auto cleared = lease.record(std::nullopt); !cleared) note(cleared.error());
        }();
    }

    if (auto name = std::exchange(agent, std::nullopt)) {
        // The pushed file is ours whatever else runs on the phone: it is deleted
        // even when the daemons cannot be listed or one of ours survives.
        if (auto owned = existing_agents(cleanup, device); !owned) {
            note(owned.error());
        } else {
            std::erase_if(*owned, [&](const Process& entry) { return !names(entry, *name); });
            if (auto ended = kill_agents(cleanup, device, *owned); !ended) note(ended.error());
        }
        if (auto removed = remove_files(cleanup, device, std::span(&*name, 1)); !removed)
            note(removed.error());
    }

    if (first) return std::unexpected(*first);
    return {};
}

}  // namespace hdc::screen_agent
