// The built library started by the `uitest` stand-in, seen from outside: the
// system's view of the daemon, and real peers as clients (curl, grpcio) and as
// judges of what it produces (ffmpeg, ffprobe).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>

#include "device_support.h"

namespace device_test {
namespace {

using nlohmann::json;

const std::vector<std::string> kMainProgramWords = {"-m", "0", "-scale", "2", "-frameRate", "60",
                                                    "-bitRate", "8000000", "-iFrameInterval", "1000",
                                                    "-screenId", "0"};

class Daemon : public ::testing::Test {
  protected:
    void SetUp() override { fs::copy_file(GLIMMET_SERVER_SO, phone_.tmp() / kName); }
    // A failed test shows what the daemon logged.
    void TearDown() override {
        if (!HasFailure()) return;
        std::printf("the daemon's system log:\n");
        for (const auto& l : phone_.hilog()) std::printf("  %s\n", l.c_str());
    }

    // Starts the daemon as the main program does, output redirected into a log
    // file; `limits` are shell commands run before (such as "ulimit -n 30").
    void Launch(const std::vector<std::string>& words, const std::string& limits = "") {
        std::string command = "{ " + limits + (limits.empty() ? "" : "; ") + std::string(UITEST_LOADER) +
                              " start-daemon singleness --extension-name " + kName;
        for (const auto& w : words) command += " " + quoted(w);
        command += " > " + quoted(log_file().string()) + " 2>&1; }";
        ASSERT_EQ(run(command, phone_.path()).status, 0);
    }
    bool Listening(const std::string& socket) {
        return eventually([&] { return read_file("/proc/net/unix").find(" @" + socket + "\n") != std::string::npos; });
    }
    // The daemon's output once it has written something; then nothing more may come.
    bool LogIs(const std::string& expected) {
        if (!eventually([&] { return !read_file(log_file()).empty(); })) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return read_file(log_file()) == expected;
    }
    fs::path log_file() const { return phone_.tmp() / (std::string(kName) + ".log"); }

    // Lines of JSON the client printed; the last one holds the call's status.
    std::vector<json> Records(const Outcome& outcome) {
        std::vector<json> records;
        for (const auto& l : lines_of(outcome.output)) {
            json j = json::parse(l, nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << l;
            if (!j.is_discarded()) records.push_back(j);
        }
        return records;
    }
    std::vector<json> Stream(const std::string& arguments, const std::string& socket = "glimmet_grpc_socket") {
        Outcome outcome = run(grpcio_client(socket, "stream " + arguments), phone_.path());
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        return Records(outcome);
    }
    json Unary(const std::string& method, const std::string& socket = "glimmet_grpc_socket") {
        Outcome outcome = run(grpcio_client(socket, "unary " + method), phone_.path());
        auto records = Records(outcome);
        return records.empty() ? json() : records.back();
    }
    fs::path scratch(const std::string& name) const { return phone_.path() / name; }
    // The stream decodes without an error, upright first and then turned.
    void ExpectTurnedStream(const fs::path& h264) {
        Outcome decode = run("ffmpeg -v error -f h264 -i " + quoted(h264.string()) + " -f null -", phone_.path());
        EXPECT_EQ(decode.output, "");
        Outcome sizes = run("ffprobe -v error -show_entries frame=width,height -of compact=p=0 " + quoted(h264.string()),
                            phone_.path());
        std::vector<std::string> distinct;
        for (std::string l : lines_of(sizes.output)) {
            if (!l.empty() && l.back() == '|') l.pop_back();  // frames with side data
            if (l.rfind("width=", 0) == 0 && (distinct.empty() || distinct.back() != l)) distinct.push_back(l);
        }
        EXPECT_EQ(distinct, (std::vector<std::string>{"width=540|height=1170", "width=1170|height=540"}))
            << sizes.output;
    }

    static constexpr const char* kName = "brindle-screen-Ab12Cd.so";
    Phone phone_;
};

// Processes whose name (/proc/PID/comm) is `name`; zombies do not count.
std::vector<std::string> PidsNamed(const std::string& name) {
    std::vector<std::string> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (read_file(entry.path() / "comm") == name + "\n" && close != std::string::npos &&
            stat.compare(close + 2, 1, "Z") != 0)
            pids.push_back(pid);
    }
    return pids;
}

// Kills every daemon and waits until its socket is gone.
bool KillDaemons(const std::string& socket) {
    for (const auto& pid : PidsNamed("ondrel_glimmet")) ::kill(std::stoi(pid), SIGKILL);
    return eventually([&] {
        return PidsNamed("ondrel_glimmet").empty() &&
               read_file("/proc/net/unix").find(" @" + socket + "\n") == std::string::npos;
    });
}

bool has_nal(const json& record, int type) {
    for (const auto& n : record["nals"])
        if (n.get<int>() == type) return true;
    return false;
}

TEST_F(Daemon, ExportsOnlyItsEntryPoints) {
    Outcome nm = run("nm -D --defined-only " + quoted(GLIMMET_SERVER_SO), phone_.path());
    std::vector<std::string> names;
    for (const auto& l : lines_of(nm.output)) names.push_back(l.substr(l.rfind(' ') + 1));
    EXPECT_EQ(names, (std::vector<std::string>{"UiTestExtension_OnInit", "UiTestExtension_OnRun"})) << nm.output;
}

TEST_F(Daemon, NamesItselfListensAndPrintsOnlyTheListeningLine) {
    ASSERT_NO_FATAL_FAILURE(Launch(kMainProgramWords));
    ASSERT_TRUE(Listening("glimmet_grpc_socket"));
    auto pids = PidsNamed("ondrel_glimmet");
    ASSERT_EQ(pids.size(), 1u);
    // The daemon's command line stays the starter's.
    EXPECT_NE(read_file("/proc/" + pids[0] + "/cmdline").find(std::string("start-daemon\0singleness", 23)),
              std::string::npos);
    EXPECT_TRUE(LogIs("Server Listening on Unix Abstract Socket: glimmet_grpc_socket\n")) << read_file(log_file());
    const std::string p = "4 CorvaneGlimmet: [rpc_server:(parse_params)] ";
    for (const char* line : {"mode: 0.", "scale:  2.", "frameRefreshInterval:  2.", "frameBitRate:  8000000.",
                             "iFrameInterval:  1000.", "screenId:  0."})
        EXPECT_TRUE(phone_.hilog_has(p + line)) << line;
    EXPECT_TRUE(phone_.hilog_has("4 CorvaneGlimmet: [rpc_server:(InitServer)] Server Listening on Unix Abstract "
                                 "Socket: glimmet_grpc_socket"));
}

TEST_F(Daemon, RecordModeListensOnItsOwnSocketAndWritesAPlayableMp4) {
    ASSERT_NO_FATAL_FAILURE(Launch({"-m", "1", "-scale", "2"}));
    ASSERT_TRUE(Listening("screen_record_grpc_socket"));
    EXPECT_TRUE(LogIs("Server Listening on Unix Abstract Socket: screen_record_grpc_socket\n")) << read_file(log_file());
    auto records = Stream("", "screen_record_grpc_socket");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (json{{"status", "OK"}, {"messages", 0}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_GT(Unary("onEnd", "screen_record_grpc_socket")["result"].get<int>(), 10);
    const fs::path mp4 = phone_.tmp() / "mytest.mp4";
    Outcome probe = run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 " +
                            quoted(mp4.string()),
                        phone_.path());
    EXPECT_EQ(probe.output, "h264,540,1170\n");
    // Frames keep the file's own time stamps (the screen renders at a varying rate).
    Outcome decode = run("ffmpeg -v error -i " + quoted(mp4.string()) +
                             " -fps_mode passthrough -enc_time_base -1 -f null -",
                         phone_.path());
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");
    Outcome first = run("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries "
                        "frame=key_frame,pts_time -of csv=p=0 " + quoted(mp4.string()),
                        phone_.path());
    EXPECT_EQ(first.output.rfind("1,0.000000", 0), 0u) << first.output;
}

TEST_F(Daemon, UnaryCallsAnswerCurlWithExactBodiesAndTrailers) {
    ASSERT_NO_FATAL_FAILURE(Launch(kMainProgramWords));
    ASSERT_TRUE(Listening("glimmet_grpc_socket"));
    write_file(scratch("empty.bin"), std::string(5, '\0'));
    const struct {
        const char* method;
        std::string body;
    } rows[] = {
        {"onRequestIDRFrame", std::string("\0\0\0\0\x02\x08\x06", 7)},
        {"onEnd", std::string(5, '\0')},
    };
    for (const auto& row : rows) {
        Outcome curl = run("curl -s --http2-prior-knowledge --abstract-unix-socket glimmet_grpc_socket "
                           "-H 'content-type: application/grpc' -H 'te: trailers' --data-binary @" +
                               quoted(scratch("empty.bin").string()) + " -D " + quoted(scratch("headers.txt").string()) +
                               " -o " + quoted(scratch("body.bin").string()) + " http://localhost/GlimmetService/" +
                               row.method,
                           phone_.path());
        EXPECT_EQ(curl.status, 0) << curl.output;
        EXPECT_EQ(read_file(scratch("body.bin")), row.body) << row.method;
        const std::string headers = read_file(scratch("headers.txt"));
        EXPECT_NE(headers.find("HTTP/2 200"), std::string::npos) << headers;
        EXPECT_NE(headers.find("content-type: application/grpc"), std::string::npos) << headers;
        EXPECT_NE(headers.find("grpc-status: 0"), std::string::npos) << headers;
    }
}

TEST_F(Daemon, StreamDecodesToTheScaledSizeWithIncreasingFrameCounters) {
    ASSERT_NO_FATAL_FAILURE(Launch(kMainProgramWords));
    ASSERT_TRUE(Listening("glimmet_grpc_socket"));
    const fs::path h264 = scratch("stream.h264");
    const auto before = std::chrono::system_clock::now();
    auto records = Stream("--count 120 --out " + quoted(h264.string()));
    ASSERT_EQ(records.size(), 121u);
    const int64_t start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        const json& r = records[i];
        EXPECT_EQ(r["keys"], json({"data", "flags", "len", "pts"}));
        EXPECT_EQ(r["kinds"], json({{"data", "val_bytes"}, {"flags", "val_int"}, {"len", "val_int"}, {"pts", "val_int"}}));
        EXPECT_EQ(r["fields"], json({"payload"}));
        EXPECT_EQ(r["len"], r["size"]);
        EXPECT_GE(r["pts"].get<int64_t>(), start_ms);
        EXPECT_LE(r["pts"].get<int64_t>(), start_ms + 120000);
    }
    EXPECT_EQ(records[0]["flags"], 8);
    EXPECT_EQ(records[1]["flags"], 2);
    Outcome decode = run("ffmpeg -v error -f h264 -i " + quoted(h264.string()) + " -f null -", phone_.path());
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");
    auto decoded = decode_marks(h264, phone_.path());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 540);
    EXPECT_EQ(decoded->height, 1170);
    ASSERT_GE(decoded->marks.size(), 100u);
    for (std::size_t i = 1; i < decoded->marks.size(); ++i)
        EXPECT_GT(decoded->marks[i].counter, decoded->marks[i - 1].counter) << i;
}

TEST_F(Daemon, KeyFrameFollowsARequestWithinTwoMessages) {
    // At 15 pictures a second the request reaches the server well within one
    // picture's time, also on a loaded machine, so every message counts.
    ASSERT_NO_FATAL_FAILURE(Launch({"-m", "0", "-scale", "2", "-frameRate", "15", "-iFrameInterval", "60000"}));
    ASSERT_TRUE(Listening("glimmet_grpc_socket"));
    auto records = Stream("--count 30 --idr-at 20 --quiet");
    // Quiet: only the request's answer and the status.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["idr_result"], 0);
    // The client sends the request after reading message 20 and reads nothing
    // until it is answered: messages 21 and on came after it was sent.
    records = Stream("--count 30 --idr-at 20");
    std::optional<int64_t> sent_after, key;
    for (const auto& r : records) {
        if (r.contains("idr_result")) {
            EXPECT_EQ(r["idr_result"], 0);
            sent_after = r["after"].get<int64_t>();
        } else if (sent_after && !key && r.contains("nals") && has_nal(r, 5)) {
            key = r["index"].get<int64_t>();
            EXPECT_TRUE(has_nal(r, 7));
            EXPECT_TRUE(has_nal(r, 8));
        }
    }
    ASSERT_EQ(sent_after, 20);
    ASSERT_TRUE(key) << "no key frame after the request";
    EXPECT_LE(*key - *sent_after, 2);
}

TEST_F(Daemon, DisplayChangeBringsANewSizeInTheSameCall) {
    ASSERT_NO_FATAL_FAILURE(Launch(kMainProgramWords));
    ASSERT_TRUE(Listening("glimmet_grpc_socket"));
    const fs::path h264 = scratch("turned.h264");
    auto records = Stream("--count 90 --out " + quoted(h264.string()) + " --write-at 20 " +
                          quoted((phone_.path() / "phone.json").string()) + " '{\"display\": {\"rotation\": 1}}'");
    ASSERT_EQ(records.size(), 91u);
    int configurations = 0;
    for (std::size_t i = 21; i + 1 < records.size(); ++i) configurations += records[i]["flags"] == 8;
    EXPECT_EQ(configurations, 1);
    ExpectTurnedStream(h264);
    EXPECT_TRUE(phone_.hilog_has("4 CorvaneGlimmet: [native_screen_encoder:(OnChange)] ScreenChangeListener OnChange, "
                                 "id is 0, targetId_ is 0"));
}

TEST_F(Daemon, CancelledCallLeavesTheServerReadyForTheNext) {
    ASSERT_NO_FATAL_FAILURE(Launch(kMainProgramWords));
    ASSERT_TRUE(Listening("glimmet_grpc_socket"));
    auto cancelled = Stream("--cancel-at 10 --quiet");
    EXPECT_EQ(cancelled.back()["status"], "CANCELLED");
    // Noticed by the next buffer or by the waiting call, whichever comes first.
    EXPECT_TRUE(eventually([&] {
        return phone_.hilog_has("4 CorvaneGlimmet: [rpc_server:(ReplyVideoData)] Server context has cancelled.") ||
               phone_.hilog_has("4 CorvaneGlimmet: [rpc_server:(NoticeCancelled)] Server context has cancelled.");
    }));
    auto next = Stream("--count 30 --quiet");
    EXPECT_EQ(next, (std::vector<json>{{{"status", "CANCELLED"}, {"messages", 30}}}));
}

TEST_F(Daemon, RefusesPeersOfOtherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    ASSERT_NO_FATAL_FAILURE(Launch(kMainProgramWords));
    ASSERT_TRUE(Listening("glimmet_grpc_socket"));
    Outcome foreign = run("setpriv --reuid 65534 --regid 65534 --clear-groups " + grpcio_client("glimmet_grpc_socket", "unary onEnd"),
                          phone_.path());
    EXPECT_EQ(Records(foreign), (std::vector<json>{{{"code", "UNAVAILABLE"}}})) << foreign.output;
    EXPECT_TRUE(phone_.hilog_has("6 CorvaneGlimmet: [rpc_server:(Accept)] Refused a connection from uid 65534."));
    EXPECT_EQ(Unary("onEnd"), (json{{"result", 0}}));
}

TEST_F(Daemon, TakenSocketNameIsReportedInsteadOfListening) {
    int taken = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "glimmet_grpc_socket";
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ASSERT_NO_FATAL_FAILURE(Launch(kMainProgramWords));
    // The entry point reports the failure to the daemon that called it, which then ends.
    const auto report = phone_.path() / "uitest-daemon.txt";
    EXPECT_TRUE(eventually([&] { return !read_file(report).empty(); }));
    EXPECT_EQ(read_file(report), "UiTestExtension_OnInit returned 2\n");
    EXPECT_TRUE(eventually([&] { return PidsNamed("ondrel_glimmet").empty(); }));
    EXPECT_TRUE(LogIs("Server failed to listen on Unix Abstract Socket: glimmet_grpc_socket\n")) << read_file(log_file());
    EXPECT_TRUE(phone_.hilog_has("6 CorvaneGlimmet: [rpc_server:(InitServer)] Server failed to listen on Unix "
                                 "Abstract Socket: glimmet_grpc_socket"));
    ::close(taken);
}

// Every scale of the option table on small displays: each picture size streams
// and decodes; a mark that does not fit is left out whole, and the marks read
// back where they fit.
TEST_F(Daemon, SmallPicturesStreamAtEveryScale) {
    const struct {
        int width, height, scale;
        int video_width, video_height;
    } rows[] = {
        {720, 1600, 5, 144, 320},  // too narrow for the counter and time cells
        {840, 760, 5, 168, 152},   // they just fit
        {200, 180, 1, 200, 180},
        {200, 180, 2, 100, 90},
        {200, 180, 3, 66, 60},
        {200, 180, 4, 50, 46},
        {200, 180, 5, 40, 36},
        {60, 30, 1, 60, 30},  // too low for the corners
        {20, 20, 5, 4, 4},
    };
    for (const auto& row : rows) {
        const std::string name = std::to_string(row.width) + "x" + std::to_string(row.height) + " scale " +
                                 std::to_string(row.scale);
        phone_.set_display("{\"width\": " + std::to_string(row.width) + ", \"height\": " + std::to_string(row.height) + "}");
        ASSERT_NO_FATAL_FAILURE(Launch({"-m", "0", "-scale", std::to_string(row.scale)}));
        ASSERT_TRUE(Listening("glimmet_grpc_socket")) << name;
        const fs::path h264 = scratch("small.h264");
        auto records = Stream("--quiet --count 20 --out " + quoted(h264.string()));
        EXPECT_EQ(records, (std::vector<json>{{{"status", "CANCELLED"}, {"messages", 20}}})) << name;
        Outcome decode = run("ffmpeg -v error -f h264 -i " + quoted(h264.string()) + " -f null -", phone_.path());
        EXPECT_EQ(decode.status, 0) << name;
        EXPECT_EQ(decode.output, "") << name;
        auto decoded = decode_marks(h264, phone_.path());
        ASSERT_TRUE(decoded) << name;
        EXPECT_EQ(decoded->width, row.video_width) << name;
        EXPECT_EQ(decoded->height, row.video_height) << name;
        if (row.video_width >= phone::marks::kMinWidth && row.video_height >= phone::marks::kMinHeight) {
            ASSERT_GE(decoded->marks.size(), 15u) << name;
            for (std::size_t i = 1; i < decoded->marks.size(); ++i)
                EXPECT_GT(decoded->marks[i].counter, decoded->marks[i - 1].counter) << name << " " << i;
        } else if (row.video_width > phone::marks::kOrigin + 2 * phone::marks::kCell) {
            // No cell of the counter and the time, not even a clipped one: only the
            // mid greys of the background and the moving band, away from the corners.
            const fs::path grey = scratch("first.gray");
            ASSERT_EQ(run("ffmpeg -v error -y -f h264 -i " + quoted(h264.string()) +
                              " -frames:v 1 -f rawvideo -pix_fmt gray " + quoted(grey.string()),
                          phone_.path())
                          .status,
                      0);
            const std::string luma = read_file(grey);
            ASSERT_EQ(luma.size(), static_cast<std::size_t>(row.video_width * row.video_height)) << name;
            for (int y = phone::marks::kOrigin; y < std::min(row.video_height, phone::marks::kMinHeight); ++y)
                for (int x = phone::marks::kOrigin; x < row.video_width - 2 * phone::marks::kCell; ++x) {
                    const int value = static_cast<uint8_t>(luma[static_cast<std::size_t>(y * row.video_width + x)]);
                    ASSERT_TRUE(value > 50 && value < 190) << name << " at " << x << "," << y << ": " << value;
                }
        }
        ASSERT_TRUE(KillDaemons("glimmet_grpc_socket")) << name;
    }
}

// Each key-frame request during a recording puts a key frame into the file, on
// a moving and on a still screen, and the muxer takes every sample.
TEST_F(Daemon, RecordingGetsAKeyFrameForEveryRequest) {
    const std::string socket = "screen_record_grpc_socket";
    for (const bool still : {false, true}) {
        const std::string name = still ? "still" : "moving";
        phone_.set_display(still ? R"({"static": true})" : "{}");
        phone_.clear_hilog();
        // No key frame by time within the recording.
        ASSERT_NO_FATAL_FAILURE(Launch({"-m", "1", "-scale", "4", "-iFrameInterval", "600000"}));
        ASSERT_TRUE(Listening(socket)) << name;
        EXPECT_EQ(Stream("", socket), (std::vector<json>{{{"status", "OK"}, {"messages", 0}}})) << name;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        constexpr int kRequests = 3;
        for (int i = 0; i < kRequests; ++i) {
            EXPECT_EQ(Unary("onRequestIDRFrame", socket), (json{{"result", 0}})) << name;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        EXPECT_GT(Unary("onEnd", socket)["result"].get<int>(), 0) << name;
        Outcome packets = run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 " +
                                  quoted((phone_.tmp() / "mytest.mp4").string()),
                              phone_.path());
        EXPECT_EQ(packets.status, 0) << name;
        int keys = 0;
        for (const auto& l : lines_of(packets.output)) keys += l.find(",K") != std::string::npos;
        EXPECT_EQ(keys, 1 + kRequests) << name << "\n" << packets.output;
        for (const auto& l : phone_.hilog()) EXPECT_EQ(l.find("WriteSample failed!"), std::string::npos) << name;
        ASSERT_TRUE(KillDaemons(socket)) << name;
    }
}

// CPU time (user and system) the process has used so far, in seconds.
double CpuSeconds(const std::string& pid) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    std::stringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// With every descriptor of the daemon taken by connections that send nothing,
// the listener waits instead of spinning, and serves again once they close.
TEST_F(Daemon, ListenerWaitsForFreeDescriptorsWithoutSpinning) {
    constexpr int kDescriptors = 30;
    ASSERT_NO_FATAL_FAILURE(Launch(kMainProgramWords, "ulimit -n " + std::to_string(kDescriptors)));
    ASSERT_TRUE(Listening("glimmet_grpc_socket"));
    auto pids = PidsNamed("ondrel_glimmet");
    ASSERT_EQ(pids.size(), 1u);
    const std::string pid = pids[0];
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "glimmet_grpc_socket";
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    std::vector<int> held;
    for (int i = 0; i < 40; ++i) {
        // Non-blocking: once the listen queue is full too, a connect fails at once.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // time to accept it
    }
    // Every descriptor number the limit allows is taken (the daemon may hold
    // inherited ones above it) ...
    auto exhausted = [&] {
        int below = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", error))
            below += std::stoi(entry.path().filename().string()) < kDescriptors;
        return below == kDescriptors;
    };
    // ... and a connection waits in the listen queue (its length is the listening socket's Recv-Q).
    auto waiting = [&] {
        auto line = lines_of(run("ss -xlnH src @" + name, phone_.path()).output);
        std::stringstream fields(line.empty() ? "" : line[0]);
        std::string kind, state;
        int queued = 0;
        return fields >> kind >> state >> queued && queued > 0;
    };
    ASSERT_TRUE(eventually([&] { return exhausted() && waiting(); }));
    // The daemon has nothing else to do meanwhile.
    const double before = CpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_LT(CpuSeconds(pid) - before, 1.0);
    for (int fd : held) ::close(fd);
    // The closed connections still fill the listen queue until the listener,
    // back from its wait, takes them; a client that came before that would be
    // refused by the full queue, as by any listener's.
    ASSERT_TRUE(eventually([&] { return !waiting(); }));
    EXPECT_EQ(Unary("onEnd"), (json{{"result", 0}}));
}

// A client that stops reading for a while, long enough for the server's writes
// to wait, keeps its call across a screen change that comes meanwhile: once it
// reads again the call goes on at the new size and ends with OK at its onEnd.
// The onEnd comes 30 messages into the new capture: how many of the old one
// waited in the call's window is the transport's affair.
TEST_F(Daemon, PausedReaderKeepsItsCallAcrossAScreenChange) {
    ASSERT_NO_FATAL_FAILURE(Launch(kMainProgramWords));
    ASSERT_TRUE(Listening("glimmet_grpc_socket"));
    const fs::path h264 = scratch("paused.h264");
    auto records = Stream("--quiet --out " + quoted(h264.string()) + " --pause 20 10 --write-at 20 " +
                          quoted((phone_.path() / "phone.json").string()) +
                          " '{\"display\": {\"rotation\": 1}}' --write-delay 8 --end-after-restart 30");
    ASSERT_EQ(records.size(), 2u) << json(records);
    const int restart_at = records[0].value("restart_at", 0);
    EXPECT_GT(restart_at, 20) << records[0];
    // The new capture's configuration and 30 buffers had reached the client.
    EXPECT_GE(records[0].value("end_result", 0), 31) << records[0];
    EXPECT_EQ(records[1]["status"], "OK") << records[1];
    EXPECT_GE(records[1]["messages"].get<int>(), restart_at + 31) << records[1];
    ExpectTurnedStream(h264);
}

// A restart that waits for a paused reader holds up no one who needs the
// capture: onEnd from another connection is answered long before the pause
// would end (the paused call may then end as cancelled).
TEST_F(Daemon, EndDuringAPausedReadersScreenChangeAnswersAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Launch(kMainProgramWords));
    ASSERT_TRUE(Listening("glimmet_grpc_socket"));
    auto records = Stream("--quiet --pause 20 30 --write-at 20 " + quoted((phone_.path() / "phone.json").string()) +
                          " '{\"display\": {\"rotation\": 1}}' --write-delay 3 --end-in-pause 6");
    ASSERT_EQ(records.size(), 2u) << json(records);
    EXPECT_TRUE(records[0]["end_result"].is_number_integer()) << records[0];
    // The pause has 24 s to go; the client's own deadline for onEnd is 10 s.
    EXPECT_LT(records[0]["answered_s"].get<double>(), 8.0) << records[0];
    const std::string status = records[1]["status"];
    EXPECT_TRUE(status == "OK" || status == "CANCELLED") << records[1];
}

}  // namespace
}  // namespace device_test
