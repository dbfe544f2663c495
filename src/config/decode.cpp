// Configuration decoding on RapidJSON's event reader. The reader shows every
// member in file order, duplicates included, which the "last non-null value
// wins" rule needs; a DOM would hide repeated keys.
#include <cstring>
#include <string>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <utf8proc.h>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/keys.hpp"
#include "config/lenient.hpp"
#include "config/parse_hints.hpp"

namespace quelvane {
namespace {

enum class Field { None, Listen, Routes, Default, LogLevel, ServerAddress, Backend, ProxyProtocol };

// Iterative parsing keeps deeply nested input from using up the call stack. Numbers arrive as text
// in RawNumber, so one callback covers every numeric type.
constexpr unsigned kReaderFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

struct FieldName {
    std::string_view Key;
    Field Id;
};
constexpr FieldName kTopFields[] = {{"listen", Field::Listen},
                                    {"routes", Field::Routes},
                                    {"default", Field::Default},
                                    {"logLevel", Field::LogLevel},
                                    {"proxyProtocol", Field::ProxyProtocol}};
constexpr FieldName kRouteFields[] = {
    {"serverAddress", Field::ServerAddress}, {"backend", Field::Backend}, {"proxyProtocol", Field::ProxyProtocol}};

template <size_t N>
Field lookupField(std::string_view key, const FieldName (&fields)[N]) {
    // The whole table is tried for an exact match first, so a looser match on an earlier entry
    // cannot take a key that spells a later one exactly.
    for (const auto& f : fields)
        if (key == f.Key) return f.Id;
    for (const auto& f : fields)
        if (keyFoldEquals(key, f.Key)) return f.Id;
    return Field::None;
}

// Where the reader stands: which value the next event belongs to.
enum class Place { Root, TopObject, TopValue, RoutesArray, RouteObject, RouteValue, Done };

class ConfigHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ConfigHandler> {
public:
    explicit ConfigHandler(const rapidjson::MemoryStream& stream) : stream_(stream) {}

    Config config;
    std::optional<size_t> typeErrorOffset;
    std::string typeError;
    struct Ignored {
        std::string Key;
        size_t Offset;
        bool InRoute;
    };
    std::vector<Ignored> ignored;  // keys that name no field, in file order

    bool Null() { return scalar("null", true, {}); }
    bool Bool(bool b) { return scalar("boolean", false, {}, b); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar("number", false, {}); }
    bool String(const char* s, rapidjson::SizeType n, bool) { return scalar("string", false, std::string_view(s, n)); }

    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (skipDepth_ > 0) return true;
        std::string_view key(s, n);
        if (place_ == Place::TopObject) {
            field_ = lookupField(key, kTopFields);
            place_ = Place::TopValue;
        } else if (place_ == Place::RouteObject) {
            field_ = lookupField(key, kRouteFields);
            place_ = Place::RouteValue;
        }
        if (field_ == Field::None) ignored.push_back({std::string(key), keyStart(), place_ == Place::RouteValue});
        return true;
    }

    bool StartObject() {
        // Inside a skipped value only the depth matters; the matching end event takes it down
        // again.
        if (skipDepth_ > 0) return ++skipDepth_, true;
        switch (place_) {
            case Place::Root: place_ = Place::TopObject; return true;
            case Place::RoutesArray:
                // The route is added when its object opens, so routeText can write to the last
                // element. An object without members still leaves an empty route.
                config.Routes.emplace_back();
                place_ = Place::RouteObject;
                return true;
            default: return startSkipped("object");
        }
    }
    bool EndObject(rapidjson::SizeType) {
        if (skipDepth_ > 0) return endSkipped();
        // Only a route or the top-level object can end here; skipped objects have returned
        // already.
        place_ = place_ == Place::RouteObject ? Place::RoutesArray : Place::Done;
        return true;
    }
    bool StartArray() {
        if (skipDepth_ > 0) return ++skipDepth_, true;
        if (place_ == Place::TopValue && field_ == Field::Routes) {
            config.Routes.clear();  // a later "routes" list replaces an earlier one
            place_ = Place::RoutesArray;
            return true;
        }
        return startSkipped("array");
    }
    bool EndArray(rapidjson::SizeType) {
        if (skipDepth_ > 0) return endSkipped();
        // The only array that is not skipped is the "routes" list, so its end leads back to the
        // top-level object.
        place_ = Place::TopObject;
        return true;
    }

private:
    // The offset of the opening quote of the key just read: the reader stands
    // after its closing quote, and inside a JSON string every quote that is
    // not the closing one follows an odd run of backslashes.
    size_t keyStart() const {
        const char* text = stream_.begin_;
        size_t i = stream_.Tell() - 1;
        while (i > 0) {
            --i;
            if (text[i] != '"') continue;
            size_t slashes = 0;
            while (i > slashes && text[i - 1 - slashes] == '\\') ++slashes;
            if (slashes % 2 == 0) break;
        }
        return i;
    }

    // A scalar value (or null) for whatever the current place expects.
    bool scalar(const char* kind, bool isNull, std::string_view text, bool flag = false) {
        if (skipDepth_ > 0) return true;
        switch (place_) {
            case Place::Root:
                if (!isNull) typeMismatch(kind, "the top-level value", "an object or null");
                place_ = Place::Done;
                return true;
            case Place::TopValue:
                place_ = Place::TopObject;
                if (field_ == Field::Routes) {
                    if (isNull) config.Routes.clear();
                    else typeMismatch(kind, "\"routes\"", "an array or null");
                    return true;
                }
                if (field_ == Field::ProxyProtocol) setFlag(config.ProxyProtocol, isNull, kind, flag);
                else setText(topText(), isNull, kind, text);
                return true;
            case Place::RoutesArray:
                if (isNull) config.Routes.emplace_back();
                else typeMismatch(kind, "a route", "an object or null");
                return true;
            case Place::RouteValue:
                place_ = Place::RouteObject;
                if (field_ == Field::ProxyProtocol) setFlag(config.Routes.back().ProxyProtocol, isNull, kind, flag);
                else setText(routeText(), isNull, kind, text);
                return true;
            default: return true;
        }
    }

    std::string* topText() {
        switch (field_) {
            case Field::Listen: return &config.Listen;
            case Field::Default: return &config.Default;
            case Field::LogLevel: return &config.LogLevel;
            default: return nullptr;
        }
    }
    std::string* routeText() {
        switch (field_) {
            // The list cannot be empty here: RouteValue is reached only after StartObject has
            // added a route.
            case Field::ServerAddress: return &config.Routes.back().ServerAddress;
            case Field::Backend: return &config.Routes.back().Backend;
            default: return nullptr;
        }
    }

    // Null leaves the field as it was; a later non-null value replaces it.
    void setText(std::string* target, bool isNull, const char* kind, std::string_view text) {
        // A missing target is an unknown key, whose value may be of any type.
        if (!target || isNull) return;
        if (std::strcmp(kind, "string") != 0) {
            typeMismatch(kind, fmt::format("\"{}\"", fieldKey()), "a string or null");
            return;
        }
        target->assign(text);
    }

    // The same rule for a boolean field.
    void setFlag(bool& target, bool isNull, const char* kind, bool value) {
        if (isNull) return;
        if (std::strcmp(kind, "boolean") != 0) {
            typeMismatch(kind, fmt::format("\"{}\"", fieldKey()), "a boolean or null");
            return;
        }
        target = value;
    }

    std::string_view fieldKey() const {
        // Finds the table's spelling for the message, which may differ from the one in the file.
        for (const auto& f : kTopFields)
            if (f.Id == field_) return f.Key;
        for (const auto& f : kRouteFields)
            if (f.Id == field_) return f.Key;
        return "";
    }

    // An object or array where the field wants something else (or nothing).
    bool startSkipped(const char* kind) {
        bool known = (place_ == Place::TopValue && field_ != Field::None) || place_ == Place::RoutesArray ||
                     (place_ == Place::RouteValue && field_ != Field::None);
        if (place_ == Place::Root) {
            typeMismatch(kind, "the top-level value", "an object or null");
            place_ = Place::Done;
        } else if (known) {
            if (place_ == Place::RoutesArray) typeMismatch(kind, "a route", "an object or null");
            else if (field_ == Field::Routes) typeMismatch(kind, "\"routes\"", "an array or null");
            else typeMismatch(kind, fmt::format("\"{}\"", fieldKey()),
                              field_ == Field::ProxyProtocol ? "a boolean or null" : "a string or null");
        }
        skipDepth_ = 1;
        return true;
    }
    bool endSkipped() {
        if (--skipDepth_ == 0) {
            if (place_ == Place::TopValue) place_ = Place::TopObject;
            else if (place_ == Place::RouteValue) place_ = Place::RouteObject;
        }
        return true;
    }

    void typeMismatch(std::string_view got, std::string_view what, std::string_view want) {
        if (typeErrorOffset) return;  // the first one is reported
        // The reader has already consumed the value or its opening bracket, so the offset lies
        // just past it: in {"listen":5} it is 11, reported as column 12.
        typeErrorOffset = stream_.Tell();
        // Picks the article from the first letter: "an object", but "a number". got must not be
        // empty.
        bool vowel = std::string_view("aeiou").find(got[0]) != std::string_view::npos;
        typeError = fmt::format("{} must be {}, not {} {}", what, want, vowel ? "an" : "a", got);
    }

    // Must be the very stream the reader consumes, and must outlive the handler, since Tell gives
    // the error position.
    const rapidjson::MemoryStream& stream_;
    Place place_ = Place::Root;
    Field field_ = Field::None;
    int skipDepth_ = 0;
};

std::string where(std::string_view text, size_t offset) {
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < offset && i < text.size(); ++i)
        if (text[i] == '\n') ++line, lineStart = i + 1;
    return fmt::format("line {}, column {}", line, offset - lineStart + 1);
}

// Makes the library's sentence fit after the position prefix: "Invalid value." becomes "invalid
// value".
std::string readerMessage(rapidjson::ParseErrorCode code) {
    std::string m = rapidjson::GetParseError_En(code);
    if (!m.empty() && m.back() == '.') m.pop_back();
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
    return m;
}

struct Pass {
    rapidjson::ParseResult Result;
    size_t End = 0;  // where the reader stopped
    DecodeResult Decoded;
};

Pass runReader(std::string_view json) {
    rapidjson::MemoryStream stream(json.data(), json.size());
    ConfigHandler handler(stream);
    rapidjson::Reader reader;
    Pass pass;
    pass.Result = reader.Parse<kReaderFlags>(stream, handler);
    pass.End = stream.Tell();
    pass.Decoded.Value = std::move(handler.config);
    // Offsets grow in file order: one sweep finds every line and column. A
    // file that does not load has none to report.
    size_t line = 1, lineStart = 0, at = 0;
    if (!handler.typeErrorOffset) {
        for (auto& k : handler.ignored) {
            for (; at < k.Offset; ++at)
                if (json[at] == '\n') ++line, lineStart = at + 1;
            pass.Decoded.Ignored.push_back({std::move(k.Key), line, k.Offset - lineStart + 1, k.InRoute});
        }
    }
    if (handler.typeErrorOffset)
        pass.Decoded.Err = makeError(fmt::format("{}: {}", where(json, *handler.typeErrorOffset), handler.typeError));
    return pass;
}

}  // namespace

DecodeResult decodeConfig(std::string_view json) {
    Pass pass = runReader(json);
    // The reader rejects two kinds of valid JSON: numbers beyond the range of
    // a double and unpaired UTF-16 escapes. Rewrite them in place, keeping
    // every offset, and read once more.
    std::string rewritten;
    if (pass.Result.IsError() && isLenientCase(pass.Result.Code())) {
        rewritten = rewriteForReader(json, pass.Result.Offset());
        json = rewritten;
        pass = runReader(json);
    }
    if (pass.Result.IsError()) {
        DecodeResult r;
        r.Err = makeError(fmt::format("{}: {}", where(json, pass.Result.Offset()),
                                      explainParseError(json, pass.Result.Offset(), pass.Result.Code(),
                                                        readerMessage(pass.Result.Code()))));
        return r;
    }
    // The reader stops at a NUL byte as if the text had ended there.
    if (pass.End != json.size()) {
        DecodeResult r;
        r.Err = makeError(fmt::format("{}: unexpected data after the top-level value", where(json, pass.End)));
        return r;
    }
    return std::move(pass.Decoded);
}

std::vector<std::string_view> knownKeys(bool inRoute) {
    std::vector<std::string_view> keys;
    if (inRoute)
        for (const auto& f : kRouteFields) keys.push_back(f.Key);
    else
        for (const auto& f : kTopFields) keys.push_back(f.Key);
    return keys;
}

void applyDefaults(Config& config) {
    // An explicit "" is treated like a missing "listen".
    if (config.Listen.empty()) config.Listen = defaultListen;
}

bool debugEnabled(const Config& config) { return config.LogLevel == "debug"; }

std::vector<std::string> summaryLines(const Config& config) {
    std::vector<std::string> lines;
    lines.reserve(config.Routes.size() + 3);
    lines.push_back(fmt::format("quelvane starting on {}", config.Listen));
    lines.push_back("routes:");
    // A backend that gets the PROXY protocol header says so; a route without
    // a backend leaves its clients to the default's choice.
    constexpr std::string_view marked = " (proxy protocol)";
    for (const auto& r : config.Routes)
        lines.push_back(fmt::format("  {} -> {}{}", r.ServerAddress, r.Backend,
                                    r.ProxyProtocol && !r.Backend.empty() ? marked : ""));
    if (!config.Default.empty())
        lines.push_back(fmt::format("  (default) -> {}{}", config.Default, config.ProxyProtocol ? marked : ""));
    return lines;
}

}  // namespace quelvane
