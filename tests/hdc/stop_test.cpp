// Every way the host ends the conversation, in the middle of an administration
// job: the tamsel-connector executable with the fake device tool on PATH, the
// job held inside the device command that runs while its temporary file or
// folder exists (beside a screen session for a duplicate id, so the tests run
// in namespaces of their own). The job's cancelled steps must clean up before
// the program ends, and the program ends within its bound even when a clean-up
// step hangs.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "brindle_host.h"
#include "disk.h"
#include "endings.h"
#include "hdc/files.h"
#include "hdc_phone.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace brindle_host;
using test_support::entry_names;
using test_support::TempFolder;

const fs::path kFake = fs::canonical(fake_hdc::Phone::kTool);
constexpr int kForever = 60000;  // a device command that outlasts every test

enum class Job { screenshot, exportDebug, install };

std::string name(Job job) {
    switch (job) {
        case Job::screenshot:
            return "screenshot";
        case Job::exportDebug:
            return "exportDebug";
        case Job::install:
            return "install";
    }
    return "?";
}

void PrintTo(Job job, std::ostream* out) {
    *out << name(job);
}

// A plug-in whose job is held inside a device command while its temporary
// exists. `faults` adds to the faults that hold it. With `frame_in_flight`, a
// screen session whose agent sends no picture runs beside the job, and the
// request "frame" waits for its first picture (up to 6 s) while the job is held:
// of the methods served beside a job, only a screen frame stays in flight. The
// manager's stop closes that session before the wait for its busy flag, so
// these rows show the clean-up but not, on their own, that wait.
struct HeldJob {
    TempFolder root;
    std::unique_ptr<fake_hdc::Phone> phone;
    std::unique_ptr<Host> host;
    fs::path watched;  // where the job's temporary lives

    HeldJob(Job job, Json faults = Json::object(), bool frame_in_flight = false) {
        fs::create_directories(root / "saved");
        fs::create_directories(root / "tmp");
        Json params{{"kind", name(job)}, {"target", "SER1"}};
        std::string held;  // the held command as the fake logs it
        switch (job) {
            case Job::screenshot:
                faults["uitest screenCap"] = {{"delay_ms", kForever}};
                params["directory"] = (root / "saved").string();
                held = "uitest screenCap";
                watched = root / "saved";
                break;
            case Job::exportDebug:
                faults["file recv"] = {{"delay_ms", kForever}};
                params["bundle"] = "com.example.demo";
                params["directory"] = (root / "saved").string();
                held = "file recv";
                watched = root / "saved";
                break;
            case Job::install: {
                // The install runs on a copy in the temporary folder; only the
                // device listing answers at once.
                faults["*"] = {{"delay_ms", kForever}};
                faults["list targets -v"] = Json::object();
                fs::create_directories(root / "hap");
                std::ofstream(root / "hap/module.json")
                    << R"({"app":{"bundleName":"a.b","versionCode":3}})";
                std::string zip =
                    "cd '" + (root / "hap").string() + "' && zip -q app.hap module.json";
                EXPECT_EQ(std::system(zip.c_str()), 0);
                auto digest = hdc::files::hash(root / "hap/app.hap");
                EXPECT_TRUE(digest);
                params["path"] = (root / "hap/app.hap").string();
                params["sha256"] = digest.value_or("");
                held = "install";
                watched = root / "tmp";
                break;
            }
        }
        Json state{{"devices", {{{"id", "SER1"}, {"transport", "USB"}, {"state", "Connected"}}}},
                   {"apps", {{"com.example.demo", fake_hdc::demo_app_details()}}},
                   {"agent", {{"capture", {{"files", Json::array()}}}}}};
        phone = std::make_unique<fake_hdc::Phone>(state);
        fs::create_directories(phone->folder() / "sandbox/com.example.demo/files");
        std::ofstream(phone->folder() / "sandbox/com.example.demo/files/notes.txt") << "notes";

        Launch launch{.program = TAMSEL_CONNECTOR};
        launch.env = {{"PATH", kFake.parent_path().string()},
                      {"HOME", (root / "home").string()},
                      {"TMPDIR", (root / "tmp").string()}};
        host = std::make_unique<Host>(launch);
        host->handshake();
        if (frame_in_flight) {
            Json screen = host->call("screen", "hdc.screenStart", {{"target", "SER1"}});
            EXPECT_EQ(screen["result"]["session"], 1) << screen.dump();
        }
        // The faults that hold the job, once the screen session has started.
        state["faults"] = faults;
        phone->write(state);
        Json started = host->call("start", "hdc.start", params);
        EXPECT_TRUE(started.contains("result")) << started.dump();
        for (auto deadline = std::chrono::steady_clock::now() + 10s; !holding(held);) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the job never reached " << held << "; " << host->stderr_text();
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (frame_in_flight)
            host->request("frame", "hdc.screenFrame", Json{{"session", 1}, {"after", 0}});
    }

    bool holding(const std::string& command) const {
        for (const auto& line : phone->commands())
            if (line.starts_with(command)) return true;
        return false;
    }
};

class HdcJobEnding : public testing::TestWithParam<std::tuple<Job, Ending>> {};

TEST_P(HdcJobEnding, LeavesNoTemporaryBehind) {
    auto [job, ending] = GetParam();
    HeldJob held(job, Json::object(), ending == Ending::duplicate_id);
    ASSERT_FALSE(entry_names(held.watched).empty()) << "no temporary while the job is held";
    end_conversation(*held.host, ending, "frame");
    EXPECT_EQ(entry_names(held.watched), std::vector<std::string>{});
    if (job == Job::screenshot) {
        // The phone's file is removed too, under a flag the stop does not raise.
        EXPECT_TRUE(held.holding("rm -f /data/local/tmp/tamsel-")) << held.host->stderr_text();
    }
}

INSTANTIATE_TEST_SUITE_P(Stop, HdcJobEnding,
                         testing::Combine(testing::Values(Job::screenshot, Job::exportDebug,
                                                          Job::install),
                                          testing::ValuesIn(every_ending())),
                         [](const auto& info) {
                             std::string ending = brindle_host::name(std::get<1>(info.param));
                             std::erase(ending, ' ');
                             return name(std::get<0>(info.param)) + "_" + ending;
                         });

// The screenshot's phone-side clean-up never returns: the stop waits for it
// only up to its bound, and the Mac's temporary file is gone before that.
// Since the clean-up outlasts the test, the program ending at all shows the
// bound; the watchdog, generous beside the bound of 3.5 s, catches a stop that
// waits much longer. With an in-panel screen session open, closing it meets
// the same hanging device commands.
TEST(HdcStop, AHangingCleanUpIsCutOffAtTheBound) {
    constexpr auto kWatchdog = 8s;
    for (bool screen_session : {false, true}) {
        SCOPED_TRACE(screen_session ? "with a screen session" : "without a screen session");
        Json hanging{{"rm -f", {{"delay_ms", kForever}}}};
        // Each step of the session's close hangs too, each up to its own time-out.
        if (screen_session)
            for (const char* step : {"fport rm", "kill -9", "pidof uitest"})
                hanging[step] = {{"delay_ms", kForever}};
        HeldJob held(Job::screenshot, hanging, screen_session);
        auto asked = std::chrono::steady_clock::now();
        end_conversation(*held.host, Ending::shutdown, nullptr, kWatchdog);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked);
        EXPECT_LT(took, kWatchdog);
        std::printf("shutdown to exit with a hanging clean-up%s: %lld ms\n",
                    screen_session ? " and a screen session" : "", static_cast<long long>(took.count()));
        EXPECT_TRUE(held.holding("rm -f /data/local/tmp/tamsel-"));
        EXPECT_EQ(entry_names(held.watched), std::vector<std::string>{});
    }
}

}  // namespace
