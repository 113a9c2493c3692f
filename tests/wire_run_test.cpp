// The wire loop's request rules, driven through a real socket against a
// plug-in whose test service can be made slow and busy.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brindle_host.h"

namespace {

using brindle_host::Host;
using brindle_host::Json;
using namespace std::chrono_literals;

brindle_host::Launch slow_plugin() {
    return {.program = SLOW_SERVICE_PLUGIN};
}

Json sleep_for(int ms) {
    return Json{{"ms", ms}};
}

// Reads `count` responses and returns them by the compact text of their id.
std::map<std::string, Json> responses(Host& host, std::size_t count) {
    std::map<std::string, Json> by_id;
    while (by_id.size() < count) {
        Json response = host.response();
        by_id[response["id"].dump()] = response;
    }
    return by_id;
}

// Waits until the service has taken its busy flag for a "hold".
void wait_until_holding(Host& host) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (host.stderr_text().find("holding") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the hold never began";
        std::this_thread::sleep_for(5ms);
    }
}

void expect_normal_exit(Host& host, int status) {
    auto exit = host.wait_exit();
    ASSERT_TRUE(exit) << "the plug-in did not end";
    EXPECT_TRUE(exit->exited) << brindle_host::describe(*exit);
    EXPECT_EQ(exit->status, status) << host.stderr_text();
}

TEST(WireRun, ParamsReachTheServiceAsSent) {
    Host host(slow_plugin());
    host.handshake();
    host.request(1, "echo", std::nullopt);
    host.request(2, "echo", Json(nullptr));
    host.request(3, "echo", Json::array({1, "x"}));
    Json no_method{
        {"v", 1}, {"type", "request"}, {"id", 4}, {"service", "@self"}, {"params", {{"k", 1}}}};
    host.send(no_method);
    auto by_id = responses(host, 4);
    EXPECT_EQ(by_id["1"]["result"], (Json{{"method", "echo"}, {"params", Json::object()}}));
    EXPECT_EQ(by_id["2"]["result"], (Json{{"method", "echo"}, {"params", nullptr}}));
    EXPECT_EQ(by_id["3"]["result"]["params"], Json::array({1, "x"}));
    EXPECT_EQ(by_id["4"]["error"]["code"],
              "service.method_not_found");  // method "" reached the service
}

TEST(WireRun, IdsAreKeyedByTheirJsonText) {
    Host host(slow_plugin());
    host.handshake();
    // "a", 1, "1", 1.0 are four different requests, all in flight together.
    for (Json id : {Json("a"), Json(1), Json("1"), Json(1.0)})
        host.request(id, "sleep", sleep_for(300));
    auto by_id = responses(host, 4);
    for (const char* key : {R"("a")", "1", R"("1")", "1.0"}) {
        ASSERT_TRUE(by_id.contains(key)) << key;
        EXPECT_EQ(by_id[key]["result"]["slept"], 300) << key;
        EXPECT_EQ(by_id[key]["id"].dump(), key);  // same JSON type as sent
    }
    // An answered id may be used again.
    host.request("a", "sleep", sleep_for(0));
    EXPECT_EQ(host.response()["id"], "a");
    host.send(Json{{"v", 1}, {"type", "shutdown"}});
    EXPECT_EQ(host.read_frame(), (Json{{"type", "goodbye"}, {"v", 1}}));
    expect_normal_exit(host, 0);
}

// The program ends with the error, but only after the stop sequence has let
// the work under way finish; no goodbye follows.
TEST(WireRun, ADuplicateIdInFlightEndsTheProgramAfterTheStopSequence) {
    Host host(slow_plugin());
    host.handshake();
    host.request("a", "hold", sleep_for(1500));
    wait_until_holding(host);
    host.request("a", "sleep", sleep_for(0));
    // The held request's answer may or may not leave before the end.
    while (auto frame = host.read_frame(10s)) EXPECT_EQ((*frame)["id"], "a") << frame->dump();
    expect_normal_exit(host, 1);
    EXPECT_EQ(host.stderr_text(), "holding\nstopped\nreleased\nError: Duplicate request ID\n");
}

TEST(WireRun, AnIdThatIsNeitherStringNorNumberEndsTheProgram) {
    for (std::optional<Json> id : {std::optional<Json>(true), std::optional<Json>(nullptr),
                                   std::optional<Json>(Json::array({1})),
                                   std::optional<Json>(Json::object()), std::optional<Json>()}) {
        SCOPED_TRACE(id ? id->dump() : "missing");
        Host host(slow_plugin());
        host.handshake();
        Json request{{"v", 1}, {"type", "request"}, {"service", "@self"}, {"method", "echo"}};
        if (id) request["id"] = *id;
        host.send(request);
        expect_normal_exit(host, 1);
        EXPECT_EQ(host.stderr_text(), "stopped\nError: Invalid request ID\n");
    }
}

TEST(WireRun, SeventeenthRequestInFlightIsRefusedAtOnce) {
    Host host(slow_plugin());
    host.handshake();
    for (int id = 0; id < 16; ++id) host.request(id, "sleep", sleep_for(id == 0 ? 500 : 3000));
    host.request(16, "sleep", sleep_for(0));
    Json refused = host.response();
    EXPECT_EQ(refused["id"], 16);
    EXPECT_EQ(refused["error"], (Json{{"code", "request.too_many_in_flight"},
                                      {"message", "操作过于频繁，请稍后重试。"},
                                      {"retryable", false}}));
    // Once one of the sixteen is answered, a new request is admitted and run.
    EXPECT_EQ(host.response()["id"], 0);
    host.request(17, "sleep", sleep_for(0));
    Json admitted = host.response();
    EXPECT_EQ(admitted["id"], 17);
    EXPECT_EQ(admitted["result"]["slept"], 0);
}

// The number of threads of a running process.
int threads_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
}

// A host that stops reading: answers wait on a full socket, and each still
// counts against the sixteen until it has been written, so neither threads nor
// answers pile up. Once the host reads again, every request has one answer.
TEST(WireRun, AnswersAHostHasNotReadStillCountAgainstTheLimit) {
    Host host(slow_plugin());
    host.handshake();
    static constexpr int kAnswerBytes = 512 << 10;  // more than a socket holds
    auto burst = [](int from, int to) {
        std::string frames;
        for (int id = from; id < to; ++id)
            frames += brindle_host::frame(Json{
                {"v", 1},
                {"type", "request"},
                {"id", id},
                {"service", "@self"},
                {"method", "blob"},
                {"params",
                 {{"bytes", kAnswerBytes}}}}.dump());
        return frames;
    };
    constexpr int kRequests = 40;
    host.send_raw(burst(0, 16));
    std::this_thread::sleep_for(500ms);  // their answers are made and wait on the socket
    host.send_raw(burst(16, kRequests));
    int most = 0;
    for (auto until = std::chrono::steady_clock::now() + 1s;
         std::chrono::steady_clock::now() < until;) {
        most = std::max(most, threads_of(host.pid()));
        std::this_thread::sleep_for(10ms);
    }
    // The main thread, sixteen requests and a few that are finishing.
    EXPECT_LE(most, 1 + 16 + 3);

    std::set<int> answered;
    for (int n = 0; n < kRequests; ++n) {
        Json response = host.response(10s);
        answered.insert(response["id"].get<int>());
        if (response.contains("error"))
            EXPECT_EQ(response["error"]["code"], "request.too_many_in_flight");
        else
            EXPECT_EQ(response["result"]["blob"].get_ref<const std::string&>().size(),
                      std::size_t{kAnswerBytes});
    }
    EXPECT_EQ(answered.size(), std::size_t{kRequests});
    host.send(Json{{"v", 1}, {"type", "shutdown"}});
    EXPECT_EQ(host.read_frame(), (Json{{"type", "goodbye"}, {"v", 1}}));
    expect_normal_exit(host, 0);
}

TEST(WireRun, ShutdownWaitsForTheBusyFlagAtMostThreeAndAHalfSeconds) {
    struct Case {
        int hold_ms;
        std::chrono::milliseconds at_least, at_most;
    };
    for (const auto& c : {Case{400, 300ms, 3000ms}, Case{20000, 3400ms, 8000ms}}) {
        SCOPED_TRACE(c.hold_ms);
        Host host(slow_plugin());
        host.handshake();
        host.request("held", "hold", sleep_for(c.hold_ms));
        wait_until_holding(host);
        auto asked = std::chrono::steady_clock::now();
        host.send(Json{{"v", 1}, {"type", "shutdown"}});
        std::optional<Json> goodbye;
        while ((goodbye = host.read_frame(10s)) && (*goodbye)["type"] == "response") {
        }
        auto waited = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(goodbye);
        EXPECT_EQ(*goodbye, (Json{{"type", "goodbye"}, {"v", 1}}));
        EXPECT_GE(waited, c.at_least);
        EXPECT_LE(waited, c.at_most);
        host.close_socket();
        expect_normal_exit(host, 0);
        // A hold that ends within the wait is released before the end.
        EXPECT_EQ(host.stderr_text(),
                  c.hold_ms < 3500 ? "holding\nstopped\nreleased\n" : "holding\nstopped\n");
    }
}

TEST(WireRun, AnswerToAClosedHostFailsWithoutKillingThePlugin) {
    Host host(slow_plugin());
    host.handshake();
    host.request(1, "hold", sleep_for(500));
    wait_until_holding(host);
    host.close_socket();  // the stop sequence waits for the hold, whose answer then meets a closed
                          // socket
    expect_normal_exit(host, 0);
    EXPECT_NE(host.stderr_text().find("Cannot send response: "), std::string::npos)
        << host.stderr_text();
}

}  // namespace

namespace {

TEST(WireRun, AnIdMayBeReusedAsSoonAsItsAnswerArrives) {
    Host host(slow_plugin());
    host.handshake();
    // Many quick rounds make a late release of the id show up as a refusal.
    for (int round = 0; round < 20000; ++round) {
        host.request("same", "echo");
        Json answer = host.response();
        ASSERT_TRUE(answer.contains("result")) << "round " << round << ": " << answer.dump();
    }
    host.send(Json{{"v", 1}, {"type", "shutdown"}});
    EXPECT_EQ(host.read_frame(), (Json{{"type", "goodbye"}, {"v", 1}}));
    expect_normal_exit(host, 0);
    EXPECT_EQ(host.stderr_text(), "stopped\n");
}

}  // namespace
