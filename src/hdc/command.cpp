#include "hdc/command.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/os.h"
#include "base/text.h"

namespace command {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadSize = 32768;
// Cancel and time-out are checked at least this often.
constexpr milliseconds kCycle{20};
constexpr std::size_t kExcerptCharacters = 4000;
// Keeps the deadline within the clock's range.
constexpr milliseconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);

model::Result<std::string> fail(const char* code, std::string message) {
    return std::unexpected(model::Fault::make(code, std::move(message)));
}

model::Result<std::string> unavailable(const os::Error& error) {
    return fail("hdc.tool_unavailable",
                "无法运行工具：" + error.text() + "。请保留官方工具旁的依赖文件。");
}

// The first 4,000 characters of `first` followed by `second`, never cutting a
// character (both are valid UTF-8).
std::string excerpt(std::string_view first, std::string_view second = {}) {
    std::string result;
    std::size_t left = kExcerptCharacters;
    for (std::string_view part : {first, second}) {
        std::size_t end = 0;
        for (; left > 0 && end < part.size(); --left) {
            do ++end;
            while (end < part.size() && (static_cast<unsigned char>(part[end]) & 0xC0) == 0x80);
        }
        result.append(part.substr(0, end));
    }
    return result;
}

bool is_ascii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_failure_line(std::string_view line) {
    std::string lowered = text::trim(line);
    if (is_ascii(lowered))
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    else
        lowered = text::lower(lowered);
    static constexpr std::string_view kPrefixes[] = {"[fail]", "error:", "failed ",
                                                     "/bin/sh:", "sh:"};
    return lowered == "permission denied" ||
           std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                       [&](std::string_view prefix) { return lowered.starts_with(prefix); });
}

// One output stream of the child: its pipe's read end and what came through it.
struct Stream {
    explicit Stream(os::Fd pipe) : fd(std::move(pipe)) {}
    os::Fd fd;
    std::string bytes;
    bool ended = false;
};

// Reads what the pipe holds now, until it is empty for the moment or at its end.
model::Result<void> drain(Stream& stream, char* buffer, std::uint64_t cap) {
    while (!stream.ended) {
        ssize_t n = ::read(stream.fd.get(), buffer, kReadSize);
        if (n > 0) {
            // The buffer never holds more than `cap`, so this cannot overflow.
            if (static_cast<std::uint64_t>(n) > cap - stream.bytes.size())
                return std::unexpected(
                    model::Fault::make("hdc.output_too_large", "工具输出超过限制，操作已停止。"));
            stream.bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            stream.ended = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {};
        } else if (errno != EINTR) {
            return std::unexpected(model::Fault::io(errno));
        }
    }
    return {};
}

// Sleeps until a stream has something to read or ends, the child ends, or
// `limit` has passed, whichever comes first. An interrupted wait just ends early.
void await(Stream (&streams)[2], int exit_fd, Clock::duration limit) {
    pollfd fds[3];
    nfds_t count = 0;
    for (auto& stream : streams)
        if (!stream.ended) fds[count++] = pollfd{stream.fd.get(), POLLIN, 0};
    if (exit_fd >= 0) fds[count++] = pollfd{exit_fd, POLLIN, 0};
    auto ms = std::chrono::ceil<milliseconds>(std::max(limit, Clock::duration::zero()));
    ::poll(fds, count, static_cast<int>(ms.count()));
}

// Output is mostly ASCII: keep the buffer as it is when it is valid.
std::string decode(std::string&& bytes) {
    if (is_ascii(bytes) || text::valid_utf8(bytes)) return std::move(bytes);
    return text::lossy_utf8(bytes);
}

}  // namespace

model::Result<std::string> run(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments,
                               std::chrono::milliseconds timeout, const std::atomic<bool>& cancel,
                               std::uint64_t cap) {
    auto output = run_raw(program, arguments, timeout, cancel, cap);
    if (!output) return output;
    return decode(std::move(*output));
}

model::Result<std::string> run_raw(const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeout,
                                   const std::atomic<bool>& cancel, std::uint64_t cap) {
    if (cancel.load(std::memory_order_acquire)) return fail("operation.cancelled", "操作已取消。");

    auto out = os::make_pipe();
    if (!out) return unavailable(out.error());
    auto err = os::make_pipe();
    if (!err) return unavailable(err.error());
    // Declared before the streams, so that the pipes are closed before the
    // child's destructor kills its group and reaps it.
    auto child = os::Child::spawn(program.string(), arguments, out->write.get(), err->write.get());
    if (!child) return unavailable(child.error());
    // Our copies of the write ends would keep the streams from ever ending.
    out->write.reset();
    err->write.reset();
    Stream streams[2] = {Stream(std::move(out->read)), Stream(std::move(err->read))};
    for (auto& stream : streams)
        if (auto set = os::set_nonblocking(stream.fd.get()); !set)
            return std::unexpected(model::Fault::io(set.error().number));

    const auto deadline = Clock::now() + std::clamp(timeout, milliseconds::zero(), kLongestTimeout);
    std::vector<char> buffer(kReadSize);
    std::optional<os::ExitStatus> status;
    for (;;) {
        if (cancel.load(std::memory_order_acquire))
            return fail("operation.cancelled", "操作已取消；设备端已完成的更改不会自动撤销。");
        if (Clock::now() >= deadline)
            return fail("hdc.timeout", "设备操作超时，请检查手机授权和连接状态。");
        for (auto& stream : streams)
            if (auto drained = drain(stream, buffer.data(), cap); !drained)
                return std::unexpected(drained.error());
        if (!status) {
            auto ended = child->ended();
            if (!ended) return std::unexpected(model::Fault::io(ended.error().number));
            status = *ended;
        }
        if (status && streams[0].ended && streams[1].ended) break;
        await(streams, status ? -1 : child->exit_fd(),
              std::min<Clock::duration>(kCycle, deadline - Clock::now()));
    }

    std::string errors = decode(std::move(streams[1].bytes));
    if (!status->success())
        return fail("hdc.command_failed", excerpt(decode(std::string(streams[0].bytes)), errors));
    if (auto checked = check_remote_errors(errors); !checked)
        return std::unexpected(checked.error());
    if (auto reaped = child->wait(); !reaped)
        return std::unexpected(model::Fault::io(reaped.error().number));
    return std::move(streams[0].bytes);
}

model::Result<void> check_remote_errors(std::string_view text) {
    for (std::string_view line : text::lines(text))
        if (is_failure_line(line))
            return std::unexpected(model::Fault::make("hdc.command_failed", excerpt(text)));
    return {};
}

}  // namespace command
