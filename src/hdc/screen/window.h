// The viewer window: one device's screen in a window of the viewer program
// `tamsel-screen`, started as a child with a pipe each way. Records (status
// messages and H.264 access units) go to its standard input; its event lines
// (first picture presented, decoder recovery, the user's input) come from its
// standard output. At most one viewer session per window service.
//
// Threads of a session: the session thread (device work and the video
// stream, joined by `close`) and the viewer-reader thread (joined by `close`
// once the viewer has ended); the recorder's control thread is its own.
//
// Lock order: `Window`'s viewer lock first; a request holds it throughout, so
// any other lock may be taken under it (a session released there stops its
// recorder). Then the session's error lock, which is held while the final
// "error" record is sent, then the pipe's lock. Every other lock is taken alone.
#pragma once

#include <atomic>
#include <chrono>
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

#include "base/model.h"
#include "base/os.h"
#include "hdc/screen/recorder.h"
#include "hdc/screen/video.h"
#include "hdc/tool.h"

namespace hdc::screen_window {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The params of "screenWindowOpen".
struct Open {
    std::string target;
    std::string name;  // the window's name; empty when not given

    // An object with `target` and an optional `name`, or an array of one or two
    // strings in that order; anything else is "request.invalid_params".
    static model::Result<Open> parse(const model::Json& params);
};

// The writing side of the viewer pipe: whole records, one at a time.
class Pipe {
  public:
    // Takes the write end, which must be non-blocking.
    explicit Pipe(os::Fd stdin, std::chrono::milliseconds deadline = std::chrono::seconds(2));

    // One record: the message as compact JSON and the payload. Waits at most
    // the deadline for the viewer to make room; once a record has waited that
    // long in vain, later ones do not wait until one gets through whole. With
    // `unless`, nothing is written once that flag is set, as seen under the
    // pipe's lock.
    model::Result<void> send(const model::Json& message, std::string_view payload = {},
                             const std::atomic<bool>* unless = nullptr);
    // The viewer has closed its input (a write met a broken pipe).
    bool broken() const { return broken_.load(std::memory_order_acquire); }
    void close();

  private:
    std::mutex lock_;
    os::Fd stdin_;
    const std::chrono::milliseconds deadline_;
    // A record was cut short: nothing after it could be read by the viewer.
    bool torn_ = false;
    // The viewer left a record's deadline pass without making room.
    bool stalled_ = false;
    std::atomic<bool> broken_{false};
};

// What the viewer, the reader thread and the session thread share.
class Session {
  public:
    explicit Session(Flag closed);

    const Flag& closed() const { return closed_; }
    // {"active", "error", "phase", "ready", "target"}
    model::Json status(const std::string& target) const;
    // Stores the text as the phase and shows it in the viewer.
    void progress(Pipe& pipe, std::string_view text);
    std::shared_ptr<screen_recorder::Recorder> recorder() const;
    void set_recorder(std::shared_ptr<screen_recorder::Recorder> recorder);
    // Keeps the fault unless one is recorded already.
    void record(const model::Fault& fault);
    // Replaces whatever fault is recorded.
    void replace_error(const model::Fault& fault);
    void set_close_error(const model::Fault& fault);
    std::optional<model::Fault> close_error() const;
    std::optional<model::Fault> error() const;
    // Sends the recorded fault's message to the viewer, if there is one.
    void report(Pipe& pipe);

  private:
    const Flag closed_;
    mutable std::mutex recorder_lock_;
    std::shared_ptr<screen_recorder::Recorder> recorder_;
    mutable std::mutex phase_lock_;
    std::string phase_ = "正在连接设备…";
    mutable std::mutex error_lock_;
    std::optional<model::Fault> error_;
    mutable std::mutex close_error_lock_;
    std::optional<model::Fault> close_error_;
};

// The waits of a session. Tests shorten them or point at another viewer.
struct Settings {
    // The viewer program; `tamsel-screen` beside the running executable when empty.
    std::optional<std::filesystem::path> viewer;
    std::chrono::milliseconds write_deadline{2000};
    std::chrono::milliseconds close_grace{1000};  // for the viewer to exit after "close"
    screen_video::Settings video;
    screen_recorder::Settings recorder;
    // A step of the start that fails once the viewer runs, for the tests of
    // that path: none, or switching its input to non-blocking mode, or
    // creating the reader thread, or the session thread.
    enum class FailStart { none, nonblocking, reader, session };
    FailStart fail_start = FailStart::none;
};

// Hands each access unit to the viewer as a "video" record with its frame
// object. Nothing is sent once `closed` is set: `close` sets it before it sends
// "close" under the same pipe lock, so no video follows that record.
class FrameSink {
  public:
    using Clock = std::chrono::steady_clock;
    // Where the sink reads the time; tests pass a clock they move themselves.
    using Now = std::function<Clock::time_point()>;

    FrameSink(std::function<screen_recorder::Dimensions()> dimensions, Pipe& pipe,
              const std::atomic<bool>& closed, Now now = Clock::now);

    model::Result<void> operator()(std::string_view unit);

  private:
    std::function<screen_recorder::Dimensions()> dimensions_;
    Pipe& pipe_;
    const std::atomic<bool>& closed_;
    Now now_;
    std::uint64_t sequence_ = 0;
    std::deque<std::pair<Clock::time_point, std::size_t>> samples_;  // arrival, size
    std::uint64_t bytes_ = 0;                                        // of the samples
};

// One viewer session: the child, its pipe, the shared state and the threads.
struct Viewer {
    os::Child child;
    std::shared_ptr<Pipe> pipe;
    std::shared_ptr<Session> session;
    std::string target;
    std::thread thread;  // the session thread
    std::thread reader;  // the viewer-reader thread
    std::shared_ptr<std::atomic<bool>> stop_reading;

    explicit Viewer(os::Child started) : child(std::move(started)) {}
    Viewer(Viewer&&) = default;
    Viewer& operator=(Viewer&&) = delete;
    // Without `close`: the session ends, the child is killed and reaped and
    // both threads are joined.
    ~Viewer();
};

// Ends the session: "close" to the viewer, a kill after the grace time, the
// child reaped and both threads joined. The session's close error, if any.
model::Result<void> close(Viewer viewer, std::chrono::milliseconds grace = std::chrono::seconds(1));

// Runs the video stream of a session into the viewer: attempts and reconnects,
// each access unit sent as a "video" record with its frame object.
model::Result<void> receive(screen_recorder::Recorder& recorder, Pipe& pipe,
                            const screen_video::Settings& settings = {});

// The viewer-window service; one per manager. Its methods may be called from
// any thread; they wait for one another.
class Window {
  public:
    explicit Window(Settings settings = {});
    ~Window();

    // The status of the new session (or of the running one for the same
    // device, whose window is brought to the front).
    model::Result<model::Json> open(Tool tool, const Open& open);
    // {"active": false}, or the fault of closing the session.
    model::Result<model::Json> stop();
    // The status of the recorded session, or {"active": false}.
    model::Json status();

  private:
    const Settings settings_;
    std::mutex lock_;
    std::optional<Viewer> viewer_;
};

}  // namespace hdc::screen_window
