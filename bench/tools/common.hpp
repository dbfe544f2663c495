#pragma once
// Shared by the load generator and the backend: the handshake both sides
// agree on, loopback-only address parsing, clocks, descriptor limits and a
// small flag reader. Nothing here allocates on a per-byte path.
#include <netinet/in.h>

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvbench {

// The server address every scenario sends, and the port field it carries.
inline constexpr std::string_view kServerAddress = "bench.test";
inline constexpr uint16_t kHandshakePort = 25565;
inline constexpr int kProtocolVersion = 765;
inline constexpr int kNextStateStatus = 1;

// The backend echoes what follows the handshake, unless the first eight bytes
// after it are one of these words: then it discards everything (sink) or
// sends without end and ignores what arrives (source). One backend port thus
// serves every scenario, and each target needs one route only.
inline constexpr std::string_view kSinkWord = "QVB:SINK";
inline constexpr std::string_view kSourceWord = "QVB:SRCE";
inline constexpr size_t kWordSize = 8;

// Appends a VarInt: seven bits a byte, low bits first.
void putVarInt(std::vector<uint8_t>& out, uint32_t value);

// The complete handshake packet (length prefix included) that a game client
// sends first: packet id 0, protocol version, server address, port, next
// state. The backend compares the first bytes of every connection with it.
const std::vector<uint8_t>& handshake();

// "127.0.0.1:25565" to an IPv4 address. Refuses anything outside
// 127.0.0.0/8: these tools only ever talk to this machine.
std::optional<sockaddr_in> parseLoopback(std::string_view hostPort);

// Source addresses 127.0.0.1 .. 127.0.0.count, to spread the four-tuples of
// connection-rate loads (and so the TIME_WAIT entries) over several addresses.
std::vector<sockaddr_in> sourceAddresses(int count);

uint64_t nowNs();  // CLOCK_MONOTONIC

// Raises the soft open-file limit to the hard one; returns the new soft limit.
long raiseOpenFiles();

// Flags of the form --name value; a flag given twice keeps the last value.
class Flags {
public:
    Flags(int argc, char** argv, int first);
    std::string str(std::string_view name, std::string_view fallback) const;
    double num(std::string_view name, double fallback) const;
    bool has(std::string_view name) const;
    // Every name given that is not in `known`; the tools refuse typos.
    std::vector<std::string> unknown(std::initializer_list<std::string_view> known) const;

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

// A memory file (memfd) holding bytes, for sendfile: a socket that sends from
// it takes references to its pages instead of copying them. Dies on failure.
int memoryFile(const std::vector<char>& bytes);

// Percentile of sorted samples (nearest rank); 0 for none.
double percentile(const std::vector<uint64_t>& sorted, double p);

// Prints "qv-bench: message" on stderr and exits with status 2: for what
// makes a run impossible (bad flags, a port that cannot be bound).
[[noreturn]] void dieLine(std::string_view message);

template <typename... Args>
[[noreturn]] void die(fmt::format_string<Args...> format, Args&&... args) {
    dieLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qvbench
