// tamsel-screen in a real window: each test starts its own Xvfb, feeds the
// program records through its standard input, drives it with xdotool and
// xclip, and reads its event lines and the screen's pixels.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "viewer_support.h"

namespace {

using nlohmann::json;
using viewer_test::Child;
using viewer_test::environmentWith;
using viewer_test::spawn;
using viewer_test::Xvfb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using viewer_test::Bytes;

std::string capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

struct Rgb {
    int r, g, b;
    bool near(Rgb o) const {
        return std::abs(r - o.r) <= 4 && std::abs(g - o.g) <= 4 && std::abs(b - o.b) <= 4;
    }
};

// A screenshot of the whole screen, read back as pixels.
struct Shot {
    int width = 0, height = 0;
    std::string pixels;
    Rgb at(int x, int y) const {
        auto i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
                static_cast<unsigned char>(pixels[i + 2])};
    }
    // The longest run of rows from `top` to `bottom` (exclusive) where column
    // x has the colour: {first row, length}.
    std::pair<int, int> run(int x, int top, int bottom, Rgb colour) const {
        std::pair<int, int> longest{-1, 0};
        for (int y = top, start = top; y < bottom; ++y) {
            if (!at(x, y).near(colour)) {
                start = y + 1;
            } else if (y - start + 1 > longest.second) {
                longest = {start, y - start + 1};
            }
        }
        return longest;
    }
};

class ViewerWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(xvfb.display.empty()) << "Xvfb did not start";
        stream = viewer_test::encode(folder.path, "red", 540, 1170, 12, "-g 6 -x264-params aud=1");
        ASSERT_FALSE(units().empty());
    }

    void start(const std::vector<std::string>& args = {"Pixel 9"}) {
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        int err = open((folder.path / "stderr.txt").c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> argv = {TAMSEL_SCREEN};
        argv.insert(argv.end(), args.begin(), args.end());
        viewer.pid = spawn(argv, environmentWith(xvfb.display), in[0], out[1], err);
        close(in[0]);
        close(out[1]);
        close(err);
        input = in[1];
        output = out[0];
        ASSERT_GT(viewer.pid, 0);
        window = capture(x("xdotool search --sync --onlyvisible --pid " +
                           std::to_string(viewer.pid) + " 2>/dev/null | head -1"));
        if (window.empty())
            window = capture(x("xdotool search --sync --name 'Pixel 9|Tamsel|·' | head -1"));
        ASSERT_FALSE(window.empty());
    }

    void TearDown() override {
        if (input >= 0) close(input);
        if (output >= 0) close(output);
        viewer.stop();
        if (HasFailure())
            std::fprintf(stderr, "viewer's standard error:\n%s\n",
                         capture("cat '" + (folder.path / "stderr.txt").string() + "'").c_str());
    }

    std::string x(const std::string& command) const {
        return "DISPLAY=" + xvfb.display + " " + command;
    }
    void xdo(const std::string& arguments) const {
        ASSERT_TRUE(viewer_test::run(x("xdotool " + arguments)));
    }

    void send(const json& message, const Bytes& payload = {}) {
        auto bytes = viewer_test::record(message, payload);
        ASSERT_EQ(write(input, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    const std::vector<Bytes>& units() {
        if (units_.empty()) units_ = viewer_test::accessUnits(stream);
        return units_;
    }

    void sendVideo(std::uint64_t sequence, const Bytes& unit, std::uint64_t geometry = 1) {
        send(
            {{"kind", "video"}, {"frame", viewer_test::frame(sequence, geometry, 1080, 2340, 7.9)}},
            unit);
    }

    // The next event line within the time, or none.
    std::optional<json> event(std::chrono::milliseconds within = 3s) {
        auto end = Clock::now() + within;
        for (;;) {
            if (auto newline = buffered.find('\n'); newline != std::string::npos) {
                auto line = buffered.substr(0, newline);
                buffered.erase(0, newline + 1);
                return json::parse(line);
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{output, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t got = read(output, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffered.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The next `expected` events (each within a generous time, for loaded
    // machines), then any more that come within `quiet`.
    std::vector<json> events(std::size_t expected, std::chrono::milliseconds quiet = 300ms) {
        std::vector<json> all;
        while (all.size() < expected) {
            auto e = event(5s);
            if (!e) break;
            all.push_back(*e);
        }
        while (auto e = event(quiet)) all.push_back(*e);
        return all;
    }

    std::vector<json> inputs(std::size_t expected, std::chrono::milliseconds quiet = 300ms) {
        std::vector<json> out;
        for (auto& e : events(expected, quiet)) out.push_back(e.value("input", json{}));
        return out;
    }

    // Nothing comes for a while.
    bool silent() { return !event(500ms); }

    std::string title() const { return capture(x("xdotool getwindowname " + window)); }

    bool waitForTitle(const std::string& wanted, std::chrono::milliseconds within = 3s) const {
        auto end = Clock::now() + within;
        while (Clock::now() < end) {
            if (title() == wanted) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The window's position and size on the screen.
    std::array<int, 4> geometry() const {
        auto text = capture(x("xdotool getwindowgeometry --shell " + window));
        std::array<int, 4> g{};
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            auto key = line.substr(0, eq);
            int value = std::stoi(line.substr(eq + 1));
            if (key == "X") g[0] = value;
            if (key == "Y") g[1] = value;
            if (key == "WIDTH") g[2] = value;
            if (key == "HEIGHT") g[3] = value;
        }
        return g;
    }

    Shot screenshot(const std::string& keepAs = "") const {
        auto ppm = folder.path / "shot.ppm";
        EXPECT_TRUE(viewer_test::run(x("import -window root -depth 8 '" + ppm.string() + "'")));
        if (!keepAs.empty()) {
            auto png = std::filesystem::path(SCREENSHOT_DIR) / keepAs;
            viewer_test::run("convert '" + ppm.string() + "' '" + png.string() + "'");
        }
        std::ifstream in(ppm, std::ios::binary);
        Shot shot;
        std::string magic;
        int maximum = 0;
        in >> magic >> shot.width >> shot.height >> maximum;
        in.get();
        shot.pixels.resize(static_cast<std::size_t>(shot.width) * shot.height * 3);
        in.read(shot.pixels.data(), static_cast<std::streamsize>(shot.pixels.size()));
        return shot;
    }

    // Six pictures of solid red, which is easy to find on the screen.
    void useSolidRed(const std::string& pixelFormat = "yuv420p") {
        auto file = folder.path / ("solid-" + pixelFormat + ".h264");
        ASSERT_TRUE(
            viewer_test::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                             "color=c=red:size=540x1170:rate=30 "
                             "-frames:v 6 -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 "
                             "-pix_fmt " +
                             pixelFormat + " -f h264 '" + file.string() + "'"));
        units_ = viewer_test::accessUnits(file);
        ASSERT_EQ(units_.size(), 6u);
    }

    // Shows the first pictures and waits for "presented".
    void present() {
        for (std::size_t i = 0; i < 3; ++i) sendVideo(i, units()[i]);
        auto e = event(5s);
        ASSERT_TRUE(e);
        ASSERT_EQ(*e, json({{"event", "presented"}}));
    }

    // Clicks the middle of the picture and returns the sequence its touch
    // carries: the picture shown at that moment. Other events seen on the
    // way are kept in `seen`.
    std::optional<std::uint64_t> touchedSequence() {
        xdo("mousemove --window " + window + " 150 300 click 1");
        std::optional<std::uint64_t> sequence;
        for (auto& e : events(2, 100ms)) {
            if (e.value("event", "") == "input" && e["input"].value("kind", "") == "touchDown")
                sequence = e["sequence"].get<std::uint64_t>();
            else if (e.value("event", "") != "input")
                seen.push_back(e);
        }
        return sequence;
    }

    // Clicks until the picture with this sequence is the one shown.
    bool waitForShown(std::uint64_t sequence, std::chrono::milliseconds within = 10s) {
        auto end = Clock::now() + within;
        while (Clock::now() < end)
            if (touchedSequence() == sequence) return true;
        return false;
    }

    viewer_test::TempFolder folder;
    Xvfb xvfb;
    Child viewer;
    std::filesystem::path stream;
    std::vector<Bytes> units_;
    std::string window;
    int input = -1;
    int output = -1;
    std::string buffered;
    std::vector<json> seen;
};

TEST_F(ViewerWindow, LoadingTitleProgressAndClose) {
    // The name is only a title, whatever it looks like; further arguments are ignored.
    start({"--help", "--display=:999"});
    EXPECT_TRUE(waitForTitle("--help · 正在连接视频…")) << title();
    send({{"kind", "progress"}, {"message", "等待手机画面…"}});
    EXPECT_TRUE(waitForTitle("--help · 等待手机画面…")) << title();
    auto g = geometry();
    EXPECT_EQ(g[2], 380);
    EXPECT_EQ(g[3], 760);
    auto asked = Clock::now();
    send({{"kind", "close"}});
    auto status = viewer.waitExit(1s);
    ASSERT_TRUE(status) << "still running 1 s after close";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(Clock::now() - asked, 1s);
    EXPECT_FALSE(event(200ms));  // nothing was sent
}

TEST_F(ViewerWindow, FirstPictureSizeTitleAndPixels) {
    useSolidRed();
    start();
    present();
    for (std::size_t i = 3; i < units().size(); ++i) sendVideo(i, units()[i]);
    EXPECT_FALSE(event(300ms)) << "presented is sent once";
    // 1280 × 1024 screen: the 820-point cap gives 378.46 × 820.
    auto g = geometry();
    EXPECT_EQ(g[2], 378);
    EXPECT_EQ(g[3], 820);
    EXPECT_TRUE(title().starts_with("Pixel 9 · ")) << title();
    EXPECT_TRUE(title().ends_with(" fps · 7.9 Mbps")) << title();

    // A wider window puts black bars beside the picture.
    xdo("windowsize " + window + " 600 820");
    std::this_thread::sleep_for(300ms);
    g = geometry();
    ASSERT_EQ(g[2], 600);
    auto shot = screenshot("viewer_window.png");
    double pictureX = (600 - 820 * 1080.0 / 2340) / 2;  // 110.77
    auto red = shot.at(g[0] + 300, g[1] + 410);
    EXPECT_GT(red.r, 200);
    EXPECT_LT(red.g, 60);
    EXPECT_LT(red.b, 60);
    for (int bx : {5, static_cast<int>(pictureX) - 3, static_cast<int>(600 - pictureX) + 3, 595}) {
        auto bar = shot.at(g[0] + bx, g[1] + 410);
        EXPECT_LT(bar.r + bar.g + bar.b, 30) << "x " << bx;
    }
    auto inside = shot.at(g[0] + static_cast<int>(pictureX) + 3, g[1] + 410);
    EXPECT_GT(inside.r, 200) << "just inside the left edge";
}

TEST_F(ViewerWindow, MouseButtonsAndWheel) {
    start();
    present();
    xdo("windowsize " + window + " 600 820");
    std::this_thread::sleep_for(300ms);
    events(0, 200ms);
    // Picture at x = 110.77, 378.46 × 820: view (250, 300) is device (397, 856).
    xdo("mousemove --window " + window + " 250 300 click 1");
    auto got = events(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], json({{"event", "input"},
                            {"sequence", 2},
                            {"geometry", 1},
                            {"input", {{"kind", "touchDown"}, {"x", 397}, {"y", 856}}}}));
    EXPECT_EQ(got[1]["input"], json({{"kind", "touchUp"}, {"x", 397}, {"y", 856}}));

    xdo("mousemove --window " + window + " 50 300 click 1");  // on the bar
    xdo("click 3 click 2 click 8 click 9");
    EXPECT_EQ(inputs(2), (std::vector<json>{{{"kind", "key"}, {"key", "back"}},
                                            {{"kind", "key"}, {"key", "home"}}}));

    // Three wheel notches down, 30 ms apart, then the timer ends the touch.
    xdo("mousemove --window " + window + " 250 300");
    // In the background, so that each event's arrival time is taken as it comes.
    xdo("click --repeat 3 --delay 30 5 &");
    std::vector<std::pair<json, Clock::time_point>> timed;
    for (int i = 0; i < 5; ++i)
        if (auto e = event(5s)) timed.emplace_back((*e)["input"], Clock::now());
    ASSERT_EQ(timed.size(), 5u);
    EXPECT_EQ(timed[0].first, json({{"kind", "touchDown"}, {"x", 397}, {"y", 856}}));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(timed[i].first["kind"], "touchMove");
        EXPECT_EQ(timed[i].first["y"],
                  856 - 30 * i);  // the wheel towards the user drags the finger up
    }
    EXPECT_EQ(timed[4].first, json({{"kind", "touchUp"}, {"x", 397}, {"y", 766}}));
    // The timer runs 120 ms after the last wheel event; a line can reach us a
    // little late, so the gap seen here may be a few milliseconds shorter.
    EXPECT_GE(timed[4].second - timed[3].second, 110ms);
    EXPECT_TRUE(silent());

    // The main program stopped reading: events are lost, the viewer goes on.
    close(output);
    output = -1;
    xdo("click 3 click 1");
    send({{"kind", "close"}});
    // Ending by itself, not how fast: that is the loading test's.
    auto status = viewer.waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

TEST_F(ViewerWindow, KeyboardPasteAndViewOnly) {
    start();
    present();
    xdo("mousemove --window " + window + " 150 300");
    xdo("key Escape Home Return");
    xdo("type hi");
    EXPECT_EQ(inputs(5), (std::vector<json>{{{"kind", "key"}, {"key", "back"}},
                                            {{"kind", "key"}, {"key", "home"}},
                                            {{"kind", "key"}, {"key", "enter"}},
                                            {{"kind", "text"}, {"text", "h"}},
                                            {{"kind", "text"}, {"text", "i"}}}));
    ASSERT_TRUE(viewer_test::run("printf '第一行\\r\\nline two\\001' | " +
                                 x("xclip -selection clipboard 2>/dev/null")));
    xdo("key ctrl+v");
    EXPECT_EQ(inputs(1), (std::vector<json>{{{"kind", "text"}, {"text", "第一行\nline two"}}}));
    xdo("key ctrl+shift+v");
    EXPECT_TRUE(silent());

    xdo("key ctrl+r");  // view-only
    xdo("click 1 click 3 key Escape type a");
    EXPECT_TRUE(silent());
    xdo("key ctrl+r");
    xdo("click 3");
    EXPECT_EQ(inputs(1), (std::vector<json>{{{"kind", "key"}, {"key", "back"}}}));
}

TEST_F(ViewerWindow, DecoderErrorAndErrorDialog) {
    start();
    present();
    // A unit with a start code but no parameter sets and a damaged slice, and
    // then non-key units: one report for the whole recovery.
    Bytes broken = {0, 0, 0, 1, 0x41, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    sendVideo(3, broken);
    sendVideo(4, broken);
    for (std::size_t i = 3; i < 6; ++i) sendVideo(i + 2, units()[i]);
    auto got = events(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json({{"event", "decoderError"}}));
    sendVideo(9, units()[6]);  // the next IDR picture: streaming goes on
    EXPECT_TRUE(silent());
    const Shot before = screenshot();

    send({{"kind", "error"}, {"message", "视频连接已结束：连接被重置"}});
    EXPECT_TRUE(waitForTitle("视频连接已结束：连接被重置")) << title();
    // Pictures still in flight keep the error in the title.
    for (std::size_t i = 7; i < units().size(); ++i) sendVideo(i + 3, units()[i]);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(title(), "视频连接已结束：连接被重置");
    const Shot after = screenshot("viewer_error.png");
    EXPECT_EQ(title(), "视频连接已结束：连接被重置");

    // The dialog: a dark grey panel 260 wide in the middle of the window, its
    // texts in light grey, a blue button below them.
    const Rgb panel{44, 44, 46}, button{10, 132, 255};
    auto g = geometry();
    const int middle = g[0] + g[2] / 2, top = g[1], bottom = g[1] + g[3];
    const int panelColumn = middle - 124, buttonColumn = middle - 30;
    auto [panelTop, panelRows] = after.run(panelColumn, top, bottom, panel);
    auto [buttonTop, buttonRows] = after.run(buttonColumn, top, bottom, button);
    ASSERT_GE(panelRows, 80) << "no dialog panel at x " << panelColumn - g[0];
    ASSERT_GE(buttonRows, 20) << "no button at x " << buttonColumn - g[0];
    EXPECT_GT(buttonTop, panelTop + 40) << "the button lies below the texts";
    EXPECT_LT(buttonTop + buttonRows, panelTop + panelRows);
    int textPixels = 0;
    for (int y = panelTop; y < buttonTop; ++y)
        for (int x = middle - 110; x < middle + 110; ++x) {
            auto p = after.at(x, y);
            textPixels += p.r > 150 && p.g > 150 && p.b > 150;
        }
    EXPECT_GT(textPixels, 100) << "no text in the dialog";
    // None of it was on the screen before the error.
    EXPECT_LT(before.run(panelColumn, top, bottom, panel).second, 40);
    EXPECT_LT(before.run(buttonColumn, top, bottom, button).second, 15);
    xdo("mousemove --window " + window + " 150 300 click 1");
    EXPECT_TRUE(silent()) << "view-only after an error";
    xdo("key Return");  // dismisses the dialog, which closes the window
    auto status = viewer.waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

TEST_F(ViewerWindow, DamagedSliceIsNeverShownAndReportedOnce) {
    // Pictures of four slices each (one encoding thread, so that their number
    // does not follow the machine's); the first slice of the 11th is damaged.
    stream = viewer_test::encode(folder.path, "slices", 540, 1170, 30,
                                 "-g 10 -threads 1 -x264-params slices=4");
    units_ = viewer_test::accessUnits(stream);
    ASSERT_EQ(units_.size(), 30u);
    ASSERT_EQ(viewer_test::damageFirstSlice(units_[10]), 4u);
    start();
    present();
    for (std::size_t i = 3; i < 10; ++i) sendVideo(i, units()[i]);
    ASSERT_TRUE(waitForShown(9));
    for (std::size_t i = 10; i < 20; ++i) sendVideo(i, units()[i]);
    EXPECT_EQ(event(5s).value_or(json()), json({{"event", "decoderError"}}));
    // Neither the damaged picture nor those resting on it were shown.
    EXPECT_EQ(touchedSequence(), 9u);
    for (std::size_t i = 20; i < 30; ++i) sendVideo(i, units()[i]);
    EXPECT_TRUE(waitForShown(29));
    EXPECT_TRUE(silent());
    EXPECT_TRUE(seen.empty()) << seen.front().dump();
}

// Streams in other chroma formats and bit depths than the phone's usual
// 4:2:0 at 8 bits are shown as well, and only shown pictures count.
class ViewerWindowFormats : public ViewerWindow,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(ViewerWindowFormats, PicturesAreShownAndCounted) {
    useSolidRed(GetParam());
    start();
    present();
    for (std::size_t i = 3; i < units().size(); ++i) sendVideo(i, units()[i]);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(title().ends_with(" fps · 7.9 Mbps")) << title();
    auto g = geometry();
    auto red = screenshot().at(g[0] + g[2] / 2, g[1] + g[3] / 2);
    EXPECT_GT(red.r, 200);
    EXPECT_LT(red.g, 60);
    EXPECT_LT(red.b, 60);
    EXPECT_TRUE(silent());
}

INSTANTIATE_TEST_SUITE_P(ChromaAndDepth, ViewerWindowFormats,
                         ::testing::Values("yuv444p", "yuvj444p", "yuv422p", "yuv420p10le"));

}  // namespace
