#include "hdc/tool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/record.h"
#include "base/text.h"
#include "hdc/command.h"
#include "hdc/package.h"

namespace hdc {

namespace {

constexpr std::uint64_t kToolCap = 16 * 1024 * 1024;
constexpr std::size_t kShellOutputLimit = 2 * 1024 * 1024;
constexpr std::uint64_t kShellSeconds = 15;
constexpr std::uint64_t kListSeconds = 10;
// Keeps a time-out in seconds within the range of milliseconds.
constexpr std::uint64_t kLongestSeconds = 100ull * 365 * 24 * 3600;

template <typename T>
model::Result<T> fail(const char* code, const char* message) {
    return std::unexpected(model::Fault::make(code, message));
}

}  // namespace

// Runs the tool through `runner` (`command::run` or `command::run_raw`).
template <typename Runner>
model::Result<std::string> run_tool(const Tool& tool, Runner runner,
                                    const std::vector<std::string>& arguments,
                                    std::uint64_t seconds) {
    static const std::atomic<bool> never{false};
    auto timeout = std::chrono::seconds(std::min(seconds, kLongestSeconds));
    return runner(tool.path, arguments, timeout, tool.cancel ? *tool.cancel : never, kToolCap);
}

model::Result<std::string> Tool::run_output(const std::vector<std::string>& arguments,
                                            std::uint64_t seconds) const {
    return run_tool(*this, command::run, arguments, seconds);
}

model::Result<std::string> Tool::run_raw(const std::vector<std::string>& arguments,
                                         std::uint64_t seconds) const {
    return run_tool(*this, command::run_raw, arguments, seconds);
}

model::Result<std::string> Tool::run(const std::vector<std::string>& arguments,
                                     std::uint64_t seconds) const {
    auto output = run_output(arguments, seconds);
    if (!output) return output;
    if (auto checked = command::check_remote_errors(*output); !checked)
        return std::unexpected(checked.error());
    return output;
}

model::Result<void> Tool::check_target(std::string_view target) {
    if (auto id = hdc_data::target_id(target); !id) return std::unexpected(id.error());
    return {};
}

model::Result<std::string> Tool::shell(std::string_view target, std::string_view command) const {
    if (auto id = hdc_data::target_id(target); !id) return id;
    auto output = run({"-t", std::string(target), "shell", std::string(command)}, kShellSeconds);
    if (output && output->size() > kShellOutputLimit)
        return fail<std::string>("hdc.output_too_large", "设备信息超过支持范围。");
    return output;
}

model::Result<std::vector<hdc_data::Device>> Tool::targets() const {
    auto output = run({"list", "targets", "-v"}, kListSeconds);
    if (!output) return std::unexpected(output.error());
    return hdc_data::devices(*output);
}

model::Result<void> Tool::connected(std::string_view target) const {
    if (auto id = hdc_data::target_id(target); !id) return std::unexpected(id.error());
    auto listed = targets();
    if (!listed) return std::unexpected(listed.error());
    auto device = std::find_if(listed->begin(), listed->end(),
                               [&](const hdc_data::Device& entry) { return entry.id == target; });
    if (device == listed->end())
        return fail<void>("hdc.device_missing", "管理设备已断开，请刷新列表。");
    if (device->state == "Unauthorized")
        return fail<void>("hdc.unauthorized", "请解锁手机并允许这台 Mac 的 USB 调试。");
    if (device->state != "Connected")
        return fail<void>("hdc.device_offline", "管理设备尚未就绪，请检查手机调试连接。");
    return {};
}

model::Result<std::vector<std::string>> Tool::apps(std::string_view target) const {
    auto output = shell(target, "bm dump -a");
    if (!output) return std::unexpected(output.error());
    return hdc_data::apps(*output);
}

model::Result<hdc_data::App> Tool::app(std::string_view target, std::string_view bundle) const {
    if (auto name = hdc_data::identifier(bundle); !name) return std::unexpected(name.error());
    auto output = shell(target, "bm dump -n " + std::string(bundle));
    if (!output) return std::unexpected(output.error());
    return hdc_data::app(*output, bundle);
}

}  // namespace hdc
