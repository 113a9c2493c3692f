#include "hdc/manager.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <type_traits>

#include "base/record.h"
#include "base/text.h"
#include "hdc/command.h"
#include "hdc/package.h"

namespace hdc {

namespace {

using Json = Manager::Json;

model::Fault fault(const char* code, const char* message) {
    return model::Fault::make(code, message);
}

model::Fault unknown_operation() {
    return fault("service.method_not_found", "未知管理操作。");
}

// Served at once, beside an exclusive operation or a job and after a stop.
bool served_at_once(const std::string& method) {
    static constexpr std::string_view kNames[] = {
        "status",     "cancel",     "screenFrame",      "screenInput",       "screenControl",
        "screenSave", "screenStop", "screenWindowStop", "screenWindowStatus"};
    return std::find(std::begin(kNames), std::end(kNames), method) != std::end(kNames);
}

// One row of the capability probe of "inspect": a device command whose output
// names the marker when the device offers the capability.
struct CapabilityProbe {
    const char* capability;
    const char* command;
    const char* marker;
};

constexpr CapabilityProbe kDeviceProbes[] = {
    {"apps", "bm help", "dump"},
    {"launch", "aa help", "start"},
    {"screenshot", "uitest help", "screenCap"},
    {"logs", "hilog -h", "-x"},
};
constexpr std::uint64_t kReportProbeSeconds = 5;

Manager::Work every_action(const Action& action) {
    return [action](const Tool& tool) { return tool.execute(action); };
}

}  // namespace

struct Manager::Job {
    std::shared_ptr<Manager> manager;  // kept alive until the job ends
    std::uint64_t id;
    Tool tool;
    Work work;
    busy::Guard guard;
};

Manager::Settings Manager::Settings::from_environment() {
    Settings settings;
    settings.places = Places::from_environment(kApplications);
    settings.plan = every_action;
    // An empty value names no folder; taken as it is, it would put the file
    // wherever the program happens to run.
    if (const char* data = std::getenv("BRINDLE_DATA_DIR"); data && *data)
        settings.config = std::filesystem::path(data) / kToolsFile;
    return settings;
}

Manager::Manager() : Manager(Settings::from_environment()) {}

Manager::Manager(Settings settings) : settings_(std::move(settings)) {
    if (settings_.config) tool_path_ = remembered_tool(*settings_.config);
    if (!tool_path_) tool_path_ = discover(settings_.places);
}

model::Result<Json> Manager::call(const std::string& method, const Json& params) {
    if (method == "status") return status();
    if (method == "cancel") return cancel(params);
    if (method == "screenWindowStop") return window_.stop();
    if (method == "screenWindowStatus") return window_.status();
    if (served_at_once(method)) return screen_call(method, params);

    auto guard = busy::Guard::take(busy_);
    if (!guard) return std::unexpected(fault("hdc.busy", "上一项管理操作尚未结束。"));
    if (!admit()) return std::unexpected(fault("device.stopping", "管理连接正在关闭。"));
    if (method == "start") return start(params, std::move(*guard));
    return exclusive(method, params);
}

bool Manager::admit() {
    std::lock_guard lock(flags_lock_);
    // Once stopping, `cancel_` stays raised: only this clears it, and not then.
    if (stopping_) return false;
    cancel_->store(false);
    return true;
}

void Manager::stop() {
    {
        std::lock_guard lock(flags_lock_);
        stopping_ = true;
        cancel_->store(true);
    }
    (void)window_.stop();
    (void)screen_.close(std::nullopt);
}

model::Result<Tool> Manager::tool() {
    std::optional<std::filesystem::path> selected;
    {
        std::lock_guard lock(tool_lock_);
        selected = tool_path_;
    }
    if (!selected || !executable(*selected))
        return std::unexpected(fault(
            "hdc.not_configured", "请先选择 Corvane Studio 或官方 Command Line Tools 中的 hdc。"));
    return Tool{*selected, cancel_};
}

model::Result<Tool> Manager::tool_for(const std::string& target) {
    auto selected = tool();
    if (!selected) return selected;
    if (auto connected = selected->connected(target); !connected)
        return std::unexpected(connected.error());
    return selected;
}

model::Result<Json> Manager::exclusive(const std::string& method, const Json& params) {
    if (method == "tool") return tool_status();
    if (method == "configure") return configure(params);
    if (method == "devices") return devices();
    if (method == "apps") return apps(params);
    if (method == "app") return app(params);
    if (method == "package") return package(params);
    if (method == "inspect") return inspect(params);
    if (method == "screenStart") return screen_start(params);
    if (method == "screenWindowOpen") return window_open(params);
    return std::unexpected(unknown_operation());
}

model::Result<Json> Manager::screen_start(const Json& params) {
    auto target = parse<Target>(params);
    if (!target) return std::unexpected(target.error());
    auto selected = tool();
    if (!selected) return std::unexpected(selected.error());
    return screen_.start(*selected, target->target);
}

model::Result<Json> Manager::screen_call(const std::string& method, const Json& params) {
    // Reads the method's record, then runs the operation on it.
    auto with = [&params]<typename Record>(std::type_identity<Record>, auto operation)
        -> model::Result<Json> {
        auto record = Record::from_json(params);
        if (!record) return std::unexpected(record.error());
        return operation(*record);
    };
    if (method == "screenFrame")
        return with(std::type_identity<screen::FrameRequest>(),
                    [this](const auto& r) { return screen_.frame(r.session, r.after); });
    if (method == "screenInput")
        return with(std::type_identity<screen::Event>(),
                    [this](const auto& r) { return screen_.input(r); });
    if (method == "screenControl")
        return with(std::type_identity<screen::Control>(),
                    [this](const auto& r) { return screen_.control(r); });
    if (method == "screenSave")
        return with(std::type_identity<screen::Save>(),
                    [this](const auto& r) { return screen_.save(r); });
    if (method == "screenStop")
        return with(std::type_identity<screen::Id>(),
                    [this](const auto& r) { return screen_.close(r.session); });
    return std::unexpected(unknown_operation());
}

model::Result<Json> Manager::status() {
    bool busy = busy_->load(std::memory_order_acquire);
    std::lock_guard lock(job_lock_);
    return Json{{"busy", busy}, {"job", job_}};
}

model::Result<Json> Manager::cancel(const Json& params) {
    // An integer of 0 or more, written without fraction or exponent.
    std::optional<std::uint64_t> id;
    if (auto member = record::member(params, "id"))
        if (auto number = record::u64(**member)) id = *number;
    if (!id) return std::unexpected(fault("request.invalid_params", "缺少任务标识。"));
    std::lock_guard lock(job_lock_);
    if (!job_.is_object() || job_.at("id") != *id)
        return std::unexpected(fault("operation.not_found", "任务已不存在。"));
    bool running = job_.at("state") == "running";
    // Under the job lock: the job cannot have written its final record yet.
    if (running) cancel_->store(true);
    return Json{{"requested", running}};
}

model::Result<Json> Manager::tool_status() {
    std::optional<std::filesystem::path> selected;
    {
        std::lock_guard lock(tool_lock_);
        // Discovery only examines the file system, so the lock is held through it.
        if (!tool_path_) tool_path_ = discover(settings_.places);
        selected = tool_path_;
    }
    if (!selected) return Json{{"available", false}};
    Json result{{"available", false}, {"path", selected->string()}};
    if (!executable(*selected)) {
        result["reason"] = "此前选择的 HDC 已移动、删除或不可执行，请重新选择。";
        return result;
    }
    auto version = tool_version(*selected, *cancel_);
    if (!version) {
        result["reason"] = "HDC 无法运行：" + version.error().message +
                           " 请检查下载版本与同目录依赖文件，或重新选择工具。";
        return result;
    }
    result["available"] = true;
    result["version"] = *version;
    return result;
}

model::Result<Json> Manager::configure(const Json& params) {
    auto chosen = parse<LocalPath>(params);
    if (!chosen) return std::unexpected(chosen.error());
    auto selected = selected_tool(chosen->path);
    if (!selected)
        return std::unexpected(
            fault("hdc.invalid_tool",
                  "未找到可执行的 HDC。请先完整解压官方 Command Line Tools，"
                  "选择其目录或 toolchains 中的 hdc 文件；不能选择 ZIP 压缩包。"));
    // The file and the host hold text: a path that is no UTF-8 text cannot be
    // remembered as it is.
    if (!text::valid_utf8(selected->string()))
        return std::unexpected(fault("hdc.invalid_tool",
                                     "所选 HDC 的路径含有无法识别的字符，请将工具移到名称只含常规"
                                     "字符的文件夹后重新选择。"));
    auto version = tool_version(*selected, *cancel_);
    if (!version) return std::unexpected(version.error());
    if (settings_.config)
        if (auto saved = remember_tool(*settings_.config, *selected); !saved)
            return std::unexpected(saved.error());
    {
        std::lock_guard lock(tool_lock_);
        tool_path_ = *selected;
    }
    return Json{{"available", true}, {"path", selected->string()}, {"version", *version}};
}

model::Result<Json> Manager::devices() {
    auto selected = tool();
    if (!selected) return std::unexpected(selected.error());
    auto listed = selected->targets();
    if (!listed) return std::unexpected(listed.error());
    Json devices = Json::array();
    for (const auto& device : *listed) devices.push_back(device.to_json());
    return Json{{"devices", std::move(devices)}};
}

model::Result<Json> Manager::apps(const Json& params) {
    auto target = parse<Target>(params);
    if (!target) return std::unexpected(target.error());
    auto selected = tool_for(target->target);
    if (!selected) return std::unexpected(selected.error());
    auto bundles = selected->apps(target->target);
    if (!bundles) return std::unexpected(bundles.error());
    return Json{{"apps", *bundles}};
}

model::Result<Json> Manager::app(const Json& params) {
    auto application = parse<Application>(params);
    if (!application) return std::unexpected(application.error());
    auto selected = tool_for(application->target);
    if (!selected) return std::unexpected(selected.error());
    auto details = selected->app(application->target, application->bundle);
    if (!details) return std::unexpected(details.error());
    return details->to_json();
}

model::Result<Json> Manager::package(const Json& params) {
    auto chosen = parse<LocalPath>(params);
    if (!chosen) return std::unexpected(chosen.error());
    return files::package(chosen->path);
}

model::Result<Json> Manager::inspect(const Json& params) {
    auto target = parse<Target>(params);
    if (!target) return std::unexpected(target.error());
    auto selected = tool_for(target->target);
    if (!selected) return std::unexpected(selected.error());

    // A probe's fault becomes its reason; none ends the method.
    Json capabilities = Json::object();
    for (const auto& probe : kDeviceProbes) {
        auto output = selected->shell(target->target, probe.command);
        bool available = output && output->find(probe.marker) != std::string::npos;
        std::string reason = !output     ? output.error().message
                             : available ? ""
                                         : "设备工具未声明此能力";
        capabilities[probe.capability] = Json{{"available", available}, {"reason", reason}};
    }
    Json info;
    if (auto base = selected->shell(target->target, "hidumper -c base"); !base)
        info = Json{{"available", false}, {"reason", base.error().message}};
    else if (text::trim(*base).empty())
        info = Json{{"available", false}, {"reason", "设备未返回基本信息"}};
    else
        info = Json{{"available", true}, {"text", *base}};
    auto help = selected->run({"-h", "verbose"}, kReportProbeSeconds);
    bool report = help && help->find("bugreport") != std::string::npos;
    capabilities["report"] = Json{{"available", report}, {"reason", ""}};
    return Json{{"target", target->target}, {"capabilities", capabilities}, {"info", info}};
}

model::Result<Json> Manager::start(const Json& params, busy::Guard guard) {
    auto action = parse<Action>(params);
    if (!action) return std::unexpected(action.error());
    Work work = settings_.plan ? settings_.plan(*action) : Work();
    if (!work) return std::unexpected(unknown_operation());
    auto selected = tool();
    if (!selected) return std::unexpected(selected.error());
    auto self = weak_from_this().lock();
    if (!self) return std::unexpected(fault("hdc.job_failed", "无法启动后台任务，请稍后重试。"));

    std::uint64_t id = next_job_id_.fetch_add(1);
    {
        std::lock_guard lock(job_lock_);
        job_ = Json{{"id", id}, {"kind", value_kind(*action)}, {"state", "running"}};
    }
    auto job = std::make_shared<Job>(
        Job{std::move(self), id, std::move(*selected), std::move(work), std::move(guard)});
    try {
        // Detached by design: nobody waits for a job. `stop` raises the cancel
        // flag and the job ends on its own; its reference keeps the manager alive.
        std::thread([job] { run_job(*job); }).detach();
    } catch (const std::system_error&) {
        // The id is used; the record ends "failed" before the busy flag is released
        // with the last reference to `job`.
        auto failed = fault("hdc.job_failed", "无法启动后台任务，请稍后重试。");
        finish(id, std::unexpected(failed));
        return std::unexpected(failed);
    }
    return Json{{"id", id}};
}

model::Result<Json> Manager::window_open(const Json& params) {
    // The tool first: without one, unreadable params answer "hdc.not_configured".
    auto selected = tool();
    if (!selected) return std::unexpected(selected.error());
    auto open = screen_window::Open::parse(params);
    if (!open) return std::unexpected(open.error());
    return window_.open(std::move(*selected), *open);
}

void Manager::run_job(Job& job) {
    job.manager->finish(job.id, job.work(job.tool));
    // The final record is written before the flag is released: whoever sees the
    // flag clear after a job sees that job's final record.
    job.guard.end();
}

void Manager::finish(std::uint64_t id, const model::Result<Json>& outcome) {
    Json record{{"id", id}};
    if (outcome) {
        record["state"] = "completed";
        record["result"] = *outcome;
    } else {
        record["state"] = outcome.error().code == "operation.cancelled" ? "cancelled" : "failed";
        record["error"] = outcome.error().to_json();
    }
    std::lock_guard lock(job_lock_);
    job_ = std::move(record);
}

}  // namespace hdc
