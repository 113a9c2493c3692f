// The input model: reading an action, its shell line or driver call, the
// checks and their order, and the quoting of text for the device shell.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hdc/command.h"
#include "hdc/screen/input.h"
#include "temp_folder.h"

namespace {

using Json = nlohmann::json;
namespace si = hdc::screen_input;

// The message of every fault the model raises, by code.
const std::map<std::string, std::string> kMessages{
    {"request.invalid_params", "管理操作参数无效。"},
    {"screen.outside", "操作位置超出当前屏幕。"},
    {"screen.invalid_speed", "滑动速度超出支持范围。"},
    {"screen.invalid_text", "请输入不超过 4096 字节且不含控制字符的文本。"},
    {"screen.input_unavailable", "设备未开放此输入操作。"},
};

// The default for rows that name no capabilities, so a refusal in such a row comes from the
// action's own checks and not from a missing command.
si::Capabilities all_seven() {
    return {si::kCommandNames.begin(), si::kCommandNames.end()};
}
// What the callers use when the help text names no command at all.
si::Capabilities basic_six() {
    // This set lacks `text`. With it, the valid text "hello" ends as screen.input_unavailable,
    // while a text of 4097 bytes still ends as screen.invalid_text, which shows that the text
    // check runs first.
    return {si::kBasicCommands.begin(), si::kBasicCommands.end()};
}

// The fault's code after checking its message and `retryable`.
std::string shown(const model::Fault& fault) {
    // A fault that passes all three checks comes back as its bare code, which is what the tables
    // hold. A failed check puts words in front, so the comparison fails and prints the cause:
    // screen.outside with `retryable` set becomes "retryable screen.outside", which equals no
    // expected value.
    auto known = kMessages.find(fault.code);
    if (known == kMessages.end()) return "unknown fault " + fault.text();
    if (fault.message != known->second) return "wrong message " + fault.text();
    if (fault.retryable) return "retryable " + fault.code;
    return fault.code;
}

// "SHELL LINE | DRIVER CALL" (or "| shell" when the line itself runs), or the
// fault's code.
std::string outcome(const si::Input& input, std::uint32_t width, std::uint32_t height,
                    const si::Capabilities& capabilities) {
    // command() comes first because it takes the display size and the capabilities and runs the
    // checks; rpc() takes no arguments and is asked only once those checks have passed.
    auto line = input.command(width, height, capabilities);
    if (!line) return shown(line.error());
    // Empty for text, which has no driver call. For the other kinds dump() writes the arguments
    // without blanks, hence [120,300] in the table.
    auto call = input.rpc();
    return *line + " | " + (call ? call->method + " " + call->arguments.dump() : "shell");
}

// An aggregate with its defaulted members last, so that most rows give just three values. A row
// that changes the capabilities must also spell out width and height before them, and a final {}
// there means an empty set, not the default.
struct Case {
    std::string name;
    std::string input;  // JSON text
    std::string expected;
    // With the default size the last point inside is 1079,2339; x = 1080 or y = 2340 is already
    // outside.
    std::uint32_t width = 1080;
    std::uint32_t height = 2340;
    si::Capabilities capabilities = all_seven();
};

// gtest finds this function by argument-dependent lookup, so it has to stay in the namespace of
// Case. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// dump() escapes quotes and control characters such as a carriage return, so the text passes
// through the JSON parser intact and it is the model that accepts or refuses it. dump() throws on
// ill-formed UTF-8, which is why such bytes have a test of their own that does not go through
// JSON.
std::string text_input(const std::string& text) {
    return Json{{"kind", "text"}, {"text", text}}.dump();
}

// The argument carries its quotes already. A single quote cannot stand inside a single-quoted
// shell word, so the model closes the word, adds the quote within double quotes and opens a new
// word: it' becomes 'it' then "'" then '', written without blanks between them. The trailing '' is
// the reopened word with nothing left to hold.
std::string text_line(const std::string& quoted) {
    return "uitest uiInput text " + quoted + " | shell";
}

// Used to reach the byte limit with characters of several bytes. 中 takes three bytes in UTF-8, so
// 1365 copies and one letter make 4096 bytes and pass, while 1366 copies make 4098 and are refused
// although they are far fewer than 4096 characters.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Returns the literal rows followed by one generated row per key. Each name becomes part of a
// gtest test name, so it must be unique and hold just ASCII letters, digits and underscores.
std::vector<Case> cases() {
    // Many rows come in pairs around a limit. Speeds 200 and 40000 pass, 199 and 40001 do not. The
    // coordinate 4294967295 still fits 32 bits, so it is read and then refused as screen.outside,
    // while 4294967296 already fails in reading. 1.0 and 1e2 are whole numbers, yet the JSON
    // parser stores them as floating point, so they are refused as request.invalid_params. Rows
    // with two mistakes fix the order of the checks: the expected code belongs to the check that
    // must run first.
    std::vector<Case> c = {
        // Taps: the point must lie strictly inside the display.
        {"Click", R"({"kind":"click","x":120,"y":300})",
         "uitest uiInput click 120 300 | Driver.click [120,300]"},
        {"ClickLastPixel", R"({"kind":"click","x":1079,"y":2339})",
         "uitest uiInput click 1079 2339 | Driver.click [1079,2339]"},
        {"ClickOrigin", R"({"kind":"click","y":0,"x":0})",
         "uitest uiInput click 0 0 | Driver.click [0,0]"},
        {"ClickXAtWidth", R"({"kind":"click","x":1080,"y":0})", "screen.outside"},
        {"ClickYAtHeight", R"({"kind":"click","x":0,"y":2340})", "screen.outside"},
        {"ClickLargestNumber", R"({"kind":"click","x":4294967295,"y":0})", "screen.outside"},
        {"ClickOnZeroWidth", R"({"kind":"click","x":0,"y":0})", "screen.outside", 0, 2340},
        {"ClickOnZeroHeight", R"({"kind":"click","x":0,"y":0})", "screen.outside", 1080, 0},
        {"DoubleClick", R"({"kind":"doubleClick","x":5,"y":7})",
         "uitest uiInput doubleClick 5 7 | Driver.doubleClick [5,7]"},
        {"DoubleClickOutside", R"({"kind":"doubleClick","x":5,"y":2340})", "screen.outside"},
        {"LongClick", R"({"kind":"longClick","x":1000,"y":20})",
         "uitest uiInput longClick 1000 20 | Driver.longClick [1000,20]"},
        {"LongClickOutside", R"({"kind":"longClick","x":1080,"y":20})", "screen.outside"},

        // Gestures: speed first, then the start, then the end.
        {"Swipe", R"({"kind":"swipe","x":10,"y":20,"toX":30,"toY":40,"speed":600})",
         "uitest uiInput swipe 10 20 30 40 600 | Driver.swipe [10,20,30,40,600]"},
        {"SwipeSlowest", R"({"kind":"swipe","x":1,"y":2,"toX":3,"toY":4,"speed":200})",
         "uitest uiInput swipe 1 2 3 4 200 | Driver.swipe [1,2,3,4,200]"},
        {"SwipeFastest", R"({"kind":"swipe","x":1,"y":2,"toX":3,"toY":4,"speed":40000})",
         "uitest uiInput swipe 1 2 3 4 40000 | Driver.swipe [1,2,3,4,40000]"},
        {"SwipeTooSlowBeforeOutside",
         R"({"kind":"swipe","x":5000,"y":5000,"toX":5000,"toY":5000,"speed":199})",
         "screen.invalid_speed"},
        {"SwipeTooFast", R"({"kind":"swipe","x":1,"y":2,"toX":3,"toY":4,"speed":40001})",
         "screen.invalid_speed"},
        {"SwipeSpeedZero", R"({"kind":"swipe","x":1,"y":2,"toX":3,"toY":4,"speed":0})",
         "screen.invalid_speed"},
        {"SwipeStartOutside", R"({"kind":"swipe","x":1080,"y":2,"toX":3,"toY":4,"speed":300})",
         "screen.outside"},
        {"Drag", R"({"kind":"drag","x":100,"y":200,"toX":900,"toY":2000,"speed":1500})",
         "uitest uiInput drag 100 200 900 2000 1500 | Driver.drag [100,200,900,2000,1500]"},
        {"DragEndOutside", R"({"kind":"drag","x":100,"y":200,"toX":900,"toY":2340,"speed":1500})",
         "screen.outside"},
        {"DragEndOutsideHorizontally",
         R"({"kind":"drag","x":100,"y":200,"toX":1080,"toY":5,"speed":1500})", "screen.outside"},
        {"DragTooFast", R"({"kind":"drag","x":1,"y":2,"toX":3,"toY":4,"speed":4294967295})",
         "screen.invalid_speed"},

        // Text: travels as the quoted shell line, never as a driver call.
        {"Text", text_input("hello"), text_line("'hello'")},
        {"TextWithQuote", text_input("it'"), text_line(R"('it'"'"'')")},
        {"TextOnlyQuote", text_input("'"), text_line(R"(''"'"'')")},
        {"TextShellCharactersStayInside", text_input(R"($(rm -rf /) `id` "$HOME" \ ; | &)"),
         text_line(R"('$(rm -rf /) `id` "$HOME" \ ; | &')")},
        {"TextTabAndLineFeed", text_input("a\tb\nc"), text_line("'a\tb\nc'")},
        {"TextNoBreakSpaceAndEmoji", text_input("a\u00A0b😀中"), text_line("'a\u00A0b😀中'")},
        {"TextExactly4096Bytes", text_input(std::string(4096, 'x')),
         text_line("'" + std::string(4096, 'x') + "'")},
        {"Text4096BytesOfThreeByteCharacters", text_input(repeated("中", 1365) + "a"),
         text_line("'" + repeated("中", 1365) + "a'")},
        {"Text4097Bytes", text_input(std::string(4097, 'x')), "screen.invalid_text"},
        {"Text1366ThreeByteCharacters", text_input(repeated("中", 1366)), "screen.invalid_text"},
        {"TextEmpty", text_input(""), "screen.invalid_text"},
        {"TextCarriageReturn", text_input("a\rb"), "screen.invalid_text"},
        {"TextNul", R"({"kind":"text","text":"a\u0000b"})", "screen.invalid_text"},
        {"TextEscape", text_input("a\x1b[2J"), "screen.invalid_text"},
        {"TextUnitSeparator", text_input("\x1f"), "screen.invalid_text"},
        {"TextDelete", text_input("a\x7f"), "screen.invalid_text"},
        {"TextNextLine", text_input("a\u0085"), "screen.invalid_text"},
        {"TextLastC1Control", text_input("\u009f"), "screen.invalid_text"},
        {"TextWithoutTextCommand", text_input("hello"), "screen.input_unavailable", 1080, 2340,
         basic_six()},
        {"TextTooLongWithoutTextCommand", text_input(std::string(4097, 'x')),
         "screen.invalid_text", 1080, 2340, basic_six()},
        {"TextIgnoresDisplaySize", text_input("x"), text_line("'x'"), 0, 0},

        // Capabilities: checked after the action's own checks, compared exactly.
        {"ClickWithoutCapabilities", R"({"kind":"click","x":1,"y":1})",
         "screen.input_unavailable", 1080, 2340, {}},
        {"ClickOutsideWithoutCapabilities", R"({"kind":"click","x":1080,"y":1})",
         "screen.outside", 1080, 2340, {}},
        {"SwipeTooSlowWithoutCapabilities", R"({"kind":"swipe","x":1,"y":2,"toX":3,"toY":4,"speed":1})",
         "screen.invalid_speed", 1080, 2340, {}},
        {"DragWhereOnlySwipeIsOffered",
         R"({"kind":"drag","x":1,"y":2,"toX":3,"toY":4,"speed":300})",
         "screen.input_unavailable", 1080, 2340, {"swipe"}},
        {"KeyNeedsKeyEventNotKey", R"({"kind":"key","key":"home"})",
         "screen.input_unavailable", 1080, 2340, {"key", "KeyEvent", "keyevent"}},
        {"KeyWithKeyEventOnly", R"({"kind":"key","key":"home"})",
         "uitest uiInput keyEvent Home | Driver.pressHome []", 0, 0, {"keyEvent"}},
        {"ClickCapabilityCaseSensitive", R"({"kind":"click","x":1,"y":1})",
         "screen.input_unavailable", 1080, 2340, {"Click"}},

        // Reading: strict shape, exact types, no defaults.
        {"ReadClickExtraMember", R"({"kind":"click","x":1,"y":2,"z":3})",
         "request.invalid_params"},
        {"ReadClickWithoutY", R"({"kind":"click","x":1})", "request.invalid_params"},
        {"ReadNegative", R"({"kind":"click","x":-1,"y":2})", "request.invalid_params"},
        {"ReadFraction", R"({"kind":"click","x":1.5,"y":2})", "request.invalid_params"},
        {"ReadWholeFloat", R"({"kind":"click","x":1.0,"y":2})", "request.invalid_params"},
        {"ReadExponent", R"({"kind":"click","x":1e2,"y":2})", "request.invalid_params"},
        {"ReadAboveU32", R"({"kind":"click","x":4294967296,"y":2})", "request.invalid_params"},
        {"ReadNumberAsString", R"({"kind":"click","x":"1","y":2})", "request.invalid_params"},
        {"ReadNullField", R"({"kind":"click","x":null,"y":2})", "request.invalid_params"},
        {"ReadSwipeWithoutSpeed", R"({"kind":"swipe","x":1,"y":2,"toX":3,"toY":4})",
         "request.invalid_params"},
        {"ReadSwipeWithFieldsOfDrag", R"({"kind":"swipe","x":1,"y":2,"to_x":3,"toY":4,"speed":5})",
         "request.invalid_params"},
        {"ReadKindCapitalised", R"({"kind":"Click","x":1,"y":2})", "request.invalid_params"},
        {"ReadKindIsCommandName", R"({"kind":"keyEvent","key":"back"})",
         "request.invalid_params"},
        {"ReadKindUnknown", R"({"kind":"tap","x":1,"y":2})", "request.invalid_params"},
        {"ReadKindMissing", R"({"x":1,"y":2})", "request.invalid_params"},
        {"ReadKindNotString", R"({"kind":1,"x":1,"y":2})", "request.invalid_params"},
        {"ReadArray", R"(["click",1,2])", "request.invalid_params"},
        {"ReadNull", "null", "request.invalid_params"},
        {"ReadTextNotString", R"({"kind":"text","text":5})", "request.invalid_params"},
        {"ReadTextWithoutText", R"({"kind":"text"})", "request.invalid_params"},
        {"ReadKeyCapitalised", R"({"kind":"key","key":"Back"})", "request.invalid_params"},
        {"ReadKeyShellName", R"({"kind":"key","key":"2054"})", "request.invalid_params"},
        {"ReadKeyAsCode", R"({"kind":"key","key":2054})", "request.invalid_params"},
        {"ReadKeyExtraMember", R"({"kind":"key","key":"back","x":1})", "request.invalid_params"},
    };

    // Every key: its shell argument and its driver call come from one table.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"back", "Back | Driver.pressBack []"},
        {"home", "Home | Driver.pressHome []"},
        {"enter", "2054 | Driver.triggerKey [2054]"},
        {"backspace", "2055 | Driver.triggerKey [2055]"},
        {"delete", "2071 | Driver.triggerKey [2071]"},
        {"tab", "2049 | Driver.triggerKey [2049]"},
        {"up", "2012 | Driver.triggerKey [2012]"},
        {"down", "2013 | Driver.triggerKey [2013]"},
        {"left", "2014 | Driver.triggerKey [2014]"},
        {"right", "2015 | Driver.triggerKey [2015]"},
        {"escape", "2070 | Driver.triggerKey [2070]"},
        {"volumeUp", "16 | Driver.triggerKey [16]"},
        {"volumeDown", "17 | Driver.triggerKey [17]"},
    };
    // `mapped` holds the shell argument and the driver call together, so the prefix completes
    // both: back gives "uitest uiInput keyEvent Back | Driver.pressBack []". Back and home have
    // driver methods of their own; the other keys send their number through triggerKey.
    for (const auto& [key, mapped] : keys)
        c.push_back({"Key_" + key, Json{{"kind", "key"}, {"key", key}}.dump(),
                     "uitest uiInput keyEvent " + mapped});
    return c;
}

// Holds no state: a case is plain data, and nothing here needs a device or a folder. The name ties
// the test below to its table.
class ScreenInput : public ::testing::TestWithParam<Case> {};

// Follows one row through reading, checking and output. Faults of from_json() and of command()
// both end in shown(), so one expected string serves either stage, and a row need not say which
// stage refuses it.
TEST_P(ScreenInput, ShellLineOrDriverCall) {
    const Case& c = GetParam();
    // Json::parse throws on broken syntax, so each row must be valid JSON; wrong shapes, types and
    // names are left to from_json() to refuse.
    auto input = si::Input::from_json(Json::parse(c.input));
    std::string got =
        input ? outcome(*input, c.width, c.height, c.capabilities) : shown(input.error());
    EXPECT_EQ(got, c.expected);
}

// The generator puts the row's name into the test name, so a single row can be picked with a gtest
// filter; otherwise rows would be numbered and shift whenever one is inserted.
INSTANTIATE_TEST_SUITE_P(Table, ScreenInput, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Checks that key_named() and name() are inverse to each other and that the enumerators follow
// this list: back is 0, enter is 2 and volumeDown is 12. A key inserted in the middle of the
// enumeration shifts the later values and fails here.
TEST(ScreenInputKeys, NamesRoundTripInDeclaredOrder) {
    const std::vector<std::string> names = {"back", "home",   "enter",    "backspace", "delete",
                                            "tab",  "up",     "down",     "left",      "right",
                                            "escape", "volumeUp", "volumeDown"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto key = si::key_named(names[i]);
        // Must stop the test on failure, because the next two lines dereference `key`.
        ASSERT_TRUE(key) << names[i];
        EXPECT_EQ(static_cast<std::size_t>(*key), i) << names[i];
        EXPECT_EQ(si::name(*key), names[i]);
    }
    // Names are compared with their case, and the empty name matches no key.
    EXPECT_FALSE(si::key_named("volumeup"));
    EXPECT_FALSE(si::key_named(""));
}

// Text handed over as a C++ string (not read from JSON) may be ill-formed
// UTF-8; it never reaches the shell.
TEST(ScreenInputText, IllFormedUtf8Refused) {
    // One sample for each way to break UTF-8: a byte that never occurs, a continuation byte
    // without a lead, a sequence cut short, an overlong form of the slash, the surrogate U+D800,
    // and a value above U+10FFFF behind valid letters.
    for (std::string bytes : {"\xff", "a\x80", "\xe4\xb8", "\xc0\xaf", "\xed\xa0\x80",
                              "ok\xf4\x90\x80\x80"}) {
        // Builds the action directly, so the text check in command() is the one that has to refuse
        // the bytes.
        si::Input input{si::Input::Text{bytes}};
        auto line = input.command(1080, 2340, all_seven());
        ASSERT_FALSE(line) << *line;
        EXPECT_EQ(shown(line.error()), "screen.invalid_text");
    }
}

// Each command name that stands as a whole token, compared exactly.
std::string found(std::string_view help) {
    // The names come out in the order of the set, which is alphabetical and free of duplicates,
    // and not in the order of the help text. Expected strings must therefore be sorted, and an
    // empty string means that no command was found.
    std::string names;
    for (const auto& name : si::capabilities(help)) names += (names.empty() ? "" : " ") + name;
    return names;
}

// Between them the inputs fix what ends a token: blanks, line feeds, punctuation, hyphens,
// underscores and bytes outside ASCII do, while letters and digits continue it. So help_click
// offers click, but text2 and mytext offer nothing.
TEST(ScreenInputCapabilities, WholeTokensOnly) {
    EXPECT_EQ(found("click doubleClick, longClick;swipe drag\ntext;keyEvent"),
              "click doubleClick drag keyEvent longClick swipe text");
    EXPECT_EQ(found("help_click"), "click");
    EXPECT_EQ(found("Click DOUBLECLICK Text TEXT keyevent Keyevent Swipe"), "");
    EXPECT_EQ(found(""), "");
    EXPECT_EQ(found("text: input text"), "text");
    EXPECT_EQ(found("texts Text text2 mytext context"), "");
    EXPECT_EQ(found("点击click，滑动swipe。文本text"), "click swipe text");
    EXPECT_EQ(found("--drag-- (longClick) [keyEvent] <doubleClick>"),
              "doubleClick drag keyEvent longClick");
    // The literal is split because a hex escape takes as many hex digits as follow: written in one
    // piece, the c of click would become part of \xff.
    EXPECT_EQ(found("\xff" "click\xc3\xa9" "swipe"), "click swipe");
    EXPECT_EQ(found("click click click"), "click");
    // The layout is not read: a placeholder named text counts as well.
    EXPECT_EQ(found(
                  "usage: uitest uiInput <click|doubleClick|longClick> <x> <y>\n"
                  "       uitest uiInput <swipe|drag> <from_x> <from_y> <to_x> <to_y> [velocity]\n"
                  "       uitest uiInput inputText <x> <y> <text>\n"
                  "       uitest uiInput keyEvent <keyID/Back/Home/Power>\n"),
              "click doubleClick drag keyEvent longClick swipe text");
}

// Runs the shell line in a real shell where `uitest` prints its arguments,
// each followed by a NUL byte.
std::vector<std::string> arguments_seen(const std::filesystem::path& shell,
                                        std::vector<std::string> words, const std::string& line) {
    // Stays false, so a hanging shell is ended by the time limit of 20 seconds and not by
    // cancellation.
    std::atomic<bool> cancel{false};
    // The script goes last because the shells take it as the argument of -c. `words` is a copy, so
    // the caller's list stays fit for the next text. The function stands in for the device's
    // program, while the shell still parses the quoted line for real.
    words.push_back("uitest() { for a in \"$@\"; do printf '%s\\0' \"$a\"; done; }\n" + line);
    auto out = command::run_raw(shell, words, std::chrono::seconds(20), cancel, 1 << 20);
    // Reported as a one-element list, which can never equal the three expected arguments, so the
    // failure text appears in the comparison.
    if (!out) return {"shell failed: " + out.error().text()};
    std::vector<std::string> seen;
    // An argument cannot contain a NUL, so cutting there is exact even for texts with line feeds,
    // and an empty argument is kept as an empty string. "uiInput", "text" and "it's", each with
    // its NUL, give three entries; bytes after the last NUL would be dropped.
    for (std::size_t start = 0, end; (end = out->find('\0', start)) != std::string::npos;
         start = end + 1)
        seen.push_back(out->substr(start, end - start));
    return seen;
}

// Compares the quoting with what real shells make of it, where the table above compares it with
// fixed strings. Every text must arrive as a single argument, byte for byte.
TEST(ScreenInputText, ShellHandsTextOverLiterally) {
    test_support::TempFolder folder("tamsel-input");
    // Several texts try to create this file by command substitution, by a broken-out command or by
    // redirection. It exists afterwards only if some shell ran part of a text.
    const std::string marker = (folder / "ran").string();
    // The last three are exactly 4096 bytes long, 4096 x 1, 1024 x 4 and 512 x 8, so the limit
    // counts the text before quoting. The 4096 quotes grow to five bytes each on the shell line,
    // 20482 bytes with the outer quotes.
    const std::vector<std::string> texts = {
        "it's",
        "'",
        "''''",
        "'\"'\"'",
        "\"double\" and 'single'",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "'$(touch " + marker + ")'",
        "'; touch " + marker + "; echo '",
        "$HOME ${PATH} $0 $1 $@ $# $$",
        "back\\slash \\n \\' \\\\ trailing\\",
        "line one\nline two\n",
        "\n",
        "\ttab\tand blanks  ",
        "*  ?  [a-z]  ~  ~/x",
        "!! !$ ^a^b",
        "a | b & c; d > " + marker + " < /dev/null",
        "-n -e --help",
        "%s %n %% \\0",
        "中文输入 emoji 😀 ÿ é\u00A0 \u2028 \u200B",
        "#not a comment",
        std::string(4096, '\''),
        repeated("中'", 1024),
        repeated("$(x)'\"\\\n", 512),
    };
    // The words that go before the script. Busybox needs the applet name `sh` first, since it is
    // started under its own name. The programs must exist at these paths or the test fails.
    const std::vector<std::pair<std::string, std::vector<std::string>>> shells = {
        {"/bin/sh", {"-c"}},  // dash
        {"/bin/bash", {"-c"}},
        {"/bin/busybox", {"sh", "-c"}},
    };
    for (const auto& text : texts) {
        si::Input input{si::Input::Text{text}};
        auto line = input.command(1080, 2340, all_seven());
        // Stops at the first refused text, since `*line` is needed for the shells below.
        ASSERT_TRUE(line) << line.error().text() << " for " << text;
        for (const auto& [shell, words] : shells)
            EXPECT_EQ(arguments_seen(shell, words, *line),
                      (std::vector<std::string>{"uiInput", "text", text}))
                << shell << " with " << *line;
    }
    // Checked once after all texts and shells, so a failure here does not say which text ran; the
    // mismatches reported in the loop help to find it.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
