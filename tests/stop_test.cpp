// Every way the host ends the conversation, in the middle of a transfer: a
// plug-in on the real wire loop and connector around the in-memory phone,
// whose device holds the transfer while its temporary file or its new object
// exists, and goes on holding it for a while after the stop. The cancelled
// transfer must clean up before the program ends, and the program ends within
// its bound when the device never returns.
#include <chrono>
#include <cstdio>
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
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace brindle_host;
using test_support::entry_names;
using test_support::TempFolder;

constexpr std::uint32_t kStorage = 65537;
constexpr std::uint32_t kRoot = 0xFFFFFFFF;

enum class Direction { download, upload };

void PrintTo(Direction direction, std::ostream* out) {
    *out << (direction == Direction::download ? "download" : "upload");
}

// A transfer held inside the device until the stop and `hold_ms` beyond it
// (-1: for ever), with a request "waiting" in flight beside it that is
// answered at the stop.
struct HeldTransfer {
    TempFolder root;
    std::unique_ptr<Host> host;

    HeldTransfer(Direction direction, int hold_ms) {
        fs::create_directories(root / "store");
        fs::create_directories(root / "mac");
        std::ofstream(root / "up.bin", std::ios::binary)
            << std::string(200, 'u');  // the phone has 400 bytes free
        host = std::make_unique<Host>(
            Launch{.program = FAKE_PHONE_PLUGIN,
                   .args = {(root / "store").string(), std::to_string(hold_ms)}});
        host->handshake();
        EXPECT_TRUE(host->call(1, "connect", {{"id", "3:7"}}).contains("result"));
        std::uint32_t dcim = first_entry(2, kRoot);
        std::uint32_t photo = first_entry(3, dcim);
        host->request("waiting", "test.wait", Json{{"ms", 5000}});
        Json transfer = direction == Direction::download
                            ? Json{{"direction", "download"},
                                   {"object", photo},
                                   {"directory", (root / "mac").string()}}
                            : Json{{"direction", "upload"},
                                   {"path", (root / "up.bin").string()},
                                   {"storage", kStorage},
                                   {"parent", dcim}};
        Json started = host->call(4, "transfer", transfer);
        EXPECT_TRUE(started.contains("result")) << started.dump();
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             host->stderr_text().find("holding") == std::string::npos;) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the transfer never reached the device";
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    std::uint32_t first_entry(int id, std::uint32_t parent) {
        Json listed =
            host->call(id, "list", {{"storage", kStorage}, {"parent", parent}, {"offset", 0}});
        EXPECT_EQ(listed["result"]["total"], 1) << listed.dump();
        return listed["result"]["entries"][0]["id"].get<std::uint32_t>();
    }

    // The phone's objects when the plug-in ended.
    Json phone_objects() const { return Json::parse(host->stdout_text(), nullptr, false); }
};

class TransferEnding : public testing::TestWithParam<std::tuple<Direction, Ending>> {};

// The device returns long after everything else the stop waits for (the
// answer of "waiting", a poll), yet well within the bound: only a stop that
// waits for the connector's busy flag sees the clean-up that follows.
constexpr int kCleanUpAfterStopMs = 1500;

TEST_P(TransferEnding, LeavesNoTemporaryFileNorPartialObject) {
    auto [direction, ending] = GetParam();
    HeldTransfer held(direction, kCleanUpAfterStopMs);
    if (direction == Direction::download) {
        ASSERT_EQ(entry_names(held.root / "mac").size(), 1u)
            << "no temporary while the download is held";
    }
    end_conversation(*held.host, ending, "waiting");
    EXPECT_EQ(entry_names(held.root / "mac"), std::vector<std::string>{});
    EXPECT_EQ(held.phone_objects(), (Json{"DCIM", "a.jpg"}));
}

INSTANTIATE_TEST_SUITE_P(Stop, TransferEnding,
                         testing::Combine(testing::Values(Direction::download, Direction::upload),
                                          testing::ValuesIn(every_ending())),
                         [](const auto& info) {
                             std::string ending = name(std::get<1>(info.param));
                             std::erase(ending, ' ');
                             return std::string(std::get<0>(info.param) == Direction::download
                                                    ? "download_"
                                                    : "upload_") +
                                    ending;
                         });

// A device call that never returns: the stop waits for the transfer only up to
// its bound, and nothing joins the transfer's thread afterwards. Since the call
// never returns, the program ending at all shows the bound; the watchdog,
// generous beside the bound of 3.5 s, catches a stop that waits much longer.
TEST(TransferStop, ADeviceThatNeverReturnsHoldsTheEndOnlyUpToTheBound) {
    constexpr auto kWatchdog = 8s;
    for (Ending ending : {Ending::shutdown, Ending::duplicate_id}) {
        HeldTransfer held(Direction::download, -1);
        auto asked = std::chrono::steady_clock::now();
        end_conversation(*held.host, ending, "waiting", kWatchdog);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked);
        EXPECT_LT(took, kWatchdog) << name(ending);
        std::printf("%s to exit with a device that never returns: %lld ms\n", name(ending).c_str(),
                    static_cast<long long>(took.count()));
    }
}

}  // namespace
