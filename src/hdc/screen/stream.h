// The phone's screen as a series of JPEG images for the host's panel: the
// UI-test agent is pushed and started on the phone, a local port forwarded to
// it, and two connections opened: a control connection for driver calls and a
// capture connection on which the agent streams images at half the screen
// size. One capture thread checks the images against the display size, keeps
// the latest one and, when the capture ends, removes what was set up on the
// phone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/model.h"
#include "hdc/screen/agent.h"
#include "hdc/tool.h"

namespace hdc::screen_agent {

using Clock = std::chrono::steady_clock;
// Where the stream reads the time; tests pass a clock they move themselves.
using Now = std::function<Clock::time_point()>;

// One accepted image. Copies share the image bytes.
struct Frame {
    Clock::time_point received;
    std::shared_ptr<const std::string> jpeg;
    std::uint64_t sequence = 0;  // 1 for the stream's first image, then +1 per image
    std::uint64_t geometry = 0;  // 1 at first, +1 whenever the display size changes
    std::uint32_t width = 0, height = 0;              // the display's size
    std::uint32_t image_width = 0, image_height = 0;  // the JPEG's own size
};

// A frame with the received frame rate and data rate of the last second.
struct Delivery {
    Frame frame;
    double fps = 0;
    double mbps = 0;
};

struct State {
    std::deque<Clock::time_point> frame_samples;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> byte_samples;
    std::optional<model::Fault> error;        // why the capture ended, if by a fault
    std::optional<model::Fault> close_error;  // the first fault of the device clean-up
    Clock::time_point last_request;           // the last `frame` call
    std::optional<Frame> latest;
};

// What the capture thread and the callers share.
struct Shared {
    std::atomic<bool> stop{false};
    std::mutex lock;  // guards `state`
    State state;
    std::condition_variable changed;  // after every accepted frame and at the end
};

// The stream's two agent connections. The control connection is shared by the
// capture thread (size reads) and the callers of `driver`; its mutex is held for
// a whole agent call. The capture connection is read by the capture thread
// alone. Both sockets stay open as long as the stream or its capture thread
// holds this.
struct Control {
    Control(Rpc control, Rpc capture) : rpc(std::move(control)), capture(std::move(capture)) {}
    std::mutex lock;  // guards `rpc`
    Rpc rpc;
    Rpc capture;

    // Makes a call blocked on either connection fail at once; shutdown(2) needs
    // no lock. The capture connection keeps its writing side, so that the
    // capture thread can still ask the agent to stop capturing.
    void hang_up() const;
};

// Lock order: a thread holds at most one of `Shared::lock`, `Control::lock` and
// `worker_lock_` at a time, except that `stop` holds `worker_lock_` while the
// capture thread it joins takes the other two.
class Stream {
  public:
    // Sets everything up and starts the capture thread. The tool's cancel flag
    // cancels the open and, later, ends the capture.
    static model::Result<std::unique_ptr<Stream>> open(const Tool& tool, std::string_view device,
                                                       const std::filesystem::path& sessions,
                                                       Now now = Clock::now);

    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Stops the capture and ignores the clean-up's fault.
    ~Stream();

    // Waits briefly for a frame newer than `after`, then the latest one.
    model::Result<Delivery> frame(std::uint64_t after);
    // The latest frame at once.
    model::Result<Frame> current();
    // One driver call on the control connection, allowed while `current` succeeds.
    model::Result<model::Json> driver(std::string_view api, const model::Json& args);
    // Ends the capture, waits for the capture thread and returns the first
    // fault of the device clean-up. Any number of calls, from any thread.
    model::Result<void> stop();

  private:
    Stream(std::shared_ptr<Shared> shared, std::shared_ptr<Control> control, Now now)
        : shared_(std::move(shared)), control_(std::move(control)), now_(std::move(now)) {}

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Control> control_;
    Now now_;
    std::mutex worker_lock_;
    std::optional<std::thread> worker_;
};

// Whether an image of this size is the agent's half-size capture of a display
// of this size: per axis ⌈W/2⌉ or that rounded up to a multiple of 16, width
// against width and height against height.
bool fits(std::uint32_t image_width, std::uint32_t image_height, std::uint32_t width,
          std::uint32_t height);

}  // namespace hdc::screen_agent
