// The native video encoder on libavcodec's libx264: ultrafast, zero latency, no
// B-frames, bit rate held to the configured value. The codec configuration comes
// first as a buffer of its own flagged as such, and again in front of every IDR
// picture; a key frame is forced on request and by the configured interval.
// Pictures come from the encoder's input surface; output buffers go, one at a
// time, to the output callback on the encoder's own thread.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native_avcodec.h"
#include "native_window.h"
#include "phone.h"

struct OH_AVMemory {
    std::vector<uint8_t> bytes;
};

namespace {

constexpr std::size_t kPoolSize = 4;

enum class State { Created, Configured, Prepared, Running, Stopped };

}  // namespace

struct OH_AVCodec {
    std::mutex mutex;  // guards state and the configuration below
    State state = State::Created;
    OH_AVCodecAsyncCallback callback{};
    void* user_data = nullptr;
    int32_t width = 0, height = 0;
    int64_t bitrate = 0;
    int32_t iframe_interval_ms = 2000;
    double frame_rate = 30.0;
    int32_t repeat_after_ms = 0, repeat_max = 0;

    OHOS::sptr<OHOS::Surface> surface = OHOS::MakeSptr<OHOS::Surface>();
    AVCodecContext* context = nullptr;  // used only by the callback thread once started
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> end_of_stream{false};
    std::atomic<bool> key_frame_requested{false};
    // Encode time per picture, kept only for benchmarks; used by the callback thread alone.
    std::unique_ptr<std::vector<std::pair<uintptr_t, int64_t>>> timings;

    std::mutex pool_mutex;  // guards held; taken after `mutex` when both are needed
    std::condition_variable pool_freed;
    std::array<OH_AVMemory, kPoolSize> pool;
    std::array<bool, kPoolSize> held{};
};

namespace {

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Hands one buffer to the output callback; waits for a free pool slot. During
// a stop, a buffer that finds no free slot within a second is dropped.
void deliver(OH_AVCodec* codec, const uint8_t* a, std::size_t a_size, const uint8_t* b, std::size_t b_size,
             int64_t pts, uint32_t flags) {
    std::size_t index = kPoolSize;
    {
        std::unique_lock lock(codec->pool_mutex);
        for (;;) {
            for (std::size_t i = 0; i < kPoolSize; ++i)
                if (!codec->held[i]) {
                    index = i;
                    break;
                }
            if (index != kPoolSize) break;
            bool freed = codec->pool_freed.wait_for(lock, std::chrono::seconds(1), [&] {
                for (bool h : codec->held)
                    if (!h) return true;
                return false;
            });
            if (!freed && codec->stopping) return;
        }
        codec->held[index] = true;
    }
    ++phone::live_objects().held_output_buffers;
    OH_AVMemory& memory = codec->pool[index];
    memory.bytes.assign(a, a + a_size);
    memory.bytes.insert(memory.bytes.end(), b, b + b_size);
    OH_AVCodecBufferAttr attr{pts, static_cast<int32_t>(memory.bytes.size()), 0, flags};
    if (codec->callback.onNeedOutputData)
        codec->callback.onNeedOutputData(codec, static_cast<uint32_t>(index), &memory, &attr, codec->user_data);
    else
        OH_VideoEncoder_FreeOutputData(codec, static_cast<uint32_t>(index));
}

// `stamp_ns` is the time stamp of the buffers the picture gives.
void encode(OH_AVCodec* codec, const OHOS::Picture& picture, int64_t picture_number, bool key, int64_t stamp_ns) {
    AVCodecContext* context = codec->context;
    AVFrame* frame = av_frame_clone(picture.get());
    if (frame == nullptr) return;
    const int64_t started = steady_ns();
    frame->pts = picture_number;
    frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    int sent = avcodec_send_frame(context, frame);
    av_frame_free(&frame);
    if (sent < 0) {
        if (codec->callback.onError) codec->callback.onError(codec, AV_ERR_UNKNOWN, codec->user_data);
        return;
    }
    std::vector<AVPacket*> packets;
    for (AVPacket* packet = av_packet_alloc(); packet; packet = av_packet_alloc()) {
        if (avcodec_receive_packet(context, packet) != 0) {
            av_packet_free(&packet);
            break;
        }
        packets.push_back(packet);
    }
    if (codec->timings)
        codec->timings->emplace_back(reinterpret_cast<uintptr_t>(picture->opaque), (steady_ns() - started) / 1000);
    for (AVPacket* packet : packets) {
        if (packet->flags & AV_PKT_FLAG_KEY)
            deliver(codec, context->extradata, static_cast<std::size_t>(context->extradata_size), packet->data,
                    static_cast<std::size_t>(packet->size), stamp_ns, AVCODEC_BUFFER_FLAGS_SYNC_FRAME);
        else
            deliver(codec, nullptr, 0, packet->data, static_cast<std::size_t>(packet->size), stamp_ns,
                    AVCODEC_BUFFER_FLAGS_NONE);
        av_packet_free(&packet);
    }
}

// With TAMSEL_FAKE_ENCODER_STATS set, the time each picture took to encode is
// appended to $TAMSEL_FAKE_PHONE/encoder-stats.txt ("frame-counter microseconds")
// when the encoder is destroyed, for benchmarks.
void write_timings(const std::vector<std::pair<uintptr_t, int64_t>>& timings) {
    std::ofstream out(phone::folder() + "/encoder-stats.txt", std::ios::app);
    for (const auto& [counter, us] : timings) out << counter << ' ' << us << '\n';
}

// The next picture from the surface within `wait_ms`, or none: the screen is
// still. A wake-up before then (a key-frame request) is no sign of a still
// screen, so the wait goes on; a stop ends it.
OHOS::Picture next_picture(OH_AVCodec* codec, int wait_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        OHOS::Picture picture = codec->surface->AcquirePicture(wait_ms);
        if (picture || codec->stopping) return picture;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return nullptr;
        wait_ms = static_cast<int>(left.count());
    }
}

void run(OH_AVCodec* codec) {
    AVCodecContext* context = codec->context;
    deliver(codec, context->extradata, static_cast<std::size_t>(context->extradata_size), nullptr, 0, 0,
            AVCODEC_BUFFER_FLAGS_CODEC_DATA);
    OHOS::Picture last;
    int32_t repeats = 0;
    int64_t picture_number = 0;
    int64_t last_key_ns = 0;
    int64_t last_stamp_ns = 0;
    bool any_key = false;
    const int wait_ms = codec->repeat_after_ms > 0 ? codec->repeat_after_ms : 100;
    while (!codec->stopping) {
        OHOS::Picture picture = next_picture(codec, wait_ms);
        if (codec->stopping) break;
        bool requested = codec->key_frame_requested.exchange(false);
        const bool again = !picture;
        if (picture) {
            last = picture;
            repeats = 0;
        } else if (last && requested) {
            picture = last;  // a still screen still answers a key-frame request
        } else if (last && codec->repeat_after_ms > 0 && repeats < codec->repeat_max) {
            picture = last;
            ++repeats;
        } else {
            if (requested) codec->key_frame_requested = true;
            continue;
        }
        const int64_t now = steady_ns();
        bool key = requested || !any_key || codec->iframe_interval_ms == 0 ||
                   (codec->iframe_interval_ms > 0 && now - last_key_ns >= codec->iframe_interval_ms * 1000000LL);
        if (key) {
            last_key_ns = now;
            any_key = true;
        }
        // A picture encoded again is stamped now; stamps keep rising by at least
        // a microsecond, the muxer's unit, also past a picture rendered while a
        // repeat was stamped.
        last_stamp_ns = std::max(again ? now : picture->pts, last_stamp_ns + 1000);
        encode(codec, picture, picture_number++, key, last_stamp_ns);
    }
    if (codec->end_of_stream) deliver(codec, nullptr, 0, nullptr, 0, steady_ns(), AVCODEC_BUFFER_FLAGS_EOS);
}

void join(OH_AVCodec* codec) {
    codec->stopping = true;
    codec->surface->Wake();
    {
        std::lock_guard lock(codec->pool_mutex);
    }
    codec->pool_freed.notify_all();
    if (codec->thread.joinable()) codec->thread.join();
}

}  // namespace

extern "C" {

uint8_t* OH_AVMemory_GetAddr(OH_AVMemory* memory) { return memory ? memory->bytes.data() : nullptr; }
int32_t OH_AVMemory_GetSize(OH_AVMemory* memory) {
    return memory ? static_cast<int32_t>(memory->bytes.size()) : -1;
}

OH_AVCodec* OH_VideoEncoder_CreateByMime(const char* mime) {
    // The phone's encoder prints nothing to the process's output.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_callback([](void*, int, const char*, va_list) {}); });
    if (phone::fails("OH_VideoEncoder_CreateByMime")) return nullptr;
    if (mime == nullptr || std::string(mime) != OH_AVCODEC_MIMETYPE_VIDEO_AVC) return nullptr;
    ++phone::live_objects().encoders;
    auto* codec = new OH_AVCodec;
    if (std::getenv("TAMSEL_FAKE_ENCODER_STATS") != nullptr)
        codec->timings = std::make_unique<std::vector<std::pair<uintptr_t, int64_t>>>();
    return codec;
}

OH_AVErrCode OH_VideoEncoder_Destroy(OH_AVCodec* codec) {
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    join(codec);
    if (codec->timings) write_timings(*codec->timings);
    avcodec_free_context(&codec->context);
    // A buffer the library never released stays counted, so a leak shows.
    --phone::live_objects().encoders;
    delete codec;
    return phone::fails("OH_VideoEncoder_Destroy") ? AV_ERR_UNKNOWN : AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_SetCallback(OH_AVCodec* codec, OH_AVCodecAsyncCallback callback, void* userData) {
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    if (phone::fails("OH_VideoEncoder_SetCallback")) return AV_ERR_UNKNOWN;
    std::lock_guard lock(codec->mutex);
    if (codec->state == State::Running) return AV_ERR_INVALID_STATE;
    codec->callback = callback;
    codec->user_data = userData;
    return AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_Configure(OH_AVCodec* codec, OH_AVFormat* format) {
    if (codec == nullptr || format == nullptr) return AV_ERR_INVALID_VAL;
    if (phone::fails("OH_VideoEncoder_Configure")) return AV_ERR_UNKNOWN;
    std::lock_guard lock(codec->mutex);
    if (codec->state != State::Created) return AV_ERR_INVALID_STATE;
    int32_t width = 0, height = 0;
    if (!OH_AVFormat_GetIntValue(format, OH_MD_KEY_WIDTH, &width) ||
        !OH_AVFormat_GetIntValue(format, OH_MD_KEY_HEIGHT, &height) || width <= 0 || height <= 0 ||
        width % 2 || height % 2)
        return AV_ERR_INVALID_VAL;
    codec->width = width;
    codec->height = height;
    OH_AVFormat_GetLongValue(format, OH_MD_KEY_BITRATE, &codec->bitrate);
    OH_AVFormat_GetIntValue(format, OH_MD_KEY_I_FRAME_INTERVAL, &codec->iframe_interval_ms);
    OH_AVFormat_GetDoubleValue(format, OH_MD_KEY_FRAME_RATE, &codec->frame_rate);
    OH_AVFormat_GetIntValue(format, OH_MD_KEY_VIDEO_ENCODER_REPEAT_PREVIOUS_FRAME_AFTER, &codec->repeat_after_ms);
    OH_AVFormat_GetIntValue(format, OH_MD_KEY_VIDEO_ENCODER_REPEAT_PREVIOUS_MAX_COUNT, &codec->repeat_max);
    codec->state = State::Configured;
    return AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_GetSurface(OH_AVCodec* codec, OHNativeWindow** window) {
    if (codec == nullptr || window == nullptr) return AV_ERR_INVALID_VAL;
    if (phone::fails("OH_VideoEncoder_GetSurface")) return AV_ERR_UNKNOWN;
    ++phone::live_objects().windows;
    *window = new OHNativeWindow{codec->surface};
    return AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_Prepare(OH_AVCodec* codec) {
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    if (phone::fails("OH_VideoEncoder_Prepare")) return AV_ERR_UNKNOWN;
    std::lock_guard lock(codec->mutex);
    if (codec->state != State::Configured) return AV_ERR_INVALID_STATE;
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    if (x264 == nullptr) return AV_ERR_UNSUPPORT;
    AVCodecContext* context = avcodec_alloc_context3(x264);
    if (context == nullptr) return AV_ERR_NO_MEMORY;
    context->width = codec->width;
    context->height = codec->height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    const int rate = codec->frame_rate > 0 ? static_cast<int>(codec->frame_rate) : 30;
    context->time_base = AVRational{1, rate};
    context->framerate = AVRational{rate, 1};
    context->gop_size = 1 << 20;  // key frames are placed by time, not by count
    context->max_b_frames = 0;
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    context->thread_count = 2;
    if (codec->bitrate > 0) {
        context->bit_rate = codec->bitrate;
        context->rc_max_rate = codec->bitrate;
        context->rc_buffer_size = static_cast<int>(std::min<int64_t>(codec->bitrate / 2, INT32_MAX));
    }
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    av_opt_set(context->priv_data, "x264-params", "scenecut=0", 0);
    if (avcodec_open2(context, x264, nullptr) < 0 || context->extradata_size <= 0) {
        avcodec_free_context(&context);
        return AV_ERR_UNKNOWN;
    }
    codec->context = context;
    codec->state = State::Prepared;
    return AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_Start(OH_AVCodec* codec) {
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    if (phone::fails("OH_VideoEncoder_Start")) return AV_ERR_UNKNOWN;
    std::lock_guard lock(codec->mutex);
    if (codec->state != State::Prepared) return AV_ERR_INVALID_STATE;
    codec->stopping = false;
    codec->thread = std::thread(run, codec);
    codec->state = State::Running;
    return AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_NotifyEndOfStream(OH_AVCodec* codec) {
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    std::lock_guard lock(codec->mutex);
    if (codec->state != State::Running) return AV_ERR_INVALID_STATE;
    codec->end_of_stream = true;
    return AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_Stop(OH_AVCodec* codec) {
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    join(codec);
    std::lock_guard lock(codec->mutex);
    if (codec->state == State::Running) codec->state = State::Stopped;
    return phone::fails("OH_VideoEncoder_Stop") ? AV_ERR_UNKNOWN : AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_SetParameter(OH_AVCodec* codec, OH_AVFormat* format) {
    if (codec == nullptr || format == nullptr) return AV_ERR_INVALID_VAL;
    if (phone::fails("OH_VideoEncoder_SetParameter")) return AV_ERR_UNKNOWN;
    std::lock_guard lock(codec->mutex);
    if (codec->state != State::Running) return AV_ERR_INVALID_STATE;
    int32_t request = 0;
    if (OH_AVFormat_GetIntValue(format, OH_MD_KEY_REQUEST_I_FRAME, &request) && request != 0) {
        codec->key_frame_requested = true;
        codec->surface->Wake();
    }
    return AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_FreeOutputData(OH_AVCodec* codec, uint32_t index) {
    if (codec == nullptr || index >= kPoolSize) return AV_ERR_INVALID_VAL;
    {
        std::lock_guard lock(codec->pool_mutex);
        if (!codec->held[index]) return AV_ERR_INVALID_VAL;
        codec->held[index] = false;
    }
    --phone::live_objects().held_output_buffers;
    codec->pool_freed.notify_one();
    return AV_ERR_OK;
}

}  // extern "C"
