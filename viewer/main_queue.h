// Work handed to the main thread from other threads. The window layer runs
// drain() on its main thread and is woken through the hook on every post.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace main_queue {

class MainQueue {
  public:
    using Work = std::function<void()>;

    // wake runs on the posting thread after each post (may be empty).
    explicit MainQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

    void post(Work work);  // any thread
    // Runs everything posted so far, in order (main thread). Work posted
    // meanwhile waits for the next drain. Returns the number of items run.
    std::size_t drain();

  private:
    std::function<void()> wake_;
    std::mutex lock_;  // guards work_
    std::deque<Work> work_;
};

}  // namespace main_queue
