// Discovery of the phone's daemons, their kill and the in-panel clean-up,
// against the fake device tool's answers and real daemons on the simulated phone.
#include "hdc/screen/discovery.h"
#include "hdc/screen/daemon.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "screen_phone.h"
#include "temp_folder.h"
#include "succeeded.h"

namespace {

using test_support::succeeded;

using namespace screen_test;
using namespace std::string_literals;
namespace agent = hdc::screen_agent;
namespace fs = std::filesystem;

const std::string kBusy =
    "fault screen.debugger_busy: 设备的 UI 调试服务由其他工具启动，请先结束该调试会话。";
const std::string kOwnName = "brindle-screen-Ab12Z9.so";

std::string shown(const model::Result<std::vector<agent::Process>>& result) {
    if (!result) return "fault " + result.error().text();
    std::string out;
    for (const auto& entry : *result) out += entry.pid + " ";
    return out + "ok";
}

std::string own_daemon(const std::string& name = kOwnName) {
    return "uitest\0start-daemon\0singleness\0--extension-name\0"s + name + "\0"s;
}

struct ClassCase {
    const char* name;
    std::string command_line;  // of pid 7, beside an own daemon as pid 5
    std::string outcome;
};

void PrintTo(const ClassCase& c, std::ostream* os) {
    *os << c.name;
}

class Classification : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classification, Table) {
    ScreenPhone phone(Json{{"faults",
                        {{"pidof uitest ondrel_glimmet", {{"answer", "5\n7\n"}}},
                         {"cat /proc/5/cmdline", {{"answer", own_daemon()}}},
                         {"cat /proc/7/cmdline", {{"answer", GetParam().command_line}}}}}});
    EXPECT_EQ(shown(agent::existing_agents(phone.tool(), kDevice)), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Classification,
    ::testing::Values(
        ClassCase{"own", own_daemon("brindle-screen-000000.so"), "5 7 ok"},
        ClassCase{"own_with_path_and_options",
                  "/system/bin/uitest\0start-daemon\0singleness\0--extension-name\0"
                  "brindle-screen-zzZZ99.so\0-m\0000\0-scale\0002\0"s,
                  "5 7 ok"},
        ClassCase{"short_uitest_command", "uitest\0uiInput\0click\0001\0002\0"s, "5 ok"},
        ClassCase{"uitest_alone", "uitest\0"s, "5 ok"},
        ClassCase{"ended_meanwhile", "cat: /proc/7/cmdline: No such file or directory\n", "5 ok"},
        ClassCase{"ended_during_the_read", "cat: /proc/7/cmdline: No such process\n", "5 ok"},
        ClassCase{"reads_back_empty", "", "5 ok"},
        ClassCase{"only_separators", "\0\0"s, kBusy},
        ClassCase{"name_of_another_tool", own_daemon("libdevicetest_agent.z.so"), kBusy},
        ClassCase{"five_random_characters", own_daemon("brindle-screen-abcde.so"), kBusy},
        ClassCase{"seven_random_characters", own_daemon("brindle-screen-abcdefg.so"), kBusy},
        ClassCase{"random_character_not_ascii", own_daemon("brindle-screen-abcd\xC3\xA9.so"), kBusy},
        ClassCase{"random_character_punctuation", own_daemon("brindle-screen-abc-12.so"), kBusy},
        ClassCase{"not_singleness",
                  "uitest\0start-daemon\0other\0--extension-name\0"s + kOwnName + "\0"s, kBusy},
        ClassCase{"no_extension_name", "uitest\0start-daemon\0singleness\0"s, kBusy},
        ClassCase{"other_program", "/bin/ondrel_glimmet\0"s, kBusy}));

TEST(Discovery, PidofOutput) {
    ScreenPhone empty;
    EXPECT_EQ(shown(agent::processes(empty.tool(), kDevice)), "ok");
    ScreenPhone odd(Json{{"faults", {{"pidof uitest ondrel_glimmet", {{"answer", "12 1x\n"}}}}}});
    EXPECT_EQ(shown(agent::processes(odd.tool(), kDevice)),
              "fault screen.connection_failed: 无法检查设备调试会话。");
}

class RealDaemons : public ::testing::Test {
  protected:
    // A daemon of ours left from an earlier session.
    agent::Process start_own() {
        phone.start_daemon(FAKE_AGENT, kOwnName);
        phone.wait_listening("uitest_socket");
        auto own = agent::existing_agents(phone.tool(), kDevice);
        if (!own || own->size() != 1) throw std::runtime_error("no own daemon");
        return own->front();
    }
    // A daemon of another tool, serving the video socket.
    void start_foreign() {
        phone.start_daemon(VIDEO_SERVER, "libother_helper.so",
                           std::string(hdc::screen_daemon::kVideoOptions));
        phone.wait_listening("glimmet_grpc_socket");
    }
    std::vector<std::string> commands_since(std::size_t before) {
        auto all = phone.commands();
        return {all.begin() + static_cast<long>(before), all.end()};
    }

    ScreenPhone phone;
};

TEST_F(RealDaemons, StaleDaemonIsKilledAndConfirmed) {
    const agent::Process own = start_own();
    EXPECT_TRUE(agent::names(own, kOwnName));
    EXPECT_EQ(own.command_line.substr(own.command_line.find("start-daemon")),
              "start-daemon\0singleness\0--extension-name\0"s + kOwnName + "\0"s);
    ASSERT_TRUE(agent::terminate_agent(phone.tool(), kDevice, own.pid, own.command_line));
    EXPECT_EQ(phone.daemons(), "");
    EXPECT_EQ(::kill(std::stoi(own.pid), 0), -1);
}

TEST_F(RealDaemons, DaemonThatEndedBeforeTheKillIsLeftAlone) {
    const agent::Process own = start_own();
    const std::size_t before = phone.commands().size();
    ASSERT_TRUE(agent::terminate_agent(phone.tool(), kDevice, own.pid, own.command_line + "x"));
    EXPECT_EQ(commands_since(before), std::vector<std::string>{"cat /proc/" + own.pid + "/cmdline"});
    EXPECT_NE(phone.running_daemons(), "");
}

TEST_F(RealDaemons, DaemonThatEndsJustBeforeTheKillCountsAsEnded) {
    const agent::Process own = start_own();
    phone.write(phone_state({{"ends_before_kill", true}}));
    auto ended = agent::terminate_agent(phone.tool(), kDevice, own.pid, own.command_line);
    EXPECT_TRUE(ended) << ended.error().text();
    EXPECT_EQ(phone.daemons(), "");
}

TEST_F(RealDaemons, DaemonThatSurvivesTheKill) {
    const agent::Process own = start_own();
    phone.write(phone_state({{"unkillable", true}}));
    const auto started = std::chrono::steady_clock::now();
    auto ended = agent::terminate_agent(phone.tool(), kDevice, own.pid, own.command_line);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), "screen.cleanup_failed: 未能结束插件的投屏代理，请重新连接后重试。");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// What a session that crashed leaves goes at the next start: our libraries and
// their logs, unless a daemon runs them; other files always stay.
TEST_F(RealDaemons, StaleFilesOfOursGoAndNothingElse) {
    start_own();
    const fs::path tmp = phone.folder() / "fs/data/local/tmp";
    const std::vector<std::string> stale{"brindle-screen-0Ld9zz.so", "brindle-screen-0Ld9zz.so.log",
                                         "brindle-screen-q1W2e3.so.log"};
    const std::vector<std::string> kept{"brindle-screen-abcde.so", "brindle-screen-abc-12.so",
                                        "brindle-screen-0Ld9zz.so.old", "libother_helper.so",
                                        "libother_helper.so.log", "notes.txt"};
    for (const auto& name : stale) std::ofstream(tmp / name) << "x";
    for (const auto& name : kept) std::ofstream(tmp / name) << "x";

    auto removed = agent::remove_stale_files(phone.tool(), kDevice);
    ASSERT_TRUE(removed) << removed.error().text();
    std::vector<std::string> expected = kept;
    expected.push_back(kOwnName);  // its daemon runs
    expected.push_back(kOwnName + ".log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(phone.pushed(), expected);

    // A session's start ends the stale daemon first; then its library goes too.
    auto own = agent::existing_agents(phone.tool(), kDevice);
    ASSERT_TRUE(own) << own.error().text();
    auto ended = agent::end_stale(phone.tool(), kDevice, *own);
    ASSERT_TRUE(ended) << ended.error().text();
    std::erase(expected, kOwnName);
    std::erase(expected, kOwnName + ".log");
    EXPECT_EQ(phone.pushed(), expected);
}

TEST_F(RealDaemons, NoStaleFileAsksOnlyForTheFolder) {
    const std::size_t before = phone.commands().size();
    ASSERT_TRUE(agent::end_stale(phone.tool(), kDevice, {}));
    EXPECT_EQ(commands_since(before), std::vector<std::string>{"ls /data/local/tmp/"});
}

class SessionClose : public RealDaemons {
  protected:
    agent::DeviceSession session(std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
        auto lease = hdc::screen_lease::Lease::acquire(folder.path(), phone.tool(), kDevice);
        if (!lease) throw std::runtime_error(lease.error().text());
        hdc::Tool tool = phone.tool();
        if (cancel) tool.cancel = cancel;
        return agent::DeviceSession(tool, kDevice, std::move(*lease));
    }
    // Our agent running under its pushed name, with a forward recorded in the lease.
    void set_up(agent::DeviceSession& s) {
        start_own();
        port = free_port();
        phone.forward(port, "uitest_socket");
        s.agent = kOwnName;
        s.forward = "tcp:" + std::to_string(port);
        ASSERT_TRUE(s.lease.record(s.forward));
    }
    std::string record() {
        std::ifstream in(folder / (hdc::screen_lease::device_hash(kDevice) + ".json"));
        return {std::istreambuf_iterator<char>(in), {}};
    }

    test_support::TempFolder folder{"tamsel-sessions"};
    std::uint16_t port = 0;
};

TEST_F(SessionClose, NothingToCloseRunsNothing) {
    auto s = session();
    const std::size_t before = phone.commands().size();
    EXPECT_TRUE(succeeded(s.close()));
    EXPECT_TRUE(commands_since(before).empty());
}

TEST_F(SessionClose, LeavesThePhoneCleanUnderARaisedCancelFlag) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto s = session(cancel);
    set_up(s);
    cancel->store(true);
    auto closed = s.close();
    EXPECT_TRUE(closed) << closed.error().text();
    EXPECT_EQ(phone.forwards(), "[Empty]\n");
    EXPECT_EQ(phone.daemons(), "");
    EXPECT_EQ(phone.pushed(), std::vector<std::string>{kOwnName + ".log"});
    EXPECT_EQ(record(), R"({"forwards":[]})");
    const std::size_t before = phone.commands().size();
    EXPECT_TRUE(succeeded(s.close()));
    EXPECT_TRUE(commands_since(before).empty()) << "a second close does nothing";
}

TEST_F(SessionClose, PushedFileIsDeletedBesideAForeignDaemon) {
    auto s = session();
    set_up(s);
    start_foreign();
    auto closed = s.close();
    ASSERT_FALSE(closed);
    EXPECT_EQ("fault " + closed.error().text(), kBusy);
    EXPECT_EQ(phone.forwards(), "[Empty]\n");
    // Ours is deleted, the other tool's library stays.
    EXPECT_EQ(phone.pushed(), (std::vector<std::string>{kOwnName + ".log", "libother_helper.so",
                                                        "libother_helper.so.log"}));
}

TEST_F(SessionClose, FailedForwardRemovalStillEndsTheAgent) {
    auto s = session();
    set_up(s);
    phone.write(phone_state({{"forwards_stick", true}}));
    auto closed = s.close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "screen.connection_failed: 未能释放投屏连接，请重试。");
    EXPECT_EQ(phone.daemons(), "");
    EXPECT_EQ(phone.pushed(), std::vector<std::string>{kOwnName + ".log"});
    // The record keeps the forward for the next lease to remove.
    EXPECT_EQ(record(), R"({"forwards":[{"local":"tcp:)" + std::to_string(port) +
                            R"(","remote":"localabstract:uitest_socket"}]})");
}

}  // namespace
