/*
 * Boots a QEMU guest and talks to it over two Unix sockets that QEMU connects to: one carries
 * framed messages to an agent in the guest, the other QMP commands. Guest's methods queue frames
 * on a shared Link and sleep on its condition variable; a relay thread does the agent socket's
 * input and output, files the answers in per-program Remote records and wakes the sleepers. For a
 * program started by start(), the same thread also copies bytes between the agent and a local
 * socket pair. Link's mutex guards the Link and Remote state once that thread runs, while QMP is
 * read and written directly by the calling thread. Resources owns the QEMU process, thread,
 * sockets and folder, and undoes them in a fixed order, also when the constructor throws halfway.
 */
#include "guest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "channel.h"

extern char** environ;

namespace mtp_guest {
namespace {

using Clock = std::chrono::steady_clock;
using brindle_host::Exit;
using channel::Kind;

// For errors where the guest's console would not help; Guest::fail is the variant that appends it.
[[noreturn]] void fail_plain(const std::string& what) {
    throw std::runtime_error(what);
}

// Call it directly after the failing call, since any library call in between may overwrite errno.
[[noreturn]] void fail_errno(const std::string& what) {
    fail_plain(what + ": " + std::strerror(errno));
}

// Time left as a poll() time-out. Rounding up matters: with 0.4 ms left this gives 1, not 0, so a
// caller's loop does not spin through the last fraction. A deadline already past gives 0, which
// makes poll() return at once instead of blocking for ever as a negative value would.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// A file that cannot be opened reads as an empty string, so failure messages can be built even
// before QEMU has written its logs.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A value inside a QEMU option list, where a comma is written twice.
std::string qemu_escape(const std::string& value) {
    // For example "/tmp/a,b" becomes "/tmp/a,,b"; with a single comma QEMU would take "b" for the
    // next option.
    std::string out;
    for (char c : value) {
        out.push_back(c);
        if (c == ',') out.push_back(',');
    }
    return out;
}

// Returns a listening socket that the caller must close. CLOEXEC keeps it from being inherited by
// the QEMU process spawned later.
int listen_at(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is >= because the terminating zero, copied below, needs a byte too: with
    // Linux's 108-byte sun_path the longest path is 107 characters.
    if (path.size() >= sizeof address.sun_path) fail_plain("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_errno("socket");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        // close() may change errno, and fail_errno must report why bind or listen failed.
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail_errno("listen at " + path);
    }
    return fd;
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail_errno("fcntl");
}

}  // namespace

// One program in the guest as the relay sees it. Guarded by the link's mutex.
struct Remote {
    // The key under which Link::remotes holds this record and the number on each frame about this
    // program.
    std::uint32_t channel = 0;
    std::optional<pid_t> pid;
    std::optional<std::string> start_error;
    std::optional<Exit> exit;
    std::string partial_out, partial_err;  // '1' and '2' before 'o' or 'X'
    // Copied from the partial texts when the agent marks an answer complete, so a reader does not
    // see new standard output beside old standard error.
    std::string out, err;
    // Counts completed answers, so a waiter can tell a new answer from an earlier one even when
    // the texts are the same.
    unsigned outputs_answers = 0;

    // The relayed connection: our end of the socket pair whose other end the host holds.
    int pump = -1;
    std::string to_pump;       // from the guest, not yet written to the host
    bool guest_ended = false;  // the program writes no more
    // The two directions close separately: this one is set once the host sends no more, the next
    // once nothing more can be written to the host. With both set, the relay stops polling the
    // pump.
    bool pump_read_done = false;
    bool pump_write_done = false;

    ~Remote() {
        if (pump >= 0) ::close(pump);
    }
};

// State shared by the relay thread, Guest and each RemoteProcess through shared_ptr, so it may
// outlive the Guest. The functions that do not lock the mutex themselves (post_locked, wait,
// flush_pump, dispatch, end) expect the caller to hold it; post, add_remote and forget take it, so
// calling those with it held would deadlock.
struct Guest::Link {
    std::mutex mutex;
    std::condition_variable changed;
    int agent = -1;  // our end of the virtio-serial port's chardev
    int wake = -1;   // eventfd that interrupts the relay's poll
    std::string outgoing;
    bool stopping = false;
    bool ended = false;  // the agent's connection ended: nothing more will come
    std::string end_reason;
    std::optional<Json> ready;
    // Numbers count up and are not given back by forget(), so a late frame for a forgotten program
    // does not reach a newer one.
    std::uint32_t next_channel = 1;
    std::map<std::uint32_t, std::shared_ptr<Remote>> remotes;
    channel::Decoder decoder;

    ~Link() {
        if (agent >= 0) ::close(agent);
        if (wake >= 0) ::close(wake);
    }

    // The eventfd is non-blocking and its value does not matter, only that it becomes readable.
    // Several pokes before the relay wakes merge into one wake-up, which is enough because the
    // relay looks at all the state again on each turn.
    void poke() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }

    // Queues a frame for the agent (caller holds the mutex).
    void post_locked(Kind kind, std::uint32_t channel, std::string_view payload = {}) {
        // After the end no thread sends any more, so frames are dropped instead of piling up;
        // callers notice through `ended`.
        if (ended) return;
        outgoing += channel::encode(kind, channel, payload);
        // The relay may be asleep in a poll() that was set up while `outgoing` was empty and so
        // does not watch for POLLOUT; waking it makes it build a new set.
        poke();
    }

    void post(Kind kind, std::uint32_t channel, std::string_view payload = {}) {
        std::lock_guard lock(mutex);
        post_locked(kind, channel, payload);
    }

    // The record has to be in the map before the start frame is posted, because dispatch() drops
    // frames for channels it does not find.
    std::shared_ptr<Remote> add_remote() {
        std::lock_guard lock(mutex);
        auto remote = std::make_shared<Remote>();
        remote->channel = next_channel++;
        remotes.emplace(remote->channel, remote);
        return remote;
    }

    // Tells the agent to end and forget the program, and stops relaying for it.
    void forget(const Remote& remote) {
        std::lock_guard lock(mutex);
        post_locked(Kind::forget, remote.channel);
        // Only the map's share goes. A RemoteProcess may still hold the record, and the pump is
        // closed when the last share is released.
        remotes.erase(remote.channel);
    }

    // Waits (holding `lock`) until `done` or the link ends; false on time-out.
    template <class Done>
    bool wait(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Done done) {
        // done() is evaluated again because the wait also stops when the link ends. A result that
        // arrived before the end still counts as success; on false, the caller looks at `ended` to
        // tell a lost connection from a time-out.
        return changed.wait_until(lock, deadline, [&] { return done() || ended; }) && done();
    }

    // Writes as much of to_pump as the socket takes without blocking, since the mutex is held.
    // Called when data arrives and when poll() reports the pump writable.
    void flush_pump(Remote& r) {
        if (r.pump < 0 || r.pump_write_done) return;
        while (!r.to_pump.empty()) {
            // MSG_NOSIGNAL turns a write to a closed socket into an EPIPE error; a SIGPIPE would
            // by default end the whole test process.
            ssize_t n =
                ::send(r.pump, r.to_pump.data(), r.to_pump.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                r.to_pump.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                // The socket's buffer is full. The rest stays in to_pump, and because that is not
                // empty the relay asks poll() for POLLOUT and comes back here.
                return;
            } else {
                r.to_pump.clear();  // the host closed its end
                r.pump_write_done = true;
                return;
            }
        }
        // Reached only with to_pump empty, so the host reads every byte before it sees the end of
        // stream. Only the writing side is shut; the host may go on sending to the guest.
        if (r.guest_ended) {
            ::shutdown(r.pump, SHUT_WR);
            r.pump_write_done = true;
        }
    }

    void dispatch(channel::Frame& frame) {
        if (frame.kind == Kind::ready) {
            Json facts = Json::parse(frame.payload, nullptr, false);
            // A payload that is not JSON still sets `ready`, with an empty object, so the boot
            // wait ends either way.
            ready = facts.is_discarded() ? Json::object() : facts;
            return;
        }
        auto found = remotes.find(frame.channel);
        // Normal after forget(): frames the agent sent before it heard of that can still arrive.
        if (found == remotes.end()) return;
        Remote& r = *found->second;
        switch (frame.kind) {
            case Kind::started: {
                Json body = Json::parse(frame.payload, nullptr, false);
                r.pid = body.is_object() ? body.value("pid", -1) : -1;
                break;
            }
            case Kind::failed: {
                Json body = Json::parse(frame.payload, nullptr, false);
                // The agent's "error" text if the payload is an object that has one, else the
                // payload as it came, so start_error is set in each case.
                r.start_error =
                    body.is_object() ? body.value("error", frame.payload) : frame.payload;
                break;
            }
            case Kind::stdout_bytes:
                // Replaces the text instead of appending: each such frame stands for the whole
                // output until the next one, and readers see it only after outputs_end or exited.
                r.partial_out = std::move(frame.payload);
                break;
            case Kind::stderr_bytes:
                r.partial_err = std::move(frame.payload);
                break;
            case Kind::outputs_end:
                r.out = r.partial_out;
                r.err = r.partial_err;
                ++r.outputs_answers;
                break;
            case Kind::exited: {
                Json body = Json::parse(frame.payload, nullptr, false);
                // Without a readable status `exit` stays empty, and waiters go on until their
                // time-out or the end of the link.
                if (!body.is_object()) break;
                r.out = r.partial_out;
                r.err = r.partial_err;
                r.exit = Exit{body.value("exited", false), body.value("status", 0),
                              body.value("signal", 0)};
                break;
            }
            case Kind::data:
                // Once the host's end is closed, further output has nowhere to go and is dropped,
                // so to_pump does not grow without limit.
                if (!r.pump_write_done) {
                    r.to_pump += frame.payload;
                    flush_pump(r);
                }
                break;
            case Kind::end:
                r.guest_ended = true;
                flush_pump(r);
                break;
            default:
                break;
        }
    }

    void end(std::string reason) {
        ended = true;
        end_reason = std::move(reason);
        // Whatever was relayed stays readable; then the host sees the end of stream.
        for (auto& [channel, r] : remotes) {
            r->guest_ended = true;
            flush_pump(*r);
            // flush_pump has already shut the pump if everything went out. This covers a pump
            // whose buffer is full: the host gets what the socket holds, then the end of stream.
            if (r->pump >= 0 && !r->pump_write_done) ::shutdown(r->pump, SHUT_WR);
            r->pump_write_done = true;
        }
    }

    // The relay thread: agent connection and every pump, until stopping or the end.
    void relay() {
        std::unique_lock lock(mutex);
        while (!stopping && !ended) {
            // The first two places are fixed, agent then wake, and the pumps follow from index 2.
            // POLLOUT is asked for only when there is something to send; an idle socket is nearly
            // always writable, and poll() would otherwise return at once on each turn.
            std::vector<pollfd> fds{
                {agent, static_cast<short>(POLLIN | (outgoing.empty() ? 0 : POLLOUT)), 0},
                {wake, POLLIN, 0}};
            for (auto& [channel, r] : remotes) {
                if (r->pump < 0) continue;
                short events = 0;
                if (!r->pump_read_done) events |= POLLIN;
                if (!r->pump_write_done && !r->to_pump.empty()) events |= POLLOUT;
                // A pump with nothing to wait for is left out altogether, because poll() reports a
                // hang-up even when no events are asked for and the loop would spin.
                if (events != 0) fds.push_back({r->pump, events, 0});
            }
            // The mutex is free only during poll(), which is when other threads can queue frames,
            // add programs or forget them.
            lock.unlock();
            int n = ::poll(fds.data(), fds.size(), -1);
            // Saved because taking the mutex again may change errno.
            int poll_errno = errno;
            lock.lock();
            if (n < 0) {
                if (poll_errno == EINTR) continue;
                end(std::string("poll: ") + std::strerror(poll_errno));
                break;
            }
            if (fds[1].revents != 0) {
                std::uint64_t count;
                // Resets the counter to zero; otherwise the eventfd would stay readable and each
                // later poll() would return at once.
                [[maybe_unused]] auto ignored = ::read(wake, &count, sizeof count);
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                // Looked up again by descriptor, since the program may have been forgotten during
                // poll(); then nothing matches and the event is ignored. Should a new pump have
                // received the same number meanwhile, the non-blocking calls below merely find
                // nothing to do.
                for (auto& [channel, r] : remotes) {
                    if (r->pump != fds[i].fd) continue;
                    // Anything besides POLLOUT leads to a read, hang-ups and errors included, so
                    // the remaining bytes are fetched before recv() reports the end.
                    if ((fds[i].revents & ~POLLOUT) != 0 && !r->pump_read_done) {
                        char buffer[65536];
                        ssize_t got = ::recv(r->pump, buffer, sizeof buffer, MSG_DONTWAIT);
                        if (got > 0) {
                            post_locked(Kind::data, r->channel,
                                        std::string_view(buffer, static_cast<std::size_t>(got)));
                        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                            // The host closed or half-closed its side. The guest is told, while
                            // output from the program keeps flowing the other way.
                            r->pump_read_done = true;
                            post_locked(Kind::end, r->channel);
                        }
                    }
                    if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) flush_pump(*r);
                    break;
                }
            }
            if (fds[0].revents & POLLOUT) {
                ssize_t sent =
                    ::send(agent, outgoing.data(), outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    // send() may take only part: of 100 queued bytes with 60 sent, the last 40
                    // stay at the front for the next turn.
                    outgoing.erase(0, static_cast<std::size_t>(sent));
                } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    end(std::string("writing to the guest: ") + std::strerror(errno));
                }
            }
            if (fds[0].revents & ~POLLOUT) {
                char buffer[65536];
                ssize_t got = ::recv(agent, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) {
                    decoder.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
                    while (auto frame = decoder.next()) dispatch(*frame);
                    if (decoder.broken()) end("a broken frame from the guest");
                } else if (got == 0) {
                    end("the guest's agent connection ended");
                } else if (errno != EAGAIN && errno != EINTR) {
                    end(std::string("reading from the guest: ") + std::strerror(errno));
                }
            }
            // One condition variable serves all waiters, each with its own condition, so all are
            // woken after each turn and check for themselves.
            changed.notify_all();
        }
        // Needed for the exit through `break` above, which skips the notification inside the loop.
        changed.notify_all();
    }
};

namespace {

// The plug-in in the guest, for brindle_host::Host.
class RemoteProcess final : public brindle_host::Process {
  public:
    // Holding shares of both objects lets the host use this after the Guest is gone: `ended` is
    // set by then, so waits return at once with what is known.
    RemoteProcess(std::shared_ptr<Guest::Link> link, std::shared_ptr<Remote> remote)
        : link_(std::move(link)), remote_(std::move(remote)) {}

    std::optional<Exit> wait_exit(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(link_->mutex);
        // The result is not needed: `exit` is empty both after a time-out and when the link ended
        // first, and that is what the caller gets.
        link_->wait(lock, Clock::now() + timeout, [&] { return remote_->exit.has_value(); });
        return remote_->exit;
    }

    std::string stderr_text() override { return outputs().second; }
    std::string stdout_text() override { return outputs().first; }

    // Also takes the program off the relay's map, so frames about it that arrive later, its exit
    // status among them, are no longer recorded here.
    void kill() noexcept override { link_->forget(*remote_); }

  private:
    // Standard output and error: final once the program ended, else asked for now.
    std::pair<std::string, std::string> outputs() {
        // Held from the request to the copy of the texts, apart from the wait itself, so the
        // counter is read before the relay can process an answer.
        std::unique_lock lock(link_->mutex);
        if (!remote_->exit && !link_->ended) {
            // With 2 answers so far, the wait ends when the count differs from 2 or the program
            // exits. After 10 s without either, the last complete texts are returned.
            unsigned answers = remote_->outputs_answers;
            link_->post_locked(Kind::outputs, remote_->channel);
            link_->wait(lock, Clock::now() + 10s, [&] {
                return remote_->outputs_answers != answers || remote_->exit.has_value();
            });
        }
        return {remote_->out, remote_->err};
    }

    std::shared_ptr<Guest::Link> link_;
    std::shared_ptr<Remote> remote_;
};

}  // namespace

// Released in reverse order of acquisition: relay thread, QEMU, sockets, folder.
class Guest::Resources {
  public:
    std::string folder;
    int agent_listener = -1, qmp_listener = -1, qmp = -1;
    pid_t qemu = -1;
    std::optional<int> qemu_status;  // once reaped
    std::shared_ptr<Link> link;
    std::thread relay;

    // Also runs when Guest's constructor throws, with only some members set, so each step first
    // checks that its part exists.
    ~Resources() {
        if (relay.joinable()) {
            {
                std::lock_guard lock(link->mutex);
                // Set under the mutex and followed by a poke, so the relay cannot miss it between
                // its loop condition and poll(). The join must follow, as destroying a joinable
                // std::thread ends the process.
                link->stopping = true;
                link->poke();
            }
            relay.join();
        }
        if (link) {
            std::lock_guard lock(link->mutex);
            // Marks the link dead for RemoteProcess objects that live on and gives their hosts an
            // end of stream. If the link had ended before, the first reason is kept.
            if (!link->ended) link->end("the guest was shut down");
            link->changed.notify_all();
        }
        // Once QEMU has been reaped its process id may belong to another process, so it must not
        // be signalled.
        if (qemu > 0 && !qemu_status) {
            ::kill(qemu, SIGKILL);
            // Waits until the killed process is really gone, so no zombie remains and nothing
            // writes to the folder when it is removed.
            while (::waitpid(qemu, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        for (int fd : {agent_listener, qmp_listener, qmp})
            if (fd >= 0) ::close(fd);
        link.reset();
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }

    // True while QEMU runs; reaps it once it ended.
    bool qemu_running() {
        // The status can be collected only once, so it is remembered and later calls answer from
        // it.
        if (qemu_status) return false;
        int status = 0;
        pid_t done = ::waitpid(qemu, &status, WNOHANG);
        if (done == qemu) qemu_status = status;
        return !qemu_status;
    }

    // Accepts QEMU's connection to one of our sockets, watching that QEMU still runs.
    int accept_from_qemu(int listener, Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            pollfd p{listener, POLLIN, 0};
            // Capped at 50 ms so that a QEMU that exits early, for example over a bad option, is
            // noticed quickly instead of after the full deadline.
            int n = ::poll(&p, 1, std::min(remaining_ms(deadline), 50));
            if (n > 0) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) return fd;
            }
            if (!qemu_running()) return -1;
        }
        return -1;
    }
};

// Fills in only the paths and devices; memory and boot time-out keep the defaults from Options.
Options options_in(const std::string& folder, std::vector<MtpDevice> devices) {
    Options options;
    options.kernel = folder + "/vmlinuz";
    options.initramfs = folder + "/initramfs.cpio";
    options.preload = folder + "/qemu-utf8.so";
    options.devices = std::move(devices);
    return options;
}

// The order of steps matters: listen on both sockets, spawn QEMU, accept its connections,
// negotiate QMP, start the relay, then wait for the agent. If a step throws, ~Guest does not run,
// but the already built resources_ member is destroyed and cleans up.
Guest::Guest(Options options) : resources_(std::make_unique<Resources>()) {
    auto started = Clock::now();
    Resources& res = *resources_;
    std::string pattern = std::filesystem::temp_directory_path() / "mtp-guest-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail_errno("mkdtemp");
    // Taken over only after mkdtemp has replaced the X's in place. While the name is empty the
    // destructor removes nothing.
    res.folder = pattern;
    const std::string agent_path = res.folder + "/agent.sock";
    const std::string qmp_path = res.folder + "/qmp.sock";
    // Both sockets must be listening before QEMU is spawned, since it connects to them as a client
    // while it starts.
    res.agent_listener = listen_at(agent_path);
    res.qmp_listener = listen_at(qmp_path);

    // QEMU connects to both sockets before the guest runs, so nothing the guest
    // says can be lost.
    std::vector<std::string> args = {
        "qemu-system-x86_64",
        "-nodefaults",
        "-no-user-config",
        "-display",
        "none",
        "-no-reboot",
        "-m",
        std::to_string(options.memory_mb),
        "-kernel",
        options.kernel,
        "-initrd",
        options.initramfs,
        "-append",
        "console=ttyS0 panic=-1 quiet guest_usb_devices=" + std::to_string(options.devices.size()),
        "-serial",
        "file:" + res.folder + "/console.log",
        "-chardev",
        "socket,id=agent,path=" + qemu_escape(agent_path),
        "-device",
        "virtio-serial-pci",
        "-device",
        "virtserialport,chardev=agent,name=tamsel.agent",
        "-chardev",
        "socket,id=qmp,path=" + qemu_escape(qmp_path),
        "-mon",
        "chardev=qmp,mode=control",
        "-device",
        "qemu-xhci,id=xhci",
    };
    // These values stand inside a comma-separated option list and so need qemu_escape; plug()
    // sends the same properties as JSON, where they go unchanged.
    for (const auto& device : options.devices) {
        args.push_back("-device");
        args.push_back("usb-mtp,bus=xhci.0,id=" + qemu_escape(device.id) + ",rootdir=" +
                       qemu_escape(device.folder) + ",desc=" + qemu_escape(device.description) +
                       ",readonly=" + (device.readonly ? "on" : "off"));
    }
    // The pointers lead into the strings of `args`, which must not be changed or moved until the
    // spawn is done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = res.folder + "/qemu.log";
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard output goes to the log, and the dup2 below sends standard error to the same place;
    // the actions run in the order added. Guest::fail quotes this file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // An LD_PRELOAD set for the test process is left out, so QEMU preloads the library named in
    // the options or none. The rest of the environment is passed on.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("LD_PRELOAD=")) env.emplace_back(*e);
    if (!options.preload.empty()) env.push_back("LD_PRELOAD=" + options.preload);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&res.qemu, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) and
    // fail_plain.
    if (rc != 0) {
        // The value is unspecified after a failed spawn, and the destructor kills whatever
        // positive process id it finds here.
        res.qemu = -1;
        fail_plain(std::string("cannot start qemu-system-x86_64: ") + std::strerror(rc));
    }

    res.link = link_ = std::make_shared<Link>();
    // One deadline for both connections: if the monitor takes 20 s, the agent's port has 10 s
    // left.
    auto connect_deadline = Clock::now() + 30s;
    res.qmp = res.accept_from_qemu(res.qmp_listener, connect_deadline);
    if (res.qmp < 0) fail("QEMU did not connect its monitor");
    link_->agent = res.accept_from_qemu(res.agent_listener, connect_deadline);
    if (link_->agent < 0) fail("QEMU did not connect the agent's port");
    set_nonblocking(link_->agent);

    // QMP greets first and refuses other commands until qmp_capabilities has been accepted.
    auto greeting = read_qmp(Clock::now() + 10s);
    if (!greeting || !greeting->contains("QMP")) fail("no QMP greeting");
    qmp("qmp_capabilities");

    // Must exist before the relay starts, which polls it from its first turn.
    link_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (link_->wake < 0) fail_errno("eventfd");
    res.relay = std::thread([link = link_] { link->relay(); });

    // Counted from the start of the constructor, so spawning and connecting use up part of the
    // boot time-out.
    auto deadline = started + options.boot_timeout;
    std::unique_lock lock(link_->mutex);
    // Readiness is tested before `ended`, so an agent that reported and then went away still
    // counts as booted here. When fail() throws, the local lock is released before resources_ is
    // destroyed, whose destructor needs the mutex.
    while (!link_->ready) {
        if (link_->ended) fail("the guest's agent went away: " + link_->end_reason);
        if (Clock::now() >= deadline) fail("the guest did not come up in time");
        lock.unlock();
        bool running = res.qemu_running();
        lock.lock();
        if (!running) fail("QEMU ended during boot");
        // Waits in slices of 100 ms, so that the end of QEMU is noticed soon even though the boot
        // time-out may be minutes.
        link_->changed.wait_for(lock, 100ms, [&] { return link_->ready.has_value(); });
    }
    facts_ = *link_->ready;
    boot_seconds_ = std::chrono::duration<double>(Clock::now() - started).count();
}

// Defined here because Resources is incomplete in the header, and unique_ptr needs the full type
// to delete it.
Guest::~Guest() = default;

// Reads only files and the QEMU status and takes no lock, which is why callers may use it while
// holding the link's mutex. Keep it that way.
void Guest::fail(const std::string& what) const {
    std::string text = what;
    text += "\n--- end of the guest's console ---\n" + console_tail();
    if (resources_) {
        std::string log = read_file(resources_->folder + "/qemu.log");
        if (!log.empty()) text += "--- QEMU ---\n" + log;
        // The raw value from waitpid, not an exit code: on Linux exit code 1 shows as 256 and
        // death by SIGKILL as 9.
        if (resources_->qemu_status)
            text += "--- QEMU ended with wait status " + std::to_string(*resources_->qemu_status);
    }
    throw std::runtime_error(text);
}

pid_t Guest::qemu_pid() const {
    return resources_->qemu;
}

std::string Guest::console() const {
    return read_file(resources_->folder + "/console.log");
}

std::string Guest::console_tail(std::size_t lines) const {
    std::vector<std::string> all;
    std::string text = console();
    for (std::size_t at = 0; at < text.size();) {
        auto nl = text.find('\n', at);
        // A last line without a newline still counts. Text that ends in a newline gives no empty
        // extra line, because `at` then equals the size: "a\nb\n" yields two lines.
        if (nl == std::string::npos) nl = text.size();
        all.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    std::string tail;
    // Of 100 lines with `lines` at 40, starts at index 60. With fewer lines than asked for it
    // starts at 0; the test keeps the unsigned subtraction from wrapping.
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        tail += all[i] + "\n";
    return tail;
}

brindle_host::Outcome Guest::run(const std::vector<std::string>& argv,
                                 const std::vector<std::pair<std::string, std::string>>& env,
                                 std::chrono::milliseconds timeout) {
    if (argv.empty()) fail_plain("run: no program");
    auto deadline = Clock::now() + timeout;
    auto remote = link_->add_remote();
    // Forgets the program on each way out, by return or exception, so its record does not stay in
    // the map.
    struct Forget {
        Link& link;
        Remote& remote;
        ~Forget() { link.forget(remote); }
    } forget{*link_, *remote};

    // Each variable becomes a two-element array, so A=1 is sent as ["A","1"]; a list keeps their
    // order.
    Json request = {{"argv", argv}, {"env", Json::array()}};
    for (const auto& [name, value] : env) request["env"].push_back({name, value});
    link_->post(Kind::start, remote->channel, request.dump());

    // Declared after `forget`, so it is destroyed first: the guard's destructor takes the same
    // mutex and would deadlock if this were still locked.
    std::unique_lock lock(link_->mutex);
    if (!link_->wait(lock, deadline, [&] { return remote->exit || remote->start_error; })) {
        if (!link_->ended) {
            // Gives the agent up to 5 s to confirm the kill. The call fails in any case, whether
            // or not an exit status still arrives.
            link_->post_locked(Kind::kill, remote->channel);
            link_->wait(lock, Clock::now() + 5s, [&] { return remote->exit.has_value(); });
        }
        lock.unlock();
        fail(argv[0] + " did not end in time in the guest" +
             (link_->ended ? " (" + link_->end_reason + ")" : "; killed"));
    }
    if (remote->start_error) fail_plain("cannot run " + argv[0] + ": " + *remote->start_error);
    // The texts are copied while the lock is held, before the guard forgets the program.
    return brindle_host::Outcome{*remote->exit, remote->out, remote->err};
}

// Unlike run(), this has no guard: on success the program must stay registered until
// RemoteProcess::kill, so each failure path calls forget() itself.
std::unique_ptr<brindle_host::Host> Guest::start(brindle_host::Launch launch) {
    auto remote = link_->add_remote();
    // The channel number keeps the paths of programs running side by side apart: channel 3 gets
    // /tmp/agent/3/host.sock.
    const std::string socket = "/tmp/agent/" + std::to_string(remote->channel) + "/host.sock";
    std::vector<std::pair<std::string, std::string>> env;
    switch (launch.endpoint) {
        case brindle_host::EndpointMode::variables:
            env = {{"BRINDLE_SOCKET_PATH", socket}, {"BRINDLE_SESSION_TOKEN", launch.token}};
            break;
        case brindle_host::EndpointMode::none:
            break;
        case brindle_host::EndpointMode::session_file:
            link_->forget(*remote);
            fail_plain("a session file is not offered in the guest");
    }
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    Json request = {{"argv", Json::array({launch.program})}, {"env", Json::array()}};
    for (const auto& a : launch.args) request["argv"].push_back(a);
    for (const auto& [name, value] : env) request["env"].push_back({name, value});
    // Sent only when the program is told about the socket; in the mode without an endpoint the
    // request has no "listen".
    if (launch.endpoint == brindle_host::EndpointMode::variables) request["listen"] = socket;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        link_->forget(*remote);
        fail_errno("socketpair");
    }
    {
        std::lock_guard lock(link_->mutex);
        // Set under the same lock as the start frame, so the pump is in place before the relay can
        // dispatch data for this program. From here on ~Remote closes it; the frame's poke makes
        // the relay start polling it.
        remote->pump = pair[1];
        link_->post_locked(Kind::start, remote->channel, request.dump());
    }
    std::unique_lock lock(link_->mutex);
    bool answered =
        link_->wait(lock, Clock::now() + 10s, [&] { return remote->pid || remote->start_error; });
    if (!answered || remote->start_error) {
        // The agent's own error comes first, then the reason the link ended, and only then a plain
        // time-out.
        std::string why = remote->start_error.value_or(link_->ended ? link_->end_reason
                                                                    : "no answer from the guest");
        // forget() locks the same mutex, which is not recursive.
        lock.unlock();
        ::close(pair[0]);
        link_->forget(*remote);
        fail_plain("cannot start " + launch.program + " in the guest: " + why);
    }
    lock.unlock();
    return std::make_unique<brindle_host::Host>(pair[0],
                                                std::make_unique<RemoteProcess>(link_, remote));
}

// Returns the next JSON message, one per line. Lines already buffered come first, without polling
// and even past the deadline; lines that are not JSON are skipped. A time-out, a closed connection
// and a read error all give nullopt.
std::optional<Json> Guest::read_qmp(Clock::time_point deadline) {
    for (;;) {
        auto nl = qmp_buffer_.find('\n');
        if (nl != std::string::npos) {
            Json message = Json::parse(qmp_buffer_.substr(0, nl), nullptr, false);
            qmp_buffer_.erase(0, nl + 1);
            if (!message.is_discarded()) return message;
            continue;
        }
        pollfd p{resources_->qmp, POLLIN, 0};
        int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        char buffer[65536];
        ssize_t got = ::recv(resources_->qmp, buffer, sizeof buffer, 0);
        if (got <= 0) return std::nullopt;
        // A read may hold half a line or several; the incomplete part waits in qmp_buffer_ for the
        // next read or call.
        qmp_buffer_.append(buffer, static_cast<std::size_t>(got));
    }
}

// Commands carry no id, so the first "return" or "error" read is taken as the answer; one command
// must be finished before the next is sent.
Json Guest::qmp(const std::string& command, Json arguments, std::chrono::milliseconds timeout) {
    Json message = {{"execute", command}};
    if (!arguments.empty()) message["arguments"] = std::move(arguments);
    std::string line = message.dump() + "\n";
    if (::send(resources_->qmp, line.data(), line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size()))
        fail_errno("QMP " + command);
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto answer = read_qmp(deadline);
        if (!answer) fail("QMP " + command + ": no answer");
        if (answer->contains("event")) {
            // Events can arrive between a command and its answer; they are kept for wait_event.
            events_.push_back(std::move(*answer));
        } else if (answer->contains("return")) {
            return (*answer)["return"];
        } else if (answer->contains("error")) {
            fail_plain("QMP " + command + ": " + (*answer)["error"].dump());
        }
    }
}

std::optional<Json> Guest::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Searches from the oldest kept event and removes the one it returns, so each event is
        // reported once. Events with other names stay for later calls.
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if ((*it)["event"] == name) {
                Json event = std::move(*it);
                events_.erase(it);
                return event;
            }
        }
        auto message = read_qmp(deadline);
        if (!message) return std::nullopt;
        if (message->contains("event")) events_.push_back(std::move(*message));
    }
}

// device_del only asks for the removal, and its answer comes before the guest has let the device
// go; DEVICE_DELETED marks the real end. The deadline covers all rounds together.
void Guest::unplug(const std::string& device_id, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    qmp("device_del", {{"id", device_id}});
    for (;;) {
        auto event =
            wait_event("DEVICE_DELETED",
                       std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!event) fail("QEMU did not report " + device_id + " unplugged");
        // The event may concern another device, or one without an id, which has no "device" member
        // and compares as empty. Such events have been taken off the list and are not seen by
        // later waits.
        if ((*event)["data"].value("device", "") == device_id) return;
    }
}

// Uses the same driver and bus as the constructor's command line. It returns once QEMU accepts the
// command and does not wait for the guest to see the device.
void Guest::plug(const MtpDevice& device) {
    qmp("device_add", {{"driver", "usb-mtp"},
                       {"bus", "xhci.0"},
                       {"id", device.id},
                       {"rootdir", device.folder},
                       {"desc", device.description},
                       {"readonly", device.readonly}});
}

}  // namespace mtp_guest
