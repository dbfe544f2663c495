// quelvane-generation: prepares one generation of a systemd host's service,
// the process that a start or a reload brings up beside the ones still
// serving their players.
//
//   quelvane-generation CONFIG DIR NAME
//
// It loads CONFIG exactly as quelvane does and fails with quelvane's own error
// line when quelvane would. It checks that the public listen address can be
// bound, picks a free private port on the same address, and writes
// DIR/NAME.json (the same routes, listening on the private port) and
// DIR/NAME.nft (the rules that send the public address there). The private
// port goes to standard output. Exit status 1 on any failure, 2 for a usage
// error.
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
#include "generation/redirect.hpp"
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

// Writes `text` to `path` by way of a temporary file, readable by the
// service's dynamic user.
std::expected<void, std::string> writeFile(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto failed = [&](const char* what) {
        const std::string why = std::error_code(errno, std::system_category()).message();
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("{} {}: {}", what, tmp, why));
    };
    if (fd < 0) return failed("open");
    if (::fchmod(fd, 0644) != 0) return failed("chmod");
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

    // The same address with a port of the kernel's choosing: one that is
    // free now, which the instance binds a moment later.
    Endpoint anyPort = *publicAddr;
    anyPort.setPort(0);
    auto privateAddr = boundAddress(formatEndpoint(&anyPort.Addr.Any));
    if (!privateAddr) fatalf("listen: {}", privateAddr.error().Text);

    Config instance = *config;
    instance.Listen = formatEndpoint(&privateAddr->Addr.Any);
    if (auto r = writeFile(fmt::format("{}/{}.json", dir, name), encodeConfig(instance)); !r) fatalLine(r.error());
    const auto rules = redirectRules(*publicAddr, privateAddr->port());
    if (auto r = writeFile(fmt::format("{}/{}.nft", dir, name), rules); !r) fatalLine(r.error());
    std::printf("%u\n", static_cast<unsigned>(privateAddr->port()));
    return std::fflush(stdout) == 0 ? 0 : 1;
}
