#include <map>
#include <string>
#include <variant>

#include "native_avformat.h"
#include "phone.h"

extern "C" {

const char* OH_MD_KEY_CODEC_MIME = "codec_mime";
const char* OH_MD_KEY_WIDTH = "width";
const char* OH_MD_KEY_HEIGHT = "height";
const char* OH_MD_KEY_PIXEL_FORMAT = "pixel_format";
const char* OH_MD_KEY_I_FRAME_INTERVAL = "i_frame_interval";
const char* OH_MD_KEY_FRAME_RATE = "frame_rate";
const char* OH_MD_KEY_VIDEO_ENCODE_BITRATE_MODE = "video_encode_bitrate_mode";
const char* OH_MD_KEY_BITRATE = "bitrate";
const char* OH_MD_KEY_VIDEO_ENCODER_REPEAT_PREVIOUS_FRAME_AFTER = "video_encoder_repeat_previous_frame_after";
const char* OH_MD_KEY_VIDEO_ENCODER_REPEAT_PREVIOUS_MAX_COUNT = "video_encoder_repeat_previous_max_count";
const char* OH_MD_KEY_REQUEST_I_FRAME = "req_i_frame";
const char* OH_AVCODEC_MIMETYPE_VIDEO_AVC = "video/avc";

struct OH_AVFormat {
    std::map<std::string, std::variant<int32_t, int64_t, double, std::string>> values;
};

}  // extern "C"

namespace {
template <class T>
bool set_value(OH_AVFormat* format, const char* key, T value) {
    if (format == nullptr || key == nullptr) return false;
    format->values[key] = std::move(value);
    return true;
}
template <class T>
bool get_value(OH_AVFormat* format, const char* key, T* out) {
    if (format == nullptr || key == nullptr || out == nullptr) return false;
    auto it = format->values.find(key);
    if (it == format->values.end() || !std::holds_alternative<T>(it->second)) return false;
    *out = std::get<T>(it->second);
    return true;
}
}  // namespace

extern "C" {

OH_AVFormat* OH_AVFormat_Create() {
    ++phone::live_objects().formats;
    return new OH_AVFormat;
}

void OH_AVFormat_Destroy(OH_AVFormat* format) {
    if (format == nullptr) return;
    --phone::live_objects().formats;
    delete format;
}


bool OH_AVFormat_SetIntValue(OH_AVFormat* f, const char* key, int32_t v) { return set_value(f, key, v); }
bool OH_AVFormat_SetLongValue(OH_AVFormat* f, const char* key, int64_t v) { return set_value(f, key, v); }
bool OH_AVFormat_SetDoubleValue(OH_AVFormat* f, const char* key, double v) { return set_value(f, key, v); }
bool OH_AVFormat_SetStringValue(OH_AVFormat* f, const char* key, const char* v) {
    return v != nullptr && set_value(f, key, std::string(v));
}
bool OH_AVFormat_GetIntValue(OH_AVFormat* f, const char* key, int32_t* out) { return get_value(f, key, out); }
bool OH_AVFormat_GetLongValue(OH_AVFormat* f, const char* key, int64_t* out) { return get_value(f, key, out); }
bool OH_AVFormat_GetDoubleValue(OH_AVFormat* f, const char* key, double* out) { return get_value(f, key, out); }
bool OH_AVFormat_GetStringValue(OH_AVFormat* f, const char* key, const char** out) {
    if (f == nullptr || key == nullptr || out == nullptr) return false;
    auto it = f->values.find(key);
    if (it == f->values.end() || !std::holds_alternative<std::string>(it->second)) return false;
    *out = std::get<std::string>(it->second).c_str();
    return true;
}

}  // extern "C"
