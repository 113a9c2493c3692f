/*
 * Carries a viewer's input to the phone for one screen session. Recorder::open makes the
 * connections and starts a worker thread, which runs Loop over a Control that shares the queue,
 * the dimensions and the closed flag with the recorder. push fills the queue; the loop takes one
 * event at a time, drops what is stale or malformed, and sends the rest over the agent connection
 * or the device tool's shell. stop sets the flag, wakes and joins the worker, and only then closes
 * the resources, because the worker uses them until it ends.
 */
#include "hdc/screen/recorder.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/record.h"

namespace hdc::screen_recorder {

namespace {

using Json = model::Json;

model::Fault closed_fault() {
    return model::Fault::make("screen.closed", "投屏已停止。");
}

// The string member `name` inside an event's `input`, if the viewer wrote one.
const std::string* input_text(const Json& message, std::string_view name) {
    if (!message.is_object()) return nullptr;
    auto input = message.find("input");
    if (input == message.end() || !input->is_object()) return nullptr;
    auto member = input->find(name);
    if (member == input->end() || !member->is_string()) return nullptr;
    // Points into `message`, so it is good only while that value stays unchanged.
    return member->get_ptr<const std::string*>();
}

// The `kind` inside an event's `input` when it is a string, else empty.
std::string_view kind_of(const Json& message) {
    const std::string* kind = input_text(message, "kind");
    return kind ? std::string_view(*kind) : std::string_view();
}

// Whether `text` can travel as one text action.
bool valid_text(const std::string& text) {
    // Uses the same command building as execute, so that two texts are not joined into one that
    // would be dropped there.
    screen_input::Input input{screen_input::Input::Text{text}};
    return input.command(1, 1, screen_input::Capabilities{"text"}).has_value();
}

// Joins a text event onto the text event queued just before it, when the two
// make one valid text action; keystrokes typed while the device is busy then
// travel as one command.
bool join_text(Event& queued, const Json& message) {
    const std::string* earlier = input_text(queued.message, "text");
    const std::string* later = input_text(message, "text");
    if (!earlier || !later) return false;
    // Built as a new string because `earlier` points into the member that is about to be replaced.
    // The queued event keeps its own time and geometry, which do not matter for text.
    std::string joined = *earlier + *later;
    if (!valid_text(joined)) return false;
    queued.message["input"]["text"] = std::move(joined);  // both members there, as read above
    return true;
}

void log_line(const Settings& settings, std::string_view line) {
    if (settings.log)
        settings.log(line);
    else
        std::fprintf(stderr, "screen input: %.*s\n", static_cast<int>(line.size()), line.data());
}

bool is_touch(std::string_view kind) {
    return kind == "touchDown" || kind == "touchMove";
}

// The control thread's own state: the held touch and the last size poll.
class Loop {
  public:
    explicit Loop(Control& control) : c_(control), last_poll_(Clock::now()) {}

    model::Result<void> run() {
        auto result = turns();
        // Reached after a close and after a failure alike. The result of the turns is returned
        // whatever becomes of this release.
        if (pressed_) release_at_end();
        return result;
    }

  private:
    bool closed() const { return c_.closed->load(std::memory_order_acquire); }

    // Lifts the held finger; the flag is cleared whatever the outcome.
    model::Result<void> release() {
        // x_ and y_ keep their values after the flag is cleared; release_at_end needs them for its
        // second try.
        pressed_ = false;
        if (auto up = c_.rpc.gesture("touchUp", x_, y_); !up) return std::unexpected(up.error());
        return {};
    }

    // The last release: over a fresh connection when the current one failed
    // or was hung up. Its answer is waited for only until the stop's time on
    // the agent is up (or briefly, at an end no stop asked for), and not read.
    void release_at_end() {
        if (release()) return;
        auto fresh = screen_agent::Rpc::connect(c_.port);
        if (!fresh) return;
        fresh->driver_ref = c_.rpc.driver_ref;
        if (!fresh->send_gesture("touchUp", x_, y_)) return;
        // release_by holds a count of Clock ticks, stored by stop. The earlier of the two times
        // wins.
        const auto until = std::min(Clock::time_point(Clock::duration(c_.release_by->load())),
                                    Clock::now() + c_.settings.last_release);
        pollfd answer{fresh->socket(), POLLIN, 0};
        for (;;) {
            // Rounded up, so that 0.4 ms left still waits 1 ms. After an interrupted poll the rest
            // is worked out anew, so signals do not lengthen the wait.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0 || ::poll(&answer, 1, static_cast<int>(left.count())) >= 0 ||
                errno != EINTR)
                return;
        }
    }

    model::Result<void> poll_size() {
        auto measured = c_.rpc.dimensions();
        if (!measured) return std::unexpected(measured.error());
        std::lock_guard lock(*c_.dimensions_lock);
        auto& d = *c_.dimensions;
        // When a phone turns from 1080x2400 to 2400x1080, the held finger is lifted at its old
        // position first. The geometry then goes from 1 to 2, and queued touches that echo 1
        // become stale.
        if (d.width != measured->first || d.height != measured->second) {
            if (pressed_)
                if (auto up = release(); !up) return up;
            ++d.geometry;
            d.width = measured->first;
            d.height = measured->second;
        }
        last_poll_ = Clock::now();
        return {};
    }

    model::Result<void> turns() {
        if (closed()) return {};
        for (;;) {
            // Runs between events, so a long command delays it, and an idle queue delays it by at
            // most about one wait.
            if (Clock::now() - last_poll_ >= c_.settings.poll_size)
                if (auto polled = poll_size(); !polled) return polled;
            auto event = c_.queue->take(c_.settings.wait_event);
            if (!event) {
                if (closed()) return {};
                continue;
            }
            // A fault from here ends the session; input that is merely dropped comes back as
            // success.
            if (auto done = execute(*event); !done) return done;
            // Checked after each event, so that events still queued at a close are not carried
            // out.
            if (closed()) return {};
        }
    }

    model::Result<void> execute(const Event& event) {
        std::string_view kind = kind_of(event.message);
        // Handled before the stale check, so a late touchUp still lifts the finger. Its own
        // coordinates are not read; the last ones sent are used.
        if (kind == "touchUp") return pressed_ ? release() : model::Result<void>{};
        Dimensions d;
        {
            std::lock_guard lock(*c_.dimensions_lock);
            // Copied, so that the lock is not held during the agent call or shell command below.
            d = *c_.dimensions;
        }
        // Only touches go stale: typed text and keys are the user's words and
        // are executed however late.
        bool text_or_key = kind == "text" || kind == "key";
        // A stale event also lifts a held finger. With pressed_ cleared, the later moves of that
        // gesture are ignored until a new touchDown.
        if (!text_or_key && stale(event, d.geometry)) {
            return pressed_ ? release() : model::Result<void>{};
        }
        static const Json kNoInput;
        auto found = event.message.find("input");
        const Json& input = found != event.message.end() ? *found : kNoInput;
        if (is_touch(kind)) return touch(kind, input, d);
        auto parsed = screen_input::Input::from_json(input);
        if (!parsed) {
            // A line the viewer got wrong is no action: left out, like what the device would refuse.
            log_line(c_.settings, "dropped input: " + parsed.error().message);
            return {};
        }
        // Built even for an action that then travels by rpc, because a refusal here is what keeps
        // the action from being sent.
        auto line = parsed->command(d.width, d.height, c_.capabilities);
        if (!line) {
            // What the device would refuse is left out; the session goes on.
            log_line(c_.settings, "dropped input " + std::string(kind) + ": " + line.error().message);
            return {};
        }
        if (auto call = parsed->rpc()) {
            if (auto done = c_.rpc.driver(call->method, call->arguments); !done)
                return std::unexpected(done.error());
            return {};
        }
        if (auto ran = c_.tool.shell(c_.target, *line); !ran) return std::unexpected(ran.error());
        return {};
    }

    // An event without a readable geometry counts as stale, as does one that echoes another
    // geometry than the current one, however recent it is.
    bool stale(const Event& event, std::uint64_t geometry) const {
        auto echoed = event.message.find("geometry");
        if (echoed == event.message.end()) return true;
        auto number = record::u64(*echoed);
        if (!number || *number != geometry) return true;
        return Clock::now() - event.received > c_.settings.stale_after;
    }

    model::Result<void> touch(std::string_view kind, const Json& input, const Dimensions& d) {
        auto x = input.find("x");
        auto y = input.find("y");
        if (x == input.end() || y == input.end()) return {};
        auto px = record::u32(*x);
        auto py = record::u32(*y);
        // Coordinates count from zero: a width of 1080 admits x from 0 to 1079. A point outside is
        // ignored and leaves a held finger where it is.
        if (!px || !py || *px >= d.width || *py >= d.height) return {};
        if (kind == "touchMove" && !pressed_) return {};
        if (kind == "touchDown" && pressed_)
            if (auto up = release(); !up) return up;
        x_ = *px;
        y_ = *py;
        // Set before the call, so that after a failed gesture, which the phone may still have
        // carried out, run tries to lift the finger.
        pressed_ = true;
        if (auto done = c_.rpc.gesture(kind, x_, y_); !done) return std::unexpected(done.error());
        return {};
    }

    Control& c_;
    bool pressed_ = false;
    std::uint32_t x_ = 0, y_ = 0;
    Clock::time_point last_poll_;
};

}  // namespace

bool Queue::push(Json message, Clock::time_point now) {
    {
        std::lock_guard lock(lock_);
        // Only the newest event is considered for merging, so the order between different kinds is
        // kept: down, move A, move B, up becomes down, move B, up.
        std::string_view kind = kind_of(message);
        if (!events_.empty()) {
            std::string_view newest = kind_of(events_.back().message);
            if (kind == "touchMove" && newest == "touchMove") {
                // Frees a place as well, so a move after a move is accepted even by a full queue,
                // with its own time and geometry.
                events_.pop_back();
            } else if (kind == "text" && newest == "text" && join_text(events_.back(), message)) {
                available_.notify_one();
                return true;
            }
        }
        if (events_.size() >= kCapacity) return false;
        events_.push_back(Event{std::move(message), now});
    }
    available_.notify_one();
    return true;
}

std::optional<Event> Queue::take(std::chrono::milliseconds wait) {
    std::unique_lock lock(lock_);
    // Waits once, without a loop: a wake or a spurious wake-up returns no event early, and the
    // caller then checks the closed flag and comes back.
    if (events_.empty()) available_.wait_for(lock, wait);
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
}

void Queue::wake() {
    // Under the lock, so that a waiter between its check and its wait is not missed.
    std::lock_guard lock(lock_);
    available_.notify_all();
}

std::size_t Queue::size() {
    std::lock_guard lock(lock_);
    return events_.size();
}

void Control::hang_up() const {
    // Set before the shutdown, so that the worker whose call fails because of it finds the flag
    // and does not report a fault.
    hung_up->store(true);
    (void)::shutdown(rpc.socket(), SHUT_RDWR);
}

model::Result<void> control_loop(Control& control) {
    return Loop(control).run();
}

Recorder::Recorder(Flag closed, Dimensions dimensions, screen_daemon::Resources resources,
                   std::uint16_t video_port)
    : closed_(std::move(closed)),
      dimensions_(std::make_shared<Dimensions>(dimensions)),
      resources_(std::move(resources)),
      video_port_(video_port) {}

// Destroying a joinable std::thread would terminate the program, so the worker is joined here if
// stop has not been called. A repeated stop finds nothing left to do.
Recorder::~Recorder() {
    (void)stop();
}

model::Result<std::shared_ptr<Recorder>> Recorder::open(const Tool& tool, const std::string& target,
                                                        const Progress& progress,
                                                        const Settings& settings) {
    Tool session_tool = tool;
    // This flag becomes the session's closed flag, so closing the session also cancels its device
    // tool commands. A flag supplied by the caller is shared and gets set as well.
    if (!session_tool.cancel) session_tool.cancel = std::make_shared<std::atomic<bool>>(false);
    progress("正在连接设备…");
    auto resources = screen_daemon::Resources::open(session_tool, target);
    if (!resources) return std::unexpected(resources.error());
    progress("正在准备鼠标控制…");
    auto control = resources->control();
    if (!control) return std::unexpected(control.error());
    auto size = control->first.dimensions();
    if (!size) return std::unexpected(size.error());
    progress("正在连接手机画面…");
    auto video = resources->video();
    if (!video) return std::unexpected(video.error());

    auto help = session_tool.shell(target, "uitest uiInput help");
    // A failed help command is not fatal: the empty text is read instead, and the basic commands
    // are added in either case.
    auto capabilities = screen_input::capabilities(help ? *help : std::string());
    for (auto name : screen_input::kBasicCommands) capabilities.emplace(name);

    std::shared_ptr<Recorder> recorder(new Recorder(
        session_tool.cancel, Dimensions{1, size->first, size->second}, std::move(*resources), *video));
    auto loop = std::make_shared<Control>(Control{std::move(control->first), control->second,
                                                  session_tool, target, std::move(capabilities),
                                                  recorder->dimensions_lock_, recorder->dimensions_,
                                                  recorder->closed_, recorder->queue_, settings});
    try {
        std::lock_guard lock(recorder->worker_lock_);
        recorder->control_ = loop;
        // The thread holds the loop and the outcome but not the recorder, so it does not keep the
        // recorder alive and the destructor can join it.
        recorder->worker_ = std::thread([loop, outcome = recorder->outcome_] {
            auto result = control_loop(*loop);
            // Read before the store below, which would make each failure look like one that
            // followed a close.
            bool closed = loop->closed->load(std::memory_order_acquire);
            // A command cancelled, or a call hung up, by the session's own end is no cause of it.
            std::lock_guard outcome_lock(outcome->lock);
            if (!result && !(closed && (result.error().code == "operation.cancelled" ||
                                        loop->hung_up->load())))
                outcome->fault = result.error();
            loop->closed->store(true);
            outcome->ended = true;
            outcome->changed.notify_all();
        });
    } catch (const std::system_error& error) {
        // The recorder is released on this return, and its destructor closes the connections
        // already opened.
        return std::unexpected(model::Fault::io(error.code().value()));
    }
    return recorder;
}

model::Result<void> Recorder::push(Json message) {
    if (closed_->load(std::memory_order_acquire)) return std::unexpected(closed_fault());
    if (queue_->push(std::move(message), Clock::now())) return {};
    // A full queue ends the session. The worker sees the flag after its current event or wait; the
    // resources stay open until stop.
    closed_->store(true);
    return std::unexpected(
        model::Fault::make("screen.input_backlog", "手机控制响应过慢，请重新连接。"));
}

model::Result<void> Recorder::stop() {
    // The flag comes before the wake, so that the woken worker finds it set and does not wait
    // again.
    closed_->store(true);
    queue_->wake();
    {
        std::lock_guard lock(worker_lock_);
        if (control_ && worker_.joinable()) {
            // Half the budget is for the worker to end by itself, the rest for a lift over a fresh
            // connection. With 1000 ms, the hang-up comes at 500 and the last release has until
            // 1000. The deadline is stored first, since release_at_end reads it.
            const auto asked = Clock::now();
            const auto budget = control_->settings.last_release;
            control_->release_by->store((asked + budget).time_since_epoch().count());
            // A thread that does not end in time waits on a stalled agent.
            std::unique_lock ended(outcome_->lock);
            if (!outcome_->changed.wait_until(ended, asked + budget / 2,
                                              [&] { return outcome_->ended; }))
                control_->hang_up();
        }
        // The outcome lock is free again by now; the worker needs it to finish, and joining under
        // it would deadlock.
        if (worker_.joinable()) worker_.join();
        control_.reset();
    }
    std::optional<screen_daemon::Resources> taken;
    {
        std::lock_guard lock(resources_lock_);
        // Moved out under the lock and closed after it, so mark_ready and reconnect_video find no
        // resources instead of waiting for the close.
        if (resources_) taken.emplace(std::move(*resources_));
        resources_.reset();
    }
    if (!taken) return {};
    return taken->close();
}

Dimensions Recorder::dimensions() const {
    std::lock_guard lock(*dimensions_lock_);
    return *dimensions_;
}

void Recorder::mark_ready() {
    // Only the first call goes on, so the video choice is remembered at most once per session.
    if (ready_.exchange(true)) return;
    std::lock_guard lock(resources_lock_);
    if (resources_) (void)resources_->remember_video();
}

model::Result<std::uint16_t> Recorder::reconnect_video() {
    if (closed_->load(std::memory_order_acquire)) return std::unexpected(closed_fault());
    std::lock_guard lock(resources_lock_);
    // Looked at again under the lock, because stop may have taken the resources since the flag was
    // read.
    if (!resources_) return std::unexpected(closed_fault());
    return resources_->reconnect_video();
}

std::optional<model::Fault> Recorder::fault() const {
    // Empty while the worker runs and also after an end the session itself asked for, so an empty
    // result does not show that it is still running.
    std::lock_guard lock(outcome_->lock);
    return outcome_->fault;
}

}  // namespace hdc::screen_recorder
