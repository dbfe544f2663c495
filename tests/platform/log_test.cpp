#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quelvane
