// The viewer window end to end: tamsel-connector driven by the test host, the
// fake device tool with the simulated phone (simulated agent, the real device
// library under the `uitest` stand-in) and the real viewer in an Xvfb of the
// test's own, driven with xdotool. Each test runs in network and PID
// namespaces of its own.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brindle_host.h"
#include "screen_phone.h"
#include "eventually.h"
#include "temp_folder.h"
#include "viewer_support.h"

namespace {

namespace fs = std::filesystem;
using brindle_host::Host;
using brindle_host::Launch;
using screen_test::Json;
using screen_test::kDevice;
using screen_test::ScreenPhone;
using Clock = std::chrono::steady_clock;
using test_support::eventually;
using namespace std::chrono_literals;

const fs::path kFake = fs::canonical(fake_hdc::Phone::kTool);

std::string capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class WindowEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(xvfb.display.empty()) << "Xvfb did not start";
        Launch launch{.program = TAMSEL_CONNECTOR};
        launch.env = {{"PATH", kFake.parent_path().string() + ":/usr/bin:/bin"},
                      {"HOME", (root / "home").string()},
                      {"DISPLAY", xvfb.display}};
        host = std::make_unique<Host>(launch);
        host->handshake();
    }

    void TearDown() override {
        if (host && host->pid() > 0) {
            std::string err = host->stderr_text();
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        }
    }

    Json call(const std::string& method, const Json& params = Json::object()) {
        Json response = host->call(++id, "hdc." + method, params);
        Json shown = Json::object();
        for (const char* key : {"result", "error"})
            if (response.contains(key)) shown[key] = response[key];
        return shown;
    }
    Json status() { return call("screenWindowStatus")["result"]; }

    std::string x(const std::string& command) const {
        return "DISPLAY=" + xvfb.display + " " + command;
    }
    std::string viewer_pid() const { return capture("pidof tamsel-screen"); }
    std::string find_window() const {
        return capture(
            x("timeout 20 xdotool search --sync --onlyvisible --name 'Pixel 9' 2>/dev/null | head -1"));
    }
    std::string title(const std::string& window) const {
        return capture(x("xdotool getwindowname " + window + " 2>/dev/null"));
    }

    void expect_clean() const {
        EXPECT_EQ(phone.forwards(), "[Empty]\n");
        EXPECT_EQ(phone.daemons(), "");
        EXPECT_TRUE(phone.pushed().empty()) << phone.pushed().front();
        EXPECT_TRUE(eventually([&] { return viewer_pid().empty(); }, 5s)) << viewer_pid();
    }

    test_support::TempFolder root{"tamsel-window"};
    viewer_test::Xvfb xvfb;
    ScreenPhone phone;
    std::unique_ptr<Host> host;
    int id = 0;
};

TEST_F(WindowEndToEnd, ProgressPictureInputFocusAndStop) {
    // Every device command takes a little longer, so that each phase stays in
    // the title long enough to be seen; the first one holds until the window
    // has shown it, however long the viewer takes to start.
    const fs::path shown_first = root / "first-phase-shown";
    phone.write(screen_test::phone_state(
        {{"faults",
          {{"*", {{"delay_ms", 80}}}, {"list targets -v", {{"hold_until", shown_first.string()}}}}}}));
    Json opened = call("screenWindowOpen", {{"target", kDevice}, {"name", "Pixel 9"}});
    ASSERT_EQ(opened.dump(),
              Json({{"result",
                     {{"active", true},
                      {"error", nullptr},
                      {"phase", "正在连接设备…"},
                      {"ready", false},
                      {"target", kDevice}}}})
                  .dump());

    std::string window = find_window();
    ASSERT_FALSE(window.empty());
    // The titles the window shows until the first picture.
    std::vector<std::string> titles;
    ASSERT_TRUE(eventually([&] { return title(window) == "Pixel 9 · 正在连接设备…"; })) << title(window);
    titles.push_back(title(window));
    std::ofstream(shown_first.string()) << "";
    auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
        std::string now = title(window);
        if (!now.empty() && (titles.empty() || titles.back() != now)) titles.push_back(now);
        if (now.find(" fps · ") != std::string::npos) break;
    }
    ASSERT_FALSE(titles.empty());
    EXPECT_NE(titles.back().find(" fps · "), std::string::npos) << titles.back();
    std::vector<std::string> phases;
    for (const auto& t : titles)
        if (t.starts_with("Pixel 9 · 正在") || t.starts_with("Pixel 9 · 等待"))
            phases.push_back(t.substr(std::string("Pixel 9 · ").size()));
    // Later phases may pass between two looks at a busy machine's window (the
    // service's tests check every one); those seen come in this order.
    const std::vector<std::string> order{"正在连接视频…", "正在连接设备…", "正在准备鼠标控制…",
                                         "正在连接手机画面…", "等待手机画面…"};
    std::size_t next = 0;
    for (const auto& phase : phases) {
        auto at = std::find(order.begin() + static_cast<long>(next), order.end(), phase);
        ASSERT_NE(at, order.end()) << "out of order: " << phase;
        next = static_cast<std::size_t>(at - order.begin()) + 1;
    }

    // The picture was presented: the session is ready.
    ASSERT_TRUE(eventually([&] { return status()["ready"] == true; }));
    EXPECT_EQ(status()["phase"], "等待手机画面…");
    phone.write(screen_test::phone_state());

    // A click in the middle of the picture touches the middle of the screen.
    auto geometry = capture(x("xdotool getwindowgeometry --shell " + window));
    int width = 0, height = 0;
    std::sscanf(geometry.c_str() + geometry.find("WIDTH="), "WIDTH=%d", &width);
    std::sscanf(geometry.c_str() + geometry.find("HEIGHT="), "HEIGHT=%d", &height);
    ASSERT_GT(width, 0);
    ASSERT_TRUE(viewer_test::run(x("xdotool mousemove --window " + window + " " +
                                   std::to_string(width / 2) + " " + std::to_string(height / 2) +
                                   " click 1")));
    std::vector<Json> touches;
    ASSERT_TRUE(eventually([&] {
        touches.clear();
        for (auto& call : phone.agent_calls())
            if (call["method"] == "Gestures") touches.push_back(call["params"]);
        return touches.size() >= 2;
    }));
    EXPECT_EQ(touches[0]["api"], "touchDown");
    EXPECT_EQ(touches[1]["api"], "touchUp");
    EXPECT_EQ(touches[0]["args"], touches[1]["args"]);
    EXPECT_NEAR(touches[0]["args"]["x"].get<double>(), 630, 6);
    EXPECT_NEAR(touches[0]["args"]["y"].get<double>(), 1360, 6);

    // Typed text reaches the device as text actions.
    // Keys go to the window under the pointer (Xvfb runs no window manager).
    ASSERT_TRUE(viewer_test::run(x("xdotool type hi")));
    std::string typed;
    ASSERT_TRUE(eventually([&] {
        typed.clear();
        for (const auto& command : phone.commands())
            if (command.starts_with("uitest uiInput text '"))
                typed += command.substr(21, command.size() - 22);
        return typed == "hi";
    })) << typed;

    // The same device again brings the window forward; another device is refused.
    Json again = call("screenWindowOpen", {kDevice, "Pixel 9"});
    EXPECT_EQ(again["result"]["active"], true);
    EXPECT_EQ(again["result"]["ready"], true);
    Json other = call("screenWindowOpen", {{"target", "SER2"}});
    EXPECT_EQ(other["error"]["code"], "screen.active");
    EXPECT_EQ(capture(x("xdotool search --name 'Pixel 9' | wc -l")), "1");

    // Stopping closes the viewer, which exits by itself.
    auto asked = Clock::now();
    EXPECT_EQ(call("screenWindowStop").dump(), R"({"result":{"active":false}})");
    EXPECT_LT(Clock::now() - asked, 5s);
    EXPECT_EQ(status().dump(), R"({"active":false})");
    expect_clean();
}

TEST_F(WindowEndToEnd, ViewerThatStopsReadingEndsTheSessionAndIsKilledOnStop) {
    call("screenWindowOpen", {{"target", kDevice}, {"name", "Pixel 9"}});
    ASSERT_TRUE(eventually([&] { return status()["ready"] == true; }));
    std::string pid = viewer_pid();
    ASSERT_FALSE(pid.empty());
    // A viewer that reads nothing more: video fills its input, and 2 s later
    // the session ends with the write's fault.
    ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);
    auto stalled = Clock::now();
    ASSERT_TRUE(eventually([&] { return status()["active"] == false; }));
    EXPECT_GE(Clock::now() - stalled, 1500ms);
    Json error = status()["error"];
    EXPECT_EQ(error["code"], "file.io_error");
    EXPECT_EQ(error["message"], model::Fault::io(EAGAIN).message);
    // The device side is released while the viewer is still there.
    ASSERT_TRUE(eventually([&] { return phone.forwards() == "[Empty]\n"; }));
    EXPECT_EQ(viewer_pid(), pid);

    // It cannot take "close": killed after 1 s.
    auto asked = Clock::now();
    EXPECT_EQ(call("screenWindowStop").dump(), R"({"result":{"active":false}})");
    EXPECT_GE(Clock::now() - asked, 1s);
    expect_clean();
}

TEST_F(WindowEndToEnd, ShutdownClosesTheViewer) {
    call("screenWindowOpen", {{"target", kDevice}, {"name", "Pixel 9"}});
    ASSERT_TRUE(eventually([&] { return status()["ready"] == true; }));
    host->send({{"type", "shutdown"}, {"v", 1}});
    for (;;) {
        auto frame = host->read_frame(10s);
        ASSERT_TRUE(frame) << host->stderr_text();
        if ((*frame)["type"] == "goodbye") break;
    }
    host->close_socket();
    auto exit = host->wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(brindle_host::describe(*exit), "exit status 0") << host->stderr_text();
    expect_clean();
}

// A touch whose gesture waits on an agent that answers one byte every 1.9 s:
// the stop hangs up instead of waiting, so the program ends within its bound
// with the daemons, the pushed libraries and the forwards removed.
TEST_F(WindowEndToEnd, ShutdownDuringAStalledTouchCleansUpThePhone) {
    call("screenWindowOpen", {{"target", kDevice}, {"name", "Pixel 9"}});
    ASSERT_TRUE(eventually([&] { return status()["ready"] == true; }));
    phone.write(screen_test::phone_state(
        {{"agent", {{"faults", {{"touchDown", {{"trickle_ms", 1900}}}}}}}}));
    std::string window = find_window();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(viewer_test::run(x("xdotool mousemove --window " + window + " 20 20 mousedown 1")));
    ASSERT_TRUE(eventually([&] {
        for (auto& call : phone.agent_calls())
            if (call["params"].value("api", "") == "touchDown") return true;
        return false;
    }));
    auto asked = Clock::now();
    auto exit = host->shut_down();
    ASSERT_TRUE(exit) << host->stderr_text();
    EXPECT_EQ(brindle_host::describe(*exit), "exit status 0") << host->stderr_text();
    std::printf("shutdown during a stalled touch: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
    expect_clean();
}

}  // namespace
