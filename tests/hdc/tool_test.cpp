// The device tool handle against the fake device tool and its simulated phone.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "hdc/manager.h"
#include "hdc_phone.h"
#include "shown.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

hdc::Tool tool() {
    return hdc::Tool{fake_hdc::Phone::kTool, std::make_shared<std::atomic<bool>>(false)};
}

Json device(const std::string& id, const std::string& state, const std::string& transport = "USB") {
    return {{"id", id}, {"transport", transport}, {"state", state}};
}

const Json kDemoDetails = fake_hdc::demo_app_details();

Json standard_phone() {
    return {
        {"devices", {device("SER1", "Connected"), device("[fe80::1]:8710", "Connected", "TCP")}},
        {"apps",
         {{"com.example.demo", kDemoDetails},
          {"com.example.my_app-2", {{"name", "com.example.my_app-2"}}}}},
        {"faults", {{"uitest help", {{"stdout", "Error: daemon not running\n"}}}}}};
}

// Whether an operation succeeded, or its fault.
template <typename T>
std::string outcome(const model::Result<T>& result) {
    return result ? "ok" : "fault " + result.error().text();
}

// What an operation gave, as one comparable text.
using Operation = std::function<std::string(const hdc::Tool&)>;

struct ArgvCase {
    const char* name;
    Operation operation;
    std::vector<Json> invocations;  // the fake's log
    std::string result;
};

void PrintTo(const ArgvCase& c, std::ostream* os) {
    *os << c.name;
}

class ToolArgv : public ::testing::TestWithParam<ArgvCase> {};

TEST_P(ToolArgv, ExactInvocationsAndResult) {
    const ArgvCase& c = GetParam();
    fake_hdc::Phone phone(standard_phone());
    EXPECT_EQ(c.operation(tool()), c.result);
    EXPECT_EQ(phone.invocations(), c.invocations);
}

const std::string kDemoApp =
    R"({"abilities":[{"module":"entry","name":"EntryAbility"}],"bundle":"com.example.demo","debug":true,"details":)" +
    jsonio::dump(kDemoDetails) + R"(,"versionCode":1002000,"versionName":"1.2.0"})";

INSTANTIATE_TEST_SUITE_P(
    Operations, ToolArgv,
    ::testing::Values(
        ArgvCase{"RunOutput",
                 [](auto& t) { return shown(t.run_output({"-v"}, 5)); },
                 {Json{"-v"}},
                 "Ver: 3.1.0a\n"},
        ArgvCase{"RunOutputKeepsAFailureLine",
                 [](auto& t) {
                     return shown(t.run_output({"-t", "GONE", "shell", "ls"}, 5));
                 },
                 {Json{"-t", "GONE", "shell", "ls"}},
                 "[Fail]No connected device GONE\n"},
        ArgvCase{"RunFailsOnAFailureLine",
                 [](auto& t) {
                     return shown(t.run({"-t", "GONE", "shell", "ls"}, 5));
                 },
                 {Json{"-t", "GONE", "shell", "ls"}},
                 "fault hdc.command_failed: [Fail]No connected device GONE\n"},
        ArgvCase{"ShellIsOneArgument",
                 [](auto& t) { return shown(t.shell("SER1", "hilog -h")); },
                 {Json{"-t", "SER1", "shell", "hilog -h"}},
                 "Usage:\n-h --help\n  Show all help information.\n-x --exit\n"
                 "  Non-block read the log and exit.\n"},
        ArgvCase{"ShellFailureLineAfterOutput",
                 [](auto& t) { return shown(t.shell("SER1", "uitest help")); },
                 {Json{"-t", "SER1", "shell", "uitest help"}},
                 "fault hdc.command_failed: usage: uitest <command> [options]\n"
                 "  help          print this help\n  screenCap     capture the screen\n"
                 "  uiInput       inject an input\n  start-daemon  start the test daemon\n"
                 "Error: daemon not running\n"},
        ArgvCase{"ShellUnknownCommandFailsThoughExitZero",
                 [](auto& t) { return shown(t.shell("SER1", "frobnicate --all")); },
                 {Json{"-t", "SER1", "shell", "frobnicate --all"}},
                 "fault hdc.command_failed: sh: frobnicate: not found\n"},
        ArgvCase{"ShellAcceptsAnAddressWithBracketsAndColons",
                 [](auto& t) { return outcome(t.shell("[fe80::1]:8710", "aa help")); },
                 {Json{"-t", "[fe80::1]:8710", "shell", "aa help"}},
                 "ok"},
        ArgvCase{
            "Targets",
            [](auto& t) { return shown(t.targets()); },
            {Json{"list", "targets", "-v"}},
            R"([{"description":"SER1\tUSB\tConnected\tlocalhost\thdc","id":"SER1","state":"Connected","transport":"USB"},)"
            R"({"description":"[fe80::1]:8710\tTCP\tConnected\tlocalhost\thdc","id":"[fe80::1]:8710","state":"Connected","transport":"TCP"}])"},
        ArgvCase{"Connected",
                 [](auto& t) { return shown(t.connected("SER1")); },
                 {Json{"list", "targets", "-v"}},
                 "ok"},
        ArgvCase{"Apps",
                 [](auto& t) { return shown(t.apps("SER1")); },
                 {Json{"-t", "SER1", "shell", "bm dump -a"}},
                 R"(["com.example.demo","com.example.my_app-2"])"},
        ArgvCase{"App",
                 [](auto& t) { return shown(t.app("SER1", "com.example.demo")); },
                 {Json{"-t", "SER1", "shell", "bm dump -n com.example.demo"}},
                 kDemoApp},
        ArgvCase{"AppNameWithUnderscoreAndHyphen",
                 [](auto& t) { return outcome(t.app("SER1", "com.example.my_app-2")); },
                 {Json{"-t", "SER1", "shell", "bm dump -n com.example.my_app-2"}},
                 "ok"},
        ArgvCase{"AppNotInstalled",
                 [](auto& t) { return shown(t.app("SER1", "com.example.none")); },
                 {Json{"-t", "SER1", "shell", "bm dump -n com.example.none"}},
                 "fault hdc.command_failed: error: failed to get information of bundle "
                 "com.example.none.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    std::string name;
    Operation operation;
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class ToolRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ToolRefusal, StartsNoProcess) {
    const RefusalCase& c = GetParam();
    fake_hdc::Phone phone(standard_phone());
    EXPECT_EQ(c.operation(tool()), "fault request.invalid_params: " + std::string(c.message));
    EXPECT_TRUE(phone.invocations().empty());
}

std::vector<RefusalCase> refusal_cases() {
    const char* const kBadTargets[][2] = {
        {"TooLong", nullptr},     {"Empty", ""},
        {"LeadingHyphen", "-t"},  {"Blank", "SER 1"},
        {"Slash", "SER/1"},       {"Semicolon", "SER1;reboot"},
        {"SingleQuote", "SER'1"}, {"DoubleQuote", "SER\"1"},
    };
    static const std::string kTooLong(257, 'a');
    std::vector<RefusalCase> cases;
    for (auto [name, bad] : kBadTargets) {
        std::string target = bad ? bad : kTooLong;
        auto add = [&](const char* operation, Operation run) {
            cases.push_back({operation + std::string(name), std::move(run), "设备标识无效。"});
        };
        add("Shell", [target](auto& t) { return shown(t.shell(target, "bm help")); });
        add("Connected", [target](auto& t) { return shown(t.connected(target)); });
        add("Apps", [target](auto& t) { return shown(t.apps(target)); });
        add("App", [target](auto& t) { return shown(t.app(target, "com.example.demo")); });
    }
    for (auto [name, bundle] : {std::pair{"BundleColon", "com.example:demo"},
                                std::pair{"BundleBracket", "com.example[0]"},
                                std::pair{"BundleBlank", "com.example demo"},
                                std::pair{"BundleSemicolon", "com.example;reboot"}}) {
        std::string b = bundle;
        cases.push_back(
            {name, [b](auto& t) { return shown(t.app("SER1", b)); }, "应用或组件标识无效。"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Identifiers, ToolRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.name; });

struct StateCase {
    const char* name;
    std::vector<Json> devices;
    std::string result;
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

class ToolConnected : public ::testing::TestWithParam<StateCase> {};

TEST_P(ToolConnected, ByTheFirstEntryOfTheTarget) {
    const StateCase& c = GetParam();
    fake_hdc::Phone phone(Json{{"devices", c.devices}});
    EXPECT_EQ(shown(tool().connected("SER1")), c.result);
}

const std::string kOffline = "fault hdc.device_offline: 管理设备尚未就绪，请检查手机调试连接。";

INSTANTIATE_TEST_SUITE_P(
    States, ToolConnected,
    ::testing::Values(
        StateCase{"Connected", {device("SER1", "Connected")}, "ok"},
        StateCase{"Unauthorized",
                  {device("SER1", "Unauthorized")},
                  "fault hdc.unauthorized: 请解锁手机并允许这台 Mac 的 USB 调试。"},
        StateCase{"Offline", {device("SER1", "Offline")}, kOffline},
        StateCase{"Ready", {device("SER1", "Ready", "TCP")}, kOffline},
        StateCase{"Unknown", {device("SER1", "Unknown")}, kOffline},
        StateCase{"OtherDeviceOnly",
                  {device("SER2", "Connected")},
                  "fault hdc.device_missing: 管理设备已断开，请刷新列表。"},
        StateCase{"NoDeviceAtAll", {}, "fault hdc.device_missing: 管理设备已断开，请刷新列表。"},
        StateCase{"ListedTwiceFirstWins",
                  {device("SER1", "Offline"), device("SER1", "Connected")},
                  kOffline},
        StateCase{"PrefixOfAnotherIdIsNoMatch",
                  {device("SER10", "Connected")},
                  "fault hdc.device_missing: 管理设备已断开，请刷新列表。"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
    const char* name;
    std::size_t bytes;
    std::string result;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class ToolShellSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ToolShellSize, Limits) {
    const SizeCase& c = GetParam();
    fake_hdc::Phone phone(Json{{"devices", {device("SER1", "Connected")}},
                               {"faults", {{"cat big", {{"output_bytes", c.bytes}}}}}});
    auto output = tool().shell("SER1", "cat big");
    EXPECT_EQ(output ? "size " + std::to_string(output->size()) : shown(output), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Output, ToolShellSize,
    ::testing::Values(SizeCase{"TwoMebibytesPass", 2097152, "size 2097152"},
                      SizeCase{"OneByteMoreFails", 2097153,
                               "fault hdc.output_too_large: 设备信息超过支持范围。"},
                      SizeCase{"OverTheRunnersCapFailsInTheRunner", 16777217,
                               "fault hdc.output_too_large: 工具输出超过限制，操作已停止。"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolCancel, RaisedThroughOneCopyEndsTheCommandOfAnother) {
    Json state = standard_phone();
    state["faults"] = {{"bm help", {{"delay_ms", 30000}}}};
    fake_hdc::Phone phone(state);
    hdc::Tool original = tool();
    model::Result<std::string> result;
    std::jthread worker([copy = original, &result] { result = copy.shell("SER1", "bm help"); });
    while (phone.invocations().empty()) std::this_thread::sleep_for(1ms);
    original.cancel->store(true);
    worker.join();
    EXPECT_EQ(shown(result),
              "fault operation.cancelled: 操作已取消；设备端已完成的更改不会自动撤销。");
    EXPECT_EQ(shown(original.shell("SER1", "bm help")), "fault operation.cancelled: 操作已取消。");
    EXPECT_EQ(phone.invocations().size(), 1u);
}

}  // namespace
