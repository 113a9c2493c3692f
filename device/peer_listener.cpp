#include "peer_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "glimmet_log.h"

namespace glimmet::peer_listener {
namespace {

// After an accept that failed for want of descriptors or memory the
// connection stays queued and poll reports it again at once: the listener
// waits this long (or for its stop) before it tries again.
constexpr int kBackOffMs = 100;

bool OutOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS; }

}  // namespace

bool PeerAllowed(int fd, uid_t* peer_uid) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    *peer_uid = credentials.uid;
    return credentials.uid == ::geteuid() || credentials.uid == 0;
}

std::unique_ptr<Listener> Listener::Open(const std::string& abstract_name, std::function<void(int)> serve) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (abstract_name.size() + 1 > sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(address.sun_path + 1, abstract_name.data(), abstract_name.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return nullptr;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<Listener>(new Listener(fd, wake, std::move(serve)));
}

Listener::Listener(int socket_fd, int wake_fd, std::function<void(int)> serve)
    : socket_fd_(socket_fd), wake_fd_(wake_fd), serve_(std::move(serve)) {
    thread_ = std::thread([this] { Accept(); });
}

Listener::~Listener() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(socket_fd_);
    ::close(wake_fd_);
}

void Listener::Accept() {
    for (;;) {
        pollfd fds[2] = {{socket_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        // gRPC drives the connection with non-blocking I/O.
        int connection = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
            if (OutOfResources(errno)) {
                pollfd wake = {wake_fd_, POLLIN, 0};
                if (::poll(&wake, 1, kBackOffMs) > 0) return;
            }
            continue;
        }
        uid_t uid = 0;
        if (!PeerAllowed(connection, &uid)) {
            GLIMMET_LOG(LOG_ERROR, "rpc_server", "Accept", "Refused a connection from uid %{public}u.",
                        static_cast<unsigned>(uid));
            ::close(connection);
            continue;
        }
        serve_(connection);
    }
}

}  // namespace glimmet::peer_listener
