// Shared helpers of the device tests: a simulated phone folder, running
// commands, reading the phone's log, and decoding H.264 with ffmpeg to read the
// synthetic screen's marks back.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "marks.h"
#include "eventually.h"
#include "temp_folder.h"

namespace device_test {

namespace fs = std::filesystem;
using test_support::eventually;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path.string() + ".tmp", std::ios::binary) << text;
    fs::rename(path.string() + ".tmp", path);
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

struct Outcome {
    int status;
    std::string output;  // standard output and error together
};

// Runs a shell command with its output in a file, so daemons it starts do not
// hold a pipe open.
inline Outcome run(const std::string& command, const fs::path& scratch) {
    const fs::path output = scratch / "command-output.txt";
    int status = std::system((command + " >" + output.string() + " 2>&1 </dev/null").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(output)};
}

inline std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command line of Debian's grpcio client of the server (glimmet_client.py)
// on the abstract socket `socket`.
inline std::string grpcio_client(const std::string& socket, const std::string& arguments) {
    return "env GLIMMET_PB2_DIR=" + quoted(GLIMMET_PY_DIR) + " /usr/bin/python3 " + quoted(GLIMMET_CLIENT) + " " +
           socket + " " + arguments;
}

// A simulated phone: its folder is $TAMSEL_FAKE_PHONE for this process and its children.
class Phone {
  public:
    Phone() {
        fs::create_directories(folder_ / "fs/data/local/tmp");
        ::setenv("TAMSEL_FAKE_PHONE", folder_.path().c_str(), 1);
    }
    const fs::path& path() const { return folder_.path(); }
    fs::path tmp() const { return folder_ / "fs/data/local/tmp"; }
    std::vector<std::string> hilog() const { return lines_of(read_file(folder_ / "hilog.txt")); }
    bool hilog_has(const std::string& line) const {
        for (const auto& l : hilog())
            if (l == line) return true;
        return false;
    }
    void clear_hilog() const { fs::remove(folder_ / "hilog.txt"); }
    void set_display(const std::string& member_json) const {
        write_file(folder_ / "phone.json", "{\"display\": " + member_json + "}");
    }

  private:
    test_support::TempFolder folder_{"tamsel-phone"};
};

struct Decoded {
    int width = 0, height = 0;
    std::vector<phone::marks::Marks> marks;  // one per decoded picture
};

// Decodes an H.264 elementary stream with ffmpeg into grey pictures and reads
// the marks of each; the size is the last picture's, from ffprobe.
inline std::optional<Decoded> decode_marks(const fs::path& h264, const fs::path& scratch) {
    Outcome probe = run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                            quoted(h264.string()),
                        scratch);
    Decoded decoded;
    if (probe.status != 0 || std::sscanf(probe.output.c_str(), "%d,%d", &decoded.width, &decoded.height) != 2)
        return std::nullopt;
    const fs::path raw = scratch / "decoded.gray";
    Outcome convert = run("ffmpeg -v error -y -f h264 -i " + quoted(h264.string()) +
                              " -f rawvideo -pix_fmt gray " + quoted(raw.string()),
                          scratch);
    if (convert.status != 0) return std::nullopt;
    const std::string bytes = read_file(raw);
    const std::size_t frame = static_cast<std::size_t>(decoded.width) * decoded.height;
    for (std::size_t at = 0; frame && at + frame <= bytes.size(); at += frame) {
        auto marks = phone::marks::read(reinterpret_cast<const uint8_t*>(bytes.data() + at), decoded.width,
                                        decoded.width, decoded.height);
        if (marks) decoded.marks.push_back(*marks);
    }
    return decoded;
}

}  // namespace device_test
