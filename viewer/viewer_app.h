// The application shell: dispatches the records of standard input, hands
// decoded pictures to the view (the newest wins), keeps the window's title,
// size, loading indicator and error dialog, and ends the program.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "decoder_session.h"
#include "main_queue.h"
#include "picture.h"
#include "screen_view.h"
#include "wire.h"

namespace viewer_app {

struct Size {
    double width = 0;
    double height = 0;
};

inline constexpr const char* defaultName = "Tamsel";
inline constexpr const char* connectingTitle = " · 正在连接视频…";
inline constexpr const char* connectingLabel = "正在连接设备…";
inline constexpr const char* endedTitle = "连接已结束";
inline constexpr const char* stoppedMessage = "投屏已停止";
inline constexpr const char* checkUsbText = "请检查 USB 连接后重新开始。";
inline constexpr Size initialSize{380, 760};
inline constexpr Size minimumSize{220, 260};

// What the shell needs of its window (main thread only).
class Window {
  public:
    virtual ~Window() = default;
    virtual void setTitle(const std::string& title) = 0;
    virtual void setLoadingLabel(const std::string& text) = 0;
    virtual void hideLoading() = 0;  // also stops the spinner
    // False when the picture could not be drawn.
    virtual bool show(const viewer::Picture& picture, const screen_view::Rect& where) = 0;
    virtual bool isFullScreen() const = 0;
    virtual std::optional<Size> visibleFrame() const = 0;  // usable area of the window's screen
    virtual void setContentSize(Size size) = 0;
    virtual void center() = 0;
    virtual void focus() = 0;  // front, key window, application active
    // An alert over the window; dismissing it closes the window.
    virtual void showError(const std::string& message, const std::string& informative) = 0;
    virtual void terminate() = 0;  // ends the event loop
};

// The window's content size for a frame of the device's display.
Size fittedSize(const ViewerWire::ScreenFrame& frame, std::optional<Size> visible);

// Threads: receive() runs on the reader thread; present() on the decoder's
// session thread; everything else on the main thread. Work for the main
// thread goes through the main queue, which only ever runs while the app
// exists (its owner drains it on the main thread and stops the reader
// before destroying the app).
class ViewerApp {
  public:
    using Sink = std::function<void(const nlohmann::json& event)>;
    using Uptime = std::function<double()>;  // seconds of a monotonic clock

    ViewerApp(std::string deviceName, Window& window, screen_view::ScreenView& view,
              main_queue::MainQueue& queue, Sink sink, Uptime uptime);

    void didFinishLaunching();

    // Reads and dispatches records until "close", a read failure or a record
    // the viewer cannot use; then has the main thread terminate.
    void receive(ViewerWire::Reader& reader, const decoder_session::Factory& decoders);

    // Hands over one decoded picture (any thread). A picture not shown yet is
    // replaced by a newer one.
    void present(viewer::Picture picture, const ViewerWire::ScreenFrame& frame);

    void toggleControl();  // view-only mode on and off
    void windowDidResignKey();
    void windowWillClose();
    void willTerminate();

    const std::string& title() const { return title_; }

  private:
    void progress(const std::optional<std::string>& text);
    void error(const std::optional<std::string>& text);
    void presentPending();
    void setTitle(std::string title);

    std::string deviceName_;
    Window& window_;
    screen_view::ScreenView& view_;
    main_queue::MainQueue& queue_;
    Sink sink_;
    Uptime uptime_;

    // Main thread only.
    std::deque<double> samples_;
    std::optional<std::uint64_t> geometry_;  // none until the first picture is shown
    bool announced_ = false;
    bool stopped_ = false;  // an error was shown; the title keeps it
    std::string title_;

    std::mutex pendingLock_;  // guards pending_ and scheduled_
    std::optional<std::pair<viewer::Picture, ViewerWire::ScreenFrame>> pending_;
    bool scheduled_ = false;
};

}  // namespace viewer_app
