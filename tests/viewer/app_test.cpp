// The shell without a window: titles, loading, the resize rule, the
// newest-wins hand-over, errors, and the reader's dispatch over a real pipe.
#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "viewer_app.h"
#include "viewer_support.h"

namespace {

using nlohmann::json;
using viewer_app::Size;
using viewer_app::ViewerApp;

// Stands in for the real window: it keeps what the app asks for and draws nothing. Titles, sizes
// and errors keep their whole history, so a test can tell one call from two, while the label keeps
// just its latest text. `refuse`, `fullScreen` and `visible` are the answers a test sets
// beforehand.
struct FakeWindow : viewer_app::Window {
    std::vector<std::string> titles;
    std::optional<std::string> label;
    bool loadingShown = false;
    int shown = 0;
    bool refuse = false;  // show() fails, as for a picture it cannot draw
    std::vector<Size> sizes;
    int centred = 0;
    int focused = 0;
    bool fullScreen = false;
    std::optional<Size> visible = Size{1440, 875};
    std::vector<std::pair<std::string, std::string>> errors;
    int terminated = 0;

    void setTitle(const std::string& t) override { titles.push_back(t); }
    void setLoadingLabel(const std::string& text) override {
        label = text;
        loadingShown = true;
    }
    void hideLoading() override { loadingShown = false; }
    bool show(const viewer::Picture&, const screen_view::Rect&) override {
        // A refused picture returns before the count, so `shown` holds accepted pictures alone.
        if (refuse) return false;
        ++shown;
        return true;
    }
    bool isFullScreen() const override { return fullScreen; }
    std::optional<Size> visibleFrame() const override { return visible; }
    void setContentSize(Size size) override { sizes.push_back(size); }
    void center() override { ++centred; }
    void focus() override { ++focused; }
    void showError(const std::string& m, const std::string& i) override {
        errors.emplace_back(m, i);
    }
    void terminate() override { ++terminated; }
};

ViewerWire::ScreenFrame frame(std::uint64_t sequence, std::uint64_t geometry = 1,
                              std::int64_t width = 1080, std::int64_t height = 2340,
                              double mbps = 7.94) {
    return {sequence, geometry, width, height, width, height, 60, mbps};
}

// The frame pointer may be null because FakeWindow never looks at the picture.
viewer::Picture picture(int width = 1080, int height = 2340) {
    return {width, height, nullptr};
}

// Launches the app in the constructor, so a test's body starts with the launch already recorded:
// the connecting title, the loading label and one focus. `app` is declared last because it is
// built from the members above it, and it is therefore destroyed before them.
struct AppFixture : ::testing::Test {
    explicit AppFixture(std::string name = "Tamsel")
        : app(name, window, view, queue, sink(), [this] { return now; }) {
        app.didFinishLaunching();
    }
    ViewerApp::Sink sink() {
        return [this](const json& e) { events.push_back(e); };
    }
    // present() only queues the picture; drain() then runs the presentation on the test's own
    // thread, so the window can be checked as soon as this returns.
    void show(const ViewerWire::ScreenFrame& f, viewer::Picture p = picture()) {
        app.present(std::move(p), f);
        queue.drain();
    }
    FakeWindow window;
    std::vector<json> events;
    // The app's clock, in seconds. It moves only when a test changes it, which makes the frame
    // rates exact.
    double now = 1000;
    main_queue::MainQueue queue;
    screen_view::ScreenView view{sink(), [] { return std::nullopt; }, 380, 760};
    ViewerApp app;
};

// The name is used as it comes: an empty one still leaves the separator in front of the status,
// and one that looks like an option is plain text.
TEST(ViewerAppTitle, NameFromTheCommandLine) {
    for (const auto& [name, title] :
         {std::pair{"Tamsel", "Tamsel · 正在连接视频…"}, std::pair{"", " · 正在连接视频…"},
          std::pair{"Mate 60 --help", "Mate 60 --help · 正在连接视频…"}}) {
        FakeWindow window;
        main_queue::MainQueue queue;
        screen_view::ScreenView view{[](const json&) {}, [] { return std::nullopt; }, 380, 760};
        ViewerApp app(
            name, window, view, queue, [](const json&) {}, [] { return 0.0; });
        app.didFinishLaunching();
        EXPECT_EQ(window.titles.back(), title);
        EXPECT_EQ(window.label, "正在连接设备…");
        EXPECT_TRUE(window.loadingShown);
    }
}

// The picture gets the visible height less 100 points, at most 820, and keeps its proportions. For
// 1440 × 875 that is 775 high and 775 × 1080 / 2340 = 357.69 wide; 1415 - 100 = 1315 is cut to
// 820, which gives 378.46. Without a screen the rule works from 900 - 100 = 800.
TEST(ViewerAppSize, ResizeRule) {
    struct Case {
        const char* name;
        std::optional<Size> visible;
        Size expected;
    };
    const Case cases[] = {
        {"1440 × 875", Size{1440, 875}, {357.69, 775}},
        {"2560 × 1415: the 820-point cap", Size{2560, 1415}, {378.46, 820}},
        {"no screen: 1000 × 900", std::nullopt, {369.23, 800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto size = viewer_app::fittedSize(frame(1, 1), c.visible);
        EXPECT_NEAR(size.width, c.expected.width, 0.01);
        EXPECT_NEAR(size.height, c.expected.height, 0.01);
    }
}

TEST_F(AppFixture, FirstPictureResizesCentresAndAnnouncesOnce) {
    // Drops anything the launch counted, so that the 1 below belongs to the first picture.
    window.centred = 0;
    show(frame(1, 7));
    // Same geometry number as the picture before, so neither a resize nor a second event may
    // follow.
    show(frame(2, 7));
    ASSERT_EQ(window.sizes.size(), 1u);
    EXPECT_NEAR(window.sizes[0].width, 357.69, 0.01);
    EXPECT_EQ(window.centred, 1);
    EXPECT_EQ(events, (std::vector<json>{{{"event", "presented"}}}));
    EXPECT_FALSE(window.loadingShown);
    EXPECT_EQ(window.shown, 2);
    // The clock has not moved, so both pictures fall within the last second.
    EXPECT_EQ(window.titles.back(), "Tamsel · 2 fps · 7.9 Mbps");
    // A new geometry resizes again without centring; full screen is left alone.
    window.visible = Size{2560, 1415};
    // A landscape picture: here the 820-point cap limits the width instead of the height.
    show(frame(3, 8, 2340, 1080));
    ASSERT_EQ(window.sizes.size(), 2u);
    EXPECT_NEAR(window.sizes[1].width, 820, 0.01);
    EXPECT_EQ(window.centred, 1);
    window.fullScreen = true;
    // Geometry 9 is new and would resize a normal window; in full screen the count of sizes stays
    // at 2.
    show(frame(4, 9));
    EXPECT_EQ(window.sizes.size(), 2u);
}

TEST_F(AppFixture, NewestPictureWinsAndFpsCountsShownPictures) {
    app.present(picture(), frame(1));
    app.present(picture(), frame(2));  // the main thread was busy: replaces 1
    EXPECT_EQ(queue.drain(), 1u);      // one presentation queued
    EXPECT_EQ(window.shown, 1);
    EXPECT_EQ(view.frameInfo()->sequence, 2u);
    EXPECT_EQ(window.titles.back(), "Tamsel · 1 fps · 7.9 Mbps");
    now += 0.5;
    show(frame(3));
    now += 0.4;
    // Pictures 2, 3 and 4 were shown at 1000, 1000.5 and 1000.9, hence 3 fps. 12.25 is exact in
    // binary, so the tie rounds to the even digit and prints as 12.2.
    show(frame(4, 1, 1080, 2340, 12.25));
    EXPECT_EQ(window.titles.back(), "Tamsel · 3 fps · 12.2 Mbps");
    now += 0.7;  // the first two are more than a second old
    show(frame(5));
    EXPECT_EQ(window.titles.back(), "Tamsel · 2 fps · 7.9 Mbps");
}

// The announcement, the end of the loading label and the frame count all depend on show()
// returning true, not on a picture having arrived.
TEST_F(AppFixture, PicturesTheWindowRefusesAreNeitherAnnouncedNorCounted) {
    window.refuse = true;
    show(frame(1));
    now += 0.1;
    show(frame(2));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(window.loadingShown);
    EXPECT_EQ(window.titles.back(), "Tamsel · 正在连接视频…");
    window.refuse = false;
    now += 0.1;
    show(frame(3));
    EXPECT_EQ(events, (std::vector<json>{{{"event", "presented"}}}));
    EXPECT_FALSE(window.loadingShown);
    // Three pictures arrived within 0.2 seconds, but only the third was drawn.
    EXPECT_EQ(window.titles.back(), "Tamsel · 1 fps · 7.9 Mbps");
    window.refuse = true;
    now += 0.1;
    show(frame(4));
    EXPECT_EQ(window.titles.back(), "Tamsel · 1 fps · 7.9 Mbps");
    window.refuse = false;
    now += 0.1;
    show(frame(5));
    // Pictures 3 and 5 count; the refused picture 4 between them does not.
    EXPECT_EQ(window.titles.back(), "Tamsel · 2 fps · 7.9 Mbps");
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(AppFixture, FramesWithoutAUsableSizeAreNotShown) {
    for (auto [w, h] :
         {std::pair<std::int64_t, std::int64_t>{0, 2340}, {1080, 0}, {-1080, 2340}, {1080, -1}}) {
        SCOPED_TRACE(std::to_string(w) + "×" + std::to_string(h));
        // The picture itself has its normal size here; the size in the frame record alone is
        // enough to reject it.
        show(frame(1, 1, w, h));
        EXPECT_EQ(window.shown, 0);
        EXPECT_TRUE(window.sizes.empty());
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(view.frameInfo());
    }
    // A rejected frame is skipped without ending the viewer, so the next good one is shown as the
    // first.
    show(frame(2));
    EXPECT_EQ(window.shown, 1);
    EXPECT_EQ(window.terminated, 0);
}

TEST_F(AppFixture, ErrorKeepsItsTitleAndStopsInput) {
    view.setBounds(400, 800);
    show(frame(1));
    // Starts a touch that the error has to release; without it there would be no "touchUp" to
    // find.
    view.mouseDown(100, 100);
    // Clears the events of the first picture and the press, so that only what the error causes
    // remains.
    events.clear();
    auto r = viewer_test::record(json{{"kind", "error"}});
    // Dispatch through the reader, as the program does.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(fds[1], r.data(), r.size()), static_cast<ssize_t>(r.size()));
    // With the write end closed, the reader meets the end of input after the one record and
    // receive() returns.
    close(fds[1]);
    ViewerWire::Reader reader(fds[0]);
    app.receive(reader, {});
    close(fds[0]);
    queue.drain();
    EXPECT_EQ(window.titles.back(), "连接已结束");
    ASSERT_EQ(window.errors.size(), 1u);
    EXPECT_EQ(window.errors[0],
              (std::pair<std::string, std::string>{"投屏已停止", "请检查 USB 连接后重新开始。"}));
    EXPECT_TRUE(view.readOnly());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["input"]["kind"], "touchUp");
    EXPECT_EQ(window.terminated, 1);  // the input ended after the error
    // A picture still in flight does not overwrite the error.
    show(frame(2));
    EXPECT_EQ(window.titles.back(), "连接已结束");
    app.windowWillClose();
    EXPECT_EQ(window.terminated, 2);
}

// Writes records into a pipe and runs the reader loop over it.
struct Dispatch {
    std::vector<std::uint8_t> bytes;
    void add(const json& message) {
        auto r = viewer_test::record(message);
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    void addRaw(const std::vector<std::uint8_t>& r) {
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    // Returns the bytes left unread.
    std::size_t run(ViewerApp& app, bool closeInput) {
        int fds[2];
        // Returning 0 here also fails the tests that expect unread bytes.
        if (pipe2(fds, O_CLOEXEC) != 0) return 0;
        // Writing on a second thread lets receive() drain the pipe meanwhile, so records larger
        // than the pipe's buffer cannot block the test.
        std::thread writer([&] {
            (void)!write(fds[1], bytes.data(), bytes.size());
            // If the pipe stays open, a record has to end the loop: receive() would otherwise wait
            // for more input and the test would hang.
            if (closeInput) close(fds[1]);
        });
        ViewerWire::Reader reader(fds[0]);
        app.receive(reader, {});
        writer.join();
        if (!closeInput) close(fds[1]);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::size_t left = 0;
        char buffer[4096];
        // The write end is closed by now in both cases, so read() returns 0 after the last byte
        // and the count ends.
        for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
            left += static_cast<std::size_t>(got);
        close(fds[0]);
        return left;
    }
};

TEST_F(AppFixture, ReaderDispatch) {
    Dispatch d;
    d.add({{"kind", "progress"}, {"message", "等待手机画面…"}});
    d.add({{"kind", "focus"}});
    // A progress record without a message falls back to the text shown at launch.
    d.add({{"kind", "progress"}});
    d.add({{"kind", "close"}});
    d.add({{"kind", "progress"}, {"message", "never read"}});
    EXPECT_GT(d.run(app, false), 0u);  // the loop ended at "close" without reading on
    queue.drain();
    ASSERT_GE(window.titles.size(), 3u);
    EXPECT_EQ(window.titles[window.titles.size() - 2], "Tamsel · 等待手机画面…");
    EXPECT_EQ(window.titles.back(), "Tamsel · 正在连接设备…");
    EXPECT_EQ(window.label, "正在连接设备…");
    EXPECT_EQ(window.focused, 2);  // launch and "focus"
    EXPECT_EQ(window.terminated, 1);
}

TEST_F(AppFixture, ProgressAfterTheFirstPictureChangesNothing) {
    show(frame(1));
    auto title = window.titles.back();
    Dispatch d;
    d.add({{"kind", "progress"}, {"message", "等待手机画面…"}});
    // The closed pipe ends the loop here, as none of the records does.
    d.run(app, true);
    queue.drain();
    EXPECT_EQ(window.titles.back(), title);
}

TEST_F(AppFixture, RecordsThatEndTheViewer) {
    const std::pair<const char*, json> cases[] = {
        {"video without a frame", {{"kind", "video"}}},
        {"unknown kind", {{"kind", "ping"}}},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        // The cases share one app, so the count starts again for each.
        window.terminated = 0;
        Dispatch d;
        d.add(message);
        d.add({{"kind", "progress"}, {"message", "never read"}});
        EXPECT_GT(d.run(app, false), 0u);
        queue.drain();
        EXPECT_EQ(window.terminated, 1);
        EXPECT_NE(window.titles.back(), "Tamsel · never read");
    }
    window.terminated = 0;
    Dispatch broken;
    // A bare header followed by the end of input: the viewer must still be terminated exactly
    // once.
    broken.addRaw(viewer_test::header(0, 0));
    broken.run(app, true);
    queue.drain();
    EXPECT_EQ(window.terminated, 1);
}

TEST_F(AppFixture, ClosingTheWindowReleasesTheTouchFirst) {
    view.setBounds(400, 800);
    show(frame(1));
    // Cleared before the press this time, so the press is events[0] and the release caused by
    // closing is events[1].
    events.clear();
    view.mouseDown(100, 100);
    app.windowWillClose();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["input"]["kind"], "touchUp");
    EXPECT_EQ(window.terminated, 1);
}

TEST_F(AppFixture, ViewOnlyToggle) {
    app.toggleControl();
    EXPECT_TRUE(view.readOnly());
    app.toggleControl();
    EXPECT_FALSE(view.readOnly());
}

}  // namespace
