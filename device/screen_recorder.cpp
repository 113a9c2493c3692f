#include "screen_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include "glimmet_log.h"
#include "phone.h"

namespace glimmet::screen_recorder {
namespace {
constexpr const char* kUnit = "native_screen_encoder";
constexpr const char* kRecordFile = "/data/local/tmp/mytest.mp4";
}  // namespace
#define RECORDER_LOG(level, fmt, ...) GLIMMET_LOG(level, kUnit, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

ScreenRecorder::~ScreenRecorder() { Stop(); }

bool ScreenRecorder::Setup(OH_AVFormat* format) {
    fd_ = ::open(phone::file_path(kRecordFile).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    muxer_ = fd_ < 0 ? nullptr : OH_AVMuxer_Create(fd_, AV_OUTPUT_FORMAT_MPEG_4);
    if (muxer_ == nullptr) {
        RECORDER_LOG(LOG_ERROR, "Failed to create video muxer!");
        return false;
    }
    if (OH_AVMuxer_AddTrack(muxer_, &trackId_, format) != AV_ERR_OK) {
        RECORDER_LOG(LOG_ERROR, "Failed to add track video muxer!");
        return false;
    }
    return true;
}

bool ScreenRecorder::Run() {
    if (OH_AVMuxer_Start(muxer_) != AV_ERR_OK) {
        RECORDER_LOG(LOG_ERROR, "Failed to start video muxer!");
        return false;
    }
    stopped_ = false;
    RECORDER_LOG(LOG_INFO, "Start muxer success!");
    return true;
}

void ScreenRecorder::Stop() {
    if (stopped_) {
        RECORDER_LOG(LOG_INFO, "ScreenRecorder already stop....");
        return;
    }
    if (muxer_ != nullptr) {
        RECORDER_LOG(LOG_INFO, "stop muxer");
        OH_AVErrCode stopped = OH_AVMuxer_Stop(muxer_);
        RECORDER_LOG(LOG_INFO, "destroy muxer");
        OH_AVErrCode destroyed = OH_AVMuxer_Destroy(muxer_);
        muxer_ = nullptr;
        if (stopped != AV_ERR_OK || destroyed != AV_ERR_OK) RECORDER_LOG(LOG_ERROR, "stop muxer failed");
    }
    if (fd_ >= 0) {
        ::fsync(fd_);
        ::close(fd_);
        fd_ = -1;
    }
    stopped_ = true;
}

}  // namespace glimmet::screen_recorder
