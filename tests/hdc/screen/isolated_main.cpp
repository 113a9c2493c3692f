// The entry point of tests that start device processes: the test program runs
// again inside its own network and PID namespaces, so that abstract socket
// names, local ports and `pidof` never meet those of a test running in
// parallel. A shell stays process 1 there and reaps the daemons that outlive
// their parents; when the test ends, every process of the namespace ends.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!std::getenv("TAMSEL_ISOLATED")) {
        ::setenv("TAMSEL_ISOLATED", "1", 1);
        std::vector<std::string> words{
            "unshare", "-n", "-p", "-f", "--mount-proc", "--", "/bin/sh", "-c",
            "ip link set lo up || exit 1; \"$0\" \"$@\"; status=$?; exit $status", "/proc/self/exe"};
        // /proc/self/exe would name the shell by then: the test's own path instead.
        char self[4096];
        ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) {
            std::perror("readlink /proc/self/exe");
            return 1;
        }
        words.back().assign(self, static_cast<std::size_t>(length));
        for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
        std::vector<char*> pointers;
        for (auto& word : words) pointers.push_back(word.data());
        pointers.push_back(nullptr);
        ::execvp("unshare", pointers.data());
        std::perror("unshare");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
