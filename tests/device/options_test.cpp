// The option words and the entry point's checks, with the exact log lines.
#include <gtest/gtest.h>

#include <cstdint>

#include "device_support.h"
#include "rpc_server.h"

// Checks how option words become an Options value, which log lines the parsing writes, and how the
// entry point answers a single word. Words go through overlapping() into a new RpcServer, and the
// result is compared with default Options changed by the row under test. The phone's log is
// cleared before each row, so a row sees only its own lines. line() builds the expected text, and
// summary_line() separates the closing summary from the corrections.
extern "C" int32_t UiTestExtension_OnInit(const void* first, int32_t argc, char** argv);
extern "C" int32_t UiTestExtension_OnRun();

namespace device_test {
namespace {

using glimmet::options::Options;

// The pairs the entry point makes: every word with the one after it.
glimmet::options::Pairs overlapping(const std::vector<std::string>& words) {
    glimmet::options::Pairs pairs;
    // "-m 0 -scale 2" gives (-m, 0), (0, -scale), (-scale, 2), so the parser also meets pairs that
    // begin with a value and must pass over them. A single word gives no pair.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) pairs.emplace_back(words[i], words[i + 1]);
    return pairs;
}

std::string line(int level, const std::string& message) {
    return std::to_string(level) + " CorvaneGlimmet: [rpc_server:(parse_params)] " + message;
}

// The text must follow the function prefix directly. That way "scale:  2." is dropped as summary
// while "param scale error, 0." stays a correction. A summary line whose start is not in this list
// would count as a correction and fail the rows.
bool summary_line(const std::string& l) {
    static const char* kSummary[] = {"Finish parse params.", "[deprecated] port", "mode: ", "saveFrame:  ",
                                     "scale:  ", "frameRefreshInterval:  ", "frameBitRate:  ",
                                     "iFrameInterval:  ", "screenId:  ", "appPid:  ", "repeatInterval:  "};
    for (const char* s : kSummary)
        if (l.find(std::string("(parse_params)] ") + s) != std::string::npos) return true;
    return false;
}

TEST(Options, TableOfWordsWithTheirCorrections) {
    Phone phone;
    struct Row {
        std::vector<std::string> words;
        // Receives default Options; an empty body means that the words leave every compared field
        // at its default.
        std::function<void(Options&)> expect;  // changes from the start values
        // Holds everything except the summary, so the windowsId echoes belong here too: "7,,8"
        // logs 7, an empty id and 8, while the trailing comma of "5," adds no line.
        std::vector<std::string> lines;        // correction lines, in order
    };
    // Numbers are read from the front of the word: " 3x" gives 3 and "abc" gives 0. Values too
    // large for the type are held at its limit, which the correction line then shows. Several rows
    // are chosen so that 32-bit wrapping would yield a valid value: 4294967356 is 2^32 + 60 and
    // would pass as frame rate 60, 4294967312 would pass as interval 16, and 4294967297 would turn
    // on mode 1 and saveFrame.
    const std::vector<Row> rows = {
        {{"-m", "0", "-scale", "2", "-frameRate", "60", "-bitRate", "8000000", "-iFrameInterval", "1000",
          "-screenId", "0"},
         [](Options& o) {
             // Out-of-range scales move to the nearest end of 1 to 5: 0 becomes 1 and 9 becomes 5.
             o.scale = 2;
             // The accepted rates in these rows fit 120 / rate: 60 gives 2, 120 gives 1 and 15
             // gives 8. A rate of 25 does not divide 120 and is replaced by 60, hence 2 again.
             o.frameRefreshInterval = 2;
             o.frameBitRate = 8000000;
             // Zero is a valid interval as well; -1 falls back to 2000.
             o.iFrameInterval = 1000;
             // Differs from the default of -1, so the row shows that an explicit 0 is stored.
             o.screenId = 0;
         },
         {}},
        {{"-m", "1"}, [](Options& o) { o.mode = 1; }, {}},
        {{"-m", "2", "-s", "1"}, [](Options& o) { o.saveFrame = true; }, {}},
        {{"-frameRate", "120"}, [](Options& o) { o.frameRefreshInterval = 1; }, {}},
        {{"-frameRate", "15"}, [](Options& o) { o.frameRefreshInterval = 8; }, {}},
        {{"-frameRate", "25"},
         [](Options& o) { o.frameRefreshInterval = 2; },
         {line(3, "param frameRate error, 25. Set default value 60.")}},
        {{"-scale", "0"}, [](Options& o) { o.scale = 1; }, {line(3, "param scale error, 0. Set default value 1.")}},
        {{"-scale", "9"}, [](Options& o) { o.scale = 5; }, {line(3, "param scale too big, 9. Set max value 5.")}},
        {{"-scale", " 3x"}, [](Options& o) { o.scale = 3; }, {}},
        {{"-scale", "abc"}, [](Options& o) { o.scale = 1; }, {line(3, "param scale error, 0. Set default value 1.")}},
        {{"-scale", "2", "-scale", "4"}, [](Options& o) { o.scale = 4; }, {}},
        {{"-bitRate", "1000000"},
         [](Options&) {},
         {line(3, "param bitRate error, 1000000. Set default value 31457280.")}},
        {{"-bitRate", "1048576"}, [](Options& o) { o.frameBitRate = 1048576; }, {}},
        {{"-screenId", "-5"}, [](Options&) {}, {line(3, "param screen id error, -5. Set default value -1.")}},
        {{"-iFrameInterval", "-1"},
         [](Options&) {},
         {line(3, "param iFrameInterval error, -1. Set default value 2000.")}},
        {{"-iFrameInterval", "0"}, [](Options& o) { o.iFrameInterval = 0; }, {}},
        {{"-repeatInterval", "10"},
         [](Options&) {},
         {line(3, "param repeatInterval error, 10. Set default value 0.")}},
        {{"-repeatInterval", "16"}, [](Options& o) { o.repeatInterval = 16; }, {}},
        {{"-p", "70000"}, [](Options&) {}, {line(6, "invalid parma port, port range: [0, 65535]. Use default port 5000")}},
        {{"-p", "-1"}, [](Options&) {}, {line(6, "invalid parma port, port range: [0, 65535]. Use default port 5000")}},
        {{"-p", "8080"}, [](Options& o) { o.port = 8080; }, {}},
        {{"-appPid", "321"}, [](Options& o) { o.appPid = 321; }, {}},
        {{"-windowsId", "12,34", "-windowsId", "56"},
         [](Options& o) { o.skipPrivacyWindowsId = {12, 34, 56}; },
         {line(4, "windowsId: 12."), line(4, "windowsId: 34."), line(4, "windowsId: 56.")}},
        {{"-windowsId", "7,,8"},
         [](Options& o) { o.skipPrivacyWindowsId = {7, 0, 8}; },
         {line(4, "windowsId: 7."), line(4, "windowsId: ."), line(4, "windowsId: 8.")}},
        {{"-windowsId", "5,"}, [](Options& o) { o.skipPrivacyWindowsId = {5}; }, {line(4, "windowsId: 5.")}},
        {{"-unknown", "5", "--extension-name", "x.so"}, [](Options&) {}, {}},
        // Numbers that do not fit their type are out of range, never wrapped.
        {{"-p", "4294967296"}, [](Options&) {}, {line(6, "invalid parma port, port range: [0, 65535]. Use default port 5000")}},
        {{"-m", "4294967297", "-s", "4294967297"}, [](Options&) {}, {}},
        {{"-scale", "99999999999"},
         [](Options& o) { o.scale = 5; },
         {line(3, "param scale too big, 2147483647. Set max value 5.")}},
        {{"-scale", "-99999999999"},
         [](Options& o) { o.scale = 1; },
         {line(3, "param scale error, -2147483648. Set default value 1.")}},
        {{"-frameRate", "4294967356"},
         [](Options& o) { o.frameRefreshInterval = 2; },
         {line(3, "param frameRate error, 2147483647. Set default value 60.")}},
        {{"-bitRate", "99999999999999999999"},
         [](Options&) {},
         {line(3, "param bitRate error, 9223372036854775807. Set default value 31457280.")}},
        {{"-screenId", "99999999999999999999"},
         [](Options&) {},
         {line(3, "param screen id error, 9223372036854775807. Set default value -1.")}},
        {{"-iFrameInterval", "3000000000"},
         [](Options&) {},
         {line(3, "param iFrameInterval error, 2147483647. Set default value 2000.")}},
        {{"-repeatInterval", "4294967312"},
         [](Options&) {},
         {line(3, "param repeatInterval error, 2147483647. Set default value 0.")}},
        {{"-appPid", "99999999999"}, [](Options&) {}, {}},
        {{"-windowsId", "99999999999999999999,3"},
         [](Options& o) { o.skipPrivacyWindowsId = {3}; },
         {line(4, "windowsId: 99999999999999999999."), line(4, "windowsId: 3.")}},
    };
    for (const Row& row : rows) {
        std::string name;
        for (const auto& w : row.words) name += w + " ";
        phone.clear_hilog();
        // A new server for each row, since window ids accumulate across pairs and would otherwise
        // carry over into the next row.
        glimmet::rpc_server::RpcServer server;
        server.parse_params(overlapping(row.words));
        // Starting from the defaults also catches a word that changes a field it should leave
        // alone.
        Options expected;
        row.expect(expected);
        const Options& got = server.GetOptions();
        // EXPECT rather than ASSERT lets the remaining fields and rows run after a mismatch; the
        // joined words identify the row.
        EXPECT_EQ(got.port, expected.port) << name;
        EXPECT_EQ(got.mode, expected.mode) << name;
        EXPECT_EQ(got.saveFrame, expected.saveFrame) << name;
        EXPECT_EQ(got.scale, expected.scale) << name;
        EXPECT_EQ(got.frameRefreshInterval, expected.frameRefreshInterval) << name;
        EXPECT_EQ(got.frameBitRate, expected.frameBitRate) << name;
        EXPECT_EQ(got.repeatInterval, expected.repeatInterval) << name;
        EXPECT_EQ(got.iFrameInterval, expected.iFrameInterval) << name;
        EXPECT_EQ(got.skipPrivacyWindowsId, expected.skipPrivacyWindowsId) << name;
        EXPECT_EQ(got.appPid, expected.appPid) << name;
        EXPECT_EQ(got.screenId, expected.screenId) << name;
        std::vector<std::string> corrections;
        for (const auto& l : phone.hilog())
            if (!summary_line(l)) corrections.push_back(l);
        // Comparing whole vectors makes a missing, extra or reordered line fail.
        EXPECT_EQ(corrections, row.lines) << name;
    }
}

TEST(Options, SummaryAfterTheLastPair) {
    Phone phone;
    glimmet::rpc_server::RpcServer server;
    server.parse_params(overlapping({"-m", "0", "-scale", "2", "-frameRate", "60", "-bitRate", "8000000",
                                     "-iFrameInterval", "1000", "-screenId", "0"}));
    // The twelve words make eleven pairs, yet the summary appears once. It prints the derived
    // interval 2 rather than the rate 60, and the options not given show their defaults: port
    // 5000, appPid -1, repeatInterval 0.
    EXPECT_EQ(phone.hilog(), (std::vector<std::string>{
                                 line(4, "Finish parse params."),
                                 line(4, "[deprecated] port 5000."),
                                 line(4, "mode: 0."),
                                 line(4, "saveFrame:  0."),
                                 line(4, "scale:  2."),
                                 line(4, "frameRefreshInterval:  2."),
                                 line(4, "frameBitRate:  8000000."),
                                 line(4, "iFrameInterval:  1000."),
                                 line(4, "screenId:  0."),
                                 line(4, "appPid:  -1."),
                                 line(4, "repeatInterval:  0."),
                             }));
}

TEST(Entry, OneWordIsRefusedAfterNamingTheProcess) {
    Phone phone;
    // The entry point takes char**, so the word needs writable storage that outlives the call.
    std::string word = "-m";
    char* argv[] = {word.data()};
    EXPECT_EQ(UiTestExtension_OnInit(nullptr, 1, argv), -1);
    // OnRun returns 0 even after a refused start, and the log check below shows that it adds no
    // line.
    EXPECT_EQ(UiTestExtension_OnRun(), 0);
    const std::string p = "4 CorvaneGlimmet: [glimmet_server_so:(UiTestExtension_OnInit)] ";
    EXPECT_EQ(phone.hilog(), (std::vector<std::string>{
                                 p + "Welcome to ondrel glimmet so!",
                                 p + "verison: 6.3.1-20260113",
                                 p + "Process name set to: ondrel_glimmet",
                                 p + "RpcServer::GetInstance()->InitServer(), argc: 1",
                                 "6 CorvaneGlimmet: [glimmet_server_so:(UiTestExtension_OnInit)] Start error, invalid parma.",
                             }));
    // Linux keeps at most 15 bytes of a thread name; this one has 14 and comes back whole, with
    // the newline that procfs adds. The new name stays with the test process afterwards.
    EXPECT_EQ(read_file("/proc/self/comm"), "ondrel_glimmet\n");
}

}  // namespace
}  // namespace device_test
