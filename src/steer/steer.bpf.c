/* The socket-lookup program of the systemd host's service. The kernel runs it
 * for every new connection in the network namespace it is attached to, before
 * it looks for a listener itself:
 *
 *   - a TCP connection to the public address and port goes to the socket in
 *     steer_socket, the newest generation's listener; with none there (the
 *     generation is being restarted) it is refused, so that whoever binds
 *     the public port meanwhile never receives a player;
 *   - a TCP connection to an address in steer_closed, where a generation
 *     really listens, is refused: a draining generation gets no new player
 *     by any path, and nothing bypasses the switch. Only that address:
 *     another program's socket on the same port at another address is
 *     none of ours;
 *   - everything else is left to the kernel's own lookup.
 *
 * Nothing is translated or tracked: the accepted socket's local address is
 * the public one. */
#include <linux/bpf.h>
#include <linux/in.h>
#include <bpf/bpf_helpers.h>

#include "steer_maps.h"

#define AF_INET 2
#define AF_INET6 10

struct {
    __uint(type, BPF_MAP_TYPE_SOCKMAP);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} steer_socket SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct steer_public);
} steer_public SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, STEER_CLOSED_MAX);
    __type(key, struct steer_address);
    __type(value, __u32);
} steer_closed SEC(".maps");

static __always_inline int is_public(const struct bpf_sk_lookup *ctx, const struct steer_public *pub) {
    if (ctx->local_port != pub->port) return 0;
    switch (pub->match) {
    case STEER_ANY:
        return 1;
    case STEER_IP4:
        return ctx->family == AF_INET && ctx->local_ip4 == pub->ip4;
    case STEER_IP6:
        return ctx->family == AF_INET6 && ctx->local_ip6[0] == pub->ip6[0] && ctx->local_ip6[1] == pub->ip6[1] &&
               ctx->local_ip6[2] == pub->ip6[2] && ctx->local_ip6[3] == pub->ip6[3];
    default:
        return 0;
    }
}

/* Whether the connection's local address is a generation's listener: that
 * address itself, its family's wildcard, or the wildcard of both. */
static __always_inline int is_closed(const struct bpf_sk_lookup *ctx) {
    struct steer_address key = {.family = ctx->family, .port = ctx->local_port};
    if (ctx->family == AF_INET) {
        key.ip[0] = ctx->local_ip4;
    } else {
        key.ip[0] = ctx->local_ip6[0];
        key.ip[1] = ctx->local_ip6[1];
        key.ip[2] = ctx->local_ip6[2];
        key.ip[3] = ctx->local_ip6[3];
    }
    if (bpf_map_lookup_elem(&steer_closed, &key)) return 1;
    key.ip[0] = key.ip[1] = key.ip[2] = key.ip[3] = 0;
    if (bpf_map_lookup_elem(&steer_closed, &key)) return 1;
    key.family = 0;
    return bpf_map_lookup_elem(&steer_closed, &key) != 0;
}

SEC("sk_lookup")
int steer(struct bpf_sk_lookup *ctx) {
    if (ctx->protocol != IPPROTO_TCP) return SK_PASS;

    /* The public address first: an array lookup, which the verifier turns
     * into a plain load; the hash of closed listeners only for the rest. */
    __u32 zero = 0;
    const struct steer_public *pub = bpf_map_lookup_elem(&steer_public, &zero);
    if (!pub || !is_public(ctx, pub)) return is_closed(ctx) ? SK_DROP : SK_PASS;

    struct bpf_sock *sk = bpf_map_lookup_elem(&steer_socket, &zero);
    if (!sk) return SK_DROP;
    long err = bpf_sk_assign(ctx, sk, 0);
    bpf_sk_release(sk);
    return err ? SK_DROP : SK_PASS;
}

char LICENSE[] SEC("license") = "GPL";
