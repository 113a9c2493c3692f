// A server written in Python (Debian's /usr/bin/python3) started for one test:
// the script prints its TCP port on its first line; the process and its group
// are killed when the object goes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/os.h"

namespace test_support {

class PythonServer {
  public:
    // `script` is a file of this folder; standard error stays the test's.
    PythonServer(const std::string& script, std::vector<std::string> args) {
        auto pipe = os::make_pipe();
        EXPECT_TRUE(pipe);
        args.insert(args.begin(), std::string(SCREEN_TEST_DIR) + "/" + script);
        auto child = os::Child::spawn("/usr/bin/python3", args, pipe->write.get(), 2);
        EXPECT_TRUE(child) << child.error().text();
        if (!child) return;
        child_.emplace(std::move(*child));
        pipe->write.reset();
        std::string line;
        char c = 0;
        while (::read(pipe->read.get(), &c, 1) == 1 && c != '\n') line += c;
        EXPECT_FALSE(line.empty()) << script << " printed no port";
        if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoi(line));
    }

    std::uint16_t port() const { return port_; }

  private:
    std::optional<os::Child> child_;
    std::uint16_t port_ = 0;
};

}  // namespace test_support
