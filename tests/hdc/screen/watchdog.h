// A stream that goes quiet after its first access unit waits for more as long
// as the session runs. Should a test's server fall silent, the watchdog closes
// the session, so that the test fails on what it received instead of hanging.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace test_support {

// Sets `closed` after `after` unless the returned thread is destroyed first.
inline std::jthread watchdog(std::atomic<bool>& closed,
                             std::chrono::seconds after = std::chrono::seconds(20)) {
    return std::jthread([&closed, after](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, after, [] { return false; });
        if (!stop.stop_requested()) closed = true;
    });
}

}  // namespace test_support
