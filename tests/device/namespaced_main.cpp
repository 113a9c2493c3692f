// Runs the device tests in network and PID namespaces of their own, so the
// fixed abstract socket names never collide between tests running in parallel,
// and every daemon a test starts ends with it (the test is the namespace's
// shell that reaps orphaned daemons).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Listing the tests (at build time) needs no namespaces.
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    if (!listing && std::getenv("TAMSEL_DEVICE_NAMESPACED") == nullptr) {
        ::setenv("TAMSEL_DEVICE_NAMESPACED", "1", 1);
        std::vector<std::string> words = {"unshare", "-n", "-p", "-f", "--mount-proc", "--kill-child",
                                          "/bin/sh", "-c", "ip link set lo up && \"$0\" \"$@\""};
        char* self = ::realpath("/proc/self/exe", nullptr);
        words.push_back(self ? self : argv[0]);
        for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
        std::vector<char*> raw;
        for (auto& w : words) raw.push_back(w.data());
        raw.push_back(nullptr);
        ::execvp("unshare", raw.data());
        std::perror("unshare");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
