// The strict params records of the administration methods.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hdc/records.h"

namespace {

using Json = nlohmann::json;

// "key=value" for each field in key order, so a value under the wrong key shows.
template <typename T>
std::string fields(const T& record) {
    constexpr std::size_t n = T::kKeys.size();
    std::vector<std::string> values;
    if constexpr (n == 1) {
        const auto& [a] = record;
        values = {a};
    } else if constexpr (n == 2) {
        const auto& [a, b] = record;
        values = {a, b};
    } else if constexpr (n == 3) {
        const auto& [a, b, c] = record;
        values = {a, b, c};
    } else {
        const auto& [a, b, c, d] = record;
        values = {a, b, c, d};
    }
    std::string shown;
    for (std::size_t i = 0; i < n; ++i)
        shown += (i ? " " : "") + std::string(T::kKeys[i]) + "=" + values[i];
    return shown;
}

template <typename T>
std::string read(const Json& params) {
    auto record = hdc::parse<T>(params);
    if (!record) return "fault " + record.error().text();
    if constexpr (std::is_same_v<T, hdc::Action>)
        return std::string(hdc::value_kind(*record)) + " " +
               std::visit([](const auto& variant) { return fields(variant); }, record->variant);
    else
        return fields(*record);
}

struct Case {
    const char* name;
    std::string (*read)(const Json&);
    const char* params;  // JSON text
    const char* result;  // the fields read, or "refused"
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class HdcRecords : public ::testing::TestWithParam<Case> {};

TEST_P(HdcRecords, ReadStrictly) {
    const Case& c = GetParam();
    std::string expected = std::string(c.result) == "refused"
                               ? "fault request.invalid_params: 管理操作参数无效。"
                               : c.result;
    EXPECT_EQ(c.read(Json::parse(c.params)), expected);
}

constexpr auto target = read<hdc::Target>;
constexpr auto local_path = read<hdc::LocalPath>;
constexpr auto application = read<hdc::Application>;
constexpr auto action = read<hdc::Action>;

INSTANTIATE_TEST_SUITE_P(
    Shapes, HdcRecords,
    ::testing::Values(
        Case{"Target", target, R"({"target":"SER1"})", "target=SER1"},
        Case{"TargetOneElementArray", target, R"(["SER1"])", "target=SER1"},
        Case{"TargetStringsAsTheyAre", target, R"({"target":" [::1]:5 "})", "target= [::1]:5 "},
        Case{"TargetEmptyString", target, R"({"target":""})", "target="},
        Case{"TargetExtraKey", target, R"({"target":"SER1","extra":"x"})", "refused"},
        Case{"TargetNumber", target, R"({"target":1})", "refused"},
        Case{"TargetNull", target, R"({"target":null})", "refused"},
        Case{"TargetEmptyObject", target, "{}", "refused"},
        Case{"TargetTwoElementArray", target, R"(["SER1","SER2"])", "refused"},
        Case{"TargetEmptyArray", target, "[]", "refused"},
        Case{"TargetArrayOfNumber", target, "[1]", "refused"},
        Case{"TargetBareString", target, R"("SER1")", "refused"},
        Case{"TargetNullParams", target, "null", "refused"},
        Case{"LocalPath", local_path, R"({"path":"/Users/a/hdc"})", "path=/Users/a/hdc"},
        Case{"LocalPathOtherCase", local_path, R"({"Path":"/a"})", "refused"},
        Case{"LocalPathArrayValue", local_path, R"({"path":["/a"]})", "refused"},
        Case{"LocalPathBoolean", local_path, R"({"path":true})", "refused"},
        Case{"Application", application, R"({"bundle":"com.a","target":"SER1"})",
             "target=SER1 bundle=com.a"},
        Case{"ApplicationArrayInKeyOrder", application, R"(["SER1","com.a"])",
             "target=SER1 bundle=com.a"},
        Case{"ApplicationMissingBundle", application, R"({"target":"SER1"})", "refused"},
        Case{"ApplicationShortArray", application, R"(["com.a"])", "refused"},
        Case{"ApplicationNullParams", application, "null", "refused"},
        Case{"Install", action, R"({"kind":"install","target":"S","path":"/a.hap","sha256":"ab"})",
             "install target=S path=/a.hap sha256=ab"},
        Case{"Uninstall", action, R"({"kind":"uninstall","target":"S","bundle":"b"})",
             "uninstall target=S bundle=b"},
        Case{"Launch", action,
             R"({"kind":"launch","target":"S","bundle":"b","module":"m","ability":"a"})",
             "launch target=S bundle=b module=m ability=a"},
        Case{"Stop", action, R"({"kind":"stop","target":"S","bundle":"b"})",
             "stop target=S bundle=b"},
        Case{"Screenshot", action, R"({"kind":"screenshot","target":"S","directory":"/d"})",
             "screenshot target=S directory=/d"},
        Case{"Logs", action, R"({"kind":"logs","target":"S","directory":"/d"})",
             "logs target=S directory=/d"},
        Case{"Report", action, R"({"kind":"report","target":"S","directory":"/d"})",
             "report target=S directory=/d"},
        Case{"ExportDebug", action,
             R"({"kind":"exportDebug","target":"S","bundle":"b","directory":"/d"})",
             "exportDebug target=S bundle=b directory=/d"},
        Case{"ActionArrayForm", action, R"(["logs","SER1","/Users/a/logs"])",
             "logs target=SER1 directory=/Users/a/logs"},
        Case{"ActionKindOtherCase", action,
             R"({"kind":"Install","target":"S","path":"/a.hap","sha256":"ab"})", "refused"},
        Case{"ActionUnknownKind", action, R"({"kind":"reboot","target":"S"})", "refused"},
        Case{"ActionKindNotAString", action, R"({"kind":1,"target":"S","bundle":"b"})", "refused"},
        Case{"ActionWithoutKind", action, R"({"target":"S","directory":"/d"})", "refused"},
        Case{"InstallWithoutDigest", action, R"({"kind":"install","target":"S","path":"/a"})",
             "refused"},
        Case{"StopWithAnotherVariantsField", action,
             R"({"kind":"stop","target":"S","bundle":"b","directory":"/d"})", "refused"},
        Case{"ActionFieldNotAString", action, R"({"kind":"logs","target":"S","directory":5})",
             "refused"},
        Case{"ActionArrayTooShort", action, R"(["logs","SER1"])", "refused"},
        Case{"ActionArrayKindNotAString", action, R"([1,"SER1","/d"])", "refused"},
        Case{"ActionEmptyArray", action, "[]", "refused"},
        Case{"ActionNullParams", action, "null", "refused"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
