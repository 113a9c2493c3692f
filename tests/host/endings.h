// The ways a conversation with the plug-in ends, for tests that end it in the
// middle of some work: each is sent by the test host, and each must run the
// plug-in's one stop sequence before the program ends.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brindle_host.h"

namespace brindle_host {

enum class Ending {
    shutdown,        // "shutdown": goodbye, exit status 0
    protocol_error,  // "protocolError": no goodbye, exit status 0
    invalid_id,      // a request whose id is neither string nor number: exit status 1
    duplicate_id,    // a request with the id of one in flight: exit status 1
    host_closes,     // the host closes its end: exit status 0
};

inline std::string name(Ending ending) {
    switch (ending) {
        case Ending::shutdown:
            return "shutdown";
        case Ending::protocol_error:
            return "protocolError";
        case Ending::invalid_id:
            return "invalid id";
        case Ending::duplicate_id:
            return "duplicate id";
        case Ending::host_closes:
            return "host closes";
    }
    return "?";
}

inline void PrintTo(Ending ending, std::ostream* out) {
    *out << name(ending);
}

inline const std::vector<Ending>& every_ending() {
    static const std::vector<Ending> endings = {Ending::shutdown, Ending::protocol_error,
                                                Ending::invalid_id, Ending::duplicate_id,
                                                Ending::host_closes};
    return endings;
}

// Ends the conversation and follows the plug-in to its end: the answers still
// written, the goodbye only after "shutdown", the exit status and the error
// line of an unacceptable id. `in_flight` is the id of a request still running
// (for `duplicate_id`). The program must end within `timeout`.
inline void end_conversation(Host& host, Ending ending, const Json& in_flight = nullptr,
                             std::chrono::milliseconds timeout = 15s) {
    SCOPED_TRACE(name(ending));
    const Json request{{"v", 1}, {"type", "request"}, {"service", "@self"}, {"method", "info"}};
    switch (ending) {
        case Ending::shutdown:
            host.send(Json{{"v", 1}, {"type", "shutdown"}});
            break;
        case Ending::protocol_error:
            host.send(Json{{"v", 1}, {"type", "protocolError"}});
            break;
        case Ending::invalid_id:
        case Ending::duplicate_id: {
            Json refused = request;
            refused["id"] = ending == Ending::invalid_id ? Json(true) : in_flight;
            host.send(refused);
            break;
        }
        case Ending::host_closes:
            host.close_socket();
            break;
    }
    bool goodbye = false;
    if (ending != Ending::host_closes) {
        // Answers of requests that end meanwhile may come first.
        while (auto frame = host.read_frame(timeout)) {
            if ((goodbye = (*frame)["type"] == "goodbye")) break;
        }
        host.close_socket();
    }
    EXPECT_EQ(goodbye, ending == Ending::shutdown);
    auto exit = host.wait_exit(timeout);
    ASSERT_TRUE(exit) << "the plug-in did not end";
    const bool refused = ending == Ending::invalid_id || ending == Ending::duplicate_id;
    EXPECT_EQ(describe(*exit), refused ? "exit status 1" : "exit status 0") << host.stderr_text();
    if (refused) {
        const std::string line = ending == Ending::invalid_id ? "Error: Invalid request ID\n"
                                                              : "Error: Duplicate request ID\n";
        EXPECT_TRUE(host.stderr_text().ends_with(line)) << host.stderr_text();
    }
}

}  // namespace brindle_host
