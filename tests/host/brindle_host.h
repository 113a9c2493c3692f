// A stand-in for the host app in end-to-end tests: it listens on a Unix socket in
// a fresh folder, starts the plug-in with the environment the host sets, performs
// the handshake and exchanges frames (a 4-byte big-endian length, then compact
// JSON). Every wait has a time-out, so a test never hangs; errors throw
// std::runtime_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brindle_host {

using Json = nlohmann::json;
using namespace std::chrono_literals;

enum class EndpointMode {
    variables,     // BRINDLE_SOCKET_PATH and BRINDLE_SESSION_TOKEN
    session_file,  // BRINDLE_DEV_SESSION_FILE naming "session.json" in the folder
    none,          // no endpoint variable at all
};

struct Launch {
    std::string program;              // absolute path of the plug-in executable
    std::vector<std::string> args{};  // argv[1..]
    EndpointMode endpoint = EndpointMode::variables;
    std::string token = "test-session-token";
    // Extra environment, added after the endpoint variables (overrides the same
    // names). The child's environment is otherwise the test process's minus
    // every BRINDLE_* variable.
    std::vector<std::pair<std::string, std::string>> env{};
    // Raw content of the session file when endpoint == session_file; empty means
    // {"sessionToken": <token>, "socketPath": <socket>}.
    std::optional<std::string> session_file_content{};
};

struct Exit {
    bool exited;  // false: ended by a signal
    int status;   // valid when exited
    int signal;   // valid when !exited
};

// "exit status 1", "signal 9"
std::string describe(const Exit& exit);

// The plug-in as seen by a Host that did not start it (for example a program in
// a virtual machine, reached through a relay).
class Process {
  public:
    virtual ~Process() = default;
    // The plug-in's end; nullopt on time-out.
    virtual std::optional<Exit> wait_exit(std::chrono::milliseconds timeout) = 0;
    virtual std::string stderr_text() = 0;
    virtual std::string stdout_text() = 0;
    // Ends the plug-in at once if it still runs; called by ~Host.
    virtual void kill() noexcept = 0;
};

class Host {
  public:
    // Fresh temporary folder, a listening Unix socket "host.sock" in it, and the
    // child started with stdin from /dev/null and stdout/stderr in files of the
    // folder. The child leads its own process group.
    explicit Host(Launch launch);
    // A host whose connection to the plug-in exists already: `connection` is a
    // connected stream socket, owned from now on. No folder, no listener; pid() is -1.
    Host(int connection, std::unique_ptr<Process> process);
    // Kills the child's process group (SIGKILL) unless the child was reaped,
    // reaps it and removes the folder.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const std::string& folder() const { return folder_; }
    const std::string& socket_path() const { return socket_path_; }
    const std::string& session_file_path() const { return session_file_; }
    pid_t pid() const { return pid_; }
    // The accepted connection, -1 before accept.
    int connection() const { return conn_; }

    // Accepts the plug-in's connection; false on time-out or when the child ends first.
    bool accept(std::chrono::milliseconds timeout = 5s);

    // The body of the next frame as sent; nullopt on end of stream, time-out or error.
    std::optional<std::string> read_body(std::chrono::milliseconds timeout = 5s);
    // The next frame parsed; nullopt on end of stream, time-out or a bad frame.
    std::optional<Json> read_frame(std::chrono::milliseconds timeout = 5s);
    // True when the next thing the plug-in does is close its end (no more bytes);
    // false when a byte arrives or nothing happens within the time-out.
    bool peer_closed(std::chrono::milliseconds timeout = 5s);

    // Accept, read the hello (returned), send the welcome, read and check the ready.
    Json handshake();

    // One frame with the compact dump of `message`.
    void send(const Json& message);
    // Bytes as given, unframed. Throws on failure.
    void send_raw(std::string_view bytes);
    // As send_raw, but reports failure (peer gone, time-out) instead of throwing.
    bool try_send_raw(std::string_view bytes, std::chrono::milliseconds timeout = 5s);

    // {"id", "method", "params", "service", "type": "request", "v": 1};
    // nullopt params leaves the member out.
    void request(const Json& id, const std::string& method,
                 std::optional<Json> params = Json::object(), std::string service = "@self");
    // The next frame whose type is "response"; throws on time-out or end of stream.
    Json response(std::chrono::milliseconds timeout = 5s);
    Json call(const Json& id, const std::string& method, Json params = Json::object());

    void shutdown_host_end();  // shutdown(SHUT_WR)
    void close_socket();       // close our end completely

    // Sends "shutdown", reads up to the "goodbye", closes the socket and waits
    // for the child's end; nullopt when a step times out.
    std::optional<Exit> shut_down(std::chrono::milliseconds timeout = 10s);

    // The child's end; nullopt on time-out. Does not reap, so the process group
    // stays valid for the destructor.
    std::optional<Exit> wait_exit(std::chrono::milliseconds timeout = 10s);

    std::string stderr_text() const;
    std::string stdout_text() const;

  private:
    void cleanup() noexcept;

    std::string folder_;
    std::string socket_path_;
    std::string session_file_;
    int listener_ = -1;
    int conn_ = -1;
    pid_t pid_ = -1;
    std::optional<Exit> exit_;
    std::unique_ptr<Process> process_;
};

// The program run with no socket at all (command-line modes): argv, extra
// environment (the test process's minus every BRINDLE_* variable, plus `env`).
// Throws when it does not end within the time-out (it is killed then).
struct Outcome {
    Exit exit;
    std::string out, err;
};
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {},
                    std::chrono::milliseconds timeout = 30s);

// A frame: 4-byte big-endian length, then the body.
std::string frame(std::string_view body);

}  // namespace brindle_host
