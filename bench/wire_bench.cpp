// Requests per second through the real plug-in for a trivial request (an
// unknown method), one at a time and with 16 kept in flight, against a bare
// Unix-socket echo that reads each request frame and writes back a frame of the
// plug-in's response size. Both run in this process, one after the other; the
// ratio plugin/echo is printed.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brindle_host.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 2000;
constexpr int kSequential = 20000;
constexpr int kPipelined = 50000;
constexpr int kWindow = 16;
constexpr int kRounds = 3;  // the median round is printed

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

// Reads exactly `size` bytes; false on end of stream.
bool read_exact(int fd, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, buffer + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        if (n == 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_frame(int fd, std::string& body) {
    unsigned char header[4];
    if (!read_exact(fd, reinterpret_cast<char*>(header), 4)) return false;
    std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                    (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    body.resize(n);
    return read_exact(fd, body.data(), n);
}

// Request frames with fixed-width ids, so every request has the same size.
class Requests {
  public:
    Requests() {
        frame_ = brindle_host::frame(
            R"({"id":"r0000000","method":"bench","params":{},"service":"@self","type":"request","v":1})");
        digits_ = frame_.find("r0000000") + 1;
    }
    const std::string& next() {
        std::snprintf(digits_buffer_.data(), digits_buffer_.size(), "%07u", counter_++ % 10000000u);
        std::memcpy(frame_.data() + digits_, digits_buffer_.data(), 7);
        return frame_;
    }
    std::size_t body_size() const { return frame_.size() - 4; }

  private:
    std::string frame_;
    std::size_t digits_ = 0;
    std::array<char, 8> digits_buffer_{};
    unsigned counter_ = 0;
};

struct Tally {
    long refused = 0;  // answered "too many in flight"
    long busy = 0;     // answered "device busy"
    void count(const std::string& body) {
        if (body.find("too_many_in_flight") != std::string::npos) ++refused;
        if (body.find("device.busy") != std::string::npos) ++busy;
    }
};

// Requests per second for `total` round-trips with up to `window` in flight.
double run(int fd, Requests& requests, int total, int window, Tally& tally) {
    std::string body;
    auto start = Clock::now();
    int sent = 0, received = 0;
    while (sent < std::min(window, total)) {
        write_all(fd, requests.next());
        ++sent;
    }
    while (received < total) {
        if (!read_frame(fd, body)) throw std::runtime_error("peer closed the connection");
        tally.count(body);
        ++received;
        if (sent < total) {
            write_all(fd, requests.next());
            ++sent;
        }
    }
    std::chrono::duration<double> elapsed = Clock::now() - start;
    return total / elapsed.count();
}

double median_rate(int fd, Requests& requests, int total, int window, Tally& tally) {
    std::vector<double> rates;
    for (int i = 0; i < kRounds; ++i) rates.push_back(run(fd, requests, total, window, tally));
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

// The other end of a socket pair: answers each frame with `response`.
void echo(int fd, std::string response) {
    std::string frame = brindle_host::frame(response);
    std::string body;
    try {
        while (read_frame(fd, body)) write_all(fd, frame);
    } catch (const std::exception&) {
    }
    ::close(fd);
}

struct Figures {
    double sequential, pipelined;
    Tally tally;
};

}  // namespace

int main() {
    using namespace brindle_host;
    try {
        Requests requests;
        Figures plugin{}, bare{};
        std::string response;

        {
            Host host(Launch{.program = TAMSEL_CONNECTOR});
            host.handshake();
            int fd = host.connection();
            write_all(fd, requests.next());
            if (!read_frame(fd, response)) throw std::runtime_error("no response");
            Tally warmup;
            run(fd, requests, kWarmup, 1, warmup);
            plugin.sequential = median_rate(fd, requests, kSequential, 1, plugin.tally);
            plugin.pipelined = median_rate(fd, requests, kPipelined, kWindow, plugin.tally);
            host.send(Json{{"type", "shutdown"}, {"v", 1}});
            host.read_frame();
            host.close_socket();
            host.wait_exit();
        }
        {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                throw std::runtime_error("socketpair");
            std::thread peer(echo, pair[1], response);
            Tally warmup;
            run(pair[0], requests, kWarmup, 1, warmup);
            bare.sequential = median_rate(pair[0], requests, kSequential, 1, bare.tally);
            bare.pipelined = median_rate(pair[0], requests, kPipelined, kWindow, bare.tally);
            ::close(pair[0]);
            peer.join();
        }

        std::printf("frame bodies: request %zu bytes, response %zu bytes; median of %d rounds\n",
                    requests.body_size(), response.size(), kRounds);
        std::printf("%-22s %14s %14s %10s\n", "", "plugin req/s", "echo req/s", "ratio");
        std::printf("%-22s %14.0f %14.0f %10.4f\n", "sequential", plugin.sequential,
                    bare.sequential, plugin.sequential / bare.sequential);
        std::printf("%-22s %14.0f %14.0f %10.4f\n", "16 in flight", plugin.pipelined,
                    bare.pipelined, plugin.pipelined / bare.pipelined);
        std::printf("plugin answers refused as too many in flight: %ld, device busy: %ld\n",
                    plugin.tally.refused, plugin.tally.busy);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wire_bench: %s\n", e.what());
        return 1;
    }
}
