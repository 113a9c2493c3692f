#include "hdc/screen/lease.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/jsonio.h"
#include "base/text.h"
#include "hdc/command.h"

namespace hdc::screen_lease {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kForwardSeconds = 3;

template <typename T>
model::Result<T> io_error(int error = errno) {
    return std::unexpected(model::Fault::io(error));
}

// The system's temporary folder, as the platform names it.
fs::path temporary_folder() {
    std::error_code error;
    fs::path folder = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : folder;
}

// Whether `path` lies strictly below `folder`.
bool lies_in(const fs::path& path, const fs::path& folder) {
    if (!path.is_absolute()) return false;
    fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// "tcp:" and a port from 1 to 65535, an optional "+" before its digits; the
// local end as the device tool writes it ("tcp:+5000" is "tcp:5000").
std::optional<std::string> usable_local(const std::string& local) {
    if (!local.starts_with("tcp:")) return std::nullopt;
    std::string_view digits = std::string_view(local).substr(4);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return "tcp:" + std::to_string(port);
}

bool usable_remote(const std::string& remote) {
    return remote == kAgentSocket || remote == kVideoSocket;
}

// The forwards a record names, in order; unusable entries are left out.
std::vector<Forward> recorded(const std::string& text) {
    std::vector<Forward> entries;
    auto value = jsonio::parse(text, 64);
    if (!value || !value->is_object()) return entries;
    auto keep = [&](const model::Json& local, const model::Json& remote) {
        if (!local.is_string() || !remote.is_string() || !usable_remote(remote.get<std::string>()))
            return;
        if (auto normal = usable_local(local.get<std::string>()))
            entries.emplace_back(*normal, remote.get<std::string>());
    };
    if (auto forwards = value->find("forwards"); forwards != value->end() && forwards->is_array())
        for (const auto& entry : *forwards)
            if (entry.is_object())
                keep(entry.value("local", model::Json()), entry.value("remote", model::Json()));
    if (auto older = value->find("forward"); older != value->end() && older->is_string())
        keep(*older, std::string(kAgentSocket));
    return entries;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Reads from the current position, at most `limit` bytes.
os::Result<std::string> read_up_to(int fd, std::size_t limit) {
    std::string text(limit, '\0');
    std::size_t done = 0;
    while (done < limit) {
        ssize_t n = ::read(fd, text.data() + done, limit - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os::last_error());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

}  // namespace

model::Fault active() {
    return model::Fault::make("screen.active", "已有投屏连接正在使用这台设备，请先停止该连接。");
}

std::string device_hash(std::string_view device) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(device.data(), device.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
}

fs::path sessions_folder() {
    if (const char* home = std::getenv("HOME"))
        return fs::path(home) / "Library/TamselConnector/sessions";
    return temporary_folder() / ("tamsel-screen-" + std::to_string(::geteuid()));
}

model::Result<void> create_folder(const fs::path& folder) {
    const fs::path temporary = temporary_folder();
    if (!lies_in(folder, temporary)) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) return io_error<void>(error.value());
        return {};
    }
    // Below the temporary folder every missing component is private to us.
    fs::path path = temporary;
    for (const auto& part : folder.lexically_normal().lexically_relative(temporary)) {
        if (part.empty() || part == ".") continue;
        path /= part;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return io_error<void>();
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return io_error<void>();
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
        return std::unexpected(
            model::Fault::io("the sessions folder is not a folder of this user"));
    return {};
}

model::Result<Lease> Lease::acquire(const fs::path& sessions, const Tool& tool,
                                    std::string_view device) {
    if (auto created = create_folder(sessions); !created) return std::unexpected(created.error());
    const fs::path path = sessions / (device_hash(device) + ".json");
    os::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return io_error<Lease>();
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::unexpected(active());
        return io_error<Lease>();
    }
    Lease lease(std::move(file));
    auto text = read_up_to(lease.file_.get(), kMaxRecord + 1);
    if (!text) return io_error<Lease>(text.error().number);
    if (!text::valid_utf8(*text))
        return std::unexpected(model::Fault::io("stream did not contain valid UTF-8"));
    if (text->size() > kMaxRecord)
        return std::unexpected(
            model::Fault::make("screen.invalid_session", "本机投屏会话记录无效。"));
    const std::string target(device);
    for (const auto& [local, remote] : recorded(*text)) {
        auto live = forwards_socket(tool, device, remote);
        if (!live) return std::unexpected(live.error());
        if (!contains(*live, local)) continue;
        auto removed = tool.run({"-t", target, "fport", "rm", local, remote}, kForwardSeconds);
        if (!removed) return std::unexpected(removed.error());
        live = forwards_socket(tool, device, remote);
        if (!live) return std::unexpected(live.error());
        if (contains(*live, local)) return std::unexpected(active());
    }
    if (auto reset = lease.record_forwards({}); !reset) return std::unexpected(reset.error());
    return lease;
}

model::Result<void> Lease::record(const std::optional<std::string>& local) {
    if (!local) return record_forwards({});
    const Forward forward{*local, std::string(kAgentSocket)};
    return record_forwards(std::span(&forward, 1));
}

model::Result<void> Lease::record_forwards(std::span<const Forward> forwards) {
    model::Json list = model::Json::array();
    for (const auto& [local, remote] : forwards) list.push_back({{"local", local}, {"remote", remote}});
    const std::string text = jsonio::dump({{"forwards", list}});
    if (::lseek(file_.get(), 0, SEEK_SET) < 0) return io_error<void>();
    if (auto written = os::write_all(file_.get(), text); !written)
        return io_error<void>(written.error().number);
    if (::ftruncate(file_.get(), static_cast<off_t>(text.size())) != 0) return io_error<void>();
    if (auto flushed = os::flush(file_.get()); !flushed) return io_error<void>(flushed.error().number);
    return {};
}

model::Result<std::vector<Forward>> forwards(const Tool& tool, std::string_view device) {
    auto output = tool.run_output({"-t", std::string(device), "fport", "ls"}, kForwardSeconds);
    if (!output) return std::unexpected(output.error());
    if (auto checked = command::check_remote_errors(*output); !checked)
        return std::unexpected(checked.error());
    std::vector<Forward> live;
    for (std::string_view line : text::lines(*output)) {
        const auto fields = text::words(line);
        if (fields.size() == 4 && fields[0] == device && fields[3] == "[Forward]")
            live.emplace_back(fields[1], fields[2]);
    }
    return live;
}

model::Result<std::vector<std::string>> forwards_socket(const Tool& tool, std::string_view device,
                                                        std::string_view remote) {
    auto live = forwards(tool, device);
    if (!live) return std::unexpected(live.error());
    std::vector<std::string> locals;
    for (auto& [local, to] : *live)
        if (to == remote) locals.push_back(std::move(local));
    return locals;
}

fs::path profile_path(const fs::path& sessions, std::string_view device) {
    return sessions / "profiles" / (device_hash(device) + ".json");
}

std::optional<std::size_t> read_profile(const fs::path& profile,
                                        std::span<const std::string_view> versions) {
    os::Fd file(::open(profile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    auto text = read_up_to(file.get(), kMaxRecord + 1);
    if (!text || text->size() > kMaxRecord) return std::nullopt;
    auto value = jsonio::parse(*text, 64);
    if (!value || !value->is_object()) return std::nullopt;
    auto version = value->find("videoAgent");
    if (version == value->end() || !version->is_string()) return std::nullopt;
    for (std::size_t i = 0; i < versions.size(); ++i)
        if (versions[i] == version->get_ref<const std::string&>()) return i;
    return std::nullopt;
}

model::Result<void> write_profile(const fs::path& profile, std::string_view version) {
    const fs::path folder = profile.parent_path();
    if (auto created = create_folder(folder); !created) return created;
    os::Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return io_error<void>();
    auto temporary = os::Temporary::file(directory.get(), ".tmp", "", 0600, true);
    if (!temporary) return io_error<void>(temporary.error().number);
    const std::string text = jsonio::dump({{"videoAgent", version}});
    if (auto written = os::write_all(temporary->fd().get(), text); !written)
        return io_error<void>(written.error().number);
    if (::renameat(directory.get(), temporary->name().c_str(), directory.get(),
                   profile.filename().c_str()) != 0)
        return io_error<void>();
    temporary->keep();
    return {};
}

}  // namespace hdc::screen_lease
