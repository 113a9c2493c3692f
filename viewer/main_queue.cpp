#include "main_queue.h"

namespace main_queue {

void MainQueue::post(Work work) {
    {
        std::lock_guard guard(lock_);
        work_.push_back(std::move(work));
    }
    if (wake_) wake_();
}

std::size_t MainQueue::drain() {
    std::deque<Work> ready;
    {
        std::lock_guard guard(lock_);
        ready.swap(work_);
    }
    for (auto& work : ready) work();
    return ready.size();
}

}  // namespace main_queue
