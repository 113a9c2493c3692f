#include "screen_encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "display_manager.h"
#include "glimmet_log.h"
#include "phone.h"
#include "rpc_server.h"
#include "screen_recorder.h"
#include "singleton.h"

namespace glimmet::screen_encoder {
namespace {

constexpr const char* kUnit = "native_screen_encoder";
constexpr const char* kVirtualScreenName = "glimmet";
constexpr const char* kDumpFolder = "/data/local/tmp/ondrel_record_data";
constexpr int32_t kNoCapture = 6;
constexpr int kPollMs = 100;

// Process-wide capture state; `mtx` guards mainId, g_screenEncoder and
// g_screenRecorder against each other's starts, stops and restarts. The
// output callback reads g_screenRecorder without it: the recorder is replaced
// only while no encoder runs.
std::mutex mtx;
// Parties that wait for `mtx` to stop or replace the current capture (an
// onEnd, a new onStart, the server's last stop). A restart that holds `mtx`
// while it waits for a slow client gives way to them.
std::atomic<int> captureWaiters{0};
uint64_t mainId = UINT64_MAX;
std::unique_ptr<ScreenEncoder> g_screenEncoder;
std::unique_ptr<screen_recorder::ScreenRecorder> g_screenRecorder;

// Counts its owner among the parties waiting for `mtx` while it lives.
class CaptureWaiter {
  public:
    CaptureWaiter() { captureWaiters.fetch_add(1); }
    ~CaptureWaiter() { captureWaiters.fetch_sub(1); }
    CaptureWaiter(const CaptureWaiter&) = delete;
    CaptureWaiter& operator=(const CaptureWaiter&) = delete;
};

std::shared_ptr<rpc_server::RpcServer> Server() { return OHOS::DelayedSingleton<rpc_server::RpcServer>::GetInstance(); }

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void OnError(OH_AVCodec*, int32_t, void*) {}
void OnStreamChanged(OH_AVCodec*, OH_AVFormat*, void*) {}
void OnNeedInputData(OH_AVCodec*, uint32_t, OH_AVMemory*, void*) {}
void OnNeedOutputData(OH_AVCodec* codec, uint32_t index, OH_AVMemory* buffer, OH_AVCodecBufferAttr* attr,
                      void* userData);
void AdapteScreenChange();

// A dump file of its own for every buffer: the steady clock in milliseconds,
// with "-N" added when that name is taken.
void SaveFrame(const uint8_t* data, int32_t size) {
    const int64_t ms = SteadyMs();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string name = std::to_string(ms) + (attempt ? "-" + std::to_string(attempt) : "") + ".h264";
        const std::string path = std::string(kDumpFolder) + "/" + name;
        int fd = ::open(phone::file_path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        GLIMMET_LOG(LOG_DEBUG, kUnit, "OnNeedOutputData", "Saving file %{public}s", path.c_str());
        if (fd < 0) return;
        for (int32_t done = 0; done < size;) {
            ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(size - done));
            if (n <= 0) break;
            done += static_cast<int32_t>(n);
        }
        ::close(fd);
        return;
    }
}

void OnNeedOutputData(OH_AVCodec* codec, uint32_t index, OH_AVMemory* buffer, OH_AVCodecBufferAttr* attr,
                      void* userData) {
    auto server = Server();
    const int32_t mode = server->GetMode();
    // The encoder this buffer came from; it outlives its callbacks (Stop joins them).
    if (auto* encoder = static_cast<ScreenEncoder*>(userData)) encoder->UpdateFrameCount();
    const uint8_t* data = OH_AVMemory_GetAddr(buffer) + attr->offset;
    if (server->GetSaveFrameStatus()) SaveFrame(data, attr->size);
    if (mode == 1 && g_screenRecorder && g_screenRecorder->GetMuxer()) {
        screen_recorder::ScreenRecorder& recorder = *g_screenRecorder;
        int64_t sampleTime = 0;
        if (attr->pts != 0) {
            if (recorder.GetFirstFrameTime() == -1) {
                recorder.SetFirstFrameTime(attr->pts);
            } else {
                sampleTime = attr->pts - recorder.GetFirstFrameTime();
            }
        } else if (recorder.GetFirstFrameTime() == -1) {
            GLIMMET_LOG(LOG_INFO, kUnit, __func__, "first encode output");
        }
        OH_AVCodecBufferAttr sample = *attr;
        sample.pts = sampleTime / 1000;
        if (OH_AVMuxer_WriteSample(recorder.GetMuxer(), static_cast<uint32_t>(recorder.GetTrackId()), buffer,
                                   sample) != AV_ERR_OK) {
            GLIMMET_LOG(LOG_ERROR, kUnit, __func__, "WriteSample failed!");
        } else {
            GLIMMET_LOG(LOG_INFO, kUnit, __func__, "WriteSample success! presentationTimeUs=%{public}ld",
                        static_cast<long>(sample.pts));
        }
    }
    if (mode == 0) server->ReplyVideoData(data, static_cast<uint64_t>(attr->size), static_cast<int32_t>(attr->flags), WallMs());
    OH_VideoEncoder_FreeOutputData(codec, index);
}

void AdapteScreenChange() {
    GLIMMET_LOG(LOG_DEBUG, kUnit, __func__, "Enter AdapteScreenChange...");
    std::lock_guard lock(mtx);
    if (!g_screenEncoder) return;
    GLIMMET_LOG(LOG_DEBUG, kUnit, __func__, "Screen changed, auto restart ScreenCopy");
    g_screenEncoder->Stop(false);
    auto replacement = std::make_unique<ScreenEncoder>(g_screenEncoder->Release());
    g_screenEncoder = std::move(replacement);
    if (!g_screenEncoder->Setup() || !g_screenEncoder->Run()) {
        // Without a capture the call would wait for ever: end it.
        GLIMMET_LOG(LOG_ERROR, kUnit, __func__, "Restart after screen change failed, end the stream.");
        g_screenEncoder->Stop(true);
        g_screenEncoder.reset();
        mainId = UINT64_MAX;
    }
}

}  // namespace

#define ENCODER_LOG(level, fmt, ...) GLIMMET_LOG(level, kUnit, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

OHOS::sptr<ScreenChangeListener> ScreenEncoder::g_screenChangeListener;

void ReleaseSignal::Release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    condition_.notify_all();
}

void ReleaseSignal::Wait(int poll_ms, const std::function<void()>& poll) {
    std::unique_lock lock(mutex_);
    while (!released_) {
        if (condition_.wait_for(lock, std::chrono::milliseconds(poll_ms), [&] { return released_; })) break;
        lock.unlock();
        if (poll) poll();
        lock.lock();
    }
}

void ReleaseSignal::SetStopping(bool stopping) {
    std::lock_guard lock(mutex_);
    stopping_ = stopping;
}

void ReleaseSignal::SetRestarting(bool restarting) {
    std::lock_guard lock(mutex_);
    restarting_ = restarting;
}

bool ReleaseSignal::Stopping() {
    std::lock_guard lock(mutex_);
    return stopping_ || (restarting_ && captureWaiters.load() > 0);
}

ScreenChangeListener::ScreenChangeListener(uint64_t targetId, std::function<void()> callback)
    : callback_(std::move(callback)), targetId_(targetId) {}

void ScreenChangeListener::OnChange(OHOS::Rosen::ScreenId screenId) {
    ENCODER_LOG(LOG_INFO, "ScreenChangeListener OnChange, id is %{public}lu, targetId_ is %{public}lu",
                static_cast<unsigned long>(screenId), static_cast<unsigned long>(targetId_));
    if (callback_ && screenId == targetId_) callback_();
}

ScreenEncoder::ScreenEncoder(std::shared_ptr<ReleaseSignal> release) : release_(std::move(release)) {}

ScreenEncoder::~ScreenEncoder() {
    if (!stopped_) Stop(true);
}

OH_AVFormat* initFormat(int32_t width, int32_t height) {
    auto server = Server();
    OH_AVFormat* format = OH_AVFormat_Create();
    OH_AVFormat_SetStringValue(format, OH_MD_KEY_CODEC_MIME, OH_AVCODEC_MIMETYPE_VIDEO_AVC);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_WIDTH, width);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_HEIGHT, height);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_PIXEL_FORMAT, 4);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_I_FRAME_INTERVAL, server->GetiFrameInterval());
    OH_AVFormat_SetDoubleValue(format, OH_MD_KEY_FRAME_RATE, 120.0);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_VIDEO_ENCODE_BITRATE_MODE, 0);
    OH_AVFormat_SetLongValue(format, OH_MD_KEY_BITRATE, server->GetFrameBitRate());
    if (server->GetRepeatInterval() > 0) {
        OH_AVFormat_SetIntValue(format, OH_MD_KEY_VIDEO_ENCODER_REPEAT_PREVIOUS_FRAME_AFTER, server->GetRepeatInterval());
        OH_AVFormat_SetIntValue(format, OH_MD_KEY_VIDEO_ENCODER_REPEAT_PREVIOUS_MAX_COUNT, 2);
    }
    return format;
}

bool ScreenEncoder::Setup() {
    auto server = Server();
    mode_ = server->GetMode();
    outputCount_ = 0;
    const int32_t scale = server->GetScale();
    mainId = static_cast<uint64_t>(server->GetScreenId());
    auto& displays = OHOS::Rosen::DisplayManager::GetInstance();
    auto& screens = OHOS::Rosen::ScreenManager::GetInstance();
    if (mainId == UINT64_MAX) {
        mainId = displays.GetDefaultDisplayId();
        ENCODER_LOG(LOG_INFO, "Init mainId success!");
        if (mainId == UINT64_MAX) {
            ENCODER_LOG(LOG_ERROR, "get default display id failed!");
            return false;
        }
    }
    ENCODER_LOG(LOG_INFO, "Setup by screen Id: %{public}lu.", static_cast<unsigned long>(mainId));
    if (!screens.GetScreenById(mainId)) {
        ENCODER_LOG(LOG_ERROR, "get default screen failed.");
        return false;
    }
    displays.DisablePowerOffRenderControl(mainId);
    ENCODER_LOG(LOG_INFO, "disable power off render control success.");
    if (mode_ == 0 && !g_screenChangeListener) {
        g_screenChangeListener = OHOS::MakeSptr<ScreenChangeListener>(mainId, AdapteScreenChange);
        auto registered = screens.RegisterScreenListener(g_screenChangeListener);
        ENCODER_LOG(LOG_DEBUG, "Register DisplayListener, ret=%{public}d", static_cast<int>(registered));
    }
    auto display = displays.GetDisplayByScreen(mainId);
    if (!display) {
        ENCODER_LOG(LOG_ERROR, "get display of screen %{public}lu failed.", static_cast<unsigned long>(mainId));
        return false;
    }
    videoWidth_ = static_cast<uint32_t>(display->GetWidth() / scale);
    videoHeight_ = static_cast<uint32_t>(display->GetHeight() / scale);
    ENCODER_LOG(LOG_INFO, "screen width=%{public}d, screen height=%{public}d", display->GetWidth(),
                display->GetHeight());
    videoWidth_ += videoWidth_ % 2;
    videoHeight_ += videoHeight_ % 2;

    encoder_ = OH_VideoEncoder_CreateByMime(OH_AVCODEC_MIMETYPE_VIDEO_AVC);
    OH_AVCodecAsyncCallback callbacks{OnError, OnStreamChanged, OnNeedInputData, OnNeedOutputData};
    // The callbacks find their encoder through the user data.
    if (encoder_ == nullptr || OH_VideoEncoder_SetCallback(encoder_, callbacks, this) != AV_ERR_OK) {
        ENCODER_LOG(LOG_ERROR, "Failed to register encoder callback!");
        return false;
    }
    OH_AVFormat* format = initFormat(static_cast<int32_t>(videoWidth_), static_cast<int32_t>(videoHeight_));
    ENCODER_LOG(LOG_INFO, "video width=%{public}d, video height=%{public}d, scale=%{public}d",
                static_cast<int>(videoWidth_), static_cast<int>(videoHeight_), scale);
    auto fail = [&](const char* message) {
        GLIMMET_LOG(LOG_ERROR, kUnit, "Setup", "%{public}s", message);
        OH_AVFormat_Destroy(format);
        return false;
    };
    if (OH_VideoEncoder_Configure(encoder_, format) != AV_ERR_OK) return fail("Failed to configure encoder!");
    OHNativeWindow* window = nullptr;
    OH_VideoEncoder_GetSurface(encoder_, &window);
    if (window != nullptr) {
        ENCODER_LOG(LOG_INFO, "nativeWindow is not null!");
    } else {
        ENCODER_LOG(LOG_INFO, "nativeWindow is null!");
    }
    if (window != nullptr) surface_ = window->surface;
    OH_NativeWindow_DestroyNativeWindow(window);
    if (surface_) {
        ENCODER_LOG(LOG_INFO, "surface is not null!");
    } else {
        ENCODER_LOG(LOG_INFO, "surface is null!");
    }
    if (OH_VideoEncoder_Prepare(encoder_) != AV_ERR_OK) return fail("Failed to prepare encoder!");
    if (mode_ == 1) {
        g_screenRecorder = std::make_unique<screen_recorder::ScreenRecorder>();
        if (!g_screenRecorder->Setup(format)) return fail("Record setup failed!");
    }
    OH_AVFormat_Destroy(format);
    if (server->GetSaveFrameStatus()) {
        const std::string folder = phone::file_path(kDumpFolder);
        struct stat info;
        if (::stat(folder.c_str(), &info) != 0) ::mkdir(folder.c_str(), 0700);
    }
    return true;
}

bool ScreenEncoder::Run() {
    auto server = Server();
    auto& displays = OHOS::Rosen::DisplayManager::GetInstance();
    auto& screens = OHOS::Rosen::ScreenManager::GetInstance();
    auto display = displays.GetDisplayByScreen(mainId);
    if (display) ENCODER_LOG(LOG_INFO, "get displayInfo density:%{public}d", display->GetDpi());
    OHOS::Rosen::VirtualScreenOption option;
    option.name_ = kVirtualScreenName;
    option.width_ = videoWidth_;
    option.height_ = videoHeight_;
    option.density_ = display ? static_cast<float>(display->GetDpi()) : 0.0f;
    option.surface_ = nullptr;
    option.flags_ = 0;
    virtualScreenId_ = screens.CreateVirtualScreen(option);
    if (screens.SetVirtualScreenSurface(virtualScreenId_, surface_) != OHOS::Rosen::DMError::DM_OK) {
        ENCODER_LOG(LOG_ERROR, "set virtual screen surface failed.");
        return false;
    }
    if (screens.SetVirtualScreenRefreshRate(virtualScreenId_, static_cast<uint32_t>(server->GetFrameRefreshInterval())) !=
        OHOS::Rosen::DMError::DM_OK) {
        ENCODER_LOG(LOG_ERROR, "set virtual screen refresh frame rate failed.");
        return false;
    }
    std::vector<uint64_t> windows = server->GetSkipPrivacyWindowsId();
    if (!windows.empty() &&
        displays.SetVirtualScreenSecurityExemption(virtualScreenId_, static_cast<uint32_t>(server->GetSkipAppPid()),
                                                   windows) != OHOS::Rosen::DMError::DM_OK) {
        ENCODER_LOG(LOG_ERROR, "set virtual screen skip privacy windows failed.");
        return false;
    }
    if (mode_ == 0) {
        if (!screens.SetVirtualMirrorScreenCanvasRotation(virtualScreenId_, true)) {
            ENCODER_LOG(LOG_ERROR, "set virtual screen rotation failed.");
            return false;
        }
        ENCODER_LOG(LOG_INFO, "set virtual screen rotation success.");
    }
    OHOS::Rosen::ScreenId groupId = display ? display->GetScreenId() : mainId;
    if (screens.MakeMirror(mainId, {virtualScreenId_}, groupId) != OHOS::Rosen::DMError::DM_OK) {
        ENCODER_LOG(LOG_ERROR, "create virtual screen failed.");
        return false;
    }
    // The muxer runs before the encoder, so the file gets the codec
    // configuration and the first key frame.
    if (mode_ == 1 && g_screenRecorder && !g_screenRecorder->Run()) return false;
    if (OH_VideoEncoder_Start(encoder_) != AV_ERR_OK) {
        ENCODER_LOG(LOG_ERROR, "Failed to start video encoder!");
        return false;
    }
    stopped_ = false;
    ENCODER_LOG(LOG_INFO, "video encoder was successfully started, pid=%{public}d", static_cast<int>(::getpid()));
    return true;
}

void ScreenEncoder::Stop(bool notify) {
    ENCODER_LOG(LOG_INFO, "Invoke ScreenEncoder::Stop....");
    if (stopped_) {
        ENCODER_LOG(LOG_INFO, "ScreenEncoder already stop....");
        return;
    }
    stopped_ = true;
    if (notify) {
        release_->SetStopping(true);
    } else {
        release_->SetRestarting(true);
    }
    if (encoder_ != nullptr) {
        OH_VideoEncoder_NotifyEndOfStream(encoder_);
        ENCODER_LOG(LOG_INFO, "Stop encoder");
        OH_AVErrCode stopResult = OH_VideoEncoder_Stop(encoder_);
        ENCODER_LOG(LOG_INFO, "Destroy encoder");
        OH_AVErrCode destroyResult = OH_VideoEncoder_Destroy(encoder_);
        ENCODER_LOG(LOG_INFO, "Destroy encoder success.");
        encoder_ = nullptr;
        if (stopResult != AV_ERR_OK || destroyResult != AV_ERR_OK) ENCODER_LOG(LOG_ERROR, "Stop encoder failed");
    }
    if (virtualScreenId_ != OHOS::Rosen::INVALID_SCREEN_ID) {
        auto& screens = OHOS::Rosen::ScreenManager::GetInstance();
        ENCODER_LOG(LOG_INFO, "Destroy virtual screen ...");
        screens.StopMirror({virtualScreenId_});
        if (screens.DestroyVirtualScreen(virtualScreenId_) != OHOS::Rosen::DMError::DM_OK)
            ENCODER_LOG(LOG_ERROR, "destroy virtual screen failed..");
        ENCODER_LOG(LOG_INFO, "Destroy virtual screen success.");
        virtualScreenId_ = OHOS::Rosen::INVALID_SCREEN_ID;
    }
    if (mode_ == 1 && g_screenRecorder) {
        g_screenRecorder->Stop();
        g_screenRecorder.reset();
    }
    if (notify) {
        release_->Release();
    } else {
        release_->SetRestarting(false);  // the call goes on with the encoder that replaces this one
        ENCODER_LOG(LOG_INFO, "Do not notify rpc stop!");
    }
    ENCODER_LOG(LOG_INFO, "Finish ScreenEncoder::Stop....");
}

int32_t ScreenEncoder::RequestIFrame() {
    OH_AVFormat* format = OH_AVFormat_Create();
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_REQUEST_I_FRAME, 1);
    const int32_t result = OH_VideoEncoder_SetParameter(encoder_, format);
    if (result == 0) {
        ENCODER_LOG(LOG_INFO, "Request IDR frame success, %{public}d", result);
    } else {
        ENCODER_LOG(LOG_ERROR, "Request IDR frame failed, %{public}d", result);
    }
    OH_AVFormat_Destroy(format);
    return result;
}

void NativeStartScreenCopy(const std::shared_ptr<ReleaseSignal>& release, const std::function<void()>& attach,
                           const std::function<void()>& poll) {
    {
        CaptureWaiter waiter;
        std::lock_guard lock(mtx);
        ENCODER_LOG(LOG_INFO, "Invoke StartScreenCopy....");
        if (g_screenEncoder) {
            g_screenEncoder->Stop(true);
            g_screenEncoder.reset();
        }
        // Only now, with no encoder left that could write to it, the new call's writer goes in.
        if (attach) attach();
        g_screenEncoder = std::make_unique<ScreenEncoder>(release);
        if (g_screenEncoder->Setup()) g_screenEncoder->Run();
    }
    if (Server()->GetMode() == 1) return;
    release->Wait(kPollMs, poll);
}

int32_t NativeStopScreenCopy(const ReleaseSignal* only) {
    // A stop of one call's capture (`only`) comes after that call was cancelled.
    std::optional<CaptureWaiter> waiter;
    if (only == nullptr) waiter.emplace();
    std::lock_guard lock(mtx);
    ENCODER_LOG(LOG_INFO, "Invoke StopScreenCopy....");
    int32_t count = 0;
    if (g_screenEncoder && (only == nullptr || g_screenEncoder->Release().get() == only)) {
        count = g_screenEncoder->GetTotalFrameCount();
        g_screenEncoder->Stop(true);
        g_screenEncoder.reset();
        mainId = UINT64_MAX;
    }
    ENCODER_LOG(LOG_INFO, "Finish StopScreenCopy...., frame_count: %{public}d", count);
    return count;
}

int32_t RequestIDRFrame() {
    std::lock_guard lock(mtx);
    ENCODER_LOG(LOG_INFO, "Invoke RequestIDRFrame....");
    const int32_t code = g_screenEncoder ? g_screenEncoder->RequestIFrame() : kNoCapture;
    ENCODER_LOG(LOG_INFO, "Finish RequestIDRFrame....");
    return code;
}

}  // namespace glimmet::screen_encoder
