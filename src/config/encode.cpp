/*
 * Streams a Config into a single line of compact JSON with its members in a fixed order. The
 * helpers write a key and its value together, which keeps the alternation that the writer needs
 * inside an object. Empty texts are still written.
 */
#include "config/encode.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace quelvane {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void text(Writer& w, const char* key, const std::string& value) {
    w.Key(key);
    // The explicit length keeps a value with an embedded NUL byte whole; without it the writer
    // would stop at that byte.
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// Written only when set, so that a file without the key encodes as before.
void flag(Writer& w, const char* key, bool value) {
    if (!value) return;
    w.Key(key);
    w.Bool(true);
}

}  // namespace

std::string encodeConfig(const Config& config) {
    rapidjson::StringBuffer out;
    Writer w(out);
    w.StartObject();
    text(w, "listen", config.Listen);
    w.Key("routes");
    w.StartArray();
    for (const auto& r : config.Routes) {
        w.StartObject();
        text(w, "serverAddress", r.ServerAddress);
        text(w, "backend", r.Backend);
        flag(w, "proxyProtocol", r.ProxyProtocol);
        w.EndObject();
    }
    w.EndArray();
    text(w, "default", config.Default);
    text(w, "logLevel", config.LogLevel);
    flag(w, "proxyProtocol", config.ProxyProtocol);
    w.EndObject();
    return std::string(out.GetString(), out.GetSize()) + "\n";
}

}  // namespace quelvane
