// The agent connection against the simulated agent on the simulated phone,
// through a real forward of the fake device tool.
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "base/os.h"
#include "hdc/screen/agent.h"
#include "screen_phone.h"
#include "shell.h"
#include "temp_folder.h"
#include "succeeded.h"

namespace {

using test_support::succeeded;

using namespace screen_test;
using hdc::screen_agent::Rpc;

template <typename T>
std::string shown(const model::Result<T>& result) {
    if (!result) return "fault " + result.error().text();
    if constexpr (std::is_void_v<T>)
        return "ok";
    else
        return jsonio::dump(Json(*result));
}

std::string io_text(int error) {
    return "fault screen.connection_failed: 投屏连接已中断：" + os::Error{error}.text();
}

// Runs `work` on a thread with a 1 MiB stack, as small as request and capture
// threads may have: a reply walked once per nesting level overflows it.
void on_small_stack(std::function<void()> work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 1 << 20), 0);
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, body, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

class AgentRpc : public ::testing::Test {
  protected:
    // Starts the agent with these switches and forwards a local port to it.
    void start(const Json& agent = Json::object()) {
        phone.write(phone_state({{"agent", agent}}));
        phone.start_daemon(FAKE_AGENT, "brindle-screen-abc123.so");
        phone.wait_listening("uitest_socket");
        port = free_port();
        phone.forward(port, "uitest_socket");
    }
    void set_agent(const Json& agent) { phone.write(phone_state({{"agent", agent}})); }

    Rpc connect() {
        auto rpc = Rpc::connect(port);
        if (!rpc) throw std::runtime_error(rpc.error().text());
        return std::move(*rpc);
    }

    ScreenPhone phone;
    std::uint16_t port = 0;
};

TEST_F(AgentRpc, NumbersRequestsPerConnectionAndSendsTheDriverReference) {
    start({{"driver", "Driver#42"}});
    Rpc first = connect();
    EXPECT_EQ(shown(first.create_driver()), "ok");
    EXPECT_EQ(first.driver_ref, "Driver#42");
    EXPECT_EQ(shown(first.dimensions()), "[1260,2720]");
    EXPECT_EQ(shown(first.gesture("touchDown", 10, 20)), "true");
    EXPECT_EQ(shown(first.stop_capture()), "ok");
    Rpc second = connect();
    EXPECT_EQ(shown(second.call("Gestures", {{"api", "touchUp"}, {"args", {{"x", 0}, {"y", 0}}}})),
              "true");
    // The agent logs what arrived; the stop request has no reply, so wait for it.
    std::vector<Json> calls;
    for (int i = 0; i < 200 && (calls = phone.agent_calls()).size() < 5; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(calls.size(), 5u);
    const Json expected = Json::parse(R"([
      {"frame_id":1,"method":"callPellixApi","request_id":"1","params":
        {"api":"Driver.create","args":[],"message_type":"pellix","this":"Driver#0"}},
      {"frame_id":2,"method":"callPellixApi","request_id":"2","params":
        {"api":"Driver.getDisplaySize","args":[],"message_type":"pellix","this":"Driver#42"}},
      {"frame_id":3,"method":"Gestures","request_id":"3","params":{"api":"touchDown","args":{"x":10,"y":20}}},
      {"frame_id":4,"method":"Captures","request_id":"4","params":{"api":"stopCaptureScreen","args":{}}},
      {"frame_id":1,"method":"Gestures","request_id":"1","params":{"api":"touchUp","args":{"x":0,"y":0}}}
    ])");
    // The second connection's request may arrive before the first's last one.
    std::vector<Json> sorted(calls);
    std::sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
        return a["params"]["api"] < b["params"]["api"];
    });
    std::vector<Json> wanted(expected.begin(), expected.end());
    std::sort(wanted.begin(), wanted.end(), [](const Json& a, const Json& b) {
        return a["params"]["api"] < b["params"]["api"];
    });
    EXPECT_EQ(Json(sorted), Json(wanted));
}

struct DriverCase {
    Json result;
    std::string outcome;
    std::string reference;
};

TEST_F(AgentRpc, DriverReferenceRule) {
    start();
    const std::string refused = "fault screen.connection_failed: 设备未能启动控制组件。";
    const DriverCase cases[] = {
        {"Driver#", "ok", "Driver#"},
        {"Driver#" + std::string(56, '7'), "ok", "Driver#" + std::string(56, '7')},
        {"Driver#" + std::string(57, '7'), refused, "Driver#0"},
        {"Drive#1", refused, "Driver#0"},
        {5, refused, "Driver#0"},
        {nullptr, refused, "Driver#0"},
        {Json::array({"Driver#1"}), refused, "Driver#0"},
        {{{"reference", "Driver#1"}}, refused, "Driver#0"},
    };
    Rpc rpc = connect();
    for (const auto& c : cases) {
        set_agent({{"driver", c.result}});
        rpc.driver_ref = "Driver#9";
        EXPECT_EQ(shown(rpc.create_driver()), c.outcome) << c.result;
        EXPECT_EQ(rpc.driver_ref, c.reference) << c.result;
        // A refused reference leaves the connection usable.
    }
    // An agent exception is passed on; the reference stays "Driver#0" and the
    // connection stays usable.
    set_agent({{"faults", {{"Driver.create", {{"exception", "no permission"}}}}}});
    EXPECT_EQ(shown(rpc.create_driver()), "fault screen.remote_error: 设备未能执行操作：no permission");
    EXPECT_EQ(rpc.driver_ref, "Driver#0");
    EXPECT_EQ(shown(rpc.gesture("touchMove", 1, 1)), "true");
}

TEST_F(AgentRpc, DisplaySizeRule) {
    start();
    const std::string refused = "fault screen.connection_failed: 设备屏幕尺寸无效。";
    const std::pair<const char*, std::string> cases[] = {
        {R"({"x":1,"y":8192})", "[1,8192]"},
        {R"({"x":0,"y":100})", refused},
        {R"({"x":8193,"y":100})", refused},
        {R"({"x":-1,"y":100})", refused},
        {R"({"x":1080.0,"y":100})", refused},
        {R"({"x":100,"y":1e3})", refused},
        {R"({"x":100})", refused},
        {R"({"y":100})", refused},
        {R"({})", refused},
        {R"({"x":"100","y":100})", refused},
        {R"({"x":100,"y":null})", refused},
        {R"({"x":true,"y":100})", refused},
        {R"([100,100])", refused},
        {R"([[100,100]])", refused},  // one result, an array
        {R"("100x100")", refused},
        {R"(null)", refused},
    };
    Rpc rpc = connect();
    for (const auto& [display, outcome] : cases) {
        set_agent({{"display", Json::parse(display)}});
        EXPECT_EQ(shown(rpc.dimensions()), outcome) << display;
    }
}

TEST_F(AgentRpc, SilentAgentEndsByTheReadTimeout) {
    start({{"faults", {{"Driver.getDisplaySize", {{"silent", true}}}}}});
    Rpc rpc = connect();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(shown(rpc.dimensions()), io_text(EAGAIN));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    // The connection is shut down: a further call fails at once.
    EXPECT_EQ(shown(rpc.gesture("touchUp", 1, 1)), io_text(EPIPE));
}

TEST_F(AgentRpc, TricklingReplyEndsByTheDeadline) {
    start({{"faults", {{"touchDown", {{"trickle_ms", 40}}}}}});
    Rpc rpc = connect();
    EXPECT_EQ(shown(rpc.gesture("touchDown", 1, 2)),
              "fault screen.connection_failed: 手机控制响应超时。");
}

TEST_F(AgentRpc, ReplyInSingleBytesAndAsALine) {
    start({{"faults", {{"touchDown", {{"trickle_ms", 1}, {"result", "slow"}}},
                       {"touchUp", {{"line", true}, {"result", {1, 2}}}}}}});
    Rpc rpc = connect();
    EXPECT_EQ(shown(rpc.gesture("touchDown", 1, 2)), "\"slow\"");
    EXPECT_EQ(shown(rpc.gesture("touchUp", 1, 2)), "[1,2]");
    EXPECT_EQ(shown(rpc.gesture("touchMove", 1, 2)), "true");
}

TEST_F(AgentRpc, FailuresThatEndTheConnection) {
    test_support::TempFolder folder("tamsel-rpc");
    test_support::shell("convert -size 8x8 xc:red " + test_support::shell_quoted(folder / "red.jpg"));
    const std::string no_result = "fault screen.connection_failed: 设备没有返回有效操作结果。";
    const std::pair<Json, std::string> cases[] = {
        {{{"close", true}}, "fault screen.connection_failed: 手机已关闭投屏连接。"},
        {{{"garbage", true}},
         "fault screen.invalid_stream: 设备返回了无效的投屏数据，连接已停止。"},
        {{{"jpeg", (folder / "red.jpg").string()}},
         "fault screen.connection_failed: 控制通道返回了意外画面。"},
        {{{"result", nullptr}, {"exception", nullptr}}, "null"},
        {{{"reply", {{"request_id", "1"}}}}, no_result},
        {{{"reply", {{"request_id", "1"}, {"exception", nullptr}}}}, no_result},
        {{{"reply", Json::array({true})}}, no_result},
        {{{"reply", "true"}}, no_result},
    };
    start();
    for (const auto& [fault, outcome] : cases) {
        set_agent({{"faults", {{"touchDown", fault}}}});
        Rpc rpc = connect();
        EXPECT_EQ(shown(rpc.gesture("touchDown", 1, 2)), outcome) << fault;
    }
}

TEST_F(AgentRpc, ReplyNestedTooDeeplyIsAnInvalidStream) {
    start({{"faults", {{"Driver.getDisplaySize", {{"nested", 32000}}},
                       {"touchDown", {{"nested", 32000}, {"line", true}}}}}});
    const std::string invalid = "fault screen.invalid_stream: 设备返回了无效的投屏数据，连接已停止。";
    on_small_stack([&] {
        Rpc framed = connect();
        EXPECT_EQ(shown(framed.dimensions()), invalid);
        Rpc line = connect();
        EXPECT_EQ(shown(line.gesture("touchDown", 1, 2)), invalid);
        // Each such reply ends only its own connection.
        Rpc fresh = connect();
        EXPECT_EQ(shown(fresh.gesture("touchUp", 1, 2)), "true");
    });
}

// The simulated agent's capture stream, which the in-panel stream reads.
TEST_F(AgentRpc, CaptureSendsTheImagesInTurn) {
    test_support::TempFolder folder("tamsel-capture");
    test_support::shell("cd " + test_support::shell_quoted(folder.path()) +
                        " && convert -size 64x48 xc:red a.jpg && convert -size 48x64 xc:blue b.jpg");
    const std::string a = (folder / "a.jpg").string(), b = (folder / "b.jpg").string();
    start({{"capture", {{"files", {a, b}}, {"fps", 50}}}});
    Rpc rpc = connect();
    ASSERT_TRUE(rpc.send("Captures", {{"api", "startCaptureScreen"},
                                      {"args", {{"options", {{"displayId", 0}, {"scale", 0.5}}}}}}));
    hdc::screen_protocol::Decoder decoder;
    std::vector<std::string> images;
    char chunk[8192];
    while (images.size() < 3) {
        auto packet = decoder.next();
        ASSERT_TRUE(packet) << packet.error().text();
        if (*packet) {
            if (auto* jpeg = std::get_if<hdc::screen_protocol::Jpeg>(&**packet))
                images.push_back(jpeg->bytes);
            continue;
        }
        ssize_t n = ::recv(rpc.socket(), chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0);
        decoder.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    const std::string first = test_support::shell("cat " + a), second = test_support::shell("cat " + b);
    EXPECT_EQ(images, (std::vector<std::string>{first, second, first}));
    EXPECT_TRUE(succeeded(rpc.stop_capture()));
}

TEST_F(AgentRpc, ConnectFaults) {
    start();
    // Nothing listens at a port that was just released.
    auto refused = Rpc::connect(free_port());
    ASSERT_FALSE(refused);
    EXPECT_EQ("fault " + refused.error().text(), io_text(ECONNREFUSED));
    // A forward to a socket nobody listens on accepts and then closes, as the
    // real tool does.
    const std::uint16_t nowhere = free_port();
    phone.forward(nowhere, "nobody_socket");
    auto rpc = Rpc::connect(nowhere);
    ASSERT_TRUE(rpc) << rpc.error().text();
    EXPECT_EQ(shown(rpc->create_driver()), "fault screen.connection_failed: 手机已关闭投屏连接。");
}

}  // namespace
