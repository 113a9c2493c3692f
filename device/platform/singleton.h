// Process-wide instance created on first use under the singleton's own mutex.
#pragma once

#include <memory>
#include <mutex>

namespace OHOS {

template <class T>
class DelayedSingleton {
  public:
    static std::shared_ptr<T> GetInstance() {
        std::lock_guard lock(mutex_);
        if (!instance_) instance_ = std::make_shared<T>();
        return instance_;
    }
    static void DestroyInstance() {
        std::lock_guard lock(mutex_);
        instance_.reset();
    }

  private:
    static inline std::mutex mutex_;
    static inline std::shared_ptr<T> instance_;
};

}  // namespace OHOS
