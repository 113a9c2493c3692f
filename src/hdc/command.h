// Runs an external tool as a child process and turns its outcome into text or
// a fault, and recognises the failure lines by which the device tool and the
// device shell report an error while still exiting with status 0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/model.h"

namespace command {

// Runs `program` with `arguments` (each one argument, no shell) and returns its
// standard output decoded as UTF-8, ill-formed sequences replaced by U+FFFD.
// Fails on a non-zero exit or a signal, on a failure line in standard error,
// after `timeout` (measured from just before the first read), when either
// stream passes `cap` bytes, or when `cancel` is raised (checked at least every
// 20 ms). On every failure after the start the child's whole process group is
// killed; the child is always reaped. Blocks the calling thread; holds no lock.
model::Result<std::string> run(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments,
                               std::chrono::milliseconds timeout, const std::atomic<bool>& cancel,
                               std::uint64_t cap);

// `run`, but standard output comes as the program wrote it, bytes unchanged.
model::Result<std::string> run_raw(const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeout,
                                   const std::atomic<bool>& cancel, std::uint64_t cap);

// Fails with "hdc.command_failed" and the first 4,000 characters of `text` when
// a line of it, trimmed and lower-cased, starts with "[fail]", "error:",
// "failed ", "/bin/sh:" or "sh:", or is "permission denied".
model::Result<void> check_remote_errors(std::string_view text);

}  // namespace command
