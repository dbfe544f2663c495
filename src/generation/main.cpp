// quelvane-generation: the systemd host's service, around the quelvane
// processes that serve its players (one per generation of the
// configuration, which a start or a reload brings up beside the ones still
// serving their players).
//
//   quelvane-generation --hold CONFIG DIR
//       the service's main process: holds the public address of CONFIG for
//       as long as the service runs (see generation/hold.hpp).
//   quelvane-generation [--held FILE] CONFIG DIR NAME
//       prepares generation NAME: loads CONFIG exactly as quelvane does and
//       fails with quelvane's own error line when quelvane would. Writes
//       DIR/NAME.json (the same routes, listening on the same address with a
//       port of the kernel's choosing, so that a restart never waits for a
//       port that someone else took meanwhile) and DIR/NAME.public (the
//       public address as numbers, which the steering sends to the
//       generation's socket). Both are readable by root alone: the
//       configuration may hold what its owner keeps from other users, and
//       the generation gets its copy from systemd. With FILE, which names
//       the address that the service holds (quelvane-port.service's), CONFIG
//       must listen there: a reload cannot move the public address. The
//       public address goes to standard output.
//
// Exit status 1 on any failure, 2 for a usage error.
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <expected>
#include <string>

#include <fmt/format.h>

#include "config/encode.hpp"
#include "config/load.hpp"
#include "generation/hold.hpp"
#include "platform/endpoint.hpp"
#include "platform/hostport.hpp"
#include "platform/log.hpp"
#include "platform/state_file.hpp"
#include "server/listener.hpp"

namespace {

using namespace quelvane;

// The address that `listen` stands for, checked against the one the service
// holds (the first line of `heldFile`), where one is given. A listen port of
// 0 takes the held address's port.
std::expected<Endpoint, std::string> publicAddress(const std::string& listen, const std::string& heldFile) {
    auto addr = listenAddress(listen);
    if (!addr) return std::unexpected(addr.error().Text);
    Endpoint wanted;
    std::memcpy(&wanted.Addr, &*addr, sizeof wanted.Addr);
    if (heldFile.empty()) return wanted;
    const auto heldText = readStateLine(heldFile);
    if (!heldText) return std::unexpected(heldFile + ": no address (quelvane-port.service holds it)");
    const std::string wantedText = formatEndpoint(&wanted.Addr.Any);
    const auto held = Endpoint::fromText(*heldText);
    if (!held) return std::unexpected(fmt::format("{}: not an address: {}", heldFile, *heldText));
    if (wanted.port() == 0) wanted.setPort(held->port());
    if (formatEndpoint(&wanted.Addr.Any) != *heldText)
        return std::unexpected(fmt::format(
            "listen tcp {}: the service holds {}, and a reload cannot move it to {}: restart the service "
            "(systemctl restart quelvane)",
            listen, *heldText, wantedText));
    return wanted;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--hold") return holdPublicAddress(argv[2], argv[3]);
    std::string heldFile;
    if (argc == 6 && std::string_view(argv[1]) == "--held") {
        heldFile = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc != 4) {
        std::fputs("usage: quelvane-generation [--held FILE] CONFIG DIR NAME | --hold CONFIG DIR\n", stderr);
        return 2;
    }
    const std::string configPath = argv[1], dir = argv[2], name = argv[3];

    auto config = loadConfig(configPath);
    if (!config) fatalLine(config.error().Text);
    auto publicAddr = publicAddress(config->Listen, heldFile);
    if (!publicAddr) fatalf("listen: {}", publicAddr.error());

    // The same address with a port of the kernel's choosing, which the
    // generation's own listener asks for.
    Endpoint anyPort = *publicAddr;
    anyPort.setPort(0);
    Config instance = *config;
    instance.Listen = formatEndpoint(&anyPort.Addr.Any);
    const std::string publicText = formatEndpoint(&publicAddr->Addr.Any);
    if (auto r = writeStateFile(fmt::format("{}/{}.json", dir, name), encodeConfig(instance)); !r)
        fatalLine(r.error());
    if (auto r = writeStateFile(fmt::format("{}/{}.public", dir, name), publicText + "\n"); !r)
        fatalLine(r.error());
    std::printf("%s\n", publicText.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
