// One capture: a virtual screen mirroring the target screen renders into the
// input surface of the platform's H.264 encoder; each output buffer goes to the
// RPC server (streaming) or into an MP4 file (recording). A screen listener
// restarts the capture when the mirrored screen changes.
//
// Threads: gRPC handler threads start, stop and ask for key frames; the
// encoder's callback thread runs OnNeedOutputData; the display manager's
// thread runs the restart. Lock order: the capture mutex `mtx` before the RPC
// server's lock before a release signal's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "native_avcodec.h"
#include "native_window.h"
#include "screen_manager.h"

namespace glimmet::screen_encoder {

// Belongs to one streaming call, not to one encoder: released when the
// capture it started (or a restart's replacement of it) is stopped with notice.
class ReleaseSignal {
  public:
    void Release();
    // Waits until released; calls `poll` about every `poll_ms` meanwhile.
    void Wait(int poll_ms, const std::function<void()>& poll);
    // The call's capture is being stopped for good, or restarted after a screen
    // change. Both wait for the encoder's callback thread, which may be writing
    // to the call meanwhile.
    void SetStopping(bool stopping);
    void SetRestarting(bool restarting);
    // Whether a write to the call that waits for its client is in someone
    // else's way: the capture is being stopped, or restarted while another
    // party waits to stop or replace it. A restart alone waits for a slow client.
    bool Stopping();

  private:
    std::mutex mutex_;  // guards released_, stopping_ and restarting_
    std::condition_variable condition_;
    bool released_ = false;
    bool stopping_ = false;
    bool restarting_ = false;
};

class ScreenChangeListener : public OHOS::Rosen::ScreenManager::IScreenListener {
  public:
    ScreenChangeListener(uint64_t targetId, std::function<void()> callback);
    void OnConnect(OHOS::Rosen::ScreenId) override {}
    void OnDisconnect(OHOS::Rosen::ScreenId) override {}
    void OnChange(OHOS::Rosen::ScreenId screenId) override;
    ~ScreenChangeListener() override = default;

  private:
    std::function<void()> callback_;
    uint64_t targetId_;
};

class ScreenEncoder {
  public:
    explicit ScreenEncoder(std::shared_ptr<ReleaseSignal> release);
    virtual ~ScreenEncoder();
    ScreenEncoder(const ScreenEncoder&) = delete;
    ScreenEncoder& operator=(const ScreenEncoder&) = delete;

    bool Setup();
    bool Run();
    void Stop(bool notify);
    int32_t RequestIFrame();

    void UpdateFrameCount() { outputCount_.fetch_add(1, std::memory_order_relaxed); }
    int32_t GetMode() const { return mode_; }
    int32_t GetTotalFrameCount() const { return outputCount_.load(std::memory_order_relaxed); }
    const std::shared_ptr<ReleaseSignal>& Release() const { return release_; }

    static OHOS::sptr<ScreenChangeListener> g_screenChangeListener;

  private:
    OH_AVCodec* encoder_ = nullptr;
    OHOS::sptr<OHOS::Surface> surface_;
    uint64_t virtualScreenId_ = OHOS::Rosen::INVALID_SCREEN_ID;
    uint32_t videoWidth_ = 0;
    uint32_t videoHeight_ = 0;
    std::shared_ptr<ReleaseSignal> release_;
    bool stopped_ = false;
    int32_t mode_ = 0;
    std::atomic<int32_t> outputCount_{0};
};

OH_AVFormat* initFormat(int32_t width, int32_t height);

// Starts a capture for the calling streaming call, after stopping the one
// before. `attach` runs under `mtx` once the previous capture has stopped and
// before the new one exists. In mode 0 waits until `release` is released,
// calling `poll` about every 100 ms; in mode 1 returns at once.
void NativeStartScreenCopy(const std::shared_ptr<ReleaseSignal>& release, const std::function<void()>& attach,
                           const std::function<void()>& poll);
// Stops the current capture and returns its output count (0 without one).
// With `only`, stops it only when it belongs to that call.
int32_t NativeStopScreenCopy(const ReleaseSignal* only = nullptr);
int32_t RequestIDRFrame();

}  // namespace glimmet::screen_encoder
