/*
 * Builds the byte sequence a connection opens with and does the start-up work around a run:
 * turning command-line text into flags and addresses, lifting limits and filling a payload file.
 * The flag reader keeps name and value as plain text pairs, and a number is parsed only when it is
 * asked for. Bad flags and a failed memory file end the process through dieLine, whereas a refused
 * address comes back as an empty optional for the caller to handle.
 */
#include "common.hpp"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qvbench {

// The loop tests after writing, so 0 still gives one byte. The high bit marks that more follow:
// 765 becomes 0xfd 0x05.
void putVarInt(std::vector<uint8_t>& out, uint32_t value) {
    do {
        uint8_t b = value & 0x7f;
        value >>= 7;
        if (value) b |= 0x80;
        out.push_back(b);
    } while (value);
}

// Built on first use, then shared by reference for the life of the process. The length prefix does
// not count itself, so the body is assembled first: 17 bytes here, 18 with the prefix.
const std::vector<uint8_t>& handshake() {
    static const std::vector<uint8_t> packet = [] {
        std::vector<uint8_t> body;
        putVarInt(body, 0);  // packet id
        putVarInt(body, kProtocolVersion);
        putVarInt(body, static_cast<uint32_t>(kServerAddress.size()));
        body.insert(body.end(), kServerAddress.begin(), kServerAddress.end());
        body.push_back(static_cast<uint8_t>(kHandshakePort >> 8));
        body.push_back(static_cast<uint8_t>(kHandshakePort & 0xff));
        putVarInt(body, kNextStateStatus);
        std::vector<uint8_t> out;
        putVarInt(out, static_cast<uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }();
    return packet;
}

std::optional<sockaddr_in> parseLoopback(std::string_view hostPort) {
    size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(hostPort.substr(0, colon));
    std::string port(hostPort.substr(colon + 1));
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    // The whole port text must be a number. One too large for long saturates and so fails the
    // range test.
    if (port.empty() || *end != '\0' || p <= 0 || p > 65535) return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(p));
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
    if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    return sa;
}

std::vector<sockaddr_in> sourceAddresses(int count) {
    std::vector<sockaddr_in> out;
    // The count is clamped to 1..250, so 0 still yields 127.0.0.1. The port stays 0.
    for (int i = 1; i <= std::max(1, std::min(count, 250)); ++i) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(i));
        out.push_back(sa);
    }
    return out;
}

uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

long raiseOpenFiles() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    return static_cast<long>(lim.rlim_cur);
}

Flags::Flags(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a.size() < 3 || a.substr(0, 2) != "--") die("unexpected argument {}", argv[i]);
        if (i + 1 >= argc) die("flag {} needs a value", argv[i]);
        // Whatever follows a flag is its value, even text starting with two dashes.
        values_.emplace_back(std::string(a.substr(2)), argv[++i]);
    }
}

std::string Flags::str(std::string_view name, std::string_view fallback) const {
    // Searching from the back makes the last occurrence win.
    for (auto it = values_.rbegin(); it != values_.rend(); ++it)
        if (it->first == name) return it->second;
    return std::string(fallback);
}

double Flags::num(std::string_view name, double fallback) const {
    std::string v = str(name, "");
    // An empty value counts as absent.
    if (v.empty()) return fallback;
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (*end != '\0' || !std::isfinite(d)) die("--{}: not a number: {}", name, v);
    return d;
}

bool Flags::has(std::string_view name) const {
    for (auto& [k, v] : values_)
        if (k == name) return true;
    return false;
}

std::vector<std::string> Flags::unknown(std::initializer_list<std::string_view> known) const {
    std::vector<std::string> out;
    for (auto& [k, v] : values_) {
        bool ok = false;
        for (auto n : known) ok = ok || n == k;
        if (!ok) out.push_back(k);
    }
    return out;
}

int memoryFile(const std::vector<char>& bytes) {
    int fd = memfd_create("qv-bench-payload", MFD_CLOEXEC);
    if (fd < 0) die("memfd_create: {}", strerror(errno));
    // A short write is fatal too. The file offset is left at the end, so readers must pass their
    // own, as the backend's sendfile does.
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        die("memfd write: {}", strerror(errno));
    return fd;
}

double percentile(const std::vector<uint64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    // With 10 samples, p 95 gives ceil(9.5) = 10, the last one; p 0 gives rank 0, lifted to 1
    // below.
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    if (rank < 1) rank = 1;
    if (rank > sorted.size()) rank = sorted.size();
    return static_cast<double>(sorted[rank - 1]);
}

void dieLine(std::string_view message) {
    fmt::print(stderr, "qv-bench: {}\n", message);
    std::exit(2);
}

}  // namespace qvbench
