// The `uitest` stand-in loader against a probe extension that records how it
// was called.
#include <gtest/gtest.h>

#include "device_support.h"

namespace device_test {
namespace {

// Runs the loader as a separate command against a copy of the probe library, then checks its exit
// status, its output and the notes the probe left. The probe stays inside OnInit until a file
// named "release" appears, which lets a test look at the daemon in mid-call. TearDown creates that
// file too, so a daemon left waiting by a failed assertion can go on.
class UitestLoader : public ::testing::Test {
  protected:
    void SetUp() override { fs::copy_file(PROBE_EXTENSION, phone_.tmp() / "probe-ext.so"); }
    void TearDown() override {
        // Without a probe file OnInit was not reached, so nothing waits for a release.
        if (!fs::exists(probe())) return;
        std::ofstream(phone_.path() / "release").close();
        eventually([&] { return read_file(probe()).find("run") != std::string::npos; }, std::chrono::seconds(5));
    }
    fs::path probe() const { return phone_.path() / "probe.txt"; }
    bool probe_has(const std::string& text) const {
        return eventually([&] { return read_file(probe()).find(text) != std::string::npos; }, std::chrono::seconds(5));
    }
    Phone phone_;
};

TEST_F(UitestLoader, DetachesAndCallsBothEntryPointsWithTheWholeArgv) {
    const std::string loader = UITEST_LOADER;
    Outcome started =
        run(loader + " start-daemon singleness --extension-name probe-ext.so -m 0 -scale 2", phone_.path());
    EXPECT_EQ(started.status, 0);
    EXPECT_EQ(started.output, "");
    // This is the last note before the probe starts waiting, so the earlier ones are already
    // written.
    ASSERT_TRUE(probe_has("cmdline="));
    // The starter has returned while the extension still serves inside OnInit.
    EXPECT_EQ(read_file(probe()).find("init_returns"), std::string::npos);

    std::ofstream(phone_.path() / "release").close();
    ASSERT_TRUE(probe_has("run"));
    const std::string words = loader + "|start-daemon|singleness|--extension-name|probe-ext.so|-m|0|-scale|2";
    // Each argument in /proc/self/cmdline ends with a NUL, which the probe turns into "|"; hence
    // the extra bar at the end.
    EXPECT_EQ(read_file(probe()), "argv=" + words + "\nmain_thread=1\nsession_leader=1\ncmdline=" + words +
                                      "|\ninit_returns\nrun\n");
    // The daemon writes down what OnInit returned.
    EXPECT_EQ(read_file(phone_.path() / "uitest-daemon.txt"), "UiTestExtension_OnInit returned 7\n");
}

TEST_F(UitestLoader, RefusesWhatItCannotStart) {
    const std::string loader = UITEST_LOADER;
    std::ofstream(phone_.tmp() / "plain.so") << "not a library";
    // Status 1 stands for a library that does not load, 2 for a refused command line.
    const struct {
        std::string arguments;
        int status;
        std::string output;
    } cases[] = {
        {"start-daemon singleness --extension-name missing.so -m 1", 1, "uitest: cannot load extension: "},
        {"start-daemon singleness --extension-name plain.so", 1, "uitest: cannot load extension: "},
        {"start-daemon singleness --extension-name ../probe-ext.so", 2,
         "uitest: invalid extension name: ../probe-ext.so\n"},
        {"start-daemon singleness --extension-name", 2, "usage: uitest start-daemon"},
        {"start-daemon other --extension-name probe-ext.so", 2, "usage: uitest start-daemon"},
        {"uiInput help", 2, "usage: uitest start-daemon"},
    };
    for (const auto& c : cases) {
        Outcome outcome = run(loader + " " + c.arguments, phone_.path());
        EXPECT_EQ(outcome.status, c.status) << c.arguments;
        // rfind from position 0 tests for a prefix, leaving the rest of the message free.
        EXPECT_EQ(outcome.output.rfind(c.output, 0), 0u) << c.arguments << ": " << outcome.output;
    }
    // The probe's first note creates this file, so its absence shows that OnInit never ran.
    EXPECT_FALSE(fs::exists(probe()));
}

}  // namespace
}  // namespace device_test
