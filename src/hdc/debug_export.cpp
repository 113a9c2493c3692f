#include "hdc/debug_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "base/os.h"
#include "base/text.h"
#include "hdc/command.h"
#include "hdc/files.h"
#include "mtp/file_transfer.h"

namespace hdc::files {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kSource = "data/storage/el2/base";
constexpr std::uint64_t kProbeSeconds = 15;
constexpr std::uint64_t kCopySeconds = 600;

std::unexpected<model::Fault> fail(const char* code, const char* message) {
    return std::unexpected(model::Fault::make(code, message));
}

std::unexpected<model::Fault> io(int error) {
    return std::unexpected(model::Fault::io(error));
}

std::unexpected<model::Fault> too_large() {
    return fail("hdc.backup_too_large", "数据条目过多，请改用按文件夹导出。");
}

// The fault publishing gives for a name longer than the folder allows, found
// before the copy rather than after it.
model::Result<void> name_fits(const Folder& folder, const std::string& name) {
    long longest = ::fpathconf(folder.fd.get(), _PC_NAME_MAX);
    if (longest > 0 && name.size() > static_cast<std::size_t>(longest))
        return std::unexpected(model::Fault::make(
            "file.save_failed",
            std::string(file_transfer::kFolderRefused) + os::Error{ENAMETOOLONG}.text()));
    return {};
}

// The steps once the temporary folder exists; it is removed unless published.
model::Result<Json> copy_and_publish(const Tool& tool, const std::string& target,
                                     const hdc_data::App& app, const Folder& folder,
                                     os::Temporary temporary) {
    const fs::path root = folder.path / temporary.name();
    if (auto copied = tool.run(
            {"-t", target, "file", "recv", "-b", app.bundle, kSource, root.string()}, kCopySeconds);
        !copied)
        return std::unexpected(copied.error());
    struct stat info {};
    if (::fstatat(temporary.fd().get(), "base", &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode))
        return fail("hdc.invalid_backup", "未收到完整的应用数据目录，未生成备份。");
    std::vector<ManifestEntry> entries;
    if (auto listed = manifest_files(root, root / "base", entries, tool.cancel); !listed)
        return std::unexpected(listed.error());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });

    Json files = Json::array();
    std::uint64_t bytes = 0, count = 0;
    for (const auto& entry : entries) {
        files.push_back(entry.to_json());
        bytes += entry.size;
        count += entry.folder ? 0 : 1;
    }
    Json manifest{{"application", app.to_json()},
                  {"consistency", "live-file-copy"},
                  {"createdAtUnixMillis", stamp()},
                  {"files", std::move(files)},
                  {"kind", "tamsel-debug-data-export"},
                  {"schemaVersion", 1},
                  {"sourcePath", kSource},
                  {"target", target}};
    os::Fd file(::openat(temporary.fd().get(), "manifest.json",
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return io(errno);
    if (auto written = os::write_all(file.get(), manifest_text(manifest)); !written)
        return io(written.error().number);
    if (auto flushed = os::flush(file.get()); !flushed) return io(flushed.error().number);

    const fs::path final_path = folder.path / (app.bundle + "-debug-data-" + stamp());
    if (auto published = file_transfer::publish_directory(root, final_path); !published)
        return std::unexpected(published.error());
    temporary.keep();
    return Json{
        {"path", final_path.string()},
        {"bytes", bytes},
        {"files", count},
        {"message", "调试应用数据副本已保存；不包含全部应用状态，不保证运行中数据库的一致性。"}};
}

}  // namespace

Json ManifestEntry::to_json() const {
    Json entry{{"path", path}, {"size", size}};
    if (folder)
        entry["folder"] = true;
    else
        entry["sha256"] = sha256;
    return entry;
}

std::string manifest_text(const Json& manifest) {
    return manifest.dump(2, ' ', false, Json::error_handler_t::replace);
}

model::Result<Json> export_debug(const Tool& tool, const std::string& target,
                                 const std::string& bundle, const std::string& directory) {
    auto folder = chosen_folder(directory);
    if (!folder) return std::unexpected(folder.error());
    auto app = tool.app(target, bundle);
    if (!app) return std::unexpected(app.error());
    if (!app->debug)
        return fail("hdc.backup_unavailable",
                    "该应用不是调试签名应用，官方 HDC 不开放其私有数据。可在手机系统备份中处理。");
    auto probe = tool.run_output(
        {"-t", target, "shell", "-b", bundle, std::string("ls ") + kSource + "/"}, kProbeSeconds);
    if (!probe) return std::unexpected(probe.error());
    if (auto checked = command::check_remote_errors(*probe); !checked)
        return std::unexpected(checked.error());
    if (auto fits = name_fits(*folder, bundle + "-debug-data-" + stamp()); !fits)
        return std::unexpected(fits.error());
    // Owner only: the folder holds the app's private data.
    auto temporary = os::Temporary::folder(folder->fd.get(), ".tamsel-backup-", "", 0700);
    if (!temporary) return io(temporary.error().number);
    return copy_and_publish(tool, target, *app, *folder, std::move(*temporary));
}

model::Result<void> manifest_files(const fs::path& root, const fs::path& path,
                                   std::vector<ManifestEntry>& entries,
                                   const std::shared_ptr<std::atomic<bool>>& cancel) {
    if (cancel && cancel->load()) return fail("operation.cancelled", "数据导出已取消。");
    if (entries.size() >= kMaxManifestEntries) return too_large();
    const fs::path relative = path.lexically_relative(root);
    if (static_cast<std::size_t>(std::distance(relative.begin(), relative.end())) >
        kMaxManifestDepth)
        return too_large();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return io(errno);
    const std::string name = text::lossy_utf8(relative.generic_string());
    if (S_ISREG(info.st_mode)) {
        auto digest = hash(path);
        if (!digest) return std::unexpected(digest.error());
        entries.push_back({name, false, static_cast<std::uint64_t>(info.st_size), *digest});
        return {};
    }
    if (!S_ISDIR(info.st_mode))
        return fail("hdc.invalid_backup", "导出结果包含符号链接或特殊文件，未保存为完整副本。");
    entries.push_back({name, true, 0, {}});
    os::Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return io(errno);
    auto names = os::entry_names(folder.get());
    if (!names) return io(names.error().number);
    folder.reset();
    for (const auto& child : *names)
        if (auto listed = manifest_files(root, path / child, entries, cancel); !listed)
            return listed;
    return {};
}

}  // namespace hdc::files
