// Record-to-screen latency of tamsel-screen under Xvfb: video records are
// written to its standard input at 60 fps, and the screen is read back
// (XGetImage of one pixel) until the picture of each record shows. The
// pictures are a moving noise texture with a centre block whose grey level
// changes from picture to picture, so each one is recognisable. Prints p50
// and p99 of the latency, the pictures never seen (replaced by a newer one
// before they showed), and the frame rate in the window's title.
// Usage: viewer_screen_bench [width height [seconds]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "viewer_support.h"
#include "percentile.h"

namespace {

using bench::percentile;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Yields 40 to 219, inside the video range of 16 to 235. Neighbouring pictures differ by 53 or
// 127: frame 3 gives 40 + 159 = 199, and frame 4 wraps to 40 + 212 % 180 = 72. A level returns
// only after 180 pictures.
int greyOf(int frame) {
    return 40 + (frame * 53) % 180;
}  // luma of the centre block

// The RGB grey that luma y (video range) shows as.
int shownGrey(int y) {
    // Stretches 16..235 to 0..255, rounding down: luma 199 gives 183 × 255 / 219 = 213.
    return std::clamp((y - 16) * 255 / 219, 0, 255);
}

std::filesystem::path makeStream(const std::filesystem::path& folder, int width, int height,
                                 int frames) {
    auto file = folder / "bench.h264";
    // Without B-frames and with zerolatency, a picture does not have to wait for later access
    // units before it can be shown.
    std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " +
        std::to_string(width) + "x" + std::to_string(height) +
        " -r 60 -i - -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -b:v 8M -maxrate 8M "
        "-bufsize 2M -g 120 -f h264 '" +
        file.string() + "'";
    FILE* encoder = popen(command.c_str(), "w");
    std::vector<std::uint8_t> noise(static_cast<std::size_t>(width) * height * 2);
    // The fixed seed gives the same texture in every run, which keeps runs comparable.
    std::mt19937 random(7);
    for (auto& b : noise) b = static_cast<std::uint8_t>(64 + random() % 128);
    // yuv420p takes 3/2 bytes per pixel, the luma plane first. The chroma planes keep the neutral
    // 128 because the loop rewrites luma only, so the pictures stay grey and one colour channel is
    // enough to recognise them.
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(width) * height * 3 / 2, 128);
    for (int f = 0; f < frames; ++f) {
        for (int y = 0; y < height; ++y) {
            auto row = picture.data() + static_cast<std::size_t>(y) * width;
            // Each picture starts 4 rows further down in the noise, so the texture scrolls
            // upwards.
            std::copy_n(noise.data() + static_cast<std::size_t>(y + f * 4) * width, width, row);
            // The block takes the middle quarter of the height and half the width: at 1080 x 2340,
            // rows 879 to 1461 and columns 270 to 809.
            if (std::abs(y - height / 2) < height / 8)
                std::fill(row + width / 4, row + 3 * width / 4,
                          static_cast<std::uint8_t>(greyOf(f)));
        }
        fwrite(picture.data(), 1, picture.size(), encoder);
    }
    // Waits for ffmpeg to exit, so the file is complete when its path is returned.
    pclose(encoder);
    return file;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe. On timeout or end
// of file it returns what has arrived so far, which a caller comparing the whole line sees as a
// mismatch. Polling in slices of 50 ms bounds how far it overruns the limit.
std::string readLine(int fd, std::chrono::milliseconds within) {
    std::string line;
    auto end = Clock::now() + within;
    char c;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    // The size counts only as a pair: a single argument leaves both defaults in place.
    int width = argc > 2 ? std::atoi(argv[1]) : 1080;
    int height = argc > 2 ? std::atoi(argv[2]) : 2340;
    int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
    int frames = seconds * 60;
    viewer_test::TempFolder folder;
    // The stream is encoded and split before the viewer starts, so none of that work falls into
    // the measured times.
    auto units = viewer_test::accessUnits(makeStream(folder.path, width, height, frames));
    viewer_test::Xvfb xvfb;
    if (xvfb.display.empty()) return std::fprintf(stderr, "no Xvfb\n"), 1;

    int in[2], out[2];
    // Close-on-exec keeps these descriptors from leaking into programs started later, such as
    // xdotool.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 1;
    viewer_test::Child viewer;
    viewer.pid = viewer_test::spawn({TAMSEL_SCREEN, "Bench"},
                                    viewer_test::environmentWith(xvfb.display), in[0], out[1], -1);
    // With the parent's copies of the viewer's ends closed, an exit of the viewer shows as end of
    // file on out[0] instead of a wait for the full timeout.
    close(in[0]);
    close(out[1]);
    Display* display = XOpenDisplay(xvfb.display.c_str());
    if (!display) return std::fprintf(stderr, "no display\n"), 1;

    // True only if the whole record was written. The pipe blocks when full, so a viewer that reads
    // slowly delays the return, and that delay counts in the latency.
    auto send = [&](int i) {
        auto record = viewer_test::record(
            nlohmann::json{{"kind", "video"},
                           {"frame", viewer_test::frame(i, 1, width, height, 8)}},
            units[static_cast<std::size_t>(i)]);
        return write(in[1], record.data(), record.size()) == static_cast<ssize_t>(record.size());
    };
    // Picture 0 is sent outside the measurement, because the window has to be up before it can be
    // found; the timed loop starts at 1.
    send(0);
    if (readLine(out[0], 10s) != R"({"event":"presented"})")
        return std::fprintf(stderr, "not presented\n"), 1;
    std::this_thread::sleep_for(300ms);  // the first resize settles
    Window found = 0;
    {
        std::string command = "DISPLAY=" + xvfb.display + " xdotool search --pid " +
                              std::to_string(viewer.pid) + " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        unsigned long id = 0;
        // Takes the first window listed; if there is none, found stays 0 and the title is printed
        // empty.
        if (fscanf(pipe, "%lu", &id) == 1) found = id;
        pclose(pipe);
    }
    // Runs once, at once. Each line of output fits at most one of the four patterns, and a pattern
    // that does not fit leaves its variable as it was.
    auto geometry = [&] {
        std::string command = "DISPLAY=" + xvfb.display + " xdotool getwindowgeometry --shell " +
                              std::to_string(found) + " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        int x = 0, y = 0, w = 0, h = 0;
        char line[128];
        while (fgets(line, sizeof line, pipe)) {
            std::sscanf(line, "X=%d", &x);
            std::sscanf(line, "Y=%d", &y);
            std::sscanf(line, "WIDTH=%d", &w);
            std::sscanf(line, "HEIGHT=%d", &h);
        }
        pclose(pipe);
        return std::array<int, 4>{x, y, w, h};
    }();
    // The window's centre in root coordinates: a 400 x 800 window at (100, 50) gives (300, 450).
    int px = geometry[0] + geometry[2] / 2, py = geometry[1] + geometry[3] / 2;
    Window root = DefaultRootWindow(display);
    auto grey = [&] {
        XImage* image = XGetImage(display, root, px, py, 1, 1, AllPlanes, ZPixmap);
        // The smallest wanted grey is 27, so -1 is never within the tolerance and counts as not
        // yet shown.
        if (!image) return -1;
        unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        // Takes bits 8 to 15: a pixel of 0xd5d5d5 gives 213.
        return static_cast<int>((pixel >> 8) & 0xff);  // green: the grey level
    };

    std::vector<double> latencies;
    int unseen = 0;
    auto start = Clock::now();
    for (int i = 1; i < frames && i < static_cast<int>(units.size()); ++i) {
        // Due times count from the start, so one late picture does not shift those after it.
        auto due = start + i * std::chrono::microseconds(16667);
        std::this_thread::sleep_until(due);
        auto written = Clock::now();
        if (!send(i)) break;
        int wanted = shownGrey(greyOf(i));
        bool seen = false;
        // A picture is watched only until the next one is due; one that shows later counts as
        // never seen. The recorded latencies therefore stay at about one frame interval or less.
        while (Clock::now() < due + std::chrono::microseconds(16667)) {
            // The tolerance absorbs coding and rounding errors, yet stays far below the step of
            // about 61 grey levels between neighbouring pictures.
            if (std::abs(grey() - wanted) <= 6) {
                seen = true;
                break;
            }
            // This pause also limits how finely the latency is resolved.
            std::this_thread::sleep_for(250us);  // leave the X server time to draw
        }
        if (seen)
            latencies.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - written).count());
        else
            ++unseen;
    }
    // XFetchName allocates the string, so it is copied into title first and then released with
    // XFree.
    char* name = nullptr;
    std::string title = found && XFetchName(display, found, &name) && name ? name : "";
    if (name) XFree(name);
    std::printf(
        "record to screen %d x %d at 60 fps: %zu pictures seen, p50 %.2f ms, p99 %.2f ms, %d never "
        "seen; title \"%s\"\n",
        width, height, latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99),
        unseen, title.c_str());
    // This name hides the close() function for the rest of main, hence the :: on the calls that
    // close the pipes.
    auto close = viewer_test::record(nlohmann::json{{"kind", "close"}});
    (void)!write(in[1], close.data(), close.size());
    viewer.waitExit(2s);
    XCloseDisplay(display);
    ::close(in[1]);
    ::close(out[0]);
    return 0;
}
