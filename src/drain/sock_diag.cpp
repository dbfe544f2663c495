/*
 * Asks the kernel over a netlink socket for TCP sockets, either as a filtered dump or as a look-up
 * of one connection, and turns the binary answers into DiagSocket records. Both kinds of request
 * take the next number from sequence_, send themselves, and read datagrams through receive into
 * buffer_, passing over what another process sent or an earlier request left behind. dumpTcp
 * repeats dumpOnce on a new socket while the dump comes back cut short. As a request and its
 * answer share one socket, counter and buffer, calls on one object must follow one another, not
 * overlap.
 */
#include "drain/sock_diag.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quelvane {
namespace {

// The kernel sends a dump in datagrams of 32 KiB at most; a larger one
// (never seen) grows the buffer and has the dump made again.
constexpr size_t kFirstBuffer = 64 * 1024;
// How many times a dump cut short is made again before the reading fails.
constexpr int kAttempts = 4;
// The kernel answers at once; a reply that does not come in this long would
// leave a waiter (and the generation it keeps running) waiting for ever.
constexpr timeval kAnswerTime{.tv_sec = 10, .tv_usec = 0};

std::string errorText(int err) { return std::strerror(err); }

// Used in error texts only; whatever is not AF_INET is named as AF_INET6.
std::string requestName(uint8_t family) {
    return family == AF_INET ? "SOCK_DIAG_BY_FAMILY AF_INET TCP" : "SOCK_DIAG_BY_FAMILY AF_INET6 TCP";
}

// A socket's record, with the attributes after it (`h` holds both).
DiagSocket fromMessage(const nlmsghdr* h) {
    // Reads a whole inet_diag_msg without checking the length, so callers compare nlmsg_len with
    // it first.
    inet_diag_msg m;
    std::memcpy(&m, NLMSG_DATA(h), sizeof m);
    DiagSocket s;
    s.Family = m.idiag_family;
    s.State = m.idiag_state;
    std::memcpy(s.Local.data(), m.id.idiag_src, sizeof m.id.idiag_src);
    std::memcpy(s.Remote.data(), m.id.idiag_dst, sizeof m.id.idiag_dst);
    // Ports become host order here while addresses stay in network order; findTcp turns the ports
    // back with htons.
    s.LocalPort = ntohs(m.id.idiag_sport);
    s.RemotePort = ntohs(m.id.idiag_dport);
    s.Inode = m.idiag_inode;
    s.Cookie = {m.id.idiag_cookie[0], m.id.idiag_cookie[1]};
    const auto* bytes = reinterpret_cast<const uint8_t*>(NLMSG_DATA(h));
    // Offsets count from the start of the payload. With a 72-byte record and one control group
    // attribute of 4 + 8 bytes, nlmsg_len is 100, end is 84, and the walk takes the attribute at
    // 72 and stops at 84.
    size_t at = NLMSG_ALIGN(sizeof m);
    const size_t end = h->nlmsg_len - NLMSG_HDRLEN;
    while (at + NLA_HDRLEN <= end) {
        nlattr a;
        std::memcpy(&a, bytes + at, sizeof a);
        // A length below the header's own would not move the walk forward (0 would loop for ever),
        // and one past the end would read beyond the message.
        if (a.nla_len < NLA_HDRLEN || at + a.nla_len > end) break;
        // The mask strips the flag bits that share the type field. Without this attribute Cgroup
        // keeps its 0.
        if ((a.nla_type & NLA_TYPE_MASK) == INET_DIAG_CGROUP_ID && a.nla_len >= NLA_HDRLEN + sizeof(uint64_t))
            std::memcpy(&s.Cgroup, bytes + at + NLA_HDRLEN, sizeof s.Cgroup);
        at += NLA_ALIGN(a.nla_len);
    }
    return s;
}

}  // namespace

std::expected<SockDiag, std::string> SockDiag::open() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::unexpected("socket AF_NETLINK NETLINK_SOCK_DIAG: " + errorText(errno));
    // Owned from here on, so that the error return below closes the descriptor.
    SockDiag diag(fd);
    // Makes a recvmsg that waits too long fail with EAGAIN, which dumpOnce reports as no answer.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerTime, sizeof kAnswerTime) != 0)
        return std::unexpected("setsockopt SO_RCVTIMEO: " + errorText(errno));
    return diag;
}

SockDiag::SockDiag(int fd) : fd_(fd), buffer_(kFirstBuffer) {}

// The -1 left behind keeps the source's destructor from closing the descriptor that now belongs
// here. The source has no buffer left either, so it can only be destroyed or assigned to.
SockDiag::SockDiag(SockDiag&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), sequence_(other.sequence_), buffer_(std::move(other.buffer_)) {}

SockDiag& SockDiag::operator=(SockDiag&& other) noexcept {
    // Without this test a self-assignment would close the descriptor it goes on to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        sequence_ = other.sequence_;
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

SockDiag::~SockDiag() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> SockDiag::dumpTcp(uint8_t family, uint32_t states, std::span<const uint8_t> filter,
                                                   std::vector<DiagSocket>& out) {
    // Entries the caller already had in `out` survive a repeat, so dumps of both families can be
    // gathered in one vector.
    const size_t before = out.size();
    // The first try counts too: with 4 attempts a dump is repeated three times at most.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) {
            // What was read of the dump cut short is dropped, and so is its
            // socket: the kernel may still be sending the rest of that dump
            // there, and a socket refuses a new dump while one runs.
            out.resize(before);
            auto fresh = open();
            if (!fresh) return std::unexpected(fresh.error());
            // Only the descriptors change places: `fresh` closes the old one as it goes out of
            // scope, while buffer_ keeps the size it has grown to and sequence_ keeps counting.
            std::swap(fd_, fresh->fd_);
        }
        auto outcome = dumpOnce(family, states, filter, out);
        // A failure other than a cut-short dump ends the call at once, without a repeat.
        if (!outcome) return std::unexpected(outcome.error());
        if (*outcome == Outcome::Complete) return {};
    }
    return std::unexpected(requestName(family) + ": dump cut short " + std::to_string(kAttempts) + " times in a row");
}

// One request and its answers up to NLMSG_DONE. CutShort when the kernel
// says the dump is not whole: a receive buffer overflowed (ENOBUFS), a
// datagram was larger than the buffer (which has grown since), or the
// sockets changed under the dump (NLM_F_DUMP_INTR).
std::expected<SockDiag::Outcome, std::string> SockDiag::dumpOnce(uint8_t family, uint32_t states,
                                                                 std::span<const uint8_t> filter,
                                                                 std::vector<DiagSocket>& out) {
    // Header, body and attribute header must lie without gaps, as they go out as one piece; the
    // static_assert below holds the layout to that.
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Body;
        nlattr Filter;
    } request{};
    // The message length includes the filter's padding, the attribute's own length does not. A
    // 22-byte filter would give programSize 24, two bytes of padding, nla_len 26 and nlmsg_len 76
    // + 24 = 100. Without a filter the attribute header is left out as well, and 72 bytes go out.
    const size_t programSize = NLA_ALIGN(filter.size());
    const size_t headSize = filter.empty() ? NLMSG_LENGTH(sizeof request.Body) : sizeof request;
    static_assert(sizeof request == NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN);
    request.Header.nlmsg_len = static_cast<uint32_t>(headSize + (filter.empty() ? 0 : programSize));
    request.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.Header.nlmsg_seq = ++sequence_;
    request.Body.sdiag_family = family;
    request.Body.sdiag_protocol = IPPROTO_TCP;
    request.Body.idiag_states = states;
    request.Filter.nla_type = INET_DIAG_REQ_BYTECODE;
    request.Filter.nla_len = static_cast<uint16_t>(NLA_HDRLEN + filter.size());

    static constexpr uint8_t kPadding[NLA_ALIGNTO] = {};
    // Gathers the filter from the caller's memory without copying it. iovec has no const pointer,
    // hence the casts; sendmsg only reads through them.
    iovec parts[3] = {
        {.iov_base = &request, .iov_len = headSize},
        {.iov_base = const_cast<uint8_t*>(filter.data()), .iov_len = filter.size()},
        {.iov_base = const_cast<uint8_t*>(kPadding), .iov_len = programSize - filter.size()},
    };
    // The port left at 0 addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    msghdr message{};
    message.msg_name = &kernel;
    message.msg_namelen = sizeof kernel;
    message.msg_iov = parts;
    message.msg_iovlen = filter.empty() ? 1 : 3;
    ssize_t sent;
    do sent = ::sendmsg(fd_, &message, 0);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) return std::unexpected("sendmsg " + requestName(family) + ": " + errorText(errno));
    if (static_cast<size_t>(sent) != request.Header.nlmsg_len)
        return std::unexpected("sendmsg " + requestName(family) + ": request sent in part");

    // Remembered until NLMSG_DONE, so that the dump is read to its end before it is judged.
    bool interrupted = false;
    for (;;) {
        bool fromKernel = false;
        // MSG_TRUNC makes the length the datagram's full one, which is how the size test below
        // notices a loss: 70000 bytes into a 65536-byte buffer return 70000, the buffer grows to
        // that, and the next attempt has room.
        const auto got = receive(MSG_TRUNC, fromKernel);
        if (!got) {
            if (got.error() == ENOBUFS) return Outcome::CutShort;
            if (got.error() == EAGAIN || got.error() == EWOULDBLOCK)
                return std::unexpected("recvmsg " + requestName(family) + ": no answer in " +
                                       std::to_string(kAnswerTime.tv_sec) + " s");
            return std::unexpected("recvmsg " + requestName(family) + ": " + errorText(got.error()));
        }
        if (*got == 0) return std::unexpected("recvmsg " + requestName(family) + ": the answer ended early");
        if (*got > buffer_.size()) {
            buffer_.resize(*got);
            return Outcome::CutShort;
        }
        if (!fromKernel) continue;

        // Signed, because NLMSG_NEXT subtracts each message's aligned length from it. Messages
        // that fill the datagram exactly leave 0; a remainder means a header or length that does
        // not fit, refused after the loop.
        int left = static_cast<int>(*got);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer_.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != sequence_) continue;  // the tail of an earlier request's answer
            if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
            if (h->nlmsg_type == NLMSG_DONE) {
                // The dump's own end status follows its header.
                int status = 0;
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof status)) std::memcpy(&status, NLMSG_DATA(h), sizeof status);
                // These two are passing conditions that a repeat may clear; other negative
                // statuses, such as that of an invalid filter, fail the call.
                if (status == -ENOBUFS || status == -EINTR) return Outcome::CutShort;
                if (status < 0) return std::unexpected(requestName(family) + ": " + errorText(-status));
                return interrupted ? Outcome::CutShort : Outcome::Complete;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                nlmsgerr err{};
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof err))
                    return std::unexpected(requestName(family) + ": an error answer too short to read");
                std::memcpy(&err, NLMSG_DATA(h), sizeof err);
                if (err.error == 0) continue;  // an acknowledgement, not asked for
                return std::unexpected(requestName(family) + ": " + errorText(-err.error));
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::unexpected(requestName(family) + ": a socket's answer too short to read");
            // Appended before the dump is known to be whole; dumpTcp cuts `out` back before a
            // repeat.
            out.push_back(fromMessage(h));
        }
        if (left != 0) return std::unexpected(requestName(family) + ": a malformed answer");
    }
}

// The error stays a number so that dumpOnce can tell ENOBUFS and EAGAIN from the rest. The headers
// are built anew on each turn because recvmsg writes into them.
std::expected<size_t, int> SockDiag::receive(int flags, bool& fromKernel) {
    for (;;) {
        sockaddr_nl from{};
        iovec into{.iov_base = buffer_.data(), .iov_len = buffer_.size()};
        msghdr reply{};
        reply.msg_name = &from;
        reply.msg_namelen = sizeof from;
        reply.msg_iov = &into;
        reply.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(fd_, &reply, flags);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(errno);
        // Netlink port 0 is the kernel's own; a process's socket has another number.
        fromKernel = from.nl_pid == 0;
        return static_cast<size_t>(got);
    }
}

// Sends one request without the dump flag and waits for either a record or an error carrying its
// sequence number. There is no NLMSG_DONE to wait for and no repeat: a receive error, the time-out
// included, fails the call.
std::expected<std::optional<DiagSocket>, std::string> SockDiag::findTcp(const DiagSocket& which, bool sameSocket) {
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Body;
    } request{};
    request.Header.nlmsg_len = sizeof request;
    request.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.Header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    request.Header.nlmsg_seq = ++sequence_;
    request.Body.sdiag_family = which.Family;
    request.Body.sdiag_protocol = IPPROTO_TCP;
    request.Body.idiag_states = ~0u;
    request.Body.id.idiag_sport = htons(which.LocalPort);
    request.Body.id.idiag_dport = htons(which.RemotePort);
    std::memcpy(request.Body.id.idiag_src, which.Local.data(), sizeof request.Body.id.idiag_src);
    std::memcpy(request.Body.id.idiag_dst, which.Remote.data(), sizeof request.Body.id.idiag_dst);
    if (sameSocket) {
        request.Body.id.idiag_cookie[0] = which.Cookie[0];
        request.Body.id.idiag_cookie[1] = which.Cookie[1];
    } else {
        // This value in both words tells the kernel not to compare cookies, so any socket on those
        // addresses and ports matches. With a real cookie, a later socket there is answered with
        // ESTALE, which becomes "none" below.
        request.Body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        request.Body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }
    const std::string name = "look-up of one " + requestName(which.Family) + " socket";
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do sent = ::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) return std::unexpected("sendto " + name + ": " + errorText(errno));
    for (;;) {
        bool fromKernel = false;
        // No MSG_TRUNC here: the length never exceeds the buffer, and a single record is far
        // smaller than its first 64 KiB.
        const auto got = receive(0, fromKernel);
        if (!got) return std::unexpected("recvmsg " + name + ": " + errorText(got.error()));
        if (!fromKernel) continue;
        int left = static_cast<int>(*got);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer_.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != sequence_) continue;  // the tail of an earlier request's answer
            if (h->nlmsg_type == NLMSG_ERROR) {
                nlmsgerr err{};
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof err)) return std::unexpected(name + ": an error answer too short");
                std::memcpy(&err, NLMSG_DATA(h), sizeof err);
                if (err.error == 0) continue;
                // Not there, or another socket on those addresses now.
                if (err.error == -ENOENT || err.error == -ESTALE) return std::nullopt;
                return std::unexpected(name + ": " + errorText(-err.error));
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::unexpected(name + ": answer too short");
            DiagSocket found = fromMessage(h);
            // With no connection of those addresses, the kernel's look-up
            // falls back to the listener of the port: not the one asked for.
            if (found.State == TCP_LISTEN) return std::nullopt;
            return found;
        }
    }
}

}  // namespace quelvane
