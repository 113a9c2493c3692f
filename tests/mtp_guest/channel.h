// The framing spoken between the test library outside the guest and the agent
// inside it, over one virtio-serial port. A frame is a 4-byte big-endian length of
// what follows, one byte of kind, a 4-byte big-endian channel number and the
// payload. Channel 0 is the agent itself; every program the agent starts gets a
// channel of its own, chosen by the test side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mtp_guest::channel {

enum class Kind : char {
    // test → agent
    start = 'S',    // JSON {"argv": [...], "env": [[name, value], ...], "listen": path?}
    kill = 'K',     // SIGKILL to the program's process group
    outputs = 'O',  // ask for standard output and error so far
    forget = 'F',   // kill if running, close everything, remove the channel's files
    // agent → test
    ready = 'R',    // the agent runs (channel 0); JSON with facts about the guest
    started = 'P',  // JSON {"pid": n}
    failed = 'E',   // the program could not be started; JSON {"error": text}
    stdout_bytes = '1',
    stderr_bytes = '2',
    outputs_end = 'o',  // after '1' and '2', answering 'O'
    exited = 'X',       // after '1' and '2'; JSON {"exited", "status", "signal"}
    // both ways, for the connection of a plug-in started with "listen"
    data = 'D',
    end = 'H',  // the sender writes no more (shutdown of its writing side)
};

struct Frame {
    Kind kind{};
    std::uint32_t channel = 0;
    std::string payload;
};

// Larger frames are refused as a broken stream.
inline constexpr std::uint32_t max_frame = 256u * 1024 * 1024;

inline std::string encode(Kind kind, std::uint32_t channel, std::string_view payload = {}) {
    auto put = [](std::string& out, std::uint32_t n) {
        out.push_back(static_cast<char>(n >> 24));
        out.push_back(static_cast<char>(n >> 16));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
    };
    std::string out;
    out.reserve(9 + payload.size());
    put(out, static_cast<std::uint32_t>(5 + payload.size()));
    out.push_back(static_cast<char>(kind));
    put(out, channel);
    out.append(payload);
    return out;
}

// Collects bytes as they arrive and hands out whole frames.
class Decoder {
  public:
    void feed(std::string_view bytes) { buffer_.append(bytes); }

    // The next whole frame; nullopt when more bytes are needed. Sets broken() on a
    // length that cannot be right.
    std::optional<Frame> next() {
        if (broken_ || buffer_.size() - start_ < 4) return std::nullopt;
        auto at = [this](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[start_ + i]));
        };
        std::uint32_t length = (at(0) << 24) | (at(1) << 16) | (at(2) << 8) | at(3);
        if (length < 5 || length > max_frame) {
            broken_ = true;
            return std::nullopt;
        }
        if (buffer_.size() - start_ < 4 + std::size_t{length}) return std::nullopt;
        Frame frame;
        frame.kind = static_cast<Kind>(buffer_[start_ + 4]);
        frame.channel = (at(5) << 24) | (at(6) << 16) | (at(7) << 8) | at(8);
        frame.payload = buffer_.substr(start_ + 9, length - 5);
        start_ += 4 + std::size_t{length};
        if (start_ == buffer_.size() || start_ > (1u << 20)) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        return frame;
    }

    bool broken() const { return broken_; }

  private:
    std::string buffer_;
    std::size_t start_ = 0;
    bool broken_ = false;
};

}  // namespace mtp_guest::channel
