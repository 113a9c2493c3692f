// The phone's display manager: displays, their size and density, and a few
// per-screen controls.
#pragma once

#include <cstdint>
#include <vector>

#include "refbase.h"

namespace OHOS::Rosen {

using ScreenId = uint64_t;
using DisplayId = uint64_t;
constexpr ScreenId INVALID_SCREEN_ID = UINT64_MAX;
constexpr DisplayId DISPLAY_ID_INVALID = UINT64_MAX;

enum class DMError : int32_t {
    DM_OK = 0,
    DM_ERROR_INVALID_PARAM = 1,
    DM_ERROR_NULLPTR = 2,
    DM_ERROR_UNKNOWN = 3,
};

class Display : public RefBase {
  public:
    Display(DisplayId id, ScreenId screen, int32_t width, int32_t height, int32_t dpi)
        : id_(id), screen_(screen), width_(width), height_(height), dpi_(dpi) {}
    DisplayId GetId() const { return id_; }
    ScreenId GetScreenId() const { return screen_; }
    int32_t GetWidth() const { return width_; }
    int32_t GetHeight() const { return height_; }
    int32_t GetDpi() const { return dpi_; }

  private:
    DisplayId id_;
    ScreenId screen_;
    int32_t width_, height_, dpi_;
};

class DisplayManager {
  public:
    static DisplayManager& GetInstance();
    DisplayId GetDefaultDisplayId();
    sptr<Display> GetDisplayByScreen(ScreenId screenId);
    DMError DisablePowerOffRenderControl(ScreenId screenId);
    DMError SetVirtualScreenSecurityExemption(ScreenId screenId, uint32_t pid, std::vector<uint64_t>& windowIdList);
};

}  // namespace OHOS::Rosen
