#include "hdc/screen/agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace hdc::screen_agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kModule = "com.ohos.devicetest.pellixApiHelper";
constexpr int kConnectMs = 2000;
constexpr timeval kReadTimeout{2, 0};
constexpr timeval kWriteTimeout{1, 0};
constexpr auto kReplyDeadline = std::chrono::seconds(3);
constexpr std::size_t kReadChunk = 8192;

model::Fault connection_failed(const char* message) {
    return model::Fault::make("screen.connection_failed", message);
}

// Connects without blocking past `timeout_ms`; the socket is blocking afterwards.
os::Result<void> connect_within(int fd, const sockaddr_in& address, int timeout_ms) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(os::last_error());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(os::last_error());
        pollfd waiting{fd, POLLOUT, 0};
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::unexpected(os::Error{ETIMEDOUT});
            int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) return std::unexpected(os::last_error());
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return std::unexpected(os::last_error());
        if (error != 0) return std::unexpected(os::Error{error});
    }
    if (::fcntl(fd, F_SETFL, flags) != 0) return std::unexpected(os::last_error());
    return {};
}

os::Result<void> set_options(int fd) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadTimeout, sizeof kReadTimeout) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kWriteTimeout, sizeof kWriteTimeout) != 0)
        return std::unexpected(os::last_error());
    return {};
}

// A JSON integer written without sign, fraction or exponent, in 1 to 8192.
std::optional<std::uint32_t> side(const model::Json& reply, const char* name) {
    if (!reply.is_object()) return std::nullopt;
    auto member = reply.find(name);
    if (member == reply.end() || !member->is_number_unsigned()) return std::nullopt;
    auto value = member->get<std::uint64_t>();
    if (value < 1 || value > 8192) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

model::Result<model::Json> response(const model::Json& reply) {
    if (reply.is_object()) {
        if (auto exception = reply.find("exception");
            exception != reply.end() && !exception->is_null()) {
            std::string reason = "未知错误";
            if (exception->is_object())
                if (auto message = exception->find("message");
                    message != exception->end() && message->is_string())
                    reason = message->get<std::string>();
            return std::unexpected(
                model::Fault::make("screen.remote_error", "设备未能执行操作：" + reason));
        }
        if (auto result = reply.find("result"); result != reply.end()) return *result;
    }
    return std::unexpected(connection_failed("设备没有返回有效操作结果。"));
}

model::Fault io(const os::Error& error) {
    return model::Fault::make("screen.connection_failed", "投屏连接已中断：" + error.text());
}

model::Result<Rpc> Rpc::connect(std::uint16_t port) {
    os::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(io(os::last_error()));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (auto done = connect_within(fd.get(), address, kConnectMs); !done)
        return std::unexpected(io(done.error()));
    if (auto done = set_options(fd.get()); !done) return std::unexpected(io(done.error()));
    return Rpc(std::move(fd));
}

template <typename T>
model::Result<T> Rpc::fail(model::Fault fault) {
    if (fault.code != "screen.remote_error" && !shut_) {
        (void)::shutdown(stream_.get(), SHUT_RDWR);
        shut_ = true;
    }
    return std::unexpected(std::move(fault));
}

model::Result<void> Rpc::send(std::string_view method, const model::Json& params) {
    const std::uint32_t id = ++next_id_;
    const model::Json request{{"method", method},
                              {"module", kModule},
                              {"params", params},
                              {"request_id", std::to_string(id)}};
    const std::string frame = screen_protocol::request(request, id);
    std::size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = ::send(stream_.get(), frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail<void>(io(os::last_error()));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

model::Result<model::Json> Rpc::await_reply() {
    const auto deadline = Clock::now() + kReplyDeadline;
    char chunk[kReadChunk];
    for (;;) {
        auto packet = decoder_.next();
        if (!packet) return fail<model::Json>(packet.error());
        if (*packet) {
            if (auto* reply = std::get_if<model::Json>(&**packet)) {
                auto outcome = response(*reply);
                if (!outcome) return fail<model::Json>(outcome.error());
                return outcome;
            }
            return fail<model::Json>(connection_failed("控制通道返回了意外画面。"));
        }
        if (Clock::now() > deadline) return fail<model::Json>(connection_failed("手机控制响应超时。"));
        ssize_t n = ::recv(stream_.get(), chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail<model::Json>(io(os::last_error()));
        }
        if (n == 0) return fail<model::Json>(connection_failed("手机已关闭投屏连接。"));
        if (decoder_.size() + static_cast<std::size_t>(n) > screen_protocol::kMaxBuffer)
            return fail<model::Json>(screen_protocol::invalid_stream());
        decoder_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
}

model::Result<model::Json> Rpc::call(std::string_view method, const model::Json& params) {
    if (auto sent = send(method, params); !sent) return std::unexpected(sent.error());
    return await_reply();
}

model::Result<model::Json> Rpc::driver(std::string_view api, const model::Json& args) {
    return call("callPellixApi", {{"api", api},
                                  {"args", args},
                                  {"message_type", "pellix"},
                                  {"this", driver_ref}});
}

model::Result<void> Rpc::create_driver() {
    driver_ref = "Driver#0";
    auto result = driver("Driver.create", model::Json::array());
    if (!result) return std::unexpected(result.error());
    if (!result->is_string()) return std::unexpected(connection_failed("设备未能启动控制组件。"));
    const auto& reference = result->get_ref<const std::string&>();
    if (reference.size() < 7 || reference.size() > 63 || !reference.starts_with("Driver#"))
        return std::unexpected(connection_failed("设备未能启动控制组件。"));
    driver_ref = reference;
    return {};
}

model::Result<std::pair<std::uint32_t, std::uint32_t>> Rpc::dimensions() {
    auto result = driver("Driver.getDisplaySize", model::Json::array());
    if (!result) return std::unexpected(result.error());
    auto width = side(*result, "x");
    auto height = side(*result, "y");
    if (!width || !height) return std::unexpected(connection_failed("设备屏幕尺寸无效。"));
    return std::pair{*width, *height};
}

model::Result<model::Json> Rpc::gesture(std::string_view api, std::uint32_t x, std::uint32_t y) {
    if (auto sent = send_gesture(api, x, y); !sent) return std::unexpected(sent.error());
    return await_reply();
}

model::Result<void> Rpc::send_gesture(std::string_view api, std::uint32_t x, std::uint32_t y) {
    return send("Gestures", {{"api", api}, {"args", {{"x", x}, {"y", y}}}});
}

model::Result<void> Rpc::stop_capture() {
    return send("Captures", {{"api", "stopCaptureScreen"}, {"args", model::Json::object()}});
}

}  // namespace hdc::screen_agent
