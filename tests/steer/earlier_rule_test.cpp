/*
 * Decides, on recorded nft JSON listings, whether isEarlierVersionsTable accepts exactly the
 * tables it should. Three listings serve as models, each with a nat chain for prerouting and one
 * for output, both at priority -100, and the same rule in each chain sending port 25565 to 40001.
 * The refused tables are mostly a model with one thing changed through edited(), so a wrong answer
 * points at that one difference. Everything works on text; no nft command is run and no firewall
 * state is touched.
 */
#include "steer/earlier_rule.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quelvane {
namespace {

// What nft 1.0.6 prints for the tables earlier versions made, split only
// between string literals.
constexpr std::string_view kIpv4 =
    R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}}, )"
    R"({"table": {"family": "inet", "name": "quelvane", "handle": 1}}, )"
    R"({"chain": {"family": "inet", "table": "quelvane", "name": "prerouting", "handle": 1, "type": "nat", )"
    R"("hook": "prerouting", "prio": -100, "policy": "accept"}}, )"
    R"({"chain": {"family": "inet", "table": "quelvane", "name": "output", "handle": 2, "type": "nat", )"
    R"("hook": "output", "prio": -100, "policy": "accept"}}, )"
    R"({"rule": {"family": "inet", "table": "quelvane", "chain": "prerouting", "handle": 3, "expr": [)"
    R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "192.0.2.10"}}, )"
    R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 25565}}, )"
    R"({"dnat": {"family": "ip", "addr": "192.0.2.10", "port": 40001}}]}}, )"
    R"({"rule": {"family": "inet", "table": "quelvane", "chain": "output", "handle": 4, "expr": [)"
    R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "192.0.2.10"}}, )"
    R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 25565}}, )"
    R"({"dnat": {"family": "ip", "addr": "192.0.2.10", "port": 40001}}]}}]})"
    "\n";

// Differs from kIpv4 in three places per rule: the matched protocol is ip6, the address is an IPv6
// one, and dnat names the family ip6. The table and its chains stay in the inet family, which
// holds rules for both protocols.
constexpr std::string_view kIpv6 =
    R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}}, )"
    R"({"table": {"family": "inet", "name": "quelvane", "handle": 1}}, )"
    R"({"chain": {"family": "inet", "table": "quelvane", "name": "prerouting", "handle": 1, "type": "nat", )"
    R"("hook": "prerouting", "prio": -100, "policy": "accept"}}, )"
    R"({"chain": {"family": "inet", "table": "quelvane", "name": "output", "handle": 2, "type": "nat", )"
    R"("hook": "output", "prio": -100, "policy": "accept"}}, )"
    R"({"rule": {"family": "inet", "table": "quelvane", "chain": "prerouting", "handle": 3, "expr": [)"
    R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "daddr"}}, "right": "2001:db8::10"}}, )"
    R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 25565}}, )"
    R"({"dnat": {"family": "ip6", "addr": "2001:db8::10", "port": 40001}}]}}, )"
    R"({"rule": {"family": "inet", "table": "quelvane", "chain": "output", "handle": 4, "expr": [)"
    R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "daddr"}}, "right": "2001:db8::10"}}, )"
    R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 25565}}, )"
    R"({"dnat": {"family": "ip6", "addr": "2001:db8::10", "port": 40001}}]}}]})"
    "\n";

// Here the rules match by address type instead of a fixed address: the fib lookup asks whether the
// destination is local to the machine. The action is a redirect, which carries just a port, since
// it sends the packet to the machine itself, where dnat has to name an address.
constexpr std::string_view kEveryLocalAddress =
    R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}}, )"
    R"({"table": {"family": "inet", "name": "quelvane", "handle": 1}}, )"
    R"({"chain": {"family": "inet", "table": "quelvane", "name": "prerouting", "handle": 1, "type": "nat", )"
    R"("hook": "prerouting", "prio": -100, "policy": "accept"}}, )"
    R"({"chain": {"family": "inet", "table": "quelvane", "name": "output", "handle": 2, "type": "nat", )"
    R"("hook": "output", "prio": -100, "policy": "accept"}}, )"
    R"({"rule": {"family": "inet", "table": "quelvane", "chain": "prerouting", "handle": 3, "expr": [)"
    R"({"match": {"op": "==", "left": {"fib": {"result": "type", "flags": ["daddr"]}}, "right": "local"}}, )"
    R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 25565}}, )"
    R"({"redirect": {"port": 40001}}]}}, )"
    R"({"rule": {"family": "inet", "table": "quelvane", "chain": "output", "handle": 4, "expr": [)"
    R"({"match": {"op": "==", "left": {"fib": {"result": "type", "flags": ["daddr"]}}, "right": "local"}}, )"
    R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 25565}}, )"
    R"({"redirect": {"port": 40001}}]}}]})"
    "\n";

// `text` with every occurrence of each `from` replaced by its `to`, in order.
// An edit that finds nothing fails the test, so that no row silently checks
// the unedited table.
std::string edited(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> edits) {
    std::string out(text);
    // Each edit works on the result of the one before, so their order can matter. In the row with
    // other handles, removing `, "handle": 1` has to come before 3 becomes 12: the other way
    // round, the removal would also hit the start of `, "handle": 12` and leave a stray 2.
    for (const auto& [from, to] : edits) {
        auto at = out.find(from);
        // ADD_FAILURE records the failure and goes on; an ASSERT macro would not compile in a
        // function that returns a value.
        if (at == std::string::npos) ADD_FAILURE() << "no " << from;
        // The search resumes behind the inserted text, so a replacement may contain what it
        // replaces. The added rule relies on this: its replacement ends with the very text
        // searched for, and searching again from `at` would insert rules without end.
        for (; at != std::string::npos; at = out.find(from, at + to.size())) out.replace(at, from.size(), to);
    }
    return out;
}

// The earlier forms are recognised in what nft prints, whatever the handles
// and metainfo; any addition or change of an operator's (objects and
// statements as nft printed them), and text that is no such listing, is not.
TEST(EarlierVersionsTable, OnlyExactlyWhatEarlierVersionsMade) {
    // Includes the trailing comma and space, so that deleting it leaves valid JSON. It occurs in
    // both rules and edited() removes both, which keeps the two rules equal, as an accepted table
    // needs.
    const std::string_view ipv4DaddrMatch =
        R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "192.0.2.10"}}, )";
    // Edits that hit both rules, such as saddr for daddr or the counter, keep the rules equal, so
    // the refusal has to come from the change itself. The row where the rules differ does the
    // opposite: its search text includes the closing brackets of the whole listing, so it changes
    // just the last rule and leaves ports 40001 and 40002 side by side. The filter row also swaps
    // dnat for accept, because nft allows dnat in nat chains only. The models end in a newline and
    // are accepted, so trailing whitespace is fine while a trailing "x" is not. The nested
    // brackets are well-formed JSON a million levels deep, which a parser recursing without a
    // limit would answer with a stack overflow instead of false.
    const struct {
        const char* Name;
        std::string Json;
        bool Want;
    } cases[] = {
        {"IPv4 address", std::string(kIpv4), true},
        {"IPv6 address", std::string(kIpv6), true},
        {"every local address", std::string(kEveryLocalAddress), true},
        {"another release's metainfo and handles",
         edited(kIpv4, {{R"("version": "1.0.6", "release_name": "Lester Gooch #5")",
                         R"("version": "1.1.3", "release_name": "Commodore Bullmoose #4")"},
                        {R"(, "handle": 1)", ""},
                        {R"("handle": 3)", R"("handle": 12)"}}),
         true},
        {"no address match", edited(kIpv4, {{ipv4DaddrMatch, ""}}), true},

        {"a rule added",
         edited(kIpv4,
                {{R"({"rule": {"family": "inet", "table": "quelvane", "chain": "output")",
                  R"({"rule": {"family": "inet", "table": "quelvane", "chain": "prerouting", "handle": 5, "expr": [)"
                  R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, )"
                  R"("right": "192.0.2.10"}}, )"
                  R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 25566}}, )"
                  R"({"dnat": {"family": "ip", "addr": "192.0.2.10", "port": 40002}}]}}, )"
                  R"({"rule": {"family": "inet", "table": "quelvane", "chain": "output")"}}),
         false},
        {"a chain added",
         edited(kIpv4, {{R"("policy": "accept"}}, {"rule")",
                         R"("policy": "accept"}}, )"
                         R"({"chain": {"family": "inet", "table": "quelvane", "name": "postrouting", "handle": 5, )"
                         R"("type": "nat", "hook": "postrouting", "prio": 100, "policy": "accept"}}, {"rule")"}}),
         false},
        {"filter chains",
         edited(kIpv4, {{R"("type": "nat")", R"("type": "filter")"},
                        {R"({"dnat": {"family": "ip", "addr": "192.0.2.10", "port": 40001}})", R"({"accept": null})"}}),
         false},
        {"another priority", edited(kIpv4, {{R"("hook": "output", "prio": -100)", R"("hook": "output", "prio": -99)"}}),
         false},
        {"the two rules differ",
         edited(kEveryLocalAddress, {{R"({"redirect": {"port": 40001}}]}}]})", R"({"redirect": {"port": 40002}}]}}]})"}}),
         false},
        {"a set",
         edited(kIpv4, {{R"("handle": 1}}, {"chain")",
                         R"("handle": 1}}, {"set": {"family": "inet", "name": "blocked", "table": "quelvane", )"
                         R"("type": "ipv4_addr", "handle": 5}}, {"chain")"}}),
         false},
        {"a comment on a rule", edited(kIpv4, {{R"("handle": 3, )", R"("handle": 3, "comment": "mine", )"}}), false},
        // nft 1.0.6 leaves chain comments out; later releases print them so
        {"a comment on a chain",
         edited(kIpv4, {{R"("name": "output", "handle": 2, )", R"("name": "output", "handle": 2, "comment": "mine", )"}}),
         false},
        {"a source address match", edited(kIpv4, {{R"("field": "daddr")", R"("field": "saddr")"}}), false},
        {"a counter in the rules",
         edited(kIpv4, {{R"({"dnat")", R"({"counter": {"packets": 0, "bytes": 0}}, {"dnat")"}}), false},
        {"empty table",
         R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", )"
         R"("json_schema_version": 1}}, {"table": {"family": "inet", "name": "quelvane", "handle": 1}}]})",
         false},

        {"cut short", std::string(kIpv4.substr(0, kIpv4.size() / 2)), false},
        {"trailing text", std::string(kIpv4) + "x", false},
        {"not a listing", R"({"nftables": {}})", false},
        {"deep nesting", std::string(1000000, '[') + std::string(1000000, ']'), false},
        {"empty", "", false},
    };
    // EXPECT rather than ASSERT, so one wrong answer does not hide the rows after it; the name
    // tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(isEarlierVersionsTable(c.Json), c.Want) << c.Name;
}

}  // namespace
}  // namespace quelvane
