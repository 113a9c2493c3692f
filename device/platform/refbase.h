// Intrusive reference counting of the phone's system services: objects derive
// from RefBase (virtually where interfaces meet) and are held by sptr.
#pragma once

#include <atomic>
#include <utility>

namespace OHOS {

// The count starts at zero and the first sptr raises it to one. Objects must come from `new`,
// because the last release deletes them.
class RefBase {
  public:
    RefBase() = default;
    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;
    virtual ~RefBase() = default;

    void IncStrongRef(const void* /*owner*/) { strong_.fetch_add(1, std::memory_order_relaxed); }
    void DecStrongRef(const void* /*owner*/) {
        // The acquire-release order makes the other owners' writes visible to the thread that
        // deletes.
        if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    // A snapshot; other threads may change the count at once.
    int GetSptrRefCount() const { return strong_.load(std::memory_order_relaxed); }

  private:
    std::atomic<int> strong_{0};
};

template <class T>
class sptr {
  public:
    sptr() = default;
    sptr(std::nullptr_t) {}
    // Wrapping the same raw pointer again is fine, since the count lives in the object.
    sptr(T* object) : object_(object) { acquire(); }
    sptr(const sptr& other) : object_(other.object_) { acquire(); }
    template <class U>
    sptr(const sptr<U>& other) : object_(other.GetRefPtr()) { acquire(); }
    // Takes over the reference without touching the count and leaves `other` null.
    sptr(sptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ~sptr() { release(); }
    // The by-value parameter holds the new reference and, after the swap, releases the old one.
    // Self-assignment works too.
    sptr& operator=(sptr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    T* GetRefPtr() const { return object_; }
    // No null check; test the pointer first.
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    bool operator==(std::nullptr_t) const { return object_ == nullptr; }
    bool operator==(const sptr& other) const { return object_ == other.object_; }
    void clear() { sptr().swap(*this); }
    void swap(sptr& other) noexcept { std::swap(object_, other.object_); }

  private:
    void acquire() {
        if (object_) object_->IncStrongRef(this);
    }
    void release() {
        if (object_) object_->DecStrongRef(this);
    }
    T* object_ = nullptr;
};

template <class T, class... Args>
sptr<T> MakeSptr(Args&&... args) {
    return sptr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace OHOS
