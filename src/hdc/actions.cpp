// `hdc::Tool::execute`: the app actions, and the dispatch of the saving ones.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <variant>

#include "base/record.h"
#include "base/text.h"
#include "hdc/debug_export.h"
#include "hdc/files.h"
#include "hdc/package.h"
#include "hdc/tool.h"

namespace hdc {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::uint64_t kInstallSeconds = 300;
constexpr std::uint64_t kUninstallSeconds = 90;

template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

std::unexpected<model::Fault> fail(const char* code, std::string message) {
    return std::unexpected(model::Fault::make(code, std::move(message)));
}

std::unexpected<model::Fault> io(int error) {
    return std::unexpected(model::Fault::io(error));
}

// Whether the device said "success" in any letter case, not as part of
// "unsuccess..." nor right after "not ".
bool confirms_success(std::string_view output) {
    const std::string lower = text::lower(output);
    for (auto at = lower.find("success"); at != std::string::npos;
         at = lower.find("success", at + 1)) {
        std::string_view before = std::string_view(lower).substr(0, at);
        if (!before.ends_with("un") && !before.ends_with("not ")) return true;
    }
    return false;
}

// Copies the open `source` to the new file `name` in `folder` (owner read and
// write only) and returns the copy's SHA-256, computed from the bytes written.
model::Result<std::string> copy_hashing(int source, int folder, const char* name) {
    os::Fd copy(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy) return io(errno);
    auto digest = files::copy_reader(source, copy.get());
    if (!digest) return digest;
    if (auto flushed = os::flush(copy.get()); !flushed) return io(flushed.error().number);
    return digest;
}

model::Result<Json> install(const Tool& tool, const Action::Install& action) {
    // A private folder (0700) in the shared temporary folder, so that no other
    // user can swap the copy between its check and the install.
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    if (error) return io(error.value());
    os::Fd temporary_root(::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!temporary_root) return io(errno);
    auto folder = os::Temporary::folder(temporary_root.get(), "tamsel-install-", "", 0700);
    if (!folder) return io(folder.error().number);
    if (auto chosen = files::package(action.path); !chosen) return std::unexpected(chosen.error());

    auto source = os::open_regular(action.path);
    if (!source) return io(source.error().number);
    auto copied = copy_hashing(source->get(), folder->fd().get(), "application.hap");
    if (!copied) return std::unexpected(copied.error());
    const fs::path copy = temporary / folder->name() / "application.hap";
    auto record = files::package(copy);
    if (!record) return std::unexpected(record.error());
    if (*copied != action.sha256 || (*record)["sha256"] != action.sha256)
        return fail("file.changed", "安装包已改变，请重新选择并确认。");

    if (auto installed = tool.run({"-t", action.target, "install", copy.string()}, kInstallSeconds);
        !installed)
        return std::unexpected(installed.error());
    const std::string bundle = (*record)["bundle"];
    auto app = tool.app(action.target, bundle);
    if (!app) return std::unexpected(app.error());
    // Compared as integers: nlohmann takes 1.0 for 1.
    auto version = record::u64(app->versionCode);
    if (!version || *version != (*record)["versionCode"].get<std::uint64_t>())
        return fail("hdc.install_unverified", "安装后版本与所选包不一致，请检查手机上的实际状态。");
    return Json{{"application", app->to_json()}, {"message", "应用已安装"}};
}

model::Result<Json> uninstall(const Tool& tool, const Action::Uninstall& action) {
    auto app = tool.app(action.target, action.bundle);
    if (!app) return std::unexpected(app.error());
    const Json& details = app->details;
    auto info = details.find("applicationInfo");
    if (info != details.end() && info->is_object()) {
        auto system = info->find("isSystemApp");
        if (system != info->end() && *system == true)
            return fail("hdc.system_app", "不支持移除系统应用。");
    }
    if (auto removed =
            tool.run({"-t", action.target, "uninstall", action.bundle}, kUninstallSeconds);
        !removed)
        return std::unexpected(removed.error());
    auto listed = tool.apps(action.target);
    if (!listed) return std::unexpected(listed.error());
    if (std::binary_search(listed->begin(), listed->end(), action.bundle))
        return fail("hdc.uninstall_unverified", "应用仍出现在设备列表中，请检查手机上的状态。");
    return Json{{"bundle", action.bundle}, {"message", "应用已卸载"}};
}

model::Result<Json> launch(const Tool& tool, const Action::Launch& action) {
    if (!hdc_data::identifier(action.module) || !hdc_data::identifier(action.ability))
        return fail("request.invalid_params", "应用或组件标识无效。");
    auto app = tool.app(action.target, action.bundle);
    if (!app) return std::unexpected(app.error());
    if (std::none_of(app->abilities.begin(), app->abilities.end(), [&](const auto& ability) {
            return ability.name == action.ability && ability.module == action.module;
        }))
        return fail("hdc.ability_unavailable", "该应用未开放所选启动组件。");
    auto output = tool.shell(action.target, "aa start -b " + action.bundle + " -a " +
                                                action.ability + " -m " + action.module);
    if (!output) return std::unexpected(output.error());
    if (!confirms_success(*output))
        return fail("hdc.launch_unverified", "设备未确认启动成功：" + *output);
    return Json{{"bundle", action.bundle}, {"message", "启动命令已成功执行"}};
}

model::Result<Json> stop(const Tool& tool, const Action::Stop& action) {
    if (!hdc_data::identifier(action.bundle))
        return fail("request.invalid_params", "应用或组件标识无效。");
    if (auto app = tool.app(action.target, action.bundle); !app)
        return std::unexpected(app.error());
    auto output = tool.shell(action.target, "aa force-stop " + action.bundle);
    if (!output) return std::unexpected(output.error());
    if (!confirms_success(*output))
        return fail("hdc.stop_unverified", "设备未确认停止成功：" + *output);
    return Json{{"bundle", action.bundle}, {"message", "应用已强制停止"}};
}

}  // namespace

model::Result<Json> Tool::execute(const Action& action) const {
    const std::string& target = std::visit(
        [](const auto& variant) -> const std::string& { return variant.target; }, action.variant);
    if (auto ready = connected(target); !ready) return std::unexpected(ready.error());
    const Tool& tool = *this;
    return std::visit(
        Overloaded{
            [&](const Action::Install& install_action) { return install(tool, install_action); },
            [&](const Action::Uninstall& uninstall_action) {
                return uninstall(tool, uninstall_action);
            },
            [&](const Action::Launch& launch_action) { return launch(tool, launch_action); },
            [&](const Action::Stop& stop_action) { return stop(tool, stop_action); },
            [&](const Action::Screenshot& shot) {
                return files::screenshot(tool, shot.target, shot.directory);
            },
            [&](const Action::Logs& logs) {
                return files::logs(tool, logs.target, logs.directory);
            },
            [&](const Action::Report& report) {
                return files::report(tool, report.target, report.directory);
            },
            [&](const Action::ExportDebug& debug) {
                return files::export_debug(tool, debug.target, debug.bundle, debug.directory);
            },
        },
        action.variant);
}

}  // namespace hdc
