// The JPEG capture stream against the simulated agent on the simulated phone:
// real pushes, daemons and forwards, each test in its own namespaces.
#include "hdc/screen/stream.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/os.h"
#include "hdc/screen/discovery.h"
#include "hdc/screen/lease.h"
#include "jpeg_fixture.h"
#include "screen_phone.h"
#include "succeeded.h"
#include "temp_folder.h"

namespace {

using test_support::succeeded;

using namespace screen_test;
using hdc::screen_agent::Clock;
using hdc::screen_agent::Stream;
namespace fs = std::filesystem;

std::string shown_fault(const model::Fault& fault) {
    return fault.code + ": " + fault.message;
}

class StreamTest : public ::testing::Test {
  protected:
    void agent(const Json& switches, const Json& phone_extra = Json::object()) {
        Json extra = phone_extra;
        extra["agent"] = switches;
        phone.write(phone_state(extra));
    }
    Json capture(std::initializer_list<fs::path> files, int fps = 30) {
        Json list = Json::array();
        for (const auto& file : files) list.push_back(file.string());
        return {{"files", list}, {"fps", fps}};
    }

    std::unique_ptr<Stream> open(hdc::Tool tool, hdc::screen_agent::Now now = Clock::now) {
        auto stream = Stream::open(tool, kDevice, sessions, std::move(now));
        if (!stream) throw std::runtime_error(stream.error().text());
        return std::move(*stream);
    }
    std::unique_ptr<Stream> open() { return open(phone.tool()); }

    // No forward, no daemon, no pushed file, and an empty lease record.
    void expect_clean() {
        EXPECT_EQ(phone.forwards(), "[Empty]\n");
        EXPECT_EQ(phone.daemons(), "");
        EXPECT_EQ(phone.pushed(), std::vector<std::string>{});
        EXPECT_EQ(file_bytes(sessions / (hdc::screen_lease::device_hash(kDevice) + ".json")),
                  R"({"forwards":[]})");
    }

    // Waits until the capture has ended (without touching the idle clock).
    static void wait_ended(Stream& stream) {
        for (int i = 0; i < 1000 && stream.current(); ++i) std::this_thread::sleep_for(10ms);
    }

    ScreenPhone phone;
    test_support::TempFolder folder{"tamsel-stream"};
    fs::path sessions = folder / "sessions";
};

TEST(StreamSizes, HalfSizeRoundedTo16AndNeverCrosswise) {
    using hdc::screen_agent::fits;
    struct Case {
        std::uint32_t image_width, image_height, width, height;
        bool fit;
    };
    const Case cases[] = {
        {540, 1170, 1080, 2340, true},   {544, 1184, 1080, 2340, true},
        {540, 1184, 1080, 2340, true},   {544, 1170, 1080, 2340, true},
        {541, 1170, 1081, 2340, true},   {544, 1170, 1081, 2340, true},
        {1080, 2340, 1080, 2340, false}, {1170, 540, 1080, 2340, false},
        {540, 1170, 2340, 1080, false},  {1170, 540, 2340, 1080, true},
        {542, 1170, 1080, 2340, false},  {560, 1170, 1080, 2340, false},
        {1, 1, 1, 1, true},             {1, 1, 2, 2, true},
        {16, 16, 1, 1, true},            {4096, 4096, 8192, 8192, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fits(c.image_width, c.image_height, c.width, c.height), c.fit)
            << c.image_width << "x" << c.image_height << " on " << c.width << "x" << c.height;
}

TEST_F(StreamTest, DeliversTheAgentsImagesAtItsRateAndLeavesThePhoneClean) {
    const auto image = make_jpeg(folder.path(), 540, 1170);
    agent({{"display", kPortrait}, {"capture", capture({image}, 30)}});
    auto stream = open();
    // The agent runs on the phone under a pushed "brindle-screen-XXXXXX.so".
    const auto pushed = phone.pushed();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_TRUE(hdc::screen_agent::own_extension_name(pushed[0])) << pushed[0];
    EXPECT_NE(phone.forwards().find("localabstract:uitest_socket"), std::string::npos);

    std::uint64_t after = 0;
    hdc::screen_agent::Delivery last;
    const auto until = Clock::now() + 1500ms;
    while (Clock::now() < until) {
        auto delivery = stream->frame(after);
        ASSERT_TRUE(delivery) << delivery.error().text();
        EXPECT_GE(delivery->frame.sequence, after);
        after = delivery->frame.sequence;
        last = *delivery;
    }
    const auto& frame = last.frame;
    EXPECT_EQ(*frame.jpeg, file_bytes(image));
    EXPECT_EQ(frame.width, 1080u);
    EXPECT_EQ(frame.height, 2340u);
    EXPECT_EQ(frame.image_width, 540u);
    EXPECT_EQ(frame.image_height, 1170u);
    EXPECT_EQ(frame.geometry, 1u);
    EXPECT_GE(frame.sequence, 30u);
    // The rate of the last second within 10 % of the agent's.
    EXPECT_GE(last.fps, 27);
    EXPECT_LE(last.fps, 33);
    const double megabits = static_cast<double>(file_bytes(image).size()) * 8 / 1e6;
    EXPECT_NEAR(last.mbps, last.fps * megabits, 1e-9);

    ASSERT_TRUE(succeeded(stream->stop()));
    EXPECT_EQ(shown_fault(stream->current().error()), "screen.connection_failed: 投屏连接已结束。");
    expect_clean();
    const auto calls = phone.agent_calls();
    const Json capture_call{{"api", "startCaptureScreen"},
                            {"args", {{"options", {{"displayId", 0}, {"scale", 0.5}}}}}};
    EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                           [&](const Json& c) { return c["params"] == capture_call; }),
              calls.end());
    // The in-panel agent starts without options and without redirection.
    const auto commands = phone.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(),
                        "uitest start-daemon singleness --extension-name " + pushed[0]),
              commands.end());
}

TEST_F(StreamTest, WithNothingNewerHandsOutTheLatestFrameAgain) {
    const auto image = make_jpeg(folder.path(), 544, 1184);
    agent({{"display", kPortrait}, {"capture", capture({image}, 1)}});
    auto stream = open();
    auto one = stream->frame(0);
    ASSERT_TRUE(one) << one.error().text();
    const auto asked = Clock::now();
    auto again = stream->frame(one->frame.sequence + 100);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_GE(Clock::now() - asked, 1000ms);
    EXPECT_LT(again->frame.sequence, one->frame.sequence + 100);
    EXPECT_EQ(again->frame.image_width, 544u);
    EXPECT_EQ(again->frame.image_height, 1184u);
}

TEST_F(StreamTest, RotationRaisesTheGeometryAndDropsImagesOfTheOldOrientation) {
    // Portrait images of the two accepted sizes in turn: each change of size
    // makes the stream read the display size again at once. After 6 images the
    // agent reports the landscape display while 6 more portrait images are
    // still on their way; those no longer fit and are dropped, not fatal.
    const auto portrait = make_jpeg(folder.path(), 540, 1170);
    const auto rounded = make_jpeg(folder.path(), 544, 1184);
    const auto landscape = make_jpeg(folder.path(), 1170, 540);
    constexpr std::uint64_t kBefore = 6, kStale = 6;
    agent({{"display", kPortrait},
           {"capture", capture({portrait, rounded}, 20)},
           {"rotation",
            {{"after", kBefore}, {"display", {{"x", 2340}, {"y", 1080}}},
             {"files", {landscape.string()}}, {"stale", kStale}}}});
    auto stream = open();
    std::uint64_t after = 0;
    std::optional<hdc::screen_agent::Frame> before, rotated;
    for (int i = 0; i < 200 && !rotated; ++i) {
        auto delivery = stream->frame(after);
        ASSERT_TRUE(delivery) << delivery.error().text();
        after = delivery->frame.sequence;
        if (delivery->frame.geometry == 1) before = delivery->frame;
        else rotated = delivery->frame;
    }
    ASSERT_TRUE(before && rotated);
    EXPECT_EQ(before->image_height, before->image_width == 540 ? 1170u : 1184u);
    EXPECT_EQ(rotated->geometry, 2u);
    EXPECT_EQ(rotated->width, 2340u);
    EXPECT_EQ(rotated->height, 1080u);
    EXPECT_EQ(rotated->image_width, 1170u);
    EXPECT_EQ(rotated->image_height, 540u);
    // Sequences count accepted images only: none of the stale ones got one.
    EXPECT_LE(rotated->sequence, kBefore + 1);
    // The stream goes on in the new orientation.
    auto later = stream->frame(after);
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_GT(later->frame.sequence, rotated->sequence);
    EXPECT_EQ(later->frame.geometry, 2u);
    ASSERT_TRUE(succeeded(stream->stop()));
    expect_clean();
}

TEST_F(StreamTest, EndsAfterFifteenSecondsWithoutAFrameCall) {
    const auto image = make_jpeg(folder.path(), 540, 1170);
    agent({{"display", kPortrait}, {"capture", capture({image}, 20)}});
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    auto now = [offset] { return Clock::now() + std::chrono::milliseconds(offset->load()); };
    auto stream = open(phone.tool(), now);
    ASSERT_TRUE(stream->frame(0));
    // 14.5 s of silence is fine.
    offset->store(14'500);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(stream->current());
    offset->store(15'300);
    wait_ended(*stream);
    auto ended = stream->frame(0);
    ASSERT_FALSE(ended);
    EXPECT_EQ(shown_fault(ended.error()), "screen.connection_failed: 投屏窗口已停止响应，连接已关闭。");
    EXPECT_EQ(shown_fault(stream->current().error()), shown_fault(ended.error()));
    ASSERT_TRUE(succeeded(stream->stop()));
    expect_clean();
}

TEST_F(StreamTest, CancelEndsTheCaptureAtOnceAndCleansUp) {
    // Images of two sizes that both fit a display of 34 × 66: every image
    // differs in size from the one before, so each needs a size read.
    const auto small = make_jpeg(folder.path(), 17, 33);
    const auto large = make_jpeg(folder.path(), 32, 48);
    const auto image = make_jpeg(folder.path(), 540, 1170);
    struct Case {
        const char* name;
        Json switches;
        std::chrono::milliseconds bound;
    };
    const Case cases[] = {
        // Seen at the next 100 ms read time-out; the bound only guards against
        // a capture that waits for its next image instead.
        {"one image a second", {{"display", kPortrait}, {"capture", capture({image}, 1)}}, 900ms},
        // 2,000 images in one write, each answered size read taking 0.5 s: the
        // cancel waits for the size read under way, not for the whole write.
        {"a flood of images whose size reads are slow",
         {{"display", {{"x", 34}, {"y", 66}}},
          {"capture", {{"files", {small.string(), large.string()}}, {"flood", 2000}}},
          {"faults", {{"Driver.getDisplaySize", {{"delay_ms", 500}}}}}},
         3000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent(c.switches);
        hdc::Tool tool = phone.tool();
        auto stream = open(tool);
        auto first = stream->frame(0);
        ASSERT_TRUE(first) << first.error().text();
        // Inside the flood, a size read or two along.
        ASSERT_TRUE(stream->frame(first->frame.sequence));
        const auto raised = Clock::now();
        tool.cancel->store(true);
        wait_ended(*stream);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - raised);
        std::cout << "capture ended " << took.count() << " ms after the cancel\n";
        EXPECT_LT(took, c.bound);
        EXPECT_EQ(shown_fault(stream->frame(0).error()),
                  "screen.connection_failed: 投屏连接已结束，请重新开始。");
        ASSERT_TRUE(succeeded(stream->stop()));
        expect_clean();
    }
}

TEST_F(StreamTest, DriverCallsWaitForTheFirstImageAndReachTheAgent) {
    agent({{"display", kPortrait}, {"capture", capture({}, 10)}});
    auto stream = open();
    auto early = stream->driver("Driver.click", Json::array({10, 20}));
    ASSERT_FALSE(early);
    EXPECT_EQ(shown_fault(early.error()), "screen.connection_failed: 请等待手机画面。");
    auto none = stream->frame(0);
    ASSERT_FALSE(none);
    EXPECT_EQ(shown_fault(none.error()),
              "screen.connection_failed: 手机没有返回画面，请解锁手机并检查 USB 调试授权。");
    for (const auto& call : phone.agent_calls())
        EXPECT_NE(call["params"].value("api", ""), "Driver.click");

    const auto image = make_jpeg(folder.path(), 540, 1170);
    agent({{"display", kPortrait}, {"capture", capture({image}, 10)}});
    ASSERT_TRUE(stream->frame(0));
    auto clicked = stream->driver("Driver.click", Json::array({10, 20}));
    ASSERT_TRUE(clicked) << clicked.error().text();
    // The capture's periodic size reads may come before or after the click.
    std::vector<Json> clicks;
    for (const auto& call : phone.agent_calls())
        if (call["params"].value("api", "") == "Driver.click") clicks.push_back(call["params"]);
    EXPECT_EQ(clicks, std::vector<Json>{Json({{"api", "Driver.click"}, {"args", {10, 20}},
                                               {"message_type", "pellix"}, {"this", "Driver#1"}})});
    ASSERT_TRUE(succeeded(stream->stop()));
    expect_clean();
}

TEST_F(StreamTest, ASecondStreamOrAForeignForwardIsRefused) {
    const auto image = make_jpeg(folder.path(), 540, 1170);
    agent({{"display", kPortrait}, {"capture", capture({image}, 10)}});
    auto stream = open();
    const std::string active = "screen.active: 已有投屏连接正在使用这台设备，请先停止该连接。";
    auto second = Stream::open(phone.tool(), kDevice, sessions);
    ASSERT_FALSE(second);
    EXPECT_EQ(shown_fault(second.error()), active);
    // Another sessions folder has another lease; the phone's forward still refuses it.
    auto elsewhere = Stream::open(phone.tool(), kDevice, folder / "other");
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(shown_fault(elsewhere.error()), active);
    ASSERT_TRUE(succeeded(stream->stop()));
    expect_clean();
}

TEST_F(StreamTest, TheForwardIsRecordedBeforeItIsMade) {
    const auto image = make_jpeg(folder.path(), 540, 1170);
    agent({{"display", kPortrait}, {"capture", capture({image}, 10)}},
          {{"faults", {{"fport", {{"delay_ms", 1500}}}, {"fport ls", Json::object()},
                       {"fport rm", Json::object()}}}});
    const fs::path record = sessions / (hdc::screen_lease::device_hash(kDevice) + ".json");
    std::atomic<bool> opened{false};
    std::thread opener([&] {
        auto stream = Stream::open(phone.tool(), kDevice, sessions);
        EXPECT_TRUE(stream) << stream.error().text();
        opened.store(true);
    });
    std::string recorded;
    while (!opened.load() && recorded.find("tcp:") == std::string::npos) {
        std::this_thread::sleep_for(5ms);
        recorded = file_bytes(record);
    }
    // Recorded while the device tool is still making it.
    EXPECT_NE(recorded.find("\"remote\":\"localabstract:uitest_socket\""), std::string::npos)
        << recorded;
    EXPECT_EQ(phone.forwards(), "[Empty]\n");
    opener.join();
    expect_clean();
}

TEST_F(StreamTest, AForwardThatFailsIsClearedFromTheRecordOrRemoved) {
    agent({{"display", kPortrait}},
          {{"faults", {{"fport", {{"stdout", "[Fail]TCP Port listen failed\n"}}},
                       {"fport ls", Json::object()}, {"fport rm", Json::object()}}}});
    auto made_anyway = Stream::open(phone.tool(), kDevice, sessions);
    ASSERT_FALSE(made_anyway);
    EXPECT_EQ(made_anyway.error().code, "hdc.command_failed");
    expect_clean();
    agent({{"display", kPortrait}},
          {{"faults", {{"fport", {{"answer", "[Fail]TCP Port listen failed\n"}}},
                       {"fport ls", {{"answer", "[Empty]\n"}}}, {"fport rm", Json::object()}}}});
    auto not_made = Stream::open(phone.tool(), kDevice, sessions);
    ASSERT_FALSE(not_made);
    EXPECT_EQ(not_made.error().code, "hdc.command_failed");
    EXPECT_EQ(phone.daemons(), "");
    EXPECT_EQ(file_bytes(sessions / (hdc::screen_lease::device_hash(kDevice) + ".json")),
              R"({"forwards":[]})");
}

// One fault of the simulated agent: where it ends the stream and with what.
struct FaultCase {
    std::string name;
    Json agent;                 // switches beside the display and a capture at 10 fps
    bool at_open;               // the open fails; otherwise the first frame call
    std::string fault;          // "code: message"
    bool wrong_image = false;   // capture 1080 × 2340 images instead of 540 × 1170
    bool broken_image = false;  // capture an image whose frame header is cut short
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamFault : public StreamTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StreamFault, EndsWithItsFaultAndACleanPhone) {
    const FaultCase& c = GetParam();
    fs::path image = make_jpeg(folder.path(), c.wrong_image ? 1080 : 540, c.wrong_image ? 2340 : 1170);
    if (c.broken_image) {
        image = folder / "broken.jpg";
        std::ofstream(image, std::ios::binary) << std::string("\xFF\xD8\xFF\xC0\x00\x04\x00\x00\xFF\xD9", 10);
    }
    Json switches = c.agent;
    switches["display"] = kPortrait;
    switches["capture"] = capture({image}, 10);
    agent(switches);
    auto stream = Stream::open(phone.tool(), kDevice, sessions);
    if (c.at_open) {
        ASSERT_FALSE(stream);
        EXPECT_EQ(shown_fault(stream.error()), c.fault);
    } else {
        ASSERT_TRUE(stream) << stream.error().text();
        std::optional<model::Fault> ended;
        for (int i = 0; i < 100 && !ended; ++i)
            if (auto delivery = (*stream)->frame(i); !delivery) ended = delivery.error();
        ASSERT_TRUE(ended);
        EXPECT_EQ(shown_fault(*ended), c.fault);
        EXPECT_TRUE(succeeded((*stream)->stop()));
    }
    expect_clean();
}

const std::string kInvalidStream = "screen.invalid_stream: 设备返回了无效的投屏数据，连接已停止。";

INSTANTIATE_TEST_SUITE_P(
    Modes, StreamFault,
    ::testing::Values(
        FaultCase{"driver_not_a_reference", {{"driver", 5}}, true,
                  "screen.connection_failed: 设备未能启动投屏控制组件。"},
        FaultCase{"driver_null", {{"driver", nullptr}}, true,
                  "screen.connection_failed: 设备未能启动投屏控制组件。"},
        FaultCase{"driver_object", {{"driver", {{"reference", "Driver#1"}}}}, true,
                  "screen.connection_failed: 设备未能启动投屏控制组件。"},
        FaultCase{"driver_of_another_kind", {{"driver", "Drive#1"}}, true,
                  "screen.connection_failed: 设备未能启动投屏控制组件。"},
        FaultCase{"driver_exception", {{"faults", {{"Driver.create", {{"exception", "denied"}}}}}}, true,
                  "screen.remote_error: 设备未能执行操作：denied"},
        FaultCase{"display_size_invalid", {{"faults", {{"Driver.getDisplaySize", {{"result", {{"x", 0}, {"y", 5}}}}}}}},
                  true, "screen.connection_failed: 设备屏幕尺寸无效。"},
        FaultCase{"display_size_garbage", {{"faults", {{"Driver.getDisplaySize", {{"garbage", true}}}}}}, true,
                  kInvalidStream},
        FaultCase{"display_size_silent", {{"faults", {{"Driver.getDisplaySize", {{"silent", true}}}}}}, true,
                  "screen.connection_failed: 投屏连接已中断：" + os::Error{EAGAIN}.text()},
        FaultCase{"display_size_trickling", {{"faults", {{"Driver.getDisplaySize", {{"trickle_ms", 40}}}}}},
                  true, "screen.connection_failed: 手机控制响应超时。"},
        FaultCase{"capture_exception", {{"faults", {{"startCaptureScreen", {{"exception", "busy"}}}}}}, false,
                  "screen.remote_error: 设备未能执行操作：busy"},
        FaultCase{"capture_closed", {{"faults", {{"startCaptureScreen", {{"close", true}}}}}}, false,
                  "screen.connection_failed: 手机已断开投屏连接。"},
        FaultCase{"capture_garbage", {{"faults", {{"startCaptureScreen", {{"garbage", true}}}}}}, false,
                  kInvalidStream},
        FaultCase{"capture_reply_as_line", {{"faults", {{"startCaptureScreen", {{"line", true}, {"exception", "no"}}}}}},
                  false, "screen.remote_error: 设备未能执行操作：no"},
        FaultCase{"image_of_the_full_size", Json::object(), false,
                  "screen.connection_failed: 手机画面与屏幕尺寸不一致：画面 1080×2340，屏幕 1080×2340。请重新开始投屏。",
                  true},
        // The agent reports the rotated display but keeps sending portrait
        // images: dropped for a while, then the mismatch ends the stream.
        FaultCase{"rotation_that_never_settles",
                  {{"rotation", {{"after", 3}, {"display", {{"x", 2340}, {"y", 1080}}}, {"stale", 1000000}}}},
                  false,
                  "screen.connection_failed: 手机画面与屏幕尺寸不一致：画面 540×1170，屏幕 2340×1080。请重新开始投屏。"},
        FaultCase{"image_unreadable", Json::object(), false,
                  "screen.connection_failed: 设备返回了无效 JPEG 画面。", false, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
