// The server's abstract Unix socket. Abstract names carry no permissions, so
// every accepted connection is checked: only a peer running as the server's own
// user or as root is handed on; any other is closed at once. Without free
// descriptors or memory for a connection the listener waits a little before it
// tries again, so a pending connection does not keep it busy.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace glimmet::peer_listener {

// Whether the peer of the connected socket `fd` may use the server.
bool PeerAllowed(int fd, uid_t* peer_uid);

class Listener {
  public:
    // Binds and listens on the abstract name; none when that fails (errno set).
    // `serve` takes ownership of each allowed connection; it runs on the
    // listener's own thread.
    static std::unique_ptr<Listener> Open(const std::string& abstract_name, std::function<void(int)> serve);
    // Stops accepting and joins the accepting thread.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

  private:
    Listener(int socket_fd, int wake_fd, std::function<void(int)> serve);
    void Accept();

    const int socket_fd_;
    const int wake_fd_;  // eventfd written by the destructor
    std::function<void(int)> serve_;
    std::thread thread_;
};

}  // namespace glimmet::peer_listener
