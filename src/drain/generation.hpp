#pragma once
// What a generation of a systemd host still relays, read from the kernel's
// socket diagnostics rather than /proc: the connections of the generation's
// control group, and the handshakes in progress that may still become its
// players. The kernel picks them out (see diag_filter.hpp), so a reading
// does not turn every connection of the network namespace into a line of
// text to be read and sorted out here.
//
// A connection steered to a generation's listener has the public address as
// its local address, whichever generation it went to; while its handshake
// is in progress it is only a request of the kernel's (SYN_RECV), of no
// group and no process. The steering changes at a reload, and this waiter
// starts right after: the requests to the public address at its start may
// be the old generation's, those that come later are the newer one's. So
// the ones of the start are waited for until they complete (a completed
// request is a connection in its listener's queue, of the listener's group,
// and counts as one) or go; later ones are not looked at.
//
// Each is waited for as the very request it was (its cookie), not as its
// addresses: once it has gone, a client trying again on the same ports is
// steered to the newer generation. And no longer than the kernel keeps a
// request whose client sends its SYN once (synAckLifetime): a client that
// keeps sending its SYN keeps its request in progress for as long as it
// does, since each SYN again puts off the request's next SYN-ACK time-out.
// A client that has not completed its handshake after all the SYN-ACK
// retries is no player; should it still complete after the generation has
// stopped, its connection is reset and it connects again, to the newer one.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "drain/connections.hpp"
#include "drain/public_address.hpp"
#include "drain/sock_diag.hpp"

namespace quelvane {

// Whether a socket of the generation's group is a connection it relays: one
// with a descriptor of its own, or one still waiting in a listener's queue
// (which has none yet). A socket that the process closed while its peer was
// not done (FIN_WAIT, LAST_ACK, CLOSING with no descriptor) is the kernel's
// alone: it ends by itself, whether or not the generation runs.
bool relayed(const DiagSocket& s);

// How long the kernel keeps a handshake in progress whose client sends its
// SYN once and never answers: its SYN-ACK sent and resent `retries` times
// (net.ipv4.tcp_synack_retries), the waits doubling from 1 s up to 120 s,
// then one last wait before it gives up. 63 s for the kernel's default of
// 5. The generation's listener sets neither TCP_SYNCNT nor TCP_DEFER_ACCEPT,
// which would change that count.
std::chrono::seconds synAckLifetime(unsigned retries);

// net.ipv4.tcp_synack_retries of the caller's network namespace, read from
// `path`; none where it cannot be read.
std::optional<unsigned> readSynAckRetries(const std::string& path = "/proc/sys/net/ipv4/tcp_synack_retries");

// Watches one generation: its group, found by the directory of the group in
// the cgroup file system, and the handshakes to its public address.
class GenerationWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Starts watching the group at `directory` and takes the handshakes in
    // progress to `publicAddr` now, to be waited for `handshakeLife` at
    // most (none: as long as each is in progress). A group that does not
    // exist (its generation has stopped) holds nothing then and afterwards.
    // Fails with a text when the group or the kernel's list cannot be read.
    static std::expected<GenerationWatch, std::string> start(const std::string& directory,
                                                             const PublicAddress& publicAddr,
                                                             std::optional<Clock::duration> handshakeLife);

    // What the generation holds now: of its connections at the start and
    // the handshakes then in progress, those still there, each looked up by
    // its addresses (a hash look-up in the kernel: the cost of a reading is
    // that of the generation's own connections, not of the host's). After
    // the switch no new player reaches the generation but by those
    // handshakes, which become connections on the same addresses (its own,
    // and from then on among its connections, where its group holds them).
    // Handshakes still in progress count in Open and Handshakes, not in
    // Players; none once their time is up. Running is whether its group
    // still exists (the same one: a group made again under the same name
    // is another generation's). Fails with a text.
    std::expected<Reading, std::string> read();

    // Whether the group existed when the watch started.
    bool existed() const { return id_.has_value(); }

    // How many handshakes of the start were still in progress when their
    // time was up, and were no longer waited for.
    size_t givenUp() const { return givenUp_; }

private:
    GenerationWatch() = default;
    std::expected<void, std::string> readHandshakes();

    std::string directory_;
    PublicAddress public_;
    std::optional<uint64_t> id_;  // none: the group did not exist at the start
    std::vector<uint8_t> ofGroup_, toPublic_;  // filters
    std::optional<SockDiag> diag_;
    std::vector<DiagSocket> listed_;  // reused from reading to reading
    std::vector<DiagSocket> held_;     // the generation's connections still there
    std::vector<DiagSocket> pending_;  // handshakes of the start still in progress
    std::optional<Clock::time_point> handshakesUntil_;
    size_t givenUp_ = 0;
};

}  // namespace quelvane
