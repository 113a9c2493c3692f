// The bytes on a connection to the phone's UI-test agent: the request frame
// the program writes and the decoder for what comes back, in which framed
// JSON, newline-terminated JSON and raw JPEG images arrive in any order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/model.h"

namespace hdc::screen_protocol {

inline constexpr std::string_view kHeadMarker = "_uitestkit_rpc_message_head_";
inline constexpr std::string_view kTailMarker = "_uitestkit_rpc_message_tail_";
inline constexpr std::size_t kMaxFramedPayload = 0x200000;
inline constexpr std::size_t kMaxJsonPayload = 0x10000;
inline constexpr std::size_t kMaxJpeg = 0x200000;
// Callers never let a decoder's buffer grow past this.
inline constexpr std::size_t kMaxBuffer = 0x210000;

// "screen.invalid_stream"
model::Fault invalid_stream();

// The frame of one request: head marker, id and payload length (both
// big-endian u32), the compact JSON text of `value` with sorted keys, tail marker.
std::string request(const model::Json& value, std::uint32_t id);

// The bytes of one complete JPEG image.
struct Jpeg {
    std::string bytes;
};

// One decoded item.
using Packet = std::variant<model::Json, Jpeg>;

// A walk over the marker structure of a JPEG image. It can be resumed where it
// ran out of bytes, so that an image arriving in pieces is walked once.
class JpegScan {
  public:
    struct NeedMore {};
    // Counts from the first byte up to and including the D9 of the end-of-image marker.
    struct Complete {
        std::size_t length;
    };
    using Outcome = std::variant<NeedMore, Complete, model::Fault>;

    // Continues over `bytes`, which start with FF D8 and begin with the bytes
    // of every earlier call.
    Outcome resume(std::string_view bytes);

  private:
    std::size_t pos_ = 2;
    bool scan_ = false;  // inside entropy-coded data
};

// The length of the JPEG image at the start of `bytes`, which start with FF D8.
JpegScan::Outcome jpeg_length(std::string_view bytes);

// The receive buffer of one connection. One thread at a time.
class Decoder {
  public:
    // Appends bytes read from the connection. Callers keep `size()` at or
    // below `kMaxBuffer`.
    void append(std::string_view bytes);
    std::size_t size() const { return buffer_.size() - head_; }

    // The next packet, removing exactly its bytes (and leading CR and LF bytes)
    // from the front; none while more bytes are needed; a fault when the stream
    // is unusable, after which the buffer is not to be used again.
    model::Result<std::optional<Packet>> next();

  private:
    std::string_view view() const { return std::string_view(buffer_).substr(head_); }
    void consume(std::size_t count);

    std::string buffer_;
    std::size_t head_ = 0;  // bytes at the front already consumed
    // Progress over the packet at the front, kept between calls.
    JpegScan jpeg_;
    std::size_t line_scanned_ = 1;
};

}  // namespace hdc::screen_protocol
