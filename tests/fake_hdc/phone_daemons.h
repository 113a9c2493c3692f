// The simulated phone's screen side for the fake device tool: port forwards
// from 127.0.0.1 to Linux abstract sockets, daemons of the `uitest` stand-in,
// and the process commands the program sends. Device processes are real
// processes (tests run them in their own PID and network namespaces).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_hdc {

// "fport LOCAL REMOTE": a forwarder process from LOCAL ("tcp:PORT") to REMOTE
// ("localabstract:NAME"), recorded in forwards/ of the phone folder. The first
// "dead_forwards" (phone.json) forwards lead nowhere.
std::string forward(const nlohmann::json& phone, const std::string& root, const std::string& local,
                    const std::string& remote);
// "fport ls": one line per forward: device, local, remote, "[Forward]".
std::string list_forwards(const std::string& root, const std::string& device);
// "fport rm LOCAL REMOTE"; with `keep` the forward stays though success is reported.
std::string remove_forward(const std::string& root, const std::string& local,
                           const std::string& remote, bool keep);

// A device shell line about daemons and processes, or none when it is not one.
// `phone` is phone.json; `loader` the `uitest` stand-in.
bool daemon_command(const nlohmann::json& phone, const std::string& root,
                    const std::string& line, std::string& out);

// The process started in place of a daemon that never listens (see phone.json's
// "never_listen"): names itself "uitest", writes one line and sleeps.
int silent_daemon(int argc, char** argv);

}  // namespace fake_hdc
