// The program's side of the phone's UI-test agent: the reply rule and one RPC
// connection through a local port forwarded to the agent's abstract socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/model.h"
#include "base/os.h"
#include "hdc/screen/protocol.h"

namespace hdc::screen_agent {

// The outcome of one reply: its "result", or the fault its "exception" names.
model::Result<model::Json> response(const model::Json& reply);

// "screen.connection_failed" around an I/O error's own text.
model::Fault io(const os::Error& error);

// One TCP connection to the agent. Serves one call at a time and has no lock:
// an owner sharing it between threads holds its own mutex for each whole call.
// Dropping it closes the socket.
class Rpc {
  public:
    // Connects to 127.0.0.1:port (2 s), with no-delay, a 2 s read and a 1 s write time-out.
    static model::Result<Rpc> connect(std::uint16_t port);

    // Writes one request; no reply is read.
    model::Result<void> send(std::string_view method, const model::Json& params);
    // `send`, then the reply through the reply rule.
    model::Result<model::Json> call(std::string_view method, const model::Json& params);
    // A driver method called on the driver reference.
    model::Result<model::Json> driver(std::string_view api, const model::Json& args);
    // Creates the driver; its reference is kept for later driver calls.
    model::Result<void> create_driver();
    // The display's width and height.
    model::Result<std::pair<std::uint32_t, std::uint32_t>> dimensions();
    // "touchDown", "touchMove" or "touchUp" at a point.
    model::Result<model::Json> gesture(std::string_view api, std::uint32_t x, std::uint32_t y);
    // `gesture` without reading its reply.
    model::Result<void> send_gesture(std::string_view api, std::uint32_t x, std::uint32_t y);
    // Ends the JPEG capture on this connection; no reply is read.
    model::Result<void> stop_capture();

    // The reference sent as "this"; its owner may set it.
    std::string driver_ref;

    int socket() const { return stream_.get(); }

  private:
    explicit Rpc(os::Fd stream) : stream_(std::move(stream)) {}
    model::Result<model::Json> await_reply();
    template <typename T>
    model::Result<T> fail(model::Fault fault);

    os::Fd stream_;
    screen_protocol::Decoder decoder_;
    std::uint32_t next_id_ = 0;
    bool shut_ = false;
};

}  // namespace hdc::screen_agent
