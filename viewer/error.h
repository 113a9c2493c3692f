// The viewer's own error value: what went wrong and a short English text.
#pragma once

#include <string>

namespace viewer {

struct Error {
    enum class Kind {
        corruptData,  // a record or an access unit that cannot be used
        unsupported,  // no decoding session for these parameters
        io,           // the operating system refused a read
        cancelled,    // the owner stopped the operation
    };
    Kind kind;
    std::string text;
};

}  // namespace viewer
