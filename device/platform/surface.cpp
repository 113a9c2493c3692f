#include "native_window.h"
#include "phone.h"

namespace OHOS {

Surface::Surface() { ++phone::live_objects().surfaces; }
Surface::~Surface() { --phone::live_objects().surfaces; }

void Surface::QueuePicture(Picture picture) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() == kDepth) queue_.pop_front();
        queue_.push_back(std::move(picture));
    }
    ready_.notify_one();
}

Picture Surface::AcquirePicture(int timeout_ms) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !queue_.empty() || woken_; });
    woken_ = false;
    if (queue_.empty()) return nullptr;
    Picture picture = std::move(queue_.front());
    queue_.pop_front();
    return picture;
}

void Surface::Wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    ready_.notify_all();
}

}  // namespace OHOS

extern "C" void OH_NativeWindow_DestroyNativeWindow(OHNativeWindow* window) {
    if (window == nullptr) return;
    --phone::live_objects().windows;
    delete window;
}
