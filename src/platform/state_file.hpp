#pragma once
// Small state files of the systemd host's helpers (/run/quelvane): written
// whole or not at all, so that a kill or a full file system at any moment
// leaves the old content or the new, never an empty or partial file.
#include <expected>
#include <optional>
#include <string>

namespace quelvane {

// Writes `text` to `path` by way of `path`.tmp, synced and renamed over it,
// readable by root alone. On failure the temporary file is removed and the
// text names the call and the file.
std::expected<void, std::string> writeStateFile(const std::string& path, const std::string& text);

// The first line of `path`, without its line feed; none when the file
// cannot be read or is empty.
std::optional<std::string> readStateLine(const std::string& path);

}  // namespace quelvane
