// The agent inside the MTP test guest. /init starts it with the path of its
// virtio-serial port; the test outside the guest sends it frames (channel.h) to
// start programs, and gets back their exit status with standard output and error.
// A program started with "listen" gets a Unix socket to connect to, and the agent
// relays that connection to the test, byte for byte, half-closes included.
//
// The agent never blocks on a program: sockets are non-blocking with a queue each.
// It blocks only on the port, which the test side drains at all times. When the
// port ends (QEMU lost the test's end), the agent ends and /init powers off.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "channel.h"
#include "spawn_attributes.h"

// A single-threaded poll loop turns frames from the port into child processes, and their sockets,
// output files and exits back into frames. A started child is held as a Program in one shared map
// until a forget frame or the agent's own end, so its output can still be asked for after it
// exits. Within a round, ended children are reaped first, then sockets are served, and the port is
// read last. Bytes for a program wait in its queue until its socket takes them, while frames to
// the test are written at once.
extern char** environ;

namespace {

using Json = nlohmann::json;
using mtp_guest::channel::Kind;

int port = -1;

// The port is opened in blocking mode, so this waits until the last byte is out. A write may take
// only part of the bytes; the loop goes on with the rest, or the test would lose its place in the
// frame stream.
void write_port(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(port, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::perror("agent: write to the port");
            std::exit(1);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A two-byte payload goes out as 11 bytes: the length 7 in four bytes, one of kind, four of
// channel, then the two.
void send(Kind kind, std::uint32_t channel, std::string_view payload = {}) {
    write_port(mtp_guest::channel::encode(kind, channel, payload));
}

// A file that cannot be opened reads as an empty string. guest_facts relies on this to pass over
// entries without a vendor id.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// ENOENT, for example, gives "No such file or directory (os error 2)".
std::string error_text(int number) {
    return std::string(strerrordesc_np(number)) + " (os error " + std::to_string(number) + ")";
}

// The two directions of conn end separately, each with its own done flag. The listener and conn
// are -1 when absent, and the listener is given up once a connection is accepted.
struct Program {
    std::uint32_t channel = 0;
    pid_t pid = -1;
    bool running = false;
    std::string folder;
    int listener = -1;
    int conn = -1;
    std::string to_conn;         // from the test, not yet written to the program
    bool end_requested = false;  // the test writes no more
    bool conn_read_done = false;
    bool conn_write_done = false;
    bool end_sent = false;

    ~Program() {
        // Only an unreaped child may be signalled, because its pid could belong to another process
        // after waitpid. The negative pid addresses a process group, so this relies on the child
        // leading a group of its own.
        if (running) ::kill(-pid, SIGKILL);
        if (listener >= 0) ::close(listener);
        if (conn >= 0) ::close(conn);
        // The error_code overload keeps remove_all from reporting a failed removal as an
        // exception, which must not leave a destructor.
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

// Being static, the map is also destroyed by std::exit and by a return from main, so programs
// still running are then killed and their folders removed.
std::map<std::uint32_t, std::unique_ptr<Program>> programs;

// Both the end of the connection and the end of the process lead here; the flag keeps the test
// from getting a second end frame.
void send_end(Program& p) {
    if (p.end_sent) return;
    p.end_sent = true;
    send(Kind::end, p.channel);
}

// Writes what is queued for the program; then the half-close once asked for.
void flush(Program& p) {
    // Data may arrive before the program has connected. It stays queued, and accept_conn calls
    // flush again once there is a socket.
    if (p.conn < 0 || p.conn_write_done) return;
    while (!p.to_conn.empty()) {
        ssize_t n = ::send(p.conn, p.to_conn.data(), p.to_conn.size(), MSG_NOSIGNAL);
        if (n > 0) {
            p.to_conn.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // The socket is full. What is left stays queued, and main asks poll for POLLOUT as
            // long as the queue is not empty.
            return;
        } else {
            p.to_conn.clear();  // the program closed its end: the bytes have nowhere to go
            p.conn_write_done = true;
            return;
        }
    }
    // Reached only with an empty queue, so bytes sent ahead of the end frame get to the program
    // before it sees end of stream.
    if (p.end_requested) {
        ::shutdown(p.conn, SHUT_WR);
        p.conn_write_done = true;
    }
}

// Relays what the program wrote; false when nothing more is there for now.
bool relay_from_conn(Program& p) {
    char buffer[65536];
    ssize_t n = ::recv(p.conn, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        send(Kind::data, p.channel, std::string_view(buffer, static_cast<std::size_t>(n)));
        return true;
    }
    // An interrupted call counts as more to read, so the loop in ended tries again instead of
    // stopping early.
    if (n < 0 && (errno == EINTR)) return true;
    if (n < 0 && errno == EAGAIN) return false;
    p.conn_read_done = true;  // end of stream, or the connection broke
    send_end(p);
    return false;
}

void accept_conn(Program& p) {
    // A failed accept, such as when nobody has connected yet, leaves the listener open for a later
    // try.
    int fd = ::accept4(p.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    p.conn = fd;
    ::close(p.listener);
    p.listener = -1;
    flush(p);
}

// Both files are read from the beginning on each call, so a later answer repeats the earlier
// output and adds what is new.
void send_outputs(const Program& p) {
    send(Kind::stdout_bytes, p.channel, read_text(p.folder + "/stdout"));
    send(Kind::stderr_bytes, p.channel, read_text(p.folder + "/stderr"));
}

int open_listener(const std::string& path) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, a path of 107
    // characters passes and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        // close may change errno, and start_program builds its error text from it.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void start_program(std::uint32_t channel, const std::string& payload) {
    auto fail = [channel](const std::string& text) {
        send(Kind::failed, channel, Json{{"error", text}}.dump());
    };
    if (channel == 0 || programs.contains(channel)) return fail("channel in use");
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so fails the check below.
    Json request = Json::parse(payload, nullptr, false);
    if (!request.is_object() || !request.contains("argv") || !request["argv"].is_array() ||
        request["argv"].empty())
        return fail("bad start request");

    // Until it is moved into the map at the end, a return or exception destroys this Program,
    // which closes the listener and removes the folder.
    auto p = std::make_unique<Program>();
    p->channel = channel;
    p->folder = "/tmp/agent/" + std::to_string(channel);
    std::error_code error;
    std::filesystem::create_directories(p->folder, error);
    if (error) return fail("cannot create " + p->folder + ": " + error.message());
    if (request.contains("listen")) {
        p->listener = open_listener(request["listen"].get<std::string>());
        if (p->listener < 0) return fail("cannot listen: " + error_text(errno));
    }

    std::vector<std::string> args = request["argv"].get<std::vector<std::string>>();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    if (request.contains("env")) {
        for (const auto& pair : request["env"]) {
            auto name = pair.at(0).get<std::string>();
            // The test for '=' right after the name keeps longer names: PATH removes "PATH=/bin"
            // but not "PATHS=/x". If a name is given twice, the last value wins.
            std::erase_if(env, [&](const std::string& entry) {
                return entry.size() > name.size() && entry.starts_with(name) &&
                       entry[name.size()] == '=';
            });
            env.push_back(name + "=" + pair.at(1).get<std::string>());
        }
    }
    // These pointers lead into the strings of args and env, so neither vector may change from here
    // until the spawn.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string out = p->folder + "/stdout", err = p->folder + "/stderr";
    posix_spawn_file_actions_t actions;
    test_support::SpawnAttributes attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The program starts in its own folder, so relative paths it uses are taken from there.
    posix_spawn_file_actions_addchdir_np(&actions, p->folder.c_str());
    int rc = posix_spawnp(&p->pid, argv[0], &actions, attr.get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number as its result, hence rc and not errno.
    if (rc != 0) return fail("cannot start " + args[0] + ": " + error_text(rc));
    p->running = true;
    // Children are reaped only from the main loop, so even a program that ends at once has its
    // started frame sent before its exited frame.
    send(Kind::started, channel, Json{{"pid", p->pid}}.dump());
    programs.emplace(channel, std::move(p));
}

void start(std::uint32_t channel, const std::string& payload) {
    try {
        start_program(channel, payload);
    } catch (const std::exception& e) {  // a member of the wrong type
        send(Kind::failed, channel,
             Json{{"error", std::string("bad start request: ") + e.what()}}.dump());
    }
}

// A program already forgotten has no entry here, so its exit is reaped without any frame.
void ended(pid_t pid, int status) {
    for (auto& [channel, p] : programs) {
        if (p->pid != pid || !p->running) continue;
        p->running = false;
        // Everything the program wrote is in its socket by now: relay it before the exit.
        if (p->conn < 0 && p->listener >= 0) accept_conn(*p);
        if (p->conn >= 0)
            while (!p->conn_read_done && relay_from_conn(*p)) {
            }
        // Without a connection there is no end of stream to notice, so the end frame is sent here.
        if (p->conn < 0) send_end(*p);
        send_outputs(*p);
        // Exit code 3 gives exited true, status 3, signal 0; death by SIGKILL gives exited false,
        // status 0, signal 9. Status 0 therefore means success only when exited is true.
        Json exit = {{"exited", WIFEXITED(status)},
                     {"status", WIFEXITED(status) ? WEXITSTATUS(status) : 0},
                     {"signal", WIFSIGNALED(status) ? WTERMSIG(status) : 0}};
        send(Kind::exited, channel, exit.dump());
        return;
    }
}

void reap() {
    // Several exits can merge into one pending SIGCHLD, so this collects children until waitpid
    // has none ready.
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        ended(pid, status);
    }
}

void handle(const mtp_guest::channel::Frame& frame) {
    auto found = programs.find(frame.channel);
    Program* p = found == programs.end() ? nullptr : found->second.get();
    switch (frame.kind) {
        case Kind::start:
            start(frame.channel, frame.payload);
            break;
        case Kind::data:
            // Once writing to the program is over, late data is dropped, as it could never leave
            // the queue.
            if (p && !p->conn_write_done) {
                p->to_conn.append(frame.payload);
                flush(*p);
            }
            break;
        case Kind::end:
            if (p) {
                p->end_requested = true;
                flush(*p);
            }
            break;
        case Kind::kill:
            // The entry stays in the map; the exit is reported through ended like any other.
            if (p && p->running) ::kill(-p->pid, SIGKILL);
            break;
        case Kind::outputs:
            if (p) send_outputs(*p);
            // Sent for an unknown channel too, so the asker gets an answer.
            send(Kind::outputs_end, frame.channel);
            break;
        case Kind::forget:
            // The destructor of Program does the killing and cleaning up; p dangles after this.
            if (p) programs.erase(found);
            break;
        default:
            std::fprintf(stderr, "agent: unknown frame kind %d\n", static_cast<int>(frame.kind));
    }
}

Json guest_facts() {
    utsname name{};
    ::uname(&name);
    Json usb = Json::array();
    if (DIR* dir = ::opendir("/sys/bus/usb/devices")) {
        while (dirent* e = ::readdir(dir)) {
            std::string base = std::string("/sys/bus/usb/devices/") + e->d_name;
            std::string vendor = trimmed(read_text(base + "/idVendor"));
            if (vendor.empty()) continue;
            usb.push_back(std::string(e->d_name) + " " + vendor + ":" +
                          trimmed(read_text(base + "/idProduct")) + " " +
                          trimmed(read_text(base + "/product")));
        }
        ::closedir(dir);
    }
    // readdir gives no fixed order; sorting makes the list the same for the same devices.
    std::sort(usb.begin(), usb.end());
    return Json{{"kernel", name.release}, {"usb", usb}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    port = ::open(argv[1], O_RDWR | O_CLOEXEC);
    if (port < 0) {
        std::perror(argv[1]);
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // SIGCHLD has to be blocked for signalfd to receive it, and this happens before the first
    // child can start.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    int children = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);

    send(Kind::ready, 0, guest_facts().dump());

    mtp_guest::channel::Decoder decoder;
    for (;;) {
        // The port and the signal descriptor keep places 0 and 1, which the code below relies on;
        // sockets follow from 2.
        std::vector<pollfd> fds{{port, POLLIN, 0}, {children, POLLIN, 0}};
        for (auto& [channel, p] : programs) {
            if (p->listener >= 0) fds.push_back({p->listener, POLLIN, 0});
            short events = 0;
            if (p->conn >= 0 && !p->conn_read_done) events |= POLLIN;
            // An idle socket is nearly always writable, so asking for POLLOUT with an empty queue
            // would make poll return at once, over and over.
            if (p->conn >= 0 && !p->conn_write_done && !p->to_conn.empty()) events |= POLLOUT;
            // A finished connection is left out entirely, because poll reports a hang-up even when
            // no events are asked for.
            if (events != 0) fds.push_back({p->conn, events, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("agent: poll");
            return 1;
        }
        if (fds[1].revents != 0) {
            signalfd_siginfo info;
            // Emptied before reaping: a child that ends in between raises the signal again and
            // wakes the next poll. The other order could swallow its notice.
            while (::read(children, &info, sizeof info) > 0) {
            }
            reap();
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            // Reaping may have closed a listener since poll, so the owner is looked up by its
            // current descriptors; an entry without one is passed over.
            for (auto& [channel, p] : programs) {
                if (fds[i].fd == p->listener) {
                    accept_conn(*p);
                } else if (fds[i].fd == p->conn) {
                    // Hang-ups and errors also go to the read, which is where the end of the
                    // connection is noticed.
                    if ((fds[i].revents & ~POLLOUT) != 0 && !p->conn_read_done) relay_from_conn(*p);
                    if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) flush(*p);
                } else {
                    continue;
                }
                break;
            }
        }
        // Served after the sockets, since a forget frame closes descriptors that the loop above
        // still looks up.
        if (fds[0].revents != 0) {
            char buffer[65536];
            ssize_t n = ::read(port, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                std::fprintf(stderr, "agent: the port ended\n");
                return 0;
            }
            // One read may hold part of a frame or several; the decoder keeps an unfinished one
            // for the next round.
            decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            while (auto frame = decoder.next()) handle(*frame);
            // Checked after the loop, so whole frames that came before the bad length have been
            // handled.
            if (decoder.broken()) {
                std::fprintf(stderr, "agent: broken frame from the test\n");
                return 1;
            }
        }
    }
}
