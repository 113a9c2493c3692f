// End-to-end tests of the tamsel-connector executable, driven by the test host
// through its Unix socket, its environment and its command line.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>

#include "brindle_host.h"

namespace {

using namespace brindle_host;

// Starts the connector as a separate process, plays the host at the other end of its socket and
// compares what comes back: frames, exit status, standard output and standard error. Tests either
// build a Host by hand, to step through accept, hello and welcome, or take a Session that already
// has the handshake behind it. Expected answers come from small JSON builders, so a whole response
// is compared at once. Tables of cases feed the parameterized tests. The command-line tests near
// the end use run_program instead and compare each row with a cached outcome of the mode it must
// run.
const std::string kProgram = TAMSEL_CONNECTOR;

// The English text of an OS error as the plug-in prints it.
std::string os_error_text(int number) {
    // strerrordesc_np gives the untranslated text, so the expected message does not depend on the
    // locale. It returns null for an unknown number, which must not reach std::string, so pass
    // real errno values only. ENOENT gives "No such file or directory (os error 2)".
    return std::string(strerrordesc_np(number)) + " (os error " + std::to_string(number) + ")";
}

// "exit status N", "signal N", or "still running" when it does not end in time.
std::string ending(Host& host, std::chrono::milliseconds timeout = 10s) {
    // An empty result means the time ran out. Turning all three endings into text lets one
    // EXPECT_EQ check them and print the actual ending when it fails.
    auto exit = host.wait_exit(timeout);
    return exit ? describe(*exit) : "still running";
}

Json fault_response(const Json& id, const std::string& code, const std::string& message) {
    // The retryable member is fixed at false, so a test that compares with this response also
    // checks that the fault is not offered for a retry.
    return Json{{"error", {{"code", code}, {"message", message}, {"retryable", false}}},
                {"id", id},
                {"type", "response"},
                {"v", 1}};
}

Json method_not_found(const Json& id) {
    return fault_response(id, "service.method_not_found", "未知的 Tamsel Connector 操作。");
}

Json service_not_found(const Json& id) {
    return fault_response(id, "service.not_found", "未知服务。");
}

// A request message for an unknown method, `v` 1.
Json request_message(const Json& id, const std::string& method = "nope") {
    // The message is otherwise well formed, so a test can spoil one member and know that this
    // member caused the outcome. The default method is unknown on purpose: its answer is a fixed
    // fault.
    return Json{
        {"id", id}, {"method", method}, {"service", "@self"}, {"type", "request"}, {"v", 1}};
}

// A plug-in started through the endpoint variables and past the handshake.
struct Session {
    // The member is initialized before the constructor body runs, so the process is already
    // started when handshake() is called.
    Host host{Launch{.program = kProgram}};
    Session() { host.handshake(); }
};

// ---------------------------------------------------------------------------
// Handshake

TEST(PluginHandshake, HelloAndReadyAreExactCompactAndSorted) {
    // The blank and the non-ASCII letter check that the token comes back unchanged in the hello.
    Host host(Launch{.program = kProgram, .token = "tok-42 ü"});
    ASSERT_TRUE(host.accept()) << host.stderr_text();

    auto raw_hello = host.read_body();
    ASSERT_TRUE(raw_hello) << host.stderr_text();
    // With exceptions turned off, malformed text yields a discarded value, which fails the
    // comparison below instead of throwing out of the test.
    Json hello = Json::parse(*raw_hello, nullptr, false);
    const Json expected = {
        {"client", "backend"},
        {"features", {"call"}},
        {"implementation",
         {{"language", "c++"}, {"name", "tamsel-connector"}, {"version", "0.5.2"}}},
        {"protocol", {{"max", 1}, {"min", 1}}},
        {"sessionToken", "tok-42 ü"},
        {"type", "hello"},
        {"v", 1}};
    EXPECT_EQ(hello, expected);
    // Parsing and dumping again gives the text without blanks and with sorted keys, so one extra
    // blank or two swapped members in the raw hello make the texts differ.
    EXPECT_EQ(*raw_hello, hello.dump()) << "not compact or keys not sorted";
    // The JSON library treats 1 and 1.0 as equal, so the comparison with the expected object would
    // let a float pass. The number types need their own check.
    EXPECT_TRUE(hello["v"].is_number_integer());
    EXPECT_TRUE(hello["protocol"]["min"].is_number_integer());

    host.send(Json{{"type", "welcome"}, {"protocol", 1}, {"v", 1}});
    EXPECT_EQ(host.read_body(), R"({"type":"ready","v":1})");

    // Serving now: a request is answered.
    EXPECT_EQ(host.call(1, "nope"), method_not_found(1));
    // No shutdown message is sent here: the host just goes away, and that must count as a normal
    // end with status 0.
    host.close_socket();
    EXPECT_EQ(ending(host), "exit status 0");
    EXPECT_EQ(host.stdout_text(), "");
    EXPECT_EQ(host.stderr_text(), "");
}

struct WelcomeCase {
    std::string name;
    std::string body;  // the welcome frame's body as sent
    // The bare message. The test adds the "Error: " in front and the line end, and the result must
    // be all of standard error.
    std::string error;
};
// GoogleTest finds this by the argument's namespace, so it has to stay beside the type. Without it
// a failing case would be printed as raw bytes.
void PrintTo(const WelcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedWelcome : public ::testing::TestWithParam<WelcomeCase> {};

TEST_P(RefusedWelcome, EndsTheStartWithExitStatus1) {
    const auto& c = GetParam();
    Host host(Launch{.program = kProgram});
    ASSERT_TRUE(host.accept()) << host.stderr_text();
    ASSERT_TRUE(host.read_frame());  // hello
    // The body goes out as written, not through a Json value, so that malformed variants such as
    // an empty body reach the plug-in unaltered.
    host.send_raw(frame(c.body));

    // The host keeps its own end open, so the end of the stream can only come from the plug-in. A
    // ready frame sent first would fail this check.
    EXPECT_TRUE(host.peer_closed()) << "no ready may follow a refused welcome";
    EXPECT_EQ(ending(host), "exit status 1");
    EXPECT_EQ(host.stderr_text(), "Error: " + c.error + "\n");
    EXPECT_EQ(host.stdout_text(), "");
}

const std::string kWrongWelcome = "Expected Wire v1 welcome";

// The cases expecting kWrongWelcome keep "v" at 1, so only the type or the protocol can be the
// reason for the refusal. The protocol must be the integer 1: 1.0, "1" and true are refused. An
// array has no "v" member of its own, so NotAnObject gets the version error although the object
// inside it is a valid welcome.
INSTANTIATE_TEST_SUITE_P(
    Plugin, RefusedWelcome,
    ::testing::Values(
        WelcomeCase{"OtherType", R"({"protocol":1,"type":"welcom","v":1})", kWrongWelcome},
        WelcomeCase{"HelloType", R"({"protocol":1,"type":"hello","v":1})", kWrongWelcome},
        WelcomeCase{"CapitalType", R"({"protocol":1,"type":"Welcome","v":1})", kWrongWelcome},
        WelcomeCase{"TypeMissing", R"({"protocol":1,"v":1})", kWrongWelcome},
        WelcomeCase{"TypeNotText", R"({"protocol":1,"type":1,"v":1})", kWrongWelcome},
        WelcomeCase{"ProtocolFloat", R"({"protocol":1.0,"type":"welcome","v":1})", kWrongWelcome},
        WelcomeCase{"ProtocolText", R"({"protocol":"1","type":"welcome","v":1})", kWrongWelcome},
        WelcomeCase{"ProtocolTwo", R"({"protocol":2,"type":"welcome","v":1})", kWrongWelcome},
        WelcomeCase{"ProtocolZero", R"({"protocol":0,"type":"welcome","v":1})", kWrongWelcome},
        WelcomeCase{"ProtocolTrue", R"({"protocol":true,"type":"welcome","v":1})", kWrongWelcome},
        WelcomeCase{"ProtocolMissing", R"({"type":"welcome","v":1})", kWrongWelcome},
        // Frame errors during the handshake end the start-up too.
        WelcomeCase{"VersionMissing", R"({"protocol":1,"type":"welcome"})", "Invalid wire version"},
        WelcomeCase{"VersionFloat", R"({"protocol":1,"type":"welcome","v":1.0})",
                    "Invalid wire version"},
        WelcomeCase{"NotAnObject", R"([{"protocol":1,"type":"welcome","v":1}])",
                    "Invalid wire version"},
        WelcomeCase{"EmptyFrame", "", "Invalid frame length"}),
    [](const auto& info) { return info.param.name; });

TEST(PluginHandshake, SilentHostEndsTheStartWithAnError) {
    Host host(Launch{.program = kProgram});
    ASSERT_TRUE(host.accept()) << host.stderr_text();
    ASSERT_TRUE(host.read_frame());  // hello; then nothing
    // The plug-in has to give up waiting on its own, so this allows more than the usual 10
    // seconds. Only the start of the message is checked below.
    EXPECT_EQ(ending(host, 15s), "exit status 1");
    EXPECT_TRUE(host.stderr_text().starts_with("Error: ")) << host.stderr_text();
    // The process has ended by now, so its end of the socket is already closed and no waiting time
    // is needed.
    EXPECT_TRUE(host.peer_closed(0ms));
}

TEST(PluginHandshake, HostClosingBeforeWelcomeEndsTheStartWithAnError) {
    Host host(Launch{.program = kProgram});
    ASSERT_TRUE(host.accept()) << host.stderr_text();
    ASSERT_TRUE(host.read_frame());
    // The plug-in meets the end of the stream where the welcome was due. That is an error with
    // status 1 here, whereas the same end after the handshake is a quiet one with status 0.
    host.shutdown_host_end();
    EXPECT_EQ(ending(host), "exit status 1");
    EXPECT_TRUE(host.stderr_text().starts_with("Error: ")) << host.stderr_text();
}

// ---------------------------------------------------------------------------
// Frames after the handshake that end the session quietly: no goodbye, exit 0,
// nothing on standard error.

// Only the 4 length bytes of a frame.
std::string length_only(std::uint32_t n) {
    // The most significant byte goes first, and each cast keeps the low 8 bits. For 8'388'609,
    // which is 0x00800001, the bytes are 00 80 00 01.
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A request padded with blanks to exactly `size` bytes.
std::string padded_request(std::size_t size) {
    // JSON allows blanks after the value, so the padded text is still a valid request and only its
    // length can decide its fate. The size must not be below that of the unpadded message, or
    // resize would cut it off.
    std::string body = request_message("big").dump();
    body.resize(size, ' ');
    return body;
}

struct QuietEndCase {
    std::string name;
    // Complete bytes for the stream, length prefix included, unlike the body in WelcomeCase. This
    // allows frames that are cut short or whose length is wrong.
    std::string bytes;        // sent after the handshake
    // Needed where the input stops early: while the sending side stays open, the plug-in could
    // rightly wait for the rest. Where it is false, the plug-in must end because of the bytes
    // alone.
    bool half_close = false;  // then shut down the host's sending side
};
void PrintTo(const QuietEndCase& c, std::ostream* os) {
    *os << c.name;
}

class QuietEnd : public ::testing::TestWithParam<QuietEndCase> {};

TEST_P(QuietEnd, NoGoodbyeAndExitStatus0) {
    const auto& c = GetParam();
    Session s;
    // The plug-in may close before reading everything; a failed send is expected then.
    s.host.try_send_raw(c.bytes);
    if (c.half_close) s.host.shutdown_host_end();

    EXPECT_TRUE(s.host.peer_closed()) << "expected the end of the stream and no frame";
    EXPECT_EQ(ending(s.host), "exit status 0");
    EXPECT_EQ(s.host.stderr_text(), "");
    EXPECT_EQ(s.host.stdout_text(), "");
}

// Takes the message by value, so the caller's object stays as it was. The version is a Json and
// not a number so that it can also have a wrong type, such as the text "1".
Json with_version(Json message, Json v) {
    message["v"] = std::move(v);
    return message;
}

Json without_version(Json message) {
    message.erase("v");
    return message;
}

const Json kShutdown = {{"type", "shutdown"}, {"v", 1}};

// The size limit is 8'388'608 bytes, and OneOverTheLimit goes past it by a single byte. Both zero
// bytes in EndInsideTheLength need the explicit count, since the literal would otherwise end at
// the first one. EndInsideTheBody keeps 20 bytes: the 4 of the length and 16 of the body. A
// shutdown with a bad version gets no goodbye, so the version counts before the type does.
INSTANTIATE_TEST_SUITE_P(
    Plugin, QuietEnd,
    ::testing::Values(
        QuietEndCase{"ZeroLength", frame("")},
        QuietEndCase{"OneOverTheLimit", length_only(8'388'609) + padded_request(8'388'609)},
        QuietEndCase{"LengthAllOnes", length_only(0xFFFFFFFF)},
        QuietEndCase{"NotJson", frame(R"({"type":"request")")},
        QuietEndCase{"NotAnObject", frame(R"(["request"])")},
        QuietEndCase{"RequestVersionMissing", frame(without_version(request_message(1)).dump())},
        QuietEndCase{
            "RequestVersionFloat",
            frame(R"({"id":1,"method":"nope","service":"@self","type":"request","v":1.0})")},
        QuietEndCase{"RequestVersionText", frame(with_version(request_message(1), "1").dump())},
        QuietEndCase{"RequestVersionTwo", frame(with_version(request_message(1), 2).dump())},
        QuietEndCase{"ShutdownVersionFloat", frame(R"({"type":"shutdown","v":1.0})")},
        QuietEndCase{"ShutdownVersionMissing", frame(R"({"type":"shutdown"})")},
        QuietEndCase{"ProtocolError", frame(R"({"type":"protocolError","v":1})")},
        QuietEndCase{"EndOfStream", "", true},
        QuietEndCase{"EndInsideTheLength", std::string("\0\0", 2), true},
        QuietEndCase{"EndInsideTheBody", frame(request_message(1).dump()).substr(0, 20), true}),
    [](const auto& info) { return info.param.name; });

TEST(PluginFrames, FrameOfExactlyTheLimitIsServed) {
    Session s;
    // Together with OneOverTheLimit this pins the boundary: 8'388'608 bytes are answered and
    // 8'388'609 end the session. The response gets a longer wait because of the frame's size.
    s.host.send_raw(frame(padded_request(8'388'608)));
    EXPECT_EQ(s.host.response(60s), method_not_found("big"));
}

TEST(PluginFrames, FramesThatAreNotRequestsAreIgnored) {
    Session s;
    // These bodies all carry "v" 1, because a wrong version would end the session instead of being
    // ignored. Types are compared exactly, so "Request" and "Shutdown" with a capital count as
    // unknown.
    for (const char* body : {
             R"({"error":{},"id":1,"type":"response","v":1})",
             R"({"id":2,"method":"nope","service":"@self","v":1})",
             R"({"id":3,"method":"nope","service":"@self","type":null,"v":1})",
             R"({"id":4,"method":"nope","service":"@self","type":["request"],"v":1})",
             R"({"id":5,"method":"nope","service":"@self","type":"Request","v":1})",
             R"({"protocol":1,"type":"welcome","v":1})",
             R"({"type":"goodbye","v":1})",
             R"({"type":"Shutdown","v":1})",
         })
        s.host.send_raw(frame(body));
    // The text id differs from the numbers 1 to 5 used above, so an answer to one of the ignored
    // frames could not be mistaken for this one.
    s.host.request("after", "nope");
    // The first frame the plug-in sends is the answer to the last request.
    EXPECT_EQ(s.host.read_frame(), method_not_found("after"));
    s.host.close_socket();
    EXPECT_EQ(ending(s.host), "exit status 0");
    EXPECT_EQ(s.host.stderr_text(), "");
}

// ---------------------------------------------------------------------------
// Shutdown

TEST(PluginStop, ShutdownIsAnsweredWithGoodbye) {
    for (const char* body :
         {R"({"type":"shutdown","v":1})", R"({"reason":"quit","type":"shutdown","v":1})"}) {
        SCOPED_TRACE(body);
        // A fresh process for each body, since a shutdown ends it. The second body shows that an
        // additional member does not spoil the message.
        Session s;
        s.host.send_raw(frame(body));
        EXPECT_EQ(s.host.read_body(), R"({"type":"goodbye","v":1})");
        s.host.close_socket();
        EXPECT_EQ(ending(s.host), "exit status 0");
        EXPECT_EQ(s.host.stderr_text(), "");
        EXPECT_EQ(s.host.stdout_text(), "");
    }
}

TEST(PluginStop, EndsAfterGoodbyeEvenWhenTheHostKeepsItsEndOpen) {
    Session s;
    s.host.send(kShutdown);
    // The outer parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    ASSERT_EQ(s.host.read_frame(), (Json{{"type", "goodbye"}, {"v", 1}}));
    // The host has neither closed nor shut down its end, so this passes only if the plug-in closes
    // the connection without waiting for the host.
    EXPECT_TRUE(s.host.peer_closed());
    EXPECT_EQ(ending(s.host), "exit status 0");
    EXPECT_EQ(s.host.stderr_text(), "");
}

// ---------------------------------------------------------------------------
// Requests

TEST(PluginRequests, ServiceOtherThanSelfIsNotFound) {
    Session s;
    struct Case {
        const char* name;
        std::optional<Json> service;  // nullopt: member left out
    };
    // nullopt and nullptr differ here: the first leaves the member out, the second sends a JSON
    // null. Only the exact text "@self" is accepted, so an array that holds it is refused too.
    const Case cases[] = {{"other", "other"},
                          {"missing", std::nullopt},
                          {"empty", ""},
                          {"capital", "@SELF"},
                          {"number", 5},
                          {"null", nullptr},
                          {"array", Json::array({"@self"})}};
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The method is unknown as well, yet the expected fault is about the service, so the
        // service must be checked before the method. All cases share one session, which has to
        // stay usable after each refusal.
        Json message = request_message(++id);
        if (c.service)
            message["service"] = *c.service;
        else
            message.erase("service");
        s.host.send(message);
        EXPECT_EQ(s.host.response(), service_not_found(id));
    }
}

TEST(PluginRequests, UnknownMethodIsNotFound) {
    Session s;
    int id = 0;
    // "hdc" is only the front part of real method names and "HDC.STATUS" is in capitals: names
    // must match whole and in their exact case.
    for (const char* method : {"nope", "hdc", "bench", "HDC.STATUS"}) {
        SCOPED_TRACE(method);
        ++id;
        // The number is raised before use, so it is never 0 and the negated id of the second call
        // is always a different one.
        EXPECT_EQ(s.host.call(id, method), method_not_found(id));
        EXPECT_EQ(s.host.call(-id, method, nullptr), method_not_found(-id));  // params null
    }
    s.host.request("no-params", "nope", std::nullopt);
    EXPECT_EQ(s.host.response(), method_not_found("no-params"));
}

// A params object that names a member twice is refused by every strict
// record, each with its own message; the same record without the repeat reads.
TEST(PluginRequests, RepeatedParamsMembersAreInvalid) {
    Session s;
    const std::string admin = "管理操作参数无效。";
    const std::string connector = "参数格式无效，请重新打开插件后重试。";
    struct Case {
        const char* method;
        const char* params;  // raw JSON text
        std::string code, message;
    };
    // Equal values are refused as well as differing ones, as with "kind" given as "stop" twice.
    // The rows for hdc.cancel and cancelTransfer with a single id get as far as looking the task
    // or transfer up and report it as not found, which shows that the repeat alone causes the
    // invalid_params fault.
    const Case cases[] = {
        {"hdc.apps", R"({"target":"SER1","target":"SER2"})", "request.invalid_params", admin},
        {"hdc.package", R"({"path":"/a.hap","path":"/a.hap"})", "request.invalid_params", admin},
        {"hdc.start", R"({"kind":"stop","target":"S","bundle":"b","bundle":"b"})",
         "request.invalid_params", admin},
        {"hdc.start", R"({"kind":"stop","kind":"stop","target":"S","bundle":"b"})",
         "request.invalid_params", admin},
        {"hdc.cancel", R"({"id":1,"id":2})", "request.invalid_params", "缺少任务标识。"},
        {"hdc.cancel", R"({"id":1})", "operation.not_found", "任务已不存在。"},
        {"cancelTransfer", R"({"id":1,"id":1})", "request.invalid_params", connector},
        {"cancelTransfer", R"({"id":1})", "transfer.not_found", "该传输已不存在。"},
        {"connect", R"({"id":"x","id":"y"})", "request.invalid_params", connector},
        {"transfer", R"({"direction":"download","object":1,"directory":"/","object":2})",
         "request.invalid_params", connector},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        ++id;
        // The request is joined from text because a Json object keeps one value per key and could
        // not carry the repeated member.
        s.host.send_raw(frame(R"({"id":)" + std::to_string(id) + R"(,"method":")" + c.method +
                              R"(","params":)" + c.params +
                              R"(,"service":"@self","type":"request","v":1})"));
        EXPECT_EQ(s.host.response(), fault_response(id, c.code, c.message));
    }
}

TEST(PluginRequests, ResponseEchoesTheIdWithItsJsonType) {
    Session s;
    // Raw id texts: the response must carry the same text, so 7, "7" and 7.0 stay apart.
    for (const char* id : {R"("7")", "7", "7.0", "7.5", "-7", "0", R"("")", R"("a b é")",
                           "18446744073709551615", "-9223372036854775808", "1e-05"}) {
        SCOPED_TRACE(id);
        std::string body = std::string(R"({"id":)") + id +
                           R"(,"method":"nope","service":"@self","type":"request","v":1})";
        s.host.send_raw(frame(body));
        // The library reads 18446744073709551615, the largest unsigned 64-bit value, and
        // -9223372036854775808, the smallest signed one, as integers. Passing them through a
        // double would lose digits.
        Json parsed_id = Json::parse(id);
        auto raw = s.host.read_body();
        ASSERT_TRUE(raw);
        // Compared as text, since as Json values 7 and 7.0 would be equal and a changed number
        // type would go unnoticed.
        EXPECT_EQ(*raw, method_not_found(parsed_id).dump());
    }
}

struct BadIdCase {
    std::string name;
    std::string id_member;  // as it appears in the body, "" for none
};
void PrintTo(const BadIdCase& c, std::ostream* os) {
    *os << c.name;
}

class InvalidRequestId : public ::testing::TestWithParam<BadIdCase> {};

TEST_P(InvalidRequestId, EndsWithExitStatus1) {
    Session s;
    // The id member brings its own trailing comma, so leaving it empty still gives valid JSON: the
    // body then starts with {"method".
    s.host.send_raw(frame("{" + GetParam().id_member +
                          R"("method":"nope","service":"@self","type":"request","v":1})"));
    EXPECT_TRUE(s.host.peer_closed()) << "no response for an invalid id";
    // A bad version ends the session quietly with status 0, but a request without a usable id is
    // an error: status 1 and a message.
    EXPECT_EQ(ending(s.host), "exit status 1");
    EXPECT_EQ(s.host.stderr_text(), "Error: Invalid request ID\n");
}

INSTANTIATE_TEST_SUITE_P(Plugin, InvalidRequestId,
                         ::testing::Values(BadIdCase{"Missing", ""},
                                           BadIdCase{"Null", R"("id":null,)"},
                                           BadIdCase{"Boolean", R"("id":true,)"},
                                           BadIdCase{"Array", R"("id":[1],)"},
                                           BadIdCase{"Object", R"("id":{"n":1},)"}),
                         [](const auto& info) { return info.param.name; });

TEST(PluginRequests, HostClosingAfterRequestsDoesNotKillByBrokenPipe) {
    Session s;
    // Far more requests than may be in flight, in one write, then the host is
    // gone: answers (including the "too many" ones written by the main loop)
    // hit a closed socket.
    std::string burst;
    // The 200 frames, with ids 0 to 199, are joined first so that they go out in a single send and
    // the socket can be closed right after it.
    for (int id = 0; id < 200; ++id) burst += frame(request_message(id).dump());
    s.host.send_raw(burst);
    s.host.close_socket();

    // A write to the closed socket raises SIGPIPE by default, which would show up here as "signal
    // 13".
    EXPECT_EQ(ending(s.host), "exit status 0");
    // How many answers still get through depends on timing, so there may be no lines at all or
    // many. Only the form of each line is checked.
    std::istringstream lines(s.host.stderr_text());
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.starts_with("Cannot send response: ")) << line;
}

// ---------------------------------------------------------------------------
// Where the plug-in finds the socket and the token

const std::vector<std::pair<std::string, std::string>> kValidLookingVariables = {
    {"BRINDLE_SOCKET_PATH", "/nonexistent-brindle/variables.sock"},
    {"BRINDLE_SESSION_TOKEN", "variable-token"}};

TEST(StartupEndpoint, SessionFileWinsOverTheVariables) {
    // The variables point to a socket that does not exist, so a completed handshake shows that the
    // path came from the file, and the token compared below shows the same for the token.
    Host host(Launch{.program = kProgram,
                     .endpoint = EndpointMode::session_file,
                     .token = "file-token",
                     .env = kValidLookingVariables});
    EXPECT_EQ(host.handshake()["sessionToken"], "file-token");
}

TEST(StartupEndpoint, SessionFileThatCannotBeReadFailsWithoutFallingBack) {
    struct Case {
        std::string path;
        int error;
    };
    // The two paths fail at different steps: the first cannot be opened, while a directory can be
    // opened for reading on Linux and fails only when it is read, with EISDIR.
    for (const auto& c : {Case{"/nonexistent-brindle/session.json", ENOENT}, Case{"/", EISDIR}}) {
        SCOPED_TRACE(c.path);
        // The variables name a real socket and token; the file alone decides.
        auto env =
            std::vector<std::pair<std::string, std::string>>{{"BRINDLE_DEV_SESSION_FILE", c.path}};
        Host host(Launch{.program = kProgram, .env = env});
        EXPECT_EQ(ending(host), "exit status 1");
        EXPECT_EQ(host.stderr_text(), "Error: " + os_error_text(c.error) + "\n");
        // The process has ended, so a connection it had made would already be waiting to be
        // accepted. No time is needed.
        EXPECT_FALSE(host.accept(0ms)) << "the plug-in connected through the variables";
    }
}

struct SessionFileCase {
    std::string name;
    std::string content;
    std::string error;
};
void PrintTo(const SessionFileCase& c, std::ostream* os) {
    *os << c.name;
}

class SessionFileMember : public ::testing::TestWithParam<SessionFileCase> {};

TEST_P(SessionFileMember, MissingMemberIsNamed) {
    const auto& c = GetParam();
    // The variables supply both values, so a member missing from the file must be reported and not
    // filled in from them.
    Host host(Launch{.program = kProgram,
                     .endpoint = EndpointMode::session_file,
                     .env = kValidLookingVariables,
                     .session_file_content = c.content});
    EXPECT_EQ(ending(host), "exit status 1");
    EXPECT_EQ(host.stderr_text(), "Error: " + c.error + "\n");
}

const std::string kNoSocket = "Missing socketPath";
const std::string kNoToken = "Missing sessionToken";

// BothMissing reports the socket, so that member is looked up first. The token cases therefore
// include a socket path, and since nothing listens at "/s", their message also shows that the
// token is checked before connecting. Valid JSON that is not an object counts as lacking the
// member.
INSTANTIATE_TEST_SUITE_P(
    Startup, SessionFileMember,
    ::testing::Values(
        SessionFileCase{"SocketMissing", R"({"sessionToken":"t"})", kNoSocket},
        SessionFileCase{"SocketNumber", R"({"sessionToken":"t","socketPath":5})", kNoSocket},
        SessionFileCase{"SocketNull", R"({"sessionToken":"t","socketPath":null})", kNoSocket},
        SessionFileCase{"BothMissing", R"({"other":1})", kNoSocket},
        SessionFileCase{"TopLevelArray", R"([{"sessionToken":"t","socketPath":"/s"}])", kNoSocket},
        SessionFileCase{"TopLevelText", R"("/s")", kNoSocket},
        SessionFileCase{"TopLevelNull", "null", kNoSocket},
        SessionFileCase{"TokenMissing", R"({"socketPath":"/s"})", kNoToken},
        SessionFileCase{"TokenNumber", R"({"sessionToken":12345,"socketPath":"/s"})", kNoToken},
        SessionFileCase{"TokenArray", R"({"sessionToken":["t"],"socketPath":"/s"})", kNoToken}),
    [](const auto& info) { return info.param.name; });

TEST(StartupEndpoint, MalformedSessionFileIsPlacedButNeverQuoted) {
    const std::string secret = "SECRET-31337";
    struct Case {
        std::string content;
        int line;
    };
    const Case cases[] = {
        {"{\n  \"socketPath\": \"/s\",\n  \"sessionToken\": \"" + secret + "\\q\"\n}\n", 3},
        {"{\"socketPath\": \"/s\",\n \"sessionToken\": \"" + secret + "\t\"}", 2},
        {"{\"socketPath\": \"/s\", \"sessionToken\": \"" + secret + "\"}\n" + secret, 2},
        {"{\"socketPath\": \"/s\",\n\n\n \"sessionToken\": \"" + secret + "\"", 4},
        {"{\"socketPath\": \"/s\", \"sessionToken\": " + secret + "}", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        Host host(Launch{.program = kProgram,
                         .endpoint = EndpointMode::session_file,
                         .session_file_content = c.content});
        EXPECT_EQ(ending(host), "exit status 1");
        std::string err = host.stderr_text();
        EXPECT_TRUE(err.starts_with("Error: ")) << err;
        // Parse errors often quote the text they stopped at, and here that text is next to the
        // token or is the token itself.
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
        EXPECT_NE(err.find(host.session_file_path()), std::string::npos) << err;
        EXPECT_TRUE(std::regex_search(
            err, std::regex("line " + std::to_string(c.line) + ",? column [0-9]+")))
            << err;
    }
}

TEST(StartupEndpoint, MissingVariablesReportTheLookupError) {
    const std::string prefix = "Error: Open this plugin from Brindle\n\nCaused by:\n    ";
    // Nothing set, or only the token: the socket variable is looked up first.
    auto nothing = run_program(kProgram, {});
    auto token_only = run_program(kProgram, {}, {{"BRINDLE_SESSION_TOKEN", "SECRET-31337"}});
    for (const auto& outcome : {nothing, token_only}) {
        EXPECT_EQ(describe(outcome.exit), "exit status 1");
        ASSERT_TRUE(outcome.err.starts_with(prefix)) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    // The cause is taken from the actual output and not spelled out here. It has to be a single
    // line, because it is used again below as the whole message for the missing token.
    std::string cause = nothing.err.substr(prefix.size());
    ASSERT_TRUE(cause.ends_with("\n"));
    cause.pop_back();
    EXPECT_FALSE(cause.empty());
    EXPECT_EQ(cause.find('\n'), std::string::npos) << "one cause line expected";
    // Equal texts mean that setting the token changes nothing while the socket is missing, and
    // also that the token's value does not appear in the message.
    EXPECT_EQ(token_only.err, nothing.err);

    // The socket but no token: the same lookup's error, without further context.
    auto socket_only =
        run_program(kProgram, {}, {{"BRINDLE_SOCKET_PATH", "/nonexistent-brindle/host.sock"}});
    EXPECT_EQ(describe(socket_only.exit), "exit status 1");
    EXPECT_EQ(socket_only.err, "Error: " + cause + "\n");
}

TEST(StartupEndpoint, ConnectFailureIsTheOsError) {
    struct Case {
        std::string path;
        int error;
    };
    // Both variables are set, so the start gets past the lookup and fails in connecting. /dev/null
    // exists but is not a socket, for which Linux reports ECONNREFUSED and not ENOENT.
    for (const auto& c :
         {Case{"/nonexistent-brindle/host.sock", ENOENT}, Case{"/dev/null", ECONNREFUSED}}) {
        SCOPED_TRACE(c.path);
        auto outcome = run_program(
            kProgram, {},
            {{"BRINDLE_SOCKET_PATH", c.path}, {"BRINDLE_SESSION_TOKEN", "SECRET-31337"}});
        EXPECT_EQ(describe(outcome.exit), "exit status 1");
        EXPECT_EQ(outcome.err, "Error: " + os_error_text(c.error) + "\n");
        EXPECT_EQ(outcome.out, "");
    }
}

// ---------------------------------------------------------------------------
// Command-line modes. Each row names the mode it must run; the mode's own output
// is taken from its canonical command line, and the canonical outputs must
// differ, so that a row running the wrong mode is caught.

enum class Mode { diagnose, reconnect, screen, screen_stream, plugin };

// Every mode needs an entry, because canonical() reads the map with at(), which throws for a
// missing one. The plugin mode is the one chosen without arguments.
const std::map<Mode, std::vector<std::string>>& canonical_args() {
    static const std::map<Mode, std::vector<std::string>> args = {
        {Mode::diagnose, {"--diagnose"}},
        {Mode::reconnect, {"--check-reconnect"}},
        {Mode::screen, {"--check-screen"}},
        {Mode::screen_stream, {"--check-screen-stream"}},
        {Mode::plugin, {}}};
    return args;
}

// Runs the program at the first request for a mode and returns the stored outcome afterwards.
// References into a std::map stay valid when other entries are added, so a caller may hold one
// outcome while asking for the next.
const Outcome& canonical(Mode mode) {
    static std::map<Mode, Outcome> outcomes;
    auto it = outcomes.find(mode);
    if (it == outcomes.end())
        it = outcomes.emplace(mode, run_program(kProgram, canonical_args().at(mode))).first;
    return it->second;
}

TEST(ModesCommandLine, CanonicalOutcomesOfThisBuild) {
    // No phone is attached to the machines the tests run on.
    const auto& diagnose = canonical(Mode::diagnose);
    EXPECT_EQ(describe(diagnose.exit), "exit status 0");
    // The whole line is compared, so a changed libmtp version text, another key order or an
    // attached device makes this fail.
    EXPECT_EQ(diagnose.out, "{\"devices\":[],\"libmtp\":\"1.1.20\",\"transport\":\"mtp\"}\n");
    EXPECT_EQ(diagnose.err, "");

    const auto& reconnect = canonical(Mode::reconnect);
    EXPECT_EQ(describe(reconnect.exit), "exit status 1");
    EXPECT_EQ(reconnect.err,
              "Error: 重连验收需要恰好一台可用的 USB 文件传输设备，当前发现 0 台。\n");
    EXPECT_EQ(reconnect.out, "");

    for (auto mode : {Mode::screen, Mode::screen_stream}) {
        const auto& o = canonical(mode);
        SCOPED_TRACE(canonical_args().at(mode)[0]);
        EXPECT_EQ(describe(o.exit), "exit status 1");
        // Both modes print this same usage text, which names --check-screen in either case.
        EXPECT_EQ(o.err, "Error: 用法：--check-screen /absolute/path/to/hdc [设备 ID] [保存目录]\n");
        EXPECT_EQ(o.out, "");
    }
    // Without arguments the program starts as a plug-in. No endpoint variables are passed to it
    // here, so it fails at their lookup.
    EXPECT_EQ(describe(canonical(Mode::plugin).exit), "exit status 1");
    EXPECT_TRUE(canonical(Mode::plugin).err.starts_with("Error: Open this plugin from Brindle\n"));
    EXPECT_EQ(canonical(Mode::plugin).out, "");
}

struct ModeCase {
    std::string name;
    std::vector<std::string> args;
    Mode mode;
};
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandLine : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CommandLine, RunsTheExpectedMode) {
    const auto& c = GetParam();
    // The expected outcome comes from a run of this same build, so the table below needs no
    // message texts. What those texts must be is checked in CanonicalOutcomesOfThisBuild.
    const auto& expected = canonical(c.mode);
    auto outcome = run_program(kProgram, c.args);
    EXPECT_EQ(describe(outcome.exit), describe(expected.exit));
    EXPECT_EQ(outcome.err, expected.err);
    EXPECT_EQ(outcome.out, expected.out);
}

// The rows fix the order of choice. --diagnose wins at any position, then --check-reconnect at any
// position, and the screen options count only as the first word. So "--check-reconnect --diagnose"
// diagnoses, while "foo --check-screen" starts the plug-in. Words must match exactly: a prefix,
// other capitals, a trailing blank or an added "=1" also lead to the plug-in mode.
INSTANTIATE_TEST_SUITE_P(
    Modes, CommandLine,
    ::testing::Values(
        ModeCase{"DiagnoseLater", {"foo", "bar", "--diagnose"}, Mode::diagnose},
        ModeCase{"DiagnoseBeforeReconnect", {"--diagnose", "--check-reconnect"}, Mode::diagnose},
        ModeCase{"DiagnoseAfterReconnect", {"--check-reconnect", "--diagnose"}, Mode::diagnose},
        ModeCase{"DiagnoseOverScreen", {"--check-screen", "--diagnose"}, Mode::diagnose},
        ModeCase{"ReconnectLater", {"foo", "--check-reconnect"}, Mode::reconnect},
        ModeCase{"ReconnectOverScreen", {"--check-screen", "--check-reconnect"}, Mode::reconnect},
        // Four words after the option: the usage error, as with none.
        ModeCase{"ScreenWithArguments", {"--check-screen", "a", "b", "c", "d"}, Mode::screen},
        ModeCase{"ScreenStreamWithArguments", {"--check-screen-stream", "a", "b", "c", "d"},
                 Mode::screen_stream},
        ModeCase{"ScreenSecond", {"foo", "--check-screen"}, Mode::plugin},
        ModeCase{"ScreenStreamSecond", {"foo", "--check-screen-stream"}, Mode::plugin},
        ModeCase{"ScreenWithValue", {"--check-screen=1"}, Mode::plugin},
        ModeCase{"ScreenCapitals", {"--CHECK-SCREEN"}, Mode::plugin},
        ModeCase{"DiagnoseWithBlank", {"--diagnose "}, Mode::plugin},
        ModeCase{"DiagnoseCapital", {"--Diagnose"}, Mode::plugin},
        ModeCase{"DiagnosePrefix", {"--diag"}, Mode::plugin},
        ModeCase{"ReconnectWithValue", {"--check-reconnect=1"}, Mode::plugin},
        ModeCase{"EmptyArgument", {""}, Mode::plugin}),
    [](const auto& info) { return info.param.name; });

}  // namespace
