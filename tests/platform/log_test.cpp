#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "platform/loop.hpp"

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

// Lets the writer go of a pipe that a test writes the log to, whatever the
// test's outcome: the pipe is drained until the log is back on standard error.
class LogPipe {
public:
    explicit LogPipe(int pipeSize) {
        if (pipe2(fds_, O_NONBLOCK) != 0) std::abort();
        fcntl(fds_[1], F_SETFL, 0);  // the writer's end blocks, as standard error does
        fcntl(fds_[1], F_SETPIPE_SZ, pipeSize);
        setLogFd(fds_[1]);
    }
    ~LogPipe() {
        std::atomic<bool> done{false};
        std::jthread drain([&] {
            char buf[4096];
            for (pollfd p{fds_[0], POLLIN, 0}; !done.load();)
                if (poll(&p, 1, 10) == 1 && read(fds_[0], buf, sizeof buf) <= 0) break;
        });
        setLogFd(2);
        done = true;
        drain.join();
        close(fds_[0]);
        close(fds_[1]);
    }
    LogPipe(const LogPipe&) = delete;
    LogPipe& operator=(const LogPipe&) = delete;
    int reader() const { return fds_[0]; }

private:
    int fds_[2];
};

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

// A reader that takes the log a page at a time. The count of lines waiting
// includes what the writer has taken and not yet written: logBacklogged()
// stays true while that is over the limit, whatever the writer holds, and
// becomes false as soon as the reader has made it fall below, long before
// the writer's whole batch is out. The lines come out whole and in order.
TEST_F(LogFormat, BacklogCountsWhatTheWriterHoldsUntilItIsWritten) {
    const LogPipe log(4096);
    const int reader = log.reader();
    EXPECT_FALSE(logBacklogged());

    const auto message = [](int i) { return fmt::format("line {:06d} {}", i, std::string(70, 'x')); };
    const size_t lineSize = formatLogLine(message(0), 0).size();
    const int lines = static_cast<int>((kLogBacklogLimit + kLogBacklogLimit / 4) / lineSize);
    for (int i = 0; i < lines; ++i) logLine(message(i));
    const size_t total = lines * lineSize;
    // The writer takes what it can and blocks on the full pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(logBacklogged());

    std::string all;
    char buf[4096];
    size_t unwrittenWhenFirstFree = 0;
    bool everFree = false;
    while (all.size() < total) {
        pollfd p{reader, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "the writer stopped after " << all.size() << " of " << total;
        ssize_t n = read(reader, buf, sizeof buf);
        ASSERT_GT(n, 0);
        all.append(buf, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room for the writer's next piece
        // In this order: the count can only fall between the two looks.
        const bool backlogged = logBacklogged();
        int inPipe = 0;
        ASSERT_EQ(ioctl(reader, FIONREAD, &inPipe), 0);
        const size_t unwritten = total - all.size() - static_cast<size_t>(inPipe);
        if (!backlogged) {
            ASSERT_LT(unwritten, kLogBacklogLimit) << "not backlogged with that much unwritten";
            if (!everFree) unwrittenWhenFirstFree = unwritten;
            everFree = true;
        }
    }
    EXPECT_TRUE(everFree);
    EXPECT_GT(unwrittenWhenFirstFree, kLogBacklogLimit / 2)
        << "the backlog cleared only once the writer's batch was nearly all out";
    flushLog();
    EXPECT_FALSE(logBacklogged());

    ASSERT_EQ(all.size(), total);
    for (int i = 0; i < lines; ++i) {
        const std::string_view line(all.data() + i * lineSize, lineSize);
        ASSERT_EQ(line.substr(20), message(i) + "\n") << "line " << i;
    }
}

// Everything in the pipe now, without waiting.
std::string drain(int reader) {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) all.append(buf, n);
    return all;
}

// The messages of whole lines, without their date and time.
std::vector<std::string> messages(const std::string& all) {
    std::vector<std::string> out;
    for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(all.substr(start + 20, nl - start - 20));
    return out;
}

// The lines of a turn stay with its thread until the turn ends, and then
// come out together, in order with the lines before and after it; a flush
// within the turn writes them at once.
TEST_F(LogFormat, LinesOfATurnAreHandedOverWhenItEnds) {
    const LogPipe log(1 << 20);
    logLine("before");
    flushLog();
    {
        LogTurn turn;
        logLine("in the turn 1");
        logLine("in the turn 2");
        {
            LogTurn nested;  // only the outermost hands over
            logLine("in the turn 3");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(messages(drain(log.reader())), std::vector<std::string>{"before"});
    }
    logLine("after");
    flushLog();
    EXPECT_EQ(messages(drain(log.reader())),
              (std::vector<std::string>{"in the turn 1", "in the turn 2", "in the turn 3", "after"}));
    {
        LogTurn turn;
        logLine("flushed within the turn");
        flushLog();
        EXPECT_EQ(messages(drain(log.reader())), std::vector<std::string>{"flushed within the turn"});
    }
}

// The sinks a loop can write to without waiting: a pipe (standard error under
// a shell or a container), the same pipe opened by name (a shell's process
// substitution, a named pipe) and a stream socket (the journal's).
enum class SinkKind { Pipe, NamedPipe, StreamSocket };

struct DirectSink {
    const char* name;
    SinkKind kind;
};

class LogDirect : public ::testing::TestWithParam<DirectSink> {};

// Small buffers, so that a few KiB of lines fill them. The writing end blocks,
// as standard error does.
std::pair<int, int> smallSink(SinkKind kind) {
    int fds[2];
    if (kind == SinkKind::StreamSocket) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
        const int size = 4096;
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    } else {
        if (pipe(fds) != 0) std::abort();
        if (kind == SinkKind::NamedPipe) {
            const int byName = open(fmt::format("/proc/self/fd/{}", fds[1]).c_str(), O_WRONLY | O_CLOEXEC);
            if (byName < 0) std::abort();
            close(fds[1]);
            fds[1] = byName;
        }
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    return {fds[0], fds[1]};
}

// The log's writer thread: its voluntary context switches so far, and
// whether it is asleep (switched out and counted); -1 if there is none.
struct WriterState {
    long switches = -1;
    bool asleep = false;
};

WriterState logWriter() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "quelvane-log") continue;
        WriterState state;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("State:")) state.asleep = line.ends_with("(sleeping)");
            if (line.starts_with("voluntary_ctxt_switches:")) state.switches = std::stol(line.substr(24));
        }
        return state;
    }
    return {};
}

// With room in the sink, a line is there as soon as logLine() returns: the
// logging thread wrote it, and the writer thread slept on. Once the sink is full, lines wait for the writer
// thread, and every line after them waits behind them even when the reader
// has made room in the meantime: all arrive, whole and in order.
TEST_P(LogDirect, WritesAtOnceWhileThereIsRoomAndKeepsOrderWhenFull) {
    const auto [reader, writer] = smallSink(GetParam().kind);
    setLogFd(writer);

    // The writer thread, idle since setLogFd() flushed, is not woken once.
    WriterState writer0 = logWriter();
    ASSERT_GE(writer0.switches, 0) << "no thread named quelvane-log";
    for (int i = 0; i < 200 && !writer0.asleep; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        writer0 = logWriter();
    }
    ASSERT_TRUE(writer0.asleep);
    for (int i = 0; i < 20; ++i) {
        logf("at once {}", i);
        EXPECT_EQ(messages(drain(reader)), std::vector<std::string>{fmt::format("at once {}", i)});
    }
    EXPECT_EQ(logWriter().switches, writer0.switches);

    constexpr int kLines = 3000;
    std::string all;
    std::jthread slowReader([&, reader = reader] {
        char buf[4096];
        pollfd p{reader, POLLIN, 0};
        while (std::count(all.begin(), all.end(), '\n') < kLines && poll(&p, 1, 2000) == 1) {
            const ssize_t n = read(reader, buf, sizeof buf);
            if (n > 0) all.append(buf, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < kLines; ++i) {
        logf("line {:04d} {}", i, std::string(60, 'x'));
        if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    flushLog();
    slowReader.join();
    setLogFd(2);
    close(reader);
    close(writer);

    const auto got = messages(all);
    ASSERT_EQ(got.size(), size_t(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(got[i], fmt::format("line {:04d} {}", i, std::string(60, 'x')));
}

INSTANTIATE_TEST_SUITE_P(Sinks, LogDirect,
                         ::testing::Values(DirectSink{"pipe", SinkKind::Pipe},
                                           DirectSink{"namedPipe", SinkKind::NamedPipe},
                                           DirectSink{"streamSocket", SinkKind::StreamSocket}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a turn holds counts towards the backlog on its thread.
TEST_F(LogFormat, BacklogCountsTheLinesATurnHolds) {
    const LogPipe log(4096);  // not read: the writer blocks on it
    const std::string message(99, 'x');
    const size_t lineSize = formatLogLine(message, 0).size();
    size_t logged = 0;
    while (logged + lineSize < kLogBacklogLimit - 32 * 1024) {
        logLine(message);
        logged += lineSize;
    }
    EXPECT_FALSE(logBacklogged());
    LogTurn turn;
    for (size_t held = 0; held < 40 * 1024; held += lineSize) logLine(message);
    EXPECT_TRUE(logBacklogged());
}

// A loop's turn keeps its lines until it ends, and then hands them over:
// its thread keeps none.
TEST_F(LogFormat, ALoopHandsItsLinesOverAtTheEndOfEachTurn) {
    const LogPipe log(1 << 20);
    // Writes out what has been handed over, from a thread that holds none.
    const auto written = [&] {
        std::jthread([] { flushLog(); }).join();
        return messages(drain(log.reader()));
    };
    std::vector<std::string> duringTurn, afterTurn;
    std::jthread([&] {
        auto loop = Loop::create();
        ASSERT_TRUE(loop.has_value());
        (*loop)->post([&] {
            logLine("from the loop 1");
            logLine("from the loop 2");
            duringTurn = written();
        });
        (*loop)->poll();
        afterTurn = written();
    }).join();
    EXPECT_EQ(duringTurn, std::vector<std::string>{});
    EXPECT_EQ(afterTurn, (std::vector<std::string>{"from the loop 1", "from the loop 2"}));
}

}  // namespace
}  // namespace quelvane
