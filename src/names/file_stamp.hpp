#pragma once
// Telling one version of a configuration file from the next without reading
// it: its identity, size and change times, from one stat() call.
#include <sys/stat.h>

#include <expected>
#include <string>

namespace quelvane {

struct FileStamp {
    bool Present = false;  // an absent file is a version too
    dev_t Dev{};
    ino_t Ino{};
    off_t Size{};
    timespec Mtime{};
    timespec Ctime{};
    // The file changed less than two seconds before the stamp was taken. A
    // file written again within the granularity of its times can keep the
    // same stamp, so whoever holds an unsettled stamp reads the file again at
    // its next check, even if the stamp is the same.
    bool Unsettled = false;

    // The same version, as far as the stamps tell (Unsettled aside).
    bool sameFile(const FileStamp& other) const noexcept;
    // Whether what was read under this stamp can still be trusted when the
    // file's stamp is now `now`.
    bool stillCurrent(const FileStamp& now) const noexcept { return !Unsettled && sameFile(now); }
};

// The stamp of `path` as it is now; a file that does not exist has one too.
// Anything else that keeps stat() from telling fails ("stat PATH: ...").
std::expected<FileStamp, std::string> stampOf(const char* path);

// The stamp of an open file (the version just read from it).
std::expected<FileStamp, std::string> stampOf(int fd, const char* path);

}  // namespace quelvane
