/*
 * Runs a viewer process that shows a phone's screen, one per Window. Window::open starts the
 * viewer with pipes on its input and output, plus two threads: the session thread opens the
 * recorder and streams video through FrameSink into the Pipe, while the reader thread turns the
 * viewer's event lines into calls on the recorder. Both share a Session, whose closed flag lets
 * either side end the other and which keeps the first fault unless a later one replaces it.
 * Closing sets that flag first, then ends the viewer, joins the threads and closes the pipe last.
 */
#include "hdc/screen/window.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <system_error>
#include <utility>

#include "base/record.h"
#include "base/text.h"

namespace hdc::screen_window {

namespace {

using Json = model::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxLine = 16384;  // an event line with its line feed
// The longest text sent to the viewer in a message. Escaped in JSON, a byte
// takes at most six, so a record stays far inside the viewer's 65,536-byte
// limit on its JSON text.
constexpr std::size_t kMaxText = 4096;
// The 256 bytes are for the rest of the record around the text: 4096 * 6 + 256 = 24,832.
static_assert(kMaxText * 6 + 256 <= 65536);

model::Fault invalid_params() {
    return model::Fault::make("request.invalid_params", "管理操作参数无效。");
}

model::Fault window_closed() {
    return model::Fault::make("screen.window_closed", "投屏窗口已关闭。");
}

model::Fault window_failed(const std::string& error) {
    return model::Fault::make("screen.window_failed", "无法打开投屏窗口：" + error);
}

// At most kMaxText bytes, cut at a character boundary.
std::string capped(std::string_view text) {
    if (text.size() <= kMaxText) return std::string(text);
    // The ellipsis takes three bytes in UTF-8, so at most 4093 bytes of text stay. If the first
    // byte cut is a continuation byte, the loop steps back to the start of its character: in a
    // text of three-byte characters, 4093 falls inside the one starting at 4092, and the result is
    // 4092 + 3 = 4095 bytes.
    std::size_t end = kMaxText - 3;  // room for the ellipsis
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "…";
}

Json text_message(std::string_view kind, std::string_view text) {
    return Json{{"kind", kind}, {"message", capped(text)}};
}

// The view need not end in a null byte, so its length goes along as the precision.
void log_line(std::string_view line) {
    std::fprintf(stderr, "screen window: %.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

// The pipe and the flag are held by reference and must outlive the sink.
FrameSink::FrameSink(std::function<screen_recorder::Dimensions()> dimensions, Pipe& pipe,
                     const std::atomic<bool>& closed, Now now)
    : dimensions_(std::move(dimensions)), pipe_(pipe), closed_(closed), now_(std::move(now)) {}

// Sends one access unit with the figures the viewer shows. The rate covers the units of the last
// second, this one included, with `bytes_` kept as the running sum of the sizes in `samples_`.
model::Result<void> FrameSink::operator()(std::string_view unit) {
    ++sequence_;
    auto now = now_();
    samples_.emplace_back(now, unit.size());
    bytes_ += unit.size();
    // The newest sample stays whatever the clock says, and one exactly a second old still counts.
    while (samples_.size() > 1 && now - samples_.front().first > 1s) {
        bytes_ -= samples_.front().second;
        samples_.pop_front();
    }
    auto d = dimensions_();
    // The capture sizes are halves rounded up: a width of 1081 gives 1081 - 540 = 541. As the
    // window is one second, its bytes convert directly to a rate: 250,000 bytes give 2.0.
    Json frame{{"sequence", sequence_},
               {"geometry", d.geometry},
               {"width", d.width},
               {"height", d.height},
               {"captureWidth", d.width - d.width / 2},
               {"captureHeight", d.height - d.height / 2},
               {"receivedFps", samples_.size()},
               {"mbps", static_cast<double>(bytes_) * 8 / 1'000'000}};
    // Once the flag is set the pipe drops the unit and reports success, so a close does not look
    // like a failed write.
    return pipe_.send(Json{{"kind", "video"}, {"frame", std::move(frame)}}, unit, &closed_);
}

namespace {

// The device side of a session, on its own thread.
void run_session(Tool tool, const std::string& target, const std::shared_ptr<Session>& session,
                 const std::shared_ptr<Pipe>& pipe, const Settings& settings) {
    auto progress = [&](std::string_view text) { session->progress(*pipe, text); };
    auto opened = screen_recorder::Recorder::open(tool, target, progress, settings.recorder);
    model::Result<void> result;
    std::shared_ptr<screen_recorder::Recorder> recorder;
    if (!opened) {
        result = std::unexpected(opened.error());
    } else {
        recorder = *opened;
        // Published before streaming starts, because the reader thread drops events until it finds
        // a recorder here.
        session->set_recorder(recorder);
        // The session may have been closed while the recorder was opening. The stream is then
        // skipped, but the recorder is still stopped below.
        if (!session->closed()->load(std::memory_order_acquire)) {
            progress("等待手机画面…");
            result = receive(*recorder, *pipe, settings.video);
        }
    }
    // A cancelled command, or a write to a viewer that has gone, follows from
    // the session's end; it is not its cause.
    if (!result && result.error().code != "operation.cancelled" &&
        !(pipe->broken() && result.error().code == "file.io_error"))
        session->record(result.error());
    if (recorder) {
        // Stopped first: once the control thread is joined its fault is final.
        auto stopped = recorder->stop();
        // `record` keeps the first fault, so the order here ranks them: the stream's, then the
        // recorder's own, then that of stopping it.
        if (auto fault = recorder->fault()) session->record(*fault);
        if (!stopped) {
            // Kept apart as well, since `close` returns this fault to its caller even when an
            // earlier one is the session's error.
            session->set_close_error(stopped.error());
            session->record(stopped.error());
        }
    }
    // Set after the faults are recorded: when the session ends by itself here, a status that shows
    // it inactive finds its error too. The report passes no flag to the pipe, so it still goes out
    // after the close.
    session->closed()->store(true);
    session->report(*pipe);
}

// What one event line asks for; false when reading should stop.
bool handle_line(Session& session, std::string_view line) {
    if (!text::valid_utf8(line)) return false;
    Json event = Json::parse(line, nullptr, false);
    // Text that is not JSON ends the reading, and with it the session; an empty line counts as
    // such. Valid JSON of an unexpected shape or name is merely ignored.
    if (event.is_discarded()) return false;
    auto recorder = session.recorder();
    if (!recorder || !event.is_object()) return true;
    auto name = event.find("event");
    if (name == event.end() || !name->is_string()) return true;
    const auto& kind = name->get_ref<const std::string&>();
    if (kind == "input") {
        // `kind` refers into `event`, so it must not be read after this move.
        if (auto pushed = recorder->push(std::move(event)); !pushed) {
            // Refused because the session has ended: that end has its own cause.
            if (pushed.error().code != "screen.closed") session.replace_error(pushed.error());
            return false;
        }
    } else if (kind == "presented") {
        recorder->mark_ready();
    } else if (kind == "decoderError") {
        // The streaming loop reads and clears this flag on its next turn, so several errors before
        // then lead to one request.
        recorder->keyframe_requested().store(true);
    }
    return true;
}

// The viewer's event lines, until its output ends, becomes unreadable, or
// `stop` is set (by `close`, once the viewer has ended).
void read_events(const std::shared_ptr<Session>& session, os::Fd out,
                 const std::shared_ptr<std::atomic<bool>>& stop) {
    std::string line;
    bool skipping = false;  // inside an over-long line, up to its line feed
    char buffer[kReadBuffer];
    for (bool reading = true; reading && !stop->load(std::memory_order_acquire);) {
        pollfd ready{out.get(), POLLIN, 0};
        // The 100 ms limit lets the loop look at `stop` even when the viewer's output stays open
        // and silent.
        int polled = ::poll(&ready, 1, 100);
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) continue;
        ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // an error, or the end (a last line without its line feed is dropped)
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (reading && !chunk.empty()) {
            auto newline = chunk.find('\n');
            auto piece = chunk.substr(0, newline);
            // Without a line feed the piece is the whole chunk, and nothing is left of it.
            chunk.remove_prefix(newline == std::string_view::npos ? chunk.size() : newline + 1);
            if (!skipping) line.append(piece);
            // The line feed is not in `line` but counts towards the limit: 16,383 bytes pass,
            // 16,384 do not. Checking after each piece bounds the buffer at 16,383 + 8192 bytes,
            // however long the viewer's line is.
            if (!skipping && line.size() >= kMaxLine) {
                // One line too long is the viewer's slip, not the end of the
                // session: it is left out and reading goes on after it.
                log_line("skipped an event line over 16,384 bytes");
                skipping = true;
                line.clear();
            }
            // The line goes on in the next read; what was gathered stays in `line`.
            if (newline == std::string_view::npos) break;
            // This line feed ends the over-long line, so the next piece starts a fresh one.
            if (skipping) {
                skipping = false;
                continue;
            }
            reading = handle_line(*session, line);
            line.clear();
        }
    }
    // However reading ended, the session cannot go on without the viewer's events, so the session
    // thread is told to finish.
    session->closed()->store(true);
}

// The viewer program beside the running executable, or the configured one.
model::Result<std::filesystem::path> viewer_program(const Settings& settings) {
    std::filesystem::path program;
    if (settings.viewer) {
        program = *settings.viewer;
    } else {
        auto self = os::executable_path();
        if (!self) return std::unexpected(model::Fault::io(self.error().number));
        program = std::filesystem::path(*self).parent_path() / "tamsel-screen";
    }
    // A path that cannot be examined gives false here, the same as a missing file, rather than an
    // exception.
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(program, ignored))
        return std::unexpected(
            model::Fault::make("screen.viewer_missing",
                               "投屏组件不完整，请更新或重新安装 Tamsel Connector。"));
    return program;
}

}  // namespace

// Takes either a list, ["target"] or ["target", "name"], or an object with "target" and an
// optional "name". Extra items, unknown keys and values that do not read as strings give the
// invalid-parameters fault.
model::Result<Open> Open::parse(const Json& params) {
    auto text = [](const Json& value) -> model::Result<std::string> {
        auto read = record::string(value);
        if (!read) return std::unexpected(invalid_params());
        return *read;
    };
    Open open;
    if (params.is_array()) {
        if (params.empty() || params.size() > 2) return std::unexpected(invalid_params());
        auto target = text(params[0]);
        if (!target) return std::unexpected(target.error());
        open.target = *target;
        if (params.size() == 2) {
            auto name = text(params[1]);
            if (!name) return std::unexpected(name.error());
            open.name = *name;
        }
        return open;
    }
    if (!params.is_object() || !params.contains("target")) return std::unexpected(invalid_params());
    for (const auto& [key, value] : params.items()) {
        if (key != "target" && key != "name") return std::unexpected(invalid_params());
        auto read = text(value);
        if (!read) return std::unexpected(read.error());
        (key == "target" ? open.target : open.name) = *read;
    }
    return open;
}

Pipe::Pipe(os::Fd stdin, std::chrono::milliseconds deadline)
    : stdin_(std::move(stdin)), deadline_(deadline) {}

// Writes one whole record under the lock, so records from different threads never mix. The
// deadline covers the record as a whole, not each write, and is looked at only when the pipe is
// full.
model::Result<void> Pipe::send(const Json& message, std::string_view payload,
                               const std::atomic<bool>* unless) {
    // Invalid UTF-8 is replaced, where the default handler would throw.
    std::string json = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    // JSON length and payload length, u32 big-endian each, then both parts.
    std::string record;
    record.reserve(8 + json.size() + payload.size());
    // A length of 300 is written as the bytes 0, 0, 1, 44.
    for (std::size_t length : {json.size(), payload.size()})
        for (int shift : {24, 16, 8, 0}) record.push_back(static_cast<char>(length >> shift));
    record.append(json);
    record.append(payload);

    std::lock_guard lock(lock_);
    // Tested with the lock held, so a unit that waited behind another record is dropped if the
    // close came meanwhile.
    if (unless && unless->load(std::memory_order_acquire)) return {};
    // After a partly written record the viewer would take the next one for the rest of it, so
    // nothing more may be sent.
    if (!stdin_ || torn_) return std::unexpected(window_closed());
    // A viewer that let one record's time pass is not waited for again: a
    // stop's "close" and the last "error" then cost nothing.
    auto deadline = Clock::now() + (stalled_ ? std::chrono::milliseconds(0) : deadline_);
    std::size_t written = 0;
    auto fail = [&](model::Fault fault) -> model::Result<void> {
        // A failure before the first byte leaves the stream whole, and later records may still be
        // tried.
        torn_ = written > 0;
        return std::unexpected(std::move(fault));
    };
    while (written < record.size()) {
        ssize_t n = ::write(stdin_.get(), record.data() + written, record.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return fail(window_closed());
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (Clock::now() >= deadline) {
                stalled_ = true;
                return fail(model::Fault::io(error));
            }
            std::this_thread::sleep_for(2ms);
            continue;
        }
        // `run_session` reads this to tell a viewer that has gone from other write errors. The
        // write returns EPIPE only while SIGPIPE is ignored or blocked.
        if (error == EPIPE) broken_.store(true);
        return fail(model::Fault::io(error));
    }
    stalled_ = false;
    return {};
}

// Waits for a record being written; later sends get the window-closed fault.
void Pipe::close() {
    std::lock_guard lock(lock_);
    stdin_.reset();
}

Session::Session(Flag closed) : closed_(std::move(closed)) {}

// Each part is read under its own lock, so the phase and the error may come from slightly
// different moments.
Json Session::status(const std::string& target) const {
    auto current = recorder();
    Json status{{"active", !closed_->load(std::memory_order_acquire)},
                {"target", target},
                {"ready", current && current->ready()}};
    {
        std::lock_guard lock(phase_lock_);
        status["phase"] = phase_;
    }
    auto fault = error();
    status["error"] = fault ? fault->to_json() : Json(nullptr);
    return status;
}

// The phase is stored first and a failed send is ignored, so `status` shows it even when the
// viewer does not get it.
void Session::progress(Pipe& pipe, std::string_view text) {
    {
        std::lock_guard lock(phase_lock_);
        phase_ = text;
    }
    (void)pipe.send(text_message("progress", text));
}

// Returns a shared pointer of its own, which keeps the recorder alive while the caller uses it
// outside the lock.
std::shared_ptr<screen_recorder::Recorder> Session::recorder() const {
    std::lock_guard lock(recorder_lock_);
    return recorder_;
}

void Session::set_recorder(std::shared_ptr<screen_recorder::Recorder> recorder) {
    std::lock_guard lock(recorder_lock_);
    recorder_ = std::move(recorder);
}

void Session::record(const model::Fault& fault) {
    std::lock_guard lock(error_lock_);
    if (!error_) error_ = fault;
}

// For a refused input, which takes the place of whatever fault was there.
void Session::replace_error(const model::Fault& fault) {
    std::lock_guard lock(error_lock_);
    error_ = fault;
}

void Session::set_close_error(const model::Fault& fault) {
    std::lock_guard lock(close_error_lock_);
    close_error_ = fault;
}

std::optional<model::Fault> Session::close_error() const {
    std::lock_guard lock(close_error_lock_);
    return close_error_;
}

std::optional<model::Fault> Session::error() const {
    std::lock_guard lock(error_lock_);
    return error_;
}

// The error lock is held during the write, so the message sent is still the session's error when
// it goes out. No code holding the pipe's lock may call `record` or `error`, or the two locks
// could deadlock.
void Session::report(Pipe& pipe) {
    // The pipe's lock nests inside the error lock.
    std::lock_guard lock(error_lock_);
    if (error_) (void)pipe.send(text_message("error", error_->message));
}

// Cleans up a start that failed half-way. A viewer whose threads were joined or moved elsewhere
// returns at once.
Viewer::~Viewer() {
    // Without threads nothing waits on the child: `child` kills and reaps it.
    if (!thread.joinable() && !reader.joinable()) return;
    if (session) session->closed()->store(true);
    // The child goes before the joins: its death ends the output the reader waits on and fails a
    // write the session thread may be stuck in.
    if (child.pid() > 0) {
        child.kill_group();
        (void)child.wait();
    }
    if (stop_reading) stop_reading->store(true);
    if (thread.joinable()) thread.join();
    if (reader.joinable()) reader.join();
}

// Takes the viewer over and ends it in full before returning, even on a fault. A failed check of
// the child is returned in preference to the fault of stopping the recorder.
model::Result<void> close(Viewer viewer, std::chrono::milliseconds grace) {
    viewer.session->closed()->store(true);
    (void)viewer.pipe->send(Json{{"kind", "close"}});
    std::optional<model::Fault> failure;
    // The grace starts after the "close" message was sent or given up, so the time of that write
    // comes on top.
    auto start = Clock::now();
    for (;;) {
        auto ended = viewer.child.ended();
        if (!ended) {
            failure = model::Fault::io(ended.error().number);
            viewer.child.kill_group();
            break;
        }
        if (*ended) break;
        if (Clock::now() - start >= grace) {
            viewer.child.kill_group();
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    (void)viewer.child.wait();
    // The viewer has ended: its output ends too, unless something it started
    // holds it open, which the flag covers.
    viewer.stop_reading->store(true);
    if (viewer.thread.joinable()) viewer.thread.join();
    if (viewer.reader.joinable()) viewer.reader.join();
    // Last, because the session thread may send until it is joined.
    viewer.pipe->close();
    if (failure) return std::unexpected(*failure);
    if (auto fault = viewer.session->close_error()) return std::unexpected(*fault);
    return {};
}

// Blocks until the stream ends, so the sink and the lambdas can live on this stack. std::ref hands
// over this very sink instead of a copy.
model::Result<void> receive(screen_recorder::Recorder& recorder, Pipe& pipe,
                            const screen_video::Settings& settings) {
    FrameSink sink([&] { return recorder.dimensions(); }, pipe, *recorder.closed());
    return screen_video::receive_with_reconnects(
        recorder.video_port(), *recorder.closed(), recorder.keyframe_requested(),
        [&] { return recorder.reconnect_video(); }, std::ref(sink), settings);
}

Window::Window(Settings settings) : settings_(std::move(settings)) {}

Window::~Window() {
    (void)stop();
}

model::Result<Json> Window::open(Tool tool, const Open& open) {
    if (auto valid = Tool::check_target(open.target); !valid) return std::unexpected(valid.error());
    // Held to the end, through closing an old viewer as well, so `stop` and `status` wait for an
    // `open` in progress.
    std::lock_guard lock(lock_);
    if (viewer_) {
        // A viewer counts as running only if its session is open and its process alive. It is then
        // brought to the front for the same target and refuses another; otherwise it is closed and
        // replaced.
        if (!viewer_->session->closed()->load(std::memory_order_acquire)) {
            auto ended = viewer_->child.ended();
            if (!ended) return std::unexpected(model::Fault::io(ended.error().number));
            if (!*ended) {
                if (viewer_->target != open.target)
                    return std::unexpected(model::Fault::make(
                        "screen.active", "已有投屏连接正在使用这台设备，请先停止该连接。"));
                if (auto sent = viewer_->pipe->send(Json{{"kind", "focus"}}); !sent)
                    return std::unexpected(sent.error());
                return viewer_->session->status(viewer_->target);
            }
        }
        // The slot is emptied before closing, so if that fails the next `open` starts afresh.
        Viewer old = std::move(*viewer_);
        viewer_.reset();
        if (auto closed = close(std::move(old), settings_.close_grace); !closed)
            return std::unexpected(closed.error());
    }

    auto program = viewer_program(settings_);
    if (!program) return std::unexpected(program.error());
    auto input = os::make_pipe();
    if (!input) return std::unexpected(window_failed(input.error().text()));
    auto output = os::make_pipe();
    if (!output) return std::unexpected(window_failed(output.error().text()));
    os::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null) return std::unexpected(window_failed(os::last_error().text()));
    std::string title = text::trim(open.name).empty() ? std::string("Tamsel") : open.name;
    auto child = os::Child::spawn(program->string(), {title}, output->write.get(), null.get(),
                                  input->read.get());
    if (!child) return std::unexpected(window_failed(child.error().text()));
    // The viewer's ends are closed on this side. Were the write end kept, the reader would never
    // see the end of the output; were the read end kept, writes to a viewer that has gone would
    // not fail with EPIPE.
    input->read.reset();
    output->write.reset();

    Viewer viewer(std::move(*child));
    using FailStart = Settings::FailStart;
    // The deadline in `Pipe::send` needs EAGAIN from a full pipe; a blocking write could wait
    // without limit.
    auto nonblocking = settings_.fail_start == FailStart::nonblocking
                           ? os::Result<void>(std::unexpected(os::Error{EBADF}))
                           : os::set_nonblocking(input->write.get());
    if (!nonblocking) return std::unexpected(window_failed(nonblocking.error().text()));
    viewer.pipe = std::make_shared<Pipe>(std::move(input->write), settings_.write_deadline);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    viewer.session = std::make_shared<Session>(closed);
    viewer.target = open.target;
    viewer.stop_reading = std::make_shared<std::atomic<bool>>(false);
    // The same flag cancels the commands the session runs, which is why `run_session` does not
    // record "operation.cancelled".
    tool.cancel = closed;
    try {
        auto no_thread = [&](FailStart step) {
            if (settings_.fail_start == step)
                throw std::system_error(EAGAIN, std::generic_category());
        };
        no_thread(FailStart::reader);
        viewer.reader = std::thread(read_events, viewer.session, std::move(output->read),
                                    viewer.stop_reading);
        no_thread(FailStart::session);
        // The thread gets copies and shared pointers, so it depends on neither this call's locals
        // nor the Window.
        viewer.thread = std::thread(
            [tool = std::move(tool), target = open.target, session = viewer.session,
             pipe = viewer.pipe, settings = settings_] {
                run_session(tool, target, session, pipe, settings);
            });
    } catch (const std::system_error& error) {
        // The viewer's destructor joins a thread that started; its child's own
        // destructor kills the viewer's group and reaps it.
        return std::unexpected(window_failed(os::Error{error.code().value()}.text()));
    }
    auto status = viewer.session->status(viewer.target);
    viewer_.emplace(std::move(viewer));
    return status;
}

// With no viewer the answer is the same, so stopping twice is no fault. If closing fails, the
// viewer has still been given up.
model::Result<Json> Window::stop() {
    std::lock_guard lock(lock_);
    if (viewer_) {
        Viewer viewer = std::move(*viewer_);
        viewer_.reset();
        if (auto closed = close(std::move(viewer), settings_.close_grace); !closed)
            return std::unexpected(closed.error());
    }
    return Json{{"active", false}};
}

// A session that ended by itself stays here until the next `open` or `stop`, so its error can
// still be read.
Json Window::status() {
    std::lock_guard lock(lock_);
    if (!viewer_) return Json{{"active", false}};
    return viewer_->session->status(viewer_->target);
}

}  // namespace hdc::screen_window
