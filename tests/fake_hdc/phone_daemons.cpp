/*
 * Plays the phone's screen side with real Linux processes, so that forwards and daemons outlive
 * the tool call that started them. A forward is a forked child that inherits a listening loopback
 * socket and relays each connection to an abstract socket. Later calls find it through its record
 * in forwards/, a file that holds the remote and then the child's process id. Shell lines are
 * split into words and matched by daemon_command, which starts, lists, reads or kills processes,
 * or works on files below fs/ in the phone folder. The switches in phone.json choose the faults.
 */
#include "phone_daemons.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "base/os.h"

namespace fake_hdc {

namespace fs = std::filesystem;

namespace {

// Splits at white space alone: runs of blanks count as one, and quotes mean nothing, so "cat 'a
// b'" gives the three words cat, 'a and b'.
std::vector<std::string> split(const std::string& line) {
    std::istringstream in(line);
    return {std::istream_iterator<std::string>(in), {}};
}

// relative_path() drops the leading slash. Without that, appending an absolute path would replace
// the root instead of extending it. "/data/local/tmp/x" becomes ROOT/fs/data/local/tmp/x.
fs::path phone_file(const std::string& root, const std::string& path) {
    return fs::path(root) / "fs" / fs::path(path).relative_path();
}

// The local end itself, such as "tcp:8012", is the file name, so a local end has at most one
// record.
fs::path forward_record(const std::string& root, const std::string& local) {
    return fs::path(root) / "forwards" / local;
}

// Standard input, output and error on the null device, in a session of its own.
void detach() {
    ::setsid();
    // A forwarder that kept the tool's output open would leave a caller reading that pipe waiting
    // for its end as long as the forward lives.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
}

// Returns a connected socket that the caller must close, or -1.
int connect_abstract(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof address.sun_path) return -1;
    // The name starts at the second byte: the first stays zero from the initialisation above,
    // which marks an abstract name rather than a path.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // In an abstract address every byte within the length belongs to the name, so the length must
    // end exactly after it; trailing zeros would name another socket. For the name "agent" it is 2
    // + 1 + 5 = 8.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways between pairs of sockets until either side ends.
[[noreturn]] void pump(int listener, const std::string& abstract) {
    // `a` is the client's socket, `b` the one to the phone's daemon, or -1 when nothing listened
    // there.
    struct Pair {
        int a, b;
    };
    std::vector<Pair> pairs;
    for (;;) {
        // Slot 0 is the listener; pair i then takes slots 1 + 2i and 2 + 2i. The lookup below
        // relies on this order, so both sides are always added.
        std::vector<pollfd> waiting{{listener, POLLIN, 0}};
        // A pair without a device side (b < 0) is a client being drained.
        for (auto& p : pairs) {
            waiting.push_back({p.a, POLLIN, 0});
            // poll skips a negative descriptor and reports no events for it, so the slot can stay
            // and the numbering holds.
            waiting.push_back({p.b, p.b < 0 ? short(0) : short(POLLIN), 0});
        }
        // A wait cut short, by a signal for instance, leaves no results to use and starts again.
        if (::poll(waiting.data(), waiting.size(), -1) < 0) continue;
        std::vector<Pair> kept;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            bool open = true;
            for (int side = 0; side < 2 && open; ++side) {
                const pollfd& w = waiting[1 + 2 * i + side];
                // Hang-ups and errors are reported too, although only POLLIN was asked for; the
                // recv below then returns 0 or -1 and ends the pair.
                if (!w.revents) continue;
                int from = side == 0 ? pairs[i].a : pairs[i].b;
                int to = side == 0 ? pairs[i].b : pairs[i].a;
                char chunk[65536];
                ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                // Bytes of a drained client are dropped. The pair lasts until that client closes
                // its own side.
                if (to < 0) continue;
                // send may take only part of the chunk, so it is repeated from `done`.
                // MSG_NOSIGNAL turns a vanished receiver into an error for this pair; a SIGPIPE
                // would end the forwarder with all its connections.
                for (ssize_t done = 0; done < n;) {
                    ssize_t m = ::send(to, chunk + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                    if (m <= 0) {
                        open = false;
                        break;
                    }
                    done += m;
                }
            }
            if (open) {
                kept.push_back(pairs[i]);
            } else {
                ::close(pairs[i].a);
                if (pairs[i].b >= 0) ::close(pairs[i].b);
            }
        }
        // New clients are added only after this: they have no slots in `waiting`, so the loop
        // above must not see them before the next poll.
        pairs = kept;
        if (waiting[0].revents & POLLIN) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // As the real tool does: with nothing listening on the phone, the
            // connection is accepted and then closed. What the client sent is
            // read away, so that the close is an orderly end, never a reset.
            int device = connect_abstract(abstract);
            if (device < 0) ::shutdown(client, SHUT_WR);
            pairs.push_back({client, device});
        }
    }
}

// Before the first forward the folder does not exist; the iterator is then empty and so is the
// list. Sorting makes the listing repeatable, by text: "tcp:10000" comes before "tcp:9000".
std::vector<std::string> forward_records(const std::string& root) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fs::path(root) / "forwards", ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Kills the process and waits until it has ended (gone, or a zombie whose
// command line reads empty), as a process that no kill can reach any more.
void end_process(pid_t pid) {
    if (::kill(pid, SIGKILL) != 0) return;
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    // Once the kill is sent, the loop has no time limit of its own; it ends when the command line
    // is unreadable or empty.
    for (;;) {
        auto command_line = os::read_file(path);
        if (!command_line || command_line->empty()) return;
        ::usleep(1000);
    }
}

// An empty name means that the process ended before it could be read. The kernel keeps at most 15
// characters here, so a longer name never matches.
std::string comm_of(const std::string& pid) {
    std::string name = os::read_file("/proc/" + pid + "/comm").value_or(std::string());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// The text of "pidof NAME...": matching process ids, newest first, on one line.
std::string pidof(const std::vector<std::string>& names) {
    std::vector<long> pids;
    DIR* proc = ::opendir("/proc");
    while (proc) {
        dirent* entry = ::readdir(proc);
        if (!entry) break;
        std::string pid = entry->d_name;
        // Only the folders of /proc whose names are all digits are processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::find(names.begin(), names.end(), comm_of(pid)) != names.end())
            pids.push_back(std::stol(pid));
    }
    if (proc) ::closedir(proc);
    // Sorting through reverse iterators puts the highest id first: 12 and 340 give "340 12".
    std::sort(pids.rbegin(), pids.rend());
    std::string out;
    for (long pid : pids) out += (out.empty() ? "" : " ") + std::to_string(pid);
    return out.empty() ? "" : out + "\n";
}

// Whether the pushed library holds one of the version texts in `versions`.
bool never_listens(const nlohmann::json& phone, const fs::path& library) {
    auto versions = phone.value("never_listen", nlohmann::json::array());
    if (!versions.is_array() || versions.empty()) return false;
    // A library that was never pushed reads as empty, so no version text of one or more characters
    // is found in it.
    const std::string bytes = os::read_file(library.string()).value_or(std::string());
    for (const auto& version : versions)
        if (version.is_string() && bytes.find(version.get<std::string>()) != std::string::npos)
            return true;
    return false;
}

// "uitest start-daemon singleness --extension-name NAME WORDS... [> LOG 2>&1]"
std::string start_daemon(const nlohmann::json& phone, const std::string& root,
                         const std::vector<std::string>& words) {
    std::vector<std::string> arguments;
    std::string log;
    // Takes the shell's redirection out of the arguments. From "uitest start-daemon singleness
    // --extension-name agent.so > /data/log 2>&1", five arguments remain and `log` becomes
    // "/data/log".
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == ">" && i + 1 < words.size()) {
            log = words[++i];
            continue;
        }
        if (words[i] == "2>&1") continue;
        arguments.push_back(words[i]);
    }
    const std::string name = arguments.size() > 4 ? arguments[4] : "";
    const bool silent = never_listens(phone, phone_file(root, "/data/local/tmp/" + name));
    // /proc/self/exe starts the tool's own program again; the environment variable set in the
    // child tells that run apart from a normal call.
    const std::string program = silent ? "/proc/self/exe" : UITEST_LOADER;
    arguments[0] = silent ? "uitest" : UITEST_LOADER;

    int out = -1;
    if (!log.empty()) {
        fs::create_directories(phone_file(root, log).parent_path());
        // Opened before the fork and emptied, so a log holds the text of the latest start only.
        // The copies made by dup2 lose the close-on-exec flag and therefore survive the execv.
        out = ::open(phone_file(root, log).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    pid_t child = ::fork();
    if (child == 0) {
        // Without a log the output is thrown away, which also keeps the daemon from holding the
        // tool's own output open.
        if (out < 0) out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(out, 1);
        ::dup2(out, 2);
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, 0);
        if (silent) ::setenv("TAMSEL_FAKE_SILENT_DAEMON", "1", 1);
        // The pointers lead into `arguments`, which must stay unchanged until execv; the list has
        // to end with a null pointer.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    int status = 0;
    // The silent stand-in does not detach on its own: it is left running.
    if (!silent) ::waitpid(child, &status, 0);
    // A loader that could not be executed exits with 127 and is reported here, as is one ended by
    // a signal.
    if (!silent && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        return "error: the daemon could not start\n";
    return "";
}

}  // namespace

// Binds and listens before forking, so a port in use is reported to the caller, and connections
// can already queue when success is printed.
std::string forward(const nlohmann::json& phone, const std::string& root, const std::string& local,
                    const std::string& remote) {
    if (!local.starts_with("tcp:") || !remote.starts_with("localabstract:"))
        return "[Fail]Forward parament failed\n";
    // The record decides, not the process: a local end stays taken until remove_forward deletes
    // its record, even if its forwarder has died.
    if (fs::exists(forward_record(root, local))) return "[Fail]TCP Port listen failed at " + local + "\n";
    int port = std::atoi(local.c_str() + 4);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        ::close(listener);
        return "[Fail]TCP Port listen failed at " + local + "\n";
    }
    std::string abstract = remote.substr(std::strlen("localabstract:"));
    // The first "dead_forwards" forwards lead nowhere: they accept and close.
    const fs::path made = fs::path(root) / "forwards_made";
    // The counter is kept in a file because each forward may come from a new tool process; a
    // missing file counts as 0. Forwards refused above are not counted. With "dead_forwards" 2,
    // counts 0 and 1 lead nowhere and the third forward works.
    const int count = std::atoi(os::read_file(made.string()).value_or(std::string()).c_str());
    std::ofstream(made) << count + 1;
    if (count < phone.value("dead_forwards", 0)) abstract = "nothing_listens_here";
    pid_t child = ::fork();
    if (child == 0) {
        detach();
        pump(listener, abstract);
    }
    ::close(listener);
    fs::create_directories(fs::path(root) / "forwards");
    // remove_forward reads the two values back in this order, the remote and then the process id.
    std::ofstream(forward_record(root, local)) << remote << "\n" << child << "\n";
    return "Forwardport result:OK\n";
}

std::string list_forwards(const std::string& root, const std::string& device) {
    std::string out;
    for (const auto& local : forward_records(root)) {
        // Only the remote is needed here, so a line reads like "SER1    tcp:8012
        // localabstract:agent    [Forward]".
        std::istringstream record(
            os::read_file(forward_record(root, local).string()).value_or(std::string()));
        std::string remote;
        record >> remote;
        out += device + "    " + local + " " + remote + "    [Forward]\n";
    }
    return out.empty() ? "[Empty]\n" : out;
}

std::string remove_forward(const std::string& root, const std::string& local,
                           const std::string& remote, bool keep) {
    const fs::path path = forward_record(root, local);
    std::istringstream record(os::read_file(path.string()).value_or(std::string()));
    std::string recorded_remote;
    long pid = 0;
    record >> recorded_remote >> pid;
    // A missing record reads as an empty remote and fails here too. Both ends must match, so a
    // forward to another remote is left alone.
    if (recorded_remote != remote)
        return "[Fail]Remove forward ruler failed, ruler is not exist " + local + " " + remote + "\n";
    if (!keep) {
        // kill treats zero and negative ids as process groups, so only a positive id is used.
        if (pid > 0) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        fs::remove(path);
    }
    return "Remove forward ruler success, ruler:" + local + " " + remote + "\n";
}

// Returns false for a line it does not handle. `out` should come in empty: "ls" appends to it, and
// a command without output leaves it as it is.
bool daemon_command(const nlohmann::json& phone, const std::string& root, const std::string& line,
                    std::string& out) {
    const auto words = split(line);
    if (words.size() >= 5 && words[0] == "uitest" && words[1] == "start-daemon") {
        out = start_daemon(phone, root, words);
        return true;
    }
    if (words.size() >= 2 && words[0] == "pidof") {
        out = pidof(std::vector<std::string>(words.begin() + 1, words.end()));
        return true;
    }
    if (words.size() == 2 && words[0] == "cat") {
        const std::string& path = words[1];
        // Device processes are real, so /proc is the machine's own; any other path lies in the
        // phone folder.
        const fs::path file = path.starts_with("/proc/") ? fs::path(path) : phone_file(root, path);
        // As the phone's shell does: a file that cannot be read (a process
        // ending as it is read fails with "No such process") is named with
        // the error's text, and the shell goes on.
        auto bytes = os::read_file(file.string());
        out = bytes ? std::move(*bytes)
                    : "cat: " + path + ": " + ::strerrordesc_np(bytes.error().number) + "\n";
        return true;
    }
    if (words.size() == 3 && words[0] == "kill" && words[1] == "-9") {
        // Digits only from here on, as std::stoi would throw on a word like "abc".
        if (words[2].find_first_not_of("0123456789") != std::string::npos) {
            out = "/bin/sh: kill: " + words[2] + ": arguments must be process or job IDs\n";
            return true;
        }
        // Answers just as a successful kill does, with no output, while the process lives on.
        if (phone.value("unkillable", false)) return true;
        // The daemon ends by itself just before the kill reaches it.
        if (phone.value("ends_before_kill", false)) {
            end_process(std::stoi(words[2]));
            out = "/bin/sh: kill: (" + words[2] + ") - No such process\n";
            return true;
        }
        if (::kill(std::stoi(words[2]), SIGKILL) != 0)
            out = "/bin/sh: kill: (" + words[2] + ") - No such process\n";
        return true;
    }
    if (words.size() >= 3 && words[0] == "rm" && words[1] == "-f") {
        std::error_code ignored;
        // Each file is tried even if an earlier one failed, and a missing one causes no message.
        for (std::size_t i = 2; i < words.size(); ++i) fs::remove(phone_file(root, words[i]), ignored);
        return true;
    }
    // "ls FOLDER": the names in it, one a line, in order.
    if (words.size() == 2 && words[0] == "ls") {
        std::error_code failed;
        std::vector<std::string> names;
        // Opening and stepping both report through `failed`; a range-based loop would throw if a
        // step failed.
        for (fs::directory_iterator entry(phone_file(root, words[1]), failed), end;
             !failed && entry != end; entry.increment(failed))
            names.push_back(entry->path().filename().string());
        if (failed) {
            out = "ls: " + words[1] + ": " + ::strerrordesc_np(failed.value()) + "\n";
            return true;
        }
        std::sort(names.begin(), names.end());
        for (const auto& name : names) out += name + "\n";
        return true;
    }
    return false;
}

// Sets its name itself, because a program started through /proc/self/exe would be called "exe" and
// pidof would not find it as "uitest".
int silent_daemon(int argc, char** argv) {
    ::setsid();
    ::prctl(PR_SET_NAME, "uitest");
    std::printf("extension %s loaded; no listener\n", argc > 4 ? argv[4] : "?");
    // Output to a log file is buffered and the process never exits normally, so without the flush
    // the line would never reach the log.
    std::fflush(stdout);
    for (;;) ::pause();
}

}  // namespace fake_hdc
