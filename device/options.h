// The library's option words: key/value pairs read into the server's settings,
// out-of-range values replaced by their defaults with a log line each.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace glimmet::options {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Options {
    int32_t port = 5000;
    int32_t mode = 0;
    bool saveFrame = false;
    int32_t scale = 1;
    int32_t frameRefreshInterval = 1;
    int64_t frameBitRate = 31457280;
    int32_t repeatInterval = 0;
    int32_t iFrameInterval = 2000;
    std::vector<uint64_t> skipPrivacyWindowsId;
    int32_t appPid = -1;
    int64_t screenId = -1;
};

// A decimal number as the option words carry it: optional leading blanks, an
// optional sign, digits up to the first other character (none give 0).
// `overflowed` is set when the digits do not fit the type; the value is then
// the nearest representable one.
struct Number {
    int64_t value = 0;
    bool overflowed = false;
};
Number ReadInt(const std::string& text);
Number ReadLong(const std::string& text);

// The pieces of a comma-separated list; empty pieces count, a trailing comma adds none.
std::vector<std::string> SplitList(const std::string& text);

// Applies the pairs in order to `options` and logs the outcome.
void Parse(const Pairs& pairs, Options& options);

}  // namespace glimmet::options
