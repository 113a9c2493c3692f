#include "base/progress.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace progress {

namespace {

using namespace std::chrono_literals;

constexpr Duration kWindow = 3s;
constexpr std::int64_t kBucketMillis = 200;
constexpr double kMinSeconds = 0.1;

// An injected clock may step back; elapsed time never goes below zero.
Duration since(Instant start, Instant now) {
    return std::max(Duration{now - start}, Duration{0});
}

double seconds(Duration d) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

std::int64_t bucket(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / kBucketMillis;
}

// Keeps the newest sample at or before `now` minus the window as the oldest one.
void prune(std::deque<Sample>& samples, Duration now) {
    const Duration cutoff = now < kWindow ? Duration{0} : now - kWindow;
    while (samples.size() > 1 && samples[1].at <= cutoff) samples.pop_front();
}

}  // namespace

nlohmann::json Statistics::to_json() const {
    nlohmann::json json = nlohmann::json::object();
    json["bytesPerSecond"] = bytes_per_second;
    json["averageBytesPerSecond"] = average_bytes_per_second;
    json["elapsedSeconds"] = elapsed_seconds;
    json["remainingSeconds"] =
        remaining_seconds ? nlohmann::json(*remaining_seconds) : nlohmann::json(nullptr);
    json["currentFile"] = current_file;
    json["filesCompleted"] = files_completed;
    json["filesTotal"] = files_total;
    return json;
}

Progress::Progress(Clock clock) : clock_(std::move(clock)), meter_(fresh_meter()) {}

Meter Progress::fresh_meter() const {
    Meter meter;
    meter.samples.push_back(Sample{Duration{0}, 0});
    meter.started = clock_();
    return meter;
}

void Progress::prepare(std::uint64_t total_bytes, std::uint64_t files) {
    total = total_bytes;
    files_total = files;
    Meter meter = fresh_meter();
    std::lock_guard lock(meter_lock_);
    meter_ = std::move(meter);
}

void Progress::begin_file(std::string name) {
    file_base = sent.load();
    std::lock_guard lock(meter_lock_);
    meter_.current_file = std::move(name);
}

void Progress::update(std::uint64_t done) {
    const std::uint64_t base = file_base.load();
    const std::uint64_t sum = done > std::numeric_limits<std::uint64_t>::max() - base
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : base + done;
    const std::uint64_t now_sent = std::min(total.load(), sum);
    sent = now_sent;

    std::lock_guard lock(meter_lock_);
    const Duration now = since(meter_.started, clock_());
    auto& samples = meter_.samples;
    // The newest reading within a 200 ms step wins; the first sample stays.
    if (samples.size() > 1 && bucket(samples.back().at) == bucket(now)) samples.pop_back();
    samples.push_back(Sample{now, now_sent});
    prune(samples, now);
}

void Progress::freeze() {
    std::lock_guard lock(meter_lock_);
    meter_.finished = since(meter_.started, clock_());
}

Statistics Progress::statistics() {
    std::lock_guard lock(meter_lock_);
    const Duration elapsed = meter_.finished ? *meter_.finished : since(meter_.started, clock_());
    const double elapsed_s = seconds(elapsed);
    prune(meter_.samples, elapsed);

    const std::uint64_t now_sent = sent.load();
    const std::uint64_t now_total = total.load();
    const Sample& oldest = meter_.samples.front();
    const double window_s = elapsed < oldest.at ? 0.0 : seconds(elapsed - oldest.at);

    Statistics stats;
    if (window_s >= kMinSeconds) {
        const std::uint64_t moved = now_sent > oldest.sent ? now_sent - oldest.sent : 0;
        stats.bytes_per_second = static_cast<double>(moved) / window_s;
    }
    if (elapsed_s >= kMinSeconds)
        stats.average_bytes_per_second = static_cast<double>(now_sent) / elapsed_s;
    stats.elapsed_seconds = elapsed_s;
    if (stats.bytes_per_second > 0 && now_total > now_sent)
        stats.remaining_seconds =
            static_cast<double>(now_total - now_sent) / stats.bytes_per_second;
    stats.current_file = meter_.current_file;
    stats.files_completed = files_completed.load();
    stats.files_total = files_total.load();
    return stats;
}

}  // namespace progress
