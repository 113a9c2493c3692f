#include "hdc/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/jsonio.h"
#include "base/os.h"
#include "base/text.h"
#include "hdc/command.h"

namespace hdc {

namespace {

namespace fs = std::filesystem;

constexpr auto kVersionTimeout = std::chrono::seconds(5);
constexpr std::uint64_t kVersionCap = 8192;
constexpr std::size_t kConfigDepth = 64;

// Where a toolkit or an IDE bundle keeps `hdc`, below the folder the user chose.
constexpr const char* kToolBelowChoice[] = {
    "hdc",
    "toolchains/hdc",
    "opentamsel/toolchains/hdc",
    "sdk/default/opentamsel/toolchains/hdc",
    "command-line-tools/sdk/default/opentamsel/toolchains/hdc",
    "Contents/sdk/default/opentamsel/toolchains/hdc",
};
constexpr const char* kToolInBundle = "Contents/sdk/default/opentamsel/toolchains/hdc";

// The first candidate that passes the executable rule.
const path* first_executable(const std::vector<path>& candidates) {
    auto found = std::find_if(candidates.begin(), candidates.end(), executable);
    return found == candidates.end() ? nullptr : &*found;
}

// The real path of the first executable candidate; none when there is none or
// its resolution fails (later candidates are not tried then).
std::optional<path> resolve_first(const std::vector<path>& candidates) {
    const path* candidate = first_executable(candidates);
    if (!candidate) return std::nullopt;
    std::error_code error;
    path real = fs::canonical(*candidate, error);
    if (error) return std::nullopt;
    return real;
}

// The entries of a folder in listing order; an error ends the listing.
std::vector<path> entries(const path& folder) {
    std::vector<path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        found.push_back(it->path());
    return found;
}

bool is_folder(const path& entry) {
    std::error_code error;
    return fs::is_directory(entry, error);
}

// A name split at every "." into unsigned 64-bit decimal numbers, each with an
// optional leading "+"; none when a piece is anything else.
std::optional<std::vector<std::uint64_t>> version(std::string_view name) {
    std::vector<std::uint64_t> numbers;
    for (;;) {
        auto dot = name.find('.');
        std::string_view piece = name.substr(0, dot);
        if (piece.starts_with('+')) piece.remove_prefix(1);
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        if (piece.empty() || error != std::errc() || end != piece.data() + piece.size())
            return std::nullopt;
        numbers.push_back(number);
        if (dot == std::string_view::npos) return numbers;
        name.remove_prefix(dot + 1);
    }
}

struct Toolkit {
    std::vector<std::uint64_t> version;
    path folder;
};

// Newest first: a version that is a leading part of a longer one is older;
// equal versions (5.0 and 5.00) by path, last first.
bool newer(const Toolkit& a, const Toolkit& b) {
    if (a.version != b.version) return a.version > b.version;
    return a.folder > b.folder;
}

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return text;
}

// The command-line-tools folders in Downloads, by path.
std::vector<path> downloaded_toolkits(const path& home) {
    std::vector<path> folders;
    for (const auto& entry : entries(home / "Downloads")) {
        std::string name = ascii_lower(text::lossy_utf8(entry.filename().string()));
        if ((name.starts_with("command-line-tools") || name.starts_with("commandline-tools")) &&
            is_folder(entry))
            folders.push_back(entry);
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

model::Fault io(int error) {
    return model::Fault::io(error);
}

}  // namespace

Places Places::from_environment(path applications) {
    Places places;
    places.applications = std::move(applications);
    if (const char* value = std::getenv("PATH")) places.search_path = value;
    if (const char* value = std::getenv("HOME")) places.home = value;
    return places;
}

bool executable(const path& file) {
    struct stat info {};
    return os::whole_path(file.native()) && file.is_absolute() &&
           ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::optional<path> selected_tool(const path& chosen) {
    std::vector<path> candidates{chosen};
    for (const char* below : kToolBelowChoice) candidates.push_back(chosen / below);
    return resolve_first(candidates);
}

model::Result<std::string> tool_version(const path& tool, const std::atomic<bool>& cancel) {
    auto output = command::run(tool, {"-v"}, kVersionTimeout, cancel, kVersionCap);
    if (!output) return output;
    if (output->find("Ver:") == std::string::npos &&
        text::lower(*output).find("hdc") == std::string::npos)
        return std::unexpected(
            model::Fault::make("hdc.invalid_tool", "所选工具没有返回 HDC 版本信息。"));
    return text::trim(*output);
}

std::optional<path> discover(const Places& places) {
    if (places.search_path) {
        std::vector<path> on_path;
        for (std::string_view rest = *places.search_path;;) {
            auto colon = rest.find(':');
            // An empty or relative entry gives a relative candidate, which never passes.
            on_path.push_back(path(rest.substr(0, colon)) / "hdc");
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (first_executable(on_path)) return resolve_first(on_path);
    }

    std::vector<path> candidates;
    std::vector<path> application_folders{places.applications};
    if (places.home) {
        candidates = installed_toolkits(*places.home);
        application_folders.push_back(*places.home / "Applications");
    }
    for (const auto& folder : application_folders)
        for (const auto& entry : entries(folder))
            if (text::lower(text::lossy_utf8(entry.filename().string())).find("corvane") !=
                std::string::npos)
                candidates.push_back(entry / kToolInBundle);
    return resolve_first(candidates);
}

std::vector<path> installed_toolkits(const path& home) {
    const path support = home / "Library/TamselConnector/tools";
    std::vector<Toolkit> toolkits;
    for (const auto& entry : entries(support)) {
        std::string name = entry.filename().string();
        if (!text::valid_utf8(name)) continue;
        auto numbers = version(name);
        if (numbers && is_folder(entry)) toolkits.push_back({std::move(*numbers), entry});
    }
    std::sort(toolkits.begin(), toolkits.end(), newer);

    std::vector<path> found;
    for (const auto& toolkit : toolkits)
        if (auto tool = selected_tool(toolkit.folder)) found.push_back(std::move(*tool));
    if (auto tool = selected_tool(support)) found.push_back(std::move(*tool));
    if (!found.empty()) return found;
    for (const auto& folder : downloaded_toolkits(home))
        if (auto tool = selected_tool(folder)) found.push_back(std::move(*tool));
    return found;
}

std::optional<path> remembered_tool(const path& config) {
    auto content = os::read_file(config.string());
    if (!content) return std::nullopt;
    auto document = jsonio::parse(*content, kConfigDepth);
    if (!document || !document->is_object()) return std::nullopt;
    auto member = document->find("hdcPath");
    if (member == document->end() || !member->is_string()) return std::nullopt;
    path tool = member->get<std::string>();
    if (!executable(tool)) return std::nullopt;
    return tool;
}

model::Result<void> remember_tool(const path& config, const path& tool) {
    const path folder = config.has_parent_path() ? config.parent_path() : path(".");
    std::error_code error;
    fs::create_directories(folder, error);  // 0777 before the umask
    if (error) return std::unexpected(io(error.value()));
    os::Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return std::unexpected(io(errno));

    // ".{stem}-XXXXXX.tmp", so that nothing planted in the folder can redirect the write.
    auto file =
        os::Temporary::file(directory.get(), "." + config.stem().string() + "-", ".tmp", 0666);
    if (!file) return std::unexpected(io(file.error().number));
    nlohmann::json content{{"hdcPath", tool.string()}};
    if (auto written = os::write_all(file->fd().get(), jsonio::dump(content)); !written)
        return std::unexpected(io(written.error().number));
    if (auto flushed = os::flush(file->fd().get()); !flushed)
        return std::unexpected(io(flushed.error().number));
    if (::renameat(directory.get(), file->name().c_str(), directory.get(),
                   config.filename().c_str()) != 0)
        return std::unexpected(io(errno));
    file->keep();
    if (auto flushed = os::flush(directory.get()); !flushed)
        return std::unexpected(io(flushed.error().number));
    return {};
}

}  // namespace hdc
