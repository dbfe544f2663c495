#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"

namespace quelvane {
namespace {

// Local time is used; pin the zone so the expected text is fixed.
class LogFormat : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(LogFormat, PrefixesLocalDateAndTimeAndEndsWithOneLineFeed) {
    // 2024-03-05 07:08:09 UTC
    EXPECT_EQ(formatLogLine("hello", 1709622489), "2024/03/05 07:08:09 hello\n");
    EXPECT_EQ(formatLogLine("already\n", 1709622489), "2024/03/05 07:08:09 already\n");
    EXPECT_EQ(formatLogLine("", 0), "1970/01/01 00:00:00 \n");
}

// Lines written by many threads at once come out whole, one per write.
TEST_F(LogFormat, ConcurrentLinesNeverInterleave) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    setLogFd(fds[1]);
    constexpr int kThreads = 4, kLines = 200;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) logf("thread {} line {} {}", t, i, std::string(100, 'a' + t));
            });
    }
    setLogFd(2);
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, n);
    close(fds[0]);
    close(fds[1]);

    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d) line \d+ ([a-d])\2{99})");
    size_t count = 0, start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
        std::smatch m;
        std::string one = all.substr(start, nl - start);
        ASSERT_TRUE(std::regex_match(one, m, line)) << one;
        EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
    }
    EXPECT_EQ(start, all.size());
    EXPECT_EQ(count, size_t(kThreads * kLines));
}

// Standard error handed over non-blocking, and a reader slower than the
// lines: the writer waits for the pipe instead of dropping what it holds.
TEST_F(LogFormat, NonBlockingSinkLosesNoLine) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    setLogFd(fds[1]);
    constexpr int kLines = 1000;
    for (int i = 0; i < kLines; ++i) logf("line {} {}", i, std::string(100, 'x'));
    std::string all;
    std::jthread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buf[4096];
        auto lines = [&] { return std::count(all.begin(), all.end(), '\n'); };
        for (pollfd p{fds[0], POLLIN, 0}; lines() < kLines && poll(&p, 1, 2000) == 1;) {
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) all.append(buf, n);
        }
    });
    flushLog();
    reader.join();
    setLogFd(2);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), kLines);
    EXPECT_NE(all.find("line 999 "), std::string::npos);
}

}  // namespace
}  // namespace quelvane
