#pragma once
// Start-up: the configuration file from the command line to the summary.
#include <expected>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/error.hpp"

namespace quelvane {

// The whole file, or the system's reason why it cannot be read.
std::expected<std::string, Error> readWholeFile(const std::string& path);

// Reads and decodes the file and applies the defaults; the error is the
// fatal line the program would end with ("read config PATH: ...",
// "parse config: ..."). With `ignored`, the keys that name no field go there.
std::expected<Config, Error> loadConfig(const std::string& path, std::vector<IgnoredKey>* ignored = nullptr);

struct Startup {
    Config Cfg;
    bool Debug = false;
};

// Reads and decodes the file, applies the defaults and logs the summary. Ends
// the process with a fatal line when the file cannot be read or decoded.
Startup loadConfigOrExit(const std::string& path);

}  // namespace quelvane
