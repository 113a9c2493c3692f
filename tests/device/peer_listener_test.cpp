// The server's listener in a process that runs out of descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "eventually.h"
#include "peer_listener.h"

namespace device_test {
namespace {

using test_support::eventually;

double OwnCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// With one descriptor left for it, the listener serves one connection, waits
// without spinning while the others queue, serves the next once that one
// closes, and stops.
TEST(PeerListener, OutOfDescriptorsWaitsServesAgainAndStops) {
    const std::string name = "peer_listener_test";
    std::mutex mutex;
    std::vector<int> served;  // guarded by mutex
    auto served_count = [&] {
        std::lock_guard lock(mutex);
        return served.size();
    };
    auto listener = glimmet::peer_listener::Listener::Open(name, [&](int fd) {
        std::lock_guard lock(mutex);
        served.push_back(fd);
    });
    ASSERT_TRUE(listener);
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_GE(clients.back(), 0);
    }
    // Descriptors are numbered from the lowest free one: a limit just above it
    // leaves exactly one.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    for (int fd : clients) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_TRUE(eventually([&] { return served_count() == 1; }));
    // The others wait in the listen queue; the process has nothing else to do.
    const double before = OwnCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(OwnCpuSeconds() - before, 0.5);
    EXPECT_EQ(served_count(), 1u);

    {
        std::lock_guard lock(mutex);
        ::close(served[0]);
    }
    EXPECT_TRUE(eventually([&] { return served_count() == 2; }));
    // Stopped with connections still queued. The limit is lifted first: a
    // sanitizer checking a thread's end needs a descriptor. The bound only
    // guards against a hang.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        listener.reset();
        stopped = true;
    });
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, std::chrono::seconds(10)));
    stop.join();
    for (std::size_t i = 1; i < served.size(); ++i) ::close(served[i]);
    for (int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace device_test
