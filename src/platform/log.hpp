#pragma once
// The service's one logger. Every line is "YYYY/MM/DD HH:MM:SS message\n" in
// local time, written to standard error with a single write(2) so that lines
// from concurrent loops never interleave.
#include <fmt/format.h>
#include <string_view>

namespace quelvane {

// Writes one line; a line feed is added unless the message already ends in one.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), format, std::forward<Args>(args)...);
    logLine(std::string_view(buf.data(), buf.size()));
}

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void fatalLine(std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
    fatalLine(fmt::format(format, std::forward<Args>(args)...));
}

// Where lines go; standard error unless a test redirects it.
void setLogFd(int fd);

// The line exactly as it would be written at the given time (for tests).
std::string formatLogLine(std::string_view message, long long unixSeconds);

}  // namespace quelvane
