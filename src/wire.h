// The conversation with the host app: one Unix stream socket, frames of a
// 4-byte big-endian length and a JSON object, a three-message handshake,
// requests answered on threads of their own and an orderly goodbye.
//
//   offset  size  content
//   0       4     body length N (1 ..= 8 MiB), big-endian
//   4       N     JSON object in UTF-8 with "v": 1
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/model.h"
#include "error.h"

namespace wire {

using Json = nlohmann::json;

inline constexpr std::uint32_t kMaxFrame = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxInFlight = 16;

// What the conversation serves. Implementations are called from many request
// threads at once and from the main thread (`stop`, `working`).
class Service {
  public:
    virtual ~Service() = default;
    virtual model::Result<Json> call(const std::string& method, const Json& params) = 0;
    // The end of the conversation: cancels what runs. It may wait on a device;
    // the stop sequence runs it beside its bounded wait.
    virtual void stop() = 0;
    // Whether work still runs that must finish, its clean-up included, before
    // the program ends; the stop sequence waits for it within its bound.
    virtual bool working() const = 0;
};

struct Endpoint {
    std::string socket_path;
    std::string token;  // never printed or stored; sent only in the hello
};

// From BRINDLE_DEV_SESSION_FILE, else BRINDLE_SOCKET_PATH and BRINDLE_SESSION_TOKEN.
std::expected<Endpoint, error::Error> resolve_endpoint();

// One frame: exactly 4 bytes of length, then exactly N bytes; the body must be
// a JSON object whose `v` is the integer 1.
std::expected<Json, std::string> read(int socket);

// The sending side of the socket, shared by the main thread and every request thread.
class Writer {
  public:
    explicit Writer(int socket) : socket_(socket) {}
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Serialises and writes one frame under the lock. After a frame failed part
    // way, the socket is shut down for writing and nothing more is written, so
    // the host sees the end of the stream instead of a misframed one.
    std::expected<void, std::string> send(const Json& message);

    // A response; a failure to send goes to standard error ("Cannot send response: ...").
    // `after` runs under the writer's lock once the frame has been written or has
    // failed, so that whoever takes the lock next sees what it did. The result is
    // taken, not copied: it may hold a whole picture.
    void response(const Json& id, model::Result<Json> result,
                  const std::function<void()>& after = {});
    // A response written only if `needed` still holds under the writer's lock;
    // whether it was needed.
    bool response_if(const std::function<bool()>& needed, const Json& id,
                     model::Result<Json> result);

  private:
    // Under the lock: writes one serialised frame.
    std::expected<void, std::string> write_locked(const std::string& body);

    std::mutex lock_;
    int socket_;  // owned
    bool broken_ = false;
};

// Resolves the endpoint, connects, performs the handshake, serves requests
// until the host ends the conversation, or a request id is not acceptable, and
// runs the stop sequence. The caller keeps the service alive until the process
// ends: work that outlives the stop sequence's bound is not waited for.
std::expected<void, error::Error> run(std::shared_ptr<Service> service);

}  // namespace wire
