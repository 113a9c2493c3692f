// A simulated UI-test agent: an extension library for the `uitest` stand-in
// that serves the agent's framed JSON RPC and the raw JPEG capture stream on
// the abstract socket "uitest_socket".
//
// Its behaviour comes from the member "agent" of $TAMSEL_FAKE_PHONE/phone.json,
// read again for every request (every member optional):
//   "driver"    the result of "Driver.create" (default "Driver#1")
//   "display"   the result of "Driver.getDisplaySize" (default {"x":1260,"y":2720}),
//               or an array of results given one per call, the last one repeated
//   "capture"   {"files": [Mac paths of JPEG files, sent in turn], "fps": rate (default 10),
//                "stamp": true to put a comment segment "tamsel-stamp:NS" after the start
//                of each image, NS the CLOCK_REALTIME nanoseconds when it is written,
//                "flood": a count: instead of images at the rate, this many images of
//                the files in turn, written in one piece right after the reply to
//                "startCaptureScreen" (by a thread of their own, so that the agent
//                answers other requests meanwhile)}
//   "rotation"  {"after": images, "display": result, "files": [...], "stale": count}: once
//               `after` images were sent (by all connections together), the display
//               size reads as `display` and images come from these files, except
//               that `stale` more images of the old files come first
//   "faults"    {key: fault}: the key is the driver method ("Driver.create"), the
//               gesture or capture api ("touchDown", "startCaptureScreen"), or "*".
//               A fault's members:
//                 "exception"  reply {"exception": {"message": this}}
//                 "result"     reply with this result
//                 "reply"      send this document as the whole reply (of any type, with
//                              no "request_id" unless it holds one)
//                 "silent"     no reply
//                 "close"      close the connection instead of replying
//                 "garbage"    send bytes no decoder accepts instead of a reply
//                 "trickle_ms" send the reply one byte at a time, this many ms apart
//                 "delay_ms"   wait this long before replying
//                 "line"       send the reply as a JSON line instead of a frame
//                 "jpeg"       send the bytes of this JPEG file instead of a reply
//                 "nested"     reply with a result of this many nested empty arrays
//                              (written as text: too deep for this agent's own JSON)
// Every request is appended to $TAMSEL_FAKE_PHONE/agent_calls.jsonl as
// {"frame_id", "method", "params", "request_id"}, in the order received;
// "frame_id" is the id in the frame's header.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHead = "_uitestkit_rpc_message_head_";
constexpr std::string_view kTail = "_uitestkit_rpc_message_tail_";

std::string phone_folder() {
    const char* folder = std::getenv("TAMSEL_FAKE_PHONE");
    return folder ? folder : ".";
}

// The file's bytes, or empty when it cannot be read. (The library is loaded by
// the phone's daemon starter and links nothing of the program.)
std::string read_file(const std::string& path) {
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) bytes.clear();
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

Json settings() {
    Json phone = Json::parse(read_file(phone_folder() + "/phone.json"), nullptr, false);
    if (!phone.is_object()) return Json::object();
    Json agent = phone.value("agent", Json::object());
    return agent.is_object() ? agent : Json::object();
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string framed(std::uint32_t id, const std::string& payload) {
    std::string out(kHead);
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(id >> shift));
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(n >> shift));
    return out + payload + std::string(kTail);
}

struct Connection {
    int fd;
    std::string in;
    bool capturing = false;
    std::size_t next_file = 0;
    Clock::time_point next_frame;
    bool closed = false;
};

std::size_t display_calls = 0;
std::size_t images_sent = 0;
std::size_t stale_sent = 0;

// The rotation switch once it has taken effect, else null.
Json rotation(const Json& agent) {
    Json turn = agent.value("rotation", Json());
    if (!turn.is_object() || images_sent < turn.value("after", std::size_t{0})) return Json();
    return turn;
}

Json default_result(const std::string& key, const Json& agent) {
    if (key == "Driver.create") return agent.value("driver", Json("Driver#1"));
    if (key == "Driver.getDisplaySize") {
        if (Json turn = rotation(agent); !turn.is_null()) return turn["display"];
        Json display = agent.value("display", Json{{"x", 1260}, {"y", 2720}});
        if (display.is_array() && !display.empty()) {
            std::size_t i = std::min(display_calls++, display.size() - 1);
            return display[i];
        }
        return display;
    }
    return true;
}

void send_frame_of_capture(Connection& connection, const Json& agent) {
    Json capture = agent.value("capture", Json::object());
    Json files = capture.value("files", Json::array());
    if (Json turn = rotation(agent); !turn.is_null()) {
        if (stale_sent < turn.value("stale", std::size_t{0}))
            ++stale_sent;
        else
            files = turn.value("files", Json::array());
    }
    if (!files.is_array() || files.empty()) return;
    const std::string path = files[connection.next_file++ % files.size()].get<std::string>();
    ++images_sent;
    std::string image = read_file(path);
    if (capture.value("stamp", false) && image.size() >= 2) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::string text = "tamsel-stamp:" + std::to_string(now.tv_sec * 1'000'000'000LL + now.tv_nsec);
        const std::size_t length = text.size() + 2;
        image.insert(2, std::string{'\xFF', '\xFE', static_cast<char>(length >> 8),
                                    static_cast<char>(length & 0xFF)} + text);
    }
    write_all(connection.fd, image);
}

// Writes `count` images of the capture files, in turn, in one piece.
void flood(const Connection& connection, const Json& capture, std::size_t count) {
    Json files = capture.value("files", Json::array());
    if (!files.is_array() || files.empty()) return;
    auto images = std::make_shared<std::string>();
    for (std::size_t i = 0; i < count; ++i) *images += read_file(files[i % files.size()].get<std::string>());
    images_sent += count;
    const int fd = ::dup(connection.fd);
    if (fd < 0) return;
    std::thread([fd, images] {
        write_all(fd, *images);
        ::close(fd);
    }).detach();
}

void handle(Connection& connection, const Json& request, std::uint32_t frame_id) {
    {
        Json logged{{"frame_id", frame_id},
                    {"method", request.value("method", Json())},
                    {"params", request.value("params", Json())},
                    {"request_id", request.value("request_id", Json())}};
        std::ofstream(phone_folder() + "/agent_calls.jsonl", std::ios::app) << logged.dump() << "\n";
    }
    const Json agent = settings();
    const Json params = request.value("params", Json::object());
    const std::string method = request.value("method", "");
    std::string key = params.is_object() ? params.value("api", "") : "";
    Json faults = agent.value("faults", Json::object());
    Json fault = faults.contains(key) ? faults[key] : faults.value("*", Json::object());

    Json reply{{"request_id", request.value("request_id", Json())}};
    const bool failed = fault.contains("exception") && !fault["exception"].is_null();
    if (fault.contains("exception"))
        reply["exception"] = failed ? Json{{"message", fault["exception"]}} : Json();
    if (!failed)
        reply["result"] = fault.contains("result") ? fault["result"] : default_result(key, agent);
    if (fault.contains("reply")) reply = fault["reply"];

    const Json capture = agent.value("capture", Json::object());
    const std::size_t flooding = capture.is_object() ? capture.value("flood", std::size_t{0}) : 0;
    if (method == "Captures" && key == "startCaptureScreen" && flooding == 0) {
        connection.capturing = true;
        connection.next_frame = Clock::now();
    }
    if (method == "Captures" && key == "stopCaptureScreen") connection.capturing = false;

    if (int delay = fault.value("delay_ms", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (fault.value("silent", false)) return;
    if (fault.value("close", false)) {
        connection.closed = true;
        return;
    }
    if (fault.contains("jpeg")) {
        write_all(connection.fd, read_file(fault["jpeg"].get<std::string>()));
        return;
    }
    if (fault.value("garbage", false)) {
        write_all(connection.fd, "garbage\x01\x02");
        return;
    }
    std::uint32_t id = 0;
    try {
        id = static_cast<std::uint32_t>(std::stoul(request.value("request_id", "0")));
    } catch (...) {
    }
    std::string text = reply.dump();
    if (const std::size_t levels = fault.value("nested", std::size_t{0}); levels > 0)
        text = R"({"result":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    const std::string bytes = fault.value("line", false) ? text + "\n" : framed(id, text);
    if (int delay = fault.value("trickle_ms", 0); delay > 0) {
        for (char byte : bytes) {
            write_all(connection.fd, std::string_view(&byte, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        return;
    }
    write_all(connection.fd, bytes);
    if (method == "Captures" && key == "startCaptureScreen" && flooding > 0)
        flood(connection, capture, flooding);
}

// Takes the complete request frames off the front of the connection's input.
void take_requests(Connection& connection) {
    for (;;) {
        std::string& in = connection.in;
        if (in.size() < 36) return;
        if (in.compare(0, kHead.size(), kHead) != 0) {
            connection.closed = true;
            return;
        }
        std::uint32_t id = 0, n = 0;
        for (int i = 0; i < 4; ++i) id = id << 8 | static_cast<unsigned char>(in[28 + i]);
        for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(in[32 + i]);
        if (in.size() < n + 64ull) return;
        Json request = Json::parse(in.substr(36, n), nullptr, false);
        in.erase(0, n + 64);
        if (!request.is_object()) {
            connection.closed = true;
            return;
        }
        handle(connection, request, id);
        if (connection.closed) return;
    }
}

int listen_abstract(const char* name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name, std::strlen(name));
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(name));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 16) != 0) {
        std::perror("fake agent: uitest_socket");
        std::exit(3);
    }
    return fd;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t UiTestExtension_OnInit(const void*,
                                                                               int32_t, char**) {
    std::printf("fake agent: listening on uitest_socket\n");
    std::fflush(stdout);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int32_t UiTestExtension_OnRun() {
    const int listener = listen_abstract("uitest_socket");
    std::list<Connection> connections;
    for (;;) {
        std::vector<pollfd> waiting{{listener, POLLIN, 0}};
        for (auto& c : connections) waiting.push_back({c.fd, POLLIN, 0});
        int timeout = -1;
        const auto now = Clock::now();
        const Json agent = settings();
        const int fps = std::max(1, agent.value("capture", Json::object()).value("fps", 10));
        for (auto& c : connections)
            if (c.capturing) {
                auto left = std::chrono::duration_cast<std::chrono::microseconds>(c.next_frame - now);
                int ms = static_cast<int>(std::max<long>(0, (left.count() + 999) / 1000));
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        ::poll(waiting.data(), waiting.size(), timeout);
        if (waiting[0].revents & POLLIN) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                Connection connection;
                connection.fd = fd;
                connections.push_back(std::move(connection));
            }
        }
        std::size_t i = 1;
        for (auto& c : connections) {
            if (i < waiting.size() && waiting[i].fd == c.fd && waiting[i].revents) {
                char chunk[8192];
                ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    c.closed = true;
                } else {
                    c.in.append(chunk, static_cast<std::size_t>(n));
                    take_requests(c);
                }
            }
            ++i;
            if (!c.closed && c.capturing && Clock::now() >= c.next_frame) {
                send_frame_of_capture(c, agent);
                c.next_frame += std::chrono::microseconds(1'000'000 / fps);
            }
        }
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->closed) {
                ::close(it->fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
}
