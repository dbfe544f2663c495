// The service ignores SIGPIPE so that a write to a gone peer fails with EPIPE
// (splice has no MSG_NOSIGNAL); the tests run the same code, so they do too.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
