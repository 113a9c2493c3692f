// Self-checks run from the command line.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "error.h"

namespace diagnostics {

// Three cycles of finding, opening, reading and releasing the one attached
// phone, reported as JSON lines on `out`. Never writes to the phone.
std::expected<void, error::Error> reconnect(int out);

// The in-panel screen pipeline through an administration manager of its own:
// tool, device, session start, frames decoded completely, optionally one frame
// saved, stop. `arguments` are the words after the option: the `hdc` path, and
// optionally the device id and a folder to save into. The stream form pulls
// frames for 20 s. One JSON line per stage on `out`; never sends input.
std::expected<void, error::Error> screen(const std::vector<std::string>& arguments, bool stream,
                                         int out);

}  // namespace diagnostics
