/*
 * Decodes H.264 units with libavcodec on one worker thread per session. factory() turns the
 * parameter sets into a configuration record, opens a decoder with it and hands it to an
 * AvSession. submit() queues a unit, run() takes units in order, decodeUnit() feeds the decoder
 * and converts its pictures, and the completion is then called on the worker thread. The queue and
 * two flags share one mutex and one condition variable, while the decoder and converter belong to
 * the worker and need no lock.
 */
#include "av_session.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "frame_convert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace av_session {

using decoder_session::Bytes;
using decoder_session::Completion;
using viewer::Error;

namespace {

// The libav free functions take a pointer to a pointer and null it. Here that is only the
// deleter's own parameter.
struct ContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

std::string avText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The decoder configuration record (avcC) for one SPS and one PPS with
// 4-byte NAL length fields.
std::expected<Bytes, Error> configurationRecord(const Bytes& sps, const Bytes& pps) {
    // Bytes 1 to 3 of the SPS are copied below, hence the minimum of 4. Both sizes are stored in
    // 16 bits, hence the maximum.
    if (sps.size() < 4 || sps.size() > 0xffff || pps.empty() || pps.size() > 0xffff)
        return std::unexpected(Error{Error::Kind::corruptData, "unusable parameter sets"});
    // Version 1, then profile, compatibility and level from the SPS. The low bits of the last two
    // bytes hold the NAL length size minus one (3 for 4 bytes) and the SPS count; their high bits
    // are reserved ones.
    Bytes record = {1, sps[1], sps[2], sps[3], 0xfc | 3, 0xe0 | 1};
    // Writes a 16-bit big-endian size before the bytes: a 300-byte unit starts with 1, 44.
    auto append = [&](const Bytes& unit) {
        record.push_back(static_cast<std::uint8_t>(unit.size() >> 8));
        record.push_back(static_cast<std::uint8_t>(unit.size()));
        record.insert(record.end(), unit.begin(), unit.end());
    };
    append(sps);
    record.push_back(1);
    append(pps);
    return record;
}

class AvSession final : public decoder_session::Session {
  public:
    AvSession(std::unique_ptr<AVCodecContext, ContextDeleter> context, Completion completion)
        : context_(std::move(context)), completion_(std::move(completion)) {
        thread_ = std::thread([this] { run(); });
    }

    // Waits for the unit being decoded and its completion, but units still queued are dropped
    // without a completion call.
    ~AvSession() override {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Success means only that the unit was queued; a decoding failure arrives later through the
    // completion.
    std::expected<void, Error> submit(Bytes avcc,
                                      const decoder_session::Context& context) override {
        {
            std::lock_guard guard(lock_);
            if (stopping_) return std::unexpected(Error{Error::Kind::cancelled, "session ended"});
            queue_.push_back(Unit{std::move(avcc), context});
        }
        // The worker and finish() wait on the same variable, so waking just one thread could wake
        // the wrong one.
        changed_.notify_all();
        return {};
    }

    void finish() override {
        std::unique_lock lock(lock_);
        // An empty queue is not enough, because run() removes a unit before decoding it; busy_
        // covers that last unit.
        changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || stopping_; });
    }

  private:
    struct Unit {
        Bytes avcc;
        decoder_session::Context context;
    };

    void run() {
        for (;;) {
            Unit unit;
            {
                std::unique_lock lock(lock_);
                changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
                if (stopping_) return;
                unit = std::move(queue_.front());
                queue_.pop_front();
                // Set under the same lock as the pop, so finish() cannot see an empty queue and an
                // idle worker in between.
                busy_ = true;
            }
            std::optional<viewer::Picture> picture;
            int status = decodeUnit(unit.avcc, picture);
            // Called without the lock, so the completion may call submit(). It must not call
            // finish(), which would wait for busy_ to clear while this call keeps it set. A status
            // of 0 can come with no picture, and a picture taken before an error is discarded.
            completion_(unit.context, status, status == 0 ? std::move(picture) : std::nullopt);
            {
                std::lock_guard guard(lock_);
                busy_ = false;
            }
            changed_.notify_all();
        }
    }

    // Sends one unit and takes every picture it completes; keeps the newest.
    int decodeUnit(const Bytes& avcc, std::optional<viewer::Picture>& picture) {
        std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
        // av_new_packet adds the zeroed padding the decoder requires after the data, which the
        // caller's buffer need not have.
        if (!packet || av_new_packet(packet.get(), static_cast<int>(avcc.size())) < 0)
            return AVERROR(ENOMEM);
        std::memcpy(packet->data, avcc.data(), avcc.size());
        int status = avcodec_send_packet(context_.get(), packet.get());
        if (status < 0) {
            log(status);
            return status;
        }
        // One unit may complete no picture or several. Reading until EAGAIN, which means more
        // input is needed and is not a failure, also makes room for the next packet.
        for (;;) {
            std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
            if (!frame) return AVERROR(ENOMEM);
            int received = avcodec_receive_frame(context_.get(), frame.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
            if (received < 0) {
                log(received);
                return received;
            }
            // A receive can succeed and still deliver a damaged frame, so the flags are checked as
            // well.
            if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
                std::fprintf(stderr, "tamsel-screen: decoder: damaged picture\n");
                return AVERROR_INVALIDDATA;
            }
            // Read first, because release() below leaves frame null.
            int width = frame->width, height = frame->height;
            auto drawable = converter_.drawable(
                std::shared_ptr<const AVFrame>(frame.release(), FrameDeleter{}));
            if (!drawable) {
                std::fprintf(stderr, "tamsel-screen: decoder: %s\n", drawable.error().text.c_str());
                return AVERROR(ENOSYS);
            }
            picture = viewer::Picture{width, height, std::move(*drawable)};
        }
        return 0;
    }

    static void log(int code) {
        std::fprintf(stderr, "tamsel-screen: decoder: %s\n", avText(code).c_str());
    }

    std::unique_ptr<AVCodecContext, ContextDeleter> context_;  // used only by thread_
    frame_convert::Converter converter_;                       // used only by thread_
    Completion completion_;
    std::mutex lock_;  // guards queue_, busy_ and stopping_
    std::condition_variable changed_;
    std::deque<Unit> queue_;
    // True from the removal of a unit until its completion has returned.
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: started after everything it uses
};

}  // namespace

decoder_session::Factory factory() {
    return [](const Bytes& sps, const Bytes& pps, Completion completion)
               -> std::expected<std::unique_ptr<decoder_session::Session>, Error> {
        auto record = configurationRecord(sps, pps);
        if (!record) return std::unexpected(record.error());
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec) return std::unexpected(Error{Error::Kind::unsupported, "no H.264 decoder"});
        std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(codec));
        if (!context) return std::unexpected(Error{Error::Kind::unsupported, "no decoder context"});
        // Allocated with libav because freeing the context frees it too, including on the early
        // returns below. The zeroed padding is there for parsers that read past the end.
        context->extradata =
            static_cast<std::uint8_t*>(av_mallocz(record->size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!context->extradata)
            return std::unexpected(Error{Error::Kind::unsupported, "out of memory"});
        std::memcpy(context->extradata, record->data(), record->size());
        context->extradata_size = static_cast<int>(record->size());
        // These settings prefer an error to a concealed picture. A single thread avoids the extra
        // frames of delay that frame threading brings.
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
        context->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
        context->thread_count = 1;
        // The record must be in place before opening, since it tells the decoder that packets
        // carry length-prefixed units.
        if (int opened = avcodec_open2(context.get(), codec, nullptr); opened < 0)
            return std::unexpected(Error{Error::Kind::unsupported, avText(opened)});
        return std::make_unique<AvSession>(std::move(context), std::move(completion));
    };
}

}  // namespace av_session
