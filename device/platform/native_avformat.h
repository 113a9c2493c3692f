// Media formats of the phone's media framework: typed key/value records that
// configure encoders and muxers.
#pragma once

#include <cstdint>

extern "C" {

// Opaque in this header: callers hold a pointer and reach the contents through the functions
// below.
struct OH_AVFormat;

// The muxer's AddTrack needs this key as well as width and height, and refuses a format when one
// lookup fails.
extern const char* OH_MD_KEY_CODEC_MIME;
extern const char* OH_MD_KEY_WIDTH;
extern const char* OH_MD_KEY_HEIGHT;
extern const char* OH_MD_KEY_PIXEL_FORMAT;
extern const char* OH_MD_KEY_I_FRAME_INTERVAL;
extern const char* OH_MD_KEY_FRAME_RATE;
extern const char* OH_MD_KEY_VIDEO_ENCODE_BITRATE_MODE;
extern const char* OH_MD_KEY_BITRATE;
extern const char* OH_MD_KEY_VIDEO_ENCODER_REPEAT_PREVIOUS_FRAME_AFTER;
extern const char* OH_MD_KEY_VIDEO_ENCODER_REPEAT_PREVIOUS_MAX_COUNT;
extern const char* OH_MD_KEY_REQUEST_I_FRAME;

// The one MIME type AddTrack accepts, compared by its text.
extern const char* OH_AVCODEC_MIMETYPE_VIDEO_AVC;

OH_AVFormat* OH_AVFormat_Create();
void OH_AVFormat_Destroy(OH_AVFormat* format);
bool OH_AVFormat_SetIntValue(OH_AVFormat* format, const char* key, int32_t value);
bool OH_AVFormat_SetLongValue(OH_AVFormat* format, const char* key, int64_t value);
bool OH_AVFormat_SetDoubleValue(OH_AVFormat* format, const char* key, double value);
bool OH_AVFormat_SetStringValue(OH_AVFormat* format, const char* key, const char* value);
// The result tells whether `out` may be used; AddTrack relies on it.
bool OH_AVFormat_GetIntValue(OH_AVFormat* format, const char* key, int32_t* out);
bool OH_AVFormat_GetLongValue(OH_AVFormat* format, const char* key, int64_t* out);
bool OH_AVFormat_GetDoubleValue(OH_AVFormat* format, const char* key, double* out);
// Gives a pointer, not a buffer to fill. AddTrack reads the text at once and does not free it.
bool OH_AVFormat_GetStringValue(OH_AVFormat* format, const char* key, const char** out);

}  // extern "C"
