// Record mode: the encoder's output written into "/data/local/tmp/mytest.mp4".
#pragma once

#include <cstdint>

#include "native_avcodec.h"

namespace glimmet::screen_recorder {

class ScreenRecorder {
  public:
    ScreenRecorder() = default;
    virtual ~ScreenRecorder();
    ScreenRecorder(const ScreenRecorder&) = delete;
    ScreenRecorder& operator=(const ScreenRecorder&) = delete;

    bool Setup(OH_AVFormat* format);
    bool Run();
    void Stop();

    int32_t GetTrackId() const { return trackId_; }
    OH_AVMuxer* GetMuxer() const { return muxer_; }
    int64_t GetFirstFrameTime() const { return firstFrameTime_; }
    void SetFirstFrameTime(int64_t time) { firstFrameTime_ = time; }

  private:
    OH_AVMuxer* muxer_ = nullptr;
    int32_t trackId_ = -1;
    int fd_ = -1;
    int64_t firstFrameTime_ = -1;
    bool stopped_ = false;
};

}  // namespace glimmet::screen_recorder
