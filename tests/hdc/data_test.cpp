// The parsers of device-tool output and the identifier rules.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "hdc/data.h"
#include "shown.h"

namespace {

using Json = nlohmann::json;

// Feeds literal tool output to the hdc_data parsers and compares what comes back with an expected
// string. `shown` turns a result into one text, either the value or "fault code: message", so a
// single field can hold success and failure alike. The tables go from the identifier rules through
// device and app listings to the details of one app. For the details, small builders make a valid
// JSON document, change one thing in it and derive the expected object from the same document.
struct Case {
    const char* name;
    std::string text;
    std::string result;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Generic, so the tables with different row types can share it; it needs just a `name` member.
auto case_name = [](const auto& info) { return std::string(info.param.name); };

// Device listings are expected to give this same fault when an id in them breaks the target rule.
const std::string kBadTarget = "fault request.invalid_params: 设备标识无效。";
const std::string kBadName = "fault request.invalid_params: 应用或组件标识无效。";

// One text is put to both rules, since they differ on some input: an address with a port is a
// valid target but not a valid name.
struct RuleCase {
    const char* name;
    std::string text;
    bool target;      // passes the target rule
    bool identifier;  // passes the name rule
};

void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class Rules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rules, TargetAndName) {
    const RuleCase& c = GetParam();
    // An accepted text must come back unchanged.
    EXPECT_EQ(shown(hdc_data::target_id(c.text)), c.target ? c.text : kBadTarget);
    EXPECT_EQ(shown(hdc_data::identifier(c.text)), c.identifier ? c.text : kBadName);
}

// Colons and square brackets pass the target rule only. A hyphen is fine inside but not in front,
// and 256 characters is the longest length allowed. The NulByte row gives its length of 3
// explicitly; without it the string would end at the NUL and become a plain "a".
INSTANTIATE_TEST_SUITE_P(
    Identifiers, Rules,
    ::testing::Values(
        RuleCase{"Serial", "FMR0223C13000649", true, true},
        RuleCase{"Bundle", "com.example.my_app-2", true, true},
        RuleCase{"LongestAllowed", std::string(256, 'a'), true, true},
        RuleCase{"TooLong", std::string(257, 'a'), false, false},
        RuleCase{"Empty", "", false, false}, RuleCase{"LeadingHyphen", "-rf", false, false},
        RuleCase{"InnerHyphen", "a-b", true, true},
        RuleCase{"AddressWithPort", "192.168.1.5:8710", true, false},
        RuleCase{"BracketedAddress", "[fe80::1]:8710", true, false},
        RuleCase{"Blank", "a b", false, false}, RuleCase{"Slash", "a/b", false, false},
        RuleCase{"Semicolon", "a;b", false, false}, RuleCase{"Quote", "a'b", false, false},
        RuleCase{"DoubleQuote", "a\"b", false, false}, RuleCase{"Dollar", "a$b", false, false},
        RuleCase{"NonAscii", "appé", false, false},
        RuleCase{"NulByte", std::string("a\0b", 3), false, false}),
    case_name);

class Devices : public ::testing::TestWithParam<Case> {};

// An empty list and a fault are different answers: "[Empty]" alone gives "[]", while a blank text
// is an error.
TEST_P(Devices, Listing) {
    EXPECT_EQ(shown(hdc_data::devices(GetParam().text)), GetParam().result);
}

const std::string kUnknownListing = "fault hdc.invalid_output: 无法识别设备列表，请检查 HDC 版本。";

// White space, including the ideographic space, separates the words. The first is the id, the
// second the transport, and the state is the first known state word on the line, the id included:
// "Offline TCP Connected" gives the state Offline. Letter case matters for transport and state.
// One bad line fails the whole listing rather than being skipped, and "[Empty]" beside a device is
// such a line. The description keeps the trimmed line with its inner tabs.
INSTANTIATE_TEST_SUITE_P(
    Lines, Devices,
    ::testing::Values(
        Case{"EmptyWord", "\n\n  [Empty]  \r\n\n", "[]"},
        Case{"EmptyText", "", "fault hdc.invalid_output: HDC 没有返回可识别的设备状态。"},
        Case{"BlankText", " \r\n\t\n", "fault hdc.invalid_output: HDC 没有返回可识别的设备状态。"},
        Case{
            "OneDevice", "SER1\tUSB\tConnected\tlocalhost\thdc\n",
            R"([{"description":"SER1\tUSB\tConnected\tlocalhost\thdc","id":"SER1","state":"Connected","transport":"USB"}])"},
        Case{
            "StateAfterOtherWords", "  SER1 USB localhost Connected  \r\n",
            R"([{"description":"SER1 USB localhost Connected","id":"SER1","state":"Connected","transport":"USB"}])"},
        Case{
            "FirstWordIsItselfAState", "Offline TCP Connected",
            R"([{"description":"Offline TCP Connected","id":"Offline","state":"Offline","transport":"TCP"}])"},
        Case{
            "IdeographicSpaceSeparatesWords", "SER1\u3000TCP\u3000Ready",
            R"([{"description":"SER1　TCP　Ready","id":"SER1","state":"Ready","transport":"TCP"}])"},
        Case{
            "BlankLinesSkippedOrderKept", "B\tUSB\tUnauthorized\n\n   \nA\tTCP\tUnknown\n",
            R"([{"description":"B\tUSB\tUnauthorized","id":"B","state":"Unauthorized","transport":"USB"},)"
            R"({"description":"A\tTCP\tUnknown","id":"A","state":"Unknown","transport":"TCP"}])"},
        Case{"LowerCaseTransportFailsEverything", "SER1\tUSB\tConnected\nSER2\tusb\tConnected\n",
             kUnknownListing},
        Case{"TwoWords", "SER1 USB", kUnknownListing},
        Case{"ErrorText", "[Fail]Connect server failed", kUnknownListing},
        Case{"EmptyWordAmongDevices", "SER1 USB Connected\n[Empty]\n", kUnknownListing},
        Case{"NoStateWord", "SER1 USB connected",
             "fault hdc.invalid_output: 设备列表缺少连接状态。"},
        Case{"IdBreakingTheTargetRule", "-SER1 USB Connected", kBadTarget},
        Case{"IdWithSemicolon", "SER1;reboot USB Connected", kBadTarget}),
    case_name);

class Apps : public ::testing::TestWithParam<Case> {};

TEST_P(Apps, Listing) {
    EXPECT_EQ(shown(hdc_data::apps(GetParam().text)), GetParam().result);
}

// Expected when a line is neither a valid header nor a plausible name, so that error text is not
// mistaken for a phone without apps.
const std::string kUnknownApps =
    "fault hdc.invalid_output: 无法识别应用列表，未将错误输出作为空列表。";

// The header number may carry a plus sign and trailing colons, and must fit 32 bits: 4294967295
// passes, 4294967296 does not. Names are sorted by byte value, so "Com.Z.app" comes before
// "com.a.app", and the repeated "com.b.app" appears once. A header with no names is an empty list,
// but a text with no lines of content is a fault.
INSTANTIATE_TEST_SUITE_P(
    Lines, Apps,
    ::testing::Values(Case{"HeaderOnly", "ID: 100:\n", "[]"},
                      Case{"HeaderWithoutBlankOrColon", "ID:0", "[]"},
                      Case{"HeaderWithPlusAndManyColons", "ID: +4294967295 ::\n", "[]"},
                      Case{"SortedByBytesWithoutDuplicates",
                           "ID: 100:\n\tcom.b.app\r\n\tcom.a.app\n\tcom.b.app\n\tCom.Z.app\n",
                           R"(["Com.Z.app","com.a.app","com.b.app"])"},
                      Case{"NamesWithoutHeader", "com.example.one\ncom.example.two",
                           R"(["com.example.one","com.example.two"])"},
                      Case{"HeaderNumberTooLarge", "ID: 4294967296:", kUnknownApps},
                      Case{"HeaderOfLetters", "ID: abc", kUnknownApps},
                      Case{"HeaderOfSignOnly", "ID: +", kUnknownApps},
                      Case{"HeaderNegative", "ID: -1", kUnknownApps},
                      Case{"ErrorText", "error: bundle manager is not ready", kUnknownApps},
                      Case{"NameWithoutDot", "ID: 100:\n\tlauncher\n",
                           "fault hdc.invalid_output: 应用列表返回了未知格式。"},
                      Case{"Empty", "", "fault hdc.invalid_output: 设备没有返回应用列表。"},
                      Case{"Blank", "\n \t\r\n",
                           "fault hdc.invalid_output: 设备没有返回应用列表。"}),
    case_name);

// Details of "com.example.demo" around one ability, which the case may change.
std::string details(const Json& ability, const Json& extra = Json::object()) {
    // The extra braces matter: they make `hapModuleInfos` an array holding one module, and
    // `abilityInfos` an array holding the given ability.
    Json document = {{"name", "com.example.demo"},
                     {"hapModuleInfos", {{{"moduleName", "entry"}, {"abilityInfos", {ability}}}}}};
    // Replaces whole top-level keys and does not merge into them, so a case that passes its own
    // `hapModuleInfos` loses the default module with its ability.
    document.update(extra);
    return jsonio::dump(document);
}

// The unchanged value meets the conditions for being listed, so a case that alters one field shows
// the effect of that field alone.
Json ability(const Json& changes = Json::object()) {
    Json value = {{"name", "MainAbility"},
                  {"bundleName", "com.example.demo"},
                  {"type", 1},
                  {"visible", true}};
    value.update(changes);
    // Keys set to kRemoved are dropped here. erase returns the following element, so the loop must
    // not advance again after it.
    for (auto it = value.begin(); it != value.end();)
        it = it->is_discarded() ? value.erase(it) : std::next(it);
    return value;
}

// A marker for "no such key". It differs from null, which stays in the document as a real JSON
// null, as the EnabledNull case needs.
const Json kRemoved = Json(Json::value_t::discarded);

// The app object of `details(...)` with the given abilities and debug flag.
std::string app_object(const std::string& document, const Json& abilities, bool debug = false) {
    // Dereferenced at once, so the document must be valid JSON; the cases build theirs with
    // jsonio::dump.
    Json parsed = *jsonio::parse(document);
    // A missing version is expected as null, and a present one keeps whatever type it has. The
    // whole parsed document is expected again under `details`.
    return jsonio::dump(Json{{"bundle", "com.example.demo"},
                             {"versionName", parsed.value("versionName", Json())},
                             {"versionCode", parsed.value("versionCode", Json())},
                             {"debug", debug},
                             {"abilities", abilities},
                             {"details", parsed}});
}

// `debug` comes last with a default, so rows that expect false can leave it out.
struct AppCase {
    const char* name;
    std::string document;  // the details JSON
    Json abilities;
    bool debug = false;
};

void PrintTo(const AppCase& c, std::ostream* os) {
    *os << c.name;
}

class AppAbilities : public ::testing::TestWithParam<AppCase> {};

TEST_P(AppAbilities, LaunchableAbilitiesAndDebug) {
    const AppCase& c = GetParam();
    // The bundle name and a colon are put in front as a banner, so these cases also depend on the
    // parser finding where the JSON starts.
    EXPECT_EQ(shown(hdc_data::app("com.example.demo:\n" + c.document, "com.example.demo")),
              app_object(c.document, c.abilities, c.debug));
}

// What the unchanged ability yields: its own name, and the module name taken from the enclosing
// module.
const Json kMain = Json::array({{{"module", "entry"}, {"name", "MainAbility"}}});
// The app itself is still returned in these cases; an unsuitable ability just leaves the list
// empty.
const Json kNone = Json::array();

// An ability is listed if its type is the integer 1 (1.0 and "1" do not count), `visible` is true,
// the bundle matches and the name passes the name rule. `enabled` excludes it only when it is
// exactly false; null, 0 or a missing key do not. Its own module name wins if it is a string, even
// an invalid one, which then drops the ability; the number 7 falls back to the enclosing module.
// Order is kept across modules: B, A, then C. The debug flag needs exactly "debug" in lower case.
INSTANTIATE_TEST_SUITE_P(
    Details, AppAbilities,
    ::testing::Values(
        AppCase{"Listed", details(ability()), kMain},
        AppCase{"TypeFloat", details(ability({{"type", 1.0}})), kNone},
        AppCase{"TypeTwo", details(ability({{"type", 2}})), kNone},
        AppCase{"TypeString", details(ability({{"type", "1"}})), kNone},
        AppCase{"TypeMissing", details(ability({{"type", kRemoved}})), kNone},
        AppCase{"VisibleMissing", details(ability({{"visible", kRemoved}})), kNone},
        AppCase{"VisibleNotBoolean", details(ability({{"visible", 1}})), kNone},
        AppCase{"EnabledFalse", details(ability({{"enabled", false}})), kNone},
        AppCase{"EnabledMissing", details(ability({{"enabled", kRemoved}})), kMain},
        AppCase{"EnabledNull", details(ability({{"enabled", nullptr}})), kMain},
        AppCase{"EnabledNotBoolean", details(ability({{"enabled", 0}})), kMain},
        AppCase{"OtherBundle", details(ability({{"bundleName", "com.example.other"}})), kNone},
        AppCase{"BundleNameMissing", details(ability({{"bundleName", kRemoved}})), kNone},
        AppCase{"BundleNameNotAString",
                details(ability({{"bundleName", Json::array({"com.example.demo"})}})), kNone},
        AppCase{"NameBreakingTheRule", details(ability({{"name", "Main Ability"}})), kNone},
        AppCase{"NameMissing", details(ability({{"name", kRemoved}})), kNone},
        AppCase{"NameNotAString", details(ability({{"name", 5}})), kNone},
        AppCase{"AbilityNotAnObject", details("MainAbility"), kNone},
        AppCase{"OwnModuleName", details(ability({{"moduleName", "feature"}})),
                Json::array({{{"module", "feature"}, {"name", "MainAbility"}}})},
        AppCase{"OwnModuleNameBreakingTheRuleIsNotReplaced",
                details(ability({{"moduleName", "feat ure"}})), kNone},
        AppCase{"OwnModuleNameNotAStringFallsBack", details(ability({{"moduleName", 7}})), kMain},
        AppCase{"NoModuleNameAnywhere",
                jsonio::dump(Json{{"name", "com.example.demo"},
                                  {"hapModuleInfos", {{{"abilityInfos", {ability()}}}}}}),
                kNone},
        AppCase{"ModuleNameNotAStringAnywhere",
                jsonio::dump(Json{{"name", "com.example.demo"},
                                  {"hapModuleInfos",
                                   {{{"moduleName", Json::array({"entry"})},
                                     {"abilityInfos", {ability()}}}}}}),
                kNone},
        AppCase{"ModulesNotAnArray", details(ability(), {{"hapModuleInfos", {{"a", 1}}}}), kNone},
        AppCase{"ModulesNotObjects", details(ability(), {{"hapModuleInfos", {5, "entry"}}}), kNone},
        AppCase{"AbilitiesInOrderAcrossModules",
                jsonio::dump(Json{
                    {"name", "com.example.demo"},
                    {"hapModuleInfos",
                     {{{"moduleName", "entry"},
                       {"abilityInfos", {ability({{"name", "B"}}), ability({{"name", "A"}})}}},
                      {{"moduleName", "extra"}, {"abilityInfos", "none"}},
                      {{"moduleName", "more"}, {"abilityInfos", {ability({{"name", "C"}})}}}}}}),
                Json::array({{{"module", "entry"}, {"name", "B"}},
                             {{"module", "entry"}, {"name", "A"}},
                             {{"module", "more"}, {"name", "C"}}})},
        AppCase{"DebugProvision",
                details(ability(), {{"applicationInfo", {{"appProvisionType", "debug"}}},
                                    {"versionName", "2.0"},
                                    {"versionCode", 7}}),
                kMain, true},
        AppCase{"ReleaseProvision",
                details(ability(), {{"applicationInfo", {{"appProvisionType", "release"}}}}),
                kMain},
        AppCase{"CapitalisedDebugIsNotDebug",
                details(ability(), {{"applicationInfo", {{"appProvisionType", "Debug"}}}}), kMain},
        AppCase{"ProvisionAbsent", details(ability(), {{"applicationInfo", Json::object()}}),
                kMain},
        AppCase{"ProvisionNotAString",
                details(ability(),
                        {{"applicationInfo", {{"appProvisionType", Json::array({"debug"})}}}}),
                kMain},
        AppCase{"ApplicationInfoNotAnObject", details(ability(), {{"applicationInfo", "debug"}}),
                kMain},
        AppCase{"VersionsOfAnyType",
                details(ability(), {{"versionName", {1, 2}}, {"versionCode", "7"}}), kMain}),
    case_name);

// The outer object is the first level and the arrays supply the other depth - 1, so 64 gives 63
// opening brackets. The depth must be at least 2, as with 1 the key "x" would have no value.
std::string nested(int depth) {
    // {"name":...,"x":[[...]]} holds `depth` levels in all.
    return R"({"name":"com.example.demo","x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
}

class AppText : public ::testing::TestWithParam<Case> {};

TEST_P(AppText, Framing) {
    auto result = hdc_data::app(GetParam().text, "com.example.demo");
    // Success is reduced to "ok", because these cases are about locating and accepting the JSON,
    // not about the object made from it.
    EXPECT_EQ(result ? "ok" : shown(result), GetParam().result);
}

// Covers text after the object, a cut-off object and nesting that is too deep.
const std::string kUnparsable = "fault hdc.invalid_output: 无法解析应用详情。";

// A banner before the brace and white space after the object, Unicode kinds included, are
// accepted; a second object is not. 64 levels pass and 65 fail, yet 100 brackets inside a string
// are fine, and the escaped quote after them does not end that string. A text without a brace has
// a message of its own. The `name` must be a string equal to the requested bundle; a matching
// `bundleName` does not replace it.
INSTANTIATE_TEST_SUITE_P(
    Details, AppText,
    ::testing::Values(
        Case{"BannerAndTrailingBlankLines",
             "com.example.demo:\n{\"name\":\"com.example.demo\"}\n\n  \r\n", "ok"},
        Case{"TrailingUnicodeWhiteSpace", "{\"name\":\"com.example.demo\"}\u3000\u00a0", "ok"},
        Case{"NoBrace", "error: no such bundle\n",
             "fault hdc.invalid_output: 应用详情没有返回 JSON。"},
        Case{"SecondObject", "{\"name\":\"com.example.demo\"}\n{\"name\":\"x\"}", kUnparsable},
        Case{"Truncated", "{\"name\":\"com.example.demo\"", kUnparsable},
        Case{"SixtyFourLevels", nested(64), "ok"}, Case{"SixtyFiveLevels", nested(65), kUnparsable},
        Case{"BracketsInsideStringsDoNotNest",
             R"({"name":"com.example.demo","s":")" + std::string(100, '[') + R"(\"{{"})", "ok"},
        Case{"NameOfAnotherBundle", "{\"name\":\"com.example.other\"}",
             "fault hdc.invalid_output: 应用详情与所选应用不一致。"},
        Case{"NameMissing", "{\"bundleName\":\"com.example.demo\"}",
             "fault hdc.invalid_output: 应用详情与所选应用不一致。"},
        Case{"NameNotAString", "{\"name\":[\"com.example.demo\"]}",
             "fault hdc.invalid_output: 应用详情与所选应用不一致。"}),
    case_name);

// The name in the JSON equals the requested one, so a mismatch cannot explain the fault: it has to
// come from the name rule, which refuses the colon.
TEST(AppRequest, BundleBreakingTheNameRuleIsRefusedFirst) {
    EXPECT_EQ(shown(hdc_data::app("{\"name\":\"com.x:y\"}", "com.x:y")), kBadName);
}

}  // namespace
