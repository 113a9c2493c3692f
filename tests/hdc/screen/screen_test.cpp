// The in-panel session service around real streams on the simulated phone,
// with a clock the tests move themselves.
#include "hdc/screen/screen.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "jpeg_fixture.h"
#include "screen_phone.h"
#include "shell.h"
#include "temp_folder.h"
#include "succeeded.h"

namespace {

using test_support::succeeded;

using namespace screen_test;
using hdc::screen::Screen;
using hdc::screen_agent::Clock;
namespace fs = std::filesystem;

std::string shown(const model::Result<Json>& result) {
    return result ? result->dump() : result.error().code + ": " + result.error().message;
}

Json click(std::uint32_t x, std::uint32_t y) {
    return {{"kind", "click"}, {"x", x}, {"y", y}};
}

class ScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        image = make_jpeg(folder.path(), 540, 1170);
        agent({{"display", kPortrait}, {"capture", {{"files", {image.string()}}, {"fps", 20}}}});
    }
    void agent(const Json& switches) { phone.write(phone_state({{"agent", switches}})); }
    void advance(std::chrono::milliseconds by) { offset->fetch_add(by.count()); }

    Json start() {
        auto started = screen.start(phone.tool(), kDevice);
        if (!started) throw std::runtime_error(started.error().text());
        return *started;
    }
    Json frame(std::uint64_t session, std::uint64_t after) {
        auto result = screen.frame(session, after);
        if (!result) throw std::runtime_error(result.error().text());
        return *result;
    }
    model::Result<Json> input(std::uint64_t session, std::uint64_t geometry, std::uint64_t sequence,
                              const Json& action) {
        auto event = hdc::screen::Event::from_json(
            {{"session", session}, {"geometry", geometry}, {"sequence", sequence}, {"input", action}});
        if (!event) throw std::runtime_error(event.error().text());
        return screen.input(*event);
    }
    model::Result<Json> control(std::uint64_t session, bool enabled, Json geometry) {
        auto record = hdc::screen::Control::from_json(
            {{"session", session}, {"enabled", enabled}, {"geometry", geometry}});
        if (!record) throw std::runtime_error(record.error().text());
        return screen.control(*record);
    }

    void expect_clean() {
        EXPECT_EQ(phone.forwards(), "[Empty]\n");
        EXPECT_EQ(phone.daemons(), "");
        EXPECT_EQ(phone.pushed(), std::vector<std::string>{});
    }

    ScreenPhone phone;
    test_support::TempFolder folder{"tamsel-screen"};
    fs::path image;
    std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
    Screen screen{folder / "sessions",
                  [o = offset] { return Clock::now() + std::chrono::milliseconds(o->load()); }};
};

TEST_F(ScreenTest, StartsFramesAsDataUrlsAndStops) {
    Json started = start();
    EXPECT_EQ(started, Json::parse(R"({"control":false,"inputCapabilities":["click","doubleClick",
        "drag","keyEvent","longClick","swipe","text"],"mode":"pellix-stream","session":1,"target":"SER1"})"));
    Json first = frame(1, 0);
    const std::string base64 = test_support::shell("base64 -w0 " + test_support::shell_quoted(image));
    EXPECT_EQ(first["dataUrl"], "data:image/jpeg;base64," + base64);
    const Json expected{{"session", 1}, {"geometry", 1}, {"width", 1080},
                                         {"height", 2340}, {"imageWidth", 540}, {"imageHeight", 1170},
                                         {"captureWidth", 540}, {"captureHeight", 1170},
                        {"control", false}, {"rotated", false}, {"unchanged", false}};
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(first[key], value) << key;
    EXPECT_TRUE(first["receivedFps"].is_number_float());
    EXPECT_TRUE(first["mbps"].is_number_float());
    EXPECT_TRUE(first["frameAgeMs"].is_number_integer());
    // The same sequence again: "unchanged" and no picture.
    agent({{"display", kPortrait}, {"capture", {{"files", Json::array()}}}});
    std::this_thread::sleep_for(200ms);
    Json latest = frame(1, 0);
    Json same = frame(1, latest["sequence"]);
    ASSERT_EQ(same["sequence"], latest["sequence"]) << same.dump();
    EXPECT_EQ(same["unchanged"], true);
    EXPECT_FALSE(same.contains("dataUrl"));

    EXPECT_EQ(shown(screen.close(7)), "screen.closed: 投屏已停止，请重新开始。");
    EXPECT_EQ(shown(screen.close(1)), R"({"stopped":true})");
    EXPECT_EQ(shown(screen.close(1)), R"({"stopped":true})");
    EXPECT_EQ(shown(screen.frame(1, 0)), "screen.closed: 投屏已停止，请重新开始。");
    expect_clean();
}

TEST_F(ScreenTest, ASessionIsActiveFor15SecondsThenExpiresAndIsReplaced) {
    start();
    frame(1, 0);
    advance(14'900ms);
    EXPECT_EQ(shown(screen.start(phone.tool(), kDevice)), "screen.active: 请先停止当前投屏。");
    // Expiry is noticed by the next call naming the session.
    advance(15'500ms);
    EXPECT_EQ(shown(screen.frame(1, 0)), "screen.expired: 投屏连接已暂停过久，请重新开始。");
    EXPECT_EQ(shown(screen.frame(1, 0)), "screen.closed: 投屏已停止，请重新开始。");
    Json second = start();
    EXPECT_EQ(second["session"], 2);
    EXPECT_TRUE(frame(2, 0).contains("dataUrl"));
    // Idle for 15 whole seconds: a new start replaces the session.
    advance(15'000ms);
    EXPECT_EQ(start()["session"], 3);
    EXPECT_EQ(shown(screen.close(2)), "screen.closed: 投屏已停止，请重新开始。");
    EXPECT_EQ(shown(screen.close(std::nullopt)), R"({"stopped":true})");
    expect_clean();
}

TEST_F(ScreenTest, InputNeedsControlAndAFreshFrame) {
    start();
    EXPECT_EQ(shown(input(1, 1, 1, click(1, 1))), "screen.read_only: 请先启用控制。");
    EXPECT_EQ(shown(control(1, true, nullptr)), "screen.not_ready: 先等待手机画面，并确认设备开放输入能力。");
    EXPECT_EQ(shown(control(1, true, 1)), "screen.stale_frame: 画面方向已变化，请等待新画面后启用控制。");
    Json a = frame(1, 0);
    Json b = frame(1, a["sequence"]);
    ASSERT_NE(a["sequence"], b["sequence"]);
    EXPECT_EQ(shown(control(1, true, 2)), "screen.stale_frame: 画面方向已变化，请等待新画面后启用控制。");
    EXPECT_EQ(shown(control(1, true, 1)), R"({"control":true})");

    const std::string stale = "screen.stale_frame: 画面已变化，请等待新画面后再操作。";
    const std::uint64_t last = b["sequence"], before = a["sequence"];
    EXPECT_EQ(shown(input(1, 1, last, click(100, 200))), R"({"executed":true})");
    EXPECT_EQ(shown(input(1, 1, before, {{"kind", "key"}, {"key", "home"}})), R"({"executed":true})");
    EXPECT_EQ(shown(input(1, 1, 0, click(1, 1))), stale);
    EXPECT_EQ(shown(input(1, 2, last, click(1, 1))), stale);
    if (before > 1) EXPECT_EQ(shown(input(1, 1, before - 1, click(1, 1))), stale);
    EXPECT_EQ(shown(input(1, 1, last, click(1080, 1))), "screen.outside: 操作位置超出当前屏幕。");
    auto calls = phone.agent_calls();
    ASSERT_GE(calls.size(), 2u);
    std::vector<Json> inputs;
    for (const auto& call : calls)
        if (call["params"].value("api", "").starts_with("Driver.") &&
            call["params"]["api"] != "Driver.create" && call["params"]["api"] != "Driver.getDisplaySize")
            inputs.push_back(call["params"]);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0]["api"], "Driver.click");
    EXPECT_EQ(inputs[0]["args"], Json::array({100, 200}));

    // Text goes through the device shell, quoted.
    EXPECT_EQ(shown(input(1, 1, last, {{"kind", "text"}, {"text", "it's $(x)"}})), R"({"executed":true})");
    const auto commands = phone.commands();
    EXPECT_EQ(commands.back(), "uitest uiInput text 'it'\"'\"'s $(x)'");

    // 3.5 s after the frame was handed out, input is stale.
    advance(3'500ms);
    EXPECT_EQ(shown(input(1, 1, last, click(1, 1))), stale);
    ASSERT_TRUE(succeeded(screen.close(1)));
    expect_clean();
}

TEST_F(ScreenTest, AFailedInputSwitchesControlOff) {
    start();
    Json shown_frame = frame(1, 0);
    ASSERT_TRUE(control(1, true, 1));
    const std::uint64_t sequence = shown_frame["sequence"];
    phone.write(phone_state(
        {{"agent", {{"display", kPortrait}, {"capture", {{"files", {image.string()}}, {"fps", 20}}}}},
         {"faults", {{"uitest uiInput", {{"stdout", "[Fail]inject failed\n"}}}}}}));
    auto failed = input(1, 1, sequence, {{"kind", "text"}, {"text", "x"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "hdc.command_failed");
    EXPECT_EQ(shown(input(1, 1, sequence, click(1, 1))), "screen.read_only: 请先启用控制。");
    // A text the input model refuses leaves control on.
    ASSERT_TRUE(control(1, true, 1));
    EXPECT_EQ(input(1, 1, sequence, {{"kind", "text"}, {"text", ""}}).error().code,
              "screen.invalid_text");
    EXPECT_EQ(shown(control(1, false, nullptr)), R"({"control":false})");
}

TEST_F(ScreenTest, RotationReportsRotatedAndSwitchesControlOff) {
    const auto landscape = make_jpeg(folder.path(), 1170, 540);
    agent({{"display", kPortrait},
           {"capture", {{"files", {image.string()}}, {"fps", 20}}},
           {"rotation", {{"after", 6}, {"display", {{"x", 2340}, {"y", 1080}}},
                         {"files", {landscape.string()}}}}});
    start();
    Json shown_frame = frame(1, 0);
    ASSERT_EQ(shown_frame["geometry"], 1);
    ASSERT_TRUE(control(1, true, 1));
    for (int i = 0; i < 100 && shown_frame["geometry"] == 1; ++i)
        shown_frame = frame(1, shown_frame["sequence"]);
    EXPECT_EQ(shown_frame["geometry"], 2);
    EXPECT_EQ(shown_frame["rotated"], true);
    EXPECT_EQ(shown_frame["control"], false);
    EXPECT_EQ(shown_frame["width"], 2340);
    EXPECT_EQ(shown_frame["captureHeight"], 540);
    ASSERT_TRUE(succeeded(screen.close(std::nullopt)));
}

TEST_F(ScreenTest, SavesTheDeliveredFrameWithoutReplacingAnything) {
    start();
    EXPECT_EQ(shown(screen.save({1, folder.path()})), "screen.not_ready: 请等待手机画面后再保存。");
    frame(1, 0);
    EXPECT_EQ(shown(screen.save({1, "relative/dir"})), "file.invalid_directory: 请选择保存画面的目录。");
    EXPECT_EQ(shown(screen.save({1, folder / "missing"})), "file.invalid_directory: 请选择保存画面的目录。");
    // Cut at the NUL, the path would name the existing folder.
    fs::create_directory(folder / "cut");
    EXPECT_EQ(shown(screen.save({1, (folder / "cut").string() + std::string("\0/x", 3)})),
              "file.invalid_directory: 请选择保存画面的目录。");
    EXPECT_TRUE(fs::is_empty(folder / "cut"));
    fs::create_directories(folder / "out/real");
    fs::create_directory_symlink(folder / "out/real", folder / "out/link");
    auto saved = screen.save({1, folder / "out/link"});
    ASSERT_TRUE(saved) << saved.error().text();
    const fs::path path = (*saved)["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), folder / "out/real");
    EXPECT_TRUE(path.filename().string().starts_with("tamsel-screen-"));
    EXPECT_EQ((*saved)["bytes"], fs::file_size(image));
    ASSERT_NO_FATAL_FAILURE(expect_saved_frame(path, image));

    // Every name of the next seconds is taken: the save fails and touches none.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    const fs::path taken_folder = folder / "taken";
    fs::create_directory(taken_folder);
    for (auto ms = now; ms < now + 3000; ++ms)
        std::ofstream(taken_folder / ("tamsel-screen-" + std::to_string(ms) + ".jpg")) << "mine";
    auto refused = screen.save({1, taken_folder});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "file.save_failed");
    EXPECT_EQ(refused.error().message, os::Error{EEXIST}.text());
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(taken_folder)) {
        ++entries;
        EXPECT_EQ(file_bytes(entry.path()), "mine") << entry.path();
    }
    EXPECT_EQ(entries, 3000u);
    ASSERT_TRUE(succeeded(screen.close(1)));
}

TEST_F(ScreenTest, RefusesABadTargetBeforeAnyDeviceWork) {
    for (const std::string target : {std::string(257, 'a'), std::string("-t"), std::string("a b"),
                                     std::string("")}) {
        EXPECT_EQ(shown(screen.start(phone.tool(), target)), "request.invalid_params: 设备标识无效。");
    }
    EXPECT_TRUE(phone.invocations().empty());
    auto cancelled = phone.tool();
    cancelled.cancel->store(true);
    auto refused = screen.start(cancelled, kDevice);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "operation.cancelled");
}

TEST(ScreenRecords, ReadStrictly) {
    const std::string invalid = "request.invalid_params: 管理操作参数无效。";
    auto text = [&](const auto& read) { return read ? std::string("ok") : read.error().code + ": " + read.error().message; };
    using namespace hdc::screen;
    EXPECT_EQ(text(Id::from_json({{"session", 1}})), "ok");
    EXPECT_EQ(text(Id::from_json({{"session", 1}, {"x", 1}})), invalid);
    EXPECT_EQ(text(Id::from_json({{"session", -1}})), invalid);
    EXPECT_EQ(text(Id::from_json({{"session", 1.0}})), invalid);
    EXPECT_EQ(text(Control::from_json({{"session", 1}, {"enabled", true}})), "ok");
    EXPECT_EQ(text(Control::from_json({{"session", 1}, {"enabled", true}, {"geometry", nullptr}})), "ok");
    EXPECT_EQ(text(Control::from_json({{"session", 1}, {"enabled", 1}})), invalid);
    EXPECT_EQ(text(Control::from_json({{"session", 1}, {"enabled", true}, {"geometry", "1"}})), invalid);
    EXPECT_EQ(text(FrameRequest::from_json({{"session", 1}, {"after", 18446744073709551615ull}})), "ok");
    EXPECT_EQ(text(FrameRequest::from_json({{"session", 1}})), invalid);
    EXPECT_EQ(text(Save::from_json({{"session", 1}, {"directory", 5}})), invalid);
    EXPECT_EQ(text(Event::from_json({{"session", 1}, {"geometry", 1}, {"sequence", 1},
                                      {"input", {{"kind", "click"}, {"x", 1}, {"y", 2}}}})),
              "ok");
    EXPECT_EQ(text(Event::from_json({{"session", 1}, {"geometry", 1}, {"sequence", 1},
                                      {"input", {{"kind", "tap"}}}})),
              invalid);
}

}  // namespace
