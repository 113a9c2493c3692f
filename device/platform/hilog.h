// The phone's system log. One call writes one line; "%{public}" conversions are
// printed as their plain conversions.
#pragma once

#include <cstdint>

enum LogType { LOG_CORE = 0 };
enum LogLevel { LOG_DEBUG = 3, LOG_INFO = 4, LOG_WARN = 5, LOG_ERROR = 6, LOG_FATAL = 7 };

extern "C" int HiLogPrint(LogType type, LogLevel level, unsigned int domain, const char* tag,
                          const char* fmt, ...);
