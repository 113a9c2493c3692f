/*
 * Holds the process-wide state of the simulated phone: its display, the calls chosen to fail, the
 * object counts and the frame counter. The first use of the display builds a watcher, whose thread
 * polls phone.json and publishes each changed state under a mutex with a new generation number.
 * Waiters are then woken and the change handler runs on that thread. The other state sits in
 * function-local statics, built on first use.
 */
#include "phone.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace phone {
namespace {

// None when the file cannot be opened (the phone has no such file).
std::optional<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A missing member or one of another type gives the fallback; 1080.0 is no integer and falls back
// too.
int32_t member_int(const nlohmann::json& object, const char* key, int32_t fallback) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return fallback;
    return it->get<int32_t>();
}

// None when `text` is no whole document: a test that writes the file in place
// leaves it empty or cut short for a moment.
std::optional<DisplayInfo> parse_display(const std::string& text) {
    DisplayInfo info;
    // With exceptions switched off, bad text gives a discarded value, which is no object.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    auto member = document.find("display");
    // A whole document without a display section means the default display, unlike broken text,
    // which gives none.
    if (member == document.end() || !member->is_object()) return info;
    const auto& d = *member;
    int32_t width = member_int(d, "width", 1080);
    int32_t height = member_int(d, "height", 2340);
    // Keeps the quarter turns in 0 to 3: 5 becomes 1 and -1 becomes 3.
    info.rotation = member_int(d, "rotation", 0) & 3;
    info.density = member_int(d, "density", 480);
    auto still = d.find("static");
    info.still = still != d.end() && still->is_boolean() && still->get<bool>();
    // The file gives the unrotated size: 1080 by 2340 with rotation 1 is shown as 2340 by 1080.
    if (info.rotation % 2 == 1) std::swap(width, height);
    info.width = width;
    info.height = height;
    return info;
}

// Leaves out the generation: a freshly parsed state has 0 there and would look changed after the
// first change.
bool same_look(const DisplayInfo& a, const DisplayInfo& b) {
    return a.width == b.width && a.height == b.height && a.density == b.density &&
           a.rotation == b.rotation && a.still == b.still;
}

// Owns the watcher thread; destroyed (stopped and joined) at process exit.
class DisplayWatcher {
  public:
    DisplayWatcher() {
        // Read before the thread starts, so the first caller already sees the file's state and no
        // lock is needed.
        state_ = parse_display(read_whole(folder() + "/phone.json").value_or("")).value_or(DisplayInfo{});
        thread_ = std::thread([this] { run(); });
    }
    ~DisplayWatcher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // Waits for a handler that is still running.
        thread_.join();
    }
    DisplayInfo current() {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void set_handler(std::function<void()> handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // Returns at once when `seen` is out of date, and also on timeout or shutdown, so the caller
    // must compare generations to know whether something changed.
    DisplayInfo wait_change(uint64_t seen, int poll_ms) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(poll_ms),
                          [&] { return stopping_ || state_.generation != seen; });
        return state_;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            changed_.wait_for(lock, std::chrono::milliseconds(25));
            if (stopping_) break;
            // File access happens unlocked so that readers of the state are not held up.
            lock.unlock();
            // The folder is looked up each time: a test process may move to another phone.
            // A missing file is the default display; one being written is no new state.
            auto text = read_whole(folder() + "/phone.json");
            std::optional<DisplayInfo> parsed = text ? parse_display(*text) : DisplayInfo{};
            lock.lock();
            if (!parsed || same_look(*parsed, state_)) continue;
            DisplayInfo read = *parsed;
            read.generation = state_.generation + 1;
            state_ = read;
            // Copied under the lock and called without it, so a handler may call display() without
            // deadlock. A handler just replaced may still run once.
            auto handler = handler_;
            lock.unlock();
            changed_.notify_all();
            if (handler) handler();
            lock.lock();
        }
    }

    std::mutex mutex_;  // guards state_, handler_, stopping_
    std::condition_variable changed_;
    DisplayInfo state_;
    std::function<void()> handler_;
    bool stopping_ = false;
    std::thread thread_;
};

DisplayWatcher& watcher() {
    static DisplayWatcher instance;
    return instance;
}

// The environment is read once, on first use. Empty entries are dropped, so "A,,B" gives A and B;
// spaces are kept as part of a name.
struct FailSwitch {
    std::mutex mutex;
    std::set<std::string> names;
    FailSwitch() {
        const char* from_env = std::getenv("TAMSEL_FAKE_FAIL");
        std::stringstream list(from_env ? from_env : "");
        for (std::string name; std::getline(list, name, ',');)
            if (!name.empty()) names.insert(name);
    }
};

FailSwitch& fail_switch() {
    static FailSwitch instance;
    return instance;
}

}  // namespace

std::string folder() {
    const char* value = std::getenv("TAMSEL_FAKE_PHONE");
    return value ? value : "";
}

std::string file_path(const std::string& phone_path) { return folder() + "/fs" + phone_path; }

// Replaces the whole set, names from the environment included; an empty list lets every call work
// again.
void set_failing_calls(std::initializer_list<std::string> names) {
    auto& s = fail_switch();
    std::lock_guard lock(s.mutex);
    s.names = names;
}

bool fails(const char* call) {
    auto& s = fail_switch();
    std::lock_guard lock(s.mutex);
    return s.names.contains(call);
}

LiveObjects& live_objects() {
    static LiveObjects counts;
    return counts;
}

DisplayInfo display() { return watcher().current(); }

void set_display_change_handler(std::function<void()> on_change) {
    watcher().set_handler(std::move(on_change));
}

DisplayInfo wait_display_change(uint64_t seen, int poll_ms) {
    return watcher().wait_change(seen, poll_ms);
}

// The first number is 1. Relaxed order is enough, as callers need distinct numbers and no ordering
// of other data.
uint32_t next_frame_number() {
    static std::atomic<uint32_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace phone
