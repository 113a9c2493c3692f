// The simulated phone behind the platform stand-in: where its file system lives,
// its one display as $TAMSEL_FAKE_PHONE/phone.json describes it, counters of the
// live platform objects, and a switch that makes chosen platform calls fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

namespace phone {

// $TAMSEL_FAKE_PHONE, or "" when unset.
std::string folder();
// Where a phone path such as "/data/local/tmp/x" lives on this machine.
std::string file_path(const std::string& phone_path);

// Platform calls named here (for example "OH_VideoEncoder_Start",
// "ScreenManager::MakeMirror") fail until the set is changed. The environment
// variable TAMSEL_FAKE_FAIL (comma-separated names) gives the starting set.
void set_failing_calls(std::initializer_list<std::string> names);
bool fails(const char* call);

struct LiveObjects {
    std::atomic<int> encoders{0};
    std::atomic<int> formats{0};
    std::atomic<int> muxers{0};
    std::atomic<int> surfaces{0};
    std::atomic<int> windows{0};
    std::atomic<int> virtual_screens{0};
    // Handed to the output callback and not yet freed by it; destroying the
    // encoder does not count as freeing.
    std::atomic<int> held_output_buffers{0};
    int total() const {
        return encoders + formats + muxers + surfaces + windows + virtual_screens + held_output_buffers;
    }
};
LiveObjects& live_objects();

struct DisplayInfo {
    int32_t width = 1080;   // as shown, after rotation
    int32_t height = 2340;
    int32_t density = 480;
    int32_t rotation = 0;   // quarter turns
    bool still = false;     // "static": renders only on a change
    uint64_t generation = 0;  // counts changes
};

// The display as last read. The first call starts the watcher, which reads
// phone.json every 25 ms and calls `on_change` (on its own thread) after a change.
DisplayInfo display();
void set_display_change_handler(std::function<void()> on_change);
// Blocks until the display's generation differs from `seen` or `stop()` says so;
// wakes at least every `poll_ms`.
DisplayInfo wait_display_change(uint64_t seen, int poll_ms);

// The frame counter of the one display, shared by every mirror of it.
uint32_t next_frame_number();

}  // namespace phone
