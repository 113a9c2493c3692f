// Finding, choosing and checking the device tool, and remembering the choice,
// over temporary home, PATH and application folders and the fake device tool.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/os.h"
#include "file_size_limit.h"
#include "hdc/tools.h"
#include "hdc_phone.h"
#include "shown.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::FileSizeLimit;
using test_support::TempFolder;

// A tree written as lines, every path relative to the root; "~" stands for the
// home folder "home" and "@" for the support folder of installed toolkits:
//   "x path"          an executable file
//   "- path"          a file without execute bits
//   "d path"          a folder
//   "l path target"   a symbolic link to the root's `target`
void build(const fs::path& root, const std::vector<std::string>& tree) {
    // The shortcuts are expanded before the root is put in front, so "@/4.1/hdc" becomes
    // home/Library/TamselConnector/tools/4.1/hdc below the root. A path with neither mark, such as
    // "bin/hdc", goes straight below it.
    auto expand = [&](std::string relative) {
        if (relative.starts_with("@"))
            relative = "home/Library/TamselConnector/tools" + relative.substr(1);
        else if (relative.starts_with("~"))
            relative = "home" + relative.substr(1);
        return root / relative;
    };
    // Lines take effect in order, and parents are made on the way, so a tree needs no "d" line for
    // a folder that holds a file. For a line of two words `target` stays empty.
    for (const auto& line : tree) {
        std::istringstream words(line);
        std::string kind, relative, target;
        words >> kind >> relative >> target;
        // A name may hold blanks: "_" stands for one.
        std::replace(relative.begin(), relative.end(), '_', ' ');
        // The blanks are put in before this point and in the path alone; a link's target keeps its
        // underscores.
        fs::path where = expand(relative);
        // A "d" line makes the path itself a folder, the other kinds just its parent. So "d
        // bin2/hdc" gives a folder that bears the tool's name, which a search must pass over.
        fs::create_directories(kind == "d" ? where : where.parent_path());
        if (kind == "x" || kind == "-") {
            std::ofstream(where) << "#!/bin/sh\n";
            // The mode is set after creation because a stream creates files without execute bits
            // and subject to the umask, while this call sets exactly 0755 or 0644.
            fs::permissions(where, kind == "x" ? fs::perms(0755) : fs::perms(0644));
        } else if (kind == "l") {
            // The target is made absolute, so the link resolves from whatever folder it lies in.
            fs::create_symlink(expand(target), where);
        }
    }
}

// The path relative to the root, or "none".
std::string relative(const TempFolder& root, const std::optional<fs::path>& found) {
    // Links in both paths are resolved before they are compared, so the result stays short even
    // when the temporary folder is itself reached through a link.
    return found ? fs::relative(*found, root.path()).string() : "none";
}

// Turns a case's search path into the folders given to discovery. Entries are placed below the
// root unless marked with "=", and their order is kept because the first hit counts.
hdc::Places places(const TempFolder& root, const std::vector<std::string>& search_path,
                   bool with_home = true) {
    hdc::Places places;
    std::string joined;
    // The colon goes before each entry but the first, so an empty entry survives: {"=", "=.",
    // "bin"} becomes ":.:" followed by the root's bin folder.
    for (std::size_t i = 0; i < search_path.size(); ++i) {
        const std::string& entry = search_path[i];
        // "=" keeps an entry as written (empty or relative).
        joined +=
            (i ? ":" : "") + (entry.starts_with("=") ? entry.substr(1) : (root / entry).string());
    }
    places.search_path = joined;
    // Without a home the member keeps its default, which is how the case without a home folder is
    // set up.
    if (with_home) places.home = root / "home";
    places.applications = root / "apps";
    return places;
}

// Path of the tool inside an application bundle. Cases use it both to build the tree and to state
// the expected result, so the two cannot drift apart.
constexpr const char* kBundleTool = "Contents/sdk/default/opentamsel/toolchains/hdc";

// One folder tree with the tool that must be found in it.
struct DiscoveryCase {
    std::string name;
    std::vector<std::string> tree;
    // In search order; see places() for the "=" mark.
    std::vector<std::string> search_path;
    // Relative to the root, or "none" when nothing may be found.
    std::string found;
    // Last and defaulted, so that a case names it just when it runs without a home folder.
    bool with_home = true;
};

// gtest finds this by argument type and prints the case's name when a test fails; without it the
// message would show the raw bytes of the struct.
void PrintTo(const DiscoveryCase& c, std::ostream* os) {
    *os << c.name;
}

class Discovery : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(Discovery, FindsTheFirstExecutableInOrder) {
    const DiscoveryCase& c = GetParam();
    TempFolder root;
    build(root.path(), c.tree);
    // Compared as text relative to the root, because the temporary folder differs from run to run.
    EXPECT_EQ(relative(root, hdc::discover(places(root, c.search_path, c.with_home))), c.found);
}

// The leading slash lets it be appended directly to an application's name, as in
// "apps/Corvane.app" + kBundle.
const std::string kBundle = std::string("/") + kBundleTool;

INSTANTIATE_TEST_SUITE_P(
    Places, Discovery,
    ::testing::Values(
        DiscoveryCase{"PathHitWinsOverEveryToolkit",
                      {"x bin/hdc", "x @/9.0/hdc", "x apps/Corvane.app" + kBundle},
                      {"bin"},
                      "bin/hdc"},
        DiscoveryCase{"PathSkipsNonExecutableFoldersAndRelativeEntries",
                      {"- bin/hdc", "d bin2/hdc", "x bin3/hdc"},
                      {"=", "=.", "bin", "bin2", "bin3"},
                      "bin3/hdc"},
        DiscoveryCase{"NonExecutableOnPathFallsToToolkits",
                      {"- bin/hdc", "x @/4.1/hdc"},
                      {"bin"},
                      "home/Library/TamselConnector/tools/4.1/hdc"},
        DiscoveryCase{
            "ToolkitsNumericallyNewestFirst",
            {"x @/4.1/hdc", "x @/5.0.3.90/toolchains/hdc", "x @/5.0.3.200/hdc", "x @/notes/hdc"},
            {},
            "home/Library/TamselConnector/tools/5.0.3.200/hdc"},
        DiscoveryCase{"DownloadsAsFallback",
                      {"d @/5.0", "x ~/Downloads/command-line-tools/hdc"},
                      {},
                      "home/Downloads/command-line-tools/hdc"},
        DiscoveryCase{"ApplicationNameInAnyCase",
                      {"x apps/My_CorVane_Studio.app" + kBundle},
                      {},
                      "apps/My CorVane Studio.app/" + std::string(kBundleTool)},
        DiscoveryCase{"ApplicationWithoutTheToolkitIsSkipped",
                      {"d apps/Corvane.app/Contents", "x ~/Applications/CORVANE.app" + kBundle},
                      {},
                      "home/Applications/CORVANE.app/" + std::string(kBundleTool)},
        DiscoveryCase{"ApplicationNotNamedIsIgnored", {"x apps/Studio.app" + kBundle}, {}, "none"},
        DiscoveryCase{"ToolkitsBeforeApplications",
                      {"x apps/Corvane.app" + kBundle, "x @/1/hdc"},
                      {},
                      "home/Library/TamselConnector/tools/1/hdc"},
        DiscoveryCase{"SymbolicLinkResolvesToItsTarget",
                      {"x real/hdc-5.0", "l bin/hdc real/hdc-5.0"},
                      {"bin"},
                      "real/hdc-5.0"},
        DiscoveryCase{"WithoutHomeNoToolkits", {"x @/5.0/hdc"}, {}, "none", false},
        DiscoveryCase{"NothingAnywhere", {"d bin", "d apps"}, {"bin"}, "none"}),
    [](const auto& info) { return info.param.name; });

// One home folder with the complete list of tools expected from it, best first.
struct ToolkitsCase {
    std::string name;
    std::vector<std::string> tree;
    std::vector<std::string> found;  // relative to the home folder
};

void PrintTo(const ToolkitsCase& c, std::ostream* os) {
    *os << c.name;
}

class Toolkits : public ::testing::TestWithParam<ToolkitsCase> {};

// The whole list is compared, so a wrong order, a missing tool and an extra one all fail.
TEST_P(Toolkits, InOrder) {
    const ToolkitsCase& c = GetParam();
    TempFolder root;
    build(root.path(), c.tree);
    std::vector<std::string> found;
    // Paths are given relative to the home folder, so a toolkit reached through a link that leads
    // outside it appears as "../real/hdc".
    for (const auto& tool : hdc::installed_toolkits(root / "home"))
        found.push_back(fs::relative(tool, root / "home").string());
    EXPECT_EQ(found, c.found);
}

// Prefix of expected results, relative to the home folder; it matches what "@" expands to in
// build(), without the leading "home/".
const std::string kSupport = "Library/TamselConnector/tools/";

// Number limits are tested at the edge: 18446744073709551615 is the largest unsigned 64-bit value
// and counts as a version, while one more is left out. One leading plus is accepted ("+5.1"), but
// "++6", "-1", "5..0" and "5.0.x" are not. Among 5, 5.0, 5.00 and 5.0.1 the extra part decides
// first, giving 5.0.1, then 5.00 and 5.0, which are equal in number and ordered by path from the
// end, then 5. Downloads count when the support folder yields no tool, even if it holds an empty
// version folder.
INSTANTIATE_TEST_SUITE_P(
    Home, Toolkits,
    ::testing::Values(
        ToolkitsCase{"VersionsNumericallyAndOnlyVersions",
                     {"x @/4.1/toolchains/hdc", "x @/5.0.3.90/hdc", "x @/5.0.3.200/hdc",
                      "x @/notes/hdc", "x @/+5.1/hdc", "x @/5..0/hdc", "x @/5.0.x/hdc",
                      "x @/18446744073709551616/hdc", "x @/-1/hdc", "x @/++6/hdc"},
                     {kSupport + "+5.1/hdc", kSupport + "5.0.3.200/hdc", kSupport + "5.0.3.90/hdc",
                      kSupport + "4.1/toolchains/hdc"}},
        ToolkitsCase{"LongerVersionIsNewerAndEqualVersionsByPathLastFirst",
                     {"x @/5/hdc", "x @/5.0/hdc", "x @/5.00/hdc", "x @/5.0.1/hdc",
                      "x @/18446744073709551615/hdc"},
                     {kSupport + "18446744073709551615/hdc", kSupport + "5.0.1/hdc",
                      kSupport + "5.00/hdc", kSupport + "5.0/hdc", kSupport + "5/hdc"}},
        ToolkitsCase{
            "OnlyFoldersLinksFollowed", {"x @/6.0", "x real/hdc", "l @/7.0 real"}, {"../real/hdc"}},
        ToolkitsCase{"TheSupportFolderItselfLast",
                     {"x @/hdc", "x @/4.1/hdc"},
                     {kSupport + "4.1/hdc", kSupport + "hdc"}},
        ToolkitsCase{
            "DownloadsWhenTheSupportFolderGivesNone",
            {"d @/5.0", "x ~/Downloads/command-line-tools-b/hdc",
             "x ~/Downloads/CommandLine-Tools-a/toolchains/hdc", "x ~/Downloads/tools-c/hdc",
             "x ~/Downloads/command-line-tools.zip"},
            {"Downloads/CommandLine-Tools-a/toolchains/hdc", "Downloads/command-line-tools-b/hdc"}},
        ToolkitsCase{"DownloadsNotWhenTheSupportFolderGivesOne",
                     {"x @/4.1/hdc", "x ~/Downloads/command-line-tools/hdc"},
                     {kSupport + "4.1/hdc"}},
        ToolkitsCase{"NoFoldersAtAll", {"d home"}, {}}),
    [](const auto& info) { return info.param.name; });

// A path a user might choose and the executable it must lead to.
struct ChoiceCase {
    const char* name;
    const char* chosen;  // relative to the root
    // Relative to the root, or "none" when the choice must be refused.
    const char* found;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class Choice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, ResolvesToTheRealExecutable) {
    const ChoiceCase& c = GetParam();
    TempFolder root;
    // One tree serves all cases. "both" holds two candidates, so that their order can be checked,
    // and "tools.zip" and "empty" are choices that exist but lead to no tool.
    build(root.path(), {"x sdk/toolchains/hdc", "x both/hdc", "x both/toolchains/hdc",
                        "x Corvane.app/Contents/sdk/default/opentamsel/toolchains/hdc",
                        "x unpacked/command-line-tools/sdk/default/opentamsel/toolchains/hdc",
                        "x ohos/opentamsel/toolchains/hdc", "l link-to-hdc sdk/toolchains/hdc",
                        "- tools.zip", "d empty"});
    EXPECT_EQ(relative(root, hdc::selected_tool(root / c.chosen)), c.found);
}

// A folder stands for the tool below it. The tool directly inside comes before the one in
// "toolchains": choosing "both" must give both/hdc. Deeper layouts, such as a bundle or an
// unpacked download, are reached from their top folder.
INSTANTIATE_TEST_SUITE_P(
    Chosen, Choice,
    ::testing::Values(ChoiceCase{"TheExecutable", "sdk/toolchains/hdc", "sdk/toolchains/hdc"},
                      ChoiceCase{"ItsToolchainsFolder", "sdk/toolchains", "sdk/toolchains/hdc"},
                      ChoiceCase{"AFolderAbove", "sdk", "sdk/toolchains/hdc"},
                      ChoiceCase{"TheFirstCandidateWins", "both", "both/hdc"},
                      ChoiceCase{"AnIdeBundle", "Corvane.app",
                                 "Corvane.app/Contents/sdk/default/opentamsel/toolchains/hdc"},
                      ChoiceCase{
                          "AnUnpackedToolsFolder", "unpacked",
                          "unpacked/command-line-tools/sdk/default/opentamsel/toolchains/hdc"},
                      ChoiceCase{"AnSdkFolder", "ohos", "ohos/opentamsel/toolchains/hdc"},
                      ChoiceCase{"ALinkResolvesToItsTarget", "link-to-hdc", "sdk/toolchains/hdc"},
                      ChoiceCase{"AnArchive", "tools.zip", "none"},
                      ChoiceCase{"AFolderWithoutTool", "empty", "none"},
                      ChoiceCase{"NothingThere", "missing", "none"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cut at the NUL, these would name the executable.
TEST(Choice, APathHoldingANulIsNoTool) {
    // The real executable must exist here; otherwise the paths below would be refused for being
    // absent and the NUL would prove nothing.
    TempFolder root;
    build(root.path(), {"x sdk/toolchains/hdc"});
    const std::string tool = (root / "sdk/toolchains/hdc").string();
    // The lengths are passed explicitly because a string built from the literal alone would stop
    // at the NUL and come out empty. The two inputs end right after the NUL and go on behind it.
    for (const std::string& chosen : {tool + std::string("\0", 1), tool + std::string("\0/x", 3)}) {
        // Both entry points are checked, since each takes a path directly from its caller.
        EXPECT_FALSE(hdc::executable(chosen));
        EXPECT_EQ(hdc::selected_tool(chosen), std::nullopt);
    }
}

TEST(Choice, RelativePathIsNeverExecutable) {
    // The same file is refused as "bin/sh" and accepted as "/bin/sh", so the refusal comes from
    // the missing leading slash and not from the file. A relative path would change its meaning
    // with the working folder.
    EXPECT_FALSE(hdc::executable("bin/sh"));
    EXPECT_EQ(hdc::selected_tool("bin/sh"), std::nullopt);
    EXPECT_TRUE(hdc::executable("/bin/sh"));
}

// How the fake tool answers a version request, and what the caller must get.
struct VersionCase {
    const char* name;
    // An empty object leaves the fake tool's normal answer in place.
    Json fault;  // on "-v"
    // In the form shown() gives: the version text itself, or "fault", a code and a message.
    std::string result;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class Version : public ::testing::TestWithParam<VersionCase> {};

TEST_P(Version, AcceptsOnlyAnAnswerLikeTheTools) {
    const VersionCase& c = GetParam();
    // The fault is keyed by the argument "-v", so it applies to the version request. The phone
    // must be set up before the tool is run.
    fake_hdc::Phone phone(Json{{"faults", {{"-v", c.fault}}}});
    // Stays false here; the raised flag has its own test below.
    std::atomic<bool> cancel{false};
    EXPECT_EQ(shown(hdc::tool_version(fake_hdc::Phone::kTool, cancel)), c.result);
}

// Expected when the tool ran without failure but its answer lacks the marks of a version. The text
// is compared in full, so a change to the message must be made here as well.
const std::string kNoVersion = "fault hdc.invalid_tool: 所选工具没有返回 HDC 版本信息。";

// The name is accepted in any case ("HDC", "Hdc"), the marker "Ver:" just as written. A line
// starting with "error:" on standard error counts as a failure even though that case sets no exit
// status. The size limit is tested on both sides: 8 x 1024 = 8192 bytes are read and then refused
// for lacking a version, while 8193 give the fault for too much output.
INSTANTIATE_TEST_SUITE_P(
    Answers, Version,
    ::testing::Values(
        VersionCase{"VerMarker", Json::object(), "Ver: 3.1.0a"},
        VersionCase{"NameInCapitalsTrimmed", {{"answer", " \tHDC 2.0.0b \n"}}, "HDC 2.0.0b"},
        VersionCase{"NameInAnyCase", {{"answer", "Hdc version 1\n"}}, "Hdc version 1"},
        VersionCase{"Empty", {{"answer", ""}}, kNoVersion},
        VersionCase{"MarkerIsCaseSensitive", {{"answer", "ver: 1.0\n"}}, kNoVersion},
        VersionCase{"NonZeroExit",
                    {{"answer", "Ver: 1\n"}, {"exit", 3}},
                    "fault hdc.command_failed: Ver: 1\n"},
        VersionCase{"FailureLineOnStandardError",
                    {{"stderr", "error: library not loaded\n"}},
                    "fault hdc.command_failed: error: library not loaded\n"},
        VersionCase{"AboveEightKibibytes",
                    {{"output_bytes", 8193}},
                    "fault hdc.output_too_large: 工具输出超过限制，操作已停止。"},
        VersionCase{"EightKibibytesIsRead", {{"output_bytes", 8192}}, kNoVersion}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Version, MissingToolAndRaisedCancel) {
    fake_hdc::Phone phone;
    std::atomic<bool> cancel{false};
    // The system's text for ENOENT is fetched at run time, so the expectation follows the
    // platform's wording.
    EXPECT_EQ(shown(hdc::tool_version("/nonexistent/hdc", cancel)),
              "fault hdc.tool_unavailable: 无法运行工具：" + os::Error{ENOENT}.text() +
                  "。请保留官方工具旁的依赖文件。");
    // Raised before the call, so cancelling must win over starting the tool.
    cancel = true;
    EXPECT_EQ(shown(hdc::tool_version(fake_hdc::Phone::kTool, cancel)),
              "fault operation.cancelled: 操作已取消。");
    // Shows that the cancelled request did not run the tool at all; the first request named
    // another path and so leaves no entry either.
    EXPECT_TRUE(phone.invocations().empty());
}

// Reads the whole file unchanged. A file that cannot be opened gives an empty string, so compare
// with non-empty text when its existence matters.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Hidden files are listed too, which is what reveals a temporary file left behind. A set makes the
// result independent of the order in which the folder is read.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found.insert(entry.path().filename().string());
    return found;
}

TEST(ToolsFile, WrittenCompactThroughANewHiddenFileAndReadBackAsWritten) {
    TempFolder root;
    build(root.path(), {"x tools/hdc", "l tools/link tools/hdc"});
    // None of the folders data, a and b exists yet, so the first save has to make all three.
    const fs::path config = root / "data/a/b" / hdc::kToolsFile;
    // The second round replaces the file of the first, so both creating and overwriting are
    // covered.
    for (const char* tool : {"tools/hdc", "tools/link"}) {
        SCOPED_TRACE(tool);
        // Asserted, because the checks below would mean nothing without a saved file.
        ASSERT_TRUE(hdc::remember_tool(config, root / tool));
        // Compared byte for byte: no blanks and no final line break. This holds as long as the
        // temporary path has no character that JSON must escape.
        EXPECT_EQ(read(config), R"({"hdcPath":")" + (root / tool).string() + R"("})");
        // Just the file itself may remain in its folder, with no temporary one next to it.
        EXPECT_EQ(names(config.parent_path()), std::set<std::string>{hdc::kToolsFile});
        // Not resolved again: a link stays a link.
        EXPECT_EQ(hdc::remembered_tool(config), root / tool);
    }
    // The umask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // New folders get the usual mode less the umask: with 022, 0777 becomes 0755.
    EXPECT_EQ(fs::status(root / "data/a").permissions(), fs::perms(0777 & ~mask));
}

TEST(ToolsFile, PlantedLinksRedirectNothing) {
    TempFolder root;
    build(root.path(), {"x tools/hdc", "d data"});
    // Its content tells whether a write went through one of the links.
    std::ofstream(root / "victim") << "keep";
    // The fixed temporary name of an older writer, and the file itself as links.
    fs::create_symlink(root / "victim", root / "data/tamsel-tools.tmp");
    // Opening this name for writing would follow the link and overwrite the victim.
    fs::create_symlink(root / "victim", root / "data" / hdc::kToolsFile);
    ASSERT_TRUE(hdc::remember_tool(root / "data" / hdc::kToolsFile, root / "tools/hdc"));
    EXPECT_EQ(read(root / "victim"), "keep");
    // The link must have been replaced by a regular file, not followed.
    EXPECT_FALSE(fs::is_symlink(root / "data" / hdc::kToolsFile));
    EXPECT_EQ(hdc::remembered_tool(root / "data" / hdc::kToolsFile), root / "tools/hdc");
}

// The content of a settings file and whether the tool it names may be used.
struct RememberedCase {
    const char* name;
    std::string content;  // "$TOOL" is the executable's path, "$PLAIN" a plain file's
    bool accepted;
};

void PrintTo(const RememberedCase& c, std::ostream* os) {
    *os << c.name;
}

class Remembered : public ::testing::TestWithParam<RememberedCase> {};

TEST_P(Remembered, OnlyAnExecutablePathString) {
    const RememberedCase& c = GetParam();
    TempFolder root;
    build(root.path(), {"x tools/hdc", "- tools/plain"});
    std::string content = c.content;
    // Replaces the first occurrence of each mark by an absolute path, which is known only once the
    // temporary folder exists. Content without marks is written as it stands.
    for (auto [mark, file] : {std::pair{"$TOOL", "tools/hdc"}, std::pair{"$PLAIN", "tools/plain"}})
        if (auto at = content.find(mark); at != std::string::npos)
            content.replace(at, std::string_view(mark).size(), (root / file).string());
    // The stream is a temporary and closes at the end of the statement, so the content is on disk
    // before it is read back.
    std::ofstream(root / "config.json") << content;
    EXPECT_EQ(hdc::remembered_tool(root / "config.json"),
              c.accepted ? std::optional(root / "tools/hdc") : std::nullopt);
}

// In "HoldingANul" the raw string keeps the escape as text, so the NUL arises when the JSON is
// decoded, behind a path that would be valid alone. "NotJson" lacks the closing brace. All
// refusals look the same to the caller: no tool.
INSTANTIATE_TEST_SUITE_P(
    Contents, Remembered,
    ::testing::Values(RememberedCase{"Compact", R"({"hdcPath":"$TOOL"})", true},
                      RememberedCase{"OtherMembersIgnored",
                                     "{\n  \"theme\": 1,\n  \"hdcPath\": \"$TOOL\"\n}\n", true},
                      RememberedCase{"NotExecutable", R"({"hdcPath":"$PLAIN"})", false},
                      RememberedCase{"Relative", R"({"hdcPath":"tools/hdc"})", false},
                      RememberedCase{"HoldingANul", R"({"hdcPath":"$TOOL\u0000x"})", false},
                      RememberedCase{"NotAString", R"({"hdcPath":["$TOOL"]})", false},
                      RememberedCase{"Missing", R"({"path":"$TOOL"})", false},
                      RememberedCase{"NotAnObject", R"(["$TOOL"])", false},
                      RememberedCase{"NotJson", R"({"hdcPath":"$TOOL")", false},
                      RememberedCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolsFile, MissingIsNone) {
    TempFolder root;
    EXPECT_EQ(hdc::remembered_tool(root / "none.json"), std::nullopt);
    // A folder in place of the file counts as no choice as well.
    EXPECT_EQ(hdc::remembered_tool(root.path()), std::nullopt);
}

TEST(ToolsFile, AFailedWriteLeavesTheOldFileAndNothingElse) {
    TempFolder root;
    build(root.path(), {"x tools/hdc", "x tools/new/hdc", "d data"});
    const fs::path config = root / "data" / hdc::kToolsFile;
    // A good first save gives the failing one something to lose.
    ASSERT_TRUE(hdc::remember_tool(config, root / "tools/hdc"));
    const std::string old = read(config);
    model::Result<void> written;
    {
        // Eight bytes are too few for any choice, since the text before the path, {"hdcPath":",
        // already takes twelve. The block ends the limit's life right after the save, before the
        // results are checked.
        FileSizeLimit limit(8);
        written = hdc::remember_tool(config, root / "tools/new/hdc");
    }
    EXPECT_EQ(shown(written), "fault " + model::Fault::io(EFBIG).text());
    // The old choice must survive byte for byte, and the next check finds no half-written file
    // beside it.
    EXPECT_EQ(read(config), old);
    EXPECT_EQ(names(root / "data"), std::set<std::string>{hdc::kToolsFile});
}

TEST(ToolsFile, AFolderThatCannotBeMadeIsAnIoFault) {
    TempFolder root;
    // A regular file where a folder is needed: nothing can be made below it, so the system reports
    // ENOTDIR.
    std::ofstream(root / "file") << "";
    EXPECT_EQ(shown(hdc::remember_tool(root / "file/data" / hdc::kToolsFile, "/bin/sh")),
              "fault " + model::Fault::io(ENOTDIR).text());
}

}  // namespace
