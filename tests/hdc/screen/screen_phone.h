// The simulated phone of the screen tests: the fake device tool's phone with
// one connected device "SER1", and helpers to start the simulated UI-test
// agent there and forward a local port to it the way the program does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hdc/tool.h"
#include "hdc_phone.h"

namespace screen_test {

using Json = jsonio::Json;
using namespace std::chrono_literals;

inline const std::string kDevice = "SER1";
// The simulated agent's display of a phone held upright.
inline const Json kPortrait{{"x", 1080}, {"y", 2340}};

inline Json phone_state(const Json& extra = Json::object()) {
    Json state{{"devices", {{{"id", kDevice}, {"transport", "USB"}, {"state", "Connected"}}}}};
    state.update(extra);
    return state;
}

class ScreenPhone : public fake_hdc::Phone {
  public:
    explicit ScreenPhone(const Json& extra = Json::object()) : Phone(phone_state(extra)) {}

    hdc::Tool tool() const {
        return hdc::Tool{kTool, std::make_shared<std::atomic<bool>>(false)};
    }

    // The device's shell output of one command line.
    std::string shell(const std::string& line) const {
        auto out = tool().run_output({"-t", kDevice, "shell", line}, 10);
        if (!out) throw std::runtime_error(out.error().text());
        return *out;
    }

    // Pushes `library` under `name` and starts a daemon of it, as the program does.
    void start_daemon(const std::string& library, const std::string& name,
                      const std::string& options = "") const {
        auto sent = tool().run(
            {"-t", kDevice, "file", "send", library, "/data/local/tmp/" + name}, 10);
        if (!sent) throw std::runtime_error(sent.error().text());
        shell("uitest start-daemon singleness --extension-name " + name + " " + options +
              " > /data/local/tmp/" + name + ".log 2>&1");
    }

    // Waits until an abstract socket of this name listens.
    void wait_listening(const std::string& socket) const {
        for (int i = 0; i < 300; ++i) {
            if (shell("cat /proc/net/unix").find("@" + socket + "\n") != std::string::npos) return;
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error(socket + " never listened");
    }

    // Forwards `port` to the abstract socket, as the program asks the tool to.
    void forward(std::uint16_t port, const std::string& socket) const {
        auto made = tool().run({"-t", kDevice, "fport", "tcp:" + std::to_string(port),
                                "localabstract:" + socket},
                               10);
        if (!made) throw std::runtime_error(made.error().text());
    }

    // The forward lines of "fport ls" ("[Empty]" when none).
    std::string forwards() const {
        auto out = tool().run_output({"-t", kDevice, "fport", "ls"}, 10);
        return out ? *out : out.error().text();
    }

    // The daemons running on the phone now ("pidof" output), asked once.
    std::string running_daemons() const { return shell("pidof uitest ondrel_glimmet"); }

    // The daemons of the phone once the ones that were killed are gone. A
    // killed daemon stays listed until the namespace's first process has
    // reaped it, so an empty answer is waited for a little.
    std::string daemons() const {
        std::string listed;
        for (int i = 0; i < 100; ++i) {
            listed = shell("pidof uitest ondrel_glimmet");
            if (listed.empty()) break;
            std::this_thread::sleep_for(10ms);
        }
        return listed;
    }

    // The files in the phone's /data/local/tmp.
    std::vector<std::string> pushed() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(folder() / "fs/data/local/tmp", ignored))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Every request the simulated agent received, in order; a line without its
    // line feed yet is still being written.
    std::vector<Json> agent_calls() const {
        std::vector<Json> calls;
        std::ifstream in(folder() / "agent_calls.jsonl");
        for (std::string line; std::getline(in, line) && !in.eof();) calls.push_back(Json::parse(line));
        return calls;
    }
};

// A free local port: bound to 127.0.0.1 port 0, read back and released.
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace screen_test
