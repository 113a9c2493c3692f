// The video stream client against HTTP/2 servers written with python3-h2
// (h2_video_server.py, one scenario per case) and a real gRPC server
// (grpc_video_server.py, python3-grpcio).
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/os.h"
#include "hdc/screen/video.h"
#include "python_server.h"
#include "temp_folder.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using model::Fault;
using Json = nlohmann::json;
namespace video = hdc::screen_video;

// The servers import the schema's classes generated for Python.
const bool kPythonPath = ::setenv("PYTHONPATH", GLIMMET_PYTHON, 1) == 0;

// Builds the whole expected fault from its variable tail, so the cases below spell out only what
// follows the fixed prefix.
Fault video_failed(std::string_view text) {
    return Fault::make("screen.video_failed", "视频连接已结束：" + std::string(text));
}

// A result as one comparable text: "ok" or "code: message".
template <typename T>
std::string shown(const model::Result<T>& result) {
    // The error text holds both code and message, so one string comparison checks the two
    // together. A success shows as "ok" without its value, so a value needs a check of its own.
    return result ? "ok" : result.error().text();
}
// Overload for a bare fault, so that an expected fault and a failed result go through the same
// formatting before they are compared.
std::string shown(const Fault& fault) {
    return fault.text();
}

// Settings for tests: quick polling; the waits a case is about are set by the case.
video::Settings quick() {
    video::Settings settings;
    settings.poll_interval = 20ms;
    settings.reconnect_pause = 10ms;
    // This wait and the one for headers are longer than the watchdog's default of 20 s. A case
    // that expects either to run out must shorten it, or the watchdog closes the session first.
    settings.no_frame_timeout = 30s;
    settings.headers_timeout = 30s;
    return settings;
}

// A python server started for one test, killed with its group at the end.
class Server {
  public:
    // The initialisers rely on the order in which the members are declared: the folder gives the
    // log its path, and that path is then passed to the script as an argument.
    Server(std::string_view script, std::string_view scenario, std::string_view arg = "")
        : log_(folder_ / "log.jsonl"),
          process_(std::string(script), arguments(scenario, log_.string(), arg)) {}

    std::uint16_t port() const { return process_.port(); }

    // The server's log: connections and requests in order.
    std::vector<Json> log() const {
        std::vector<Json> entries;
        std::ifstream in(log_);
        // The file is read afresh on each call, and a log that cannot be opened gives an empty
        // list. Json::parse throws on an incomplete line, so the tests read the log after the
        // client has returned.
        for (std::string line; std::getline(in, line);) entries.push_back(Json::parse(line));
        return entries;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& entry : log()) {
            // Connection entries carry no path and are skipped. The check also has to come first
            // because looking up a missing key in a const Json object is not allowed.
            if (entry.contains("path")) out.push_back(entry["path"]);
        }
        return out;
    }
    int connections() const {
        int count = 0;
        // The comparison adds 0 or 1. Unlike paths(), this needs an "event" key in each entry.
        for (const auto& entry : log()) count += entry["event"] == "connection";
        return count;
    }

  private:
    static std::vector<std::string> arguments(std::string_view scenario, std::string log,
                                              std::string_view arg) {
        std::vector<std::string> args{std::string(scenario), std::move(log)};
        // An empty argument is left out, not passed as an empty word: {"end_ok", ""} starts the
        // script with the scenario and the log path alone.
        if (!arg.empty()) args.emplace_back(arg);
        return args;
    }

    // Keep this order. Construction runs downwards, each member using the one above it, and
    // destruction runs upwards, so the process goes before the folder that holds its log.
    test_support::TempFolder folder_{"tamsel-video"};
    std::filesystem::path log_;
    test_support::PythonServer process_;
};

// The Server is built directly in the caller's variable, so returning it by value needs neither a
// copy nor a move.
Server h2(std::string_view scenario, std::string_view arg = "") {
    return Server("h2_video_server.py", scenario, arg);
}

// The session side of a stream: collects access units and reacts to them.
struct Client {
    video::Settings settings = quick();
    // Atomic because the watchdog, and in one case a second thread, sets it while the stream is
    // being received.
    std::atomic<bool> closed{false};
    std::atomic<bool> keyframe{false};
    std::vector<std::string> units;
    std::vector<std::string> logged;
    // With 0 the client does not close by itself, since the count is at least 1 when it is
    // compared. The stream must then end through the server, a fault or the watchdog.
    std::size_t close_after = 0;           // set `closed` on this unit (1-based)
    std::set<std::size_t> decoder_errors;  // set `keyframe` on these units
    // Gets the 1-based number of the unit just stored; what it returns becomes the sink's result.
    // The default accepts each unit.
    std::function<model::Result<void>(std::size_t)> answer = [](std::size_t) {
        return model::Result<void>{};
    };

    // The returned function keeps a pointer to this Client, so the Client must stay in place until
    // the stream has ended.
    video::Sink sink() {
        return [this](std::string_view unit) -> model::Result<void> {
            // Stored before anything else, so the size is already the unit's number and a unit
            // that `answer` refuses is still counted.
            units.emplace_back(unit);
            if (decoder_errors.contains(units.size())) keyframe = true;
            if (units.size() == close_after) closed = true;
            // Runs after the flags are set. A case can therefore return a fault for a unit on
            // which the session is already closed, which is how a viewer that leaves during the
            // close is played.
            return answer(units.size());
        };
    }
    model::Result<void> receive(std::uint16_t port) {
        settings.log = [this](std::string_view line) { logged.emplace_back(line); };
        // Must be a named variable: it lives until receive() has returned, and its destructor then
        // stops and joins the thread. An unnamed one would be destroyed at once and guard nothing.
        auto guard = test_support::watchdog(closed);
        return video::receive(port, closed, keyframe, sink(), settings);
    }
};

// The access unit `number` of the h2 server: `size` bytes of that value.
std::string unit(int number, std::size_t size = 64) {
    // The number is the byte's value, not its digit: unit(3, 10) is ten bytes of 0x03.
    return std::string(size, static_cast<char>(number));
}

// A port on which nothing listens.
std::uint16_t closed_port() {
    // The socket is bound but listen() is not called on it, so a connection to its port is
    // refused.
    os::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port was left at 0 by the zero initialisation, so the kernel picks a free one.
    // getsockname() below reads back which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Each result has two layers: the outer one fails on a bad header, the inner one is empty while
// bytes are still missing. The literals need their s suffix, because a plain C string would end at
// the first zero byte.
TEST(VideoFraming, SplitsMessagesOffTheFrontOfTheBuffer) {
    using namespace std::string_literals;
    // Nothing until the whole message is there.
    for (std::string partial : {""s, "\0\0\0"s, "\0\0\0\0\3"s, "\0\0\0\0\3ab"s}) {
        // The longest partial input has 7 bytes, a 5-byte header announcing 3 and only two of
        // those, so even one missing byte must give "not yet" and not a fault.
        auto framed = video::split_message(partial);
        ASSERT_TRUE(framed) << partial.size();
        EXPECT_FALSE(*framed) << partial.size();
    }
    const std::string buffer = "\0\0\0\0\3abc\0\0"s;  // the message views into it
    auto framed = video::split_message(buffer);
    ASSERT_TRUE(framed && *framed);
    EXPECT_EQ((*framed)->message, "abc");
    // 5 header bytes and 3 of message. The two zero bytes left over begin the next message and
    // must stay in the buffer.
    EXPECT_EQ((*framed)->consumed, 8u);
    // A length of 0 is a complete message, not a partial one. The buffer here is a temporary, so
    // only the count is checked, not the view into it.
    auto empty = video::split_message("\0\0\0\0\0"s);
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ((*empty)->consumed, 5u);

    // The largest message still waits for its body; one byte more fails at once.
    auto largest = video::split_message("\0\x00\x80\x00\x00"s);
    // The length bytes 00 80 00 00 are 8,388,608, exactly 8 MiB. With only the header there, the
    // answer is "not yet".
    ASSERT_TRUE(largest);
    EXPECT_FALSE(*largest);
    // In turn: a length one above the limit, a set compression flag, and the largest length four
    // bytes can hold. Each is refused from the header alone, without waiting for a body.
    for (std::string bad : {"\0\x00\x80\x00\x01"s, "\1\0\0\0\0"s, "\0\xff\xff\xff\xff"s}) {
        EXPECT_EQ(shown(video::split_message(bad)), shown(video_failed("不支持的视频包格式")));
    }
}

TEST(VideoStream, SendsTheExactRequestsAndEndsWithOnEndWhenClosed) {
    Server server = h2("stream", "3");
    Client client;
    client.close_after = 3;
    EXPECT_EQ(shown(client.receive(server.port())), "ok");
    EXPECT_EQ(client.units, (std::vector<std::string>{unit(1), unit(2), unit(3)}));

    std::string authority = "localhost:" + std::to_string(server.port());
    auto request = [&](std::string path) {
        // The inner pairs need Json::array: a braced list whose items are all a string and a value
        // would become an object, which loses the order of the headers. As arrays, they are
        // compared in the order sent.
        return Json{
            {"event", "request"},
            {"path", path},
            {"headers",
             Json::array({Json::array({":method", "POST"}), Json::array({":scheme", "http"}),
                          Json::array({":authority", authority}), Json::array({":path", path}),
                          Json::array({"content-type", "application/grpc"}),
                          Json::array({"te", "trailers"})})},
            {"body", "0000000000"}};
    };
    // Comparing the whole log also shows what did not happen: no second connection, no key-frame
    // request and nothing after "onEnd".
    EXPECT_EQ(server.log(), (std::vector<Json>{{{"event", "connection"}, {"number", 1}},
                                               request("/GlimmetService/onStart"),
                                               request("/GlimmetService/onEnd")}));
}

TEST(VideoStream, ResponseHeadersLateOrMissing) {
    for (std::string scenario : {"late_headers", "no_headers"}) {
        Server server = h2(scenario, "2");
        Client client;
        client.close_after = 1;  // ends the case should the headers come early after all
        // Replaces the 30 s of quick(), so this wait is the one that runs out, well before the
        // watchdog.
        client.settings.headers_timeout = 300ms;
        EXPECT_EQ(shown(client.receive(server.port())), shown(video_failed("deadline has elapsed")))
            << scenario;
    }
    // Headers that come with the first message within the wait.
    Server server = h2("late_headers", "0.2");
    Client client;
    client.close_after = 1;
    EXPECT_EQ(shown(client.receive(server.port())), "ok");
    EXPECT_EQ(client.units, std::vector<std::string>{unit(1)});
}

TEST(VideoStream, ClosingWhileWaitingForHeadersSendsOnEnd) {
    Server server = h2("no_headers");
    Client client;
    // Declared after the client it refers to, so it is joined before the client is destroyed. The
    // 100 ms leave time for "onStart" to go out, which the expected paths include.
    std::jthread closer([&] {
        std::this_thread::sleep_for(100ms);
        client.closed = true;
    });
    EXPECT_EQ(shown(client.receive(server.port())), "ok");
    EXPECT_EQ(server.paths(),
              (std::vector<std::string>{"/GlimmetService/onStart", "/GlimmetService/onEnd"}));
}

// How a stream that ends, is refused or breaks is reported; `units` arrived first.
// Header fields are counted as HTTP/2 counts a header list, and a stream may
// carry 64 KiB of them in all: the big_* servers repeat a 4,000-byte field
// (4,040 bytes counted), each copy after the first sent in a byte or two.
TEST(VideoStream, EndsRefusalsAndBreaksAreFaults) {
    // 65,536 is the 64 KiB limit. Sixteen copies count 16 x 4,040 = 64,640, which with 206 bytes
    // of other fields gives the 64,846 noted below and fits. A seventeenth makes 68,886 and must
    // fail.
    const std::string oversized = "response header fields exceed 65536 bytes";
    // `text` is the message after the fixed prefix. A status without a standard reason phrase,
    // such as 299, shows its number alone. An end message that is missing or has non-ASCII
    // characters gives the general text, while a tab is kept. For "reset" and "goaway" the
    // argument is the HTTP/2 error code: 8 is CANCEL, 11 is ENHANCE_YOUR_CALM.
    struct Case {
        std::string scenario;
        std::string arg;
        std::string text;
        std::size_t units = 0;
    };
    for (const Case& c : std::vector<Case>{
             {"status", "404", "404 Not Found"},
             {"status", "503", "503 Service Unavailable"},
             {"status", "204", "204 No Content"},
             {"status", "299", "299"},
             {"end_ok", "", "手机停止了视频流"},
             {"end_ok", "capture stopped", "capture stopped"},
             {"end_ok", "tab\there ~", "tab\there ~"},
             {"end_ok", "caf\u00e9", "手机停止了视频流"},
             {"trailers_only", "screen locked", "screen locked"},
             {"reset", "8", "stream error received: CANCEL", 1},
             {"reset", "2", "stream error received: INTERNAL_ERROR", 1},
             {"goaway", "11", "connection error received: ENHANCE_YOUR_CALM", 1},
             {"goaway", "0", "connection closed by the server", 1},
             {"compressed", "", "不支持的视频包格式"},
             {"announce", "8388609", "不支持的视频包格式"},
             {"big_trailers", "16", "capture stopped", 1},  // 64,846 bytes with the others
             {"big_trailers", "17", oversized, 1},
             {"big_trailers", "130000", oversized, 1},
             {"big_trailers_only", "16", "screen locked"},
             {"big_trailers_only", "130000", oversized},
         }) {
        Server server = h2(c.scenario, c.arg);
        Client client;
        // No unit closes the session here, so the server's ending has to be noticed. If it were
        // missed, the watchdog would close the session and the result would be "ok" instead of the
        // fault.
        EXPECT_EQ(shown(client.receive(server.port())), shown(video_failed(c.text)))
            << c.scenario << " " << c.arg;
        // The parentheses select the count constructor: c.units copies of the first unit, so none
        // for the cases that leave the field at 0.
        EXPECT_EQ(client.units, std::vector<std::string>(c.units, unit(1)))
            << c.scenario << " " << c.arg;
    }
}

TEST(VideoStream, AcceptsAMessageOfExactly8MiB) {
    Server server = h2("largest");
    Client client;
    // Going on to a second, small unit shows that the stream is still read correctly after the
    // largest message.
    client.close_after = 2;
    EXPECT_EQ(shown(client.receive(server.port())), "ok");
    ASSERT_EQ(client.units.size(), 2u);
    // The message is the data with its key, value and map-entry headers.
    EXPECT_GT(client.units[0].size(), video::kMaxMessage - 64);
    // Compared at its own length, because the exact overhead is not fixed here; the point is that
    // every byte has the value 7.
    EXPECT_EQ(client.units[0], unit(7, client.units[0].size()));
    EXPECT_EQ(client.units[1], unit(2));
}

TEST(VideoStream, PayloadsAreReadByKey) {
    struct Case {
        std::string payload;
        std::optional<std::string> fault;  // nothing: "abc" is delivered
    };
    const std::string no_frame = "手机未返回视频画面，请解锁后重新开始投屏";
    const std::string decoding = "failed to decode a video stream message";
    for (const Case& c : std::vector<Case>{
             {"len_equal", {}},
             {"len_double", {}},
             {"len_string", {}},
             {"data_only", {}},
             {"len_differs", "视频数据长度不一致"},
             {"len_negative", "视频数据长度不一致"},
             {"no_data", no_frame},
             {"data_string", no_frame},
             {"data_empty", no_frame},
             {"not_protobuf", decoding},
             {"bad_utf8", decoding},
         }) {
        Server server = h2("payloads", c.payload);
        Client client;
        client.close_after = 1;
        // The cases without usable data end only when this wait does. At the 30 s of quick() the
        // watchdog would come first and turn the expected fault into "ok".
        client.settings.no_frame_timeout = 300ms;
        auto result = client.receive(server.port());
        if (c.fault) {
            EXPECT_EQ(shown(result), shown(video_failed(*c.fault))) << c.payload;
            EXPECT_TRUE(client.units.empty()) << c.payload;
        } else {
            EXPECT_EQ(shown(result), "ok") << c.payload;
            EXPECT_EQ(client.units, std::vector<std::string>{"abc"}) << c.payload;
        }
    }
}

TEST(VideoStream, MessagesSplitAcrossFramesAndPackedIntoOne) {
    Server server = h2("framing");
    Client client;
    client.close_after = 6;
    EXPECT_EQ(shown(client.receive(server.port())), "ok");
    // Sizes and byte values differ between neighbours, so a message cut in the wrong place or
    // joined to the next one shows up in the comparison.
    EXPECT_EQ(client.units, (std::vector<std::string>{unit(1, 1000), unit(2), unit(3, 10),
                                                      unit(4, 300), unit(5), unit(6)}));
}

TEST(VideoStream, KeyFrameRequestsAreSpaced) {
    struct Case {
        std::chrono::milliseconds spacing;
        int requests;
    };
    // Units 1 and 2 each raise a decoder error; the server sends unit 2 once
    // asked for a key frame, and unit 3 after a second request or 0.5 s.
    for (const Case& c : std::vector<Case>{{60s, 1}, {0ms, 2}}) {
        // With a spacing of 60 s the second decoder error falls inside the pause and causes no
        // request, so the count is 1. With 0 ms both errors lead to one, so it is 2.
        Server server = h2("keyframes", "0.5");
        Client client;
        client.settings.keyframe_spacing = c.spacing;
        client.decoder_errors = {1, 2};
        client.close_after = 3;
        EXPECT_EQ(shown(client.receive(server.port())), "ok");
        EXPECT_EQ(client.units.size(), 3u);
        auto paths = server.paths();
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "/GlimmetService/onRequestIDRFrame"),
                  c.requests)
            << c.spacing.count();
        // The count alone would not show the order: however many key frames were asked for,
        // "onEnd" has to come last.
        EXPECT_EQ(paths.back(), "/GlimmetService/onEnd");
        EXPECT_TRUE(client.logged.empty());
    }
}

TEST(VideoStream, AFailedKeyFrameRequestIsLoggedAndTheStreamGoesOn) {
    Server server = h2("idr_refused");
    Client client;
    client.decoder_errors = {1};
    // Unit 2 arrives after the refused request, so reaching it proves that the refusal did not end
    // the stream.
    client.close_after = 2;
    EXPECT_EQ(shown(client.receive(server.port())), "ok");
    EXPECT_EQ(client.units, (std::vector<std::string>{unit(1), unit(2)}));
    // The line carries the fault's message without its code, unlike the text that shown() gives.
    EXPECT_EQ(client.logged,
              std::vector<std::string>{"key frame request failed: 视频连接已结束：404 Not Found"});
}

TEST(VideoStream, AnUnansweredOnEndStillEndsWithSuccess) {
    Server server = h2("unary_silent");
    Client client;
    // Limits the wait for the answer to "onEnd". The session was closed on purpose, so running out
    // of time here must not turn its success into a fault.
    client.settings.unary_timeout = 200ms;
    client.close_after = 1;
    EXPECT_EQ(shown(client.receive(server.port())), "ok");
    // The server logs the request although it does not answer, which shows that "onEnd" was sent
    // and not skipped.
    EXPECT_EQ(server.paths().back(), "/GlimmetService/onEnd");
}

TEST(VideoStream, TheSinksFaultEndsTheStream) {
    Server server = h2("stream", "3");
    Client client;
    Fault closed_window = Fault::make("screen.window_closed", "投屏窗口已关闭。");
    // Fails on the second unit while the session is still open, so the fault must come back
    // unchanged, without the prefix for a broken video connection.
    client.answer = [&](std::size_t n) -> model::Result<void> {
        if (n == 2) return std::unexpected(closed_window);
        return {};
    };
    EXPECT_EQ(shown(client.receive(server.port())), shown(closed_window));
    // The refused unit is counted, as the client stores it before it answers; the third must not
    // arrive.
    EXPECT_EQ(client.units.size(), 2u);
}

// Units that arrive together with the one on which the session closes are not
// handed on, and "onEnd" tells the server; also when the sink fails because of
// the close (the viewer went as it was told).
TEST(VideoStream, NothingReachesTheSinkOnceClosedAndOnEndIsSent) {
    struct Case {
        std::size_t close_on;
        bool sink_fails;
    };
    // Closing on unit 1 and on unit 2 covers both the first unit of a burst and a later one. The
    // last case adds a sink that fails on the closing unit.
    for (const Case& c : std::vector<Case>{{1, false}, {2, false}, {2, true}}) {
        SCOPED_TRACE(std::to_string(c.close_on) + (c.sink_fails ? " failing" : ""));
        Server server = h2("burst", "5");
        Client client;
        client.close_after = c.close_on;
        client.answer = [&](std::size_t n) -> model::Result<void> {
            // `closed` is already set when this runs, so the write error counts as a result of the
            // close and the expected outcome stays "ok".
            if (c.sink_fails && n == c.close_on) return std::unexpected(Fault::io(EPIPE));
            return {};
        };
        EXPECT_EQ(shown(client.receive(server.port())), "ok");
        EXPECT_EQ(client.units.size(), c.close_on);
        EXPECT_EQ(server.paths(),
                  (std::vector<std::string>{"/GlimmetService/onStart", "/GlimmetService/onEnd"}));
    }
}

TEST(VideoConnect, RefusedPortNamesThePortAndTheOsError) {
    std::uint16_t port = closed_port();
    Client client;
    // The message must hold the port and the system's own text for ECONNREFUSED, so the expected
    // string is built from both at run time.
    EXPECT_EQ(shown(client.receive(port)),
              shown(Fault::make("screen.video_connect_failed",
                                "无法连接 HDC 视频转发端口 " + std::to_string(port) + "：" +
                                    os::Error{ECONNREFUSED}.text())));
}

TEST(VideoConnect, ConnectTimeOut) {
    // A listener whose accept queue is full drops further connection requests.
    os::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 keeps the accept queue as short as the kernel allows, and nothing here calls
    // accept(), so it stays full once filled.
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<os::Fd> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because connects that no longer fit in the queue would otherwise hold up
        // the test itself.
        os::Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The sockets have to stay open until the client has given up; closing them early could
        // undo the full queue.
        fillers.push_back(std::move(filler));
    }
    Client client;
    client.settings.connect_timeout = 300ms;
    EXPECT_EQ(shown(client.receive(ntohs(address.sin_port))),
              shown(Fault::make("screen.video_connect_failed",
                                "连接 HDC 视频转发超时：deadline has elapsed")));
}

// The attempts of a session: reconnects while no access unit has arrived.
struct Attempts {
    Client client;
    int reconnects = 0;
    std::optional<Fault> refuse;  // what reconnecting fails with, if it fails

    // Calls the library directly and not through Client::receive(), so it has to set up the log
    // and the watchdog itself. The one watchdog covers all attempts together.
    model::Result<void> run(std::uint16_t port) {
        client.settings.log = [this](std::string_view line) { client.logged.emplace_back(line); };
        auto guard = test_support::watchdog(client.closed);
        return video::receive_with_reconnects(
            port, client.closed, client.keyframe,
            [&]() -> model::Result<std::uint16_t> {
                // Counted before a possible refusal, so a reconnect that fails is included:
                // AFailedReconnectIsTheResult expects 1.
                ++reconnects;
                if (refuse) return std::unexpected(*refuse);
                return port;
            },
            client.sink(), client.settings);
    }
};

TEST(VideoAttempts, ThreeBeforeTheFirstFrameOneAfter) {
    {
        Server server = h2("first_fails", "99");
        Attempts attempts;
        EXPECT_EQ(shown(attempts.run(server.port())),
                  shown(video_failed("503 Service Unavailable")));
        // Three connections are the first attempt and two reconnects; the fault is reported only
        // after the last of them.
        EXPECT_EQ(server.connections(), 3);
        EXPECT_EQ(attempts.reconnects, 2);
    }
    {
        Server server = h2("first_fails", "3");
        Attempts attempts;
        attempts.client.close_after = 2;
        EXPECT_EQ(shown(attempts.run(server.port())), "ok");
        // The third connection delivers, so the two failures before it leave no trace in the
        // result.
        EXPECT_EQ(server.connections(), 3);
        EXPECT_EQ(attempts.client.units.size(), 2u);
    }
    {
        Server server = h2("frame_then_reset");
        Attempts attempts;
        EXPECT_EQ(shown(attempts.run(server.port())),
                  shown(video_failed("stream error received: INTERNAL_ERROR")));
        // One unit arrived before the break, and from then on a fault is final: no second
        // connection and no call to reconnect.
        EXPECT_EQ(server.connections(), 1);
        EXPECT_EQ(attempts.reconnects, 0);
    }
}

TEST(VideoAttempts, AFailedReconnectIsTheResult) {
    Server server = h2("first_fails", "99");
    Attempts attempts;
    attempts.refuse = Fault::make("screen.closed", "投屏已停止。");
    // The reconnect's own fault replaces the 503 that led to it, and no further attempt follows.
    EXPECT_EQ(shown(attempts.run(server.port())), shown(*attempts.refuse));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(attempts.reconnects, 1);
}

TEST(VideoAttempts, AFaultAfterTheSessionClosedIsNotReported) {
    // The viewer went away while a record was being written to it: the write
    // fails, but the session had been closed already and that is the cause.
    Server server = h2("stream", "3");
    Attempts attempts;
    attempts.client.answer = [&](std::size_t) -> model::Result<void> {
        // Set before the fault is returned, and that order is the point: with the session still
        // open, the same fault would be the result.
        attempts.client.closed = true;
        return std::unexpected(Fault::io(EPIPE));
    };
    EXPECT_EQ(shown(attempts.run(server.port())), "ok");
    EXPECT_EQ(server.connections(), 1);
    // Closed before any frame arrived: no reconnect either.
    Attempts early;
    early.client.closed = true;
    // Nothing listens on this port, so a connection error would show if it were reported. A
    // session closed from the start ends with success whatever the port does.
    EXPECT_EQ(shown(early.run(closed_port())), "ok");
    EXPECT_EQ(early.reconnects, 0);
}

Server grpc(std::string_view mode) {
    return Server("grpc_video_server.py", mode);
}

std::vector<std::string> grpc_units() {
    std::vector<std::string> units;
    // Sizes grow from 1,000 to 5,000 bytes, and both the length and the byte value tell which unit
    // is which.
    for (int k = 1; k <= 5; ++k) units.push_back(unit(k, 1000 * k));
    return units;
}

TEST(VideoGrpc, StreamsFromARealGrpcServer) {
    Server server = grpc("end");
    Client client;
    // Even a stream that the server ends normally is a fault for the client, because the session
    // had not been closed.
    EXPECT_EQ(shown(client.receive(server.port())), shown(video_failed("手机停止了视频流")));
    EXPECT_EQ(client.units, grpc_units());
}

TEST(VideoGrpc, AStatusBeforeAnyMessageShowsItsText) {
    Server server = grpc("abort");
    Client client;
    EXPECT_EQ(shown(client.receive(server.port())), shown(video_failed("screen locked")));
}

TEST(VideoGrpc, KeyFrameRequestAndOnEndReachTheServer) {
    Server server = grpc("wait");
    Client client;
    client.decoder_errors = {1};
    client.close_after = 5;
    EXPECT_EQ(shown(client.receive(server.port())), "ok");
    EXPECT_EQ(client.units, grpc_units());
    std::vector<std::string> methods;
    // This server's entries are read by "method", not by "path", so Server::paths() is of no use
    // here. Each entry must have that key.
    for (const auto& entry : server.log()) methods.push_back(entry["method"]);
    EXPECT_EQ(methods, (std::vector<std::string>{"onStart", "onRequestIDRFrame", "onEnd"}));
    EXPECT_TRUE(client.logged.empty());
}

}  // namespace
