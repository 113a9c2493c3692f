#include "options.h"

#include <cctype>
#include <limits>
#include <sstream>

#include "glimmet_log.h"

namespace glimmet::options {
namespace {

constexpr const char* kUnit = "rpc_server";
constexpr const char* kFunction = "parse_params";
#define OPTION_LOG(level, fmt, ...) GLIMMET_LOG(level, kUnit, kFunction, fmt __VA_OPT__(, ) __VA_ARGS__)

constexpr int64_t kDefaultBitRate = 31457280;

Number ReadBounded(const std::string& text, int64_t low, int64_t high) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    Number n;
    // Accumulate towards the sign so that the lowest value itself fits.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        if (n.overflowed) continue;
        if (negative) {
            if (n.value < (low + digit) / 10) n.overflowed = true;
            else n.value = n.value * 10 - digit;
        } else {
            if (n.value > (high - digit) / 10) n.overflowed = true;
            else n.value = n.value * 10 + digit;
        }
    }
    if (n.overflowed) n.value = negative ? low : high;
    return n;
}

}  // namespace

Number ReadInt(const std::string& text) {
    return ReadBounded(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

Number ReadLong(const std::string& text) {
    return ReadBounded(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> pieces;
    std::stringstream stream(text);
    for (std::string piece; std::getline(stream, piece, ',');) pieces.push_back(piece);
    return pieces;
}

void Parse(const Pairs& pairs, Options& o) {
    for (const auto& [key, value] : pairs) {
        if (key == "-p") {
            Number n = ReadInt(value);
            if (n.overflowed || n.value < 0 || n.value > 65535) {
                OPTION_LOG(LOG_ERROR, "invalid parma port, port range: [0, 65535]. Use default port 5000");
                o.port = 5000;
            } else {
                o.port = static_cast<int32_t>(n.value);
            }
        } else if (key == "-m") {
            Number n = ReadInt(value);
            o.mode = !n.overflowed && n.value == 1 ? 1 : 0;
        } else if (key == "-s") {
            Number n = ReadInt(value);
            o.saveFrame = !n.overflowed && n.value == 1;
        } else if (key == "-scale") {
            Number n = ReadInt(value);
            const int v = static_cast<int>(n.value);
            if (n.value < 1) {
                OPTION_LOG(LOG_DEBUG, "param scale error, %{public}d. Set default value 1.", v);
                o.scale = 1;
            } else if (n.value > 5) {
                OPTION_LOG(LOG_DEBUG, "param scale too big, %{public}d. Set max value 5.", v);
                o.scale = 5;
            } else {
                o.scale = v;
            }
        } else if (key == "-appPid") {
            Number n = ReadInt(value);
            if (!n.overflowed) o.appPid = static_cast<int32_t>(n.value);
        } else if (key == "-bitRate") {
            Number n = ReadLong(value);
            if (n.overflowed || n.value < 1048576) {
                OPTION_LOG(LOG_DEBUG, "param bitRate error, %{public}ld. Set default value %{public}ld.",
                           static_cast<long>(n.value), static_cast<long>(kDefaultBitRate));
                o.frameBitRate = kDefaultBitRate;
            } else {
                o.frameBitRate = n.value;
            }
        } else if (key == "-screenId") {
            Number n = ReadLong(value);
            if (n.overflowed || n.value < 0) {
                OPTION_LOG(LOG_DEBUG, "param screen id error, %{public}ld. Set default value %{public}ld.",
                           static_cast<long>(n.value), -1L);
                o.screenId = -1;
            } else {
                o.screenId = n.value;
            }
        } else if (key == "-frameRate") {
            Number n = ReadInt(value);
            const int v = static_cast<int>(n.value);
            if (!n.overflowed && (v == 15 || v == 30 || v == 60)) {
                o.frameRefreshInterval = 120 / v;
            } else if (!n.overflowed && v == 120) {
                o.frameRefreshInterval = 1;
            } else {
                OPTION_LOG(LOG_DEBUG, "param frameRate error, %{public}d. Set default value %{public}d.", v, 60);
                o.frameRefreshInterval = 2;
            }
        } else if (key == "-windowsId") {
            for (const std::string& piece : SplitList(value)) {
                OPTION_LOG(LOG_INFO, "windowsId: %{public}s.", piece.c_str());
                Number n = ReadLong(piece);
                // A piece that does not fit names no window.
                if (!n.overflowed) o.skipPrivacyWindowsId.push_back(static_cast<uint64_t>(n.value));
            }
        } else if (key == "-iFrameInterval") {
            Number n = ReadInt(value);
            const int v = static_cast<int>(n.value);
            if (n.overflowed || v < 0) {
                OPTION_LOG(LOG_DEBUG, "param iFrameInterval error, %{public}d. Set default value %{public}d.", v,
                           2000);
                o.iFrameInterval = 2000;
            } else {
                o.iFrameInterval = v;
            }
        } else if (key == "-repeatInterval") {
            Number n = ReadInt(value);
            const int v = static_cast<int>(n.value);
            if (!n.overflowed && (v == 8 || v == 16 || v == 33)) {
                o.repeatInterval = v;
            } else {
                OPTION_LOG(LOG_DEBUG, "param repeatInterval error, %{public}d. Set default value %{public}d.", v, 0);
                o.repeatInterval = 0;
            }
        }
    }
    OPTION_LOG(LOG_INFO, "Finish parse params.");
    OPTION_LOG(LOG_INFO, "[deprecated] port %{public}d.", o.port);
    OPTION_LOG(LOG_INFO, "mode: %{public}d.", o.mode);
    OPTION_LOG(LOG_INFO, "saveFrame:  %{public}d.", static_cast<int>(o.saveFrame));
    OPTION_LOG(LOG_INFO, "scale:  %{public}d.", o.scale);
    OPTION_LOG(LOG_INFO, "frameRefreshInterval:  %{public}d.", o.frameRefreshInterval);
    OPTION_LOG(LOG_INFO, "frameBitRate:  %{public}ld.", static_cast<long>(o.frameBitRate));
    OPTION_LOG(LOG_INFO, "iFrameInterval:  %{public}ld.", static_cast<long>(o.iFrameInterval));
    OPTION_LOG(LOG_INFO, "screenId:  %{public}ld.", static_cast<long>(o.screenId));
    OPTION_LOG(LOG_INFO, "appPid:  %{public}ld.", static_cast<long>(o.appPid));
    OPTION_LOG(LOG_INFO, "repeatInterval:  %{public}ld.", static_cast<long>(o.repeatInterval));
}

}  // namespace glimmet::options
