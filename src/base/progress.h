// The progress record one transfer job shares between the thread that moves
// the bytes and the request threads that report on it, and the throughput
// statistics computed from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace progress {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
// The monotonic clock; tests pass a controlled one.
using Clock = std::function<Instant()>;

struct Sample {
    Duration at;  // elapsed since the meter started
    std::uint64_t sent;
};

struct Meter {
    std::deque<Sample> samples;  // oldest first, never empty
    std::string current_file;
    Instant started;
    std::optional<Duration> finished;
};

struct Statistics {
    double bytes_per_second = 0;
    double average_bytes_per_second = 0;
    double elapsed_seconds = 0;
    std::optional<double> remaining_seconds;
    std::string current_file;
    std::uint64_t files_completed = 0;
    std::uint64_t files_total = 0;

    // {bytesPerSecond, averageBytesPerSecond, elapsedSeconds, remainingSeconds, currentFile,
    //  filesCompleted, filesTotal}
    nlohmann::json to_json() const;
};

class Progress {
  public:
    explicit Progress(Clock clock = std::chrono::steady_clock::now);

    // Once the transfer is planned; restarts the meter.
    void prepare(std::uint64_t total, std::uint64_t files_total);
    // Before each file.
    void begin_file(std::string name);
    // `done` = bytes of the current file so far.
    void update(std::uint64_t done);
    // When the job's worker has finished: the statistics stop moving.
    void freeze();
    // Under the meter lock; also prunes the sample window.
    Statistics statistics();

    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> file_base{0};
    std::atomic<std::uint64_t> files_total{0};
    std::atomic<std::uint64_t> files_completed{0};
    std::atomic<bool> cancel{false};
    std::atomic<bool> disconnected{false};

  private:
    Meter fresh_meter() const;

    Clock clock_;
    std::mutex meter_lock_;  // innermost: never held while another lock is taken
    Meter meter_;
};

}  // namespace progress
