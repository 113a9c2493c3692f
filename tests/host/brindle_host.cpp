/*
 * Plays the host's side of a local socket for tests that run a plug-in as a child process. The
 * constructor listens on a Unix socket in a fresh folder before it starts the child, which learns
 * the address from variables or a session file. After accept(), or handshake(), which includes it,
 * JSON messages travel as bodies behind a four-byte length. Waits are bounded by deadlines, and
 * the child's end is observed without reaping it, so that cleanup() can still kill its whole
 * process group. run_program() uses the same helpers to run a program without a socket and collect
 * its output.
 */
#include "brindle_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "spawn_attributes.h"

extern char** environ;

namespace brindle_host {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// Call it straight after the failed call, while errno still holds its reason.
[[noreturn]] void fail_errno(const std::string& what) {
    fail(what + ": " + std::strerror(errno));
}

// Rounds up, so that 0.3 ms left gives 1 and poll() does not spin with a zero wait. A deadline
// already passed gives 0, because poll() takes a negative value as no limit.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    // An interrupted poll() starts again with the time that is left, so signals cannot stretch the
    // wait.
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, remaining_ms(deadline));
        // A hang-up or socket error also ends the wait here; the read or write that follows finds
        // out which it was.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) fail_errno("poll");
    }
}

// `end` is kept apart from `error` because a peer that closed is an expected outcome for some
// callers, such as peer_closed().
enum class Io { ok, end, timeout, error };

// One deadline covers all partial reads. If the result is not `ok`, bytes may already have been
// taken from the stream, so the caller can no longer count on standing at the start of a frame. A
// size of 0 succeeds without waiting.
Io read_exact(int fd, char* buffer, std::size_t size, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        if (!wait_ready(fd, POLLIN, deadline)) return Io::timeout;
        // Does not block even if the readiness seen by poll() is gone; EAGAIN then leads back to
        // the wait, which keeps the deadline in force.
        ssize_t n = ::recv(fd, buffer + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return Io::end;
        } else if (errno != EINTR && errno != EAGAIN) {
            // A reset also means that the peer is gone, so it is reported like a normal close.
            return errno == ECONNRESET ? Io::end : Io::error;
        }
    }
    return Io::ok;
}

Io write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return Io::timeout;
        // MSG_NOSIGNAL turns a write to a closed peer into an error result; otherwise SIGPIPE
        // would by default end the test process. A partial send drops the sent bytes and goes
        // round again.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR && errno != EAGAIN) {
            return Io::error;
        }
    }
    return Io::ok;
}

// Our environment minus BRINDLE_*, then each pair set in order (a later pair
// replaces an earlier entry of the same name).
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // Keeps the endpoint settings of an outer session from reaching the child.
        if (std::string_view(*e).starts_with("BRINDLE_")) continue;
        env.emplace_back(*e);
    }
    for (const auto& [name, value] : pairs) {
        // The "=" right after the name is required, so setting PATH removes "PATH=..." but leaves
        // "PATHEXT=..." alone.
        std::erase_if(env, [&](const std::string& entry) {
            return entry.size() > name.size() && entry.starts_with(name) &&
                   entry[name.size()] == '=';
        });
        env.push_back(name + "=" + value);
    }
    return env;
}

// Starts `program` as the leader of a new process group with default signal
// dispositions and an empty mask; stdin from /dev/null, stdout and stderr to the
// given descriptors.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, int out, int err) {
    // The arrays borrow their text from the arguments, which outlive the call. The casts are
    // needed because posix_spawn() takes pointers to non-const characters.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    test_support::SpawnAttributes attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies at 1 and 2 stay open in the child, while the callers' own descriptors were opened
    // close-on-exec and vanish there.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, attr.get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns its error code instead of setting errno, hence no fail_errno().
    if (rc != 0) fail("cannot start " + program + ": " + std::strerror(rc));
    return pid;
}

// The child's end without reaping it (the zombie keeps its process group id taken).
std::optional<Exit> poll_exit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    auto pause = 1ms;
    for (;;) {
        // Must be zeroed: when no child has ended, waitid() with WNOHANG also returns 0, and the
        // process id left at 0 is what tells the two apart.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            fail_errno("waitid");
        }
        if (info.si_pid == pid) {
            if (info.si_code == CLD_EXITED) return Exit{true, info.si_status, 0};
            // Ended by a signal, in which case si_status holds the signal's number.
            return Exit{false, 0, info.si_status};
        }
        // Tested after the query, so a time-out of 0 still looks once.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            pause, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())));
        // Pauses grow 1, 2, 4, 8, 16 and then stay at 20 ms: quick ends are seen soon, long waits
        // cost little.
        pause = std::min<std::chrono::milliseconds>(pause * 2, 20ms);
    }
}

// Kills what is left of the child's process group and reaps the child.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Blocks until the child is gone. This frees its process id, so the id must not be used
    // afterwards.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Reads from offset 0 without using the file position, which the child shares and has moved to the
// end of its output. A read error ends the text early.
std::string read_fd(int fd) {
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

// An unreadable file gives an empty string and no exception, since the text is also used to build
// failure messages.
std::string read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text = read_fd(fd);
    ::close(fd);
    return text;
}

// Mode 0600 keeps the file to its owner, as it may hold the session token. Short writes are
// continued until all is written.
void write_file(const std::string& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail_errno("cannot create " + path);
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            fail_errno("cannot write " + path);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// The caller owns the descriptor and has to close it.
int open_output(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail_errno("cannot create " + path);
    return fd;
}

}  // namespace

std::string describe(const Exit& exit) {
    return exit.exited ? "exit status " + std::to_string(exit.status)
                       : "signal " + std::to_string(exit.signal);
}

// The length is big-endian and counts the body alone: 258 bytes give the prefix 00 00 01 02.
std::string frame(std::string_view body) {
    auto n = static_cast<std::uint32_t>(body.size());
    std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                      static_cast<char>(n >> 8), static_cast<char>(n)};
    bytes.append(body);
    return bytes;
}

Host::Host(Launch launch) {
    // The destructor does not run for an object whose constructor throws, so the handler below has
    // to clean up what was already made.
    try {
        // mkdtemp() replaces the six X in the string itself, so it must be writable.
        std::string pattern = (std::filesystem::temp_directory_path() / "brindle-host-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) fail_errno("mkdtemp");
        folder_ = pattern;
        socket_path_ = folder_ + "/host.sock";
        session_file_ = folder_ + "/session.json";

        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Equal length is refused too, because the copy below includes the closing NUL.
        if (socket_path_.size() >= sizeof address.sun_path) fail("socket path too long");
        std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) fail_errno("socket");
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            fail_errno("bind " + socket_path_);
        // Done before the child starts, so it can connect at once; the connection waits in the
        // queue until accept().
        if (::listen(listener_, 4) != 0) fail_errno("listen");

        std::vector<std::pair<std::string, std::string>> pairs;
        switch (launch.endpoint) {
            case EndpointMode::variables:
                pairs = {{"BRINDLE_SOCKET_PATH", socket_path_},
                         {"BRINDLE_SESSION_TOKEN", launch.token}};
                break;
            case EndpointMode::session_file:
                // Content given by the test replaces the usual JSON entirely, which allows
                // incomplete or malformed session files.
                write_file(session_file_, launch.session_file_content.value_or(Json{
                                              {"socketPath", socket_path_},
                                              {"sessionToken", launch.token}}.dump()));
                pairs = {{"BRINDLE_DEV_SESSION_FILE", session_file_}};
                break;
            case EndpointMode::none:
                break;
        }
        // Added last, so a test's own values win over the endpoint settings above.
        pairs.insert(pairs.end(), launch.env.begin(), launch.env.end());

        int out = open_output(folder_ + "/stdout.txt");
        int err = open_output(folder_ + "/stderr.txt");
        // The child has its own copies once started, so ours are closed whether or not the start
        // succeeds.
        try {
            pid_ = spawn(launch.program, launch.args, child_environment(pairs), out, err);
        } catch (...) {
            ::close(out);
            ::close(err);
            throw;
        }
        ::close(out);
        ::close(err);
    } catch (...) {
        cleanup();
        throw;
    }
}

// Takes over an existing connection, which cleanup() will close. Output and exit status then come
// from the given process.
Host::Host(int connection, std::unique_ptr<Process> process)
    : conn_(connection), process_(std::move(process)) {}

Host::~Host() {
    cleanup();
}

// Handles are cleared as they are used, so a second call does not close or kill anything twice.
// The processes are ended before the folder is removed, so that they do not write into it
// meanwhile. Removal errors are dropped because nothing may be thrown here.
void Host::cleanup() noexcept {
    if (conn_ >= 0) ::close(std::exchange(conn_, -1));
    if (listener_ >= 0) ::close(std::exchange(listener_, -1));
    if (pid_ > 0) kill_and_reap(std::exchange(pid_, -1));
    if (process_) std::exchange(process_, nullptr)->kill();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool Host::accept(std::chrono::milliseconds timeout) {
    if (conn_ >= 0) return true;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Short slices, so that a child that ends without connecting is noticed at once.
        auto slice = std::min(deadline, Clock::now() + 20ms);
        if (wait_ready(listener_, POLLIN, slice)) {
            conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn_ >= 0) return true;
            // ECONNABORTED means that the peer left before it was accepted; another may still
            // come.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) fail_errno("accept");
        }
        if (Clock::now() >= deadline || wait_exit(0ms)) return false;
    }
}

// Header and body share one deadline. No connection, a time-out, a close and an excessive length
// all give nullopt.
std::optional<std::string> Host::read_body(std::chrono::milliseconds timeout) {
    if (conn_ < 0) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    // Unsigned, so that a byte such as 0xFF widens to 255 and not to a negative number.
    unsigned char header[4];
    if (read_exact(conn_, reinterpret_cast<char*>(header), 4, deadline) != Io::ok)
        return std::nullopt;
    std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                      (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // Checked before the buffer is made; four bytes can announce almost 4 GiB, and the limit is 64
    // MiB.
    if (n > 64u * 1024 * 1024) return std::nullopt;
    std::string body(n, '\0');
    if (read_exact(conn_, body.data(), n, deadline) != Io::ok) return std::nullopt;
    return body;
}

std::optional<Json> Host::read_frame(std::chrono::milliseconds timeout) {
    auto body = read_body(timeout);
    if (!body) return std::nullopt;
    // The last argument turns off exceptions; bad JSON comes back as a discarded value instead.
    Json value = Json::parse(*body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// If a byte arrives instead of the end, it is consumed and the result is false, so no frame can be
// read properly after that.
bool Host::peer_closed(std::chrono::milliseconds timeout) {
    if (conn_ < 0) return false;
    char byte;
    return read_exact(conn_, &byte, 1, Clock::now() + timeout) == Io::end;
}

Json Host::handshake() {
    // Evaluated just on failure, to put the child's state and error output at that moment into the
    // message.
    auto context = [this] {
        auto exit = wait_exit(0ms);
        return std::string(" (plug-in ") + (exit ? describe(*exit) : "still running") +
               "; stderr: \"" + stderr_text() + "\")";
    };
    if (!accept()) fail("the plug-in did not connect" + context());
    auto hello = read_frame();
    // The object test comes first because value() throws on any other kind of JSON.
    if (!hello || !hello->is_object() || hello->value("type", Json()) != "hello")
        fail("expected a hello frame" + context());
    send(Json{{"type", "welcome"}, {"protocol", 1}, {"v", 1}});
    auto ready = read_frame();
    if (!ready || !ready->is_object() || ready->value("type", Json()) != "ready")
        fail("expected a ready frame" + context());
    return *hello;
}

void Host::send(const Json& message) {
    send_raw(frame(message.dump()));
}

void Host::send_raw(std::string_view bytes) {
    if (!try_send_raw(bytes)) fail("cannot send to the plug-in");
}

// For tests that expect the peer to be gone: failure is a result here, whereas send_raw() throws.
bool Host::try_send_raw(std::string_view bytes, std::chrono::milliseconds timeout) {
    return conn_ >= 0 && write_all(conn_, bytes, Clock::now() + timeout) == Io::ok;
}

void Host::request(const Json& id, const std::string& method, std::optional<Json> params,
                   std::string service) {
    Json message{{"v", 1},
                 {"type", "request"},
                 {"id", id},
                 {"method", method},
                 {"service", std::move(service)}};
    // Without params the member is left out, which differs from sending null.
    if (params) message["params"] = std::move(*params);
    send(message);
}

// Messages of other types are read and dropped while waiting, all within one deadline. The id is
// not compared, so overlapping requests need a check by the caller.
Json Host::response(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Held at zero once the deadline has passed, so a frame that already lies in the socket
        // can still be read.
        auto message = read_frame(std::chrono::ceil<std::chrono::milliseconds>(
            std::max(deadline - Clock::now(), Clock::duration::zero())));
        if (!message) fail("no response: end of stream, time-out or bad frame");
        if (message->is_object() && message->value("type", Json()) == "response") return *message;
    }
}

Json Host::call(const Json& id, const std::string& method, Json params) {
    request(id, method, std::move(params));
    return response();
}

// Closes the sending direction alone: the plug-in sees the end of input, but its last messages can
// still be read.
void Host::shutdown_host_end() {
    if (conn_ >= 0) ::shutdown(conn_, SHUT_WR);
}

void Host::close_socket() {
    if (conn_ >= 0) ::close(std::exchange(conn_, -1));
}

// Frames that come before the goodbye are dropped. The time-out applies anew to each frame and
// then to the exit, so the total may be longer.
std::optional<Exit> Host::shut_down(std::chrono::milliseconds timeout) {
    send({{"type", "shutdown"}, {"v", 1}});
    for (;;) {
        auto frame = read_frame(timeout);
        if (!frame) return std::nullopt;
        if ((*frame)["type"] == "goodbye") break;
    }
    close_socket();
    return wait_exit(timeout);
}

// The first result is kept, so later calls return at once with the same answer, even with a
// time-out of 0.
std::optional<Exit> Host::wait_exit(std::chrono::milliseconds timeout) {
    if (!exit_ && pid_ > 0) exit_ = poll_exit(pid_, timeout);
    if (!exit_ && process_) exit_ = process_->wait_exit(timeout);
    return exit_;
}

// While the plug-in still runs, this gives what it has written so far.
std::string Host::stderr_text() const {
    if (process_) return process_->stderr_text();
    return read_file(folder_ + "/stderr.txt");
}
std::string Host::stdout_text() const {
    if (process_) return process_->stdout_text();
    return read_file(folder_ + "/stdout.txt");
}

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env,
                    std::chrono::milliseconds timeout) {
    // Files in memory take output of any length, while a pipe that nobody reads would fill up and
    // stall the program.
    int out = ::memfd_create("stdout", MFD_CLOEXEC);
    int err = ::memfd_create("stderr", MFD_CLOEXEC);
    if (out < 0 || err < 0) fail_errno("memfd_create");
    // Closes both descriptors on the throwing paths as well.
    struct Closer {
        int a, b;
        ~Closer() {
            ::close(a);
            ::close(b);
        }
    } closer{out, err};

    pid_t pid = spawn(program, args, child_environment(env), out, err);
    auto exit = poll_exit(pid, timeout);
    // Runs even after a normal end, to reap the program and kill helpers it left in its group. The
    // exit was observed without reaping, so the group id cannot have passed to another process.
    kill_and_reap(pid);
    if (!exit) fail(program + " did not end in time; killed");
    return Outcome{*exit, read_fd(out), read_fd(err)};
}

}  // namespace brindle_host
