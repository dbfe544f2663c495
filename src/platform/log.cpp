#include "platform/log.hpp"

#include "platform/log_outlet.hpp"

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace quelvane {
namespace {

constexpr size_t kPrefixLen = 20;  // "YYYY/MM/DD HH:MM:SS "

void formatPrefix(time_t t, char* out) {
    struct tm tm;
    localtime_r(&t, &tm);
    fmt::format_to_n(out, kPrefixLen, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// localtime_r takes a lock and may read the zone file; a connection logs a line
// each, so each thread reuses its prefix for as long as the second lasts.
const char* cachedPrefix(time_t now) {
    thread_local time_t cachedSecond = -1;
    thread_local char prefix[kPrefixLen + 1];
    if (now != cachedSecond) {
        formatPrefix(now, prefix);
        cachedSecond = now;
    }
    return prefix;
}

template <class Buffer>
void appendLine(Buffer& line, const char* prefix, std::string_view message) {
    line.append(prefix, prefix + kPrefixLen);
    line.append(message.data(), message.data() + message.size());
    if (message.empty() || message.back() != '\n') line.push_back('\n');
}

constexpr auto kNap = std::chrono::milliseconds(2);  // how long a line may wait for company
constexpr size_t kBurst = 64 * 1024;                  // lines that wake the writer, or leave a turn early

// A write to the log is I/O like any other: a full pipe or a stalled journal
// blocks it. So a loop writes its lines itself only while nothing waits
// before them and the reader has room for them at once (see LogOutlet), which
// is nearly always, and costs no other thread a wake-up. Whatever the reader
// has no room for goes to a buffer, and a thread of the logger's own writes
// it out, in order, in pieces of whole lines, waiting for the reader as long
// as it takes; until it is done, every line goes behind it into the buffer.
// The buffer is allowed past its limit (no line is dropped), but while more
// than the limit is unwritten, counting what the writer holds and has not
// written yet, logBacklogged() says so, and the accept loops stop taking new
// connections, which are what produces lines. Each piece written counts at
// once, so with a slow reader accepting resumes as soon as the reader has
// taken enough, at the reader's pace. Relaying never logs, so it never waits
// for the log.
class Sink {
public:
    Sink() : outlet_(std::make_unique<LogOutlet>(fd_)) {
        pending_.reserve(kLogBacklogLimit + kLogBacklogLimit / 4);
        writing_.reserve(pending_.capacity());
        writer_ = std::jthread([this](std::stop_token stop) { writeOut(stop); });
    }

    ~Sink() {
        flush();
        writer_.request_stop();
        {
            std::lock_guard lock(mutex_);
            wake_.notify_one();
        }
    }

    // Appends whole lines; throws only std::bad_alloc, and then keeps none
    // of them.
    void append(std::string_view lines) {
        std::lock_guard lock(mutex_);
        // Nothing unwritten: nothing is in the buffer and the writer has
        // written all it took, so these lines may go first.
        if (unwritten_.load(std::memory_order_relaxed) == 0) lines.remove_prefix(outlet_->write(lines));
        if (lines.empty()) return;
        const size_t before = pending_.size();
        pending_.append(lines);
        unwritten_.fetch_add(lines.size(), std::memory_order_relaxed);
        // A writer that is writing or napping looks again by itself; only an
        // idle one, or a burst, needs waking.
        if ((before == 0 && writerIdle_) || (before < kBurst && pending_.size() >= kBurst)) wake_.notify_one();
    }

    // Bytes handed over and not yet written (nor given up on).
    size_t unwritten() const { return unwritten_.load(std::memory_order_relaxed); }

    // Returns once every line appended so far has been written.
    void flush() {
        std::unique_lock lock(mutex_);
        flushed_.wait(lock, [this] { return pending_.empty() && writerIdle_; });
    }

    void setFd(int fd) {
        flush();
        auto outlet = std::make_unique<LogOutlet>(fd);
        std::lock_guard lock(mutex_);
        fd_ = fd;
        outlet_.swap(outlet);
    }

private:
    // After each batch the writer naps briefly before it looks again, so
    // that a steady stream of lines (one per connection) costs a wake-up and
    // a write per nap rather than per line.
    void writeOut(std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "quelvane-log");  // for top -H and /proc/PID/task
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.empty()) {
                writerIdle_ = true;
                flushed_.notify_all();
                wake_.wait(lock, [&] { return !pending_.empty() || stop.stop_requested(); });
                if (pending_.empty()) return;
                writerIdle_ = false;
            }
            writing_.swap(pending_);
            const int fd = fd_;
            lock.unlock();
            writePieces(fd, writing_);
            writing_.clear();
            lock.lock();
            wake_.wait_for(lock, kNap, [&] { return pending_.size() >= kBurst || stop.stop_requested(); });
        }
    }

    // Standard error's O_NONBLOCK is not ours to set: the file status flags
    // belong to the open file description, which the process shares with
    // whoever started it (a terminal, a shell's pipe, the journal's stream),
    // and setting it would make their own writes fail with EAGAIN. So the
    // writer, the one thread that may wait, writes to the descriptor as it
    // is, in bounded pieces, each of which a blocking descriptor takes as
    // soon as the reader has made that much room (a pipe takes up to
    // PIPE_BUF bytes all at once), and counts each piece as it goes: the
    // count of unwritten bytes follows the reader.
    void writePieces(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(fd, data.data(), logPieceLength(data));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // Standard error may have been handed over non-blocking:
                    // this thread is the one that may wait for it.
                    pollfd ready{fd, POLLOUT, 0};
                    if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
                }
                n = static_cast<ssize_t>(data.size());  // nowhere left to report a logging failure
            }
            data.remove_prefix(static_cast<size_t>(n));
            unwritten_.fetch_sub(static_cast<size_t>(n), std::memory_order_relaxed);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;     // the writer waits here for lines
    std::condition_variable flushed_;  // flush() waits here for the writer
    std::string pending_;              // whole lines not yet handed to the writer
    std::string writing_;              // the lines being written, by the writer alone
    std::atomic<size_t> unwritten_{0};  // bytes in pending_ and not yet written of writing_
    bool writerIdle_ = false;
    int fd_ = 2;
    std::unique_ptr<LogOutlet> outlet_;  // the loops' own way to fd_
    std::jthread writer_;  // last: it starts once everything above exists
};

Sink& sink() {
    static Sink s;
    return s;
}

// The lines a thread logs while a LogTurn lives on it, in order.
struct Held {
    std::string lines;
    unsigned turns = 0;  // LogTurns alive on the thread
};

thread_local Held held;

// Should the sink have no room for them, they stay, and go with the next.
void handOver(Held& h) noexcept {
    if (h.lines.empty()) return;
    try {
        sink().append(h.lines);
        h.lines.clear();
    } catch (...) {
    }
}

}  // namespace

LogTurn::LogTurn() noexcept { ++held.turns; }

LogTurn::~LogTurn() {
    Held& h = held;
    if (--h.turns == 0) handOver(h);
}

void setLogFd(int fd) {
    handOver(held);
    sink().setFd(fd);
}

void logLine(std::string_view message) noexcept {
    try {
        const char* prefix = cachedPrefix(::time(nullptr));
        Held& h = held;
        // Behind lines still held (their handing over failed), a line waits
        // its turn too.
        if (h.turns > 0 || !h.lines.empty()) {
            // Room first, so that the line goes in whole or not at all.
            h.lines.reserve(h.lines.size() + kPrefixLen + message.size() + 1);
            appendLine(h.lines, prefix, message);
            if (h.turns == 0 || h.lines.size() >= kBurst) handOver(h);
            return;
        }
        fmt::memory_buffer line;
        appendLine(line, prefix, message);
        sink().append(std::string_view(line.data(), line.size()));
    } catch (...) {
        // Out of memory (the buffer could not grow past what it reserved):
        // the line cannot be kept.
    }
}

bool logBacklogged() { return sink().unwritten() + held.lines.size() >= kLogBacklogLimit; }

void flushLog() {
    handOver(held);
    sink().flush();
}

void fatalLine(std::string_view message) {
    logLine(message);
    flushLog();
    std::_Exit(1);
}

std::string formatLogLine(std::string_view message, long long unixSeconds) {
    char prefix[kPrefixLen + 1];
    formatPrefix(static_cast<time_t>(unixSeconds), prefix);
    fmt::memory_buffer line;
    appendLine(line, prefix, message);
    return fmt::to_string(line);
}

}  // namespace quelvane
