/*
 * Turns the result of stat() or fstat() into a stamp and compares two stamps field by field. A
 * path with no file gives the default stamp, so absence is a version that compares equal to
 * itself.
 */
#include "names/file_stamp.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace quelvane {
namespace {

bool sameTime(const timespec& a, const timespec& b) noexcept { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

FileStamp fromStat(const struct stat& st) noexcept {
    FileStamp s;
    s.Present = true;
    s.Dev = st.st_dev;
    s.Ino = st.st_ino;
    s.Size = st.st_size;
    s.Mtime = st.st_mtim;
    s.Ctime = st.st_ctim;
    // The file times come from the same clock, in coarse steps.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The later of the two times counts, in whole seconds: for a change at second 100, a stamp
    // taken at 101 is unsettled and one taken at 102 is not.
    const time_t latest = st.st_ctim.tv_sec > st.st_mtim.tv_sec ? st.st_ctim.tv_sec : st.st_mtim.tv_sec;
    s.Unsettled = now.tv_sec - latest < 2;
    return s;
}

}  // namespace

bool FileStamp::sameFile(const FileStamp& o) const noexcept {
    if (Present != o.Present) return false;
    if (!Present) return true;
    return Dev == o.Dev && Ino == o.Ino && Size == o.Size && sameTime(Mtime, o.Mtime) && sameTime(Ctime, o.Ctime);
}

std::expected<FileStamp, std::string> stampOf(const char* path) {
    struct stat st;
    if (::stat(path, &st) == 0) return fromStat(st);
    // ENOTDIR means a parent in the path is not a directory, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    return std::unexpected(fmt::format("stat {}: {}", path, std::strerror(errno)));
}

std::expected<FileStamp, std::string> stampOf(int fd, const char* path) {
    struct stat st;
    if (::fstat(fd, &st) == 0) return fromStat(st);
    return std::unexpected(fmt::format("stat {}: {}", path, std::strerror(errno)));
}

}  // namespace quelvane
