// Display and screen managers of the simulated phone. Its one display (screen
// id 0) is described by phone.json; every virtual screen that mirrors it
// renders the synthetic picture into its surface, continuously at its refresh
// rate, or only after a change when the display is still.
extern "C" {
#include <libavutil/frame.h>
}

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "display_manager.h"
#include "marks.h"
#include "phone.h"
#include "screen_manager.h"

namespace OHOS::Rosen {
namespace {

constexpr ScreenId kMainScreen = 0;
constexpr int kPanelRate = 120;  // refresh rate the refresh interval divides

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One virtual screen; its render thread runs while it mirrors.
class VirtualScreen {
  public:
    // Only stores the options; rendering begins with StartMirror.
    explicit VirtualScreen(const VirtualScreenOption& option)
        : width_(static_cast<int>(option.width_)), height_(static_cast<int>(option.height_)),
          surface_(option.surface_) {
        ++phone::live_objects().virtual_screens;
    }
    // Joins the render thread first, as it uses the members that are about to go.
    ~VirtualScreen() {
        StopMirror();
        --phone::live_objects().virtual_screens;
    }

    // Takes effect at the next picture; one being drawn still goes to the old surface.
    void SetSurface(sptr<Surface> surface) {
        std::lock_guard lock(mutex_);
        surface_ = std::move(surface);
    }
    void SetRefreshInterval(uint32_t interval) {
        std::lock_guard lock(mutex_);
        interval_ = interval == 0 ? 1 : interval;
    }
    void StartMirror() {
        std::lock_guard lock(mutex_);
        // A second start is a no-op. After StopMirror the joined thread is no longer joinable, so
        // mirroring can begin again.
        if (thread_.joinable()) return;
        stopping_ = false;
        thread_ = std::thread([this] { Render(); });
    }
    void StopMirror() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // Joined with `mutex_` released, because Render must take it to see `stopping_` and leave.
        if (thread_.joinable()) thread_.join();
    }

  private:
    // The render loop. It holds `mutex_` except while drawing, queueing and waiting, so the
    // setters are not blocked for a whole picture.
    void Render() {
        // Matches no real generation, so a still display is drawn once at the start.
        uint64_t rendered_generation = UINT64_MAX;
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const phone::DisplayInfo info = phone::display();
            const bool due = !info.still || info.generation != rendered_generation;
            // Without a surface, or below 2 by 2 pixels, nothing is drawn and the generation is
            // not recorded. A still display is therefore drawn as soon as a surface arrives.
            if (due && surface_ && width_ >= 2 && height_ >= 2) {
                // This reference keeps the surface alive while the lock is open, even if
                // SetSurface replaces it.
                sptr<Surface> surface = surface_;
                lock.unlock();
                surface->QueuePicture(Draw());
                lock.lock();
                // The generation read before drawing: a change made meanwhile still differs and
                // causes another picture.
                rendered_generation = info.generation;
            }
            // Interval 1 gives 8,333,333 ns and interval 2 gives 16,666,666 ns.
            const auto period = std::chrono::nanoseconds(1000000000LL * interval_ / kPanelRate);
            next += period;
            const auto now = std::chrono::steady_clock::now();
            // Missed deadlines are dropped instead of being made up for with a burst of pictures.
            if (next < now) next = now;
            // A still display is checked for changes every 10 ms.
            auto until = info.still ? now + std::chrono::milliseconds(10) : next;
            // Only a stop ends the wait early; a new interval counts from the next round.
            wake_.wait_until(lock, until, [&] { return stopping_; });
        }
    }

    // Runs without the lock, so it may use only the constant size and the process-wide counter.
    Picture Draw() const {
        Picture picture(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = width_;
        picture->height = height_;
        // Comes before the counter is advanced, so a failed allocation leaves no gap in the frame
        // numbers.
        if (av_frame_get_buffer(picture.get(), 0) < 0) return nullptr;
        picture->pts = steady_ns();
        const uint32_t counter = phone::next_frame_number();
        // The number itself is stored in the pointer field; it is no address and must not be
        // dereferenced.
        picture->opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(counter));
        // The marks carry wall-clock time, while `pts` has steady time.
        phone::marks::draw(picture.get(), {counter, phone::marks::wall_time_us()});
        return picture;
    }

    const int width_, height_;
    std::mutex mutex_;  // guards surface_, interval_, stopping_ and the thread handle
    std::condition_variable wake_;
    sptr<Surface> surface_;
    uint32_t interval_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

// The managers' shared state. Locks are taken in the order `mutex` here, then a virtual screen's
// own, then the display watcher's.
class Screens {
  public:
    Screens() {
        // The members are built before this body runs, so a change reported at once finds them
        // ready.
        phone::set_display_change_handler([this] { Changed(); });
    }
    std::mutex mutex;  // guards virtual_screens, listeners, next_id
    std::map<ScreenId, std::unique_ptr<VirtualScreen>> virtual_screens;
    std::vector<sptr<ScreenManager::IScreenListener>> listeners;
    // Ids only count up, so an old id does not come to mean a newer screen; 0 stays the main
    // screen.
    ScreenId next_id = 1000;

  private:
    void Changed() {
        std::vector<sptr<ScreenManager::IScreenListener>> copy;
        {
            std::lock_guard lock(mutex);
            // The copy lets listeners call the managers without deadlock, and its references keep
            // them alive during the calls.
            copy = listeners;
        }
        for (auto& listener : copy) listener->OnChange(kMainScreen);
    }
};

// Never destroyed: the display watcher's thread may call into it until the
// very end of the process.
Screens& screens() {
    static Screens* instance = new Screens;
    return *instance;
}

}  // namespace

DisplayManager& DisplayManager::GetInstance() {
    static DisplayManager instance;
    return instance;
}

DisplayId DisplayManager::GetDefaultDisplayId() {
    return phone::fails("DisplayManager::GetDefaultDisplayId") ? DISPLAY_ID_INVALID : 0;
}

// Builds a new object from the display as it is now; ask again after a change.
sptr<Display> DisplayManager::GetDisplayByScreen(ScreenId screenId) {
    if (screenId != kMainScreen || phone::fails("DisplayManager::GetDisplayByScreen")) return nullptr;
    const phone::DisplayInfo info = phone::display();
    return MakeSptr<Display>(0, kMainScreen, info.width, info.height, info.density);
}

DMError DisplayManager::DisablePowerOffRenderControl(ScreenId screenId) {
    return screenId == kMainScreen ? DMError::DM_OK : DMError::DM_ERROR_INVALID_PARAM;
}

// Checks only that the virtual screen exists; the other two arguments are ignored.
DMError DisplayManager::SetVirtualScreenSecurityExemption(ScreenId screenId, uint32_t, std::vector<uint64_t>&) {
    if (phone::fails("DisplayManager::SetVirtualScreenSecurityExemption")) return DMError::DM_ERROR_UNKNOWN;
    std::lock_guard lock(screens().mutex);
    return screens().virtual_screens.contains(screenId) ? DMError::DM_OK : DMError::DM_ERROR_INVALID_PARAM;
}

ScreenManager& ScreenManager::GetInstance() {
    static ScreenManager instance;
    return instance;
}

// Each call makes a new object, so compare ids rather than pointers.
sptr<Screen> ScreenManager::GetScreenById(ScreenId screenId) {
    if (screenId != kMainScreen || phone::fails("ScreenManager::GetScreenById")) return nullptr;
    return MakeSptr<Screen>(screenId);
}

DMError ScreenManager::RegisterScreenListener(sptr<IScreenListener> listener) {
    if (!listener) return DMError::DM_ERROR_NULLPTR;
    auto& s = screens();
    std::lock_guard lock(s.mutex);
    // Duplicates are not filtered: a listener registered twice is called twice per change.
    s.listeners.push_back(std::move(listener));
    return DMError::DM_OK;
}

ScreenId ScreenManager::CreateVirtualScreen(VirtualScreenOption option) {
    if (phone::fails("ScreenManager::CreateVirtualScreen")) return INVALID_SCREEN_ID;
    auto& s = screens();
    std::lock_guard lock(s.mutex);
    ScreenId id = s.next_id++;
    s.virtual_screens.emplace(id, std::make_unique<VirtualScreen>(option));
    return id;
}

namespace {
// Runs `f` on a virtual screen under the manager's lock, so the screen cannot be destroyed
// meanwhile. `f` must not call back into the manager, whose mutex is not recursive. A chosen
// failure returns before the lookup, and `f` does not run.
template <class F>
DMError with_virtual(ScreenId id, const char* call, F f) {
    if (phone::fails(call)) return DMError::DM_ERROR_UNKNOWN;
    auto& s = screens();
    std::lock_guard lock(s.mutex);
    auto it = s.virtual_screens.find(id);
    if (it == s.virtual_screens.end()) return DMError::DM_ERROR_INVALID_PARAM;
    f(*it->second);
    return DMError::DM_OK;
}
}  // namespace

DMError ScreenManager::SetVirtualScreenSurface(ScreenId screenId, sptr<Surface> surface) {
    if (!surface) return DMError::DM_ERROR_NULLPTR;
    return with_virtual(screenId, "ScreenManager::SetVirtualScreenSurface",
                        [&](VirtualScreen& v) { v.SetSurface(surface); });
}

DMError ScreenManager::SetVirtualScreenRefreshRate(ScreenId screenId, uint32_t refreshInterval) {
    if (refreshInterval == 0) return DMError::DM_ERROR_INVALID_PARAM;
    return with_virtual(screenId, "ScreenManager::SetVirtualScreenRefreshRate",
                        [&](VirtualScreen& v) { v.SetRefreshInterval(refreshInterval); });
}

// The rotation flag is ignored; the result tells only whether the screen was found and the call
// was not set to fail.
bool ScreenManager::SetVirtualMirrorScreenCanvasRotation(ScreenId screenId, bool) {
    return with_virtual(screenId, "ScreenManager::SetVirtualMirrorScreenCanvasRotation", [](VirtualScreen&) {}) ==
           DMError::DM_OK;
}

DMError ScreenManager::MakeMirror(ScreenId mainScreenId, std::vector<ScreenId> mirrorScreenId,
                                  ScreenId& screenGroupId) {
    if (mainScreenId != kMainScreen) return DMError::DM_ERROR_INVALID_PARAM;
    for (ScreenId id : mirrorScreenId) {
        DMError e = with_virtual(id, "ScreenManager::MakeMirror", [](VirtualScreen& v) { v.StartMirror(); });
        // Stops at the first failure; screens started before it keep mirroring.
        if (e != DMError::DM_OK) return e;
    }
    screenGroupId = 1;
    return DMError::DM_OK;
}

// Results for single ids are dropped, so unknown ids are skipped. Each call returns after the
// render threads it stopped have ended.
DMError ScreenManager::StopMirror(const std::vector<ScreenId>& mirrorScreenIds) {
    for (ScreenId id : mirrorScreenIds) with_virtual(id, "ScreenManager::StopMirror", [](VirtualScreen& v) { v.StopMirror(); });
    return DMError::DM_OK;
}

DMError ScreenManager::DestroyVirtualScreen(ScreenId screenId) {
    std::unique_ptr<VirtualScreen> doomed;
    {
        auto& s = screens();
        std::lock_guard lock(s.mutex);
        auto it = s.virtual_screens.find(screenId);
        if (it == s.virtual_screens.end()) return DMError::DM_ERROR_INVALID_PARAM;
        // Once out of the map, the screen can no longer be found by other calls, so it can be
        // destroyed without the lock.
        doomed = std::move(it->second);
        s.virtual_screens.erase(it);
    }
    doomed.reset();  // stops its render thread outside the manager's lock
    // A chosen failure is reported after the fact: the screen is gone either way.
    return phone::fails("ScreenManager::DestroyVirtualScreen") ? DMError::DM_ERROR_UNKNOWN : DMError::DM_OK;
}

}  // namespace OHOS::Rosen
