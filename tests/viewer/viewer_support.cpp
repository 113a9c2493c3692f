/*
 * Makes the data and processes the viewer tests run on: framed messages, H.264 streams and a
 * virtual X display. A message is a header with two lengths, then JSON, then payload. For video,
 * ffmpeg encodes a test pattern to a file, which is split into access units that can be damaged on
 * purpose, while ffmpeg's own decoding yields checksums to compare with. Processes are started
 * through spawn and ended through Child, which holds the pid until the process has been reaped.
 * Setup failures either throw or show in the result, such as a pid of -1 or an empty list.
 */
#include "viewer_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "video_decoder.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace viewer_test {

// Writes both lengths as four bytes, highest byte first: 300 becomes 00 00 01 2c. The values are
// not checked against any data, so a header can also announce lengths that do not match what
// follows.
Bytes header(std::uint32_t jsonLength, std::uint32_t payloadLength) {
    Bytes bytes;
    for (std::uint32_t value : {jsonLength, payloadLength})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    return bytes;
}

// The text is passed through unparsed, so it may also be something that is not JSON.
Bytes record(const std::string& json, const Bytes& payload) {
    Bytes bytes =
        header(static_cast<std::uint32_t>(json.size()), static_cast<std::uint32_t>(payload.size()));
    bytes.insert(bytes.end(), json.begin(), json.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes record(const nlohmann::json& message, const Bytes& payload) {
    // dump returns a std::string, which matches the overload above exactly, so this does not call
    // itself.
    return record(message.dump(), payload);
}

// The capture size repeats the given size, and the frame rate is fixed at 30.
nlohmann::json frame(std::uint64_t sequence, std::uint64_t geometry, std::int64_t width,
                     std::int64_t height, double mbps) {
    return {{"sequence", sequence}, {"geometry", geometry},  {"width", width},
            {"height", height},     {"captureWidth", width}, {"captureHeight", height},
            {"receivedFps", 30},    {"mbps", mbps}};
}

TempFolder::TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tamsel-viewer-XXXXXX").string();
    // mkdtemp writes the name it chose over the six X in place, so it needs the string's own
    // buffer; pattern then holds the real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // With an error code, a failed removal is reported there instead of thrown, since an exception
    // leaving a destructor would end the program.
    std::filesystem::remove_all(path, ignored);
}

bool run(const std::string& command) {
    // The command goes through the shell, so quoting matters. Only an exit status of 0 counts as
    // success; a shell that cannot be started does not.
    return std::system(command.c_str()) == 0;
}

// Without B-frames the pictures are stored in the order they are shown. extra goes in unquoted, so
// the shell splits it and it may hold several options. A file of the same name is overwritten.
std::filesystem::path encode(const std::filesystem::path& folder, const std::string& name,
                             int width, int height, int frames, const std::string& extra) {
    auto file = folder / (name + ".h264");
    std::ostringstream command;
    command << "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" << width
            << "x" << height << ":rate=30 -frames:v " << frames
            << " -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -pix_fmt yuv420p " << extra
            << " -f h264 '" << file.string() << "'";
    if (!run(command.str())) throw std::runtime_error("ffmpeg failed: " + command.str());
    return file;
}

std::vector<Bytes> accessUnits(const std::filesystem::path& file) {
    Bytes data = readFile(file);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    std::vector<Bytes> units;
    std::size_t offset = 0;
    // The parser holds the last unit back until it sees the next one or the
    // end, signalled by an empty buffer.
    for (;;) {
        std::uint8_t* out = nullptr;
        int outSize = 0;
        int left = static_cast<int>(data.size() - offset);
        int used =
            av_parser_parse2(parser, context, &out, &outSize, left ? data.data() + offset : nullptr,
                             left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        // The parser may take fewer bytes than offered, for instance when a unit is complete; the
        // next round continues behind them.
        offset += static_cast<std::size_t>(used);
        // The bytes are copied because out points into the input or into the parser's own buffer,
        // which later calls reuse.
        if (outSize > 0) units.emplace_back(out, out + outSize);
        // Tested only after the call, so the round with the empty buffer still delivers the last
        // unit.
        if (left == 0) break;
    }
    av_parser_close(parser);
    avcodec_free_context(&context);
    return units;
}

// Overwrites the end of the first slice in place and returns the number of slices in the unit; 0
// means that nothing was changed.
std::size_t damageFirstSlice(Bytes& accessUnit) {
    std::vector<std::span<const std::uint8_t>> slices;
    for (auto unit : video_decoder::annexB(accessUnit)) {
        // The low five bits of the first byte are the NAL unit type; 1 to 5 carry slice data,
        // while parameter sets and the like have higher numbers.
        int type = unit[0] & 0x1f;
        if (type >= 1 && type <= 5) slices.push_back(unit);
    }
    if (slices.empty()) return 0;
    auto offset = static_cast<std::size_t>(slices[0].data() - accessUnit.data());
    std::size_t length = slices[0].size();
    std::mt19937 bytes(20);  // fixed, so every run damages alike
    // The first three tenths stay, so the slice still begins normally: of 1000 bytes, 300 are kept
    // and 700 replaced. The new values run from 1 to 255; without a zero byte they cannot form a
    // start code among themselves.
    for (std::size_t i = offset + length * 3 / 10; i < offset + length; ++i)
        accessUnit[i] = static_cast<std::uint8_t>(1 + bytes() % 255);
    return slices.size();
}

std::vector<std::string> frameMd5(const std::filesystem::path& file) {
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i '" +
                          file.string() + "' -f framemd5 - 2>/dev/null";
    // pclose is called only if popen gave a pipe. If ffmpeg cannot read the file, the list just
    // comes out short or empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> sums;
    char line[512];
    while (pipe && std::fgets(line, sizeof line, pipe.get())) {
        std::string text(line);
        if (text.empty() || text[0] == '#') continue;
        // The checksum is the last of the comma-separated fields; lines starting with # are the
        // format's header.
        auto comma = text.rfind(',');
        std::string sum = text.substr(comma + 1);
        while (!sum.empty() && (sum.back() == '\n' || sum.back() == ' ')) sum.pop_back();
        while (!sum.empty() && sum.front() == ' ') sum.erase(sum.begin());
        sums.push_back(sum);
    }
    return sums;
}

Bytes readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gives an empty result, not an error.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void Child::stop() {
    // Besides making a second call harmless, this keeps kill from getting 0 or -1, which would
    // signal the whole process group or every process it may reach.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // Reaps the killed process, which would otherwise remain as a zombie.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

std::optional<int> Child::waitExit(std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Once reaped, the number may be given to another process, so stop must no longer use
            // it. After a timeout pid is kept and stop still works.
            pid = -1;
            // A death by signal is reported as a shell does: SIGKILL, number 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

std::vector<std::string> environmentWith(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 8) != "DISPLAY=") env.emplace_back(*e);
    env.push_back("DISPLAY=" + display);
    return env;
}

// A negative in, out or err leaves that stream as the parent has it. args must not be empty, since
// its first entry names the program, which is looked up in PATH.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int in,
            int out, int err, const std::vector<int>& keep) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
    for (int fd : keep) posix_spawn_file_actions_adddup2(&actions, fd, fd);  // clears close-on-exec
    std::vector<char*> argv, envp;
    // The pointers borrow from args and env, which outlive the call; both arrays must end with a
    // null pointer.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself. The -1 given on failure is a value Child::stop
    // ignores.
    return rc == 0 ? pid : -1;
}

Xvfb::Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // With -displayfd the server picks a free display number and writes it, with a newline, to the
    // pipe once it is ready. Only the write end is kept open for it.
    child.pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                       "-nolisten", "tcp", "-noreset"},
                      environmentWith(""), -1, devnull, devnull, {fds[1]});
    // While the parent held this end open, a server that died early would never show as end of
    // file below.
    close(fds[1]);
    close(devnull);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char c;
    // Waits in steps of 100 ms, so the limit of 10 seconds is checked even if nothing arrives.
    while (std::chrono::steady_clock::now() < end && poll(&p, 1, 100) >= 0) {
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        // Stops at the newline or at end of file, which also comes at once if the server could not
        // be started. Then number stays empty and display is not set.
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (!number.empty()) display = ":" + number;
}

}  // namespace viewer_test
