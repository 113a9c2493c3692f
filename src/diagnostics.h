// Self-checks run from the command line.
#pragma once

#include <expected>

#include "error.h"

namespace diagnostics {

// Three cycles of finding, opening, reading and releasing the one attached
// phone, reported as JSON lines on `out`. Never writes to the phone.
std::expected<void, error::Error> reconnect(int out);

}  // namespace diagnostics
