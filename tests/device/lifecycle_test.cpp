// Starts, stops, cancellations, restarts and failures of captures, against the
// server running in the test process; afterwards no platform object is left.
#include <gtest/gtest.h>

#include <atomic>

#include "live_server.h"
#include "native_avcodec.h"
#include "native_avformat.h"

namespace device_test {
namespace {

// Start uses this command line unless a test passes its own. -scale 4 divides the display's width
// and height by four.
const std::vector<std::string> kStreamWords = {"-m", "0", "-scale", "4", "-frameRate", "60", "-screenId", "0"};
// Stops just before the bracketed method name, so tests append "(Setup)] ..." and the like. For
// hilog_has, which compares whole lines, they also put the level digit and a space in front.
const std::string kNative = "CorvaneGlimmet: [native_screen_encoder:";

// Each test gets a new simulated phone and starts its server itself, so a test can change the
// display or the command line before the capture exists. TearDown is the common leak check:
// whatever a test did, it must end with a total of zero platform objects.
class Lifecycle : public ::testing::Test {
  protected:
    // The list of failing calls lives outside the fixture, and a failed ASSERT returns before a
    // test can clear it. Clearing it here keeps such a failure from spreading into the next test.
    void SetUp() override { phone::set_failing_calls({}); }
    void TearDown() override {
        // The server has to go before the counts are read, since a capture still running would be
        // counted. The Stream objects are locals of the test body and are already destroyed by
        // now.
        server_.reset();
        EXPECT_EQ(phone::live_objects().total(), 0)
            << "encoders " << phone::live_objects().encoders << " screens " << phone::live_objects().virtual_screens
            << " surfaces " << phone::live_objects().surfaces << " formats " << phone::live_objects().formats
            << " muxers " << phone::live_objects().muxers << " buffers "
            << phone::live_objects().held_output_buffers;
    }
    // Meant to be called once per test: the new server is constructed before the assignment
    // destroys an older one, so a second call would have both alive at the same time.
    LiveServer& Start(std::vector<std::string> words = kStreamWords) {
        server_ = std::make_unique<LiveServer>(std::move(words));
        return *server_;
    }
    // Polls, because a capture may be torn down on another thread after the call has already
    // ended. Surfaces, formats, muxers and buffers are left to the check in TearDown.
    bool CaptureGone() {
        return eventually([] { return phone::live_objects().encoders == 0 && phone::live_objects().virtual_screens == 0; });
    }
    // Reads the log afresh at each attempt and accepts the text anywhere in a line. An older line
    // matches too, so a test that expects the same text again must clear the log in between.
    bool LogHas(const std::string& text) {
        return eventually([&] {
            for (const auto& l : phone_.hilog())
                if (l.find(text) != std::string::npos) return true;
            return false;
        });
    }
    // Declared before server_, so the phone's folder and its environment variable exist before a
    // server can start, and the folder is removed only after the server is gone.
    Phone phone_;
    std::unique_ptr<LiveServer> server_;
};

TEST_F(Lifecycle, UnaryCallsWithoutCapture) {
    LiveServer& server = Start();
    // Without a capture the key-frame request answers 6, and onEnd answers a buffer count of 0
    // instead of an error.
    EXPECT_EQ(server.Unary("onRequestIDRFrame"), 6);
    EXPECT_EQ(server.Unary("onEnd"), 0);
}

TEST_F(Lifecycle, SecondStartReleasesTheFirstAndGetsOnlyItsOwnBuffers) {
    LiveServer& server = Start();
    Stream first(server);
    ASSERT_TRUE(first.WaitCount(5));
    Stream second(server);
    // Nobody cancelled or ended the first call, so only the second start can have finished it.
    ASSERT_TRUE(first.WaitFinished());
    EXPECT_EQ(first.status(), grpc::StatusCode::OK);
    ASSERT_TRUE(second.WaitCount(5));
    // The new call's stream begins with its own encoder's configuration.
    EXPECT_EQ(second.messages().front().flags, kCodecData);
    // Checked again after the second stream has run: the first call's messages still begin with
    // the configuration of its own encoder.
    EXPECT_EQ(first.messages().front().flags, kCodecData);
    EXPECT_GT(server.Unary("onEnd"), 0);
    ASSERT_TRUE(second.WaitFinished());
    EXPECT_EQ(second.status(), grpc::StatusCode::OK);
    // The capture is already stopped, so a repeated onEnd has nothing left to count.
    EXPECT_EQ(server.Unary("onEnd"), 0);
}

TEST_F(Lifecycle, EndMidStreamAnswersTheCountAndEndsTheCallWithOk) {
    LiveServer& server = Start();
    Stream stream(server);
    ASSERT_TRUE(stream.WaitCount(10));
    const int32_t count = server.Unary("onEnd");
    // The count of messages is final only once the call has finished, so the comparisons below
    // must come after this wait.
    ASSERT_TRUE(stream.WaitFinished());
    EXPECT_EQ(stream.status(), grpc::StatusCode::OK);
    // Every counted buffer reached the stream (the count is taken just before the
    // stop, so a picture or two may still follow), then the end-of-stream buffer.
    EXPECT_GE(count, 10);
    // With a count of 10 the stream holds 11 to 13 messages: the ten counted ones, up to two late
    // pictures and the empty end-of-stream buffer.
    EXPECT_GE(stream.count(), static_cast<std::size_t>(count) + 1);
    EXPECT_LE(stream.count(), static_cast<std::size_t>(count) + 3);
    EXPECT_EQ(stream.messages().back().size, 0u);
    EXPECT_EQ(server.Unary("onEnd"), 0);
}

TEST_F(Lifecycle, CancelledCallDoesNotSilenceLaterCalls) {
    LiveServer& server = Start();
    {
        Stream cancelled(server);
        ASSERT_TRUE(cancelled.WaitCount(3));
        cancelled.Cancel();
        ASSERT_TRUE(cancelled.WaitFinished());
        // Here the old capture is completely gone before the next call begins. The second half of
        // the test leaves this wait out on purpose, to let the cancellation and the new call
        // overlap.
        ASSERT_TRUE(CaptureGone());
        EXPECT_TRUE(LogHas("Server context has cancelled."));
    }
    // A cancellation noticed while a newer call streams stops only its own capture.
    Stream late(server);
    ASSERT_TRUE(late.WaitCount(3));
    // No wait follows, so the next call may start before the server has noticed this cancellation.
    late.Cancel();
    Stream next(server);
    ASSERT_TRUE(next.WaitCount(3));
    const std::size_t before = next.count();
    // Twenty more buffers give a late cancellation time to do harm. Had it stopped the newer
    // capture, this wait would fail. At least 3 + 20 = 23 buffers have arrived by then, hence the
    // count above 20 below.
    ASSERT_TRUE(next.WaitCount(before + 20));
    EXPECT_FALSE(next.finished());
    EXPECT_GT(server.Unary("onEnd"), 20);
    ASSERT_TRUE(next.WaitFinished());
    EXPECT_EQ(next.status(), grpc::StatusCode::OK);
}

TEST_F(Lifecycle, CancelOnStillScreenEndsWithoutFurtherBuffers) {
    phone_.set_display(R"({"static": true})");
    LiveServer& server = Start();
    Stream stream(server);
    ASSERT_TRUE(stream.WaitCount(2));  // configuration and the one picture
    // Lets the stream settle first. Equal counts before and after the second pause then show that
    // it is really idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t still = stream.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stream.count(), still);  // nothing more comes from a still screen
    stream.Cancel();
    ASSERT_TRUE(stream.WaitFinished());
    EXPECT_TRUE(CaptureGone());
    // With no further picture there is no write in which to discover the cancellation, so the log
    // line must come from NoticeCancelled and not from ReplyVideoData.
    EXPECT_TRUE(LogHas("[rpc_server:(NoticeCancelled)] Server context has cancelled."));
    EXPECT_EQ(server.Unary("onEnd"), 0);
}

TEST_F(Lifecycle, StillScreenAnswersAKeyFrameRequest) {
    phone_.set_display(R"({"static": true})");
    LiveServer& server = Start();
    Stream stream(server);
    ASSERT_TRUE(stream.WaitCount(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t before = stream.count();
    EXPECT_EQ(server.Unary("onRequestIDRFrame"), 0);
    ASSERT_TRUE(stream.WaitCount(before + 1));
    // The count before the request is also the index of the first message after it: with two
    // messages so far, this is messages()[2].
    auto after = stream.messages()[before];
    // In H.264, NAL unit type 5 is a slice of an IDR picture and type 7 a sequence parameter set.
    // Both are wanted in one message, so that a decoder can start from it.
    EXPECT_NE(std::find(after.nals.begin(), after.nals.end(), 5), after.nals.end());
    EXPECT_NE(std::find(after.nals.begin(), after.nals.end(), 7), after.nals.end());
}

TEST_F(Lifecycle, DisplayChangesDuringKeyFrameRequestsKeepTheCallStreaming) {
    LiveServer& server = Start();
    Stream stream(server);
    ASSERT_TRUE(stream.WaitCount(3));
    std::atomic<bool> done{false};
    // Keeps requests coming while the capture restarts. Until the join below only EXPECT is used:
    // an ASSERT would return with the thread still joinable, and its destructor would end the
    // whole process.
    std::thread requests([&] {
        while (!done) {
            int32_t result = server.Unary("onRequestIDRFrame");
            // A request may fall into the gap between two captures, so 6, the answer without a
            // capture, is accepted here, and so is 3.
            EXPECT_TRUE(result == 0 || result == 6 || result == 3) << result;
        }
    });
    // Each entry replaces the whole display description, so the last one also drops the 720 x 1600
    // size set by the one before.
    const char* displays[] = {R"({"rotation": 1})", R"({"width": 720, "height": 1600})", R"({"rotation": 0})"};
    for (const char* display : displays) {
        phone_.set_display(display);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    done = true;
    requests.join();
    const std::size_t before = stream.count();
    ASSERT_TRUE(stream.WaitCount(before + 10));
    EXPECT_FALSE(stream.finished());
    EXPECT_TRUE(LogHas("Screen changed, auto restart ScreenCopy"));
    // Every encoder start sends a configuration. Two prove the first start and at least one
    // restart; the test does not demand one for each of the three changes.
    int configurations = 0;
    for (const auto& m : stream.messages()) configurations += m.flags == kCodecData;
    EXPECT_GE(configurations, 2);
    EXPECT_GT(server.Unary("onEnd"), 0);
    ASSERT_TRUE(stream.WaitFinished());
    EXPECT_EQ(stream.status(), grpc::StatusCode::OK);
}

TEST_F(Lifecycle, FailedRestartEndsTheCallWithOk) {
    LiveServer& server = Start();
    Stream stream(server);
    ASSERT_TRUE(stream.WaitCount(3));
    // Set only once pictures are flowing, so the first start succeeds and the failure hits the
    // restart that the rotation causes.
    phone::set_failing_calls({"OH_VideoEncoder_Start"});
    phone_.set_display(R"({"rotation": 1})");
    ASSERT_TRUE(stream.WaitFinished());
    EXPECT_EQ(stream.status(), grpc::StatusCode::OK);
    EXPECT_TRUE(LogHas("Restart after screen change failed, end the stream."));
    EXPECT_EQ(server.Unary("onEnd"), 0);
    phone::set_failing_calls({});
    // The same server must accept a new capture after the failed restart.
    Stream again(server);
    EXPECT_TRUE(again.WaitCount(3));
}

TEST_F(Lifecycle, FailingPlatformCallsLeaveAnEmptyCallThatEndReleases) {
    LiveServer& server = Start({"-m", "0", "-scale", "4"});
    // Each row names the platform call to fail and the log line that must follow. Some
    // neighbouring rows share a line, for example the failures to create the encoder and to set
    // its callback, so the failure messages print the call's name.
    const struct {
        const char* call;
        const char* line;
    } rows[] = {
        {"DisplayManager::GetDefaultDisplayId", "6 CorvaneGlimmet: [native_screen_encoder:(Setup)] get default display id failed!"},
        {"ScreenManager::GetScreenById", "6 CorvaneGlimmet: [native_screen_encoder:(Setup)] get default screen failed."},
        {"DisplayManager::GetDisplayByScreen", "6 CorvaneGlimmet: [native_screen_encoder:(Setup)] get display of screen 0 failed."},
        {"OH_VideoEncoder_CreateByMime", "6 CorvaneGlimmet: [native_screen_encoder:(Setup)] Failed to register encoder callback!"},
        {"OH_VideoEncoder_SetCallback", "6 CorvaneGlimmet: [native_screen_encoder:(Setup)] Failed to register encoder callback!"},
        {"OH_VideoEncoder_Configure", "6 CorvaneGlimmet: [native_screen_encoder:(Setup)] Failed to configure encoder!"},
        {"OH_VideoEncoder_Prepare", "6 CorvaneGlimmet: [native_screen_encoder:(Setup)] Failed to prepare encoder!"},
        {"ScreenManager::CreateVirtualScreen", "6 CorvaneGlimmet: [native_screen_encoder:(Run)] set virtual screen surface failed."},
        {"ScreenManager::SetVirtualScreenSurface", "6 CorvaneGlimmet: [native_screen_encoder:(Run)] set virtual screen surface failed."},
        {"ScreenManager::SetVirtualScreenRefreshRate", "6 CorvaneGlimmet: [native_screen_encoder:(Run)] set virtual screen refresh frame rate failed."},
        {"ScreenManager::SetVirtualMirrorScreenCanvasRotation", "6 CorvaneGlimmet: [native_screen_encoder:(Run)] set virtual screen rotation failed."},
        {"ScreenManager::MakeMirror", "6 CorvaneGlimmet: [native_screen_encoder:(Run)] create virtual screen failed."},
        {"OH_VideoEncoder_Start", "6 CorvaneGlimmet: [native_screen_encoder:(Run)] Failed to start video encoder!"},
    };
    for (const auto& row : rows) {
        // Needed because of the shared lines: the previous row's entry would otherwise satisfy
        // LogHas before this row's failure has happened.
        phone_.clear_hilog();
        phone::set_failing_calls({row.call});
        Stream stream(server);
        // Waiting for the line makes sure the start has reached its failure before the unary calls
        // arrive.
        ASSERT_TRUE(LogHas(row.line)) << row.call;
        EXPECT_EQ(server.Unary("onRequestIDRFrame") == 0, false) << row.call;
        // The failed start leaves the call open with nothing counted. onEnd therefore answers 0,
        // yet it is what lets the stream finish.
        EXPECT_EQ(server.Unary("onEnd"), 0) << row.call;
        ASSERT_TRUE(stream.WaitFinished()) << row.call;
        EXPECT_EQ(stream.status(), grpc::StatusCode::OK) << row.call;
        EXPECT_EQ(stream.count(), 0u) << row.call;
        EXPECT_TRUE(CaptureGone()) << row.call;
        // Nothing runs after a failed setup, and the stop skips what was never made.
        const bool setup_failed = std::string(row.line).find("(Setup)]") != std::string::npos;
        for (const auto& l : phone_.hilog()) {
            if (setup_failed) {
                EXPECT_EQ(l.find(kNative + "(Run)]"), std::string::npos) << row.call << ": " << l;
            }
            // The two dots matter: they mark the stop's own message about a virtual screen it
            // could not destroy, while the failures expected in the table end in a single dot or
            // an exclamation mark.
            EXPECT_EQ(l.find("failed.."), std::string::npos) << row.call << ": " << l;
            EXPECT_EQ(l.find("Stop encoder failed"), std::string::npos) << row.call << ": " << l;
        }
    }
    // A failure while stopping is logged and the teardown goes on.
    phone_.clear_hilog();
    phone::set_failing_calls({"OH_VideoEncoder_Stop", "ScreenManager::DestroyVirtualScreen"});
    Stream stream(server);
    ASSERT_TRUE(stream.WaitCount(3));
    EXPECT_GT(server.Unary("onEnd"), 0);
    ASSERT_TRUE(stream.WaitFinished());
    EXPECT_TRUE(phone_.hilog_has("6 " + kNative + "(Stop)] Stop encoder failed"));
    EXPECT_TRUE(phone_.hilog_has("6 " + kNative + "(Stop)] destroy virtual screen failed.."));
    EXPECT_TRUE(phone_.hilog_has("4 " + kNative + "(Stop)] Destroy virtual screen success."));
    phone::set_failing_calls({});
}

// A grpcio client that starts a stream and never reads it, until it is destroyed.
class StalledReader {
  public:
    explicit StalledReader(const fs::path& output) : output_(output) {
        // With exec the shell becomes the client, so pclose waits for the client itself and not
        // for a shell around it.
        const std::string command =
            "exec " + grpcio_client("glimmet_grpc_socket", "stall") + " >" + quoted(output.string()) + " 2>&1";
        // Write mode makes the pipe the client's standard input, which stays open as long as this
        // object lives. The "e" sets close-on-exec: a command started later would otherwise
        // inherit the write end and keep that input open after pclose.
        pipe_ = ::popen(command.c_str(), "we");
    }
    ~StalledReader() {
        // Blocks until the client has exited, so its connection is gone when the destructor
        // returns.
        if (pipe_ != nullptr) ::pclose(pipe_);  // its input closes and it ends
    }
    // A copy would close the same pipe a second time.
    StalledReader(const StalledReader&) = delete;
    StalledReader& operator=(const StalledReader&) = delete;
    bool Streaming() const {
        // Compares the whole output, so an error message from the client also counts as not
        // streaming. The long limit leaves room for Python to start.
        return pipe_ != nullptr && eventually([&] { return read_file(output_) == "{\"streaming\": true}\n"; }, std::chrono::seconds(30));
    }

  private:
    fs::path output_;
    FILE* pipe_ = nullptr;
};

// The encoder's callback thread waits in a write for good once the client's
// flow-control window is full: its output buffer stays held for a whole second.
bool WriterWaits() {
    return eventually(
        [] {
            // 100 samples 10 ms apart make up the second. A single sample without a held buffer
            // means the writer still gets on, so this attempt ends and eventually tries again.
            for (int i = 0; i < 100; ++i) {
                if (phone::live_objects().held_output_buffers == 0) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return true;
        },
        std::chrono::seconds(120));
}

// A client that stops reading must not hold up a stop of its capture, the next
// call or the server's own stop.
TEST_F(Lifecycle, ClientThatStopsReadingHoldsUpNoStop) {
    LiveServer& server = Start({"-m", "0", "-scale", "2", "-frameRate", "60", "-screenId", "0"});
    const struct {
        bool end_first;  // else the next onStart replaces the stalled call
        const char* name;
    } rows[] = {{true, "onEnd"}, {false, "next onStart"}};
    for (const auto& row : rows) {
        {
            // Lives to the end of the row's block, so the client stays stalled through the stop,
            // the next call and the checks after them.
            StalledReader reader(phone_.path() / "stalled.txt");
            ASSERT_TRUE(reader.Streaming()) << row.name << ": " << read_file(phone_.path() / "stalled.txt");
            ASSERT_TRUE(WriterWaits()) << row.name;
            // Answered from another connection; the deadline only guards against a hang.
            if (row.end_first) {
                EXPECT_GT(server.Unary("onEnd", 60), 0) << row.name;
            }
            // The next call streams H.264 that decodes without an error.
            const fs::path h264 = phone_.path() / "next.h264";
            Outcome next = run(grpcio_client("glimmet_grpc_socket", "stream --quiet --count 30 --out " + quoted(h264.string())),
                               phone_.path());
            // The client cancels by itself after 30 messages, so CANCELLED is the expected end
            // here.
            EXPECT_EQ(next.output, "{\"status\": \"CANCELLED\", \"messages\": 30}\n") << row.name;
            Outcome decode = run("ffmpeg -v error -f h264 -i " + quoted(h264.string()) + " -f null -", phone_.path());
            EXPECT_EQ(decode.status, 0) << row.name;
            // At this log level ffmpeg prints only errors, and an exit status of 0 alone does not
            // rule those out.
            EXPECT_EQ(decode.output, "") << row.name;
            EXPECT_TRUE(CaptureGone()) << row.name;
            EXPECT_TRUE(LogHas("[rpc_server:(ReplyVideoData)] Server context has cancelled.")) << row.name;
            // Keeps the second row from passing on the cancellation line that the first one
            // logged.
            phone_.clear_hilog();
        }
    }
    // The server's own stop while a client does not read.
    auto reader = std::make_unique<StalledReader>(phone_.path() / "stalled.txt");
    ASSERT_TRUE(reader->Streaming());
    ASSERT_TRUE(WriterWaits());
    std::atomic<bool> stopped{false};
    // Runs on its own thread so that a stop that hangs becomes a failed expectation and not a hung
    // test. The check must stay an EXPECT, because the reader has to be released and the thread
    // joined in either case.
    std::thread stop([&] {
        server_.reset();
        stopped = true;
    });
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, std::chrono::seconds(60)));
    reader.reset();  // a server that waits for the reader gets free only now
    stop.join();
}

TEST_F(Lifecycle, RepeatIntervalRepeatsAStillPictureTwice) {
    phone_.set_display(R"({"static": true})");
    LiveServer& server = Start({"-m", "0", "-scale", "4", "-repeatInterval", "16", "-screenId", "0"});
    Stream stream(server);
    ASSERT_TRUE(stream.WaitCount(4));  // configuration, the picture, two repeats
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stream.count(), 4u);
    // The configuration buffer is counted like a picture: 1 + 1 + 2 = 4. The end-of-stream buffer
    // comes after the count is taken.
    EXPECT_EQ(server.Unary("onEnd"), 4);
}

TEST_F(Lifecycle, OddScaledSizeIsRaisedToEven) {
    phone_.set_display(R"({"width": 1080, "height": 2339})");
    LiveServer& server = Start({"-m", "0", "-scale", "2", "-screenId", "0"});
    Stream stream(server);
    ASSERT_TRUE(stream.WaitCount(3));
    EXPECT_TRUE(phone_.hilog_has("4 " + kNative + "(Setup)] screen width=1080, screen height=2339"));
    // 1080 / 2 = 540 is even already; 2339 / 2 gives 1169, which is raised to 1170.
    EXPECT_TRUE(phone_.hilog_has("4 " + kNative + "(Setup)] video width=540, video height=1170, scale=2"));
}

TEST_F(Lifecycle, DefaultDisplayAtScaleFive) {
    // Neither a display description nor -screenId is given, so the screen id 0 and the density 480
    // below come from the simulated phone's defaults.
    LiveServer& server = Start({"-m", "0", "-scale", "5"});
    Stream stream(server);
    ASSERT_TRUE(stream.WaitCount(3));
    EXPECT_TRUE(phone_.hilog_has("4 " + kNative + "(Setup)] Init mainId success!"));
    EXPECT_TRUE(phone_.hilog_has("4 " + kNative + "(Setup)] Setup by screen Id: 0."));
    EXPECT_TRUE(phone_.hilog_has("4 " + kNative + "(Setup)] video width=216, video height=468, scale=5"));
    EXPECT_TRUE(phone_.hilog_has("4 " + kNative + "(Run)] get displayInfo density:480"));
}

TEST_F(Lifecycle, EveryDumpedBufferGetsAFileOfItsOwn) {
    LiveServer& server = Start({"-m", "0", "-scale", "4", "-s", "1", "-screenId", "0"});
    Stream stream(server);
    ASSERT_TRUE(stream.WaitCount(40));
    server.Unary("onEnd");
    // The last buffers are still being written and sent when onEnd answers, so files and messages
    // can be compared only after the call has finished.
    ASSERT_TRUE(stream.WaitFinished());
    std::size_t files = 0, bytes = 0;
    for (const auto& entry : fs::directory_iterator(phone_.tmp() / "ondrel_record_data")) {
        ++files;
        bytes += fs::file_size(entry.path());
    }
    std::size_t sent = 0;
    for (const auto& m : stream.messages()) sent += m.size;
    // Two buffers written to the same file name would leave fewer files than messages. The empty
    // end-of-stream buffer has a file too; it adds to this number but not to the bytes.
    EXPECT_EQ(files, stream.count());
    EXPECT_EQ(bytes, sent);
}

// The zero counters after each test above would show an output buffer the
// library never released: the encoder's destruction does not release it.
TEST(PhoneStandIn, OutputBufferNeverReleasedStaysCounted) {
    // Does without the Lifecycle fixture, whose TearDown demands a total of zero. The buffer held
    // here stays counted in this process, so a Lifecycle test that ran afterwards would fail on
    // it.
    Phone phone;
    std::atomic<int> delivered{0};
    OH_AVCodec* codec = OH_VideoEncoder_CreateByMime(OH_AVCODEC_MIMETYPE_VIDEO_AVC);
    ASSERT_NE(codec, nullptr);
    // The lambda captures nothing, as a C function pointer requires, so the counter reaches it
    // through the user data pointer. It counts the buffer and deliberately never gives it back.
    OH_AVCodecAsyncCallback keeping{nullptr, nullptr, nullptr,
                                    [](OH_AVCodec*, uint32_t, OH_AVMemory*, OH_AVCodecBufferAttr*, void* seen) {
                                        ++*static_cast<std::atomic<int>*>(seen);
                                    }};
    ASSERT_EQ(OH_VideoEncoder_SetCallback(codec, keeping, &delivered), AV_ERR_OK);
    OH_AVFormat* format = OH_AVFormat_Create();
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_WIDTH, 64);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_HEIGHT, 64);
    EXPECT_EQ(OH_VideoEncoder_Configure(codec, format), AV_ERR_OK);
    OH_AVFormat_Destroy(format);
    EXPECT_EQ(OH_VideoEncoder_Prepare(codec), AV_ERR_OK);
    EXPECT_EQ(OH_VideoEncoder_Start(codec), AV_ERR_OK);
    // No picture reaches the surface: the codec configuration is the one buffer.
    EXPECT_TRUE(eventually([&] { return delivered == 1; }));
    EXPECT_EQ(OH_VideoEncoder_Stop(codec), AV_ERR_OK);
    EXPECT_EQ(OH_VideoEncoder_Destroy(codec), AV_ERR_OK);
    // Stopping without an end-of-stream request delivers no further buffer, so exactly one can be
    // held below.
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(phone::live_objects().encoders, 0);
    EXPECT_EQ(phone::live_objects().held_output_buffers, 1);
    // A total of 1 shows that the held buffer is all that is left: the encoder and the format are
    // both gone.
    EXPECT_EQ(phone::live_objects().total(), 1);
}

}  // namespace
}  // namespace device_test
