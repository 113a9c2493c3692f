#include "hdc/screen/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/os.h"
#include "base/text.h"
#include "hdc/command.h"
#include "hdc/screen/discovery.h"

// The embedded libraries, laid out by the build (components.cpp of the build folder).
extern "C" {
extern const char tamsel_component_0[], tamsel_component_0_end[];
extern const char tamsel_component_1[], tamsel_component_1_end[];
extern const char tamsel_component_2[], tamsel_component_2_end[];
extern const char tamsel_component_3[], tamsel_component_3_end[];
extern const char tamsel_component_4[], tamsel_component_4_end[];
extern const char tamsel_component_5[], tamsel_component_5_end[];
extern const char tamsel_component_6[], tamsel_component_6_end[];
}

namespace hdc::screen_daemon {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kAgentSocket = screen_lease::kAgentSocket;
constexpr std::string_view kVideoSocket = screen_lease::kVideoSocket;
constexpr std::uint64_t kSendSeconds = 10;
constexpr std::uint64_t kStartSeconds = 5;
constexpr std::uint64_t kForwardSeconds = 3;
constexpr std::uint64_t kShellSeconds = 2;
constexpr auto kReadyWait = std::chrono::seconds(3);
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kControlPass = std::chrono::seconds(1);
constexpr int kControlPasses = 3;
constexpr std::size_t kExcerpt = 800;

std::string_view bytes(const char* start, const char* end) {
    return {start, static_cast<std::size_t>(end - start)};
}

const Component kVideoAgents[] = {
    {"6.6-20260629", bytes(tamsel_component_0, tamsel_component_0_end)},
    {"6.6-20260418", bytes(tamsel_component_1, tamsel_component_1_end)},
    {"6.5-20260313", bytes(tamsel_component_2, tamsel_component_2_end)},
    {"6.4-20260113", bytes(tamsel_component_3, tamsel_component_3_end)},
    {"6.3.1-20260113", bytes(tamsel_component_4, tamsel_component_4_end)},
};
const Component kControlAgent{"UITest 1.2.3", bytes(tamsel_component_5, tamsel_component_5_end)};
const Component kStreamAgent{"", bytes(tamsel_component_6, tamsel_component_6_end)};

template <typename T>
model::Result<T> fault(const char* code, std::string message) {
    return std::unexpected(model::Fault::make(code, std::move(message)));
}

std::string socket_name(std::string_view socket) {
    constexpr std::string_view prefix = "localabstract:";
    return std::string(socket.starts_with(prefix) ? socket.substr(prefix.size()) : socket);
}

bool listed(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

fs::path temporary_folder() {
    std::error_code error;
    fs::path folder = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : folder;
}

// A free local port: bound to 127.0.0.1 port 0, read back, closed.
model::Result<std::uint16_t> free_port() {
    os::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fault<std::uint16_t>("screen.forward_failed",
                                    "无法分配本机投屏端口：" + os::last_error().text());
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fault<std::uint16_t>("screen.forward_failed", os::last_error().text());
    return ntohs(address.sin_port);
}

}  // namespace

std::span<const Component> video_agents() {
    return kVideoAgents;
}

const Component& control_agent() {
    return kControlAgent;
}

const Component& stream_agent() {
    return kStreamAgent;
}

std::deque<std::size_t> candidates(std::optional<std::size_t> remembered) {
    std::deque<std::size_t> order;
    if (remembered) order.push_back(*remembered);
    for (std::size_t i = 0; i < std::size(kVideoAgents); ++i)
        if (i != remembered) order.push_back(i);
    return order;
}

std::string log_excerpt(std::string_view log) {
    std::string kept;
    std::size_t count = 0;
    const std::string text = text::lossy_utf8(log);
    for (std::size_t i = 0; i < text.size() && count < kExcerpt;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t point = lead;
        if (width == 2)
            point = (lead & 0x1F) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
        const bool control = (point < 32 && point != '\t' && point != '\n') ||
                             (point >= 127 && point <= 159);
        if (!control) {
            kept.append(text, i, width);
            ++count;
        }
        i += width;
    }
    return text::trim(kept);
}

Resources::Resources(Tool tool, std::string device, screen_lease::Lease lease, fs::path profile,
                     std::deque<std::size_t> candidates)
    : tool_(std::move(tool)),
      device_(std::move(device)),
      lease_(std::move(lease)),
      profile_(std::move(profile)),
      candidates_(std::move(candidates)) {}

Resources::Resources(Resources&& other) noexcept
    : tool_(std::move(other.tool_)),
      device_(std::move(other.device_)),
      agents_(std::exchange(other.agents_, {})),
      forwards_(std::exchange(other.forwards_, {})),
      lease_(std::move(other.lease_)),
      video_(std::exchange(other.video_, std::nullopt)),
      profile_(std::move(other.profile_)),
      candidates_(std::exchange(other.candidates_, {})) {}

Resources::~Resources() {
    (void)close();
}

bool Resources::cancelled() const {
    return tool_.cancel && tool_.cancel->load(std::memory_order_acquire);
}

model::Result<Resources> Resources::open(const Tool& tool, std::string_view device) {
    if (auto connected = tool.connected(device); !connected)
        return std::unexpected(connected.error());
    const fs::path sessions = screen_lease::sessions_folder();
    auto lease = screen_lease::Lease::acquire(sessions, tool, device);
    if (!lease) return std::unexpected(lease.error());
    auto own = screen_agent::existing_agents(tool, device);
    if (!own) return std::unexpected(own.error());
    for (auto socket : {kAgentSocket, kVideoSocket}) {
        auto live = screen_lease::forwards_socket(tool, device, socket);
        if (!live) return std::unexpected(live.error());
        if (!live->empty()) return std::unexpected(screen_lease::active());
    }
    if (auto ended = screen_agent::end_stale(tool, device, *own); !ended)
        return std::unexpected(ended.error());
    fs::path profile = screen_lease::profile_path(sessions, device);
    std::vector<std::string_view> versions;
    for (const auto& build : kVideoAgents) versions.push_back(build.version);
    auto remembered = screen_lease::read_profile(profile, versions);
    return Resources(tool, std::string(device), std::move(*lease), std::move(profile),
                     candidates(remembered));
}

model::Result<ComponentFile> ComponentFile::write(std::string_view payload) {
    fs::path folder = temporary_folder();
    if (!text::valid_utf8(folder.string()))
        return std::unexpected(model::Fault::io("the temporary folder's path is not valid UTF-8"));
    os::Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return std::unexpected(model::Fault::io(errno));
    ComponentFile component(std::move(folder), std::move(directory));
    auto file = os::Temporary::file(component.directory_.get(), "brindle-screen-", ".so", 0600, true);
    if (!file) return std::unexpected(model::Fault::io(file.error().number));
    if (auto written = os::write_all(file->fd().get(), payload); !written)
        return std::unexpected(model::Fault::io(written.error().number));
    component.file_.emplace(std::move(*file));
    return component;
}

model::Result<std::string> Resources::launch(std::string_view payload, std::string_view options) {
    // Deleted when this returns, whatever the outcome.
    auto file = ComponentFile::write(payload);
    if (!file) return std::unexpected(file.error());
    const std::string name = file->name();
    agents_.push_back(name);
    const std::string remote = std::string(screen_agent::kDeviceFolder) + name;
    auto sent = tool_.run({"-t", device_, "file", "send", file->path().string(), remote},
                          kSendSeconds);
    if (!sent) return std::unexpected(sent.error());
    const std::string line = "uitest start-daemon singleness --extension-name " + name + " " +
                             std::string(options) + " > " + remote + ".log 2>&1";
    auto started = tool_.run_output({"-t", device_, "shell", line}, kStartSeconds);
    // Whether it started is for the readiness poll to tell.
    if (!started && started.error().code != "hdc.command_failed")
        return std::unexpected(started.error());
    return name;
}

model::Result<bool> Resources::ready(const std::string& name, std::string_view socket) {
    auto own = screen_agent::existing_agents(tool_, device_);
    if (!own) return std::unexpected(own.error());
    if (std::none_of(own->begin(), own->end(),
                     [&](const auto& entry) { return screen_agent::names(entry, name); }))
        return false;
    auto table = tool_.run({"-t", device_, "shell", "cat /proc/net/unix"}, kShellSeconds);
    if (!table) return std::unexpected(table.error());
    return listening(*table, socket);
}

bool listening(std::string_view unix_table, std::string_view socket) {
    const std::string wanted = socket_name(socket);
    for (std::string_view row : text::lines(unix_table)) {
        while (!row.empty() && std::isspace(static_cast<unsigned char>(row.back()))) row.remove_suffix(1);
        auto start = row.find_last_of(" \t");
        std::string_view last = start == std::string_view::npos ? row : row.substr(start + 1);
        while (last.starts_with('@')) last.remove_prefix(1);
        if (!last.empty() && last == wanted) return true;
    }
    return false;
}

model::Result<void> Resources::wait_ready(const std::string& name, std::string_view socket,
                                          std::string_view label) {
    const auto deadline = Clock::now() + kReadyWait;
    while (!cancelled()) {
        auto up = ready(name, socket);
        if (!up) return std::unexpected(up.error());
        if (*up) return {};
        if (Clock::now() >= deadline) {
            auto log = tool_.run_output(
                {"-t", device_, "shell", "cat " + std::string(screen_agent::kDeviceFolder) + name + ".log"},
                kShellSeconds);
            return fault<void>("screen.agent_start_failed",
                               "设备投屏组件 " + std::string(label) + " 未启动监听。" +
                                   log_excerpt(log ? *log : std::string()));
        }
        std::this_thread::sleep_for(kPoll);
    }
    return fault<void>("operation.cancelled", "投屏连接已取消。");
}

model::Result<std::uint16_t> Resources::forward(std::string_view remote) {
    auto port = free_port();
    if (!port) return port;
    const std::string local = "tcp:" + std::to_string(*port);
    forwards_.emplace_back(local, std::string(remote));
    // Recorded before it exists, so that a crash leaves it recorded.
    if (auto recorded = lease_.record_forwards(forwards_); !recorded)
        return std::unexpected(recorded.error());
    auto made = tool_.run({"-t", device_, "fport", local, std::string(remote)}, kForwardSeconds);
    if (!made) return std::unexpected(made.error());
    auto live = screen_lease::forwards_socket(tool_, device_, remote);
    if (!live) return std::unexpected(live.error());
    if (!listed(*live, local))
        return fault<std::uint16_t>("screen.forward_failed",
                                    "HDC 未建立投屏转发：" + std::string(remote) + "。");
    return *port;
}

model::Result<void> Resources::remove_forwards(std::initializer_list<std::string_view> remotes) {
    auto ours = [&](const screen_lease::Forward& entry) {
        return std::find(remotes.begin(), remotes.end(), entry.second) != remotes.end();
    };
    auto live = screen_lease::forwards(tool_, device_);
    if (!live) return std::unexpected(live.error());
    std::vector<screen_lease::Forward> removed;
    for (const auto& entry : forwards_) {
        if (!ours(entry) || std::find(live->begin(), live->end(), entry) == live->end()) continue;
        auto done = tool_.run({"-t", device_, "fport", "rm", entry.first, entry.second},
                              kForwardSeconds);
        if (!done) return std::unexpected(done.error());
        removed.push_back(entry);
    }
    // One look after all the removals tells whether any forward survived.
    if (!removed.empty()) {
        auto again = screen_lease::forwards(tool_, device_);
        if (!again) return std::unexpected(again.error());
        for (const auto& entry : removed)
            if (std::find(again->begin(), again->end(), entry) != again->end())
                return fault<void>("screen.forward_failed", "HDC 未能释放旧的投屏转发。");
    }
    std::erase_if(forwards_, ours);
    return lease_.record_forwards(forwards_);
}

model::Result<void> Resources::remove_agents(const std::vector<std::string>& names) {
    auto entries = screen_agent::processes(tool_, device_);
    if (!entries) return std::unexpected(entries.error());
    std::optional<model::Fault> first;
    std::vector<std::string> files;
    for (const auto& name : names) {
        std::vector<screen_agent::Process> running;
        for (const auto& entry : *entries)
            if (screen_agent::names(entry, name)) running.push_back(entry);
        // The list was just read: its daemons are killed without a second look.
        if (auto ended = screen_agent::kill_agents(tool_, device_, running); !ended) {
            if (!first) first = ended.error();
            continue;
        }
        files.push_back(name);
        files.push_back(name + ".log");
    }
    if (auto removed = screen_agent::remove_files(tool_, device_, files); !removed)
        return std::unexpected(first ? *first : removed.error());
    for (const auto& name : names)
        if (std::find(files.begin(), files.end(), name) != files.end()) std::erase(agents_, name);
    if (first) return std::unexpected(*first);
    return {};
}

model::Result<std::uint16_t> Resources::video() {
    std::vector<std::string> reasons;
    while (!candidates_.empty()) {
        const std::size_t i = candidates_.front();
        candidates_.pop_front();
        auto name = launch(kVideoAgents[i].payload, kVideoOptions);
        if (!name) return std::unexpected(name.error());
        auto up = wait_ready(*name, kVideoSocket, kVideoAgents[i].version);
        if (up) {
            video_ = std::pair{i, *name};
            return forward(kVideoSocket);
        }
        if (up.error().code != "screen.agent_start_failed") return std::unexpected(up.error());
        reasons.push_back(up.error().message);
        if (auto removed = remove_agents({*name}); !removed) return std::unexpected(removed.error());
    }
    std::string message = "官方视频组件均未能在设备上启动。";
    for (std::size_t i = 0; i < reasons.size(); ++i) message += (i ? "\n" : "") + reasons[i];
    return fault<std::uint16_t>("screen.video_agent_unavailable", std::move(message));
}

model::Result<std::pair<screen_agent::Rpc, std::uint16_t>> Resources::control() {
    using Control = std::pair<screen_agent::Rpc, std::uint16_t>;
    auto name = launch(kControlAgent.payload, "");
    if (!name) return std::unexpected(name.error());
    if (auto up = wait_ready(*name, kAgentSocket, kControlAgent.version); !up)
        return std::unexpected(up.error());
    model::Fault last = model::Fault::make("screen.connection_failed", "");
    for (int pass = 0; pass < kControlPasses; ++pass) {
        const auto started = Clock::now();
        if (auto removed = remove_forwards({kAgentSocket}); !removed)
            return std::unexpected(removed.error());
        auto port = forward(kAgentSocket);
        if (!port) return std::unexpected(port.error());
        for (;;) {
            auto rpc = screen_agent::Rpc::connect(*port);
            if (rpc) {
                auto created = rpc->create_driver();
                if (created) return Control{std::move(*rpc), *port};
                if (created.error().code == "screen.remote_error")
                    return std::unexpected(created.error());
                last = created.error();
            } else {
                last = rpc.error();
            }
            if (Clock::now() - started >= kControlPass) break;
            std::this_thread::sleep_for(kPoll);
        }
    }
    return fault<Control>("screen.control_connect_failed",
                          "设备控制组件已启动，但 HDC 控制通道无法连接：" + last.message);
}

model::Result<void> Resources::remember_video() {
    if (!video_) return {};
    return screen_lease::write_profile(profile_, kVideoAgents[video_->first].version);
}

model::Result<std::uint16_t> Resources::reconnect_video() {
    if (auto removed = remove_forwards({kVideoSocket}); !removed)
        return std::unexpected(removed.error());
    if (!video_) return fault<std::uint16_t>("screen.closed", "视频组件已停止。");
    auto up = ready(video_->second, kVideoSocket);
    if (!up) return std::unexpected(up.error());
    if (*up) return forward(kVideoSocket);
    const std::string name = video_->second;
    if (auto removed = remove_agents({name}); !removed) return std::unexpected(removed.error());
    video_.reset();
    return video();
}

model::Result<void> Resources::close() {
    if (agents_.empty() && forwards_.empty()) return {};
    // The session's flag may be raised by now and would cancel every command.
    tool_.cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<model::Fault> first;
    auto note = [&](const model::Result<void>& step) {
        if (!step && !first) first = step.error();
    };
    note(remove_forwards({kVideoSocket, kAgentSocket}));
    note(remove_agents(std::vector<std::string>(agents_)));
    if (first) return std::unexpected(*first);
    return {};
}

}  // namespace hdc::screen_daemon
