// The device side of a viewer-window session: the device resources (lease,
// agent, control connection, video component), the queue of the viewer's
// input events and the control thread that executes them on the device, and
// the display geometry that the video messages report and every touch must
// match.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/model.h"
#include "hdc/screen/agent.h"
#include "hdc/screen/daemon.h"
#include "hdc/screen/input.h"
#include "hdc/tool.h"

namespace hdc::screen_recorder {

using Clock = std::chrono::steady_clock;
using Flag = std::shared_ptr<std::atomic<bool>>;

// The display size; `geometry` grows by one at every size change.
struct Dimensions {
    std::uint64_t geometry = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Dimensions&) const = default;
};

// One input event of the viewer: its whole event object and when it was queued.
struct Event {
    model::Json message;
    Clock::time_point received;
};

// The events waiting for the control thread, oldest first.
//
// Drop policy: a "touchMove" replaces a "touchMove" queued just before it; a
// "text" joins a "text" queued just before it while the joined text is still
// one valid text action (at most 4,096 bytes); everything else must be
// delivered, and a push beyond the capacity is refused (the session ends).
class Queue {
  public:
    static constexpr std::size_t kCapacity = 64;

    // False when the queue is full; the event is then dropped.
    bool push(model::Json message, Clock::time_point now);
    // The oldest event, waiting up to `wait` for one; none when `wait` passes
    // or `wake` is called.
    std::optional<Event> take(std::chrono::milliseconds wait);
    // Wakes every waiter of `take`.
    void wake();
    std::size_t size();

  private:
    std::mutex lock_;
    std::condition_variable available_;
    std::deque<Event> events_;
};

// The waits of the control thread. Tests shorten them.
struct Settings {
    std::chrono::milliseconds poll_size{1000};  // display size polled at most this often
    std::chrono::milliseconds wait_event{50};   // longest wait for an event per turn
    std::chrono::milliseconds stale_after{1000};
    // The longest a stop waits on the agent, in all: the first half for the
    // control thread to end by itself (releasing a held touch over its
    // connection), then, once its connection is hung up, the rest for the
    // answer to a release over a fresh connection. A release at an end that
    // no stop asked for waits this long for its answer. A stalled agent must
    // not eat the time the clean-up of the phone needs.
    std::chrono::milliseconds last_release{500};
    // Events that are dropped and why; standard error when empty.
    std::function<void(std::string_view)> log;
};

// What the control thread works with; only it touches the connection.
struct Control {
    screen_agent::Rpc rpc;
    std::uint16_t port = 0;  // the control connection's local port, for a last release
    Tool tool;               // for the text actions' shell lines
    std::string target;
    screen_input::Capabilities capabilities;
    std::shared_ptr<std::mutex> dimensions_lock;
    std::shared_ptr<Dimensions> dimensions;
    Flag closed;
    std::shared_ptr<Queue> queue;
    Settings settings;
    // Raised by `hang_up`: a call that fails after it failed because of it.
    Flag hung_up = std::make_shared<std::atomic<bool>>(false);
    // Set by a stop: when its wait on the agent ends (steady-clock ticks).
    std::shared_ptr<std::atomic<Clock::rep>> release_by =
        std::make_shared<std::atomic<Clock::rep>>(Clock::time_point::max().time_since_epoch().count());

    // Makes a call blocked on the connection fail at once (shutdown(2) needs
    // no lock of the connection); a held touch is then released over a fresh
    // connection, whose answer is waited for until `release_by` at most.
    void hang_up() const;
};

// The body of the control thread: executes the queued events until `closed`
// is set or an event fails. A held touch is always released at the end.
model::Result<void> control_loop(Control& control);

// Shared by the session, the session thread and the viewer-reader thread.
// Every method may be called from any thread. Releasing the last reference
// runs `stop`.
class Recorder {
  public:
    using Progress = std::function<void(std::string_view text)>;

    // Acquires the device resources with `tool` (whose cancel flag becomes the
    // recorder's `closed` flag), reads the display size, finds the input
    // capabilities and starts the control thread. Reports its phases through
    // `progress`.
    static model::Result<std::shared_ptr<Recorder>> open(const Tool& tool, const std::string& target,
                                                         const Progress& progress,
                                                         const Settings& settings = {});

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder();

    // Queues one "input" event of the viewer. "screen.closed" once the session
    // has ended; "screen.input_backlog" (and the session ends) when full.
    model::Result<void> push(model::Json message);
    // Ends the control thread (hanging up its connection if it does not end
    // by itself in time), waits for it and releases the device resources.
    model::Result<void> stop();
    Dimensions dimensions() const;
    // The viewer presented its first picture: the video build is remembered once.
    void mark_ready();
    bool ready() const { return ready_.load(std::memory_order_acquire); }
    // A new local port to the video server; "screen.closed" once ended.
    model::Result<std::uint16_t> reconnect_video();

    std::uint16_t video_port() const { return video_port_; }
    std::atomic<bool>& keyframe_requested() { return keyframe_requested_; }
    const Flag& closed() const { return closed_; }
    // The fault that ended the control thread, if any.
    std::optional<model::Fault> fault() const;

  private:
    struct Outcome {
        std::mutex lock;
        std::optional<model::Fault> fault;
        bool ended = false;  // the control thread has finished
        std::condition_variable changed;
    };

    Recorder(Flag closed, Dimensions dimensions, screen_daemon::Resources resources,
             std::uint16_t video_port);

    // Lock order: `worker_lock_` before the outcome's lock (a stop waits for
    // the control thread's end); no other two of these locks are held together
    // (the control thread's release after a size change runs under the
    // dimensions lock alone).
    const Flag closed_;
    const std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
    const std::shared_ptr<std::mutex> dimensions_lock_ = std::make_shared<std::mutex>();
    const std::shared_ptr<Dimensions> dimensions_;
    const std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::mutex worker_lock_;  // guards `worker_` and `control_`
    std::thread worker_;
    std::shared_ptr<const Control> control_;  // what the control thread works with, until joined
    std::mutex resources_lock_;
    std::optional<screen_daemon::Resources> resources_;
    const std::uint16_t video_port_;
    std::atomic<bool> keyframe_requested_{false};
    std::atomic<bool> ready_{false};
};

}  // namespace hdc::screen_recorder
