// Host frames as the plug-in reads them from its socket, one after another
// until the stream ends or a frame fails, and the params of each request
// through every strict record reader. The writer's serialisation of what was
// read runs too.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "strict_records.h"
#include "wire.h"

namespace {

// The input up to the first frame that declares more than 64 KiB beyond what
// the input still holds. The reader allocates a frame's declared length (up to
// 8 MiB) before it reads the body; inputs that do so on every run would make
// the fuzzer slow without reaching any new code.
std::size_t stream_length(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (size - at >= 4) {
        std::size_t length = std::size_t{data[at]} << 24 | std::size_t{data[at + 1]} << 16 |
                             std::size_t{data[at + 2]} << 8 | data[at + 3];
        if (length > size - at - 4 + 65536) return at;
        at += 4 + std::min(length, size - at - 4);
    }
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    size = stream_length(data, size);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    int buffer = 4 * 1024 * 1024;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    for (std::size_t sent = 0; sent < size;) {
        ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;  // the rest is cut off, as by a host that stopped sending
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
    for (;;) {
        auto message = wire::read(fds[1]);
        if (!message) break;
        (void)jsonio::dump(*message);
        auto type = message->find("type");
        if (type == message->end() || *type != "request") continue;
        auto params = message->find("params");
        fuzz::read_params(params != message->end() ? *params : nlohmann::json::object());
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
