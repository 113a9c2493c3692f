// The viewer window's device resources on the simulated phone: the embedded
// components pushed and started through the `uitest` stand-in, forwards,
// the video try order and the clean-up.
#include "hdc/screen/daemon.h"

#include <algorithm>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "screen_phone.h"
#include "temp_folder.h"
#include "succeeded.h"

namespace {

using test_support::succeeded;

using namespace screen_test;
using hdc::screen_daemon::Resources;
namespace fs = std::filesystem;

const std::string kOptions = std::string(hdc::screen_daemon::kVideoOptions);

TEST(Components, TableAndTryOrder) {
    auto videos = hdc::screen_daemon::video_agents();
    ASSERT_EQ(videos.size(), 5u);
    const std::vector<std::string> versions{"6.6-20260629", "6.6-20260418", "6.5-20260313",
                                            "6.4-20260113", "6.3.1-20260113"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(videos[i].version, versions[i]);
        EXPECT_TRUE(videos[i].payload.starts_with("\x7f" "ELF")) << i;
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(videos[i].payload, videos[j].payload);
    }
    EXPECT_EQ(hdc::screen_daemon::control_agent().version, "UITest 1.2.3");
    EXPECT_TRUE(hdc::screen_daemon::control_agent().payload.starts_with("\x7f" "ELF"));
    EXPECT_TRUE(hdc::screen_daemon::stream_agent().payload.starts_with("\x7f" "ELF"));
    using Order = std::deque<std::size_t>;
    EXPECT_EQ(hdc::screen_daemon::candidates(3), (Order{3, 0, 1, 2, 4}));
    EXPECT_EQ(hdc::screen_daemon::candidates(0), (Order{0, 1, 2, 3, 4}));
    EXPECT_EQ(hdc::screen_daemon::candidates(std::nullopt), (Order{0, 1, 2, 3, 4}));
}

TEST(Components, ListeningSocketLines) {
    const std::string head = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    auto row = [](const std::string& path) {
        return "0000000000000000: 00000002 00000000 00010000 0001 01 4242 " + path + "\n";
    };
    const std::string video = "localabstract:glimmet_grpc_socket";
    EXPECT_TRUE(hdc::screen_daemon::listening(head + row("@glimmet_grpc_socket"), video));
    EXPECT_TRUE(hdc::screen_daemon::listening(head + row("@@glimmet_grpc_socket"), video));
    EXPECT_TRUE(hdc::screen_daemon::listening(row("@glimmet_grpc_socket").substr(0, 75) + "\r\n" +
                                                  row("@glimmet_grpc_socket"),
                                              video));
    EXPECT_FALSE(hdc::screen_daemon::listening(head + row("@glimmet_grpc_socket_2"), video));
    EXPECT_FALSE(hdc::screen_daemon::listening(head + row("@x_glimmet_grpc_socket"), video));
    EXPECT_FALSE(hdc::screen_daemon::listening(head + row("/tmp/@glimmet_grpc_socket"), video));
    EXPECT_FALSE(hdc::screen_daemon::listening(head + row("@uitest_socket"), video));
}

TEST(Components, LogExcerpt) {
    EXPECT_EQ(hdc::screen_daemon::log_excerpt("  \x1b[31mfailed\x7f\tto\nbind\xC2\x85 \r\n"),
              "[31mfailed\tto\nbind");
    const std::string long_log = std::string(10, ' ') + std::string(900, 'a');
    EXPECT_EQ(hdc::screen_daemon::log_excerpt(long_log), std::string(790, 'a'));
    std::string chinese;
    for (int i = 0; i < 801; ++i) chinese += "启";
    EXPECT_EQ(hdc::screen_daemon::log_excerpt(chinese), chinese.substr(0, 800 * 3));
}

class Deployment : public ::testing::Test {
  protected:
    Deployment() {
        ::setenv("HOME", home.path().c_str(), 1);
        phone.write(phone_state());
    }
    void set(const Json& extra) { phone.write(phone_state(extra)); }

    Resources open() {
        auto resources = Resources::open(phone.tool(), kDevice);
        if (!resources) throw std::runtime_error(resources.error().text());
        return std::move(*resources);
    }
    fs::path sessions() const { return home / "Library/TamselConnector/sessions"; }
    fs::path profile() const { return hdc::screen_lease::profile_path(sessions(), kDevice); }
    std::string read(const fs::path& path) const {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::vector<std::string> commands_since(std::size_t before) const {
        auto all = phone.commands();
        return {all.begin() + static_cast<long>(before), all.end()};
    }
    void expect_clean() const {
        EXPECT_EQ(phone.forwards(), "[Empty]\n");
        EXPECT_EQ(phone.daemons(), "");
        EXPECT_TRUE(phone.pushed().empty()) << phone.pushed().front();
        EXPECT_EQ(read(sessions() / (hdc::screen_lease::device_hash(kDevice) + ".json")),
                  R"({"forwards":[]})");
    }

    test_support::TempFolder home{"tamsel-home"};
    ScreenPhone phone;
};

TEST_F(Deployment, WholeSession) {
    set({{"never_listen", {"6.6-20260629"}}});
    {
        Resources resources = open();
        auto control = resources.control();
        ASSERT_TRUE(control) << control.error().text();
        EXPECT_EQ(control->first.driver_ref, "Driver#1");
        EXPECT_EQ(jsonio::dump(Json(*control->first.dimensions())), "[1260,2720]");

        // The start line of the agent has no options: two blanks.
        const auto commands = phone.commands();
        const std::regex start("uitest start-daemon singleness --extension-name "
                               "(brindle-screen-[A-Za-z0-9]{6}\\.so)  > /data/local/tmp/\\1\\.log 2>&1");
        EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                                [&](const std::string& c) { return std::regex_match(c, start); }));

        // The first build never listens; the second serves.
        auto port = resources.video();
        ASSERT_TRUE(port) << port.error().text();
        ASSERT_TRUE(resources.running_video());
        EXPECT_EQ(resources.running_video()->first, 1u);
        EXPECT_NE(phone.forwards().find("tcp:" + std::to_string(*port) +
                                        " localabstract:glimmet_grpc_socket"),
                  std::string::npos);
        EXPECT_TRUE(hdc::screen_agent::Rpc::connect(*port)) << "the forward reaches the server";
        EXPECT_EQ(resources.pushed().size(), 2u) << "the failed build is gone";

        ASSERT_TRUE(resources.remember_video());
        EXPECT_EQ(read(profile()), R"({"videoAgent":"6.6-20260418"})");

        // A new port to the same server; the old forward is removed.
        auto again = resources.reconnect_video();
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_NE(*again, *port);
        EXPECT_EQ(phone.forwards().find("tcp:" + std::to_string(*port) + " "), std::string::npos);
        EXPECT_EQ(resources.running_video()->first, 1u);

        // The server dies: the next build takes over.
        const std::string pid = phone.shell("pidof ondrel_glimmet");
        phone.shell("kill -9 " + pid.substr(0, pid.find('\n')));
        auto next = resources.reconnect_video();
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ(resources.running_video()->first, 2u);

        // The clean-up looks once at the forwards before and once after their
        // removal, once at the processes, and deletes in one command; a
        // daemon just listed is killed without being read again first.
        const auto invocations = phone.invocations().size();
        const std::size_t before = phone.commands().size();
        auto closed = resources.close();
        EXPECT_TRUE(closed) << closed.error().text();
        const auto ran = commands_since(before);
        std::vector<std::string> forward_commands;
        auto all = phone.invocations();
        for (auto call = all.begin() + static_cast<long>(invocations); call != all.end(); ++call)
            if (call->size() >= 4 && (*call)[2] == "fport")
                forward_commands.push_back((*call)[3].get<std::string>() == "ls" ? "ls" : "rm");
        EXPECT_EQ(forward_commands, (std::vector<std::string>{"ls", "rm", "rm", "ls"}));
        EXPECT_EQ(std::count(ran.begin(), ran.end(), "pidof uitest ondrel_glimmet"), 1);
        EXPECT_EQ(std::count_if(ran.begin(), ran.end(),
                                [](const std::string& c) { return c.starts_with("rm -f "); }),
                  1);
        int kills = 0;
        for (auto kill = ran.begin(); kill != ran.end(); ++kill) {
            if (!kill->starts_with("kill -9 ")) continue;
            ++kills;
            EXPECT_EQ(std::count(ran.begin(), kill, "cat /proc/" + kill->substr(8) + "/cmdline"), 1)
                << "looked at again before " << *kill;
        }
        EXPECT_EQ(kills, 2);
        expect_clean();
    }
    // Dropping a closed one runs nothing; the lease is free again.
    EXPECT_TRUE(Resources::open(phone.tool(), kDevice));
}

TEST_F(Deployment, FiveBuildsThatNeverListenInTheRememberedOrder) {
    set({{"never_listen", {"6.6-20260629", "6.6-20260418", "6.5-20260313", "6.4-20260113",
                           "6.3.1-20260113"}}});
    ASSERT_TRUE(hdc::screen_lease::write_profile(profile(), "6.4-20260113"));
    Resources resources = open();
    auto port = resources.video();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().code, "screen.video_agent_unavailable");
    const std::string& message = port.error().message;
    const std::string head = "官方视频组件均未能在设备上启动。";
    ASSERT_TRUE(message.starts_with(head)) << message;
    std::vector<std::string> reasons;
    std::istringstream lines(message.substr(head.size()));
    for (std::string line; std::getline(lines, line);) reasons.push_back(line);
    ASSERT_EQ(reasons.size(), 5u) << message;
    const char* order[] = {"6.4-20260113", "6.6-20260629", "6.6-20260418", "6.5-20260313",
                           "6.3.1-20260113"};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_TRUE(std::regex_match(reasons[i],
                                     std::regex(std::string("设备投屏组件 ") + order[i] +
                                                " 未启动监听。extension brindle-screen-[A-Za-z0-9]{6}"
                                                "\\.so loaded; no listener")))
            << reasons[i];
    // Each failed build was removed with its log at once.
    EXPECT_TRUE(resources.pushed().empty());
    EXPECT_TRUE(succeeded(resources.close()));
    expect_clean();
}

TEST_F(Deployment, ControlConnectsInTheSecondPass) {
    set({{"dead_forwards", 1}});
    Resources resources = open();
    auto control = resources.control();
    ASSERT_TRUE(control) << control.error().text();
    std::vector<std::string> forwards;
    for (const auto& call : phone.invocations())
        if (call.size() == 5 && call[2] == "fport") forwards.push_back(call[3].get<std::string>());
    ASSERT_EQ(forwards.size(), 2u);
    EXPECT_EQ(forwards[1], "tcp:" + std::to_string(control->second));
    EXPECT_EQ(phone.forwards().find(forwards[0] + " "), std::string::npos) << "the dead one is removed";
    EXPECT_TRUE(succeeded(resources.close()));
    expect_clean();
}

TEST_F(Deployment, AgentExceptionEndsControlAtOnce) {
    set({{"agent", {{"faults", {{"Driver.create", {{"exception", "busy"}}}}}}}});
    Resources resources = open();
    auto control = resources.control();
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().text(), "screen.remote_error: 设备未能执行操作：busy");
}

TEST_F(Deployment, FailingStartCommandLeavesTheDecisionToTheReadinessPoll) {
    set({{"faults", {{"uitest start-daemon", {{"exit", 1}}}}}});
    Resources resources = open();
    auto control = resources.control();
    ASSERT_TRUE(control) << control.error().text();
}

TEST_F(Deployment, ClosingWhatPushedNothingRunsNothing) {
    Resources resources = open();
    const std::size_t before = phone.commands().size();
    EXPECT_TRUE(succeeded(resources.close()));
    EXPECT_TRUE(commands_since(before).empty());
}

TEST_F(Deployment, OpenRefusesABusyPhoneAndEndsStaleDaemons) {
    // A forward to the agent made by someone else.
    const std::uint16_t port = free_port();
    phone.forward(port, "uitest_socket");
    auto refused = Resources::open(phone.tool(), kDevice);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "screen.active");
    phone.tool().run({"-t", kDevice, "fport", "rm", "tcp:" + std::to_string(port),
                      "localabstract:uitest_socket"},
                     3);

    // A stale daemon of ours is killed, and its library and log go with it.
    phone.start_daemon(FAKE_AGENT, "brindle-screen-stale1.so");
    phone.wait_listening("uitest_socket");
    {
        Resources resources = open();
        EXPECT_EQ(phone.daemons(), "");
        EXPECT_TRUE(phone.pushed().empty()) << phone.pushed().front();
    }
    // Another tool's daemon is left alone.
    phone.start_daemon(FAKE_AGENT, "libdevicetest_agent.z.so");
    phone.wait_listening("uitest_socket");
    auto busy = Resources::open(phone.tool(), kDevice);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "screen.debugger_busy");
    EXPECT_NE(phone.running_daemons(), "");
}

}  // namespace
