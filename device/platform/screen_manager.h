// The phone's screen manager: physical screens, virtual screens that render
// into a surface, mirroring and screen-change listeners. The listeners are
// called on the display manager's own thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display_manager.h"
#include "native_window.h"
#include "refbase.h"

namespace OHOS::Rosen {

// Carries just the id; it does not keep a screen alive.
class Screen : public RefBase {
  public:
    explicit Screen(ScreenId id) : id_(id) {}
    ScreenId GetId() const { return id_; }

  private:
    ScreenId id_;
};

// The virtual screen takes its size and surface from here; the simulation does not use the other
// members.
struct VirtualScreenOption {
    std::string name_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    float density_ = 0;
    sptr<Surface> surface_;
    int32_t flags_ = 0;
    bool isForShot_ = true;
};

class ScreenManager {
  public:
    // Virtual inheritance gives a class that implements several interfaces one shared count. The
    // simulation calls only OnChange, with the main screen's id.
    class IScreenListener : public virtual RefBase {
      public:
        virtual void OnConnect(ScreenId) = 0;
        virtual void OnDisconnect(ScreenId) = 0;
        virtual void OnChange(ScreenId) = 0;
    };

    static ScreenManager& GetInstance();
    sptr<Screen> GetScreenById(ScreenId screenId);
    // The listener is kept for the rest of the process.
    DMError RegisterScreenListener(sptr<IScreenListener> listener);
    ScreenId CreateVirtualScreen(VirtualScreenOption option);
    DMError SetVirtualScreenSurface(ScreenId screenId, sptr<Surface> surface);
    // An interval of 2 halves the panel's 120 pictures per second to 60; zero is refused.
    DMError SetVirtualScreenRefreshRate(ScreenId screenId, uint32_t refreshInterval);
    bool SetVirtualMirrorScreenCanvasRotation(ScreenId screenId, bool canvasRotation);
    // `screenGroupId` is set only when all the screens were started.
    DMError MakeMirror(ScreenId mainScreenId, std::vector<ScreenId> mirrorScreenId, ScreenId& screenGroupId);
    DMError StopMirror(const std::vector<ScreenId>& mirrorScreenIds);
    DMError DestroyVirtualScreen(ScreenId screenId);
};

}  // namespace OHOS::Rosen
