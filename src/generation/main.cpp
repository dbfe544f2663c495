// quelvane-generation: prepares one generation of a systemd host's service,
// the process that a start or a reload brings up beside the ones still
// serving their players.
//
//   quelvane-generation CONFIG DIR NAME
//
// It loads CONFIG exactly as quelvane does and fails with quelvane's own error
// line when quelvane would. It checks that the public listen address can be
// bound, and writes DIR/NAME.json (the same routes, listening on the same
// address with a port of the kernel's choosing, so that a restart never
// waits for a port that someone else took meanwhile) and DIR/NAME.public
// (the public address as numbers, which the steering sends to the
// generation's socket). Both are readable by root alone: the configuration
// may hold what its owner keeps from other users, and the generation gets
// its copy from systemd. The public address goes to standard output. Exit
// status 1 on any failure, 2 for a usage error.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/encode.hpp"
#include "config/load.hpp"
#include "platform/endpoint.hpp"
#include "platform/hostport.hpp"
#include "platform/log.hpp"
#include "server/listener.hpp"

namespace {

using namespace quelvane;

// Where a listener opened on `listen` is bound: the name looked up, the
// service name turned into its port. The listener is closed again.
std::expected<Endpoint, Error> boundAddress(const std::string& listen) {
    auto fd = openListener(listen);
    if (!fd) return std::unexpected(fd.error());
    Endpoint bound;
    socklen_t len = sizeof bound.Addr;
    const int rc = ::getsockname(*fd, &bound.Addr.Any, &len);
    const int err = errno;
    ::close(*fd);
    if (rc != 0) return std::unexpected(makeError(fmt::format("listen tcp {}: getsockname: {}", listen,
                                                              std::error_code(err, std::system_category()).message())));
    return bound;
}

// Writes `text` to `path` by way of a temporary file, readable by root alone.
std::expected<void, std::string> writeFile(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto failed = [&](const char* what) {
        const std::string why = std::error_code(errno, std::system_category()).message();
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("{} {}: {}", what, tmp, why));
    };
    if (fd < 0) return failed("open");
    if (::fchmod(fd, 0600) != 0) return failed("chmod");
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed("write");
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return failed("fsync");
    const int closed = ::close(std::exchange(fd, -1));  // not closed twice, whatever close says
    if (closed != 0) return failed("close");
    if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename");
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: quelvane-generation CONFIG DIR NAME\n", stderr);
        return 2;
    }
    const std::string configPath = argv[1], dir = argv[2], name = argv[3];

    auto config = loadConfig(configPath);
    if (!config) fatalLine(config.error().Text);
    auto publicAddr = boundAddress(config->Listen);
    if (!publicAddr) fatalf("listen: {}", publicAddr.error().Text);

    // The same address with a port of the kernel's choosing, which the
    // generation's own listener asks for.
    Endpoint anyPort = *publicAddr;
    anyPort.setPort(0);
    Config instance = *config;
    instance.Listen = formatEndpoint(&anyPort.Addr.Any);
    const std::string publicText = formatEndpoint(&publicAddr->Addr.Any);
    if (auto r = writeFile(fmt::format("{}/{}.json", dir, name), encodeConfig(instance)); !r) fatalLine(r.error());
    if (auto r = writeFile(fmt::format("{}/{}.public", dir, name), publicText + "\n"); !r) fatalLine(r.error());
    std::printf("%s\n", publicText.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
