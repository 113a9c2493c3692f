#include "base/busy.h"

namespace busy {

std::optional<Guard> Guard::take(std::shared_ptr<Flag> flag) {
    bool clear = false;
    if (!flag->compare_exchange_strong(clear, true, std::memory_order_acquire)) return std::nullopt;
    return Guard(std::move(flag));
}

void Guard::end() {
    // Publishes everything the holder did to the next one who takes the flag.
    if (flag_) flag_->store(false, std::memory_order_release);
    flag_.reset();
}

}  // namespace busy
