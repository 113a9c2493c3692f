/*
 * Opens a JPEG capture stream on a phone and keeps its newest frame ready for callers.
 * `Stream::open` takes the lease, starts the agent, forwards a port and makes two connections
 * through it, one for control calls and one for images. The capture thread then owns the device
 * session; it checks each image against the display size and publishes it in the shared state,
 * where `frame` waits. A fault takes the same path: it is stored, the stop flag is raised and the
 * waiters wake. Frame requests keep the stream alive, and `stop` hangs up the connections, joins
 * the thread and returns its clean-up fault.
 */
#include "hdc/screen/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <variant>

#include "base/os.h"
#include "hdc/screen/daemon.h"
#include "hdc/screen/discovery.h"
#include "hdc/screen/lease.h"
#include "hdc/screen/protocol.h"

namespace hdc::screen_agent {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Real = std::chrono::steady_clock;

constexpr std::uint64_t kSendSeconds = 10;
constexpr std::uint64_t kStartSeconds = 5;
constexpr std::uint64_t kForwardSeconds = 3;
constexpr auto kConnectFor = 5s;
constexpr auto kConnectPause = 100ms;
// Bounds each read to 100 ms, so that the capture loop gets back to its stop, idle and size checks
// while no image arrives.
constexpr timeval kCaptureReadTimeout{0, 100000};
constexpr std::size_t kReadChunk = 65536;
// Counted from the last call of `Stream::frame`; `current` and `driver` do not renew it.
constexpr auto kIdleLimit = 15s;
constexpr auto kSizeCheckEvery = 1s;
constexpr auto kRateWindow = 1s;
// An image that does not fit the display is dropped while the mismatch is
// younger than this: after a rotation the agent may report the new size while
// images of the old orientation are still on their way.
constexpr auto kMismatchGrace = 2s;
constexpr auto kFirstFrameWait = 6s;
// When it passes without a newer image, `frame` hands out the latest one again instead of failing.
constexpr auto kNextFrameWait = 1100ms;
constexpr std::uint32_t kMaxSide = 8192;

model::Fault connection_failed(std::string message) {
    return model::Fault::make("screen.connection_failed", std::move(message));
}

// A missing flag counts as not raised.
bool raised(const std::shared_ptr<std::atomic<bool>>& flag) {
    return flag && flag->load(std::memory_order_acquire);
}

// Writes the stream agent into a new "brindle-screen-XXXXXX.so" in the
// temporary folder, pushes it to the phone and starts a daemon of it. The
// session names the agent as soon as the file exists; the local file is gone
// when this returns.
model::Result<void> start_agent(DeviceSession& session) {
    auto file = screen_daemon::ComponentFile::write(screen_daemon::stream_agent().payload);
    if (!file) return std::unexpected(file.error());
    const std::string name = file->name();
    session.agent = name;
    auto sent = session.tool.run({"-t", session.device, "file", "send", file->path().string(),
                                  std::string(kDeviceFolder) + name},
                                 kSendSeconds);
    if (!sent) return std::unexpected(sent.error());
    // The daemon is given the bare name; the file was sent to `kDeviceFolder` under that same
    // name.
    auto started = session.tool.run(
        {"-t", session.device, "shell", "uitest start-daemon singleness --extension-name " + name},
        kStartSeconds);
    if (!started) return std::unexpected(started.error());
    return {};
}

// A free local port: bound to 127.0.0.1 port 0, read back, released.
model::Result<std::uint16_t> free_port() {
    os::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::unexpected(io(os::last_error()));
    // The zeroed port makes `bind` choose a free one, and `getsockname` then overwrites the
    // structure with the number chosen.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(io(os::last_error()));
    return ntohs(address.sin_port);
}

// Forwards `port` to the agent socket. The lease records the forward before it
// is asked for, so that a crash in between leaves it recorded for the next
// lease to remove. A request that fails clears the record again, unless the
// tool lists the forward all the same: then the session removes it on close.
model::Result<void> forward(DeviceSession& session, std::uint16_t port) {
    const std::string local = "tcp:" + std::to_string(port);
    if (auto recorded = session.lease.record(local); !recorded)
        return std::unexpected(recorded.error());
    auto made = session.tool.run(
        {"-t", session.device, "fport", local, std::string(screen_lease::kAgentSocket)},
        kForwardSeconds);
    if (!made) {
        // The request may have failed after the forward was made, so the tool's list decides. If
        // the list cannot be read either, the record stays, since the forward may exist.
        auto live = screen_lease::forwards_socket(session.tool, session.device,
                                                  screen_lease::kAgentSocket);
        if (live && std::find(live->begin(), live->end(), local) != live->end())
            session.forward = local;
        else if (live)
            (void)session.lease.record(std::nullopt);
        return std::unexpected(made.error());
    }
    session.forward = local;
    return {};
}

// The control connection with the driver the agent created, tried for up to
// 5 s while the agent comes up.
model::Result<Rpc> connect_control(std::uint16_t port,
                                   const std::shared_ptr<std::atomic<bool>>& cancel) {
    const auto started = Real::now();
    for (;;) {
        // Looked at once per attempt, so a cancel takes effect after the attempt under way.
        if (raised(cancel)) return std::unexpected(connection_failed("投屏连接已取消。"));
        model::Fault last;
        auto rpc = Rpc::connect(port);
        if (rpc) {
            // The reference for the creating call itself; the driver named in the reply replaces
            // it below.
            rpc->driver_ref = "Driver#0";
            auto created = rpc->driver("Driver.create", model::Json::array());
            if (created) {
                // The type is tested first because `get_ref` throws on anything but a string. The
                // prefix alone has 7 characters, so "Driver#" is the shortest reply accepted. A
                // reply of another form ends the attempts at once, while a failed call is tried
                // again.
                const bool valid = created->is_string() &&
                                   created->get_ref<const std::string&>().size() >= 7 &&
                                   created->get_ref<const std::string&>().size() <= 63 &&
                                   created->get_ref<const std::string&>().starts_with("Driver#");
                if (!valid)
                    return std::unexpected(connection_failed("设备未能启动投屏控制组件。"));
                rpc->driver_ref = created->get<std::string>();
                return std::move(*rpc);
            }
            last = created.error();
        } else {
            last = rpc.error();
        }
        // Tested after a failure, so there is at least one attempt, and the last fault is the one
        // reported. An attempt begun just before the limit may end after it.
        if (Real::now() - started >= kConnectFor) return std::unexpected(last);
        std::this_thread::sleep_for(kConnectPause);
    }
}

// The capture connection, capturing at half size.
model::Result<Rpc> connect_capture(std::uint16_t port) {
    auto rpc = Rpc::connect(port);
    if (!rpc) return rpc;
    model::Json params{{"api", "startCaptureScreen"},
                       {"args", {{"options", {{"displayId", 0}, {"scale", 0.5}}}}}};
    // The reply is not awaited here: it arrives among the images, and the capture loop checks it.
    if (auto sent = rpc->send("Captures", params); !sent) return std::unexpected(sent.error());
    if (::setsockopt(rpc->socket(), SOL_SOCKET, SO_RCVTIMEO, &kCaptureReadTimeout,
                     sizeof kCaptureReadTimeout) != 0)
        return std::unexpected(io(os::last_error()));
    return rpc;
}

// The half size of one display side: ⌈W/2⌉ or that rounded up to 16.
bool fits_side(std::uint32_t image, std::uint32_t display) {
    // For a side of 1080 the half is 540 and the padded size (540 + 15) / 16 * 16 = 544, so both
    // 540 and 544 fit. An odd side rounds up: 1081 gives 541.
    const std::uint32_t half = display - display / 2;
    return image == half || image == (half + 15) / 16 * 16;
}

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Everything the capture thread owns.
class Capture {
  public:
    Capture(DeviceSession session, std::shared_ptr<Control> control,
            std::shared_ptr<Shared> shared, Size display,
            std::shared_ptr<std::atomic<bool>> cancel, Now now)
        : session_(std::move(session)),
          control_(std::move(control)),
          shared_(std::move(shared)),
          display_(display),
          cancel_(std::move(cancel)),
          now_(std::move(now)),
          jpeg_(tjInitDecompress()) {}
    // The decompressor handle is freed in the destructor, so a copy would free it twice.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() {
        if (jpeg_) tjDestroy(jpeg_);
    }

    void run();

  private:
    // Returns success just when the stream is ending; the idle limit and a hang-up by the phone
    // come back as faults.
    model::Result<void> loop();
    // Publishes one image. Success also covers an image that was dropped, because of a young
    // mismatch or because the stream is ending.
    model::Result<void> take(std::string image);
    // Reads the display size again on the control connection.
    model::Result<void> reread();
    // The stream is stopping or its tool's cancel flag is raised.
    bool ending() const;

    DeviceSession session_;
    std::shared_ptr<Control> control_;
    std::shared_ptr<Shared> shared_;
    // Used by the capture thread alone once it runs; other threads see the size through the
    // published frames.
    Size display_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    // The caller's clock, for the idle limit, the receive times and the rates; the size checks and
    // the mismatch use the real clock.
    Now now_;
    tjhandle jpeg_;
    screen_protocol::Decoder decoder_;
    // Starts at the construction because `open` has just read the size.
    Real::time_point size_checked_ = Real::now();
    // When the present run of images that do not fit began; empty after one that fits.
    std::optional<Real::time_point> mismatch_since_;
};

void Capture::run() {
    // The thread's whole life: capture, publish how it ended, hang up, then clean up the phone. A
    // raised cancel flag ends the loop without a fault, so later calls just hear that the stream
    // has ended.
    auto ended = loop();
    {
        std::lock_guard lock(shared_->lock);
        // A call that failed because `stop` hung up the connections did not end the capture.
        if (!ended && !shared_->stop.load(std::memory_order_acquire))
            shared_->state.error = ended.error();
        // Raised in the same locked section as the fault, so that a waiter which sees the stream
        // stopped also sees why.
        shared_->stop.store(true);
    }
    shared_->changed.notify_all();
    (void)control_->capture.stop_capture();
    (void)::shutdown(control_->capture.socket(), SHUT_RDWR);
    // Without the lock: a driver call waiting on the agent fails at once.
    (void)::shutdown(control_->rpc.socket(), SHUT_RDWR);
    // Runs without the lock, so callers already get their answers during the clean-up. Its fault
    // is kept apart from the capture's and is returned by `stop`.
    auto closed = session_.close();
    if (!closed) {
        std::lock_guard lock(shared_->lock);
        shared_->state.close_error = closed.error();
    }
}

bool Capture::ending() const {
    return shared_->stop.load(std::memory_order_acquire) || raised(cancel_);
}

model::Result<void> Capture::reread() {
    // Shared with `Stream::driver`: the two threads take turns on the one connection, so this may
    // wait for an input call to finish.
    std::lock_guard lock(control_->lock);
    auto size = control_->rpc.dimensions();
    if (!size) return std::unexpected(size.error());
    display_ = *size;
    return {};
}

model::Result<void> Capture::loop() {
    std::string chunk(kReadChunk, '\0');
    for (;;) {
        if (ending()) return {};
        {
            std::lock_guard lock(shared_->lock);
            // Without this check a host that disappeared without closing would leave the capture
            // running on the phone.
            if (now_() - shared_->state.last_request > kIdleLimit)
                return std::unexpected(connection_failed("投屏窗口已停止响应，连接已关闭。"));
        }
        // Notices a display change even while the image size stays the same. The time is set after
        // the call, so a slow answer is followed by a full pause.
        if (Real::now() - size_checked_ >= kSizeCheckEvery) {
            if (auto read = reread(); !read) return read;
            size_checked_ = Real::now();
        }
        ssize_t n = ::recv(control_->capture.socket(), chunk.data(), chunk.size(), 0);
        if (n < 0) {
            // A read timeout or an interrupting signal just means another round; other errors end
            // the stream.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ETIMEDOUT && errno != EINTR)
                return std::unexpected(io(os::last_error()));
        } else if (n == 0) {
            return std::unexpected(connection_failed("手机已断开投屏连接。"));
        } else {
            // Checked before appending, so the decoder is not given more than its limit.
            if (decoder_.size() + static_cast<std::size_t>(n) > screen_protocol::kMaxBuffer)
                return std::unexpected(screen_protocol::invalid_stream());
            decoder_.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            // One read may hold many images, each of which may need a size
            // read: a stop waits for one agent call at most.
            for (;;) {
                if (ending()) return {};
                // Three outcomes: a fault for bytes that make no valid stream, nothing when the
                // next packet is still incomplete, or one packet.
                auto packet = decoder_.next();
                if (!packet) return std::unexpected(packet.error());
                if (!*packet) break;
                // A reply, such as the one to the start of the capture; a refusal in it ends the
                // stream.
                if (auto* reply = std::get_if<model::Json>(&**packet)) {
                    if (auto outcome = response(*reply); !outcome)
                        return std::unexpected(outcome.error());
                } else if (auto taken = take(std::move(std::get<screen_protocol::Jpeg>(**packet).bytes));
                           !taken) {
                    return taken;
                }
            }
        }
    }
}

model::Result<void> Capture::take(std::string image) {
    int w = 0, h = 0, subsampling = 0, colours = 0;
    // Reads the header alone; the pixels are not decoded here. A decompressor that could not be
    // created ends the stream in the same way as a bad image.
    if (!jpeg_ ||
        tjDecompressHeader3(jpeg_, reinterpret_cast<const unsigned char*>(image.data()),
                            image.size(), &w, &h, &subsampling, &colours) != 0)
        return std::unexpected(connection_failed("设备返回了无效 JPEG 画面。"));
    // Bounded while still signed, before the conversion and the size arithmetic below.
    if (w < 1 || h < 1 || w > static_cast<int>(kMaxSide) || h > static_cast<int>(kMaxSide))
        return std::unexpected(connection_failed("画面尺寸超过支持范围。"));
    const auto width = static_cast<std::uint32_t>(w);
    const auto height = static_cast<std::uint32_t>(h);

    bool reread_now = false;
    {
        std::optional<Size> before;
        {
            // Copied out so that the lock is free during the size read, which waits for the agent.
            std::lock_guard lock(shared_->lock);
            if (shared_->state.latest)
                before = Size{shared_->state.latest->image_width, shared_->state.latest->image_height};
        }
        // A new image size suggests a rotation, so the display size is read at once instead of at
        // the next regular check.
        if (before && *before != Size{width, height}) {
            if (ending()) return {};
            if (auto read = reread(); !read) return read;
            reread_now = true;
        }
    }
    if (!fits(width, height, display_.first, display_.second)) {
        // One size read per image: the one just made already counts.
        if (!reread_now) {
            if (ending()) return {};
            if (auto read = reread(); !read) return read;
        }
        if (!fits(width, height, display_.first, display_.second)) {
            // With the display now 2340×1080, a late 540×1170 image does not fit and is dropped.
            // If the first misfit came at 0 s, one at 1.9 s is still dropped and one at 2 s ends
            // the stream, unless a fitting image came between them.
            const auto seen = Real::now();
            if (!mismatch_since_) mismatch_since_ = seen;
            if (seen - *mismatch_since_ < kMismatchGrace) return {};
            return std::unexpected(connection_failed(
                "手机画面与屏幕尺寸不一致：画面 " + std::to_string(width) + "×" +
                std::to_string(height) + "，屏幕 " + std::to_string(display_.first) + "×" +
                std::to_string(display_.second) + "。请重新开始投屏。"));
        }
    }
    mismatch_since_.reset();

    // Taken before the image is moved away in the next step.
    const std::uint64_t bytes = image.size();
    // Frames share these constant bytes, so copying a frame for a caller does not copy the
    // picture.
    auto jpeg = std::make_shared<const std::string>(std::move(image));
    {
        std::lock_guard lock(shared_->lock);
        State& state = shared_->state;
        const auto now = now_();
        // The first frame has sequence 1 and geometry 1, which leaves 0 free to mean no frame.
        Frame frame{now, std::move(jpeg), 1, 1, display_.first, display_.second, width, height};
        if (state.latest) {
            frame.sequence = state.latest->sequence + 1;
            // Follows the display size, not the image size: turning 1080×2340 into 2340×1080
            // raises it by one, while a change from 540 to 544 through padding does not.
            frame.geometry = state.latest->geometry +
                             (Size{state.latest->width, state.latest->height} != display_ ? 1 : 0);
        }
        state.frame_samples.push_back(now);
        state.byte_samples.emplace_back(now, bytes);
        // Keeps the sample lists to about one second of images; `frame` filters them again,
        // because time passes after the last image.
        while (!state.frame_samples.empty() && now - state.frame_samples.front() > kRateWindow)
            state.frame_samples.pop_front();
        while (!state.byte_samples.empty() && now - state.byte_samples.front().first > kRateWindow)
            state.byte_samples.pop_front();
        state.latest = std::move(frame);
    }
    shared_->changed.notify_all();
    return {};
}

}  // namespace

bool fits(std::uint32_t image_width, std::uint32_t image_height, std::uint32_t width,
          std::uint32_t height) {
    // The sides are judged separately, so one may be padded and the other not.
    return fits_side(image_width, width) && fits_side(image_height, height);
}

model::Result<std::unique_ptr<Stream>> Stream::open(const Tool& tool, std::string_view device_id,
                                                    const fs::path& sessions, Now now) {
    const std::string device(device_id);
    // The lease comes before everything else, since the steps below look for and end agents on the
    // phone.
    auto lease = screen_lease::Lease::acquire(sessions, tool, device);
    if (!lease) return std::unexpected(lease.error());
    auto own = existing_agents(tool, device);
    if (!own) return std::unexpected(own.error());
    auto live = screen_lease::forwards_socket(tool, device, screen_lease::kAgentSocket);
    if (!live) return std::unexpected(live.error());
    // A forward still in place means the agent socket is in use, so this must come before
    // `end_stale`, which would otherwise end agents behind a live stream.
    if (!live->empty()) return std::unexpected(screen_lease::active());
    if (auto ended = end_stale(tool, device, *own); !ended) return std::unexpected(ended.error());

    // From here on a failure drops the session, which removes what it holds.
    DeviceSession session(tool, device, std::move(*lease));
    if (auto started = start_agent(session); !started) return std::unexpected(started.error());
    auto port = free_port();
    if (!port) return std::unexpected(port.error());
    if (auto forwarded = forward(session, *port); !forwarded)
        return std::unexpected(forwarded.error());
    // Connected first because it retries while the agent comes up; the capture connection is tried
    // once.
    auto rpc = connect_control(*port, tool.cancel);
    if (!rpc) return std::unexpected(rpc.error());
    auto display = rpc->dimensions();
    if (!display) return std::unexpected(display.error());
    auto capture = connect_capture(*port);
    if (!capture) return std::unexpected(capture.error());

    auto shared = std::make_shared<Shared>();
    // Starts the idle limit now; with a default time the thread could end before the first
    // request.
    shared->state.last_request = now();
    auto control = std::make_shared<Control>(std::move(*rpc), std::move(*capture));
    // The device session moves to the capture thread here, and with it the duty to clean up the
    // phone.
    auto worker = std::make_unique<Capture>(std::move(session), control, shared, *display,
                                            tool.cancel, now);
    std::unique_ptr<Stream> stream(new Stream(shared, control, now));
    try {
        // The thread's function owns the `Capture`, so the device session is also released when
        // the thread cannot be started.
        stream->worker_.emplace([worker = std::move(worker)] { worker->run(); });
    } catch (const std::system_error& error) {
        return std::unexpected(model::Fault::io(error.code().value()));
    }
    return stream;
}

// Drops the clean-up fault; a caller who needs it calls `stop` first, after which this second stop
// finds no thread to join.
Stream::~Stream() {
    (void)stop();
}

model::Result<Delivery> Stream::frame(std::uint64_t after) {
    std::unique_lock lock(shared_->lock);
    State& state = shared_->state;
    // Noted before the wait, so the idle limit runs from the request, not from its answer.
    state.last_request = now_();
    const auto deadline = Real::now() + (state.latest ? kNextFrameWait : kFirstFrameWait);
    shared_->changed.wait_until(lock, deadline, [&] {
        // `after` may also lie beyond the latest sequence; the wait then runs to its deadline and
        // the latest frame is returned.
        return state.error || shared_->stop.load(std::memory_order_acquire) ||
               (state.latest && state.latest->sequence > after);
    });
    // Tested before the stop flag: a failed capture sets both, and the specific fault says more.
    if (state.error) return std::unexpected(*state.error);
    if (shared_->stop.load(std::memory_order_acquire))
        return std::unexpected(connection_failed("投屏连接已结束，请重新开始。"));
    if (!state.latest)
        return std::unexpected(connection_failed("手机没有返回画面，请解锁手机并检查 USB 调试授权。"));
    const auto now = now_();
    Delivery delivery{*state.latest};
    // Images received within the last second, so the count itself is the rate: 24 samples give 24.
    for (auto at : state.frame_samples)
        if (now - at < kRateWindow) delivery.fps += 1;
    std::uint64_t bytes = 0;
    for (const auto& [at, n] : state.byte_samples)
        if (now - at < kRateWindow) bytes += n;
    // Megabits in that same second: 500,000 bytes × 8 / 1,000,000 = 4.0.
    delivery.mbps = static_cast<double>(bytes) * 8 / 1'000'000;
    return delivery;
}

// Answers at once from the shared state, without waiting for an image.
model::Result<Frame> Stream::current() {
    std::lock_guard lock(shared_->lock);
    const State& state = shared_->state;
    if (state.error) return std::unexpected(*state.error);
    if (shared_->stop.load(std::memory_order_acquire))
        return std::unexpected(connection_failed("投屏连接已结束。"));
    if (state.latest) return *state.latest;
    return std::unexpected(connection_failed("请等待手机画面。"));
}

model::Result<model::Json> Stream::driver(std::string_view api, const model::Json& args) {
    // Refuses calls before the first frame and after the end. The state lock is free again when
    // the control lock is taken, so a slow agent does not block `frame`.
    if (auto frame = current(); !frame) return std::unexpected(frame.error());
    std::lock_guard lock(control_->lock);
    return control_->rpc.driver(api, args);
}

// Shuts the sockets down without closing them, so the descriptors stay valid for threads still
// using them. The capture side is shut for reading alone, which leaves its sending direction open
// for the `stop_capture` that `run` calls afterwards.
void Control::hang_up() const {
    (void)::shutdown(capture.socket(), SHUT_RD);
    (void)::shutdown(rpc.socket(), SHUT_RDWR);
}

model::Result<void> Stream::stop() {
    {
        std::lock_guard lock(shared_->lock);
        // Raised under the lock, so a waiter in `frame` cannot test its condition, miss the change
        // and then sleep through the wake-up.
        shared_->stop.store(true, std::memory_order_seq_cst);
    }
    shared_->changed.notify_all();
    // Before the wait: the capture thread may be held by a call to a stalled agent.
    control_->hang_up();
    {
        // Held during the join, so a second caller waits here until the thread has ended and then
        // finds `worker_` empty.
        std::lock_guard lock(worker_lock_);
        if (worker_) {
            if (worker_->joinable()) worker_->join();
            worker_.reset();
        }
    }
    std::lock_guard lock(shared_->lock);
    // Set before the thread ended, so it is complete after the join, and repeated calls return the
    // same fault.
    if (shared_->state.close_error) return std::unexpected(*shared_->state.close_error);
    return {};
}

}  // namespace hdc::screen_agent
