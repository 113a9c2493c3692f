// Turns H.264 access units (Annex B) into pictures: keeps the parameter sets,
// re-creates the decoding session when they change, bounds the pictures in
// flight and waits for an IDR picture after any decoding problem.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "decoder_session.h"
#include "error.h"
#include "picture.h"
#include "wire.h"

namespace video_decoder {

// Splits a byte stream at its start codes (00 00 01 or 00 00 00 01). Bytes
// before the first start code and empty units are dropped.
std::vector<std::span<const std::uint8_t>> annexB(std::span<const std::uint8_t> data);

inline constexpr int maxInFlight = 3;

// Threads: decode, recover and stop run on the owner's reader thread; the
// output and failure callbacks run on the session's thread (failure also on
// the reader thread, from recover). Locks: slotLock_ and recoveryLock_ are
// never held together.
class VideoDecoder {
  public:
    using Output =
        std::function<void(viewer::Picture picture, const ViewerWire::ScreenFrame& frame)>;
    using Failure = std::function<void()>;

    explicit VideoDecoder(decoder_session::Factory factory);
    ~VideoDecoder();  // ends the session without waiting for pictures in flight
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Set before the first decode.
    void setOutput(Output output) { output_ = std::move(output); }
    void setFailure(Failure failure) { failure_ = std::move(failure); }

    // Pictures arrive later through the output callback. Blocks while
    // maxInFlight pictures are in flight.
    std::expected<void, viewer::Error> decode(std::span<const std::uint8_t> accessUnit,
                                              const ViewerWire::ScreenFrame& frame);
    // Drops access units until one holds an IDR picture; reports the entry once.
    void recover();
    // Makes a decode blocked on a free slot give up (any thread).
    void stop();

  private:
    std::expected<void, viewer::Error> configure();
    void completed(const decoder_session::Context& context, int status,
                   std::optional<viewer::Picture> picture);
    bool takeSlot();
    void releaseSlot();

    decoder_session::Factory factory_;
    decoder_session::Bytes sps_;
    decoder_session::Bytes pps_;
    Output output_;
    Failure failure_;

    std::mutex slotLock_;  // guards slots_ and stopped_
    std::condition_variable slotFree_;
    int slots_ = maxInFlight;
    bool stopped_ = false;

    std::mutex recoveryLock_;  // guards needsKeyframe_ and epoch_
    bool needsKeyframe_ = false;
    // Counts the entries into recovery. A picture submitted before the latest
    // entry may rest on the damaged one and is not shown.
    std::uint64_t epoch_ = 0;

    // Last member: destroyed first, so its thread is gone before the state its
    // completions touch.
    std::unique_ptr<decoder_session::Session> session_;
};

}  // namespace video_decoder
