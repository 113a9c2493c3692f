// The viewer pipe: binary records from the main program on standard input,
// JSON event lines to it on standard output.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace ViewerWire {

// Metadata of one video record. Every key is required when the object is read.
struct ScreenFrame {
    std::uint64_t sequence = 0;  // echoed in input events while shown
    std::uint64_t geometry = 0;  // display geometry generation
    std::int64_t width = 0;      // device display size that input refers to
    std::int64_t height = 0;
    std::int64_t captureWidth = 0;
    std::int64_t captureHeight = 0;
    double receivedFps = 0;
    double mbps = 0;
    bool operator==(const ScreenFrame&) const = default;
};

struct ViewerMessage {
    std::string kind;
    std::optional<ScreenFrame> frame;
    std::optional<std::string> message;
};

struct Record {
    ViewerMessage message;
    std::vector<std::uint8_t> payload;
};

inline constexpr std::uint32_t maxJsonLength = 65536;
inline constexpr std::uint32_t maxPayloadLength = 8388608;

// Decodes the JSON text of one record strictly: JSON types as the tables of
// the pipe say, unknown keys ignored.
std::expected<ViewerMessage, viewer::Error> parseMessage(std::string_view json);

// Reads records from one descriptor (standard input in the program). Only one
// thread reads; stop() may be called from any other thread and makes a
// blocked read fail with a cancelled error.
class Reader {
  public:
    explicit Reader(int fd);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // One record, or an error: out-of-range lengths, end of input inside a
    // record, malformed JSON or a message of the wrong shape.
    std::expected<Record, viewer::Error> read();
    std::expected<std::vector<std::uint8_t>, viewer::Error> readExactly(std::size_t count);
    void stop();

  private:
    int fd_;
    int wake_;  // eventfd written by stop()
};

// The lock that keeps every event line whole, created on first use.
std::mutex& outputLock();

// Writes one event line (compact JSON and a newline) to the descriptor.
// Never fails towards the caller: a line that cannot be written is lost.
void send(const nlohmann::json& object, int fd = 1);

}  // namespace ViewerWire
