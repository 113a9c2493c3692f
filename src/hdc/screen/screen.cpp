/*
 * Runs a single screen session for a polling host, keeping it in one slot that is checked before
 * input reaches the device. `start` fills the slot, `frame` notes which picture the host was
 * given, and `control` and `input` are judged against that note, so the order is a frame first,
 * then control on, then input. Frame waits, driver calls and shell commands work on copies taken
 * from the slot, with its lock released, so the session can end meanwhile. An expired session is
 * merely marked as stopped and stays in the slot until `close` or a later `start` stops its
 * stream.
 */
#include "hdc/screen/screen.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "base/os.h"
#include "base/record.h"
#include "hdc/screen/lease.h"

namespace hdc::screen {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = model::Json;

// At exactly 15 s of silence `live` still accepts the session, while `start` may already replace
// it.
constexpr auto kIdleLimit = 15s;
// Counted from the moment the frame was handed out, not from its capture; handing out the same
// frame again starts the 3 s anew.
constexpr auto kFreshFor = 3s;

model::Fault fault(const char* code, std::string message) {
    return model::Fault::make(code, std::move(message));
}

model::Fault unreadable() {
    return fault("request.invalid_params", "管理操作参数无效。");
}

model::Fault closed() {
    return fault("screen.closed", "投屏已停止，请重新开始。");
}

model::Fault stale_frame() {
    return fault("screen.stale_frame", "画面已变化，请等待新画面后再操作。");
}

// Has the same code as `stale_frame`, so a host can tell the two apart by the message alone.
model::Fault stale_geometry() {
    return fault("screen.stale_frame", "画面方向已变化，请等待新画面后启用控制。");
}

// "data:image/jpeg;base64," and the standard Base64 text of RFC 4648 (with its
// padding) of the image, encoded straight into the one string.
std::string data_url(std::string_view jpeg) {
    constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
    std::string url;
    // Base64 takes four characters for every started group of three bytes: 4 bytes give (4 + 2) /
    // 3 = 2 groups, so 8 characters after the prefix.
    url.resize_and_overwrite(kPrefix.size() + 4 * ((jpeg.size() + 2) / 3),
                             [&](char* out, std::size_t) {
                                 kPrefix.copy(out, kPrefix.size());
                                 // The count returned leaves out the NUL that EVP_EncodeBlock
                                 // writes after the text; that byte falls on the string's own
                                 // terminator.
                                 const int n = EVP_EncodeBlock(
                                     reinterpret_cast<unsigned char*>(out + kPrefix.size()),
                                     reinterpret_cast<const unsigned char*>(jpeg.data()),
                                     static_cast<int>(jpeg.size()));
                                 return kPrefix.size() + static_cast<std::size_t>(n);
                             });
    return url;
}

model::Result<std::uint64_t> u64(const Json* value) {
    auto number = record::u64(*value);
    if (!number) return std::unexpected(unreadable());
    return *number;
}

}  // namespace

model::Result<Id> Id::from_json(const Json& value) {
    // The result is indexed in the order of the names given here, so a changed name list needs
    // changed indexes below; the other readers work the same way.
    auto members = record::members(value, {"session"});
    if (!members) return std::unexpected(unreadable());
    auto session = u64((*members)[0]);
    if (!session) return std::unexpected(session.error());
    return Id{*session};
}

model::Result<Control> Control::from_json(const Json& value) {
    // `record::members` accepts no name outside its list, so the optional member has to be looked
    // for first to choose the list.
    const bool with_geometry = value.is_object() && value.contains("geometry");
    auto members = with_geometry ? record::members(value, {"session", "enabled", "geometry"})
                                 : record::members(value, {"session", "enabled"});
    if (!members) return std::unexpected(unreadable());
    auto session = u64((*members)[0]);
    auto enabled = record::boolean(*(*members)[1]);
    if (!session || !enabled) return std::unexpected(unreadable());
    Control control{*session, *enabled, std::nullopt};
    // An explicit null counts as absent: {"session": 1, "enabled": true, "geometry": null} is
    // accepted and leaves `geometry` empty.
    if (with_geometry && !(*members)[2]->is_null()) {
        auto geometry = u64((*members)[2]);
        if (!geometry) return std::unexpected(unreadable());
        control.geometry = *geometry;
    }
    return control;
}

model::Result<Event> Event::from_json(const Json& value) {
    auto members = record::members(value, {"session", "geometry", "sequence", "input"});
    if (!members) return std::unexpected(unreadable());
    auto session = u64((*members)[0]);
    auto geometry = u64((*members)[1]);
    auto sequence = u64((*members)[2]);
    if (!session || !geometry || !sequence) return std::unexpected(unreadable());
    auto input = screen_input::Input::from_json(*(*members)[3]);
    // The input's own fault is passed on, unlike the other members, whose failures all become the
    // general parameter fault.
    if (!input) return std::unexpected(input.error());
    return Event{*session, *geometry, *sequence, std::move(*input)};
}

model::Result<Save> Save::from_json(const Json& value) {
    auto members = record::members(value, {"session", "directory"});
    if (!members) return std::unexpected(unreadable());
    auto session = u64((*members)[0]);
    // Just the type is checked here; whether the path is absolute and names a directory is decided
    // in `save`.
    auto directory = record::string(*(*members)[1]);
    if (!session || !directory) return std::unexpected(unreadable());
    return Save{*session, fs::path(*directory)};
}

model::Result<FrameRequest> FrameRequest::from_json(const Json& value) {
    auto members = record::members(value, {"session", "after"});
    if (!members) return std::unexpected(unreadable());
    auto session = u64((*members)[0]);
    // The sequence of the frame the host already has. Sequences start at 1, so 0 asks for whatever
    // frame there is.
    auto after = u64((*members)[1]);
    if (!session || !after) return std::unexpected(unreadable());
    return FrameRequest{*session, *after};
}

Screen::Screen() : Screen(screen_lease::sessions_folder(), Clock::now) {}

// The same clock goes on to the stream, whose receive times `frame` subtracts from this clock's
// time to get a frame's age.
Screen::Screen(fs::path sessions, screen_agent::Now now)
    : sessions_(std::move(sessions)), now_(std::move(now)) {}

// The pointer leads into `slot_`, so it must not be used after `slot_lock_` is released. A wrong
// id, an empty slot and a stopped session give the same answer, "screen.closed".
model::Result<Session*> Screen::live(std::uint64_t id) {
    if (!slot_ || slot_->id != id || slot_->stop->load(std::memory_order_acquire))
        return std::unexpected(closed());
    const auto now = now_();
    // The first call after the limit reports the expiry; later ones find the flag raised and get
    // "screen.closed". With the last activity at 10 s, a call at 25 s renews the session and one
    // just after that ends it.
    if (now - slot_->last_activity > kIdleLimit) {
        slot_->control = false;
        slot_->stop->store(true, std::memory_order_release);
        return std::unexpected(fault("screen.expired", "投屏连接已暂停过久，请重新开始。"));
    }
    slot_->last_activity = now;
    return &*slot_;
}

model::Result<Json> Screen::start(const Tool& tool, const std::string& target) {
    // Held to the end, so a second `start` or a `close` waits until this one has filled the slot
    // or failed. `slot_lock_` is not held while the stream opens, so other operations are answered
    // meanwhile.
    std::lock_guard start(start_lock_);
    if (auto valid = Tool::check_target(target); !valid) return std::unexpected(valid.error());
    {
        std::lock_guard slot(slot_lock_);
        if (slot_) {
            if (now_() - slot_->last_activity < kIdleLimit)
                return std::unexpected(fault("screen.active", "请先停止当前投屏。"));
            // The slot is emptied before the old stream is stopped: if that stop fails, this start
            // fails with it, but the next one finds a free slot.
            Session idle = std::move(*slot_);
            slot_.reset();
            idle.stop->store(true, std::memory_order_release);
            if (auto stopped = idle.stream->stop(); !stopped)
                return std::unexpected(stopped.error());
        }
    }
    if (auto connected = tool.connected(target); !connected)
        return std::unexpected(connected.error());
    auto help = tool.shell(target, "uitest uiInput help");
    // A help text that cannot be read does not end the start: it counts as empty, and the basic
    // commands are added in both cases.
    screen_input::Capabilities capabilities = screen_input::capabilities(help ? *help : "");
    for (auto name : screen_input::kBasicCommands) capabilities.emplace(name);

    auto opened = screen_agent::Stream::open(tool, target, sessions_, now_);
    if (!opened) return std::unexpected(opened.error());
    std::shared_ptr<screen_agent::Stream> stream = std::move(*opened);
    // `fetch_add` returns the old value, so the first session gets id 1. Each opened stream uses
    // up a new id, which keeps requests for an earlier session from reaching this one.
    const std::uint64_t id = next_id_.fetch_add(1) + 1;
    // The cancel flag may have been raised during the opening. This is the sole reference to the
    // stream, so dropping it runs the destructor, which stops the capture before the answer goes
    // out.
    if (tool.cancel && tool.cancel->load(std::memory_order_acquire)) {
        stream.reset();
        return std::unexpected(closed());
    }
    // Copied for the answer before the set itself is moved into the session.
    Json names = Json::array();
    for (const auto& name : capabilities) names.push_back(name);
    {
        std::lock_guard slot(slot_lock_);
        // The values stand in the member order of `Session`. The stop flag is a new one, apart
        // from `tool.cancel`; no frame is delivered yet and control starts off.
        slot_ = Session{target,
                        tool.path,
                        std::make_shared<std::atomic<bool>>(false),
                        std::move(capabilities),
                        std::nullopt,
                        std::move(stream),
                        id,
                        now_(),
                        false};
    }
    return Json{{"session", id},
                {"target", target},
                {"inputCapabilities", std::move(names)},
                {"control", false},
                {"mode", "pellix-stream"}};
}

model::Result<Json> Screen::frame(std::uint64_t id, std::uint64_t after) {
    std::shared_ptr<screen_agent::Stream> stream;
    {
        std::lock_guard slot(slot_lock_);
        auto session = live(id);
        if (!session) return std::unexpected(session.error());
        // This reference keeps the stream object alive during the wait below, even if `close`
        // empties the slot meanwhile.
        stream = (*session)->stream;
    }
    auto delivery = stream->frame(after);
    // A stream that cannot deliver ends the session. Passing the id to `close` keeps a newer
    // session untouched, and the host gets the stream's fault whatever `close` answers.
    if (!delivery) {
        (void)close(id);
        return std::unexpected(delivery.error());
    }
    const screen_agent::Frame& frame = delivery->frame;
    Json result;
    {
        std::unique_lock slot(slot_lock_);
        auto session = live(id);
        if (!session) {
            // `close` takes `start_lock_` and then `slot_lock_`, so calling it with the slot still
            // locked would deadlock.
            slot.unlock();
            (void)close(id);
            return std::unexpected(session.error());
        }
        Session& s = **session;
        std::uint64_t previous = 0;
        bool rotated = false;
        if (s.delivered) {
            // Handing out frame 7 after frame 5 makes 5 the previous one; handing out 7 again
            // keeps 5 instead of naming 7 as its own predecessor.
            previous = s.delivered->sequence != frame.sequence ? s.delivered->sequence
                                                                : s.delivered->previous;
            // Positions chosen on the old picture mean something else now, so control goes off and
            // the host must switch it on again with the new geometry.
            if (s.delivered->geometry != frame.geometry) {
                s.control = false;
                rotated = true;
            }
        }
        const auto now = now_();
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - frame.received);
        // The capture sides are half the display rounded up, 1081 giving 1081 - 540 = 541; the
        // image sides may be larger through padding. `unchanged` means the wait brought nothing
        // newer than `after`, and the picture is then left out.
        result = Json{{"session", id},
                      {"sequence", frame.sequence},
                      {"geometry", frame.geometry},
                      {"width", frame.width},
                      {"height", frame.height},
                      {"imageWidth", frame.image_width},
                      {"imageHeight", frame.image_height},
                      {"captureWidth", frame.width - frame.width / 2},
                      {"captureHeight", frame.height - frame.height / 2},
                      {"frameAgeMs", std::max<std::int64_t>(0, age.count())},
                      {"receivedFps", delivery->fps},
                      {"mbps", delivery->mbps},
                      {"control", s.control},
                      {"rotated", rotated},
                      {"unchanged", frame.sequence == after}};
        // Recorded for an unchanged frame too, which renews the time that `input` measures
        // freshness from.
        s.delivered = Delivered{now,           frame.jpeg,  frame.sequence, frame.geometry,
                                previous,      frame.width, frame.height};
    }
    // Encoded outside the lock; the bytes are shared and never change.
    if (frame.sequence != after) result["dataUrl"] = data_url(*frame.jpeg);
    return result;
}

// Checks the event and copies what its execution needs under the lock, then executes it without
// the lock, so a slow device does not hold up other requests.
model::Result<Json> Screen::input(const Event& event) {
    std::string line;
    Tool runner;
    std::string target;
    std::shared_ptr<screen_agent::Stream> stream;
    {
        std::lock_guard slot(slot_lock_);
        auto live_session = live(event.session);
        if (!live_session) return std::unexpected(live_session.error());
        Session& s = **live_session;
        if (!s.control) return std::unexpected(fault("screen.read_only", "请先启用控制。"));
        if (!s.delivered) return std::unexpected(closed());
        const Delivered& shown = *s.delivered;
        if (event.geometry != shown.geometry) return std::unexpected(stale_frame());
        // The stream may already hold a rotated frame that the host has not been given, so
        // matching the delivered geometry alone is not enough.
        auto current = s.stream->current();
        if (!current) return std::unexpected(current.error());
        if (current->geometry != shown.geometry) return std::unexpected(stale_frame());
        // The host may have acted on the picture before the last one: with 7 delivered after 5,
        // both pass and 6 does not. Zero is refused separately because `previous` is 0 when there
        // is none.
        if (event.sequence == 0 ||
            (event.sequence != shown.sequence && event.sequence != shown.previous))
            return std::unexpected(stale_frame());
        if (now_() - shown.handed_out > kFreshFor) return std::unexpected(stale_frame());
        // Built even for an event that then goes through the driver, so a refusal here stops both
        // kinds.
        auto command = event.input.command(shown.width, shown.height, s.capabilities);
        if (!command) return std::unexpected(command.error());
        line = std::move(*command);
        // With the session's stop flag as its cancel flag, the command can be cancelled by
        // `close`.
        runner = Tool{s.tool_path, s.stop};
        target = s.target;
        stream = s.stream;
    }
    model::Result<void> executed;
    if (auto call = event.input.rpc()) {
        auto reply = stream->driver(call->method, call->arguments);
        if (!reply) executed = std::unexpected(reply.error());
    } else {
        auto output = runner.shell(target, line);
        if (!output) executed = std::unexpected(output.error());
    }
    if (executed) return Json{{"executed", true}};

    // A failed execution leaves control off.
    std::lock_guard slot(slot_lock_);
    // The session may have been closed or replaced during the execution; a newer one must not lose
    // its control.
    if (slot_ && slot_->id == event.session && !slot_->stop->load(std::memory_order_acquire)) {
        const auto now = now_();
        // The expiry rule of `live`, but without returning early, so that control goes off in both
        // cases.
        if (now - slot_->last_activity > kIdleLimit)
            slot_->stop->store(true, std::memory_order_release);
        else
            slot_->last_activity = now;
        slot_->control = false;
    }
    return std::unexpected(executed.error());
}

model::Result<Json> Screen::control(const Control& control) {
    std::lock_guard slot(slot_lock_);
    auto session = live(control.session);
    if (!session) return std::unexpected(session.error());
    Session& s = **session;
    if (!control.enabled) {
        s.control = false;
    } else if (!s.delivered) {
        // With no frame delivered, a request without a geometry came too early, while one that
        // names a geometry refers to a picture this session has not handed out.
        if (!control.geometry)
            return std::unexpected(
                fault("screen.not_ready", "先等待手机画面，并确认设备开放输入能力。"));
        return std::unexpected(stale_geometry());
    } else {
        // Compared with the delivered frame, not the newest: the host must name the orientation it
        // was shown.
        if (!control.geometry || *control.geometry != s.delivered->geometry)
            return std::unexpected(stale_geometry());
        s.control = true;
    }
    return Json{{"control", s.control}};
}

model::Result<Json> Screen::save(const Save& save) {
    std::shared_ptr<const std::string> jpeg;
    {
        std::lock_guard slot(slot_lock_);
        auto session = live(save.session);
        if (!session) return std::unexpected(session.error());
        if (!(*session)->delivered)
            return std::unexpected(fault("screen.not_ready", "请等待手机画面后再保存。"));
        // The shared bytes stay the same while later frames are delivered, so the writing below
        // needs no lock.
        jpeg = (*session)->delivered->jpeg;
    }
    std::error_code error;
    if (!os::whole_path(save.directory.native()) || !save.directory.is_absolute() ||
        !fs::is_directory(save.directory, error))
        return std::unexpected(fault("file.invalid_directory", "请选择保存画面的目录。"));
    char resolved[PATH_MAX];
    if (!::realpath(save.directory.c_str(), resolved)) return std::unexpected(model::Fault::io(errno));
    const fs::path folder(resolved);
    // The temporary file and the rename both go through this descriptor, so they stay in one
    // directory even if its path is renamed meanwhile.
    os::Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return std::unexpected(model::Fault::io(errno));

    // Written complete under a hidden name, then published without replacing anything.
    auto file = os::Temporary::file(directory.get(), ".tmp", "", 0600, true);
    if (!file) return std::unexpected(model::Fault::io(file.error().number));
    if (auto written = os::write_all(file->fd().get(), *jpeg); !written)
        return std::unexpected(model::Fault::io(written.error().number));
    // Flushed before the rename, so that after a crash the final name does not stand for missing
    // content.
    if (auto flushed = os::flush(file->fd().get()); !flushed)
        return std::unexpected(model::Fault::io(flushed.error().number));
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string name = "tamsel-screen-" + std::to_string(std::max<std::int64_t>(0, millis)) + ".jpg";
    // Two saves in the same millisecond get the same name; the second then fails instead of
    // replacing the first picture.
    if (auto published = os::rename_exclusive(directory.get(), file->name(), directory.get(), name);
        !published)
        return std::unexpected(fault("file.save_failed", published.error().text()));
    file->keep();
    // Makes the new name itself durable. A failure here is reported although the picture already
    // has its final name.
    if (auto flushed = os::flush(directory.get()); !flushed)
        return std::unexpected(model::Fault::io(flushed.error().number));
    return Json{{"path", (folder / name).string()}, {"bytes", jpeg->size()}};
}

// An empty slot counts as success even with an id, so closing twice does no harm; an id that
// differs from the present session's is refused.
model::Result<Json> Screen::close(std::optional<std::uint64_t> id) {
    std::lock_guard start(start_lock_);
    std::optional<Session> taken;
    {
        std::lock_guard slot(slot_lock_);
        if (id && slot_ && slot_->id != *id) return std::unexpected(closed());
        // Taken out under the lock but stopped after it, because stopping waits for the capture
        // thread. Other requests get "screen.closed" at once.
        taken.swap(slot_);
    }
    if (taken) {
        taken->stop->store(true, std::memory_order_release);
        auto stopped = taken->stream->stop();
        taken.reset();
        // The session is gone by now even when its clean-up failed; the fault just tells the host
        // about it.
        if (!stopped) return std::unexpected(stopped.error());
    }
    return Json{{"stopped", true}};
}

}  // namespace hdc::screen
