#pragma once
// The service's one logger. Every line is "YYYY/MM/DD HH:MM:SS message\n" in
// local time, written to standard error whole, so that lines from concurrent
// loops never interleave. A line is written at once when the reader has room
// for it, and otherwise by a thread of the logger's own, so that a log reader
// that stops reading stops no loop.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quelvane {

// Bytes of lines that may wait to be written, those the writer has in hand
// included, before the accept loops pause.
inline constexpr size_t kLogBacklogLimit = 256 * 1024;

// Writes one line if the reader has room for it now, or hands it to the log's
// writer thread, and returns at once; it never blocks on the log and never
// drops the line, unless there is no memory left to keep it: logging never
// throws, so that it can report failures too. A line feed is added unless
// the message already ends in one. Lines keep the order in which they were
// handed over.
void logLine(std::string_view message) noexcept;

// While one lives on a thread (a loop's turn), the lines that thread logs
// stay with the thread, and the outermost hands them over together when it
// ends: a turn that serves a burst of connections writes once, or takes the
// writer's lock once and wakes it at most once. They are never far behind:
// past 64 KiB they are handed over at once. logBacklogged(), flushLog(),
// fatalLine() and setLogFd() on that thread count them as handed over.
class LogTurn {
public:
    LogTurn() noexcept;
    ~LogTurn();
    LogTurn(const LogTurn&) = delete;
    LogTurn& operator=(const LogTurn&) = delete;
};

// True while kLogBacklogLimit bytes of lines or more wait to be written,
// counting to the last byte of what the writer is writing: work that would
// log more should wait until it is false again. With a slow log reader it
// turns false each time the reader has taken a few KiB more.
bool logBacklogged();

// Returns once every line handed over so far, and those this thread holds
// for its turn, has been written (or its write has failed).
void flushLog();

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) noexcept {
    try {
        fmt::memory_buffer buf;
        fmt::format_to(std::back_inserter(buf), format, std::forward<Args>(args)...);
        logLine(std::string_view(buf.data(), buf.size()));
    } catch (...) {
        // Out of memory for a long line's text: it cannot be kept.
    }
}

// Writes the line and everything before it, then ends the process with exit
// status 1.
[[noreturn]] void fatalLine(std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
    fatalLine(fmt::format(format, std::forward<Args>(args)...));
}

// Where lines go; standard error unless a test redirects it. Lines handed
// over before, and those this thread holds, are written to the previous
// descriptor first.
void setLogFd(int fd);

// The line exactly as it would be written at the given time (for tests).
std::string formatLogLine(std::string_view message, long long unixSeconds);

}  // namespace quelvane
