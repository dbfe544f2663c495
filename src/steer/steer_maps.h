/* What the socket-lookup program and the root helper that feeds it share:
 * the maps' layout. Plain C, for both the BPF target and the C++ helper. */
#ifndef QUELVANE_STEER_MAPS_H
#define QUELVANE_STEER_MAPS_H

#include <linux/types.h>

/* Which new connections the public address takes. */
enum steer_match {
    STEER_NOTHING = 0, /* no public address yet */
    STEER_ANY = 1,     /* every local address, IPv4 and IPv6 */
    STEER_IP4 = 2,     /* ip4 only */
    STEER_IP6 = 3,     /* ip6 only */
};

struct steer_public {
    __u32 port;   /* host byte order, as the lookup gives it */
    __u32 match;  /* enum steer_match */
    __u32 ip4;    /* network byte order */
    __u32 ip6[4]; /* network byte order */
};

/* Where a generation's own listener is bound, which no connection reaches
 * directly. A listener on a wildcard address has family 0 (every address of
 * both families, as a dual-stack listener takes them) or its family with
 * the address all zeros (every address of that family). */
struct steer_address {
    __u32 family; /* AF_INET, AF_INET6, or 0 */
    __u32 port;   /* host byte order */
    __u32 ip[4];  /* network byte order; IPv4 in ip[0], the rest zero */
};

/* Pinned names, under the folder of the bpf file system that the helper uses.
 * A map whose layout changes gets a new name: an upgrade then loads the new
 * program beside the maps it can reuse, fills the new ones, and swaps the
 * program on the pinned link. */
#define STEER_PROGRAM "steer"
#define STEER_LINK "link"
#define STEER_MAP_SOCKET "steer_socket" /* SOCKMAP, key 0: the newest generation's listener */
#define STEER_MAP_PUBLIC "steer_public" /* ARRAY, key 0: struct steer_public */
#define STEER_MAP_CLOSED "steer_closed" /* HASH, struct steer_address -> generation */
#define STEER_CLOSED_MAX 256            /* generations' listeners at once */
/* The earlier layout's map of closed listeners: port (__u32) -> generation. */
#define STEER_MAP_EARLIER_PRIVATE "steer_private"

#endif
