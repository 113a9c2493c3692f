// The busy flag that admits one operation at a time, and the guard that holds
// it: taken by one compare-and-swap (acquire), released by a release store
// when the guard ends, so the next holder sees everything the last one did.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace busy {

using Flag = std::atomic<bool>;

// A guard may be moved to another thread, which then clears the flag.
class Guard {
  public:
    static std::optional<Guard> take(std::shared_ptr<Flag> flag);
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { end(); }
    // Clears the flag now.
    void end();

  private:
    explicit Guard(std::shared_ptr<Flag> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<Flag> flag_;
};

}  // namespace busy
