#pragma once
// The listening socket and the accept loop.
#include <sys/socket.h>

#include <expected>
#include <string>

#include <memory>
#include <vector>

#include "forward/handler.hpp"
#include "platform/error.hpp"
#include "server/loops.hpp"

namespace quelvane {

// The address that a listener on host:port binds: a host name looked up
// (IPv4 first when it has both), a service name turned into its port, and
// for the wildcard hosts ("", 0.0.0.0 and ::) the IPv6 wildcard, which
// openListener makes dual-stack. Nothing is bound.
std::expected<sockaddr_storage, Error> listenAddress(const std::string& listen);

// Opens a non-blocking listening socket on host:port. The wildcard hosts
// ("", 0.0.0.0 and ::) listen dual-stack on every local address. The address
// can be reused at once after a restart, without port sharing; the backlog is
// the system's somaxconn, or 128 when it cannot be read. Accepted sockets
// inherit Nagle off and keep-alive 15 s/15 s/9 probes from the listener.
// The caller owns the returned descriptor.
std::expected<int, Error> openListener(const std::string& listen);

// Takes the address that openListener(listen) would listen on, for as long
// as the returned socket is open, so that nobody else's bind succeeds on any
// address that it covers (for a wildcard host, every local address of both
// families; for a specific address, that address and the wildcard), whatever
// options they set. The socket listens, which is what excludes every other
// bind: a socket that is only bound excludes the others only without address
// reuse, and then cannot be bound while connections that ended on the port
// are in TIME_WAIT. Whoever owns it must not serve what it accepts. The
// caller owns the returned descriptor.
std::expected<int, Error> holdAddress(const std::string& listen);

class Acceptor;
class Inbox;

// Accepting on every loop from `listenFd` (owned by the caller and never
// closed here), for as long as this object lives; it must be destroyed before
// the loops. Each loop has the listening socket in its own epoll set, and
// the kernel wakes one waiting loop per connection (EPOLLEXCLUSIVE). The loop
// that accepts a connection serves it, unless it already holds clearly more
// sockets than the least loaded loop, which then gets it. `shared` must
// outlive every connection.
//
// A failed accept is logged as "accept: ..." and retried on the loop's next
// turn; only an interrupted call or a connection aborted in the queue are
// retried silently. Out of descriptors or kernel memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM) it is not retried at once, as that would fail again at
// once, spinning the loop and flooding the log: the loop stops accepting
// until one of its descriptors is closed (a connection ends) or 100 ms have
// passed (for descriptors freed elsewhere), then tries again, and each try
// that fails logs its line. While the log cannot take more lines, a loop
// stops accepting too. Either way connections wait in the listen queue.
class Accepting {
public:
    // Fails (a start-up failure) when a loop cannot add the listening socket.
    static std::expected<std::unique_ptr<Accepting>, Error> start(int listenFd, Loops& loops, const Shared& shared);
    ~Accepting();

private:
    Accepting() = default;
    std::vector<std::unique_ptr<Inbox>> inboxes_;  // declared first: the acceptors pass connections to them
    std::vector<std::unique_ptr<Acceptor>> acceptors_;
};

}  // namespace quelvane
