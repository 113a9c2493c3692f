// The media muxer on libavformat: MPEG-4 files written to a descriptor the
// caller owns. The header is written when the track's codec configuration
// arrives (a buffer flagged as codec data); samples before it are refused.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <unistd.h>

#include <string>

#include "native_avcodec.h"
#include "phone.h"

// One output file with a single video track. The calls must come in the order AddTrack, Start,
// codec data, samples, Stop, and the flags below enforce it. The context is owned here; the stream
// belongs to the context and goes away with it.
struct OH_AVMuxer {
    int fd = -1;
    AVFormatContext* context = nullptr;
    AVStream* stream = nullptr;
    bool started = false;
    // Set by the first codec data sample, not by Start, because the header needs that
    // configuration.
    bool header_written = false;
    bool stopped = false;
};

namespace {

// libavformat's write callback. `write` may take fewer bytes than asked, so the loop goes on until
// all are out; a result of zero or less ends it with EIO.
int write_to_fd(void* opaque, uint8_t* buffer, int size) {
    auto* muxer = static_cast<OH_AVMuxer*>(opaque);
    int done = 0;
    while (done < size) {
        ssize_t n = ::write(muxer->fd, buffer + done, static_cast<std::size_t>(size - done));
        if (n <= 0) return AVERROR(EIO);
        done += static_cast<int>(n);
    }
    return size;
}

// Seeking lets the MP4 muxer go back and fill in sizes it learns only later. A size query is
// answered as unsupported, and AVSEEK_FORCE is masked out because `lseek` does not know that flag.
int64_t seek_fd(void* opaque, int64_t offset, int whence) {
    auto* muxer = static_cast<OH_AVMuxer*>(opaque);
    if (whence == AVSEEK_SIZE) return -1;
    return ::lseek(muxer->fd, offset, whence & ~AVSEEK_FORCE);
}

// The I/O buffer is freed through `pb`, since libavformat may have replaced the one first
// allocated, and avio_context_free leaves it alone. A context without `pb`, as when Create fails
// halfway, is handled too.
void free_context(OH_AVMuxer* muxer) {
    if (muxer->context == nullptr) return;
    if (muxer->context->pb) {
        av_freep(&muxer->context->pb->buffer);
        avio_context_free(&muxer->context->pb);
    }
    avformat_free_context(muxer->context);
    muxer->context = nullptr;
}

}  // namespace

extern "C" {

OH_AVMuxer* OH_AVMuxer_Create(int32_t fd, OH_AVOutputFormat format) {
    if (phone::fails("OH_AVMuxer_Create") || fd < 0 || format != AV_OUTPUT_FORMAT_MPEG_4) return nullptr;
    auto* muxer = new OH_AVMuxer;
    muxer->fd = fd;
    if (avformat_alloc_output_context2(&muxer->context, nullptr, "mp4", nullptr) < 0) {
        delete muxer;
        return nullptr;
    }
    constexpr int kBufferSize = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    // The muxer's address becomes the callbacks' `opaque`, so the object must stay in place while
    // the context lives. The 1 asks for a write context; there is no read callback.
    muxer->context->pb = avio_alloc_context(buffer, kBufferSize, 1, muxer, nullptr, write_to_fd, seek_fd);
    if (muxer->context->pb == nullptr) {
        // The buffer was not taken over, so it is released directly.
        av_free(buffer);
        free_context(muxer);
        delete muxer;
        return nullptr;
    }
    ++phone::live_objects().muxers;
    return muxer;
}

// Accepts one H.264 track, before Start only. A second call gives AV_ERR_INVALID_STATE.
OH_AVErrCode OH_AVMuxer_AddTrack(OH_AVMuxer* muxer, int32_t* trackIndex, OH_AVFormat* trackFormat) {
    if (muxer == nullptr || trackIndex == nullptr || trackFormat == nullptr) return AV_ERR_INVALID_VAL;
    if (phone::fails("OH_AVMuxer_AddTrack")) return AV_ERR_UNKNOWN;
    if (muxer->started || muxer->stream != nullptr) return AV_ERR_INVALID_STATE;
    const char* mime = nullptr;
    int32_t width = 0, height = 0;
    // The order matters: `mime` is turned into a string only after the lookup has succeeded.
    if (!OH_AVFormat_GetStringValue(trackFormat, OH_MD_KEY_CODEC_MIME, &mime) ||
        std::string(mime) != OH_AVCODEC_MIMETYPE_VIDEO_AVC ||
        !OH_AVFormat_GetIntValue(trackFormat, OH_MD_KEY_WIDTH, &width) ||
        !OH_AVFormat_GetIntValue(trackFormat, OH_MD_KEY_HEIGHT, &height))
        return AV_ERR_INVALID_VAL;
    AVStream* stream = avformat_new_stream(muxer->context, nullptr);
    if (stream == nullptr) return AV_ERR_NO_MEMORY;
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    stream->codecpar->width = width;
    stream->codecpar->height = height;
    // A request only: avformat_write_header may choose another time base.
    stream->time_base = AVRational{1, 1000000};
    muxer->stream = stream;
    *trackIndex = stream->index;
    return AV_ERR_OK;
}

OH_AVErrCode OH_AVMuxer_Start(OH_AVMuxer* muxer) {
    if (muxer == nullptr) return AV_ERR_INVALID_VAL;
    if (phone::fails("OH_AVMuxer_Start")) return AV_ERR_UNKNOWN;
    if (muxer->started || muxer->stream == nullptr) return AV_ERR_INVALID_STATE;
    muxer->started = true;
    return AV_ERR_OK;
}

// Arguments are checked before state, so a call made before AddTrack gives AV_ERR_INVALID_VAL
// rather than AV_ERR_INVALID_STATE.
OH_AVErrCode OH_AVMuxer_WriteSample(OH_AVMuxer* muxer, uint32_t trackIndex, OH_AVMemory* sample,
                                    OH_AVCodecBufferAttr info) {
    if (muxer == nullptr || sample == nullptr || muxer->stream == nullptr ||
        trackIndex != static_cast<uint32_t>(muxer->stream->index) || info.size < 0 || info.offset < 0)
        return AV_ERR_INVALID_VAL;
    if (!muxer->started || muxer->stopped) return AV_ERR_INVALID_STATE;
    if (info.size == 0) return AV_ERR_OK;  // the end-of-stream marker carries nothing
    const uint8_t* bytes = OH_AVMemory_GetAddr(sample) + info.offset;
    if (info.flags & AVCODEC_BUFFER_FLAGS_CODEC_DATA) {
        // Repeated configuration is accepted and ignored; the header is already out.
        if (muxer->header_written) return AV_ERR_OK;
        AVCodecParameters* par = muxer->stream->codecpar;
        // libavcodec expects zeroed padding after extradata. The stream's parameters own this
        // block from here on and free it.
        par->extradata = static_cast<uint8_t*>(av_mallocz(static_cast<std::size_t>(info.size) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (par->extradata == nullptr) return AV_ERR_NO_MEMORY;
        std::copy(bytes, bytes + info.size, par->extradata);
        par->extradata_size = info.size;
        if (avformat_write_header(muxer->context, nullptr) < 0) return AV_ERR_UNKNOWN;
        muxer->header_written = true;
        return AV_ERR_OK;
    }
    if (!muxer->header_written) return AV_ERR_INVALID_STATE;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr || av_new_packet(packet, info.size) < 0) {
        av_packet_free(&packet);
        return AV_ERR_NO_MEMORY;
    }
    std::copy(bytes, bytes + info.size, packet->data);
    packet->stream_index = muxer->stream->index;
    // `info.pts` is taken as microseconds and rescaled to the time base in force after the header.
    // Decode and presentation times are equal, so samples must come in presentation order.
    packet->pts = packet->dts = av_rescale_q(info.pts, AVRational{1, 1000000}, muxer->stream->time_base);
    if (info.flags & AVCODEC_BUFFER_FLAGS_SYNC_FRAME) packet->flags |= AV_PKT_FLAG_KEY;
    // av_write_frame does not take over the packet, so it is freed here whether the write worked
    // or not.
    int written = av_write_frame(muxer->context, packet);
    av_packet_free(&packet);
    return written < 0 ? AV_ERR_UNKNOWN : AV_ERR_OK;
}

OH_AVErrCode OH_AVMuxer_Stop(OH_AVMuxer* muxer) {
    if (muxer == nullptr) return AV_ERR_INVALID_VAL;
    if (!muxer->started || muxer->stopped) return AV_ERR_INVALID_STATE;
    // Set before the trailer is written, so a failed Stop cannot be repeated and the trailer is
    // not written twice.
    muxer->stopped = true;
    if (muxer->header_written && av_write_trailer(muxer->context) < 0) return AV_ERR_UNKNOWN;
    avio_flush(muxer->context->pb);
    // The chosen failure is reported after the work is done: the file is finished even then.
    return phone::fails("OH_AVMuxer_Stop") ? AV_ERR_UNKNOWN : AV_ERR_OK;
}

// Writes no trailer, so a file needs Stop first to be complete. The descriptor stays open for the
// caller.
OH_AVErrCode OH_AVMuxer_Destroy(OH_AVMuxer* muxer) {
    if (muxer == nullptr) return AV_ERR_INVALID_VAL;
    free_context(muxer);
    delete muxer;
    --phone::live_objects().muxers;
    return AV_ERR_OK;
}

}  // extern "C"
