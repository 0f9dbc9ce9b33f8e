// main() of every end-to-end test binary: each binary runs in a network
// namespace of its own, so the host's fixed ports never meet another copy.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/e2e/harness.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    // Listing the tests (as the build does) needs no namespace.
    if (!GTEST_FLAG_GET(list_tests)) quillmere::e2e::enter_private_network();
    return RUN_ALL_TESTS();
}
