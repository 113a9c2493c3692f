// A stand-in for a video-server build, used until the device library itself
// is embedded: names its process as the video server does, writes its version
// on standard output and accepts connections on "glimmet_grpc_socket" without
// serving anything on them. Its version text comes from VIDEO_VERSION.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
// Kept in the library's bytes, so that the simulated phone can tell the builds apart.
__attribute__((used)) const char kVersion[] = "glimmet version " VIDEO_VERSION;
}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t UiTestExtension_OnInit(const void*,
                                                                               int32_t, char**) {
    ::prctl(PR_SET_NAME, "ondrel_glimmet");
    std::printf("%s\n", kVersion);
    std::fflush(stdout);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int32_t UiTestExtension_OnRun() {
    const char name[] = "glimmet_grpc_socket";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name, sizeof name - 1);
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof name);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) {
        std::perror("video server: glimmet_grpc_socket");
        return 1;
    }
    for (;;) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) ::close(client);
    }
}
