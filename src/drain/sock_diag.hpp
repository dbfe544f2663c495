#pragma once
// The kernel's own list of TCP sockets, asked for over netlink
// (NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY dumps): a filter that the kernel
// runs on each socket leaves only those asked for, as binary records rather
// than lines of text. Any user may ask; the list covers the asker's network
// namespace.
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quelvane {

// One TCP socket as a dump lists it.
struct DiagSocket {
    uint8_t Family = 0;            // AF_INET or AF_INET6 (a dual-stack socket's IPv4 peers IPv4-mapped)
    uint8_t State = 0;             // TCP_ESTABLISHED ... as <netinet/tcp.h> numbers them
    std::array<uint8_t, 16> Local{};   // network byte order; the first 4 bytes for AF_INET
    std::array<uint8_t, 16> Remote{};
    uint16_t LocalPort = 0;        // host byte order
    uint16_t RemotePort = 0;
    uint32_t Inode = 0;            // 0 when no descriptor refers to it: queued, a handshake, or orphaned
    std::array<uint32_t, 2> Cookie{};  // the kernel's name for this very socket
    uint64_t Cgroup = 0;           // the id of its control group; 0 where the kernel gives none (a handshake)
};

// TCP states as the bit mask of a dump's request: bit N for state N.
constexpr uint32_t tcpStates(std::initializer_list<int> states) {
    uint32_t mask = 0;
    for (int s : states) mask |= 1u << s;
    return mask;
}

// Owns one NETLINK_SOCK_DIAG socket and the buffer its answers are read
// into. Moving hands both over; the socket is closed with its owner.
class SockDiag {
public:
    // A socket to ask with. Fails with a text naming the call, e.g. where
    // AF_NETLINK is not among the address families a unit may use.
    static std::expected<SockDiag, std::string> open();

    SockDiag(SockDiag&& other) noexcept;
    SockDiag& operator=(SockDiag&& other) noexcept;
    SockDiag(const SockDiag&) = delete;
    SockDiag& operator=(const SockDiag&) = delete;
    ~SockDiag();

    // Appends to `out` the TCP sockets of `family` (AF_INET or AF_INET6)
    // whose state is in `states` (tcpStates) and that `filter` accepts (a
    // program of diag_filter.hpp; empty: all), read in one dump, all of
    // its parts up to the end. A dump that the kernel reports cut short
    // (its datagrams overflowed the socket, or one was larger than the
    // buffer) is made again from the start on a fresh socket, a few times
    // at most; `out` then holds the last dump's sockets only. Fails with a
    // text naming the request and the kernel's error (an invalid filter is
    // "Invalid argument") or the call that failed; `out` may then hold part
    // of a dump.
    std::expected<void, std::string> dumpTcp(uint8_t family, uint32_t states, std::span<const uint8_t> filter,
                                             std::vector<DiagSocket>& out);

    // The one TCP socket of `which`'s family, addresses and ports, as the
    // kernel finds it by those (a hash look-up, not a walk of its tables);
    // with `sameSocket`, only where it is still the very socket of
    // `which.Cookie` (not a later one on the same addresses). None where
    // there is no such connection (gone, or only a listener matches). Fails
    // with a text naming the request.
    std::expected<std::optional<DiagSocket>, std::string> findTcp(const DiagSocket& which, bool sameSocket);

private:
    enum class Outcome { Complete, CutShort };

    explicit SockDiag(int fd);
    std::expected<Outcome, std::string> dumpOnce(uint8_t family, uint32_t states, std::span<const uint8_t> filter,
                                                 std::vector<DiagSocket>& out);
    // One datagram into buffer_, received again after EINTR. Its length (with
    // MSG_TRUNC its whole length, however much fitted) or the errno;
    // `fromKernel` says whether the kernel sent it, not another process.
    std::expected<size_t, int> receive(int flags, bool& fromKernel);

    int fd_ = -1;
    uint32_t sequence_ = 0;        // of the last request: answers to earlier ones are passed over
    std::vector<uint8_t> buffer_;  // one datagram; grows when the kernel sends a larger one
};

}  // namespace quelvane
