// The app actions of `hdc::Tool::execute` against the fake device tool, whose
// installed apps change as installs and uninstalls happen.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "hdc/manager.h"
#include "hdc_phone.h"
#include "shell.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::sha256sum;
using test_support::shell;
using test_support::shell_quoted;
using test_support::TempFolder;

// Puts success and failure into one text, so that a case needs a single expected string: "ok " and
// the JSON, or the fault's code and message.
std::string outcome(const model::Result<Json>& result) {
    return result ? "ok " + jsonio::dump(*result) : result.error().text();
}

// The demo app under another name with the system mark set; the remaining fields, its ability
// included, stay those of the demo app.
Json system_app() {
    Json details = fake_hdc::demo_app_details();
    details["name"] = "com.example.settings";
    details["applicationInfo"]["isSystemApp"] = true;
    return details;
}

// One device, SER1, and two installed apps. "devices" is a list of objects, while "apps" is an
// object keyed by bundle name.
Json phone_state(const std::string& state = "Connected") {
    return {{"devices", {{{"id", "SER1"}, {"state", state}}}},
            {"apps",
             {{"com.example.demo", fake_hdc::demo_app_details()},
              {"com.example.settings", system_app()}}}};
}

// Each call builds a new tool with a flag of its own, so no case passes state to the next through
// it.
hdc::Tool tool() {
    return hdc::Tool{fake_hdc::Phone::kTool, std::make_shared<std::atomic<bool>>(false)};
}

// Lets a test pass Install, Launch or another kind directly; it is wrapped into an Action here.
template <typename Variant>
model::Result<Json> execute(Variant variant) {
    return tool().execute(hdc::Action{std::move(variant)});
}

// Installs use a private temporary folder of the test's own.
class Install : public ::testing::Test {
  protected:
    // Two folders, because TearDown expects the first to be empty: the package has to lie outside
    // it. `package` is built from `sources` and must stay declared after it.
    TempFolder temporary{"tamsel-tmpdir"};
    TempFolder sources{"tamsel-sources"};
    fs::path package = sources / "new.hap";

    // TMPDIR is set before a test body creates its Phone, so the phone's folder lies in
    // `temporary` as well. It is gone again by TearDown, since the Phone is local to the body.
    void SetUp() override {
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
        fs::create_directory(sources / "src");
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before zip reads it.
        std::ofstream(sources / "src" / "module.json")
            << R"({"app":{"bundleName":"com.example.new","versionCode":5,"versionName":"5.0"}})";
        // zip runs inside the folder so that module.json is stored at the top of the archive,
        // without a folder in its name.
        shell("cd " + shell_quoted(sources / "src") + " && zip -q -X " + shell_quoted(package) +
              " module.json");
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        // Checked after successful and failed installs alike: the private copy has to be removed
        // on each path.
        EXPECT_TRUE(fs::is_empty(temporary.path())) << "a temporary install folder was left";
    }
};

struct InstallCase {
    const char* name;
    // `{}` is a null value, not an object, and leaves the standard phone as it is.
    Json phone;                         // merged into the standard phone when an object
    bool confirmed_digest;              // the action carries the package's own digest
    std::string expected;               // "ok ..." or the fault
    std::vector<std::string> commands;  // in short
};

// Joins the folders of Install with the table of cases, so the check for leftovers runs after
// every case.
class InstallCases : public Install, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallCases, VerifiedOrRefused) {
    const InstallCase& c = GetParam();
    Json state = phone_state();
    // A merge patch replaces lists as a whole: a case that gives "devices" sets the complete list,
    // while the apps stay.
    if (c.phone.is_object()) state.merge_patch(c.phone);
    fake_hdc::Phone phone(state);
    // 64 digits have the length of a SHA-256 digest in hexadecimal but differ from the package's
    // own, as if the file had changed since it was confirmed.
    std::string digest = c.confirmed_digest ? sha256sum(package) : std::string(64, '0');
    EXPECT_EQ(outcome(execute(hdc::Action::Install{"SER1", package.string(), digest})), c.expected);
    // The commands matter as much as the result: they show that a refused install stopped before
    // it reached the phone.
    EXPECT_EQ(phone.commands(), c.commands);
}

// Bundle and versions repeat the module.json written in SetUp; change them together.
const std::string kInstalled =
    R"(ok {"application":{"abilities":[],"bundle":"com.example.new","debug":false,"details":{"applicationInfo":{"appProvisionType":"release"},"name":"com.example.new","versionCode":5,"versionName":"5.0"},"versionCode":5,"versionName":"5.0"},"message":"应用已安装"})";

// The command lists show how far each install gets. An offline device or a wrong digest ends it
// after "list", and a failure reported by the tool ends it after "install". In the last case the
// install succeeds but the phone then reports version 4 while the package has 5, so only the
// reading back with "bm dump" reveals it.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallCases,
    ::testing::Values(
        InstallCase{
            "Installed", {}, true, kInstalled, {"list", "install", "bm dump -n com.example.new"}},
        InstallCase{"OfflineDevice",
                    {{"devices", {{{"id", "SER1"}, {"state", "Offline"}}}}},
                    true,
                    "hdc.device_offline: 管理设备尚未就绪，请检查手机调试连接。",
                    {"list"}},
        InstallCase{"ChangedAfterConfirmation",
                    {},
                    false,
                    "file.changed: 安装包已改变，请重新选择并确认。",
                    {"list"}},
        InstallCase{"ToolReportsFailure",
                    {{"install_fail", "[Fail]failed to install bundle. code:9568289\n"}},
                    true,
                    "hdc.command_failed: [Fail]failed to install bundle. code:9568289\n",
                    {"list", "install"}},
        InstallCase{"OtherVersionStaysInstalled",
                    {{"install_version", 4}},
                    true,
                    "hdc.install_unverified: 安装后版本与所选包不一致，请检查手机上的实际状态。",
                    {"list", "install", "bm dump -n com.example.new"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Install, TheCopyIsInstalledNotTheChosenFile) {
    fake_hdc::Phone phone(phone_state());
    ASSERT_TRUE(execute(hdc::Action::Install{"SER1", package.string(), sha256sum(package)}));
    auto calls = phone.invocations();
    // Stops the test here if the count differs, because calls[1] is read next.
    ASSERT_EQ(calls.size(), 3u);
    // Call 0 is the listing and call 1 the install. Its arguments are "-t", the device, "install"
    // and the path, so the path has index 3.
    fs::path installed = calls[1][3].get<std::string>();
    EXPECT_EQ(installed.filename(), "application.hap");
    // The copy lies in a folder of its own directly below TMPDIR, hence two steps up.
    EXPECT_EQ(installed.parent_path().parent_path(), temporary.path());
    EXPECT_TRUE(installed.parent_path().filename().string().starts_with("tamsel-install-"));
}

TEST_F(Install, AMissingTemporaryFolderIsAFaultNotACrash) {
    // The phone has to exist before TMPDIR is pointed at a missing folder, since its constructor
    // creates its own folder there.
    fake_hdc::Phone phone(phone_state());
    ::setenv("TMPDIR", (temporary.path() / "missing").c_str(), 1);
    auto result = execute(hdc::Action::Install{"SER1", package.string(), sha256sum(package)});
    // The error may be read only from a failed result, so a success ends the test here.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "file.io_error");
}

struct AppCase {
    const char* name;
    hdc::Action::Variant action;
    Json phone;  // merged into the standard phone when an object
    std::string expected;
    std::vector<std::string> commands;
};

// GoogleTest uses this to show a parameter; the case's name says more than a dump of its bytes.
void PrintTo(const AppCase& c, std::ostream* os) {
    *os << c.name;
}

// These actions copy no package, so the cases need no temporary folder and no Install fixture.
class AppActions : public ::testing::TestWithParam<AppCase> {};

TEST_P(AppActions, VerifiedOrRefused) {
    const AppCase& c = GetParam();
    Json state = phone_state();
    if (c.phone.is_object()) state.merge_patch(c.phone);
    fake_hdc::Phone phone(state);
    // The case already holds the variant of all action kinds, so it goes into the Action as it is,
    // without the helper above.
    EXPECT_EQ(outcome(tool().execute(hdc::Action{c.action})), c.expected);
    EXPECT_EQ(phone.commands(), c.commands);
}

// The device command names the ability before the module, while Launch below takes the module
// first. The text must match the sent line exactly, as it is also the key under which a case sets
// the phone's answer.
const std::string kLaunch = "aa start -b com.example.demo -a EntryAbility -m entry";
const std::string kStop = "aa force-stop com.example.demo";
const std::string kDemoDump = "bm dump -n com.example.demo";
const hdc::Action::Launch kLaunchDemo{"SER1", "com.example.demo", "entry", "EntryAbility"};
const hdc::Action::Stop kStopDemo{"SER1", "com.example.demo"};

// A patch for the phone's state: the shell command `line` gets `output` as its answer in place of
// the usual one.
Json answering(const std::string& line, const std::string& output) {
    return {{"faults", {{line, {{"answer", output}}}}}};
}

// Every case starts with "list", and an offline device or a malformed name ends there; "entry x"
// and "-rf" never reach the phone. An uninstall reads the app's details first, which is how a
// system app is refused, and lists all apps afterwards to see that it has gone. For a launch,
// "success" counts in any case of letters but not inside "unsuccessfully" or after "Not". One
// valid occurrence is enough, so "retry after unsuccess: start ability successfully." passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppActions,
    ::testing::Values(
        AppCase{"Uninstalled",
                hdc::Action::Uninstall{"SER1", "com.example.demo"},
                {},
                R"(ok {"bundle":"com.example.demo","message":"应用已卸载"})",
                {"list", kDemoDump, "uninstall", "bm dump -a"}},
        AppCase{"UninstallOfASystemApp",
                hdc::Action::Uninstall{"SER1", "com.example.settings"},
                {},
                "hdc.system_app: 不支持移除系统应用。",
                {"list", "bm dump -n com.example.settings"}},
        AppCase{"UninstalledAppStillListed",
                hdc::Action::Uninstall{"SER1", "com.example.demo"},
                {{"uninstall_keep", true}},
                "hdc.uninstall_unverified: 应用仍出现在设备列表中，请检查手机上的状态。",
                {"list", kDemoDump, "uninstall", "bm dump -a"}},
        AppCase{
            "UninstallOfAnAbsentApp",
            hdc::Action::Uninstall{"SER1", "com.example.none"},
            {},
            "hdc.command_failed: error: failed to get information of bundle com.example.none.\n",
            {"list", "bm dump -n com.example.none"}},
        AppCase{"Launched",
                kLaunchDemo,
                {},
                R"(ok {"bundle":"com.example.demo","message":"启动命令已成功执行"})",
                {"list", kDemoDump, kLaunch}},
        AppCase{"LaunchSuccessInCapitals",
                kLaunchDemo,
                answering(kLaunch, "START ABILITY SUCCESS"),
                R"(ok {"bundle":"com.example.demo","message":"启动命令已成功执行"})",
                {"list", kDemoDump, kLaunch}},
        AppCase{"LaunchUnsuccessful",
                kLaunchDemo,
                answering(kLaunch, "start ability unsuccessfully.\n"),
                "hdc.launch_unverified: 设备未确认启动成功：start ability unsuccessfully.\n",
                {"list", kDemoDump, kLaunch}},
        AppCase{"LaunchNotSuccess",
                kLaunchDemo,
                answering(kLaunch, "Not Success: busy\n"),
                "hdc.launch_unverified: 设备未确认启动成功：Not Success: busy\n",
                {"list", kDemoDump, kLaunch}},
        AppCase{"LaunchSuccessAfterAnUnsuccess",
                kLaunchDemo,
                answering(kLaunch, "retry after unsuccess: start ability successfully.\n"),
                R"(ok {"bundle":"com.example.demo","message":"启动命令已成功执行"})",
                {"list", kDemoDump, kLaunch}},
        AppCase{"LaunchModuleWithABlank",
                hdc::Action::Launch{"SER1", "com.example.demo", "entry x", "EntryAbility"},
                {},
                "request.invalid_params: 应用或组件标识无效。",
                {"list"}},
        AppCase{"LaunchUnknownAbility",
                hdc::Action::Launch{"SER1", "com.example.demo", "entry", "HiddenAbility"},
                {},
                "hdc.ability_unavailable: 该应用未开放所选启动组件。",
                {"list", kDemoDump}},
        AppCase{"Stopped",
                kStopDemo,
                {},
                R"(ok {"bundle":"com.example.demo","message":"应用已强制停止"})",
                {"list", kDemoDump, kStop}},
        AppCase{"StopUnsuccessful",
                kStopDemo,
                answering(kStop, "force stop unsuccessful\n"),
                "hdc.stop_unverified: 设备未确认停止成功：force stop unsuccessful\n",
                {"list", kDemoDump, kStop}},
        AppCase{"StopBadBundle",
                hdc::Action::Stop{"SER1", "-rf"},
                {},
                "request.invalid_params: 应用或组件标识无效。",
                {"list"}},
        AppCase{"OfflineDeviceForEveryKind",
                kStopDemo,
                {{"devices", {{{"id", "SER1"}, {"state", "Offline"}}}}},
                "hdc.device_offline: 管理设备尚未就绪，请检查手机调试连接。",
                {"list"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
