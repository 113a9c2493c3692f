#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/jsonio.h"

namespace {

using jsonio::Json;

// What the writer must match byte for byte: the library's compact dump with
// invalid UTF-8 replaced.
std::string library(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each text as a string value, as an object key and inside an array.
void expect_as_library(const std::string& text) {
    for (const Json& value : {Json(text), Json{{text, text}, {"k", 1}}, Json::array({text, text})})
        ASSERT_EQ(jsonio::dump(value), library(value)) << testing::PrintToString(text);
}

TEST(JsonDump, StringsAsTheLibraryWritesThem) {
    // One byte that may need escaping, at every place of a text long enough to
    // be read eight bytes at a time, and at both ends of short ones.
    const std::vector<std::string> bytes = {
        std::string(1, '\0'), "\x01", "\b", "\t", "\n", "\f", "\r", "\x1f", " ", "!", "\"",
        "#", "/", "[", "\\", "]", "~", "\x7f", "\x80", "\xbf", "\xc3", "\xff",
        "\xc3\xa9",          // é
        "\xe4\xb8\xad",      // 中
        "\xf0\x9f\x98\x80",  // an emoji, four bytes
        "\xc0\xaf",          // overlong
        "\xed\xa0\x80",      // a surrogate
        "\xf4\x90\x80\x80",  // beyond U+10FFFF
        "\xe4\xb8",          // cut short
    };
    const std::string filler = "abcdefghijklmnopq";  // 17 bytes
    for (const auto& b : bytes) {
        expect_as_library(b);
        for (std::size_t at = 0; at <= filler.size(); ++at)
            expect_as_library(filler.substr(0, at) + b + filler.substr(at));
    }
    for (std::size_t n = 0; n <= 33; ++n) expect_as_library(std::string(n, 'x'));
    expect_as_library("data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ+/=");
}

TEST(JsonDump, RandomTextsOfTrickyBytesAsTheLibraryWritesThem) {
    const std::string alphabet = std::string("aZ09 /\"\\\x7f\x1f\n\t\x80\xc3\xa9\xe4\xb8\xad\xff", 20) +
                                 std::string(1, '\0');
    std::mt19937 random(20261218);
    for (int i = 0; i < 5000; ++i) {
        std::string text(random() % 40, ' ');
        // Mostly plain, so that long plain runs meet a single special byte.
        for (auto& c : text)
            c = random() % 4 ? static_cast<char>('a' + random() % 26) : alphabet[random() % alphabet.size()];
        expect_as_library(text);
    }
}

TEST(JsonDump, OtherValuesAsTheLibraryWritesThem) {
    using Limits64 = std::numeric_limits<std::int64_t>;
    const std::vector<Json> values = {
        Json(nullptr), Json(true), Json(false), Json(0), Json(-1), Json(Limits64::min()),
        Json(Limits64::max()), Json(std::numeric_limits<std::uint64_t>::max()), Json(0.0), Json(-0.0),
        Json(1.5), Json(0.1), Json(100.0), Json(1e300), Json(1.5e-7), Json(-2.5e21),
        Json(std::numeric_limits<double>::quiet_NaN()), Json(std::numeric_limits<double>::infinity()),
        Json::object(), Json::array(), Json::binary({1, 2, 3}, 7), Json(Json::value_t::discarded),
        Json{{"b", {1, 2.5, "x", nullptr, {{"z", Json::array()}, {"a", Json::object()}}}},
             {"a", {{"\xff", true}}},
             {"", false}},
    };
    for (const auto& value : values) EXPECT_EQ(jsonio::dump(value), library(value)) << library(value);
}

TEST(JsonDump, AFrameAnswerWithAPictureAsTheLibraryWritesIt) {
    std::string url = "data:image/jpeg;base64,";
    for (int i = 0; i < 300000; ++i)
        url += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
    url += "==";
    const Json answer{{"v", 1},
                      {"type", "response"},
                      {"id", "req-17"},
                      {"result",
                       {{"session", 3}, {"sequence", 912}, {"geometry", 1}, {"width", 1080},
                        {"height", 2340}, {"frameAgeMs", 0}, {"receivedFps", 59.0},
                        {"mbps", 104.123456}, {"control", false}, {"rotated", false},
                        {"unchanged", false}, {"dataUrl", url}}}};
    EXPECT_EQ(jsonio::dump(answer), library(answer));
}

}  // namespace
