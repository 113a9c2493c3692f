#include "wire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/jsonio.h"
#include "base/os.h"
#include "base/text.h"

namespace wire {

namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeTimeout = 5s;
constexpr auto kSendTimeout = 5s;
constexpr auto kBusyWait = 3500ms;
constexpr auto kBusyPoll = 20ms;
constexpr auto kGoodbyeLinger = 250ms;

// An environment variable as text, or the lookup's own error.
std::expected<std::string, error::Error> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::unexpected(error::Error("environment variable not found"));
    // The value itself is never quoted: it may be the session token.
    if (!text::valid_utf8(value))
        return std::unexpected(error::Error("environment variable was not valid unicode"));
    return std::string(value);
}

std::expected<Endpoint, error::Error> read_session_file(const std::string& path) {
    auto content = os::read_file(path);
    if (!content) return std::unexpected(error::Error(content.error().text()));
    // The reader's error names the place but never quotes the file, which holds the token.
    auto document = jsonio::parse(*content);
    if (!document) return std::unexpected(error::Error(path + ": " + document.error()));
    auto string_member = [&](const char* name) -> const std::string* {
        if (!document->is_object()) return nullptr;
        auto it = document->find(name);
        return it != document->end() && it->is_string() ? it->get_ptr<const std::string*>()
                                                        : nullptr;
    };
    const std::string* socket_path = string_member("socketPath");
    if (!socket_path) return std::unexpected(error::Error("Missing socketPath"));
    const std::string* token = string_member("sessionToken");
    if (!token) return std::unexpected(error::Error("Missing sessionToken"));
    return Endpoint{*socket_path, *token};
}

std::expected<void, std::string> set_timeout(int socket, int option,
                                             std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) != 0)
        return std::unexpected(os::last_error().text());
    return {};
}

std::expected<os::Fd, std::string> connect_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return std::unexpected(std::string("socket path is too long"));
    path.copy(address.sun_path, path.size());
    os::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(os::last_error().text());
    int rc;
    do {
        rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(os::last_error().text());
    return socket;
}

std::expected<void, std::string> read_exact(int socket, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(socket, buffer + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os::last_error().text());
        if (n == 0) return std::unexpected(std::string("unexpected end of stream"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Json hello(const std::string& token) {
    return Json{{"v", 1},
                {"type", "hello"},
                {"client", "backend"},
                {"sessionToken", token},
                {"protocol", {{"min", 1}, {"max", 1}}},
                {"features", Json::array({"call"})},
                {"implementation",
                 {{"name", "tamsel-connector"}, {"version", "0.5.2"}, {"language", "c++"}}}};
}

bool is_integer_one(const Json& value) {
    return value.is_number_integer() && value.get<std::int64_t>() == 1;
}

// The requests admitted and not yet answered. A request's key leaves the table
// just before its answer is written, so that a host may reuse the id the moment
// the answer arrives; the request still counts against the limit until the
// answer has been written, so that answers waiting on a host that stopped
// reading cannot pile up threads and memory.
struct InFlight {
    std::mutex lock;  // taken before the writer's lock, never after it
    std::set<std::string> keys;
    // Raised under `lock` on admission, lowered under the writer's lock once the
    // answer has been written or has failed.
    std::atomic<std::size_t> unanswered{0};

    void release(const std::string& key) {
        std::lock_guard guard(lock);
        keys.erase(key);
    }
    bool full() const { return unanswered.load() >= kMaxInFlight; }
};

// Runs each admitted request on a thread of its own. A thread whose request is
// done parks for the next one instead of ending, since starting a thread costs
// more than answering a small request; at most kMaxInFlight threads park.
// Threads are detached: the process ends without waiting for requests that
// still run, and `stop` ends the parked ones.
class RequestThreads : public std::enable_shared_from_this<RequestThreads> {
  public:
    using Task = std::function<void()>;

    // False when no thread could be started.
    bool run(Task task) {
        {
            std::lock_guard guard(lock_);
            if (!parked_.empty()) {
                Parked* thread = parked_.back();
                parked_.pop_back();
                thread->task = std::move(task);
                thread->wake.notify_one();
                return true;
            }
        }
        try {
            std::thread([self = shared_from_this(), task = std::move(task)]() mutable {
                self->serve(std::move(task));
            }).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    void stop() {
        std::lock_guard guard(lock_);
        stopping_ = true;
        for (Parked* thread : parked_) thread->wake.notify_one();
        parked_.clear();
    }

  private:
    struct Parked {
        std::condition_variable wake;
        Task task;
    };

    void serve(Task task) {
        Parked self;
        for (;;) {
            task();
            task = nullptr;
            std::unique_lock guard(lock_);
            if (stopping_ || parked_.size() >= kMaxInFlight) return;
            parked_.push_back(&self);
            self.wake.wait(guard, [&] { return self.task || stopping_; });
            if (!self.task) return;
            task = std::move(self.task);
        }
    }

    std::mutex lock_;
    std::vector<Parked*> parked_;  // threads waiting for a request, on their own stacks
    bool stopping_ = false;
};

model::Fault too_many_in_flight() {
    return model::Fault::make("request.too_many_in_flight", "操作过于频繁，请稍后重试。");
}

model::Result<Json> serve_request(Service& service, const Json& message) {
    auto service_name = message.find("service");
    if (service_name == message.end() || !service_name->is_string() || *service_name != "@self")
        return std::unexpected(model::Fault::make("service.not_found", "未知服务。"));
    auto method_member = message.find("method");
    std::string method = method_member != message.end() && method_member->is_string()
                             ? method_member->get<std::string>()
                             : std::string();
    auto params_member = message.find("params");
    const Json params = params_member != message.end() ? *params_member : Json::object();
    return service.call(method, params);
}

struct Conversation {
    std::shared_ptr<Service> service;
    std::shared_ptr<Writer> writer;
    std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
    std::shared_ptr<RequestThreads> threads = std::make_shared<RequestThreads>();
};

// Admits one request: a fatal error for an id that is not acceptable, else
// starts its thread or answers "too many" at once.
std::expected<void, error::Error> admit(const Conversation& conversation, Json message) {
    Json id = message.contains("id") ? message["id"] : Json(nullptr);
    std::string key = jsonio::dump(id);
    auto& in_flight = *conversation.in_flight;
    {
        std::lock_guard guard(in_flight.lock);
        if (!id.is_string() && !id.is_number())
            return std::unexpected(error::Error("Invalid request ID"));
        if (in_flight.keys.contains(key))
            return std::unexpected(error::Error("Duplicate request ID"));
        // An answer that has just been written may not be counted out yet; the
        // writer's lock orders the second look after it.
        if (in_flight.full() &&
            conversation.writer->response_if([&] { return in_flight.full(); }, id,
                                             std::unexpected(too_many_in_flight())))
            return {};
        in_flight.keys.insert(key);
        in_flight.unanswered.fetch_add(1);
    }
    auto answered = [in_flight = conversation.in_flight] { in_flight->unanswered.fetch_sub(1); };
    bool started = conversation.threads->run(
        [service = conversation.service, writer = conversation.writer,
         in_flight = conversation.in_flight, message = std::move(message), id, key, answered] {
            auto result = serve_request(*service, message);
            // The id is free again before its answer leaves: a host may reuse it the moment
            // the answer arrives.
            in_flight->release(key);
            writer->response(id, std::move(result), answered);
        });
    if (!started) {
        // No thread to be had: the request is answered as one too many.
        in_flight.release(key);
        conversation.writer->response(id, std::unexpected(too_many_in_flight()), answered);
    }
    return {};
}

// Cancels what the service runs and waits, within one bound, for that work to
// finish, its clean-up included, and for the answers of requests under way to
// be written (or their failure reported).
void stop(const Conversation& conversation) {
    conversation.threads->stop();
    // The service's own stop may wait on a device (closing a screen session
    // runs device commands), so it runs beside the bounded wait, not before it.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper;
    try {
        stopper = std::thread([service = conversation.service, stopped] {
            service->stop();
            stopped->store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        conversation.service->stop();
        stopped->store(true, std::memory_order_release);
    }
    auto pending = [&] {
        return !stopped->load(std::memory_order_acquire) || conversation.service->working() ||
               conversation.in_flight->unanswered.load() > 0;
    };
    for (auto start = std::chrono::steady_clock::now();
         pending() && std::chrono::steady_clock::now() - start < kBusyWait;)
        std::this_thread::sleep_for(kBusyPoll);
    if (!stopper.joinable()) return;
    if (stopped->load(std::memory_order_acquire))
        stopper.join();
    else
        stopper.detach();  // past the bound: the program ends without it; it holds the service alive
}

// The body of one frame, or the error that it is too long.
std::expected<std::string, std::string> serialise(const Json& message) {
    std::string body = jsonio::dump(message);
    if (body.size() > kMaxFrame)
        return std::unexpected(std::string("Response exceeds frame limit"));
    return body;
}

Json response_message(const Json& id, model::Result<Json> result) {
    Json message{{"v", 1}, {"type", "response"}, {"id", id}};
    if (result)
        message["result"] = std::move(*result);
    else
        message["error"] = result.error().to_json();
    return message;
}

void report_unsent(const std::string& error) {
    std::string line = "Cannot send response: " + error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::expected<Endpoint, error::Error> resolve_endpoint() {
    if (auto file = variable("BRINDLE_DEV_SESSION_FILE")) return read_session_file(*file);
    auto socket_path = variable("BRINDLE_SOCKET_PATH");
    if (!socket_path)
        return std::unexpected(socket_path.error().context("Open this plugin from Brindle"));
    auto token = variable("BRINDLE_SESSION_TOKEN");
    if (!token) return std::unexpected(token.error());
    return Endpoint{*socket_path, *token};
}

std::expected<Json, std::string> read(int socket) {
    std::array<char, 4> header;
    if (auto rc = read_exact(socket, header.data(), header.size()); !rc)
        return std::unexpected(rc.error());
    std::uint32_t length = 0;
    for (char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
    if (length == 0 || length > kMaxFrame)
        return std::unexpected(std::string("Invalid frame length"));
    std::string body(length, '\0');
    if (auto rc = read_exact(socket, body.data(), body.size()); !rc)
        return std::unexpected(rc.error());
    // Bounded nesting: copying or writing a document recurses once per level.
    auto message = jsonio::parse(body, jsonio::kPeerDepth, jsonio::Repeats::mark);
    if (!message) return std::unexpected(message.error());
    if (!message->is_object() || !message->contains("v") || !is_integer_one((*message)["v"]))
        return std::unexpected(std::string("Invalid wire version"));
    return message;
}

Writer::~Writer() {
    ::close(socket_);
}

std::expected<void, std::string> Writer::send(const Json& message) {
    auto body = serialise(message);
    if (!body) return std::unexpected(body.error());
    std::lock_guard guard(lock_);
    return write_locked(*body);
}

std::expected<void, std::string> Writer::write_locked(const std::string& body) {
    if (broken_) return std::unexpected(std::string("connection closed after an incomplete frame"));
    auto length = static_cast<std::uint32_t>(body.size());
    std::array<char, 4> header{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                               static_cast<char>(length >> 8), static_cast<char>(length)};
    iovec parts[2] = {{header.data(), header.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    std::size_t first = 0, written = 0;
    const std::size_t size = header.size() + body.size();
    while (written < size) {
        msghdr msg{};
        msg.msg_iov = parts + first;
        msg.msg_iovlen = 2 - first;
        ssize_t n = ::sendmsg(socket_, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto failure = os::last_error().text();
            if (written > 0) {
                // The host would read the rest of the stream out of frame.
                broken_ = true;
                ::shutdown(socket_, SHUT_WR);
            }
            return std::unexpected(failure);
        }
        written += static_cast<std::size_t>(n);
        for (auto left = static_cast<std::size_t>(n); left > 0 && first < 2;) {
            std::size_t step = std::min(left, parts[first].iov_len);
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + step;
            parts[first].iov_len -= step;
            left -= step;
            if (parts[first].iov_len == 0) ++first;
        }
    }
    return {};
}

void Writer::response(const Json& id, model::Result<Json> result,
                      const std::function<void()>& after) {
    auto body = serialise(response_message(id, std::move(result)));
    std::expected<void, std::string> sent;
    {
        std::lock_guard guard(lock_);
        sent = body ? write_locked(*body) : std::unexpected(body.error());
        if (after) after();
    }
    if (!sent) report_unsent(sent.error());
}

bool Writer::response_if(const std::function<bool()>& needed, const Json& id,
                         model::Result<Json> result) {
    auto body = serialise(response_message(id, std::move(result)));
    std::expected<void, std::string> sent;
    {
        std::lock_guard guard(lock_);
        if (!needed()) return false;
        sent = body ? write_locked(*body) : std::unexpected(body.error());
    }
    if (!sent) report_unsent(sent.error());
    return true;
}

std::expected<void, error::Error> run(std::shared_ptr<Service> service) {
    auto endpoint = resolve_endpoint();
    if (!endpoint) return std::unexpected(endpoint.error());

    auto fail = [](std::string text) { return std::unexpected(error::Error(std::move(text))); };
    auto connected = connect_unix(endpoint->socket_path);
    if (!connected) return fail(connected.error());
    os::Fd socket = std::move(*connected);
    for (auto [option, timeout] :
         {std::pair{SO_RCVTIMEO, kHandshakeTimeout}, std::pair{SO_SNDTIMEO, kSendTimeout}})
        if (auto rc = set_timeout(socket.get(), option, timeout); !rc) return fail(rc.error());
    int duplicate = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return fail(os::last_error().text());
    auto writer = std::make_shared<Writer>(duplicate);

    if (auto rc = writer->send(hello(endpoint->token)); !rc) return fail(rc.error());
    auto welcome = read(socket.get());
    if (!welcome) return fail(welcome.error());
    if (welcome->value("type", Json()) != "welcome" || !welcome->contains("protocol") ||
        !is_integer_one((*welcome)["protocol"]))
        return fail("Expected Wire v1 welcome");
    if (auto rc = writer->send(Json{{"v", 1}, {"type", "ready"}}); !rc) return fail(rc.error());
    if (auto rc = set_timeout(socket.get(), SO_RCVTIMEO, 0ms); !rc) return fail(rc.error());

    Conversation conversation{.service = service, .writer = writer};
    bool shutdown_requested = false;
    std::optional<error::Error> refused;  // a request id that ends the program with an error
    for (;;) {
        auto message = read(socket.get());
        if (!message) break;
        auto type = message->find("type");
        if (type == message->end() || !type->is_string()) continue;
        if (*type == "protocolError") break;
        if (*type == "shutdown") {
            shutdown_requested = true;
            break;
        }
        if (*type != "request") continue;
        if (auto admitted = admit(conversation, std::move(*message)); !admitted) {
            refused = std::move(admitted.error());
            break;
        }
    }

    // Every ending runs the one stop sequence; exit status and goodbye follow the ending.
    stop(conversation);
    if (refused) return std::unexpected(std::move(*refused));
    if (shutdown_requested) {
        if (auto rc = writer->send(Json{{"v", 1}, {"type", "goodbye"}}); !rc)
            return fail(rc.error());
        if (auto rc = set_timeout(socket.get(), SO_RCVTIMEO, kGoodbyeLinger); !rc)
            return fail(rc.error());
        char byte;
        (void)::recv(socket.get(), &byte, 1, 0);
    }
    return {};
}

}  // namespace wire
