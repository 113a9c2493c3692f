// Runs the current program again in network and PID namespaces of its own (as
// root), so that the fixed abstract socket names, ports and `pidof` of the
// simulated phone never meet those of another test or benchmark. Its /tmp and
// the X servers' keymap folder are its own too: an X server in a PID namespace
// takes every other server's lock for a stale one, and servers of one display
// number share their compiled keymap's file name. A checkout under /tmp stays
// in sight: the folder of /tmp that holds this program is bound into the new
// /tmp at the same place.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

// Returns at once inside the namespaces; outside, replaces this process with
// `unshare` running it again there, with the same arguments, and ends it with
// status 1 when that cannot start.
inline void enter_own_namespaces(int argc, char** argv) {
    constexpr const char* kInside = "TAMSEL_DEVICE_NAMESPACED";
    constexpr const char* kKept = "TAMSEL_KEPT_TMP_FOLDER";
    if (std::getenv(kInside) != nullptr) return;
    ::setenv(kInside, "1", 1);
    char* self = ::realpath("/proc/self/exe", nullptr);
    const std::string program = self ? self : argv[0];
    std::free(self);
    // "/tmp/NAME/..." keeps /tmp/NAME; the old /tmp is still reached through
    // descriptor 3 once the new one covers it.
    const std::string tmp = "/tmp/";
    const auto slash = program.find('/', tmp.size());
    if (program.starts_with(tmp) && slash != std::string::npos)
        ::setenv(kKept, program.substr(tmp.size(), slash - tmp.size()).c_str(), 1);
    else
        ::unsetenv(kKept);
    std::vector<std::string> words = {
        "unshare", "-n", "-p", "-f", "--mount-proc", "--kill-child", "/bin/sh", "-c",
        "ip link set lo up && exec 3</tmp && mount -t tmpfs -o mode=1777 tmpfs /tmp && "
        "{ [ -z \"$TAMSEL_KEPT_TMP_FOLDER\" ] || { mkdir \"/tmp/$TAMSEL_KEPT_TMP_FOLDER\" && "
        "mount --no-canonicalize --bind \"/proc/self/fd/3/$TAMSEL_KEPT_TMP_FOLDER\" \"/tmp/$TAMSEL_KEPT_TMP_FOLDER\"; }; } && "
        "exec 3<&- && "
        "{ ! [ -d /var/lib/xkb ] || mount -t tmpfs tmpfs /var/lib/xkb; } && "
        "\"$0\" \"$@\""};
    words.push_back(program);
    for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
    std::vector<char*> raw;
    for (auto& w : words) raw.push_back(w.data());
    raw.push_back(nullptr);
    ::execvp("unshare", raw.data());
    std::perror("unshare");
    std::exit(1);
}

}  // namespace test_support
