// The `uitest` stand-in loader against a probe extension that records how it
// was called.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "temp_folder.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status;
    std::string output;
};

std::string read_file(const fs::path& path);

// The daemon keeps the starter's output open, as the phone's does: output goes
// to a file, as the main program redirects it into a log file on the phone.
Outcome run(const std::string& command, const fs::path& output) {
    int status = std::system((command + " >" + output.string() + " 2>&1").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(output)};
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool wait_for_text(const fs::path& path, const std::string& needle) {
    for (int i = 0; i < 500; ++i) {
        if (read_file(path).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class UitestLoader : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(phone_ / "fs/data/local/tmp");
        fs::copy_file(PROBE_EXTENSION, phone_ / "fs/data/local/tmp/probe-ext.so");
        ::setenv("TAMSEL_FAKE_PHONE", phone_.path().c_str(), 1);
    }
    void TearDown() override {
        if (!fs::exists(phone_ / "probe.txt")) return;
        std::ofstream(phone_ / "release").close();
        wait_for_text(phone_ / "probe.txt", "run");
    }
    test_support::TempFolder phone_{"tamsel-uitest"};
};

TEST_F(UitestLoader, DetachesAndCallsBothEntryPointsWithTheWholeArgv) {
    const std::string loader = UITEST_LOADER;
    Outcome started = run(loader + " start-daemon singleness --extension-name probe-ext.so -m 0 -scale 2",
                          phone_ / "out.txt");
    EXPECT_EQ(started.status, 0);
    EXPECT_EQ(started.output, "");
    ASSERT_TRUE(wait_for_text(phone_ / "probe.txt", "cmdline="));
    // The starter has returned while the extension still serves inside OnInit.
    EXPECT_EQ(read_file(phone_ / "probe.txt").find("init_returns"), std::string::npos);

    std::ofstream(phone_ / "release").close();
    ASSERT_TRUE(wait_for_text(phone_ / "probe.txt", "run"));
    const std::string words = loader + "|start-daemon|singleness|--extension-name|probe-ext.so|-m|0|-scale|2";
    EXPECT_EQ(read_file(phone_ / "probe.txt"),
              "argv=" + words + "\nmain_thread=1\nsession_leader=1\ncmdline=" + words +
                  "|\ninit_returns\nrun\n");
}

TEST_F(UitestLoader, RefusesWhatItCannotStart) {
    const std::string loader = UITEST_LOADER;
    const struct {
        std::string arguments;
        int status;
        std::string output;
    } cases[] = {
        {"start-daemon singleness --extension-name missing.so -m 1", 1, "uitest: cannot load extension: "},
        {"start-daemon singleness --extension-name ../probe-ext.so", 2, "uitest: invalid extension name: ../probe-ext.so\n"},
        {"start-daemon singleness --extension-name", 2, "usage: uitest start-daemon"},
        {"start-daemon other --extension-name probe-ext.so", 2, "usage: uitest start-daemon"},
        {"uiInput help", 2, "usage: uitest start-daemon"},
    };
    for (const auto& c : cases) {
        Outcome outcome = run(loader + " " + c.arguments, phone_ / "out.txt");
        EXPECT_EQ(outcome.status, c.status) << c.arguments;
        EXPECT_EQ(outcome.output.rfind(c.output, 0), 0u) << c.arguments << ": " << outcome.output;
    }
    // A file that is no extension.
    std::ofstream(phone_ / "fs/data/local/tmp/plain.so") << "not a library";
    Outcome outcome = run(loader + " start-daemon singleness --extension-name plain.so", phone_ / "out.txt");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("cannot load extension"), std::string::npos) << outcome.output;
    EXPECT_FALSE(fs::exists(phone_ / "probe.txt"));
}

}  // namespace
