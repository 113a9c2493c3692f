// Writes each log call as one line to $TAMSEL_FAKE_PHONE/hilog.txt:
// "LEVEL TAG: message". Nothing is written when the phone folder is unknown.
#include "hilog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "phone.h"

namespace {

std::string plain_format(const char* fmt) {
    std::string out;
    const std::string marker = "{public}";
    for (const char* p = fmt; *p; ++p) {
        out += *p;
        if (*p == '%' && std::string(p + 1).rfind(marker, 0) == 0) p += marker.size();
    }
    return out;
}

}  // namespace

extern "C" int HiLogPrint(LogType, LogLevel level, unsigned int, const char* tag, const char* fmt, ...) {
    const std::string folder = phone::folder();
    if (folder.empty()) return 0;
    const std::string format = plain_format(fmt);
    va_list args;
    va_start(args, fmt);
    char small[1024];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format.c_str(), copy);
    va_end(copy);
    std::string message;
    if (n >= static_cast<int>(sizeof small)) {
        message.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(message.data(), message.size(), format.c_str(), args);
        message.resize(static_cast<std::size_t>(n));
    } else if (n >= 0) {
        message.assign(small, static_cast<std::size_t>(n));
    }
    va_end(args);
    const std::string line = std::to_string(static_cast<int>(level)) + " " + tag + ": " + message + "\n";
    // One write of the whole line with O_APPEND keeps lines of parallel threads whole.
    int fd = ::open((folder + "/hilog.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
    return written < 0 ? -1 : static_cast<int>(written);
}
