// Runs the device tests in network and PID namespaces of their own, so the
// fixed abstract socket names never collide between tests running in parallel,
// and every daemon a test starts ends with it (the test is the namespace's
// shell that reaps orphaned daemons).
#include <gtest/gtest.h>

#include <string>

#include "../support/own_namespaces.h"

int main(int argc, char** argv) {
    // Listing the tests (at build time) needs no namespaces.
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    if (!listing) test_support::enter_own_namespaces(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
