// Shared helpers of the viewer's tests: records of the pipe, H.264 fixtures
// made by ffmpeg, access units split by libavcodec's parser.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace viewer_test {

using Bytes = std::vector<std::uint8_t>;

// One inbound record: both lengths, the JSON text and the payload.
Bytes record(const std::string& json, const Bytes& payload = {});
Bytes record(const nlohmann::json& message, const Bytes& payload = {});
Bytes header(std::uint32_t jsonLength, std::uint32_t payloadLength);

nlohmann::json frame(std::uint64_t sequence, std::uint64_t geometry, std::int64_t width,
                     std::int64_t height, double mbps = 7.9);

// A fresh folder under the system's temporary folder, removed with the object.
struct TempFolder {
    TempFolder();
    ~TempFolder();
    std::filesystem::path path;
};

// Runs a shell command; true when it exits with 0.
bool run(const std::string& command);

// Encodes `frames` frames of a moving test pattern with libx264 into an
// Annex-B file. extra: more ffmpeg output options (e.g. -x264-params).
std::filesystem::path encode(const std::filesystem::path& folder, const std::string& name,
                             int width, int height, int frames, const std::string& extra = "");

// The access units of an Annex-B file, as libavcodec's parser cuts them.
std::vector<Bytes> accessUnits(const std::filesystem::path& file);

// Overwrites the last 70 % of the access unit's first coded slice with fixed
// pseudo-random non-zero bytes (which can form no start code). Returns the
// number of coded slices in the unit.
std::size_t damageFirstSlice(Bytes& accessUnit);

// The MD5 of each decoded picture as `ffmpeg -f framemd5` reports it.
std::vector<std::string> frameMd5(const std::filesystem::path& file);

Bytes readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const Bytes& bytes);

// A child process, killed and reaped when the object goes.
struct Child {
    pid_t pid = -1;
    ~Child() { stop(); }
    void stop();
    // The exit status within the time (128 + signal when killed), or none.
    std::optional<int> waitExit(std::chrono::milliseconds within);
};

// This process's environment with DISPLAY set to `display`.
std::vector<std::string> environmentWith(const std::string& display);

// Starts a program found on PATH with the given descriptors as its standard
// input, output and error (-1 keeps ours); `keep` stay open in the child.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int in,
            int out, int err, const std::vector<int>& keep = {});

// An X server of our own (1280 × 1024) on a free display number; `display`
// is empty when it did not start.
struct Xvfb {
    Xvfb();
    Child child;
    std::string display;
};

}  // namespace viewer_test
