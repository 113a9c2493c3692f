// The administration manager against the fake device tool: tool selection and
// configuration, the busy and cancel flags, jobs and the stop.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "file_size_limit.h"
#include "hdc/manager.h"
#include "hdc_phone.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::FileSizeLimit;
using test_support::TempFolder;

// Resolved to the real path, because the manager answers with real paths and the tests compare
// them as text.
const fs::path kFake = fs::canonical(fake_hdc::Phone::kTool);
const std::string kVersion = "Ver: 3.1.0a";

// A result as compact JSON, a fault as "code: message".
std::string shown(const model::Result<Json>& result) {
    // Object keys are kept sorted, so the expected strings in this file list them alphabetically,
    // whatever order the manager filled them in.
    return result ? jsonio::dump(*result) : result.error().text();
}

// `faults` maps a command, such as "-v" or "sleep", to how the fake tool should misbehave: another
// answer, an exit code or a delay.
Json phone_state(Json faults = Json::object()) {
    return {{"devices", {{{"id", "SER1"}, {"transport", "USB"}, {"state", "Connected"}}}},
            {"apps", {{"com.example.demo", fake_hdc::demo_app_details()}}},
            {"faults", std::move(faults)}};
}

// In these tests a "logs" action runs its `directory` as a device command line
// and answers {"output"}; a "stop" action waits at the gate and answers
// {"bundle"} without running anything. Other kinds do not exist.
struct Jobs {
    // Must stay above `gate`, whose initializer calls it; members are initialized in the order of
    // their declaration.
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();

    hdc::Manager::Plan plan() const {
        // Captures a copy of the shared future, so the plan keeps no pointer to this struct.
        return [gate = gate](const hdc::Action& action) -> hdc::Manager::Work {
            if (auto* logs = std::get_if<hdc::Action::Logs>(&action.variant))
                return [logs = *logs](const hdc::Tool& tool) -> model::Result<Json> {
                    auto output = tool.shell(logs.target, logs.directory);
                    if (!output) return std::unexpected(output.error());
                    return Json{{"output", *output}};
                };
            if (auto* stop = std::get_if<hdc::Action::Stop>(&action.variant))
                return [gate, bundle = stop->bundle](const hdc::Tool&) -> model::Result<Json> {
                    // This wait does not look at the cancel flag, so the job completes even when a
                    // cancel was requested. ACancelRequestOutlives... depends on that.
                    gate.wait();
                    return Json{{"bundle", bundle}};
                };
            // An empty function means that the kind has no work, and "start" answers it with
            // "service.method_not_found".
            return {};
        };
    }
};

class ManagerTest : public ::testing::Test {
  protected:
    TempFolder root;
    // A phone is made for each test before its body runs, so a manager has one to talk to from the
    // start.
    fake_hdc::Phone phone{phone_state()};
    Jobs jobs;

    // The fake tool on PATH unless `found` is false; the configuration file in
    // the data folder when `remembered` is true.
    hdc::Manager::Settings settings(bool found = true, bool remembered = true) {
        hdc::Manager::Settings settings;
        // Without this path the manager has nowhere to remember a tool, and a selection ends with
        // the process.
        if (remembered) settings.config = root / "data" / hdc::kToolsFile;
        settings.places.search_path = found ? kFake.parent_path().string() : "";
        // Points at a folder that no test creates, so a tool installed on the machine running the
        // tests is not found by accident.
        settings.places.applications = root / "apps";
        settings.plan = jobs.plan();
        return settings;
    }
    // Each call builds a new manager. Tests use a second one to see what survives in the
    // configuration file.
    std::shared_ptr<hdc::Manager> manager(bool found = true, bool remembered = true) {
        return std::make_shared<hdc::Manager>(settings(found, remembered));
    }

    // A copy of the fake tool at `relative` below the root.
    fs::path copy_tool(const fs::path& relative) {
        fs::create_directories((root / relative).parent_path());
        // The copy keeps the permissions of the original and so remains executable.
        fs::copy_file(kFake, root / relative);
        return root / relative;
    }
    // Gives an empty string when the file does not exist, so a missing configuration shows up as a
    // failed comparison.
    std::string config_text() {
        std::ifstream in(root / "data" / hdc::kToolsFile, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

std::string call(hdc::Manager& manager, const std::string& method, const Json& params = {}) {
    // An omitted argument arrives as null and is sent as an empty object. A test that wants to
    // send null itself has to use Manager::call.
    return shown(manager.call(method, params.is_null() ? Json::object() : params));
}

// The final record of the job that runs now.
Json final_record(hdc::Manager& manager) {
    // Polls "status", which is answered while a job runs. After 20 seconds it returns a plain
    // string that matches no record, so a stuck job fails the test instead of hanging it.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;;) {
        auto status = manager.call("status", Json::object());
        if (!status->at("busy")) return status->at("job");
        if (std::chrono::steady_clock::now() > deadline) return "still running";
        std::this_thread::sleep_for(2ms);
    }
}

// Quotes and escapes the path just as it appears inside a JSON answer.
std::string path_text(const fs::path& path) {
    return jsonio::dump(path.string());
}

TEST_F(ManagerTest, ToolAnswersInFourShapes) {
    EXPECT_EQ(call(*manager(false), "tool"), R"({"available":false})");
    EXPECT_EQ(call(*manager(), "tool"), R"({"available":true,"path":)" + path_text(kFake) +
                                            R"(,"version":")" + kVersion + R"("})");

    // The tool is found but cannot run. The answer then keeps the path and quotes the tool's own
    // output in the reason.
    phone.write(phone_state({{"-v", {{"answer", "dyld: missing library"}, {"exit", 1}}}}));
    EXPECT_EQ(
        call(*manager(), "tool"),
        R"({"available":false,"path":)" + path_text(kFake) +
            R"(,"reason":"HDC 无法运行：dyld: missing library 请检查下载版本与同目录依赖文件，或重新选择工具。"})");
    // Restores a working tool, since "configure" below runs it to read the version.
    phone.write(phone_state());

    // Remembered, then deleted: no new discovery, though PATH holds a tool.
    const fs::path copy = copy_tool("tools/hdc");
    ASSERT_EQ(
        call(*manager(), "configure", {{"path", copy.string()}}),
        R"({"available":true,"path":)" + path_text(copy) + R"(,"version":")" + kVersion + R"("})");
    // Created while the file still exists, so the loss has to be noticed when "tool" is called and
    // not only when the configuration is loaded.
    auto moved = manager();
    fs::remove(copy);
    EXPECT_EQ(call(*moved, "tool"),
              R"({"available":false,"path":)" + path_text(copy) +
                  R"(,"reason":"此前选择的 HDC 已移动、删除或不可执行，请重新选择。"})");
    const std::string not_configured =
        "hdc.not_configured: 请先选择 Corvane Studio 或官方 Command Line Tools 中的 hdc。";
    // Operations that need the device give this general answer; only "tool" explains what happened
    // to the remembered file.
    EXPECT_EQ(call(*moved, "devices"), not_configured);
    EXPECT_EQ(call(*moved, "apps", {{"target", "SER1"}}), not_configured);
}

TEST_F(ManagerTest, ConfigureRemembersTheRealPathForTheNextManager) {
    copy_tool("sdk/toolchains/hdc-5.0");
    // The usual name is a link to a versioned file. "configure" receives the top folder, finds the
    // link below it and must store the target.
    fs::create_symlink(root / "sdk/toolchains/hdc-5.0", root / "sdk/toolchains/hdc");
    // Nothing is on the search path, so the tool can come only from "configure" and, for the
    // second manager below, from the file.
    auto first = manager(false);
    EXPECT_EQ(call(*first, "configure", {{"path", (root / "sdk").string()}}),
              R"({"available":true,"path":)" + path_text(root / "sdk/toolchains/hdc-5.0") +
                  R"(,"version":")" + kVersion + R"("})");
    EXPECT_EQ(config_text(), R"({"hdcPath":)" + path_text(root / "sdk/toolchains/hdc-5.0") + "}");
    EXPECT_EQ(first->tool()->path, root / "sdk/toolchains/hdc-5.0");
    EXPECT_EQ(manager(false)->tool()->path, root / "sdk/toolchains/hdc-5.0");
}

TEST_F(ManagerTest, ConfigureWithoutDataFolderLastsOnlyForTheProcess) {
    const fs::path copy = copy_tool("tools/hdc");
    auto first = manager(false, false);
    EXPECT_TRUE(first->call("configure", {{"path", copy.string()}}));
    // The selection works in this manager although nothing was written, and the new manager at the
    // end knows nothing of it.
    EXPECT_EQ(first->tool()->path, copy);
    EXPECT_FALSE(fs::exists(root / "data"));
    EXPECT_EQ(call(*manager(false, false), "tool"), R"({"available":false})");
}

TEST_F(ManagerTest, AFailedConfigureChangesNeitherTheFileNorTheSelection) {
    const fs::path old_tool = copy_tool("old/hdc");
    // The long name makes the new configuration too big for the limit of 40 bytes: 14 characters
    // of JSON around at least 32 of path make 46, before the root folder is counted.
    const fs::path new_tool = copy_tool("new-tools-with-a-longer-name/hdc");
    auto configured = manager(false);
    ASSERT_TRUE(configured->call("configure", {{"path", old_tool.string()}}));
    // Kept to show that a failed attempt leaves the file as it was, byte for byte.
    const std::string old_text = config_text();

    struct Case {
        const char* name;
        Json params;
        Json faults;       // of the fake tool
        rlim_t file_size;  // 0: no limit
        std::string answer;
    };
    const Case cases[] = {
        {"NoToolThere",
         {{"path", root.path().string()}},
         {},
         0,
         "hdc.invalid_tool: 未找到可执行的 HDC。请先完整解压官方 Command Line Tools，选择其目录或 "
         "toolchains 中的 hdc 文件；不能选择 ZIP 压缩包。"},
        {"NotATool",
         {{"path", new_tool.string()}},
         {{"-v", {{"answer", "usage: x\n"}}}},
         0,
         "hdc.invalid_tool: 所选工具没有返回 HDC 版本信息。"},
        {"ParamsUnreadable", {{"path", 1}}, {}, 0, "request.invalid_params: 管理操作参数无效。"},
        // Large enough for the fake tool's logs, too small for the configuration.
        {"WriteFails", {{"path", new_tool.string()}}, {}, 40, model::Fault::io(EFBIG).text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new phone each time: the fake tool's logs start empty, within the limit.
        fake_hdc::Phone fresh(phone_state(c.faults));
        std::optional<FileSizeLimit> limit;
        // The limit is set only after the phone has written its state, and it spans the single
        // call.
        if (c.file_size) limit.emplace(c.file_size);
        EXPECT_EQ(call(*configured, "configure", c.params), c.answer);
        // Lifted before anything else is written, such as the state of the next case's phone.
        limit.reset();
        EXPECT_EQ(config_text(), old_text);
        EXPECT_EQ(configured->tool()->path, old_tool);
        // One entry means that the configuration stands alone: the failed write left no temporary
        // file beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "data"), fs::directory_iterator()),
                  1);
    }
}

TEST_F(ManagerTest, InspectTurnsProbeFailuresIntoReasons) {
    struct Case {
        const char* name;
        Json faults;
        // Rows given here replace the default ones whole, reason included, so a case lists only
        // what differs.
        Json capabilities;  // the rows that differ from all available
        // Null stands for the normal answer, which the loop reads from the fake tool.
        Json info;
    };
    const Json available = {{"available", true}, {"reason", ""}};
    const Json undeclared = {{"available", false}, {"reason", "设备工具未声明此能力"}};
    // The reasons follow the kind of failure. A help text that runs but lacks its marker gives a
    // fixed sentence for "launch" and an empty reason for "report", while a failed probe passes on
    // its whole output. Base information that is only white space counts as missing. In the last
    // case it fails outright and leaves all capabilities available.
    const Case cases[] = {
        {"AllOffered", {}, Json::object(), nullptr},
        {"ProbesFailOrLackTheirMarker",
         {{"aa help", {{"answer", "usage: aa\n"}}},
          {"uitest help", {{"stdout", "Error: daemon not running\n"}}},
          {"hilog -h", {{"exit", 1}, {"answer", "hilog gone"}}},
          {"-h verbose", {{"answer", "usage: hdc\n"}}},
          {"hidumper -c base", {{"answer", " \n\t\n"}}}},
         {{"launch", undeclared},
          {"screenshot",
           {{"available", false},
            {"reason",
             "usage: uitest <command> [options]\n  help          print this help\n"
             "  screenCap     capture the screen\n  uiInput       inject an input\n"
             "  start-daemon  start the test daemon\nError: daemon not running\n"}}},
          {"logs", {{"available", false}, {"reason", "hilog gone"}}},
          {"report", {{"available", false}, {"reason", ""}}}},
         {{"available", false}, {"reason", "设备未返回基本信息"}}},
        {"BaseInfoFails",
         {{"hidumper -c base", {{"answer", "[Fail]no service\n"}}}},
         Json::object(),
         {{"available", false}, {"reason", "[Fail]no service\n"}}},
    };
    // One manager serves all cases while the phone changes under it, so an answer remembered from
    // an earlier case would be caught.
    auto inspector = manager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phone.write(phone_state(c.faults));
        Json capabilities = {{"apps", available},
                             {"launch", available},
                             {"screenshot", available},
                             {"logs", available},
                             {"report", available}};
        capabilities.update(c.capabilities);
        Json info = c.info;
        if (info.is_null()) {
            // Asks the same phone directly, so the expected text follows the fake tool and need
            // not be repeated here.
            auto base = hdc::Tool{kFake, nullptr}.shell("SER1", "hidumper -c base");
            info = {{"available", true}, {"text", *base}};
        }
        EXPECT_EQ(
            call(*inspector, "inspect", {{"target", "SER1"}}),
            jsonio::dump({{"target", "SER1"}, {"capabilities", capabilities}, {"info", info}}));
    }
}

TEST_F(ManagerTest, CancelNeedsTheLastJobsId) {
    auto idle = manager();
    EXPECT_EQ(call(*idle, "status"), R"({"busy":false,"job":null})");
    // With no job so far, a well-formed id is still unknown. This differs from the malformed ids
    // below, which are faults of the request.
    EXPECT_EQ(call(*idle, "cancel", {{"id", 1}}), "operation.not_found: 任务已不存在。");
    // Only a non-negative integer is accepted. 1.0 and 1e0 equal one but are parsed as floating
    // point, and the last number is 2 to the 64th, one more than an unsigned 64-bit value can
    // hold, so it is read as floating point too.
    for (const char* params :
         {R"({"id":"1"})", R"({"id":-1})", R"({"id":1.5})", R"({"id":1.0})", R"({"id":1e0})",
          R"({"id":null})", R"({"other":1})", "[1]", "null", R"({"id":18446744073709551616})"}) {
        SCOPED_TRACE(params);
        // Goes past the `call` helper, which would turn the null case into an empty object.
        EXPECT_EQ(shown(idle->call("cancel", Json::parse(params))),
                  "request.invalid_params: 缺少任务标识。");
    }
}

TEST_F(ManagerTest, JobsEndInTheirRecord) {
    struct Case {
        const char* name;
        // Sent as the action's directory, which the plan in Jobs runs as a command on the device.
        const char* command;
        Json record;  // without "id"
    };
    const Case cases[] = {
        {"Completed",
         "hilog -h",
         {{"state", "completed"},
          {"result",
           {{"output",
             "Usage:\n-h --help\n  Show all help information.\n-x --exit\n"
             "  Non-block read the log and exit.\n"}}}}},
        {"Failed",
         "frobnicate",
         {{"state", "failed"},
          {"error",
           {{"code", "hdc.command_failed"},
            {"message", "sh: frobnicate: not found\n"},
            {"retryable", false}}}}},
    };
    auto jobs_manager = manager();
    // Ids begin at 1 and rise by one, and both jobs run in one manager. The second case therefore
    // shows id 2, and shows that a finished job lets the next one start.
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(*jobs_manager, "start",
                       {{"kind", "logs"}, {"target", "SER1"}, {"directory", c.command}}),
                  jsonio::dump({{"id", ++id}}));
        // The final record has no "kind", unlike the one seen while a job is running.
        Json record = c.record;
        record["id"] = id;
        EXPECT_EQ(final_record(*jobs_manager), record);
    }
}

TEST_F(ManagerTest, ARunningJobHoldsTheFlagUntilCancelled) {
    // Longer than the 20 seconds final_record allows, so the test can pass only if the cancel
    // really ends the command.
    phone.write(phone_state({{"sleep", {{"delay_ms", 60000}}}}));
    auto busy = manager();
    const Json sleeping = {{"kind", "logs"}, {"target", "SER1"}, {"directory", "sleep"}};
    ASSERT_EQ(call(*busy, "start", sleeping), R"({"id":1})");
    EXPECT_EQ(call(*busy, "status"),
              R"({"busy":true,"job":{"id":1,"kind":"logs","state":"running"}})");
    // Even the unknown name "nope" is answered as busy, so the flag is tried before the method is
    // looked up.
    for (const char* method : {"tool", "devices", "start", "configure", "nope", "screenStart"})
        EXPECT_EQ(call(*busy, method, sleeping), "hdc.busy: 上一项管理操作尚未结束。") << method;
    // Served at once beside a job: the in-panel screen methods and the viewer
    // window's stop and status.
    EXPECT_EQ(call(*busy, "screenFrame", {{"session", 1}, {"after", 0}}),
              "screen.closed: 投屏已停止，请重新开始。");
    EXPECT_EQ(call(*busy, "screenStop", {{"session", 1}}), R"({"stopped":true})");
    EXPECT_EQ(call(*busy, "screenWindowStatus"), R"({"active":false})");
    // A wrong id must not disturb the running job.
    EXPECT_EQ(call(*busy, "cancel", {{"id", 2}}), "operation.not_found: 任务已不存在。");

    while (phone.invocations().empty()) std::this_thread::sleep_for(1ms);
    // Sent once the phone has recorded the command, so this cancels a command in progress rather
    // than a job that has yet to start one.
    EXPECT_EQ(call(*busy, "cancel", {{"id", 1}}), R"({"requested":true})");
    EXPECT_EQ(final_record(*busy),
              (Json{{"id", 1},
                    {"state", "cancelled"},
                    {"error",
                     {{"code", "operation.cancelled"},
                      {"message", "操作已取消；设备端已完成的更改不会自动撤销。"},
                      {"retryable", false}}}}));
    // The last job's id stays known after its end, so the answer is false and not a fault: there
    // was nothing left to stop.
    EXPECT_EQ(call(*busy, "cancel", {{"id", 1}}), R"({"requested":false})");
}

TEST_F(ManagerTest, ACancelRequestOutlivesAJobThatFinishesUntilTheNextOperation) {
    auto finishing = manager();
    // This job waits at the gate, which gives the test time to cancel it before it finishes.
    ASSERT_EQ(call(*finishing, "start", {{"kind", "stop"}, {"target", "SER1"}, {"bundle", "b"}}),
              R"({"id":1})");
    EXPECT_EQ(call(*finishing, "cancel", {{"id", 1}}), R"({"requested":true})");
    // Opens the gate only after the cancel was accepted, which fixes the order of the two events.
    // The work ignores the flag and ends as completed.
    jobs.opened.set_value();
    EXPECT_EQ(final_record(*finishing)["state"], "completed");
    // The flag belongs to the manager and not to one job, so the request is still visible here
    // through a newly fetched tool.
    EXPECT_TRUE(finishing->tool()->cancel->load());
    // An unknown name still takes the flag, and so clears the request.
    EXPECT_EQ(call(*finishing, "nope"), "service.method_not_found: 未知管理操作。");
    EXPECT_FALSE(finishing->tool()->cancel->load());
}

TEST_F(ManagerTest, AFailedStartUsesNoId) {
    auto later = manager(false);
    const Json logs = {{"kind", "logs"}, {"target", "SER1"}, {"directory", "hilog -h"}};
    // Three different refusals follow: no tool selected, a known kind without work, and a kind
    // that does not parse because names are case-sensitive. The second is refused for its kind
    // although no tool is selected either.
    EXPECT_EQ(call(*later, "start", logs),
              "hdc.not_configured: 请先选择 Corvane Studio 或官方 Command Line Tools 中的 hdc。");
    EXPECT_EQ(call(*later, "start", {{"kind", "uninstall"}, {"target", "SER1"}, {"bundle", "b"}}),
              "service.method_not_found: 未知管理操作。");
    EXPECT_EQ(call(*later, "start", {{"kind", "Logs"}, {"target", "SER1"}, {"directory", "x"}}),
              "request.invalid_params: 管理操作参数无效。");
    EXPECT_EQ(call(*later, "status"), R"({"busy":false,"job":null})");
    ASSERT_TRUE(later->call("configure", {{"path", kFake.string()}}));
    // The first job that really starts gets id 1, so the refused attempts used up no number.
    EXPECT_EQ(call(*later, "start", logs), R"({"id":1})");
    EXPECT_EQ(final_record(*later)["state"], "completed");
}

TEST_F(ManagerTest, ThisBuildPlansEveryKind) {
    // Takes the plan of the real program instead of the one in Jobs.
    auto plan = hdc::Manager::Settings::from_environment().plan;
    // The number is how many text fields follow the kind.
    for (auto [kind, fields] :
         {std::pair{"install", 3}, std::pair{"uninstall", 2}, std::pair{"launch", 4},
          std::pair{"stop", 2}, std::pair{"screenshot", 2}, std::pair{"logs", 2},
          std::pair{"report", 2}, std::pair{"exportDebug", 3}}) {
        // An action can also be written as an array with the kind first and its fields by
        // position: "stop" with 2 becomes ["stop","x","x"].
        Json action = Json::array({kind});
        for (int i = 0; i < fields; ++i) action.push_back("x");
        auto parsed = hdc::parse<hdc::Action>(action);
        ASSERT_TRUE(parsed) << kind;
        // Checks only that there is work for the kind. The work is not run, so the placeholder
        // fields reach no device.
        EXPECT_TRUE(plan(*parsed)) << kind;
    }
}

TEST_F(ManagerTest, PackageReadsTheChosenFile) {
    auto product = manager();
    // A path that yields no usable package and a path of the wrong type end in different codes:
    // the first concerns the file, the second the request.
    EXPECT_EQ(call(*product, "package", {{"path", "/a.hap"}}),
              "hdc.invalid_package: 请选择已签名的 .hap 安装包。");
    EXPECT_EQ(call(*product, "package", {{"path", 1}}),
              "request.invalid_params: 管理操作参数无效。");
}

TEST_F(ManagerTest, StopRefusesExclusiveWorkAndEndsTheRunningCommand) {
    // The delay outlasts the wait in final_record, so a job that has ended by then was cut short
    // by the stop.
    phone.write(phone_state({{"sleep", {{"delay_ms", 60000}}}}));
    auto stopping = manager();
    ASSERT_EQ(
        call(*stopping, "start", {{"kind", "logs"}, {"target", "SER1"}, {"directory", "sleep"}}),
        R"({"id":1})");
    while (phone.invocations().empty()) std::this_thread::sleep_for(1ms);
    // The command is known to be running at this point, so the stop has something to end.
    stopping->stop();
    (void)final_record(*stopping);
    // The manager is idle again, yet refuses. Stopping is a lasting state and is reported ahead of
    // an unknown method name.
    for (const char* method : {"tool", "devices", "start", "nope"})
        EXPECT_EQ(call(*stopping, method), "device.stopping: 管理连接正在关闭。") << method;
    // Status is still served after the stop, and the interrupted job keeps its record as
    // cancelled.
    EXPECT_EQ(
        call(*stopping, "status"),
        R"({"busy":false,"job":{"error":{"code":"operation.cancelled","message":"操作已取消；设备端已完成的更改不会自动撤销。","retryable":false},"id":1,"state":"cancelled"}})");
    // The refused calls above must not have cleared the flag, as an admitted operation would. A
    // second stop changes nothing.
    EXPECT_TRUE(stopping->tool()->cancel->load());
    stopping->stop();
    EXPECT_TRUE(stopping->tool()->cancel->load());
}

// An operation admitted while another thread stops the manager must never run
// with the cancel flag cleared: whichever comes first, the flag ends raised.
TEST_F(ManagerTest, AnOperationBesideAStopNeverRunsWithCancelCleared) {
    constexpr int kRounds = 20000;
    // Each round needs its own manager, because a stopped one does not become usable again. All
    // are built beforehand, so that the rounds contain little besides the race.
    std::vector<std::shared_ptr<hdc::Manager>> managers;
    hdc::Manager::Settings racing = settings(true, false);
    for (int round = 0; round < kRounds; ++round)
        managers.push_back(std::make_shared<hdc::Manager>(racing));

    // Starts below the first round number, so neither thread begins before round 0 is released.
    std::atomic<int> go{-1};
    std::atomic<int> done{0};
    // The waits give their core away: on a busy machine a spinning waiter
    // would take the time of the very thread it waits for.
    auto racer = [&](auto operation) {
        // Both threads walk through the same managers in step: wait for the round, run one
        // operation on its manager, report it.
        for (int round = 0; round < kRounds; ++round) {
            while (go.load() < round) std::this_thread::yield();
            operation(*managers[round]);
            done.fetch_add(1);
        }
    };
    int cleared = 0;
    {
        // An unknown method is the cheapest operation that takes the busy flag and so clears an
        // earlier cancel. If the stop comes first the call is refused; if it comes second, it must
        // raise the flag again.
        std::jthread admitted(racer, [](hdc::Manager& m) { (void)m.call("nope", Json::object()); });
        std::jthread stopper(racer, [](hdc::Manager& m) { m.stop(); });
        for (int round = 0; round < kRounds; ++round) {
            // Releases both threads at once. The wait below ends when the count reaches two per
            // round, 2 after round 0 and 4 after round 1, so the flag is read only when both
            // operations are over.
            go.store(round);
            while (done.load() < 2 * (round + 1)) std::this_thread::yield();
            // Adds one for each manager whose flag ended up lowered. The threads are joined at the
            // end of this block, before the sum is checked.
            cleared += !managers[round]->tool()->cancel->load();
        }
    }
    EXPECT_EQ(cleared, 0) << "rounds of " << kRounds;
}

}  // namespace

TEST_F(ManagerTest, WindowMethodsAnswerWithoutAViewer) {
    // The parameter is not even an object, but the missing tool is reported first.
    EXPECT_EQ(call(*manager(false), "screenWindowOpen", 5),
              "hdc.not_configured: 请先选择 Corvane Studio 或官方 Command Line Tools 中的 hdc。");
    auto served = manager();
    EXPECT_EQ(call(*served, "screenWindowOpen", {{"target", 1}}),
              "request.invalid_params: 管理操作参数无效。");
    // The braces make an array, which gives the fields by position, so the target is "-t". That is
    // an option of the device tool and is refused as a device name.
    EXPECT_EQ(call(*served, "screenWindowOpen", {"-t"}), "request.invalid_params: 设备标识无效。");
    // No viewer program beside this test's executable.
    EXPECT_EQ(call(*served, "screenWindowOpen", {{"target", "SER1"}, {"name", "P"}}),
              "screen.viewer_missing: 投屏组件不完整，请更新或重新安装 Tamsel Connector。");
    // The failed opening left no window registered, and stopping without one is an ordinary
    // answer, not a fault.
    EXPECT_EQ(call(*served, "screenWindowStatus"), R"({"active":false})");
    EXPECT_EQ(call(*served, "screenWindowStop"), R"({"active":false})");
    served->stop();
    // After the stop, status and stop of the window still answer as before, while opening a new
    // one is refused.
    EXPECT_EQ(call(*served, "screenWindowStatus"), R"({"active":false})");
    EXPECT_EQ(call(*served, "screenWindowStop"), R"({"active":false})");
    EXPECT_EQ(call(*served, "screenWindowOpen", {{"target", "SER1"}}),
              "device.stopping: 管理连接正在关闭。");
}
