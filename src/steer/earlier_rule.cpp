#include "steer/earlier_rule.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace quelvane {
namespace {

using Value = rapidjson::Value;

// The chains earlier versions made, each named after the hook it sits on.
constexpr std::array<std::string_view, 2> kHooks = {"prerouting", "output"};

std::string_view textOf(const Value& v) {
    return v.IsString() ? std::string_view(v.GetString(), v.GetStringLength()) : std::string_view();
}

// Whether `v` is an object with each key of `required` and at most the keys
// of `optional` besides, none twice. nft never repeats a key; a repeated one
// could hide a second value behind the first that a lookup returns.
bool hasKeys(const Value& v, std::initializer_list<std::string_view> required,
             std::initializer_list<std::string_view> optional = {}) {
    if (!v.IsObject()) return false;
    std::size_t requiredSeen = 0;
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
        const auto name = textOf(m->name);
        for (auto later = m + 1; later != v.MemberEnd(); ++later)
            if (textOf(later->name) == name) return false;
        if (std::ranges::find(required, name) != required.end())
            ++requiredSeen;
        else if (std::ranges::find(optional, name) == optional.end())
            return false;
    }
    return requiredSeen == required.size();
}

// The value of `v`'s only key when that key is `key`: nft wraps each object
// and expression in one keyed by its kind.
const Value* only(const Value& v, const char* key) {
    if (!v.IsObject() || v.MemberCount() != 1 || textOf(v.MemberBegin()->name) != key) return nullptr;
    return &v.MemberBegin()->value;
}

bool isPort(const Value& v) { return v.IsUint() && v.GetUint() <= 65535; }

// A literal address of `family`. A set reference ("@name") or a host name is
// not something earlier versions wrote; an embedded NUL would end the text
// early for inet_pton and let trailing bytes pass.
bool isAddress(const Value& v, int family) {
    const auto text = textOf(v);
    if (text.empty() || text.find('\0') != std::string_view::npos) return false;
    unsigned char bytes[16];
    return ::inet_pton(family, std::string(text).c_str(), bytes) == 1;
}

bool isPayload(const Value& v, std::string_view protocol, std::string_view field) {
    const Value* p = only(v, "payload");
    return p && hasKeys(*p, {"protocol", "field"}) && textOf((*p)["protocol"]) == protocol &&
           textOf((*p)["field"]) == field;
}

// The body of `statement` when it is an equality match, else null.
const Value* equalityMatch(const Value& statement) {
    const Value* m = only(statement, "match");
    if (!m || !hasKeys(*m, {"op", "left", "right"}) || textOf((*m)["op"]) != "==") return nullptr;
    return m;
}

bool isAddressMatch(const Value& statement) {
    const Value* m = equalityMatch(statement);
    if (!m) return false;
    const Value& left = (*m)["left"];
    const Value& right = (*m)["right"];
    if (isPayload(left, "ip", "daddr")) return isAddress(right, AF_INET);
    if (isPayload(left, "ip6", "daddr")) return isAddress(right, AF_INET6);
    const Value* fib = only(left, "fib");
    if (!fib || !hasKeys(*fib, {"result", "flags"}) || textOf((*fib)["result"]) != "type") return false;
    const Value& flags = (*fib)["flags"];
    return flags.IsArray() && flags.Size() == 1 && textOf(flags[0]) == "daddr" && textOf(right) == "local";
}

bool isPortMatch(const Value& statement) {
    const Value* m = equalityMatch(statement);
    return m && isPayload((*m)["left"], "tcp", "dport") && isPort((*m)["right"]);
}

bool isAction(const Value& statement) {
    if (const Value* dnat = only(statement, "dnat")) {
        if (!hasKeys(*dnat, {"family", "addr", "port"}) || !isPort((*dnat)["port"])) return false;
        const auto family = textOf((*dnat)["family"]);
        const Value& addr = (*dnat)["addr"];
        return (family == "ip" && isAddress(addr, AF_INET)) || (family == "ip6" && isAddress(addr, AF_INET6));
    }
    const Value* redirect = only(statement, "redirect");
    return redirect && hasKeys(*redirect, {"port"}) && isPort((*redirect)["port"]);
}

bool isEarlierExpr(const Value& expr) {
    if (!expr.IsArray() || expr.Size() < 2 || expr.Size() > 3) return false;
    const auto n = expr.Size();
    if (n == 3 && !isAddressMatch(expr[0])) return false;
    return isPortMatch(expr[n - 2]) && isAction(expr[n - 1]);
}

bool inOurTable(const Value& object) {
    return textOf(object["family"]) == "inet" && textOf(object["table"]) == "quelvane";
}

// The index in kHooks of `name`, or kHooks.size() when it is none of them.
std::size_t hookIndex(std::string_view name) {
    return static_cast<std::size_t>(std::ranges::find(kHooks, name) - kHooks.begin());
}

// The index in kHooks of the earlier versions' chain that `chain` is, or
// kHooks.size() when it is not one of them.
std::size_t earlierChain(const Value& chain) {
    if (!hasKeys(chain, {"family", "table", "name", "type", "hook", "prio", "policy"}, {"handle"}) ||
        !inOurTable(chain))
        return kHooks.size();
    const auto name = textOf(chain["name"]);
    const Value& prio = chain["prio"];
    if (textOf(chain["type"]) != "nat" || textOf(chain["hook"]) != name || !prio.IsInt() || prio.GetInt() != -100 ||
        textOf(chain["policy"]) != "accept")
        return kHooks.size();
    return hookIndex(name);
}

// Compared as written: rapidjson's own equality ignores the order of keys,
// which nft never varies between two rules it prints alike.
std::string written(const Value& v) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    v.Accept(writer);
    return std::string(out.GetString(), out.GetSize());
}

}  // namespace

bool isEarlierVersionsTable(std::string_view json) {
    rapidjson::Document doc;
    // Iterative, so that deep nesting in text that is not nft's cannot
    // exhaust the stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
    if (doc.HasParseError()) return false;
    const Value* objects = only(doc, "nftables");
    if (!objects || !objects->IsArray()) return false;

    bool table = false;
    std::array<bool, kHooks.size()> chains{};
    std::array<const Value*, kHooks.size()> exprs{};
    for (const auto& object : objects->GetArray()) {
        if (!object.IsObject() || object.MemberCount() != 1) return false;
        const auto kind = textOf(object.MemberBegin()->name);
        const Value& body = object.MemberBegin()->value;
        if (kind == "metainfo") continue;
        if (kind == "table") {
            if (table || !hasKeys(body, {"family", "name"}, {"handle"}) || textOf(body["family"]) != "inet" ||
                textOf(body["name"]) != "quelvane")
                return false;
            table = true;
        } else if (kind == "chain") {
            const auto i = earlierChain(body);
            if (i == kHooks.size() || chains[i]) return false;
            chains[i] = true;
        } else if (kind == "rule") {
            if (!hasKeys(body, {"family", "table", "chain", "expr"}, {"handle"}) || !inOurTable(body)) return false;
            const auto i = hookIndex(textOf(body["chain"]));
            if (i == kHooks.size() || exprs[i] || !isEarlierExpr(body["expr"])) return false;
            exprs[i] = &body["expr"];
        } else {
            return false;
        }
    }
    return table && std::ranges::all_of(chains, [](bool c) { return c; }) &&
           std::ranges::all_of(exprs, [](const Value* e) { return e != nullptr; }) &&
           written(*exprs[0]) == written(*exprs[1]);
}

}  // namespace quelvane
