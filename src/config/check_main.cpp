// quelvane-check: a configuration file tried before it is applied.
//
//   quelvane-check [-q] [FILE]
//
// Loads FILE (by default /etc/quelvane/config.json) exactly as quelvane
// does and prints the start-up summary that quelvane would log, then every
// key that quelvane would ignore, with where it is and the known key it is
// nearest to. quelvane itself must ignore such keys (older and newer files
// keep loading); a misspelt "routes" then silently gives no routes, which is
// what this check is for. With -q only the ignored keys are printed.
//
// Standard output: the summary and the ignored keys. Standard error: the line
// that quelvane would end with when the file does not load, and usage
// errors. Exit status 0 when nothing is ignored, 1 when a key is, 2 when the
// file does not load (or the command line is wrong).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/load.hpp"
#include "config/nearest_key.hpp"

namespace {

constexpr const char* kUsage = "usage: quelvane-check [-q] [FILE]\n";

bool printLine(std::FILE* to, std::string_view line) {
    return std::fwrite(line.data(), 1, line.size(), to) == line.size() && std::fputc('\n', to) != EOF;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quelvane;
    bool quiet = false;
    std::string path(defaultConfigPath);
    int files = 0;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "-q" || arg == "--quiet")) {
            quiet = true;
        } else if (options && (arg == "-h" || arg == "--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "quelvane-check: unknown option %s\n%s", argv[i], kUsage);
            return 2;
        } else if (++files == 1) {
            path = arg;
        }
    }
    if (files > 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    std::vector<IgnoredKey> ignored;
    auto config = loadConfig(path, &ignored);
    if (!config) {
        printLine(stderr, config.error().Text);
        return 2;
    }
    bool written = true;
    if (!quiet)
        for (const auto& line : summaryLines(*config)) written = printLine(stdout, line) && written;
    for (const auto& key : ignored) written = printLine(stdout, ignoredKeyLine(key)) && written;
    // A check whose report was lost (a full disk, a closed pipe) has not
    // told anyone that the file is fine.
    if (std::fflush(stdout) != 0 || !written) return 2;
    return ignored.empty() ? 0 : 1;
}
