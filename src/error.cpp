#include "error.h"

namespace error {

Error Error::context(std::string outer) const {
    Error wrapped(std::move(outer));
    wrapped.causes.push_back(text);
    wrapped.causes.insert(wrapped.causes.end(), causes.begin(), causes.end());
    return wrapped;
}

std::string Error::report() const {
    std::string out = "Error: " + text + "\n";
    if (!causes.empty()) {
        out += "\nCaused by:\n";
        for (const auto& cause : causes) out += "    " + cause + "\n";
    }
    return out;
}

}  // namespace error
