// The video client against the real device library: the `uitest` stand-in
// loads it from a simulated phone folder and a forward like the device tool's
// carries a local TCP port to the library's abstract socket. The socket's name
// is fixed, so the test runs in network and PID namespaces of its own (the
// device tests' main); the daemon ends with the namespace.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hdc/screen/video.h"
#include "python_server.h"
#include "temp_folder.h"
#include "watchdog.h"

namespace {

namespace fs = std::filesystem;
namespace video = hdc::screen_video;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The buffers the library saved on the phone, in the order it wrote them: the
// files are named by milliseconds, with "-N" added for the Nth more in one.
std::vector<std::string> saved_buffers(const fs::path& folder) {
    std::vector<std::pair<std::pair<long long, int>, fs::path>> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string stem = entry.path().stem().string();
        auto dash = stem.find('-');
        int extra = dash == std::string::npos ? 0 : std::stoi(stem.substr(dash + 1));
        files.push_back({{std::stoll(stem.substr(0, dash)), extra}, entry.path()});
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> buffers;
    for (const auto& [order, path] : files) {
        if (std::string bytes = read_file(path); !bytes.empty()) buffers.push_back(bytes);
    }
    return buffers;
}

class VideoDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(phone_ / "fs/data/local/tmp");
        fs::copy_file(GLIMMET_SERVER, phone_ / "fs/data/local/tmp" / kLibrary);
        ::setenv("TAMSEL_FAKE_PHONE", phone_.path().c_str(), 1);
    }

    // Starts the library with the option words; true once it listens.
    bool start(const std::string& words) {
        std::string command = std::string(UITEST_LOADER) +
                              " start-daemon singleness --extension-name " + kLibrary + " " +
                              words + " >" + (phone_ / "daemon.log").string() + " 2>&1";
        if (std::system(command.c_str()) != 0) return false;
        for (int i = 0; i < 1000; ++i) {
            if (read_file(phone_ / "daemon.log").find("Server Listening") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static constexpr const char* kLibrary = "brindle-screen-vtest1.so";
    test_support::TempFolder phone_{"tamsel-video-phone"};
};

TEST_F(VideoDevice, AccessUnitsAreTheBytesTheLibrarySent) {
    ASSERT_TRUE(start("-m 0 -s 1 -scale 2")) << read_file(phone_ / "daemon.log");
    test_support::PythonServer forward("abstract_forward.py", {"glimmet_grpc_socket"});

    std::atomic<bool> closed{false};
    std::atomic<bool> keyframe{false};
    std::vector<std::string> units;
    auto sink = [&](std::string_view unit) -> model::Result<void> {
        units.emplace_back(unit);
        if (units.size() == 3) keyframe = true;  // the real server's key-frame call
        if (units.size() == 30) closed = true;
        return {};
    };
    std::vector<std::string> logged;
    video::Settings settings;
    settings.log = [&](std::string_view line) { logged.emplace_back(line); };
    auto guard = test_support::watchdog(closed);
    auto result = video::receive(forward.port(), closed, keyframe, sink, settings);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(logged.empty());
    // Units already received when `closed` was set are delivered too.
    ASSERT_GE(units.size(), 30u);

    auto saved = saved_buffers(phone_ / "fs/data/local/tmp/ondrel_record_data");
    ASSERT_GE(saved.size(), units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i], saved[i]) << "access unit " << i + 1;
    }
    // Annex-B H.264 from the first buffer on.
    EXPECT_TRUE(units[0].starts_with(std::string("\0\0\0\1", 4)));
}

}  // namespace
