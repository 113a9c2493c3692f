// One decoding session for one pair of H.264 parameter sets: takes access
// units in AVCC form (4-byte big-endian length before every NAL unit) and
// hands each one's picture back on the session's own thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "error.h"
#include "picture.h"
#include "wire.h"

namespace decoder_session {

using Bytes = std::vector<std::uint8_t>;

// What travels with one access unit through the session.
struct Context {
    ViewerWire::ScreenFrame frame;
    std::uint64_t epoch = 0;  // the decoder's recovery count when the unit was submitted
};

// Called once per submitted access unit, on the session's thread: status 0
// with the picture (or without one when the unit completed no picture), or a
// non-zero status when decoding failed.
using Completion =
    std::function<void(const Context& context, int status, std::optional<viewer::Picture> picture)>;

class Session {
  public:
    virtual ~Session() = default;  // ends the session without waiting for pictures in flight
    // On success the completion runs exactly once for this unit; on failure it
    // never runs for it.
    virtual std::expected<void, viewer::Error> submit(Bytes avcc, const Context& context) = 0;
    // Waits until every submitted unit has completed.
    virtual void finish() = 0;
};

// Makes a session for SPS and PPS (NAL units without start codes).
using Factory = std::function<std::expected<std::unique_ptr<Session>, viewer::Error>(
    const Bytes& sps, const Bytes& pps, Completion completion)>;

}  // namespace decoder_session
