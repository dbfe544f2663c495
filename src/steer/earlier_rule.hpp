#pragma once
// Recognising the nftables table that earlier versions steered the public
// port with. A table of the same name may be an operator's own, and removing
// the steering must never delete that.
#include <string_view>

namespace quelvane {

// Whether `json` (what `nft -j list table inet quelvane` prints) is the table
// that earlier versions made, and nothing added to it: the table `inet
// quelvane` with exactly two nat chains, "prerouting" and "output", each
// hooked at its name with priority -100 and policy accept, each holding one
// rule, the same in both: an optional match of the destination address (ip
// daddr, ip6 daddr, or fib daddr type local), a match of one tcp destination
// port, then one dnat or redirect to a port. Anything else in the listing (a
// set, a map, a stateful object, another chain or rule, a comment, a flag, a
// counter in a rule) makes it someone else's, and so does text that is not
// such a listing (empty, malformed, cut short): false.
//
// Handles and the metainfo entry are not looked at: they differ between nft
// releases and between boots. nft 1.0.6 (Debian 12) leaves table and chain
// comments out of its JSON, so on such a host a comment there is not seen.
bool isEarlierVersionsTable(std::string_view json);

}  // namespace quelvane
