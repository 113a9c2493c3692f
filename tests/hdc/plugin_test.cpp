// The "hdc." methods end to end: the tamsel-connector executable driven by the
// test host, finding the fake device tool on PATH, with a fresh home and data
// folder.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/os.h"
#include "brindle_host.h"
#include "hdc_phone.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace brindle_host;
using test_support::TempFolder;

const std::string kProgram = TAMSEL_CONNECTOR;
const fs::path kFake = fs::canonical(fake_hdc::Phone::kTool);
const std::string kVersion = "Ver: 3.1.0a";

Json error(const std::string& code, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}, {"retryable", false}}}};
}

const Json kInvalidRecord = error("request.invalid_params", "管理操作参数无效。");
const Json kUnknown = error("service.method_not_found", "未知管理操作。");

Json phone_state(Json faults = Json::object()) {
    return {{"devices",
             {{{"id", "SER1"}, {"transport", "USB"}, {"state", "Connected"}},
              {{"id", "OFF1"}, {"transport", "TCP"}, {"state", "Offline"}}}},
            {"apps",
             {{"com.example.demo", fake_hdc::demo_app_details()},
              {"com.example.b", {{"name", "com.example.b"}}}}},
            {"faults", std::move(faults)}};
}

enum class DataFolder { given, unset, empty };

// The plug-in with `search_path` as PATH, the root's home folder, and its data
// folder unless told otherwise.
Launch launch(const TempFolder& root, const std::string& search_path,
              DataFolder data = DataFolder::given) {
    Launch launch{.program = kProgram};
    launch.env = {{"PATH", search_path}, {"HOME", (root / "home").string()}};
    if (data != DataFolder::unset)
        launch.env.emplace_back("BRINDLE_DATA_DIR",
                                data == DataFolder::given ? (root / "data").string() : "");
    return launch;
}

// What a request gave: {"result": ...} or {"error": ...}.
Json answer(Host& host, const Json& id, const std::string& method, const Json& params) {
    Json response = host.call(id, method, params);
    EXPECT_EQ(response["id"], id);
    Json shown = Json::object();
    for (const char* key : {"result", "error"})
        if (response.contains(key)) shown[key] = response[key];
    return shown;
}

// Sends "shutdown" and reads up to the goodbye; the program then ends with 0.
void shut_down(Host& host) {
    auto exit = host.shut_down();
    ASSERT_TRUE(exit) << host.stderr_text();
    EXPECT_EQ(describe(*exit), "exit status 0") << host.stderr_text();
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Row {
    std::string method;
    Json params;
    Json answer;
};

TEST(HdcPlugin, MethodsAnswerThroughTheHost) {
    TempFolder root;
    fake_hdc::Phone phone(phone_state({{"aa help", {{"answer", "usage: aa\n"}}},
                                       {"hidumper -c base", {{"answer", "BuildId: 5.0.0.1\n"}}}}));
    fs::create_directories(root / "sdk/toolchains");
    fs::copy_file(kFake, root / "sdk/toolchains/hdc");
    Host host(launch(root, kFake.parent_path().string()));
    host.handshake();

    const Json available = {{"available", true}, {"reason", ""}};
    Json demo = {{"abilities", {{{"module", "entry"}, {"name", "EntryAbility"}}}},
                 {"bundle", "com.example.demo"},
                 {"debug", true},
                 {"details", fake_hdc::demo_app_details()},
                 {"versionCode", 1002000},
                 {"versionName", "1.2.0"}};
    const Row rows[] = {
        {"hdc.status", {}, {{"result", {{"busy", false}, {"job", nullptr}}}}},
        {"hdc.tool",
         {},
         {{"result", {{"available", true}, {"path", kFake.string()}, {"version", kVersion}}}}},
        {"hdc.devices",
         {},
         {{"result",
           {{"devices",
             {{{"description", "SER1\tUSB\tConnected\tlocalhost\thdc"},
               {"id", "SER1"},
               {"state", "Connected"},
               {"transport", "USB"}},
              {{"description", "OFF1\tTCP\tOffline\tlocalhost\thdc"},
               {"id", "OFF1"},
               {"state", "Offline"},
               {"transport", "TCP"}}}}}}}},
        {"hdc.apps",
         {{"target", "SER1"}},
         {{"result", {{"apps", {"com.example.b", "com.example.demo"}}}}}},
        {"hdc.apps", {"SER1"}, {{"result", {{"apps", {"com.example.b", "com.example.demo"}}}}}},
        {"hdc.apps",
         {{"target", "OFF1"}},
         error("hdc.device_offline", "管理设备尚未就绪，请检查手机调试连接。")},
        {"hdc.apps", {{"target", "SER 1"}}, error("request.invalid_params", "设备标识无效。")},
        {"hdc.app", {{"target", "SER1"}, {"bundle", "com.example.demo"}}, {{"result", demo}}},
        {"hdc.app",
         {{"target", "SER1"}, {"bundle", "com.example.none"}},
         error("hdc.command_failed",
               "error: failed to get information of bundle com.example.none.\n")},
        {"hdc.app",
         {{"target", "GONE"}, {"bundle", "com.example.demo"}},
         error("hdc.device_missing", "管理设备已断开，请刷新列表。")},
        {"hdc.inspect",
         {{"target", "SER1"}},
         {{"result",
           {{"target", "SER1"},
            {"capabilities",
             {{"apps", available},
              {"launch", {{"available", false}, {"reason", "设备工具未声明此能力"}}},
              {"screenshot", available},
              {"logs", available},
              {"report", available}}},
            {"info", {{"available", true}, {"text", "BuildId: 5.0.0.1\n"}}}}}}},
        {"hdc.cancel", {{"id", 1}}, error("operation.not_found", "任务已不存在。")},
        {"hdc.cancel", {{"id", "1"}}, error("request.invalid_params", "缺少任务标识。")},
        {"hdc.cancel", {}, error("request.invalid_params", "缺少任务标识。")},
        {"hdc.package",
         {{"path", "/missing.hap"}},
         error("hdc.invalid_package", "请选择已签名的 .hap 安装包。")},
        {"hdc.screenFrame", {}, kInvalidRecord},
        // Refused before any device work; a session itself is shown in the
        // screen tests, which run in namespaces of their own.
        {"hdc.screenStart", {{"target", "-SER1"}}, error("request.invalid_params", "设备标识无效。")},
        {"hdc.nope", {}, kUnknown},
        {"hdc.", {}, kUnknown},
        // Strict records.
        {"hdc.apps", {}, kInvalidRecord},
        {"hdc.apps", nullptr, kInvalidRecord},
        {"hdc.apps", {{"target", 1}}, kInvalidRecord},
        {"hdc.apps", {{"target", "SER1"}, {"extra", "x"}}, kInvalidRecord},
        {"hdc.apps", {"SER1", "SER2"}, kInvalidRecord},
        {"hdc.app", {{"target", "SER1"}}, kInvalidRecord},
        {"hdc.app", {{"target", "SER1"}, {"bundle", nullptr}}, kInvalidRecord},
        {"hdc.inspect", {{"target", {"SER1"}}}, kInvalidRecord},
        {"hdc.configure", {{"path", true}}, kInvalidRecord},
        {"hdc.start",
         {{"kind", "Install"}, {"target", "S"}, {"path", "/a"}, {"sha256", "0"}},
         kInvalidRecord},
        {"hdc.start",
         {{"kind", "stop"}, {"target", "S"}, {"bundle", "b"}, {"directory", "/d"}},
         kInvalidRecord},
        // The choice resolves to the executable below the chosen folder.
        {"hdc.configure",
         {{"path", (root / "sdk").string()}},
         {{"result",
           {{"available", true},
            {"path", (root / "sdk/toolchains/hdc").string()},
            {"version", kVersion}}}}},
        {"hdc.configure",
         {{"path", (root / "home").string()}},
         error("hdc.invalid_tool",
               "未找到可执行的 HDC。请先完整解压官方 Command Line Tools，选择其目录或 toolchains "
               "中的 hdc 文件；不能选择 ZIP 压缩包。")},
        {"hdc.tool",
         {},
         {{"result",
           {{"available", true},
            {"path", (root / "sdk/toolchains/hdc").string()},
            {"version", kVersion}}}}},
    };
    int id = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + row.params.dump());
        EXPECT_EQ(answer(host, ++id, row.method, row.params), row.answer);
    }
    EXPECT_EQ(read(root / "data/tamsel-tools.json"),
              R"({"hdcPath":")" + (root / "sdk/toolchains/hdc").string() + R"("})");
    shut_down(host);
}

// A job through the real program: started, then seen completed in "status".
TEST(HdcPlugin, AJobSavesTheDeviceLogAndAPackageIsRead) {
    TempFolder root;
    Json state = phone_state();
    state["log_hex"] = "6c6f67ff0a";  // "log", an invalid byte, a line feed
    fake_hdc::Phone phone(state);
    Host host(launch(root, kFake.parent_path().string()));
    host.handshake();
    fs::create_directories(root / "saved");
    Json started =
        answer(host, 1, "hdc.start",
               {{"kind", "logs"}, {"target", "SER1"}, {"directory", (root / "saved").string()}});
    ASSERT_TRUE(started.contains("result")) << started;
    Json status;
    for (int id = 2; id < 500; ++id) {
        status = answer(host, id, "hdc.status", {})["result"];
        if (!status["busy"].get<bool>()) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(status["job"]["state"], "completed") << status;
    const Json& saved = status["job"]["result"];
    EXPECT_EQ(read(saved["path"].get<std::string>()), "log\xff\n");
    EXPECT_EQ(saved["bytes"], 5);

    fs::create_directories(root / "hap");
    std::ofstream(root / "hap/module.json") << R"({"app":{"bundleName":"a.b","versionCode":3}})";
    ASSERT_EQ(
        std::system(("cd '" + (root / "hap").string() + "' && zip -q app.hap module.json").c_str()),
        0);
    Json package = answer(host, 600, "hdc.package", {{"path", (root / "hap/app.hap").string()}});
    EXPECT_EQ(package["result"]["bundle"], "a.b") << package;
    EXPECT_EQ(package["result"]["versionCode"], 3);
    EXPECT_EQ(package["result"]["size"], fs::file_size(root / "hap/app.hap"));
    shut_down(host);
}

TEST(HdcPlugin, AChoiceIsRememberedOnlyWithADataFolder) {
    for (auto data : {DataFolder::given, DataFolder::unset, DataFolder::empty}) {
        SCOPED_TRACE(static_cast<int>(data));
        TempFolder root;
        fake_hdc::Phone phone(phone_state());
        fs::create_directories(root / "tools");
        fs::copy_file(kFake, root / "tools/hdc");
        {
            Host first(launch(root, kFake.parent_path().string(), data));
            first.handshake();
            EXPECT_EQ(answer(first, 1, "hdc.configure", {{"path", (root / "tools").string()}}),
                      (Json{{"result",
                             {{"available", true},
                              {"path", (root / "tools/hdc").string()},
                              {"version", kVersion}}}}));
            shut_down(first);
        }
        EXPECT_EQ(fs::exists(root / "data"), data == DataFolder::given);
        // Nowhere else either, the folder the program ran in included.
        EXPECT_FALSE(fs::exists(fs::current_path() / "tamsel-tools.json"));
        // No tool on PATH now: only a remembered choice gives one.
        Host second(launch(root, "/nonexistent", data));
        second.handshake();
        Json remembered = {
            {"available", true}, {"path", (root / "tools/hdc").string()}, {"version", kVersion}};
        EXPECT_EQ(answer(second, 1, "hdc.tool", {}),
                  (Json{{"result",
                         data == DataFolder::given ? remembered : Json{{"available", false}}}}));
        shut_down(second);
    }
}

// A plug-in whose "hdc.devices" is under way: the fake tool answers the
// listing only after a minute.
struct SlowListing {
    TempFolder root;
    fake_hdc::Phone phone{phone_state({{"list targets -v", {{"delay_ms", 60000}}}})};
    Host host{launch(root, kFake.parent_path().string())};

    SlowListing() {
        host.handshake();
        host.request("slow", "hdc.devices");
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             phone.processes().empty() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(2ms);
    }
};

TEST(HdcPlugin, AnExclusiveMethodKeepsTheOthersOut) {
    SlowListing s;
    ASSERT_FALSE(s.phone.processes().empty()) << s.host.stderr_text();
    const Json busy = error("hdc.busy", "上一项管理操作尚未结束。");
    const Row rows[] = {
        {"hdc.tool", {}, busy},
        {"hdc.inspect", {{"target", "SER1"}}, busy},
        {"hdc.nope", {}, busy},
        {"hdc.status", {}, {{"result", {{"busy", true}, {"job", nullptr}}}}},
        {"hdc.cancel", {{"id", 1}}, error("operation.not_found", "任务已不存在。")},
        {"hdc.screenWindowStatus", {}, {{"result", {{"active", false}}}}},
        {"hdc.screenWindowOpen", {{"target", "SER1"}}, busy},
    };
    int id = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method);
        EXPECT_EQ(answer(s.host, ++id, row.method, row.params), row.answer);
    }
    shut_down(s.host);
}

// The processes of a process group that have not ended (zombies have).
std::vector<pid_t> live_members(pid_t group) {
    std::vector<pid_t> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid pgrp ...": the name may hold blanks and parentheses.
        // A process may end while we look.
        std::string stat = os::read_file(entry.path() / "stat").value_or("");
        auto end_of_name = stat.rfind(')');
        if (end_of_name == std::string::npos) continue;
        std::istringstream fields(stat.substr(end_of_name + 1));
        char state = 0;
        pid_t parent = 0, pgrp = 0;
        if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z')
            members.push_back(std::stoi(name));
    }
    return members;
}

TEST(HdcPlugin, NoToolCommandOutlivesTheProgram) {
    SlowListing s;
    auto started = s.phone.processes();
    ASSERT_EQ(started.size(), 1u) << s.host.stderr_text();
    // The tool leads its own group.
    ASSERT_EQ(live_members(started[0]), std::vector<pid_t>{started[0]});
    shut_down(s.host);
    std::vector<pid_t> left;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !(left = live_members(started[0])).empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(left, std::vector<pid_t>{});
    for (pid_t pid : left) ::kill(pid, SIGKILL);
}

}  // namespace
