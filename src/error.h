// The error of a start-up or command-line mode: a text with the chain of errors
// that caused it, printed by main as "Error: ..." and "Caused by:".
#pragma once

#include <string>
#include <vector>

#include "base/model.h"

namespace error {

struct Error {
    std::string text;
    std::vector<std::string> causes;  // outermost first

    Error() = default;
    explicit Error(std::string text) : text(std::move(text)) {}
    static Error from(const model::Fault& fault) { return Error(fault.text()); }

    // A new error whose cause is this one.
    Error context(std::string outer) const;

    // "Error: text\n" plus, when there are causes, "\nCaused by:\n    cause\n"...
    std::string report() const;
};

}  // namespace error
