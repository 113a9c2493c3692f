// The window's content view: where the picture goes (aspect-fitted and
// centred), and how mouse, wheel and keyboard actions become device input
// events. Plain logic; the window layer feeds it events in view coordinates
// (origin top left, y downwards) and draws the picture into pictureRect().
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "picture.h"
#include "wire.h"

namespace screen_view {

using Clock = std::chrono::steady_clock;

// The keys that map to device keys; every other key is `other`.
enum class KeyCode {
    escape,
    returnKey,
    backspace,
    forwardDelete,
    tab,
    left,
    right,
    down,
    up,
    home,
    other
};

std::optional<std::string_view> keyName(KeyCode code);

struct KeyPress {
    KeyCode code = KeyCode::other;
    bool command = false;                     // the shortcut modifier (Ctrl here) is held
    std::string charactersIgnoringModifiers;  // "v" for V without Shift
    std::string characters;                   // the text the key typed
};

struct Point {
    double x = 0;
    double y = 0;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// Text the main program accepts in one "text" input: CR LF becomes LF, every
// other control character (C0 but tab and line feed, DEL, C1) is dropped,
// invalid UTF-8 becomes U+FFFD, and the result is cut at character
// boundaries into pieces of at most maxTextBytes bytes. Nothing for an
// empty result.
inline constexpr std::size_t maxTextBytes = 4096;
std::vector<std::string> textPieces(std::string_view text);

// The largest difference of aspect (as |ln| of the ratio) for which the
// picture and its frame metadata count as the same shape.
inline constexpr double aspectTolerance = 0.025;
inline constexpr auto wheelRelease = std::chrono::milliseconds(120);

// Main thread only.
class ScreenView {
  public:
    using Sink = std::function<void(const nlohmann::json& event)>;
    using Pasteboard = std::function<std::optional<std::string>()>;

    ScreenView(Sink sink, Pasteboard pasteboard, double width, double height);

    void setBounds(double width, double height);  // the view's size changed
    Rect pictureRect() const;
    // Takes the bookkeeping of one shown picture: a held touch ends on a new
    // geometry or a shape mismatch; input follows the frame while shapes match.
    void display(const viewer::Picture& picture, const ViewerWire::ScreenFrame& frame);

    bool readOnly() const { return readOnly_; }
    void setReadOnly(bool readOnly);
    void releaseTouch();
    const std::optional<ViewerWire::ScreenFrame>& frameInfo() const { return frameInfo_; }

    // Device pixel under a view point, when input is enabled and the point is
    // inside the picture.
    std::optional<Point> point(double x, double y) const;

    void mouseDown(double x, double y);
    void mouseDragged(double x, double y);
    void mouseUp(double x, double y);
    void rightMouseUp();
    void otherMouseUp(int button);  // 2 is the middle button
    // precise: the deltas come from a touch surface rather than a wheel.
    void scrollWheel(double x, double y, double deltaX, double deltaY, bool precise,
                     Clock::time_point now);
    void keyDown(const KeyPress& key);
    void resignFirstResponder() { releaseTouch(); }

    // Runs the wheel's pending release when it is due.
    void tick(Clock::time_point now);
    std::optional<Clock::time_point> wheelEnd() const { return wheelEnd_; }

  private:
    void input(nlohmann::json object);
    void touch(const char* kind, double x, double y);
    void text(std::string_view text);

    Sink sink_;
    Pasteboard pasteboard_;
    double boundsWidth_;
    double boundsHeight_;
    std::optional<ViewerWire::ScreenFrame> frameInfo_;
    double displayWidth_ = 1;
    double displayHeight_ = 2;
    std::optional<Point> pressed_;
    std::optional<Clock::time_point> wheelEnd_;
    bool readOnly_ = false;
};

}  // namespace screen_view
