/*
 * Sorts a name's addresses by the destination selection rules of RFC 6724, so that the one most
 * likely to work well is tried first. The kernel is asked which source address it would use for
 * each destination, and the pairs of destination and source are then compared rule by rule, the
 * first difference deciding. If one of these questions fails for a reason that says nothing about
 * the address, the list keeps its original order.
 */
#include "names/address_order.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quelvane {
namespace {

// These are the scope numbers that IPv6 multicast addresses carry in their second byte, so scopeOf
// can return that nibble directly and compare it with unicast scopes.
constexpr int kScopeNodeLocal = 0x01;
constexpr int kScopeLinkLocal = 0x02;
constexpr int kScopeSiteLocal = 0x05;
constexpr int kScopeGlobal = 0x0e;

uint32_t v4(const Endpoint& e) noexcept { return ntohl(e.Addr.V4.sin_addr.s_addr); }
const uint8_t* v6(const Endpoint& e) noexcept { return e.Addr.V6.sin6_addr.s6_addr; }

bool isTeredo(const uint8_t* a) noexcept { return a[0] == 0x20 && a[1] == 0x01 && a[2] == 0 && a[3] == 0; }
bool is6to4(const uint8_t* a) noexcept { return a[0] == 0x20 && a[1] == 0x02; }
bool is6bone(const uint8_t* a) noexcept { return a[0] == 0x3f && a[1] == 0xfe; }
// The mask drops the lowest bit, so both fc and fd as first byte match (fc00::/7).
bool isUla(const uint8_t* a) noexcept { return (a[0] & 0xfe) == 0xfc; }

int scopeOf(const Endpoint& e) noexcept {
    if (e.family() == AF_INET) {
        const uint32_t a = v4(e);
        const bool loopback = (a & 0xff000000u) == 0x7f000000u;
        const bool linkLocal = (a & 0xffff0000u) == 0xa9fe0000u;  // 169.254.0.0/16
        // Other IPv4 addresses, private ones included, have global scope.
        return loopback || linkLocal ? kScopeLinkLocal : kScopeGlobal;
    }
    if (e.family() != AF_INET6) return kScopeNodeLocal;
    const in6_addr& a = e.Addr.V6.sin6_addr;
    if (IN6_IS_ADDR_MULTICAST(&a)) return v6(e)[1] & 0x0f;
    // Loopback counts as link-local scope.
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return kScopeLinkLocal;
    if (IN6_IS_ADDR_SITELOCAL(&a)) return kScopeSiteLocal;
    return kScopeGlobal;
}

// Labels are only compared for equality; a larger one is not better. IPv4 and mapped addresses
// share label 4.
int labelOf(const Endpoint& e) noexcept {
    if (e.family() == AF_INET) return 4;
    if (e.family() != AF_INET6) return 1;
    const in6_addr& a = e.Addr.V6.sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return 0;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return 4;
    if (is6to4(v6(e))) return 2;
    if (isTeredo(v6(e))) return 5;
    if (isUla(v6(e))) return 13;
    if (IN6_IS_ADDR_V4COMPAT(&a)) return 3;
    if (IN6_IS_ADDR_SITELOCAL(&a)) return 11;
    if (is6bone(v6(e))) return 12;
    return 1;
}

// Larger wins. Ordinary IPv6 at 40 goes before IPv4 at 35, while a unique local address at 3 goes
// behind it, provided the earlier rules tie.
int precedenceOf(const Endpoint& e) noexcept {
    if (e.family() == AF_INET) return 35;
    if (e.family() != AF_INET6) return 1;
    const in6_addr& a = e.Addr.V6.sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return 50;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return 35;
    if (is6to4(v6(e))) return 30;
    if (isTeredo(v6(e))) return 5;
    if (isUla(v6(e))) return 3;
    if (IN6_IS_ADDR_V4COMPAT(&a) || IN6_IS_ADDR_SITELOCAL(&a) || is6bone(v6(e))) return 1;
    return 40;
}

// Number of leading bits that two 16-byte addresses share. If the first difference is 0x20 against
// 0x30 in byte 1, the XOR is 0x10, three mask steps pass, and the result is 8 + 3 = 11.
int commonPrefix(const uint8_t* a, const uint8_t* b) noexcept {
    for (int i = 0; i < 16; ++i) {
        const unsigned x = a[i] ^ b[i];
        if (x == 0) continue;
        int bits = 0;
        for (unsigned mask = 0x80; !(x & mask); mask >>= 1) ++bits;
        return i * 8 + bits;
    }
    return 128;
}

struct Candidate {
    Endpoint Dest;
    Endpoint Source;
    bool HasSource = false;
    // Position in the original list, the last tie-break: std::sort alone does not keep equal
    // elements in order.
    int Order = 0;
};

// Unreachable is an answer and ranks the address last; Unknown means that the question itself
// failed, and stops the sorting.
enum class Source { Found, Unreachable, Unknown };

// The source address the kernel would use for `dest`.
Source findSource(const Endpoint& dest, Endpoint& source) noexcept {
    const int fd = ::socket(dest.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    // A host without this address family cannot reach the address; other errors, such as running
    // out of descriptors, say nothing about it.
    if (fd < 0) return errno == EAFNOSUPPORT ? Source::Unreachable : Source::Unknown;
    int rc;
    do {
        // Connecting a datagram socket sends no packet: the kernel only picks a route and a source
        // address, which getsockname then reads.
        rc = ::connect(fd, &dest.Addr.Any, dest.size());
    } while (rc != 0 && errno == EINTR);
    Source found = Source::Unreachable;
    if (rc == 0) {
        socklen_t len = sizeof source.Addr;
        found = ::getsockname(fd, &source.Addr.Any, &len) == 0 ? Source::Found : Source::Unknown;
    }
    ::close(fd);
    return found;
}

// Whether `a` goes before `b`.
bool before(const Candidate& a, const Candidate& b) noexcept {
    // Rule 1: avoid unusable destinations.
    if (a.HasSource != b.HasSource) return a.HasSource;
    // Rule 2: prefer matching scope.
    const int scopeA = scopeOf(a.Dest), scopeB = scopeOf(b.Dest);
    // Past rule 1 both candidates have a source or both lack one. Without one, node-local scope
    // stands in, and label 1 in rule 5.
    const bool scopeMatchA = (a.HasSource ? scopeOf(a.Source) : kScopeNodeLocal) == scopeA;
    const bool scopeMatchB = (b.HasSource ? scopeOf(b.Source) : kScopeNodeLocal) == scopeB;
    if (scopeMatchA != scopeMatchB) return scopeMatchA;
    // Rule 5: prefer matching label (rules 3 and 4 need what the kernel does not tell).
    const bool labelMatchA = (a.HasSource ? labelOf(a.Source) : 1) == labelOf(a.Dest);
    const bool labelMatchB = (b.HasSource ? labelOf(b.Source) : 1) == labelOf(b.Dest);
    if (labelMatchA != labelMatchB) return labelMatchA;
    // Rule 6: prefer higher precedence.
    const int precedenceA = precedenceOf(a.Dest), precedenceB = precedenceOf(b.Dest);
    if (precedenceA != precedenceB) return precedenceA > precedenceB;
    // Rule 8: prefer smaller scope (rule 7 needs what the kernel does not tell).
    if (scopeA != scopeB) return scopeA < scopeB;
    // Rule 9: use the longest matching prefix, between IPv6 addresses.
    if (a.HasSource && b.HasSource && a.Dest.family() == AF_INET6 && b.Dest.family() == AF_INET6) {
        const int prefixA = commonPrefix(v6(a.Source), v6(a.Dest));
        const int prefixB = commonPrefix(v6(b.Source), v6(b.Dest));
        if (prefixA != prefixB) return prefixA > prefixB;
    }
    // Rule 10: otherwise leave the order as it was.
    return a.Order < b.Order;
}

}  // namespace

void orderByPreference(std::vector<Endpoint>& addresses) {
    if (addresses.size() < 2) return;
    std::vector<Candidate> candidates(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        Candidate& c = candidates[i];
        c.Dest = addresses[i];
        c.Order = static_cast<int>(i);
        const Source found = findSource(c.Dest, c.Source);
        // Only `candidates` has been filled so far, so returning here leaves the caller's list
        // untouched.
        if (found == Source::Unknown) return;
        c.HasSource = found == Source::Found;
    }
    std::sort(candidates.begin(), candidates.end(), before);
    for (size_t i = 0; i < addresses.size(); ++i) addresses[i] = candidates[i].Dest;
}

}  // namespace quelvane
