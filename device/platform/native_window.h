// Producer surfaces and the native windows that wrap them. A surface carries
// rendered pictures from a producer (a virtual screen) to its consumer (an
// encoder); it keeps at most two pictures, dropping the oldest.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "refbase.h"

namespace OHOS {

// A picture with its render time (steady clock, ns) in `pts`; the frame's
// counter and wall-clock render time are drawn into it.
using Picture = std::shared_ptr<AVFrame>;

class Surface : public RefBase {
  public:
    Surface();
    ~Surface() override;

    void QueuePicture(Picture picture);
    // The oldest queued picture, or none once `timeout_ms` passed or Wake was called.
    Picture AcquirePicture(int timeout_ms);
    void Wake();

  private:
    static constexpr std::size_t kDepth = 2;
    std::mutex mutex_;  // guards queue_ and woken_
    std::condition_variable ready_;
    std::deque<Picture> queue_;
    bool woken_ = false;
};

}  // namespace OHOS

extern "C" {

struct OHNativeWindow {
    OHOS::sptr<OHOS::Surface> surface;
};

void OH_NativeWindow_DestroyNativeWindow(OHNativeWindow* window);

}  // extern "C"
