/*
 * Builds request frames and decodes the mixed byte stream that comes back. Bytes enter through
 * append, and next chooses the form by what stands at the front: the head marker, an opening brace
 * or FF D8. Framed and line payloads go through packet, while a raw image is measured by the
 * JpegScan kept in the decoder. That progress belongs to the packet at the front, so consume
 * resets it. An empty result asks for more bytes, and a fault leaves the bad bytes in place.
 */
#include "hdc/screen/protocol.h"

#include <cstring>

#include "base/jsonio.h"

namespace hdc::screen_protocol {

namespace {

// The casts keep the low eight bits, so the most significant byte goes first: 258 is written as 00
// 00 01 02.
void put_u32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
    // Goes through unsigned char because a signed char of 0x80 would widen to 0xFFFFFF80 and spoil
    // the other bytes.
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

unsigned char at(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

bool starts_jpeg(std::string_view bytes) {
    return bytes.size() >= 2 && at(bytes, 0) == 0xFF && at(bytes, 1) == 0xD8;
}

using Next = model::Result<std::optional<Packet>>;

Next invalid() {
    return std::unexpected(invalid_stream());
}

// The packet a complete payload stands for.
Next packet(std::string_view payload) {
    // The payload's length is already known here, so an image that ends early or late is a fault
    // and not a reason to wait.
    if (starts_jpeg(payload)) {
        auto outcome = jpeg_length(payload);
        auto* complete = std::get_if<JpegScan::Complete>(&outcome);
        if (!complete || complete->length != payload.size()) return invalid();
        return Packet(Jpeg{std::string(payload)});
    }
    if (payload.size() > kMaxJsonPayload) return invalid();
    // Parsed straight from the buffer; trailing white space only. A reply is
    // copied and written level by level, so its nesting is bounded as a host frame's.
    auto value = jsonio::parse(payload, jsonio::kPeerDepth);
    if (!value) return invalid();
    return Packet(std::move(*value));
}

}  // namespace

model::Fault invalid_stream() {
    return model::Fault::make("screen.invalid_stream", "设备返回了无效的投屏数据，连接已停止。");
}

std::string request(const model::Json& value, std::uint32_t id) {
    const std::string payload = jsonio::dump(value);
    std::string frame;
    // The 64 bytes are two markers of 28 and two numbers of 4.
    frame.reserve(payload.size() + 64);
    frame.append(kHeadMarker);
    put_u32(frame, id);
    put_u32(frame, static_cast<std::uint32_t>(payload.size()));
    frame.append(payload);
    frame.append(kTailMarker);
    return frame;
}

// pos_ moves only past whole segments or scan data without an FF, so a resumed call starts again
// at the unfinished marker.
JpegScan::Outcome JpegScan::resume(std::string_view bytes) {
    const std::size_t size = bytes.size();
    for (;;) {
        std::size_t i = pos_;
        if (scan_) {
            // Entropy-coded data: only an FF can end it.
            if (i >= size) return NeedMore{};
            const void* found = std::memchr(bytes.data() + i, 0xFF, size - i);
            if (!found) {
                pos_ = size;
                return NeedMore{};
            }
            i = static_cast<const char*>(found) - bytes.data();
            pos_ = i;
        } else {
            if (i >= size) return NeedMore{};
            if (at(bytes, i) != 0xFF) return invalid_stream();
        }
        while (i < size && at(bytes, i) == 0xFF) ++i;
        if (i >= size) return NeedMore{};
        const unsigned char code = at(bytes, i);
        // Inside a scan, FF 00 stands for a data byte and FF D0 to D7 are restart markers; neither
        // ends the data.
        if (scan_ && (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7))) {
            pos_ = i + 1;
            continue;
        }
        if (code == 0x00 || code == 0xD8) return invalid_stream();
        if (code == 0x01) {
            pos_ = i + 1;
            scan_ = false;
            continue;
        }
        if (code == 0xD9) return Complete{i + 1};
        if (i + 2 >= size) return NeedMore{};
        // The length counts its own two bytes. For FF E0 00 10 at offset 2, i is 3 and the segment
        // ends at 20.
        const std::size_t length = static_cast<std::size_t>(at(bytes, i + 1)) << 8 | at(bytes, i + 2);
        if (length < 2) return invalid_stream();
        const std::size_t end = i + 1 + length;
        if (end > size) return NeedMore{};
        pos_ = end;
        // Only DA opens entropy-coded data; another segment after a scan returns the walk to
        // marker by marker.
        scan_ = code == 0xDA;
    }
}

JpegScan::Outcome jpeg_length(std::string_view bytes) {
    return JpegScan().resume(bytes);
}

void Decoder::append(std::string_view bytes) {
    // Consumed bytes are dropped once they are at least as many as the rest,
    // so that each byte is moved a bounded number of times.
    if (head_ > 0 && head_ >= buffer_.size() - head_) {
        buffer_.erase(0, head_);
        head_ = 0;
    }
    buffer_.append(bytes);
}

void Decoder::consume(std::size_t count) {
    head_ += count;
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    }
    jpeg_ = JpegScan();
    line_scanned_ = 1;
}

Next Decoder::next() {
    std::string_view b = view();
    std::size_t skipped = 0;
    while (skipped < b.size() && (b[skipped] == '\r' || b[skipped] == '\n')) ++skipped;
    if (skipped > 0) {
        // Called only when something was skipped, since it would otherwise throw away the progress
        // over a packet still arriving.
        consume(skipped);
        b = view();
    }
    if (b.empty()) return std::nullopt;

    if (b.size() >= kHeadMarker.size() && b.starts_with(kHeadMarker)) {
        if (b.size() < 36) return std::nullopt;
        const std::size_t length = get_u32(b, 32);
        // Checked before waiting for the payload, so an accepted frame of at most 0x200000 + 64
        // bytes fits within kMaxBuffer.
        if (length == 0 || length > kMaxFramedPayload) return invalid();
        if (b.size() < length + 64) return std::nullopt;
        if (b.substr(36 + length, kTailMarker.size()) != kTailMarker) return invalid();
        auto result = packet(b.substr(36, length));
        // The packet owns its data by now; consume may clear the buffer the payload view points
        // into.
        if (result && *result) consume(length + 64);
        return result;
    }
    if (b[0] == '{') {
        // Bytes searched by earlier calls hold no newline, so a long line arriving in pieces is
        // searched once.
        const std::size_t from = std::max<std::size_t>(line_scanned_, 1);
        const std::size_t lf = b.find('\n', from);
        if (lf == std::string_view::npos) {
            if (b.size() > kMaxJsonPayload) return invalid();
            line_scanned_ = b.size();
            return std::nullopt;
        }
        auto result = packet(b.substr(0, lf));
        if (result && *result) consume(lf + 1);
        return result;
    }
    // One byte may still become the head marker or FF D8, so the choice waits for the second.
    if (b.size() == 1) {
        if (b[0] == '_' || at(b, 0) == 0xFF) return std::nullopt;
        return invalid();
    }
    if (starts_jpeg(b)) {
        auto outcome = jpeg_.resume(b);
        if (auto* fault = std::get_if<model::Fault>(&outcome)) return std::unexpected(*fault);
        if (std::holds_alternative<JpegScan::NeedMore>(outcome)) {
            if (b.size() <= kMaxJpeg) return std::nullopt;
            return invalid();
        }
        const std::size_t length = std::get<JpegScan::Complete>(outcome).length;
        if (length > kMaxJpeg) return invalid();
        Packet image = Jpeg{std::string(b.substr(0, length))};
        consume(length);
        return image;
    }
    // A beginning of the head marker waits for the rest: "_ui" may go on, "_ux" cannot.
    if (b.size() <= kHeadMarker.size() && kHeadMarker.starts_with(b)) return std::nullopt;
    return invalid();
}

}  // namespace hdc::screen_protocol
