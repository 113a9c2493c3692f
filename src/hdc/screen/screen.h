// The in-panel screen: the host shows the phone's screen inside its own panel
// by polling JPEG frames as data URLs and sends taps, swipes, text and keys
// back. One session at a time around a JPEG capture stream, with ids, expiry
// after 15 s of silence, a control switch, freshness rules for input and the
// saving of the frame the host was last given.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/model.h"
#include "hdc/screen/input.h"
#include "hdc/screen/stream.h"
#include "hdc/tool.h"

namespace hdc::screen {

using Clock = screen_agent::Clock;

// The parameter records of the host methods, read strictly: every member
// required unless marked optional, numbers JSON integers within u64, no other
// member. Any failure is "request.invalid_params" "管理操作参数无效。".
struct Id {
    std::uint64_t session = 0;
    static model::Result<Id> from_json(const model::Json& value);
};

struct Control {
    std::uint64_t session = 0;
    bool enabled = false;
    std::optional<std::uint64_t> geometry;  // absent or null: none
    static model::Result<Control> from_json(const model::Json& value);
};

struct Event {
    std::uint64_t session = 0;
    std::uint64_t geometry = 0;
    std::uint64_t sequence = 0;
    screen_input::Input input;
    static model::Result<Event> from_json(const model::Json& value);
};

struct Save {
    std::uint64_t session = 0;
    std::filesystem::path directory;
    static model::Result<Save> from_json(const model::Json& value);
};

struct FrameRequest {
    std::uint64_t session = 0;
    std::uint64_t after = 0;
    static model::Result<FrameRequest> from_json(const model::Json& value);
};

// The last frame handed to the host.
struct Delivered {
    Clock::time_point handed_out;
    std::shared_ptr<const std::string> jpeg;
    std::uint64_t sequence = 0;
    std::uint64_t geometry = 0;
    std::uint64_t previous = 0;  // the last different frame handed out before it, 0 when none
    std::uint32_t width = 0, height = 0;  // the display size its coordinates refer to
};

struct Session {
    std::string target;
    std::filesystem::path tool_path;
    // Raised on expiry and on close; the cancel flag of the text inputs' tools.
    std::shared_ptr<std::atomic<bool>> stop;
    screen_input::Capabilities capabilities;
    std::optional<Delivered> delivered;
    std::shared_ptr<screen_agent::Stream> stream;
    std::uint64_t id = 0;
    Clock::time_point last_activity;
    bool control = false;
};

// All operations may run at once on the host's request threads. Lock order:
// `start_lock_` before `slot_lock_`; the other operations take only
// `slot_lock_`, which is never held while waiting for a frame, running a tool
// command, making a driver call or writing a file (it is held while a start
// stops an idle session's stream and while `Stream::current` is read).
class Screen {
  public:
    // The sessions folder of this user, the system clock.
    Screen();
    Screen(std::filesystem::path sessions, screen_agent::Now now);
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    model::Result<model::Json> start(const Tool& tool, const std::string& target);
    model::Result<model::Json> frame(std::uint64_t session, std::uint64_t after);
    model::Result<model::Json> input(const Event& event);
    model::Result<model::Json> control(const Control& control);
    model::Result<model::Json> save(const Save& save);
    // Closes the session with this id, or whatever session exists.
    model::Result<model::Json> close(std::optional<std::uint64_t> session);

  private:
    // The session named by `id` while it is live, its last activity set to
    // now; with `slot_lock_` held.
    model::Result<Session*> live(std::uint64_t id);

    const std::filesystem::path sessions_;
    const screen_agent::Now now_;
    std::mutex start_lock_;
    std::mutex slot_lock_;
    std::optional<Session> slot_;
    std::atomic<std::uint64_t> next_id_{0};
};

}  // namespace hdc::screen
