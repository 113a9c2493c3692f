#include "wire.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ViewerWire {

using nlohmann::json;
using viewer::Error;

namespace {

std::unexpected<Error> corrupt(std::string text) {
    return std::unexpected(Error{Error::Kind::corruptData, std::move(text)});
}

// Reads one member of an object by the type the pipe fixes for it. Integers
// must be JSON integers in range; doubles accept integers too.
bool readU64(const json& object, const char* key, std::uint64_t& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        out = it->get<std::uint64_t>();
        return true;
    }
    auto value = it->get<std::int64_t>();
    if (value < 0) return false;
    out = static_cast<std::uint64_t>(value);
    return true;
}

bool readI64(const json& object, const char* key, std::int64_t& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(value);
        return true;
    }
    out = it->get<std::int64_t>();
    return true;
}

bool readDouble(const json& object, const char* key, double& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return false;
    out = it->get<double>();
    return true;
}

std::expected<ScreenFrame, Error> parseFrame(const json& object) {
    if (!object.is_object()) return corrupt("frame is not an object");
    ScreenFrame frame;
    bool ok = readU64(object, "sequence", frame.sequence) &&
              readU64(object, "geometry", frame.geometry) &&
              readI64(object, "width", frame.width) && readI64(object, "height", frame.height) &&
              readI64(object, "captureWidth", frame.captureWidth) &&
              readI64(object, "captureHeight", frame.captureHeight) &&
              readDouble(object, "receivedFps", frame.receivedFps) &&
              readDouble(object, "mbps", frame.mbps);
    if (!ok) return corrupt("frame lacks a key or has one of the wrong type");
    return frame;
}

std::uint32_t bigEndian(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace

std::expected<ViewerMessage, Error> parseMessage(std::string_view text) {
    json object = json::parse(text, nullptr, false);
    if (object.is_discarded()) return corrupt("message is not JSON");
    if (!object.is_object()) return corrupt("message is not an object");
    ViewerMessage message;
    auto kind = object.find("kind");
    if (kind == object.end() || !kind->is_string()) return corrupt("message has no kind");
    message.kind = kind->get<std::string>();
    if (auto it = object.find("frame"); it != object.end() && !it->is_null()) {
        auto frame = parseFrame(*it);
        if (!frame) return std::unexpected(frame.error());
        message.frame = *frame;
    }
    if (auto it = object.find("message"); it != object.end() && !it->is_null()) {
        if (!it->is_string()) return corrupt("message text is not a string");
        message.message = it->get<std::string>();
    }
    return message;
}

Reader::Reader(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Reader::~Reader() {
    if (wake_ >= 0) close(wake_);
}

void Reader::stop() {
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
}

std::expected<std::vector<std::uint8_t>, Error> Reader::readExactly(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t have = 0;
    while (have < count) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int ready = poll(fds, wake_ >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error{Error::Kind::io, strerrordesc_np(errno)});
        }
        if (wake_ >= 0 && (fds[1].revents & POLLIN))
            return std::unexpected(Error{Error::Kind::cancelled, "reading stopped"});
        if (fds[0].revents == 0) continue;
        ssize_t got = ::read(fd_, bytes.data() + have, count - have);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(Error{Error::Kind::io, strerrordesc_np(errno)});
        }
        if (got == 0) return corrupt("input ended inside a record");
        have += static_cast<std::size_t>(got);
    }
    return bytes;
}

// Record layout, all integers big-endian:
//   +0  u32 JSON length J (1..65536)
//   +4  u32 payload length P (0..8388608)
//   +8  J bytes of JSON (one ViewerMessage)
//   +8+J  P bytes of payload
std::expected<Record, Error> Reader::read() {
    auto header = readExactly(8);
    if (!header) return std::unexpected(header.error());
    std::uint32_t jsonLength = bigEndian(header->data());
    std::uint32_t payloadLength = bigEndian(header->data() + 4);
    if (jsonLength == 0 || jsonLength > maxJsonLength) return corrupt("JSON length out of range");
    if (payloadLength > maxPayloadLength) return corrupt("payload length out of range");
    auto text = readExactly(jsonLength);
    if (!text) return std::unexpected(text.error());
    auto message =
        parseMessage(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!message) return std::unexpected(message.error());
    auto payload = readExactly(payloadLength);
    if (!payload) return std::unexpected(payload.error());
    return Record{std::move(*message), std::move(*payload)};
}

std::mutex& outputLock() {
    static std::mutex lock;
    return lock;
}

void send(const json& object, int fd) {
    std::string line;
    try {
        line = object.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        return;
    }
    line.push_back('\n');
    std::lock_guard guard(outputLock());
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t wrote = write(fd, line.data() + done, line.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return;  // closed or broken output: the event is lost
        }
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace ViewerWire
