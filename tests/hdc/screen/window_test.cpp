// The viewer window service against the simulated phone (fake device tool,
// simulated agent, the real device library under the `uitest` stand-in) and a
// stand-in viewer that logs the records it reads and writes the event lines a
// test gives it.
#include "hdc/screen/window.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "base/os.h"
#include "screen_phone.h"
#include "eventually.h"
#include "temp_folder.h"
#include "succeeded.h"

namespace {

using test_support::succeeded;

using namespace screen_test;
using hdc::screen_window::Open;
using hdc::screen_window::Window;
using Clock = std::chrono::steady_clock;
using test_support::eventually;
namespace fs = std::filesystem;

// The number written in a file, once the file holds one.
pid_t pid_in(const fs::path& file) {
    pid_t pid = 0;
    eventually([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid);
    });
    return pid;
}

// The process exists and has not ended (a zombie has ended).
bool running(pid_t pid) {
    // A process may end while it is read.
    const std::string stat = os::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    auto name_end = stat.rfind(") ");
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    char state = stat[name_end + 2];
    return state != 'Z' && state != 'X';
}

bool contains(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

std::string repeat(const std::string& text, std::size_t times) {
    std::string all;
    for (std::size_t i = 0; i < times; ++i) all += text;
    return all;
}

class WindowService : public ::testing::Test {
  protected:
    WindowService() {
        ::signal(SIGPIPE, SIG_IGN);
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("FAKE_VIEWER_DIR", viewer_dir.path().c_str(), 1);
    }

    hdc::screen_window::Settings settings() const {
        hdc::screen_window::Settings s;
        s.viewer = FAKE_VIEWER;
        s.recorder.log = [log = dropped_](std::string_view line) {
            std::lock_guard lock(log->lock);
            log->lines.emplace_back(line);
        };
        return s;
    }
    // What the control thread logged as dropped, in order.
    std::vector<std::string> dropped() const {
        std::lock_guard lock(dropped_->lock);
        return dropped_->lines;
    }
    void mode(const std::string& text) const { std::ofstream(viewer_dir / "mode") << text; }

    // What the viewer read so far.
    // The records logged so far. A long line may reach the file in several
    // writes: one without its line feed yet is still being written.
    std::vector<Json> records() const {
        std::vector<Json> all;
        std::ifstream in(viewer_dir / "records.jsonl");
        for (std::string line; std::getline(in, line) && !in.eof();) all.push_back(Json::parse(line));
        return all;
    }
    std::vector<Json> records_of(const std::string& kind) const {
        std::vector<Json> found;
        for (auto& r : records())
            if (r["kind"] == kind) found.push_back(r);
        return found;
    }
    // The viewer writes these lines to its standard output.
    void emit(const std::string& lines) const {
        std::ofstream(viewer_dir / "events", std::ios::app) << lines;
    }
    void input(const Json& action, std::uint64_t geometry = 1) const {
        emit(jsonio::dump(Json{{"event", "input"},
                               {"sequence", 1},
                               {"geometry", geometry},
                               {"input", action}}) +
             "\n");
    }
    std::vector<Json> gestures() const {
        std::vector<Json> found;
        for (auto& call : phone.agent_calls())
            if (call["method"] == "Gestures") found.push_back(call["params"]);
        return found;
    }
    std::vector<std::string> driver_calls() const {
        std::vector<std::string> found;
        for (auto& call : phone.agent_calls())
            if (call["method"] == "callPellixApi")
                found.push_back(call["params"]["api"].get<std::string>() +
                                jsonio::dump(call["params"]["args"]));
        return found;
    }
    bool ran(const std::string& command) const { return contains(phone.commands(), command); }
    void expect_clean() const {
        EXPECT_EQ(phone.forwards(), "[Empty]\n");
        EXPECT_EQ(phone.daemons(), "");
        EXPECT_TRUE(phone.pushed().empty()) << phone.pushed().front();
    }
    Json open(Window& window, const std::string& name = "Pixel", const std::string& target = kDevice) {
        auto opened = window.open(phone.tool(), Open{target, name});
        if (!opened) throw std::runtime_error(opened.error().text());
        return *opened;
    }

    struct Log {
        std::mutex lock;
        std::vector<std::string> lines;
    };
    const std::shared_ptr<Log> dropped_ = std::make_shared<Log>();
    test_support::TempFolder home{"tamsel-home"};
    test_support::TempFolder viewer_dir{"tamsel-viewer"};
    ScreenPhone phone;
};

TEST_F(WindowService, WholeSession) {
    Window window(settings());
    EXPECT_EQ(jsonio::dump(window.status()), R"({"active":false})");
    EXPECT_EQ(jsonio::dump(open(window, " \t")),
              R"({"active":true,"error":null,"phase":"正在连接设备…","ready":false,"target":"SER1"})");
    ASSERT_TRUE(eventually([&] { return records_of("video").size() >= 3; }));
    std::ifstream args(viewer_dir / "args.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(args), {}), R"(["Tamsel"])");

    std::vector<std::string> phases;
    for (auto& r : records_of("progress")) phases.push_back(r["message"]);
    EXPECT_EQ(phases, (std::vector<std::string>{"正在连接设备…", "正在准备鼠标控制…",
                                                "正在连接手机画面…", "等待手机画面…"}));
    auto first = records_of("video")[0];
    EXPECT_EQ(first["frame"]["sequence"], 1);
    EXPECT_EQ(first["frame"]["receivedFps"], 1);
    EXPECT_EQ(first["frame"]["geometry"], 1);
    EXPECT_EQ(first["frame"]["width"], 1260);
    EXPECT_EQ(first["frame"]["height"], 2720);
    EXPECT_EQ(first["frame"]["captureWidth"], 630);
    EXPECT_EQ(first["frame"]["captureHeight"], 1360);
    EXPECT_GT(first["payload"], 0);
    EXPECT_EQ(records_of("video")[1]["frame"]["sequence"], 2);

    // "presented" makes the session ready and remembers the video build.
    ASSERT_TRUE(eventually([&] { return window.status()["ready"] == true; }));
    auto status = window.status();
    EXPECT_EQ(status["phase"], "等待手机画面…");
    EXPECT_EQ(status["active"], true);
    ASSERT_TRUE(eventually([&] {
        return fs::exists(hdc::screen_lease::profile_path(
            home / "Library/TamselConnector/sessions", kDevice));
    }));

    // A touch, a key and typed text reach the device.
    input({{"kind", "touchDown"}, {"x", 100}, {"y", 200}});
    input({{"kind", "touchUp"}, {"x", 100}, {"y", 200}});
    input({{"kind", "key"}, {"key", "back"}});
    input({{"kind", "text"}, {"text", "hé'"}});
    ASSERT_TRUE(eventually([&] { return ran("uitest uiInput text 'hé'\"'\"''"); }));
    ASSERT_EQ(gestures().size(), 2u);
    EXPECT_EQ(jsonio::dump(gestures()[0]), R"({"api":"touchDown","args":{"x":100,"y":200}})");
    EXPECT_EQ(jsonio::dump(gestures()[1]), R"({"api":"touchUp","args":{"x":100,"y":200}})");
    auto calls = driver_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Driver.pressBack[]"), calls.end());

    // Refused input is left out (text with a carriage return, a point outside,
    // an event line too long to read) and the session goes on.
    input({{"kind", "text"}, {"text", "a\rb"}});
    input({{"kind", "touchDown"}, {"x", 1260}, {"y", 5}});
    emit(std::string(16384, ' ') + "\n");
    input({{"kind", "key"}, {"key", "home"}});
    ASSERT_TRUE(eventually([&] {
        auto all = driver_calls();
        return std::find(all.begin(), all.end(), "Driver.pressHome[]") != all.end();
    }));
    EXPECT_FALSE(ran("uitest uiInput text 'a\rb'"));
    EXPECT_EQ(gestures().size(), 2u);
    EXPECT_EQ(window.status()["active"], true);

    // The same device again: the window comes to the front; another is refused.
    auto again = open(window, "other name");
    EXPECT_EQ(again["active"], true);
    ASSERT_TRUE(eventually([&] { return records_of("focus").size() == 1; }));
    auto other = window.open(phone.tool(), Open{"SER2", ""});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, "screen.active");
    EXPECT_EQ(other.error().message, "已有投屏连接正在使用这台设备，请先停止该连接。");

    auto stopped = window.stop();
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_EQ(jsonio::dump(*stopped), R"({"active":false})");
    EXPECT_EQ(records_of("close").size(), 1u);
    EXPECT_TRUE(records_of("error").empty());
    EXPECT_EQ(jsonio::dump(window.status()), R"({"active":false})");
    expect_clean();
}

TEST_F(WindowService, ViewerIgnoringCloseIsKilledAfterOneSecond) {
    mode("ignore_close");
    Window window(settings());
    open(window);
    ASSERT_TRUE(eventually([&] { return !records_of("video").empty(); }));
    auto asked = Clock::now();
    auto stopped = window.stop();
    auto took = Clock::now() - asked;
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(records_of("close").size(), 1u);
    expect_clean();
}

// Closing while video flows: the stream tells the phone "onEnd" in every
// round, also when the viewer exits at once on "close" and a unit meets its
// closed input; and a viewer that reads on after "close" gets no video after it.
TEST_F(WindowService, CloseIsTheLastRecordAndTheCaptureIsStoppedEveryTime) {
    auto stop_requests = [&] {
        std::ifstream in(phone.folder() / "hilog.txt");
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find("Request to stop from") != std::string::npos;
        return count;
    };
    struct Rounds {
        std::string viewer_mode;
        int count;
    };
    for (const auto& [viewer_mode, count] : {Rounds{"", 4}, Rounds{"ignore_close", 2}}) {
        mode(viewer_mode);
        for (int round = 0; round < count; ++round) {
            SCOPED_TRACE(viewer_mode + " round " + std::to_string(round));
            fs::remove(viewer_dir / "records.jsonl");
            std::size_t stops = stop_requests();
            Window window(settings());
            open(window);
            ASSERT_TRUE(eventually([&] { return records_of("video").size() >= 3; }));
            auto stopped = window.stop();
            ASSERT_TRUE(stopped) << stopped.error().text();
            auto all = records();
            ASSERT_FALSE(all.empty());
            EXPECT_EQ(all.back()["kind"], "close");
            EXPECT_EQ(records_of("close").size(), 1u);
            EXPECT_EQ(stop_requests(), stops + 1);
            expect_clean();
        }
    }
}

TEST_F(WindowService, ViewerThatStopsReadingEndsTheSessionAfterTwoSeconds) {
    mode("stall");
    Window window(settings());
    open(window);
    ASSERT_TRUE(eventually([&] { return !records_of("video").empty(); }));
    auto stalled = Clock::now();
    ASSERT_TRUE(eventually([&] { return window.status()["active"] == false; }));
    EXPECT_GE(Clock::now() - stalled, 1500ms);
    auto status = window.status();
    EXPECT_EQ(jsonio::dump(status["error"]),
              jsonio::dump(model::Fault::io(EAGAIN).to_json()));
    // The device side is released although the viewer still runs.
    ASSERT_TRUE(eventually([&] { return phone.forwards() == "[Empty]\n"; }));
    EXPECT_TRUE(succeeded(window.stop()));
    expect_clean();
}

TEST_F(WindowService, ViewerGoneWhileARecordIsWrittenEndsTheSessionWithoutError) {
    // The viewer's input goes away while video flows; its output stays open,
    // so the failed write, not the reader, ends the session.
    mode("close_input");
    Window window(settings());
    open(window);
    ASSERT_TRUE(eventually([&] { return window.status()["active"] == false; }));
    EXPECT_EQ(records_of("video").size(), 1u);
    // The stream's fault is recorded, if at all, before the device side is released.
    ASSERT_TRUE(eventually([&] { return phone.forwards() == "[Empty]\n"; }));
    EXPECT_TRUE(window.status()["error"].is_null()) << window.status()["error"];
    auto stopped = window.stop();
    ASSERT_TRUE(stopped) << stopped.error().text();
    expect_clean();
}

TEST_F(WindowService, CommandCancelledByTheEndIsNotItsCause) {
    phone.write(phone_state({{"faults", {{"uitest uiInput text 'slow'", {{"delay_ms", 30000}}}}}}));
    Window window(settings());
    open(window);
    ASSERT_TRUE(eventually([&] { return window.status()["ready"] == true; }));
    input({{"kind", "text"}, {"text", "slow"}});
    ASSERT_TRUE(eventually([&] { return ran("uitest uiInput text 'slow'"); }));
    // The session ends while the control thread waits for the device: its
    // command is cancelled, which is no fault of the session.
    emit("not json\n");
    ASSERT_TRUE(eventually([&] { return window.status()["active"] == false; }));
    // The control thread's fault is read once the device side is released.
    ASSERT_TRUE(eventually([&] { return phone.forwards() == "[Empty]\n"; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(window.status()["error"].is_null()) << window.status()["error"];
    EXPECT_TRUE(records_of("error").empty());
    EXPECT_TRUE(succeeded(window.stop()));
    expect_clean();
}

TEST_F(WindowService, CloseKillsTheViewersGroupWhenItsStatusCannotBeRead) {
    mode("exit_leaving_child");
    Window window(settings());
    open(window);
    pid_t viewer = pid_in(viewer_dir / "pid");
    ASSERT_GT(viewer, 0);
    // Reaped here, behind the service's back: asking for its status now fails.
    int exit_status = 0;
    ASSERT_EQ(::waitpid(viewer, &exit_status, 0), viewer);
    pid_t left = pid_in(viewer_dir / "grandchild.pid");
    ASSERT_GT(left, 0);
    ASSERT_TRUE(running(left));
    auto stopped = window.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), model::Fault::io(ECHILD).text());
    // What the viewer left in its process group is killed all the same.
    EXPECT_TRUE(eventually([&] { return !running(left); }, 5s));
    EXPECT_EQ(jsonio::dump(window.status()), R"({"active":false})");
    expect_clean();
}

TEST_F(WindowService, RefusedInputIsDroppedAndTheSessionGoesOn) {
    // A device whose input commands lack "text".
    phone.write(phone_state(
        {{"faults",
          {{"uitest uiInput help",
            {{"answer", "usage: uitest uiInput <command> [arguments]\n  click x y\n  keyEvent key\n"}}}}}}));
    Window window(settings());
    open(window);
    ASSERT_TRUE(eventually([&] { return window.status()["ready"] == true; }));
    const std::string invalid_text = "请输入不超过 4096 字节且不含控制字符的文本。";
    struct Case {
        std::string text;
        std::string key;   // pressed after the text
        std::string call;  // what the key becomes
        std::string why;
    };
    const Case cases[] = {
        {"a\rb", "volumeUp", "Driver.triggerKey[16]", invalid_text},
        {std::string(4097, 'a'), "volumeDown", "Driver.triggerKey[17]", invalid_text},
        {"ok", "escape", "Driver.triggerKey[2070]", "设备未开放此输入操作。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        input({{"kind", "text"}, {"text", c.text}});
        input({{"kind", "key"}, {"key", c.key}});
        ASSERT_TRUE(eventually([&] { return contains(driver_calls(), c.call); }));
        ASSERT_FALSE(dropped().empty());
        EXPECT_EQ(dropped().back(), "dropped input text: " + c.why);
        EXPECT_EQ(window.status()["active"], true);
    }
    EXPECT_EQ(dropped().size(), 3u);
    for (const auto& command : phone.commands())
        EXPECT_EQ(command.rfind("uitest uiInput text", 0), std::string::npos) << command;
    EXPECT_TRUE(succeeded(window.stop()));
    expect_clean();
}

// Event lines whose input cannot be read, fresh and of the current geometry:
// each is left out and the session goes on.
TEST_F(WindowService, UnreadableInputIsDroppedAndTheSessionGoesOn) {
    auto s = settings();
    s.recorder.stale_after = 1h;  // on a loaded machine too, only the geometry makes an event stale
    Window window(s);
    open(window);
    ASSERT_TRUE(eventually([&] { return window.status()["ready"] == true; }));
    const Json head{{"event", "input"}, {"sequence", 1}, {"geometry", 1}};
    auto with_input = [&](const Json& input) {
        Json line = head;
        line["input"] = input;
        return line;
    };
    struct Case {
        const char* what;
        Json line;
        bool logged;  // else ignored without a word, as a touch out of range is
    };
    const Case cases[] = {
        {"no event", {{"sequence", 1}, {"input", {{"kind", "key"}, {"key", "back"}}}}, false},
        {"event a number", {{"event", 5}, {"input", {{"kind", "key"}, {"key", "back"}}}}, false},
        {"an array", Json::array({"input", {{"kind", "key"}, {"key", "back"}}}), false},
        {"no input", head, true},
        {"input null", with_input(nullptr), true},
        {"input a number", with_input(5), true},
        {"input an array", with_input(Json::array({"text", "a"})), true},
        {"input without kind", with_input(Json::object()), true},
        {"kind a number", with_input({{"kind", 5}}), true},
        {"text without text", with_input({{"kind", "text"}}), true},
        {"text a number", with_input({{"kind", "text"}, {"text", 5}}), true},
        {"key without key", with_input({{"kind", "key"}}), true},
        {"click with x a string", with_input({{"kind", "click"}, {"x", "1"}, {"y", 2}}), true},
        {"touch without y", with_input({{"kind", "touchDown"}, {"x", 1}}), false},
        {"touch with x a string", with_input({{"kind", "touchDown"}, {"x", "1"}, {"y", 2}}), false},
        {"touch without geometry",
         {{"event", "input"}, {"sequence", 1}, {"input", {{"kind", "touchDown"}, {"x", 1}, {"y", 2}}}},
         false},
        {"touch with geometry a string",
         {{"event", "input"},
          {"sequence", 1},
          {"geometry", "1"},
          {"input", {{"kind", "touchDown"}, {"x", 1}, {"y", 2}}}},
         false},
    };
    std::vector<std::string> logged;
    for (const auto& c : cases) {
        emit(jsonio::dump(c.line) + "\n");
        if (c.logged) logged.push_back("dropped input: 管理操作参数无效。");
    }
    input({{"kind", "key"}, {"key", "home"}});
    ASSERT_TRUE(eventually([&] { return contains(driver_calls(), "Driver.pressHome[]"); }));
    EXPECT_EQ(dropped(), logged);
    EXPECT_FALSE(contains(driver_calls(), "Driver.pressBack[]"));
    EXPECT_TRUE(gestures().empty());
    EXPECT_EQ(window.status()["active"], true);
    EXPECT_TRUE(window.status()["error"].is_null());
    EXPECT_TRUE(succeeded(window.stop()));
    expect_clean();
}

TEST_F(WindowService, QueuedTouchesGoStaleTypedTextAndKeysDoNot) {
    phone.write(phone_state({{"faults", {{"uitest uiInput text 'slow'", {{"delay_ms", 3000}}}}}}));
    auto s = settings();
    s.recorder.stale_after = 500ms;
    Window window(s);
    open(window);
    ASSERT_TRUE(eventually([&] { return window.status()["ready"] == true; }));
    // While the device runs a slow command, more input waits behind it for
    // far longer than touches may.
    input({{"kind", "text"}, {"text", "slow"}});
    ASSERT_TRUE(eventually([&] { return ran("uitest uiInput text 'slow'"); }));
    input({{"kind", "touchDown"}, {"x", 100}, {"y", 200}});
    input({{"kind", "touchUp"}, {"x", 100}, {"y", 200}});
    input({{"kind", "key"}, {"key", "home"}});
    input({{"kind", "text"}, {"text", "late"}});
    ASSERT_TRUE(eventually([&] { return ran("uitest uiInput text 'late'"); }));
    EXPECT_TRUE(contains(driver_calls(), "Driver.pressHome[]"));
    EXPECT_TRUE(gestures().empty());
    // A touch that does not wait runs.
    input({{"kind", "touchDown"}, {"x", 101}, {"y", 201}});
    input({{"kind", "touchUp"}, {"x", 101}, {"y", 201}});
    ASSERT_TRUE(eventually([&] { return gestures().size() == 2; }));
    EXPECT_EQ(jsonio::dump(gestures()[0]), R"({"api":"touchDown","args":{"x":101,"y":201}})");
    EXPECT_EQ(window.status()["active"], true);
    EXPECT_TRUE(succeeded(window.stop()));
    expect_clean();
}

TEST_F(WindowService, UnreadableViewerOutputEndsTheSessionWithoutError) {
    Window window(settings());
    open(window);
    ASSERT_TRUE(eventually([&] { return !records_of("video").empty(); }));
    // Output that is not an event line: the viewer is not told anything.
    emit("not json\n");
    ASSERT_TRUE(eventually([&] { return window.status()["active"] == false; }));
    EXPECT_TRUE(window.status()["error"].is_null());
    ASSERT_TRUE(eventually([&] { return phone.forwards() == "[Empty]\n"; }));
    // A new open replaces the ended session.
    open(window);
    ASSERT_TRUE(eventually([&] { return records_of("close").size() == 1; }));
    EXPECT_EQ(window.status()["active"], true);
    EXPECT_TRUE(succeeded(window.stop()));
    expect_clean();
}

TEST_F(WindowService, DeviceFaultIsRecordedAndShown) {
    // The viewer is shown the fault's message cut to 4,096 bytes at a character
    // boundary. This one is as long as the agent's reply allows (about 60,000
    // bytes of JSON, its control characters escaped).
    const std::string huge = "x" + repeat("é", 3000) + std::string(9000, '\x01');
    struct Case {
        std::string exception;
        std::string shown;
    };
    const Case cases[] = {
        {"no", "设备未能执行操作：no"},
        {huge, "设备未能执行操作：x" + repeat("é", 2032) + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exception.substr(0, 8));
        fs::remove(viewer_dir / "records.jsonl");
        phone.write(phone_state(
            {{"agent", {{"faults", {{"Driver.create", {{"exception", c.exception}}}}}}}}));
        Window window(settings());
        open(window);
        ASSERT_TRUE(eventually([&] { return window.status()["active"] == false; }));
        auto status = window.status();
        EXPECT_EQ(status["error"]["code"], "screen.remote_error");
        EXPECT_EQ(status["error"]["message"], "设备未能执行操作：" + c.exception);
        // The stand-in viewer logs only records whose JSON is valid UTF-8.
        ASSERT_TRUE(eventually([&] { return records_of("error").size() == 1; }));
        auto shown = records_of("error")[0];
        EXPECT_EQ(shown["message"], c.shown);
        EXPECT_LE(shown["json"].get<std::size_t>(), 65536u);
        EXPECT_TRUE(succeeded(window.stop()));
        expect_clean();
    }
}

TEST_F(WindowService, ControlFaultStaysTheCauseAndTheTouchIsReleased) {
    phone.write(phone_state({{"agent", {{"faults", {{"touchDown", {{"exception", "busy"}}}}}}}}));
    Window window(settings());
    open(window);
    ASSERT_TRUE(eventually([&] { return window.status()["ready"] == true; }));
    input({{"kind", "touchDown"}, {"x", 10}, {"y", 20}});
    // The session thread records the control thread's fault once it has ended.
    ASSERT_TRUE(eventually([&] { return !window.status()["error"].is_null(); }));
    EXPECT_EQ(window.status()["active"], false);
    Json error = window.status()["error"];
    EXPECT_EQ(error["code"], "screen.remote_error");
    // A later push is refused; it is not the cause of the end.
    input({{"kind", "key"}, {"key", "back"}});
    ASSERT_TRUE(eventually([&] { return records_of("error").size() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(window.status()["error"], error);
    EXPECT_EQ(records_of("error")[0]["message"], error["message"]);
    // The finger pressed by the failed touch was lifted.
    ASSERT_EQ(gestures().size(), 2u);
    EXPECT_EQ(jsonio::dump(gestures()[1]), R"({"api":"touchUp","args":{"x":10,"y":20}})");
    auto stopped = window.stop();
    EXPECT_TRUE(stopped) << stopped.error().text();
    expect_clean();
}

TEST_F(WindowService, StopReleasesAHeldTouchBeforeTheSessionEnds) {
    Window window(settings());
    open(window);
    ASSERT_TRUE(eventually([&] { return window.status()["ready"] == true; }));
    input({{"kind", "touchDown"}, {"x", 100}, {"y", 200}});
    ASSERT_TRUE(eventually([&] { return gestures().size() == 1; }));
    auto stopped = window.stop();
    ASSERT_TRUE(stopped) << stopped.error().text();
    // The agent logged the release before the stop killed it. (An agent too
    // slow to answer it in time gets it again over a fresh connection.)
    auto all = gestures();
    ASSERT_GE(all.size(), 2u);
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_EQ(jsonio::dump(all[i]), R"({"api":"touchUp","args":{"x":100,"y":200}})");
    EXPECT_TRUE(records_of("error").empty());
    expect_clean();
}

// The control thread waits on an agent that answers one byte every 1.9 s: the
// stop gives it only a moment to end by itself before hanging up its
// connection (and a held touch's release on a fresh connection only a moment
// for an answer), answers within its bound of 3.5 s and leaves nothing on the
// phone. The failed call is the stop's doing, not a fault of the session.
TEST_F(WindowService, StopDuringAStalledAgentCallIsBoundedAndCleansUp) {
    struct Case {
        const char* name;
        const char* stalled;  // the api whose answer trickles
        Json action;
    };
    const Case cases[] = {
        {"a key", "Driver.pressBack", {{"kind", "key"}, {"key", "back"}}},
        {"a touch", "touchDown", {{"kind", "touchDown"}, {"x", 10}, {"y", 20}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(viewer_dir / "records.jsonl");
        fs::remove(viewer_dir / "events");
        phone.write(phone_state({{"agent", {{"faults", {{c.stalled, {{"trickle_ms", 1900}}}}}}}}));
        Window window(settings());
        open(window);
        ASSERT_TRUE(eventually([&] { return window.status()["ready"] == true; }));
        input(c.action);
        ASSERT_TRUE(eventually([&] {
            for (const auto& call : phone.agent_calls())
                if (call["params"].value("api", "") == c.stalled) return true;
            return false;
        }));
        const auto asked = Clock::now();
        auto stopped = window.stop();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        std::printf("stop during a stalled call (%s): %lld ms\n", c.name,
                    static_cast<long long>(took.count()));
        ASSERT_TRUE(stopped) << stopped.error().text();
        EXPECT_LT(took, std::chrono::milliseconds(3500));
        EXPECT_EQ(records_of("close").size(), 1u);
        EXPECT_TRUE(records_of("error").empty()) << records_of("error")[0].dump();
        expect_clean();
    }
}

TEST_F(WindowService, DisplaySizeChangeStartsANewGeometry) {
    phone.write(phone_state(
        {{"agent", {{"display", {{{"x", 1260}, {"y", 2720}}, {{"x", 2720}, {"y", 1260}}}}}}}));
    Window window(settings());
    open(window);
    ASSERT_TRUE(eventually([&] {
        auto videos = records_of("video");
        return !videos.empty() && videos.back()["frame"]["geometry"] == 2;
    }));
    auto frame = records_of("video").back()["frame"];
    EXPECT_EQ(frame["width"], 2720);
    EXPECT_EQ(frame["height"], 1260);
    EXPECT_EQ(frame["captureWidth"], 1360);
    input({{"kind", "touchDown"}, {"x", 2000}, {"y", 100}}, 1);  // the old geometry: dropped
    input({{"kind", "touchDown"}, {"x", 2001}, {"y", 100}}, 2);
    input({{"kind", "touchUp"}, {"x", 2001}, {"y", 100}}, 2);
    ASSERT_TRUE(eventually([&] { return gestures().size() == 2; }));
    EXPECT_EQ(jsonio::dump(gestures()[0]), R"({"api":"touchDown","args":{"x":2001,"y":100}})");
    EXPECT_TRUE(succeeded(window.stop()));
    expect_clean();
}

// The stand-in viewers of this test's namespace, running or ended but not reaped.
std::vector<pid_t> viewer_processes() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = os::read_file(entry.path() / "stat").value_or("");
        if (stat.find(" (fake_viewer.py) ") != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

TEST_F(WindowService, AViewerWhoseStartFailsHalfWayIsEnded) {
    using FailStart = hdc::screen_window::Settings::FailStart;
    struct Case {
        FailStart step;
        int error;
    };
    for (const Case& c : {Case{FailStart::nonblocking, EBADF}, Case{FailStart::reader, EAGAIN},
                          Case{FailStart::session, EAGAIN}}) {
        SCOPED_TRACE(static_cast<int>(c.step));
        fs::remove(viewer_dir / "pid");
        auto s = settings();
        s.fail_start = c.step;
        Window window(s);
        auto opened = window.open(phone.tool(), Open{kDevice, ""});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text(),
                  model::Fault::make("screen.window_failed",
                                     "无法打开投屏窗口：" + os::Error{c.error}.text())
                      .text());
        EXPECT_EQ(viewer_processes(), std::vector<pid_t>{});
        EXPECT_EQ(jsonio::dump(window.status()), R"({"active":false})");
    }
    EXPECT_TRUE(phone.commands().empty());
}

TEST_F(WindowService, OpenRefusals) {
    Window window(settings());
    for (const std::string target : {std::string(), std::string(257, 'a'), std::string("-t"),
                                     std::string("a b")}) {
        auto refused = window.open(phone.tool(), Open{target, ""});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "request.invalid_params: 设备标识无效。");
    }
    auto s = settings();
    s.viewer = viewer_dir / "missing";
    Window missing(s);
    auto refused = missing.open(phone.tool(), Open{"[::1]:8710", ""});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "screen.viewer_missing");
    EXPECT_EQ(refused.error().message, "投屏组件不完整，请更新或重新安装 Tamsel Connector。");
    EXPECT_TRUE(phone.commands().empty());
}

Json event(const Json& action) {
    return Json{{"event", "input"}, {"sequence", 1}, {"geometry", 1}, {"input", action}};
}

std::vector<std::string> drain(hdc::screen_recorder::Queue& queue) {
    std::vector<std::string> taken;
    while (auto e = queue.take(0ms)) taken.push_back(jsonio::dump(e->message["input"]));
    return taken;
}

TEST(InputQueue, MovesCollapseTextJoinsAndTheRestWaits) {
    using hdc::screen_recorder::Queue;
    Queue queue;
    auto now = Clock::now();
    auto move = [](int x) { return event({{"kind", "touchMove"}, {"x", x}, {"y", 1}}); };
    auto text = [](const std::string& t) { return event({{"kind", "text"}, {"text", t}}); };
    EXPECT_TRUE(queue.push(event({{"kind", "touchDown"}, {"x", 0}, {"y", 1}}), now));
    for (int x : {1, 2, 3}) EXPECT_TRUE(queue.push(move(x), now));
    EXPECT_TRUE(queue.push(text("h"), now));
    EXPECT_TRUE(queue.push(text("é"), now));
    EXPECT_TRUE(queue.push(text("\r"), now));  // a refused text stays apart
    EXPECT_TRUE(queue.push(event({{"kind", "key"}, {"key", "back"}}), now));
    EXPECT_TRUE(queue.push(text("x"), now));
    EXPECT_EQ(drain(queue),
              (std::vector<std::string>{R"({"kind":"touchDown","x":0,"y":1})",
                                        R"({"kind":"touchMove","x":3,"y":1})",
                                        R"({"kind":"text","text":"hé"})",
                                        R"({"kind":"text","text":"\r"})",
                                        R"({"key":"back","kind":"key"})", R"({"kind":"text","text":"x"})"}));

    // Joined up to 4,096 bytes, then a new command.
    EXPECT_TRUE(queue.push(text(std::string(4000, 'a')), now));
    EXPECT_TRUE(queue.push(text(std::string(96, 'b')), now));
    EXPECT_TRUE(queue.push(text("c"), now));
    auto joined = drain(queue);
    ASSERT_EQ(joined.size(), 2u);
    EXPECT_EQ(joined[1], R"({"kind":"text","text":"c"})");

    // 64 wait; a 65th is refused, unless it is a move that replaces a move.
    for (int i = 0; i < 63; ++i) EXPECT_TRUE(queue.push(event({{"kind", "key"}, {"key", "up"}}), now));
    EXPECT_TRUE(queue.push(move(1), now));
    EXPECT_TRUE(queue.push(move(2), now));
    EXPECT_FALSE(queue.push(event({{"kind", "key"}, {"key", "up"}}), now));
    EXPECT_EQ(queue.size(), 64u);
}

// A text input whose text is missing or no string is never joined, on either side.
TEST(InputQueue, TextsWithoutTextStayApart) {
    using hdc::screen_recorder::Queue;
    const auto now = Clock::now();
    auto text = [](const std::string& t) { return event({{"kind", "text"}, {"text", t}}); };
    const Json odd_inputs[] = {
        {{"kind", "text"}},
        {{"kind", "text"}, {"text", nullptr}},
        {{"kind", "text"}, {"text", 5}},
        {{"kind", "text"}, {"text", {"a"}}},
    };
    for (const Json& odd : odd_inputs) {
        SCOPED_TRACE(jsonio::dump(odd));
        Queue queue;
        EXPECT_TRUE(queue.push(text("a"), now));
        EXPECT_TRUE(queue.push(event(odd), now));
        EXPECT_TRUE(queue.push(text("b"), now));
        EXPECT_EQ(drain(queue), (std::vector<std::string>{R"({"kind":"text","text":"a"})",
                                                          jsonio::dump(odd),
                                                          R"({"kind":"text","text":"b"})"}));
    }
}

// Reads the "video" records a frame sink writes into a pipe.
class SinkPipe {
  public:
    SinkPipe() {
        auto made = os::make_pipe();
        if (!made || !os::set_nonblocking(made->write.get()))
            throw std::runtime_error("no pipe");
        read_ = std::move(made->read);
        pipe_.emplace(std::move(made->write));
    }
    hdc::screen_window::Pipe& pipe() { return *pipe_; }

    // The next record's JSON and payload; nothing when none is waiting.
    std::optional<std::pair<Json, std::string>> next() {
        pollfd ready{read_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1) return std::nullopt;
        std::string header = exactly(8);
        auto length = [&](std::size_t at) {
            std::uint32_t n = 0;
            for (std::size_t i = at; i < at + 4; ++i) n = n << 8 | static_cast<std::uint8_t>(header[i]);
            return n;
        };
        std::uint32_t json = length(0), payload = length(4);
        Json message = Json::parse(exactly(json));
        return std::pair{message, exactly(payload)};
    }

  private:
    std::string exactly(std::size_t count) {
        std::string bytes(count, '\0');
        for (std::size_t got = 0; got < count;) {
            ssize_t n = ::read(read_.get(), bytes.data() + got, count - got);
            if (n <= 0) throw std::runtime_error("record cut short");
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    }

    os::Fd read_;
    std::optional<hdc::screen_window::Pipe> pipe_;
};

// A viewer that lets one record's deadline pass costs each later record no
// wait of its own (a stop's "close" among them) until one gets through again.
TEST(ViewerPipe, ARecordThatWaitedInVainIsTheLastToWait) {
    constexpr auto kDeadline = 1000ms;
    auto made = os::make_pipe();
    ASSERT_TRUE(made);
    ASSERT_TRUE(os::set_nonblocking(made->write.get()));
    // The viewer's side of the pipe filled by someone else, whole records or not.
    os::Fd filler(::dup(made->write.get()));
    auto fill = [&] {
        char block[4096] = {};
        while (::write(filler.get(), block, sizeof block) > 0) {
        }
        while (::write(filler.get(), block, 1) > 0) {
        }
    };
    auto drain = [&] {
        char block[4096];
        pollfd ready{made->read.get(), POLLIN, 0};
        while (::poll(&ready, 1, 0) == 1 && ::read(made->read.get(), block, sizeof block) > 0) {
        }
    };
    hdc::screen_window::Pipe pipe(std::move(made->write), kDeadline);
    auto timed_send = [&] {
        const auto started = Clock::now();
        auto sent = pipe.send(Json{{"kind", "close"}});
        return std::pair{sent, Clock::now() - started};
    };

    fill();
    auto [first, first_took] = timed_send();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), model::Fault::io(EAGAIN).text());
    EXPECT_GE(first_took, kDeadline);
    auto [second, second_took] = timed_send();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), model::Fault::io(EAGAIN).text());
    EXPECT_LT(second_took, kDeadline) << "waited again for a viewer known not to read";

    // Read again, the viewer gets records; one that fills it later waits again.
    drain();
    EXPECT_TRUE(succeeded(pipe.send(Json{{"kind", "focus"}})));
    fill();
    auto [third, third_took] = timed_send();
    ASSERT_FALSE(third);
    EXPECT_GE(third_took, kDeadline);
}

TEST(FrameSink, RatesCoverTheLastSecondAndNothingFollowsTheClose) {
    SinkPipe out;
    std::atomic<bool> closed{false};
    const auto start = Clock::now();
    auto now = start;
    hdc::screen_window::FrameSink sink(
        [] { return hdc::screen_recorder::Dimensions{3, 1080, 2341}; }, out.pipe(), closed,
        [&] { return now; });
    struct Unit {
        std::chrono::milliseconds at;
        std::size_t size;
        std::size_t fps;    // units within the last second, this one included
        std::size_t bytes;  // their sizes
    };
    const Unit units[] = {
        {0ms, 1000, 1, 1000},
        {500ms, 2000, 2, 3000},
        {1600ms, 4000, 1, 4000},  // both earlier ones are more than 1 s old
        {2600ms, 8000, 2, 12000},  // one exactly 1 s old stays
    };
    std::uint64_t sequence = 0;
    for (const auto& u : units) {
        SCOPED_TRACE(u.at.count());
        now = start + u.at;
        const std::string unit(u.size, static_cast<char>('a' + sequence));
        ASSERT_TRUE(sink(unit));
        auto record = out.next();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->second, unit);
        const Json& frame = record->first["frame"];
        EXPECT_EQ(record->first["kind"], "video");
        EXPECT_EQ(frame["sequence"], ++sequence);
        EXPECT_EQ(frame["receivedFps"], u.fps);
        EXPECT_DOUBLE_EQ(frame["mbps"].get<double>(), u.bytes * 8 / 1e6);
        EXPECT_EQ(jsonio::dump(frame),
                  jsonio::dump(Json{{"sequence", sequence},
                                    {"geometry", 3},
                                    {"width", 1080},
                                    {"height", 2341},
                                    {"captureWidth", 540},
                                    {"captureHeight", 1171},
                                    {"receivedFps", u.fps},
                                    {"mbps", frame["mbps"]}}));
    }
    // Once the session is closed, a unit is not sent.
    closed = true;
    EXPECT_TRUE(sink("late"));
    EXPECT_FALSE(out.next());
}

TEST(WindowOpen, ParamsRecord) {
    auto read = [](const char* text) {
        auto open = Open::parse(Json::parse(text));
        return open ? open->target + "|" + open->name : open.error().text();
    };
    EXPECT_EQ(read(R"({"target":"SER1"})"), "SER1|");
    EXPECT_EQ(read(R"({"target":"SER1","name":" P "})"), "SER1| P ");
    EXPECT_EQ(read(R"(["SER1"])"), "SER1|");
    EXPECT_EQ(read(R"(["SER1","n"])"), "SER1|n");
    const std::string invalid = "request.invalid_params: 管理操作参数无效。";
    for (const char* bad : {R"({})", R"({"name":"n"})", R"({"target":1})", R"({"target":"a","x":1})",
                            R"([])", R"(["a","b","c"])", R"([1])", R"("SER1")", R"(null)"})
        EXPECT_EQ(read(bad), invalid) << bad;
}

}  // namespace
