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

/* Pinned names, under the folder of the bpf file system that the helper uses. */
#define STEER_PROGRAM "steer"
#define STEER_LINK "link"
#define STEER_MAP_SOCKET "steer_socket"   /* SOCKMAP, key 0: the newest generation's listener */
#define STEER_MAP_PUBLIC "steer_public"   /* ARRAY, key 0: struct steer_public */
#define STEER_MAP_PRIVATE "steer_private" /* HASH, port -> generation: ports no one reaches directly */
#define STEER_PRIVATE_MAX 256

#endif
