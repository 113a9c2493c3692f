/*
 * Receives the phone's video as a gRPC response stream over clear-text HTTP/2 on a loopback port
 * and passes its access units to a sink. `receive_with_reconnects` repeats `receive`, which
 * connects, lets `Connection` do the HTTP/2 handshake and hands over to `Attempt::run`. There the
 * bytes go from the socket through nghttp2 into a `Stream`, then into a buffer that
 * `split_message` cuts into messages and `access_unit` decodes. It all happens on the calling
 * thread, and network progress is made only while something waits. Other threads take part through
 * two atomics: `closed`, polled to end the session, and `keyframe`, taken as a request.
 */
#include "hdc/screen/video.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <asio.hpp>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glimmet.pb.h>

#include "base/os.h"

namespace hdc::screen_video {

// The generated classes of the stream's schema, under the names this client uses.
using Reply = ::ReplyMessage;
using Parameter = ::ParamValue;

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr std::string_view kService = "/GlimmetService/";
// Every request is the empty message, sent with end of stream.
constexpr std::array<std::uint8_t, 5> kEmptyMessage{};

// Our receive windows: the stream's data waits in memory until the attempt
// takes it, so these bound what the server can send ahead of us.
constexpr std::int32_t kStreamWindow = 1 << 20;
// Twice the stream window: when the video stream has 1 MiB waiting unread, another 1 MiB is left
// on the connection, so the response to a unary call can still arrive.
constexpr std::int32_t kConnectionWindow = 2 << 20;

constexpr std::string_view kDeadline = "deadline has elapsed";

// The header fields one stream may carry in all its header blocks, counted as
// HTTP/2 counts a header list (name, value and 32 bytes each). HPACK lets a
// server repeat a large field for a byte or two, so what arrives on the wire
// says nothing about what it would take to keep.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// With it, "grpc-status: 0" counts as 11 + 1 + 32 = 44 bytes.
constexpr std::size_t kHeaderFieldOverhead = 32;

// The standard reason phrases of the HTTP status codes.
constexpr std::pair<int, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The phrase for a status code, or an empty view when the table has none; `status_text` relies on
// the empty view to leave out the space as well.
std::string_view reason_phrase(int status) {
    for (const auto& [code, phrase] : kReasonPhrases) {
        if (code == status) return phrase;
    }
    return {};
}

// "404 Not Found"; the number alone for a code without a standard phrase.
std::string status_text(int status) {
    std::string text = std::to_string(status);
    if (auto phrase = reason_phrase(status); !phrase.empty()) {
        text += ' ';
        text += phrase;
    }
    return text;
}

// OS errors in our usual form; others (end of file, ...) as Asio words them.
std::string error_text(const std::error_code& error) {
    // Asio keeps conditions such as end of file in categories of its own, whose numbers are not OS
    // error numbers, so only system-category values may be turned into an `os::Error`.
    if (error.category() == asio::error::get_system_category() ||
        error.category() == std::system_category()) {
        return os::Error{error.value()}.text();
    }
    return error.message();
}

// A gRPC status message is shown only when it is plain printable ASCII.
bool printable(std::string_view text) {
    for (unsigned char c : text) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

void log_to_stderr(std::string_view line) {
    // The view need not end in a null byte, so the precision bounds what is printed.
    std::fprintf(stderr, "screen video: %.*s\n", static_cast<int>(line.size()), line.data());
}

// One request stream of the connection, as the callbacks leave it.
struct Stream {
    int status = 0;           // final ":status", 0 until the response headers
    bool headers = false;     // final response headers received
    // Grows in `on_data`. Whoever empties it must call `Connection::consume` with the same byte
    // count, or the server's window shrinks for good.
    std::string data;         // body bytes received and not yet taken
    bool ended = false;       // the server ended the stream (END_STREAM)
    bool closed = false;      // nghttp2 closed the stream
    std::uint32_t reset = 0;  // its error code when closed by a reset
    bool reset_by_server = false;
    std::vector<std::pair<std::string, std::string>> trailers;
    std::size_t header_bytes = 0;  // of every header block so far
    bool oversized = false;        // reset by us for header fields over kMaxHeaderBytes
    std::size_t body_sent = 0;     // of the request's empty message

    // The stream's own error, if it was reset or closed before its end.
    std::optional<std::string> error() const {
        // Tested first because such a stream is also closed by a reset, and the general text below
        // would hide the real reason.
        if (oversized) {
            return "response header fields exceed " + std::to_string(kMaxHeaderBytes) + " bytes";
        }
        // An open stream has no error, nor has one that ended and closed with code 0. Closing with
        // code 0 but without END_STREAM does count as an error, since the response was cut short.
        if (!closed || (ended && reset == 0)) return std::nullopt;
        std::string text = reset_by_server ? "stream error received: " : "stream error detected: ";
        return text + nghttp2_http2_strerror(reset);
    }
};

// An HTTP/2 client connection on one TCP stream, driven by the I/O context it
// was made on: reads feed nghttp2, whatever nghttp2 wants to send is written.
// Everything happens inside `wait`, on the calling thread.
class Connection {
  public:
    // The context may have stopped when the connect left it without work.
    Connection(asio::io_context& context, tcp::socket socket, std::uint16_t port)
        : context_(context),
          socket_(std::move(socket)),
          work_(context.get_executor()),
          port_(port) {
        context_.restart();
    }
    // The socket handlers and the nghttp2 callbacks hold this object's address, so it must stay
    // where it was built.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Handlers still pending keep `this`, but they run only inside the I/O context. The context
    // must therefore not be run after this point; `attempt` ensures that by returning straight
    // away.
    ~Connection() {
        std::error_code ignored;
        socket_.close(ignored);
        if (session_) nghttp2_session_del(session_);
    }

    // Sends the connection preface and our settings; does not wait for the server's.
    model::Result<void> handshake();

    // Submits a POST of the empty message to `path`; the stream's id.
    model::Result<std::int32_t> request(std::string_view path);

    // The reference stays valid while other streams are added or forgotten, because an
    // unordered_map does not move its elements. `Attempt::run` depends on this: it holds the video
    // stream's reference across `unary` calls. An unknown id would create an empty entry, so pass
    // only ids from `request`.
    Stream& stream(std::int32_t id) { return streams_[id]; }
    void forget(std::int32_t id) { streams_.erase(id); }

    // Returns the stream's received body bytes to the flow-control window.
    model::Result<void> consume(std::int32_t id, std::size_t size);

    // Drives the connection until `ready()` holds (true), `deadline` passes
    // (false) or the connection fails (its error text).
    template <typename Ready>
    std::expected<bool, std::string> wait(Clock::time_point deadline, Ready ready) {
        for (;;) {
            // The condition comes before the error and the deadline, so data that arrived just
            // before a failure is still reported as ready. One handler at most runs between two
            // checks.
            if (ready()) return true;
            if (error_) return std::unexpected(*error_);
            if (Clock::now() >= deadline) return false;
            context_.run_one_until(deadline);
        }
    }

    // Resets a stream we no longer wait for.
    void cancel(std::int32_t id) {
        // The reset is only queued here. If a write is under way, `flush` returns at once and the
        // frame leaves when that write completes; after a connection failure it is not sent at
        // all.
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        flush();
    }

  private:
    void read();
    void flush();
    void fail(std::string text) {
        // The first failure is kept, as later ones tend to be its consequences. Once set it is
        // never cleared: `flush` stops sending and `wait` reports it whenever its condition does
        // not hold.
        if (!error_) error_ = std::move(text);
    }

    // nghttp2 takes plain C function pointers, so the callbacks are static and get the connection
    // back through `self`, the user pointer passed when the session is created. They run inside
    // `nghttp2_session_mem_recv` and `nghttp2_session_mem_send`.
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_length, const std::uint8_t* value,
                         std::size_t value_length, std::uint8_t, void* self);
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t length, void* self);
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self);
    static int on_error(nghttp2_session*, int, const char* message, std::size_t length, void* self);
    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                             void* self);

    asio::io_context& context_;
    tcp::socket socket_;
    // Keeps `run_one_until` waiting for its deadline when nothing is pending.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::uint16_t port_;
    nghttp2_session* session_ = nullptr;
    // An entry lives from `request` to `forget`. Callbacks for an id without an entry are
    // tolerated, since frames can still arrive for a stream that was given up.
    std::unordered_map<std::int32_t, Stream> streams_;
    // One buffer is enough because the next read starts only after the previous bytes have been
    // processed.
    std::array<std::uint8_t, 64 * 1024> input_{};
    // The bytes of the write in flight. Asio refers to them without copying, so they must not
    // change while `writing_` is true.
    std::string output_;
    bool writing_ = false;
    std::optional<std::string> error_;
    // Kept by `on_error` until `flush` finds that nghttp2 has ended the session and needs a reason
    // to report.
    std::string last_protocol_error_;
    std::uint32_t goaway_ = 0;  // error code of the server's GOAWAY
    bool goaway_received_ = false;
};

Connection* from(void* self) {
    return static_cast<Connection*>(self);
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t name_length, const std::uint8_t* value,
                          std::size_t value_length, std::uint8_t, void* self) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto found = from(self)->streams_.find(frame->hd.stream_id);
    if (found == from(self)->streams_.end()) return 0;
    Stream& stream = found->second;
    // The count runs on over all header blocks of the stream. A field with a 1-byte name and a
    // 4000-byte value counts 4033: sixteen copies make 64528 and pass, the seventeenth makes 68561
    // and goes over 65536.
    stream.header_bytes += name_length + value_length + kHeaderFieldOverhead;
    if (stream.header_bytes > kMaxHeaderBytes) {
        // nghttp2 resets the stream and passes on no more of its fields.
        stream.oversized = true;
        // This return value fails the one stream and leaves the connection usable, where a general
        // callback failure would end the whole session.
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE && key == ":status") {
        int status = 0;
        for (char c : text) status = status * 10 + (c - '0');  // nghttp2 checked it: 3 digits
        stream.status = status;
    }
    // Trailers, or the headers of a trailers-only response, which stand for them.
    bool trailers = frame->headers.cat == NGHTTP2_HCAT_HEADERS ||
                    (frame->headers.cat == NGHTTP2_HCAT_RESPONSE &&
                     (frame->hd.flags & NGHTTP2_FLAG_END_STREAM));
    // Kept for `end_of_stream`, which looks for "grpc-message" here. Pseudo-header fields such as
    // ":status" are left out.
    if (trailers && !key.starts_with(':')) stream.trailers.emplace_back(key, text);
    return 0;
}

// Called once a frame is complete. For DATA that is after `on_data` has had the frame's bytes, so
// when `ended` becomes true the whole body is already in `data`.
int Connection::on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    Connection& connection = *from(self);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        // Only noted here, because the server may still finish open streams. `read` uses the code
        // to explain the end of the connection when it comes.
        connection.goaway_received_ = true;
        connection.goaway_ = frame->goaway.error_code;
        return 0;
    }
    auto found = connection.streams_.find(frame->hd.stream_id);
    if (found == connection.streams_.end()) return 0;
    Stream& stream = found->second;
    switch (frame->hd.type) {
        case NGHTTP2_HEADERS:
            // A 1xx response is not final: the real one follows.
            if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE && stream.status >= 200) {
                stream.headers = true;
            }
            // END_STREAM on a HEADERS frame ends the stream just as it does on DATA, as when a
            // response has no body.
            [[fallthrough]];
        case NGHTTP2_DATA:
            if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream.ended = true;
            break;
        case NGHTTP2_RST_STREAM:
            // nghttp2 reports the received frame before it closes the stream, so `on_close` adds
            // the error code after this. A reset from our side does not pass here, which is how
            // `Stream::error` tells "received" from "detected".
            stream.reset_by_server = true;
            break;
        default:
            break;
    }
    return 0;
}

int Connection::on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                        std::size_t length, void* self) {
    Connection& connection = *from(self);
    auto found = connection.streams_.find(id);
    if (found == connection.streams_.end()) {
        // A stream we gave up on: its bytes still count against the connection.
        nghttp2_session_consume_connection(connection.session_, length);
        return 0;
    }
    // The bytes are not given back to the window yet. A reader that falls behind therefore makes
    // the server pause instead of letting this string grow without limit.
    found->second.data.append(reinterpret_cast<const char*>(data), length);
    return 0;
}

int Connection::on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self) {
    auto found = from(self)->streams_.find(id);
    if (found == from(self)->streams_.end()) return 0;
    // The entry itself stays, so the waiting caller can still read the remaining body, the
    // trailers and the error code before it calls `forget`.
    found->second.closed = true;
    found->second.reset = code;
    return 0;
}

int Connection::on_error(nghttp2_session*, int, const char* message, std::size_t length,
                         void* self) {
    from(self)->last_protocol_error_.assign(message, length);
    return 0;
}

// Supplies the request body when nghttp2 builds a DATA frame; the EOF flag makes it put END_STREAM
// on that frame. With room for only 3 bytes, the first call gives 3 and the second gives the other
// 2 together with EOF.
ssize_t Connection::read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buffer,
                              std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                              void* self) {
    auto found = from(self)->streams_.find(id);
    // The stream was forgotten before its body went out: the body ends with nothing more.
    if (found == from(self)->streams_.end()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    Stream& stream = found->second;
    std::size_t count = std::min(length, kEmptyMessage.size() - stream.body_sent);
    std::copy_n(kEmptyMessage.begin() + stream.body_sent, count, buffer);
    stream.body_sent += count;
    if (stream.body_sent == kEmptyMessage.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
}

// Must be called once, before any `request`. It creates the session, queues the settings and
// window size, and starts the first read and write; those make progress only in a later `wait`.
model::Result<void> Connection::handshake() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* option = nullptr;
    if (int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0) {
        return std::unexpected(fault(nghttp2_strerror(rv)));
    }
    // The session keeps its own copy of the callbacks and has no need of the option object after
    // creation, so both can be freed on every way out of this function.
    std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)>
        callbacks_guard(callbacks, nghttp2_session_callbacks_del);
    if (int rv = nghttp2_option_new(&option); rv != 0) {
        return std::unexpected(fault(nghttp2_strerror(rv)));
    }
    std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> option_guard(option,
                                                                            nghttp2_option_del);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session_callbacks_set_error_callback2(callbacks, on_error);
    // Body bytes go back to the window when the attempt takes them, not on arrival.
    nghttp2_option_set_no_auto_window_update(option, 1);
    if (int rv = nghttp2_session_client_new2(&session_, callbacks, this, option); rv != 0) {
        // Keeps the destructor from deleting a session that was not created.
        session_ = nullptr;
        return std::unexpected(fault(nghttp2_strerror(rv)));
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
    };
    if (int rv =
            nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        rv != 0) {
        return std::unexpected(fault(nghttp2_strerror(rv)));
    }
    // Stream 0 means the connection as a whole. Its window starts at 65535 bytes and SETTINGS
    // cannot change it, so nghttp2 announces the difference, 2097152 - 65535 = 2031617, in a
    // WINDOW_UPDATE.
    if (int rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                       kConnectionWindow);
        rv != 0) {
        return std::unexpected(fault(nghttp2_strerror(rv)));
    }
    // Starts the chain of reads, in which a handler starts the next one. It must be called only
    // here and from that handler, or two reads would share `input_`.
    read();
    flush();
    return {};
}

model::Result<std::int32_t> Connection::request(std::string_view path) {
    std::string authority = "localhost:" + std::to_string(port_);
    // nghttp2's type wants non-const pointers but does not write through them. Without the NO_COPY
    // flags it copies names and values on submission, so `authority` and `path` need not outlive
    // this call.
    auto pair = [](std::string_view name, std::string_view value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    // HTTP/2 requires the pseudo-header fields, those starting with a colon, to come before the
    // ordinary ones. gRPC requires "te: trailers".
    const nghttp2_nv headers[] = {
        pair(":method", "POST"),
        pair(":scheme", "http"),
        pair(":authority", authority),
        pair(":path", path),
        pair("content-type", "application/grpc"),
        pair("te", "trailers"),
    };
    nghttp2_data_provider body{};
    body.read_callback = read_body;
    std::int32_t id =
        nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, nullptr);
    if (id < 0) return std::unexpected(fault(nghttp2_strerror(id)));
    // Creates the entry, and must come before `flush`: sending calls `read_body`, which would find
    // no stream and end the request with an empty body, and the callbacks would drop the response.
    streams_[id];
    flush();
    // Also catches a connection that had failed earlier, since `flush` does nothing then.
    if (error_) return std::unexpected(fault(*error_));
    return id;
}

model::Result<void> Connection::consume(std::int32_t id, std::size_t size) {
    // Credits both the stream's and the connection's window. nghttp2 saves up small amounts and
    // queues a WINDOW_UPDATE when enough has gathered, which `flush` then sends.
    if (int rv = nghttp2_session_consume(session_, id, size); rv != 0) {
        return std::unexpected(fault(nghttp2_strerror(rv)));
    }
    flush();
    return {};
}

void Connection::read() {
    socket_.async_read_some(asio::buffer(input_), [this](std::error_code error, std::size_t size) {
        if (error) {
            if (error == asio::error::eof) {
                // A GOAWAY with an error code explains the end of the connection better than the
                // bare end of file. One with NO_ERROR is an orderly shutdown and gets the plain
                // text.
                fail(goaway_received_ && goaway_ != NGHTTP2_NO_ERROR
                         ? std::string("connection error received: ") +
                               nghttp2_http2_strerror(goaway_)
                         : std::string("connection closed by the server"));
            } else if (error != asio::error::operation_aborted) {
                fail(error_text(error));
            }
            return;
        }
        // Runs the callbacks above before it returns, so by the next check in `wait` the streams
        // already show these bytes.
        ssize_t rv = nghttp2_session_mem_recv(session_, input_.data(), size);
        if (rv < 0) {
            fail(nghttp2_strerror(static_cast<int>(rv)));
            return;
        }
        // Received frames can call for answers, such as the acknowledgement of SETTINGS or PING.
        flush();
        if (!error_) read();
    });
}

void Connection::flush() {
    // Only one write may be in flight, as two would mix their bytes on the socket. Frames queued
    // meanwhile are not lost: the completion handler calls `flush` again.
    if (writing_ || error_) return;
    output_.clear();
    for (;;) {
        const std::uint8_t* data = nullptr;
        ssize_t size = nghttp2_session_mem_send(session_, &data);
        if (size < 0) {
            fail(nghttp2_strerror(static_cast<int>(size)));
            return;
        }
        if (size == 0) break;
        // nghttp2's pointer is good only until the next `nghttp2_session_mem_send`, so the bytes
        // are copied; this also joins small frames into one write.
        output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
        // A soft limit: the piece that crosses 64 KiB is still included, and the rest follows
        // after this write.
        if (output_.size() >= 64 * 1024) break;
    }
    if (output_.empty()) {
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
            // nghttp2 ended the session, after a protocol error of the server.
            fail(last_protocol_error_.empty()
                     ? std::string("connection closed")
                     : "connection error detected: " + last_protocol_error_);
        }
        return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(output_), [this](std::error_code error, std::size_t) {
        // Cleared first, or the `flush` below would return at once and queued frames would wait
        // for some other event.
        writing_ = false;
        if (error) {
            if (error != asio::error::operation_aborted) fail(error_text(error));
            return;
        }
        flush();
    });
}

// One unary call on the connection: status 2xx and the whole response within
// the time-out; the reply itself is not looked at.
model::Result<void> unary(Connection& connection, std::string_view method,
                          const Settings& settings) {
    // The calling thread stays here until the call is done, but the whole connection is driven
    // meanwhile. Video that arrives in that time gathers in its own `Stream`, up to the
    // flow-control window, and is taken when `Attempt::run` goes on.
    auto id = connection.request(std::string(kService) + std::string(method));
    if (!id) return std::unexpected(id.error());
    // One deadline covers headers and body together, so a server that sends slowly cannot extend
    // the call.
    Clock::time_point deadline = Clock::now() + settings.unary_timeout;
    Stream& stream = connection.stream(*id);
    // The exits below go through here: a stream still open is cancelled and its entry removed.
    // `stream` refers to that entry and must not be used afterwards.
    auto finish = [&](model::Result<void> result) {
        if (!stream.closed) connection.cancel(*id);
        connection.forget(*id);
        return result;
    };
    auto headers = connection.wait(deadline, [&] { return stream.headers || stream.closed; });
    if (!headers) return finish(std::unexpected(fault(headers.error())));
    if (!*headers) return finish(std::unexpected(fault(kDeadline)));
    if (!stream.headers) {
        return finish(
            std::unexpected(fault(stream.error().value_or("stream closed without a response"))));
    }
    if (stream.status < 200 || stream.status > 299) {
        return finish(std::unexpected(fault(status_text(stream.status))));
    }
    for (;;) {
        // The body is thrown away but still credited, or it would use up the connection window
        // that the video stream shares.
        if (!stream.data.empty()) {
            std::size_t size = stream.data.size();
            stream.data.clear();
            if (auto consumed = connection.consume(*id, size); !consumed) return finish(consumed);
        }
        // Checked before the error: once the response is complete, a reset that follows it does
        // not turn the call into a failure.
        if (stream.ended) return finish({});
        if (auto error = stream.error()) return finish(std::unexpected(fault(*error)));
        auto more = connection.wait(
            deadline, [&] { return !stream.data.empty() || stream.ended || stream.closed; });
        if (!more) return finish(std::unexpected(fault(more.error())));
        if (!*more) return finish(std::unexpected(fault(kDeadline)));
    }
}

// The attempt after the TCP connection stands.
class Attempt {
  public:
    // Keeps references only, so everything passed in must outlive the attempt.
    Attempt(Connection& connection, const std::atomic<bool>& closed, std::atomic<bool>& keyframe,
            const Sink& sink, const Settings& settings)
        : connection_(connection),
          closed_(closed),
          keyframe_(keyframe),
          sink_(sink),
          settings_(settings) {}

    model::Result<void> run();

  private:
    model::Result<void> end_of_stream(const Stream& stream);
    // Takes every whole message off the front of the receive buffer.
    model::Result<void> deliver();
    void request_keyframe(Clock::time_point now);
    void log(std::string_view line) {
        if (settings_.log) {
            settings_.log(line);
        } else {
            log_to_stderr(line);
        }
    }

    Connection& connection_;
    const std::atomic<bool>& closed_;
    std::atomic<bool>& keyframe_;
    const Sink& sink_;
    const Settings& settings_;
    std::string buffer_;
    // Set by `deliver` at the first access unit. From then on the no-frame time-out no longer
    // applies, however long a later gap is.
    bool frame_received_ = false;
    Clock::time_point last_keyframe_request_;
};

model::Result<void> Attempt::run() {
    auto id = connection_.request(std::string(kService) + "onStart");
    if (!id) return std::unexpected(id.error());
    Stream& stream = connection_.stream(*id);

    // The server answers with its first message; `closed` is watched meanwhile.
    Clock::time_point deadline = Clock::now() + settings_.headers_timeout;
    for (;;) {
        // Closing by the user is a success. "onEnd" tells the server, and its outcome is ignored
        // because the session is over either way.
        if (closed_.load(std::memory_order_acquire)) {
            (void)unary(connection_, "onEnd", settings_);
            return {};
        }
        // Waits in slices of at most `poll_interval`, so that `closed` is noticed without anything
        // having to wake this thread. A slice that runs out is a time-out only when the real
        // deadline has passed too.
        auto turn = std::min(deadline, Clock::now() + settings_.poll_interval);
        auto headers = connection_.wait(turn, [&] { return stream.headers || stream.closed; });
        if (!headers) return std::unexpected(fault(headers.error()));
        if (*headers) break;
        if (Clock::now() >= deadline) return std::unexpected(fault(kDeadline));
    }
    if (!stream.headers) {
        return std::unexpected(fault(stream.error().value_or("stream closed without a response")));
    }
    if (stream.status != 200) return std::unexpected(fault(status_text(stream.status)));

    Clock::time_point started = Clock::now();
    // Dated back by two spacings so that the first key frame request passes the spacing check at
    // once.
    last_keyframe_request_ = started - 2 * settings_.keyframe_spacing;
    for (;;) {
        if (closed_.load(std::memory_order_acquire)) {
            (void)unary(connection_, "onEnd", settings_);
            return {};
        }
        Clock::time_point now = Clock::now();
        // The exchange reads and clears the flag in one step, so a request set by another thread
        // at this moment is either taken now or left for the next round.
        if (keyframe_.exchange(false)) request_keyframe(now);
        // Messages without video data do not count as frames, so a stream that carries only those
        // also ends here.
        if (!frame_received_ && Clock::now() - started > settings_.no_frame_timeout) {
            return std::unexpected(fault("手机未返回视频画面，请解锁后重新开始投屏"));
        }
        // The result is looked at last, on purpose: data already received is delivered first, then
        // the stream's own end is reported, and only then a connection failure. A plain time-out
        // falls through to the next round.
        auto more = connection_.wait(Clock::now() + settings_.poll_interval, [&] {
            return !stream.data.empty() || stream.ended || stream.closed;
        });
        if (!stream.data.empty()) {
            std::size_t size = stream.data.size();
            if (buffer_.empty()) {
                // Takes over the string without copying and leaves `stream.data` empty. The other
                // branch is for a message whose beginning is already in `buffer_`.
                buffer_.swap(stream.data);
            } else {
                buffer_.append(stream.data);
                stream.data.clear();
            }
            // Credits the bytes even while their message is incomplete. A message longer than the
            // 1 MiB stream window could otherwise never arrive in full, as the server would wait
            // for window and this side for the rest.
            if (auto consumed = connection_.consume(*id, size); !consumed) return consumed;
            if (auto delivered = deliver(); !delivered) return delivered;
            // The end of the stream is considered only in a round with no data, so the last bytes
            // are not skipped.
            continue;
        }
        if (stream.ended || stream.closed) return end_of_stream(stream);
        if (!more) return std::unexpected(fault(more.error()));
    }
}

void Attempt::request_keyframe(Clock::time_point now) {
    // A request that comes too early is dropped, not put off: `run` has already cleared the flag.
    if (now - last_keyframe_request_ < settings_.keyframe_spacing) return;
    // Set before the call, so failed calls are spaced out as well.
    last_keyframe_request_ = now;
    // The decoder asks again if it still needs one; the stream goes on.
    if (auto requested = unary(connection_, "onRequestIDRFrame", settings_); !requested) {
        log("key frame request failed: " + requested.error().message);
    }
}

// Always returns a fault, because a stream that ends without `closed` being set is unexpected even
// when it ends properly. The stream's own error is preferred, then the server's message, then a
// general text.
model::Result<void> Attempt::end_of_stream(const Stream& stream) {
    if (auto error = stream.error()) return std::unexpected(fault(*error));
    for (const auto& [name, value] : stream.trailers) {
        if (name == "grpc-message") {
            if (printable(value)) return std::unexpected(fault(value));
            break;
        }
    }
    return std::unexpected(fault("手机停止了视频流"));
}

model::Result<void> Attempt::deliver() {
    // Counts the bytes used so far, so that `buffer_` is erased once at the end instead of after
    // each message.
    std::size_t offset = 0;
    model::Result<void> result;
    while (result) {
        auto framed = split_message(std::string_view(buffer_).substr(offset));
        if (!framed) {
            result = std::unexpected(framed.error());
            break;
        }
        // The front message is still incomplete; its bytes stay for the next call.
        if (!*framed) break;
        // Once closed, nothing more goes to the sink; the loop ends the stream.
        if (closed_.load(std::memory_order_acquire)) break;
        auto unit = access_unit((*framed)->message);
        offset += (*framed)->consumed;
        if (!unit) {
            result = std::unexpected(unit.error());
        } else if (*unit) {
            // Set before the sink runs, so it says that the phone sent video, whether or not the
            // sink took it.
            frame_received_ = true;
            result = sink_(**unit);
            // A sink that failed because the session closed (its viewer gone)
            // leaves the stream to end as closed, with "onEnd".
            if (!result && closed_.load(std::memory_order_acquire)) result = {};
        }
    }
    // Also reached after a fault. If 12 bytes hold a message with 3 bytes of content (5 + 3 = 8)
    // and 4 bytes of the next prefix, 8 are erased and 4 stay.
    buffer_.erase(0, offset);
    return result;
}

}  // namespace

model::Fault fault(std::string_view error) {
    return model::Fault::make("screen.video_failed", "视频连接已结束：" + std::string(error));
}

// Reads one gRPC message from the front: a flag byte, a big-endian 4-byte length, then the
// content. An empty result asks for more bytes, while a fault means that the stream cannot be read
// further.
model::Result<std::optional<Framed>> split_message(std::string_view buffer) {
    if (buffer.size() < 5) return std::nullopt;
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(buffer[i]));
    };
    // For the bytes 00 00 00 01 02 the length is 1 * 256 + 2 = 258, so the message takes 263 bytes
    // of the buffer. The inner cast to unsigned keeps bytes above 0x7f from becoming negative.
    std::uint32_t length = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
    // Judged from the prefix alone, so an oversized message is refused before its content is
    // gathered. A flag other than 0 marks a compressed message, which is not supported.
    if (byte(0) != 0 || length > kMaxMessage) return std::unexpected(fault("不支持的视频包格式"));
    // Subtracting on the side known to be at least 5 cannot wrap around.
    if (buffer.size() - 5 < length) return std::nullopt;
    return Framed{buffer.substr(5, length), 5 + static_cast<std::size_t>(length)};
}

// Three outcomes: the video bytes, an empty result for a valid message that carries none, which
// `deliver` skips, or a fault that ends the stream.
model::Result<std::optional<std::string>> access_unit(std::string_view message) {
    Reply reply;
    if (!reply.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
        return std::unexpected(fault("failed to decode a video stream message"));
    }
    auto& payload = *reply.mutable_payload();
    auto data = payload.find("data");
    if (data == payload.end() || data->second.values_case() != Parameter::kValBytes) {
        return std::nullopt;
    }
    std::string bytes = std::move(*data->second.mutable_val_bytes());
    // The "len" entry is optional: it is compared only when it is present as an integer. A "len"
    // of 4 with 5 data bytes is a fault.
    if (auto len = payload.find("len");
        len != payload.end() && len->second.values_case() == Parameter::kValInt) {
        if (len->second.val_int() < 0 ||
            static_cast<std::uint64_t>(len->second.val_int()) != bytes.size()) {
            return std::unexpected(fault("视频数据长度不一致"));
        }
    }
    // Empty data is not a frame, so it neither reaches the sink nor stops the no-frame time-out.
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

namespace {

model::Result<void> attempt(std::uint16_t port, const std::atomic<bool>& closed,
                            std::atomic<bool>& keyframe, const Sink& sink,
                            const Settings& settings) {
    // Declared before the socket and the connection so that it is destroyed after them, along with
    // any handlers still pending. The optional lets the construction, which can throw, have its
    // own catch.
    std::optional<asio::io_context> context;
    try {
        context.emplace(1);
    } catch (const std::system_error& error) {
        return std::unexpected(fault(error_text(error.code())));
    }

    tcp::socket socket(*context);
    std::optional<std::error_code> connected;
    socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                         [&](std::error_code error) { connected = error; });
    Clock::time_point deadline = Clock::now() + settings.connect_timeout;
    while (!connected) {
        // Nothing has been sent to the server yet, so there is no "onEnd" to send.
        if (closed.load(std::memory_order_acquire)) return {};
        if (Clock::now() >= deadline) {
            return std::unexpected(model::Fault::make(
                "screen.video_connect_failed", "连接 HDC 视频转发超时：" + std::string(kDeadline)));
        }
        context->run_one_until(std::min(deadline, Clock::now() + settings.poll_interval));
    }
    // `connected` now holds the outcome of the connect, and an error code converts to true when it
    // is a failure.
    if (*connected) {
        return std::unexpected(model::Fault::make(
            "screen.video_connect_failed",
            "无法连接 HDC 视频转发端口 " + std::to_string(port) + "：" + error_text(*connected)));
    }
    std::error_code error;
    // Sends small frames, such as window updates and key frame requests, at once instead of
    // holding them back to be joined with later data.
    socket.set_option(tcp::no_delay(true), error);
    if (error) return std::unexpected(fault(error_text(error)));

    Connection connection(*context, std::move(socket), port);
    if (auto ready = connection.handshake(); !ready) return ready;
    return Attempt(connection, closed, keyframe, sink, settings).run();
}

}  // namespace

model::Result<void> receive(std::uint16_t port, const std::atomic<bool>& closed,
                            std::atomic<bool>& keyframe, const Sink& sink,
                            const Settings& settings) {
    // Asio reports the failures of its event loop by throwing.
    try {
        return attempt(port, closed, keyframe, sink, settings);
    } catch (const std::system_error& error) {
        // Must come before the handler below, since `std::system_error` derives from
        // `std::exception` and would lose its error code there. Exceptions thrown by the sink end
        // up in these handlers too.
        return std::unexpected(fault(error_text(error.code())));
    } catch (const std::exception& error) {
        return std::unexpected(fault(error.what()));
    }
}

model::Result<void> receive_with_reconnects(std::uint16_t port, const std::atomic<bool>& closed,
                                            std::atomic<bool>& keyframe, const Reconnect& reconnect,
                                            const Sink& sink, const Settings& settings) {
    std::uint64_t delivered = 0;
    Sink counting = [&](std::string_view unit) {
        // Counted before the sink's answer is known, so a sink that fails on the first unit also
        // rules out another try.
        ++delivered;
        return sink(unit);
    };
    auto result = receive(port, closed, keyframe, counting, settings);
    // `attempts` includes the first try: 3 allows two reconnects. A new try is made only while
    // nothing has been delivered; once video has flowed, a failure goes to the caller.
    for (int attempt = 1; attempt < settings.attempts && !result && delivered == 0 &&
                          !closed.load(std::memory_order_acquire);
         ++attempt) {
        // Supplies the port for the next try, which may differ from the first one. If it fails,
        // its fault replaces that of the last attempt.
        auto next = reconnect();
        if (!next) {
            result = std::unexpected(next.error());
            break;
        }
        std::this_thread::sleep_for(settings.reconnect_pause);
        result = receive(*next, closed, keyframe, counting, settings);
    }
    // A failure that coincides with closing, for instance because the connection was torn down, is
    // reported as a normal end.
    if (!result && closed.load(std::memory_order_acquire)) return {};
    return result;
}

}  // namespace hdc::screen_video
