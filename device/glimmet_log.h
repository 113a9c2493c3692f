// Log lines of the library: one system-log call each, tag "CorvaneGlimmet",
// every message led by "[unit:(function)]".
#pragma once

#include <string>

#include "hilog.h"

namespace glimmet::log {

constexpr unsigned int kDomain = 0xD00F1E2;
constexpr const char* kTag = "CorvaneGlimmet";

std::string Prefix(const char* unit, const char* function);

}  // namespace glimmet::log

// `fmt` is a string literal; each argument must match its conversion exactly.
#define GLIMMET_LOG(level, unit, function, fmt, ...)                                                \
    HiLogPrint(LOG_CORE, level, ::glimmet::log::kDomain, ::glimmet::log::kTag, "%{public}s " fmt, \
               ::glimmet::log::Prefix(unit, function).c_str() __VA_OPT__(, ) __VA_ARGS__)
