// The in-panel screen through the real program: the test host drives
// "hdc.screen..." methods, and the screen self-check runs from the command
// line, both against the simulated agent on the simulated phone.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/os.h"
#include "brindle_host.h"
#include "jpeg_fixture.h"
#include "screen_phone.h"
#include "shell.h"
#include "temp_folder.h"

namespace {

using namespace screen_test;
namespace fs = std::filesystem;
namespace host = brindle_host;

// The build supplies this path through a macro; the host tests and the self-check tests both
// launch the same binary.
const std::string kProgram = TAMSEL_CONNECTOR;
// GoogleTest builds a new fixture for each test, so phone, folder and image are never shared
// between tests. A test writes the phone's state first, then launches the program against it, and
// checks at the end with expect_clean that nothing was left on the phone.
class Panel : public ::testing::Test {
  protected:
    void SetUp() override {
        // The picture is 540 by 1170, half of the 1080 by 2340 that the self-check reports for its
        // frames. The two sizes differ, so a mix-up of picture size and screen size shows.
        image = make_jpeg(folder.path(), 540, 1170);
        agent({{"display", kPortrait}, {"capture", {{"files", {image.string()}}, {"fps", 20}}}});
        fs::create_directories(folder / "home");
    }
    // Writes the phone's state anew with these switches under "agent". The stalled-input test
    // calls it again, so it lists display and capture once more next to its fault. The call
    // belongs before the launch of the program that is to see it.
    void agent(const Json& switches) { phone.write(phone_state({{"agent", switches}})); }

    // HOME points into the test's own folder, which keeps what the program finds through HOME
    // apart from the account running the tests. Launches within one test share it.
    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"HOME", (folder / "home").string()}};
    }

    // "result" or "error" of one request.
    Json ask(host::Host& host, const std::string& method, const Json& params) {
        // The id is raised before use, so no two requests of a test carry the same one. Only the
        // "result" or "error" member is kept, which lets tests compare a whole answer without
        // knowing its id.
        Json response = host.call(++id, method, params);
        return response.contains("result") ? Json{{"result", response["result"]}}
                                           : Json{{"error", response["error"]}};
    }
    // For steps the rest of a test depends on. It throws instead of using EXPECT, so a refused
    // step ends the test with the method and the full answer in the message, not with later
    // failures on missing values.
    Json result(host::Host& host, const std::string& method, const Json& params) {
        Json answer = ask(host, method, params);
        if (!answer.contains("result")) throw std::runtime_error(method + ": " + answer.dump());
        return answer["result"];
    }

    // Call it only after the session or the program has ended, since a live session has a daemon
    // running. "[Empty]" is the listing when no forward is left. The checks are EXPECTs, so one
    // run reports each kind of leftover.
    void expect_clean() {
        EXPECT_EQ(phone.forwards(), "[Empty]\n");
        EXPECT_EQ(phone.daemons(), "");
        EXPECT_EQ(phone.pushed(), std::vector<std::string>{});
    }

    ScreenPhone phone;
    test_support::TempFolder folder{"tamsel-panel"};
    fs::path image;
    // Shared by ask and by the stalled-input test, which numbers its direct requests from the same
    // counter so that answers can be told apart by id.
    int id = 0;
};

// Builds the same shape that ask returns for a refusal. "retryable" is fixed to false, so each
// comparison with it also checks that the program does not offer a retry.
Json error(const std::string& code, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}, {"retryable", false}}}};
}

// One session is taken through its whole life, and the steps depend on their order: the frame
// gives the sequence that the inputs send, control must be on before an input is accepted, and the
// save needs the open session.
TEST_F(Panel, ScreenMethodsThroughTheHost) {
    host::Host host(host::Launch{.program = kProgram, .env = environment()});
    host.handshake();
    // "hdc.screenStart" gets only a target, so the tool's path has to be configured first.
    result(host, "hdc.configure", {{"path", ScreenPhone::kTool}});
    Json started = result(host, "hdc.screenStart", {{"target", kDevice}});
    EXPECT_EQ(started["session"], 1);
    EXPECT_EQ(started["mode"], "pellix-stream");
    // The refused second start must leave the first session alone; the frame request that follows
    // still uses session 1.
    EXPECT_EQ(ask(host, "hdc.screenStart", {{"target", kDevice}}),
              error("screen.active", "请先停止当前投屏。"));

    Json frame = result(host, "hdc.screenFrame", {{"session", 1}, {"after", 0}});
    // Without -w0, base64 breaks its output into lines of 76 characters, and the comparison with
    // the unbroken data URL would fail.
    const std::string base64 = test_support::shell("base64 -w0 " + test_support::shell_quoted(image));
    EXPECT_EQ(frame["dataUrl"], "data:image/jpeg;base64," + base64);
    const std::uint64_t sequence = frame["sequence"];

    // Session, geometry and sequence are the same as in the accepted inputs below, so the refusal
    // can only come from control being off.
    EXPECT_EQ(ask(host, "hdc.screenInput",
                  {{"session", 1}, {"geometry", 1}, {"sequence", sequence},
                   {"input", {{"kind", "click"}, {"x", 10}, {"y", 20}}}}),
              error("screen.read_only", "请先启用控制。"));
    EXPECT_EQ(ask(host, "hdc.screenControl", {{"session", 1}, {"enabled", true}, {"geometry", 1}}),
              Json({{"result", {{"control", true}}}}));
    EXPECT_EQ(ask(host, "hdc.screenInput",
                  {{"session", 1}, {"geometry", 1}, {"sequence", sequence},
                   {"input", {{"kind", "swipe"}, {"x", 10}, {"y", 20}, {"toX", 30}, {"toY", 40}, {"speed", 600}}}}),
              Json({{"result", {{"executed", true}}}}));
    // Quotes, a space, a dollar sign and non-ASCII letters in one text: each would be changed or
    // lost if the text reached the phone's shell without proper quoting.
    EXPECT_EQ(ask(host, "hdc.screenInput",
                  {{"session", 1}, {"geometry", 1}, {"sequence", sequence},
                   {"input", {{"kind", "text"}, {"text", "你好 \"$HOME\""}}}}),
              Json({{"result", {{"executed", true}}}}));
    const auto calls = phone.agent_calls();
    // The agent gets other calls too, so the whole list is searched. A call without "api" reads as
    // an empty string and is passed over. The arguments must arrive in the order x, y, toX, toY,
    // speed.
    EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                           [](const Json& c) {
                               return c["params"].value("api", "") == "Driver.swipe" &&
                                      c["params"]["args"] == Json::array({10, 20, 30, 40, 600});
                           }),
              calls.end());
    // Text travels as a shell command, not as an agent call. Inside single quotes the shell leaves
    // $HOME as typed. The check looks at the last command, so it has to come before any step that
    // could run another.
    EXPECT_EQ(phone.commands().back(), "uitest uiInput text '你好 \"$HOME\"'");
    EXPECT_EQ(ask(host, "hdc.screenInput", {{"session", 1}}),
              error("request.invalid_params", "管理操作参数无效。"));

    const fs::path out = folder / "saved";
    fs::create_directory(out);
    Json saved = result(host, "hdc.screenSave", {{"session", 1}, {"directory", out.string()}});
    const fs::path path = saved["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), out);
    // A fatal failure inside a helper only returns from that helper. The wrapper makes it end the
    // test too, before the saved file is used further.
    ASSERT_NO_FATAL_FAILURE(expect_saved_frame(path, image));

    // A save whose name exists is refused and leaves every file as it was. The
    // name is the save's millisecond: every name of the next 10 s is taken.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // Mode 0640, unlike the 0600 expected of a saved frame below. A save that replaced a planted
    // file or changed its mode would therefore show even if the content were left alone.
    const auto planted_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    for (auto ms = now; ms < now + 10'000; ++ms) {
        const fs::path name = out / ("tamsel-screen-" + std::to_string(ms) + ".jpg");
        // The first save may have got the very millisecond the loop starts at. Without this skip
        // its picture would be overwritten with "mine" and the later comparison with the image
        // would fail.
        if (name == path) continue;
        std::ofstream(name) << "mine";
        fs::permissions(name, planted_mode);
    }
    EXPECT_EQ(ask(host, "hdc.screenSave", {{"session", 1}, {"directory", out.string()}}),
              error("file.save_failed", os::Error{EEXIST}.text()));
    // Counting matters because the loop only looks at files that exist: if the refused save had
    // deleted a planted file, the checks inside the loop would still pass.
    std::size_t planted = 0;
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path() == path) continue;
        ++planted;
        EXPECT_EQ(file_bytes(entry.path()), "mine") << entry.path();
        EXPECT_EQ(entry.status().permissions(), planted_mode) << entry.path();
    }
    // The first save's name is older than the planted ones, or the first of them.
    EXPECT_EQ(planted, 10'000u - (path.filename() == "tamsel-screen-" + std::to_string(now) + ".jpg"));
    EXPECT_EQ(file_bytes(path), file_bytes(image));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(ask(host, "hdc.screenStop", {{"session", 1}}), Json({{"result", {{"stopped", true}}}}));
    // The program is still running here, so the phone must have been cleaned by the stop itself
    // and not by the program's exit.
    expect_clean();
    EXPECT_EQ(ask(host, "hdc.screenFrame", {{"session", 1}, {"after", 0}}),
              error("screen.closed", "投屏已停止，请重新开始。"));
    // The in-panel session leaves the viewer window alone.
    EXPECT_EQ(ask(host, "hdc.screenWindowStatus", Json::object()),
              Json({{"result", {{"active", false}}}}));
}

// No "hdc.screenStop" is sent, so shutting the program down has to close the open session and
// clean the phone by itself.
TEST_F(Panel, TheManagersStopClosesTheSession) {
    host::Host host(host::Launch{.program = kProgram, .env = environment()});
    host.handshake();
    result(host, "hdc.configure", {{"path", ScreenPhone::kTool}});
    EXPECT_EQ(result(host, "hdc.screenStart", {{"target", kDevice}})["session"], 1);
    result(host, "hdc.screenFrame", {{"session", 1}, {"after", 0}});
    // Proves that a daemon was there to remove; without it the final check would also pass if the
    // session had never started one.
    EXPECT_NE(phone.running_daemons(), "");
    auto exit = host.shut_down();
    ASSERT_TRUE(exit) << host.stderr_text();
    EXPECT_EQ(host::describe(*exit), "exit status 0") << host.stderr_text();
    expect_clean();
}

// An input whose driver call waits on an agent that answers one byte every
// 1.9 s: stopping does not wait for it. "screenStop" answers, and "shutdown"
// ends the program, within the stop's bound of 3.5 s with the phone clean:
// no daemon, no pushed file, no forward.
TEST_F(Panel, AStopDuringAStalledInputCleansUpThePhoneWithinTheBound) {
    // Both endings use the same phone, but each round writes its state and starts a program of its
    // own. The session number is read from the answer for that reason, not assumed.
    for (const std::string ending : {"hdc.screenStop", "shutdown"}) {
        SCOPED_TRACE(ending);
        agent({{"display", kPortrait},
               {"capture", {{"files", {image.string()}}, {"fps", 20}}},
               {"faults", {{"Driver.click", {{"trickle_ms", 1900}}}}}});
        host::Host host(host::Launch{.program = kProgram, .env = environment()});
        host.handshake();
        result(host, "hdc.configure", {{"path", ScreenPhone::kTool}});
        const std::uint64_t session = result(host, "hdc.screenStart", {{"target", kDevice}})["session"];
        Json frame = result(host, "hdc.screenFrame", {{"session", session}, {"after", 0}});
        result(host, "hdc.screenControl", {{"session", session}, {"enabled", true}, {"geometry", 1}});
        const int input = ++id;
        // Sent without waiting for the answer. Going through ask would block until the stalled
        // input was answered, and the stop could not be sent during the stall.
        host.request(input, "hdc.screenInput",
                     Json{{"session", session}, {"geometry", 1}, {"sequence", frame["sequence"]},
                          {"input", {{"kind", "click"}, {"x", 10}, {"y", 20}}}});
        auto clicked = [&] {
            for (const auto& call : phone.agent_calls())
                if (call["params"].value("api", "") == "Driver.click") return true;
            return false;
        };
        // Waits up to 500 pauses of 10 ms, about 5 s, for the click to reach the agent. A stop
        // sent earlier would not meet a stalled driver call, and the timing would prove nothing.
        for (int i = 0; i < 500 && !clicked(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(clicked());

        const auto asked = std::chrono::steady_clock::now();
        if (ending == "shutdown") {
            auto exit = host.shut_down();
            ASSERT_TRUE(exit) << host.stderr_text();
            EXPECT_EQ(host::describe(*exit), "exit status 0") << host.stderr_text();
        } else {
            const int stop = ++id;
            host.request(stop, "hdc.screenStop", Json{{"session", session}});
            // The input fails once the stop has hung up its connection.
            Json answers = Json::object();
            // Answers are stored by id because two requests are open at once. Reading ends with
            // the stop's answer, so the check on the input below also demands that the input was
            // answered before the stop.
            while (!answers.contains(std::to_string(stop))) {
                Json response = host.response(10s);
                answers[response["id"].dump()] = response;
            }
            EXPECT_EQ(answers[std::to_string(stop)]["result"], Json({{"stopped", true}}));
            EXPECT_TRUE(answers.contains(std::to_string(input)));
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked);
        std::printf("%s during a stalled input: %lld ms\n", ending.c_str(),
                    static_cast<long long>(took.count()));
        if (ending != "shutdown") EXPECT_LT(took, 3500ms);
        expect_clean();
    }
}

// Each line equal to what jq -cS makes of it: compact, keys sorted. jq writes a
// whole floating-point number such as a rate of 20.0 as 20; that is the same
// JSON number.
void expect_jq_form(const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // printf with %s passes the line on unchanged, while some shells' echo would interpret
        // backslashes inside the JSON.
        const std::string again = test_support::shell(
            "printf '%s\\n' " + test_support::shell_quoted(line) + " | jq -cS .");
        // Turns ":20.0," into ":20," and leaves ":20.5," alone, because ".0" must be followed
        // directly by a comma or a closing brace.
        const std::string whole = std::regex_replace(line, std::regex(R"(:(-?[0-9]+)\.0([,}]))"), ":$1$2");
        EXPECT_EQ(again, whole + "\n");
    }
}

// A line that is not JSON makes the parser throw, which fails the test. Empty output gives an
// empty vector, so callers assert the number of lines before they index.
std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> parsed;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) parsed.push_back(Json::parse(line));
    return parsed;
}

TEST_F(Panel, ScreenCheckPrintsItsStagesAndSavesAFrame) {
    const fs::path out = folder / "saved";
    fs::create_directory(out);
    auto outcome = host::run_program(
        kProgram, {"--check-screen", ScreenPhone::kTool, kDevice, out.string()}, environment());
    EXPECT_EQ(host::describe(outcome.exit), "exit status 0") << outcome.err;
    EXPECT_EQ(outcome.err, "");
    expect_jq_form(outcome.out);
    auto lines = json_lines(outcome.out);
    // Seven lines: tool, open, three frames, saved and the summary. ASSERT is needed because the
    // lines are indexed below.
    ASSERT_EQ(lines.size(), 7u) << outcome.out;
    EXPECT_EQ(lines[0], Json({{"stage", "tool"}, {"version", "Ver: 3.1.0a"}}));
    EXPECT_EQ(lines[1]["stage"], "open");
    EXPECT_EQ(lines[1]["control"], false);
    EXPECT_EQ(lines[1]["mode"], "pellix-stream");
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(lines[i]["stage"], "frame");
        EXPECT_EQ(lines[i]["width"], 1080);
        EXPECT_EQ(lines[i]["height"], 2340);
        EXPECT_EQ(lines[i]["uniqueFrames"], i - 1);
    }
    EXPECT_EQ(lines[5]["stage"], "saved");
    EXPECT_EQ(lines[5]["bytes"], fs::file_size(image));
    EXPECT_EQ(file_bytes(lines[5]["path"].get<std::string>()), file_bytes(image));
    const Json& last = lines[6];
    EXPECT_EQ(last["connectionPassed"], true);
    // This short form gives no rate and prints null; the stream form below must give a number.
    EXPECT_EQ(last["consumerFps"], nullptr);
    EXPECT_EQ(last["decodedFrames"], 3);
    EXPECT_EQ(last["uniqueFrames"], 3);
    EXPECT_EQ(last["inputSent"], false);
    EXPECT_EQ(last["performanceRequiresMovingScreen"], true);
    EXPECT_TRUE(last["seconds"].is_number_float());
    expect_clean();
}

TEST_F(Panel, ScreenCheckFindsTheOneConnectedDeviceAndFailsWithoutAPicture) {
    // With no capture files the agent opens but never delivers a picture. The output must
    // therefore reach "open" and stop there.
    Json state = phone_state({{"agent", {{"display", kPortrait}, {"capture", {{"files", Json::array()}}}}}});
    // No device ID is passed below, so the program has to choose. The offline entry must not
    // count, or there would be two candidates instead of one.
    state["devices"].push_back({{"id", "OFF1"}, {"transport", "TCP"}, {"state", "Offline"}});
    phone.write(state);
    auto outcome = host::run_program(kProgram, {"--check-screen", ScreenPhone::kTool}, environment());
    EXPECT_EQ(host::describe(outcome.exit), "exit status 1");
    EXPECT_EQ(outcome.err,
              "Error: screen.connection_failed: 手机没有返回画面，请解锁手机并检查 USB 调试授权。\n");
    auto lines = json_lines(outcome.out);
    ASSERT_EQ(lines.size(), 2u) << outcome.out;
    EXPECT_EQ(lines[1]["stage"], "open");
    expect_clean();

    // Images whose header reads, so the stream takes them, but whose scan is
    // cut short: the check decodes every picture completely and ends with the
    // decoder's own text, before any frame line. (A check that got a frame
    // call's answer always has one picture to decode: the first call, with
    // "after" 0, carries one or fails.)
    const fs::path cut = folder / "cut.jpg";
    {
        const std::string whole = file_bytes(image);
        const std::size_t scan = whole.find("\xFF\xDA");
        ASSERT_NE(scan, std::string::npos);
        // The two bytes after the marker are a big-endian length that counts itself but not the
        // marker. With 00 0C, the scan data starts at scan + 2 + 12. The casts keep bytes above
        // 0x7F from turning negative.
        const std::size_t data = scan + 2 + (static_cast<unsigned char>(whole[scan + 2]) << 8 |
                                             static_cast<unsigned char>(whole[scan + 3]));
        // Keeps everything up to the scan data, then adds two data bytes and an end marker. The
        // structure is complete, but the data is far too short for the picture.
        std::ofstream(cut, std::ios::binary) << whole.substr(0, data) << std::string("\x5A\x5A\xFF\xD9", 4);
    }
    phone.write(phone_state({{"agent", {{"display", kPortrait}, {"capture", {{"files", {cut.string()}}, {"fps", 20}}}}}}));
    outcome = host::run_program(kProgram, {"--check-screen", ScreenPhone::kTool, kDevice}, environment());
    EXPECT_EQ(host::describe(outcome.exit), "exit status 1");
    EXPECT_EQ(outcome.err, "Error: Corrupt JPEG data: premature end of data segment\n");
    expect_jq_form(outcome.out);
    lines = json_lines(outcome.out);
    ASSERT_EQ(lines.size(), 2u) << outcome.out;
    EXPECT_EQ(lines[1]["stage"], "open");
    expect_clean();

    // Starts from the first state again, now with its connected device unauthorized and the other
    // one offline, so none is left to choose. Only the tool line is printed before the error.
    state["devices"][0]["state"] = "Unauthorized";
    phone.write(state);
    outcome = host::run_program(kProgram, {"--check-screen", ScreenPhone::kTool}, environment());
    EXPECT_EQ(outcome.err, "Error: 需要恰好一台已授权 HDC 设备，或明确指定设备 ID。当前已连接 0 台。\n");
    EXPECT_EQ(json_lines(outcome.out).size(), 1u);
}

TEST_F(Panel, StreamFormPrintsAtMostOneFrameLineASecondFor20Seconds) {
    auto outcome = host::run_program(kProgram, {"--check-screen-stream", ScreenPhone::kTool},
                                     environment(), 60s);
    EXPECT_EQ(host::describe(outcome.exit), "exit status 0") << outcome.err;
    expect_jq_form(outcome.out);
    auto lines = json_lines(outcome.out);
    ASSERT_GE(lines.size(), 15u) << outcome.out;
    const Json& last = lines.back();
    // No directory is given, so there is no "saved" line; the three others are tool, open and the
    // summary. The assertion on 15 lines above also keeps this unsigned subtraction from wrapping.
    const std::size_t frame_lines = lines.size() - 3;
    EXPECT_GE(frame_lines, 15u);
    // One line a second over 20 s gives at most 21 when both ends count: seconds 0, 1 and so on up
    // to 20.
    EXPECT_LE(frame_lines, 21u);
    EXPECT_GE(last["seconds"].get<double>(), 20.0);
    EXPECT_TRUE(last["consumerFps"].is_number_float());
    EXPECT_EQ(last["connectionPassed"], true);
    // Frames keep coming to the end (their rate is the panel benchmark's to measure).
    const Json& first_frame = lines[2];
    const Json& last_frame = lines[lines.size() - 2];
    ASSERT_EQ(first_frame["stage"], "frame") << first_frame;
    ASSERT_EQ(last_frame["stage"], "frame") << last_frame;
    EXPECT_GT(last_frame["uniqueFrames"].get<int>(), first_frame["uniqueFrames"].get<int>());
    EXPECT_GE(last["decodedFrames"].get<int>(), last_frame["uniqueFrames"].get<int>());
    // Compared without tolerance: the printed rate must be the quotient of exactly the printed
    // count and seconds. Rounding either one for display would break the equality.
    EXPECT_EQ(last["consumerFps"].get<double>(),
              last["decodedFrames"].get<double>() / last["seconds"].get<double>());
    expect_clean();
}

}  // namespace
