// Client of the phone's video stream: the server-streaming gRPC call "onStart"
// over plain HTTP/2 on a local port forwarded to the phone's video server. Each
// stream message carries one H.264 access unit, which goes to a sink.
//
// Everything runs on the calling thread: each attempt creates its own
// single-threaded I/O context, drives the HTTP/2 connection on it while it
// waits, and discards it when it ends. The only state shared with other
// threads are the two flags passed in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/model.h"

namespace hdc::screen_video {

// Called with each access unit's bytes, in stream order. A fault ends the stream.
using Sink = std::function<model::Result<void>(std::string_view access_unit)>;

// A new local port forwarded to the phone's video server, asked for between attempts.
using Reconnect = std::function<model::Result<std::uint16_t>()>;

// The largest stream message accepted.
inline constexpr std::uint32_t kMaxMessage = 8 * 1024 * 1024;

// The waits and limits of the client. Tests shorten them.
struct Settings {
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds headers_timeout{5000};  // for the onStart response headers
    std::chrono::milliseconds poll_interval{100};     // longest wait for stream data per turn
    std::chrono::milliseconds no_frame_timeout{8000};
    std::chrono::milliseconds keyframe_spacing{1000};
    std::chrono::milliseconds unary_timeout{1000};  // response and body together
    std::chrono::milliseconds reconnect_pause{100};
    int attempts = 3;  // while no access unit has arrived
    // Failures that do not end the stream; standard error when empty.
    std::function<void(std::string_view)> log;
};

// "screen.video_failed" with "视频连接已结束：{error}".
model::Fault fault(std::string_view error);

// One gRPC message at the front of a buffer:
//
//   +------+----------------------+-------------------+
//   | flag | length, u32 big-end. | `length` bytes    |
//   +------+----------------------+-------------------+
//      1              4
//
// Nothing while the buffer holds less than a whole message; a fault when the
// compression flag is set or the length exceeds kMaxMessage, which is known as
// soon as the five header bytes are there.
struct Framed {
    std::string_view message;
    std::size_t consumed = 0;  // header and message
};
model::Result<std::optional<Framed>> split_message(std::string_view buffer);

// The access unit of one stream message: the bytes of its payload entry
// "data". Nothing when the message carries no usable data (no "data", not
// bytes, or empty); a fault when it does not decode or when an int64 "len"
// entry disagrees with the data's length.
model::Result<std::optional<std::string>> access_unit(std::string_view message);

// One attempt on 127.0.0.1:`port`. Ends with success only when `closed` is set
// (after telling the server "onEnd"); `keyframe` is taken (read and cleared)
// every turn and asks the server for a key frame, at most once per spacing.
// Once `closed` is set no further unit goes to the sink, and a fault of the
// sink is taken for a consequence of the close. A stream whose header fields
// exceed 64 KiB in all (as HTTP/2 counts a header list) ends the attempt.
model::Result<void> receive(std::uint16_t port, const std::atomic<bool>& closed,
                            std::atomic<bool>& keyframe, const Sink& sink,
                            const Settings& settings = {});

// Attempts on `port` and then on the ports `reconnect` gives, while no access
// unit has reached the sink and `closed` is not set, at most `attempts` in all.
// A fault that arrives once `closed` is set is the consequence of whatever
// set it, which is recorded there; it is not reported here.
model::Result<void> receive_with_reconnects(std::uint16_t port, const std::atomic<bool>& closed,
                                            std::atomic<bool>& keyframe, const Reconnect& reconnect,
                                            const Sink& sink, const Settings& settings = {});

}  // namespace hdc::screen_video
