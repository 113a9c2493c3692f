// The phone's native video encoder, encoder memory and media muxer.
#pragma once

#include <cstdint>

#include "native_avformat.h"

extern "C" {

enum OH_AVErrCode {
    AV_ERR_OK = 0,
    AV_ERR_NO_MEMORY = 1,
    AV_ERR_INVALID_VAL = 3,
    AV_ERR_UNKNOWN = 6,
    AV_ERR_INVALID_STATE = 8,
    AV_ERR_UNSUPPORT = 9,
};

enum OH_AVCodecBufferFlags {
    AVCODEC_BUFFER_FLAGS_NONE = 0,
    AVCODEC_BUFFER_FLAGS_EOS = 1 << 0,
    AVCODEC_BUFFER_FLAGS_SYNC_FRAME = 1 << 1,
    AVCODEC_BUFFER_FLAGS_INCOMPLETE_FRAME = 1 << 2,
    AVCODEC_BUFFER_FLAGS_CODEC_DATA = 1 << 3,
};

// pts in nanoseconds of the steady clock (0 for codec configuration).
struct OH_AVCodecBufferAttr {
    int64_t pts;
    int32_t size;
    int32_t offset;
    uint32_t flags;
};

struct OH_AVCodec;
struct OH_AVMemory;
struct OHNativeWindow;

uint8_t* OH_AVMemory_GetAddr(OH_AVMemory* memory);
int32_t OH_AVMemory_GetSize(OH_AVMemory* memory);

using OH_AVCodecOnError = void (*)(OH_AVCodec* codec, int32_t error, void* userData);
using OH_AVCodecOnStreamChanged = void (*)(OH_AVCodec* codec, OH_AVFormat* format, void* userData);
using OH_AVCodecOnNeedInputData = void (*)(OH_AVCodec* codec, uint32_t index, OH_AVMemory* data,
                                           void* userData);
using OH_AVCodecOnNewOutputData = void (*)(OH_AVCodec* codec, uint32_t index, OH_AVMemory* data,
                                           OH_AVCodecBufferAttr* attr, void* userData);

struct OH_AVCodecAsyncCallback {
    OH_AVCodecOnError onError;
    OH_AVCodecOnStreamChanged onStreamChanged;
    OH_AVCodecOnNeedInputData onNeedInputData;
    OH_AVCodecOnNewOutputData onNeedOutputData;
};

// Encoder: output buffers come to onNeedOutputData on the encoder's own
// callback thread, one at a time; each stays the caller's until it is handed
// back with OH_VideoEncoder_FreeOutputData. Stop returns after the callback
// thread has ended.
OH_AVCodec* OH_VideoEncoder_CreateByMime(const char* mime);
OH_AVErrCode OH_VideoEncoder_Destroy(OH_AVCodec* codec);
OH_AVErrCode OH_VideoEncoder_SetCallback(OH_AVCodec* codec, OH_AVCodecAsyncCallback callback,
                                         void* userData);
OH_AVErrCode OH_VideoEncoder_Configure(OH_AVCodec* codec, OH_AVFormat* format);
OH_AVErrCode OH_VideoEncoder_Prepare(OH_AVCodec* codec);
OH_AVErrCode OH_VideoEncoder_GetSurface(OH_AVCodec* codec, OHNativeWindow** window);
OH_AVErrCode OH_VideoEncoder_Start(OH_AVCodec* codec);
OH_AVErrCode OH_VideoEncoder_NotifyEndOfStream(OH_AVCodec* codec);
OH_AVErrCode OH_VideoEncoder_Stop(OH_AVCodec* codec);
OH_AVErrCode OH_VideoEncoder_SetParameter(OH_AVCodec* codec, OH_AVFormat* format);
OH_AVErrCode OH_VideoEncoder_FreeOutputData(OH_AVCodec* codec, uint32_t index);

enum OH_AVOutputFormat { AV_OUTPUT_FORMAT_DEFAULT = 0, AV_OUTPUT_FORMAT_MPEG_4 = 2, AV_OUTPUT_FORMAT_M4A = 6 };

struct OH_AVMuxer;
// The muxer writes to `fd`, which stays the caller's.
OH_AVMuxer* OH_AVMuxer_Create(int32_t fd, OH_AVOutputFormat format);
OH_AVErrCode OH_AVMuxer_AddTrack(OH_AVMuxer* muxer, int32_t* trackIndex, OH_AVFormat* trackFormat);
OH_AVErrCode OH_AVMuxer_Start(OH_AVMuxer* muxer);
// A buffer flagged as codec data is the track's configuration; it must come first.
OH_AVErrCode OH_AVMuxer_WriteSample(OH_AVMuxer* muxer, uint32_t trackIndex, OH_AVMemory* sample,
                                    OH_AVCodecBufferAttr info);
OH_AVErrCode OH_AVMuxer_Stop(OH_AVMuxer* muxer);
OH_AVErrCode OH_AVMuxer_Destroy(OH_AVMuxer* muxer);

}  // extern "C"
