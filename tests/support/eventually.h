// Waiting in tests for something another process or thread brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls `done` until it holds or `within` has passed; true when it came.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::duration<double> within = std::chrono::seconds(20)) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(within);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace test_support
