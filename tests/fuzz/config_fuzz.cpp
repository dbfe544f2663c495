// Fuzzes configuration decoding on arbitrary bytes.
//
// Invariants:
//  - decodeConfig accepts exactly the texts that a second, independent reader
//    (a strict JSON grammar plus the key rules, below) accepts, and fills the
//    same Config: strict JSON syntax checked as a whole, one value and only
//    white space after it, no byte-order mark; keys matched exactly or else
//    under simple case folding (which maps only A-Z, the Kelvin sign and the
//    long s onto the ASCII letters of the key names); the last non-null value
//    wins; null routes empties the table, a null route is an empty route, a
//    later routes list replaces the earlier one; any other type is an error;
//  - a rejected text gives a message that names the line and column;
//  - a decoded Config written back as JSON decodes to the same Config, and so
//    does a noisier rendering of it (keys in other letter cases, nulls after
//    each value, unknown keys holding huge numbers and nested values).
//  The boolean "proxyProtocol" (top level and routes) follows the same rules.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "config/config.hpp"

namespace quelvane::fuzz {
namespace {

// ---- a small strict JSON reader --------------------------------------------

struct Json {
    enum Type { Null, Bool, Number, String, Array, Object } Is = Null;
    std::string Text;                                  // String, or Bool's "true" or "false"
    std::vector<Json> Items;        // Array items, or Object values
    std::vector<std::string> Keys;  // Object keys, in order, one per item
};

void putUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    // The one value of the text, or nothing when the text is not JSON.
    std::optional<Json> document() {
        Json v;
        space();
        if (!value(v)) return std::nullopt;
        space();
        if (i_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    bool value(Json& v) {
        if (at('{')) return object(v);
        if (at('[')) return array(v);
        if (at('"')) return v.Is = Json::String, string(v.Text);
        if (at('-') || digit()) return v.Is = Json::Number, number();
        if (word("true")) return v.Is = Json::Bool, v.Text = "true", true;
        if (word("false")) return v.Is = Json::Bool, v.Text = "false", true;
        if (word("null")) return v.Is = Json::Null, true;
        return false;
    }

    bool object(Json& v) {
        v.Is = Json::Object;
        ++i_;
        space();
        if (at('}')) return ++i_, true;
        for (;;) {
            v.Keys.emplace_back();
            v.Items.emplace_back();
            if (!at('"') || !string(v.Keys.back())) return false;
            space();
            if (!at(':')) return false;
            ++i_;
            space();
            if (!value(v.Items.back())) return false;
            space();
            if (at('}')) return ++i_, true;
            if (!at(',')) return false;
            ++i_;
            space();
        }
    }

    bool array(Json& v) {
        v.Is = Json::Array;
        ++i_;
        space();
        if (at(']')) return ++i_, true;
        for (;;) {
            v.Items.emplace_back();
            if (!value(v.Items.back())) return false;
            space();
            if (at(']')) return ++i_, true;
            if (!at(',')) return false;
            ++i_;
            space();
        }
    }

    bool number() {
        if (at('-')) ++i_;
        if (at('0')) {
            ++i_;
        } else {
            if (!digit()) return false;
            while (digit()) ++i_;
        }
        if (at('.')) {
            ++i_;
            if (!digit()) return false;
            while (digit()) ++i_;
        }
        if (at('e') || at('E')) {
            ++i_;
            if (at('+') || at('-')) ++i_;
            if (!digit()) return false;
            while (digit()) ++i_;
        }
        return true;
    }

    std::optional<uint32_t> hex4(size_t from) const {
        if (from + 4 > s_.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = from; k < from + 4; ++k) {
            char c = s_[k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<uint32_t>(d);
        }
        return v;
    }

    // Bytes other than controls pass as they are (no UTF-8 check). An unpaired
    // high surrogate escape reads as U+FFFD; an unpaired low one is encoded as
    // it stands, in three bytes.
    bool string(std::string& out) {
        ++i_;
        for (;;) {
            if (i_ >= s_.size()) return false;
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') return ++i_, true;
            if (c < 0x20) return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            if (i_ + 1 >= s_.size()) return false;
            char e = s_[i_ + 1];
            const char* plain = "\"\\/bfnrt";
            const char* means = "\"\\/\b\f\n\r\t";
            if (auto p = std::string_view(plain).find(e); p != std::string_view::npos) {
                out += means[p];
                i_ += 2;
                continue;
            }
            if (e != 'u') return false;
            auto cp = hex4(i_ + 2);
            if (!cp) return false;
            i_ += 6;
            if (*cp >= 0xd800 && *cp <= 0xdbff) {
                std::optional<uint32_t> low;
                if (s_.substr(i_, 2) == "\\u") low = hex4(i_ + 2);
                if (low && *low >= 0xdc00 && *low <= 0xdfff) {
                    putUtf8(out, 0x10000 + ((*cp - 0xd800) << 10) + (*low - 0xdc00));
                    i_ += 6;
                } else {
                    putUtf8(out, 0xfffd);
                }
                continue;
            }
            putUtf8(out, *cp);
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

// ---- the configuration rules on top of it ----------------------------------

// The key under simple case folding, or empty when it holds a code point that
// folds to nothing in ASCII: only A-Z, U+017F (long s) and U+212A (Kelvin)
// fold onto ASCII letters.
std::string foldToAscii(std::string_view key) {
    std::string out;
    for (size_t i = 0; i < key.size();) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ++i;
        } else if (key.substr(i, 2) == "\xc5\xbf") {
            out += 's';
            i += 2;
        } else if (key.substr(i, 3) == "\xe2\x84\xaa") {
            out += 'k';
            i += 3;
        } else {
            return {};
        }
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Index of the field the key names, or -1.
int fieldFor(std::string_view key, std::initializer_list<std::string_view> names) {
    int i = 0;
    for (auto n : names) {
        if (key == n) return i;
        ++i;
    }
    std::string folded = foldToAscii(key);
    i = 0;
    for (auto n : names) {
        if (!folded.empty() && folded == lower(n)) return i;
        ++i;
    }
    return -1;
}

// Sets a text field; false on a type error.
bool text(std::string& field, const Json& v) {
    if (v.Is == Json::String) field = v.Text;
    return v.Is == Json::String || v.Is == Json::Null;
}

// Sets a boolean field; false on a type error.
bool flag(bool& field, const Json& v) {
    if (v.Is == Json::Bool) field = v.Text == "true";
    return v.Is == Json::Bool || v.Is == Json::Null;
}

// The Config the rules give for a document, or nothing on a type error.
std::optional<Config> expectedConfig(const Json& doc) {
    Config c;
    if (doc.Is == Json::Null) return c;
    if (doc.Is != Json::Object) return std::nullopt;
    for (size_t m = 0; m < doc.Keys.size(); ++m) {
        const Json& v = doc.Items[m];
        switch (fieldFor(doc.Keys[m], {"listen", "routes", "default", "logLevel", "proxyProtocol"})) {
            case 0: if (!text(c.Listen, v)) return std::nullopt; break;
            case 2: if (!text(c.Default, v)) return std::nullopt; break;
            case 3: if (!text(c.LogLevel, v)) return std::nullopt; break;
            case 4: if (!flag(c.ProxyProtocol, v)) return std::nullopt; break;
            case 1:
                if (v.Is == Json::Null) {
                    c.Routes.clear();
                    break;
                }
                if (v.Is != Json::Array) return std::nullopt;
                c.Routes.clear();
                for (const auto& item : v.Items) {
                    Route r;
                    if (item.Is == Json::Object) {
                        for (size_t rm = 0; rm < item.Keys.size(); ++rm) {
                            const Json& rv = item.Items[rm];
                            int f = fieldFor(item.Keys[rm], {"serverAddress", "backend", "proxyProtocol"});
                            if (f == 0 && !text(r.ServerAddress, rv)) return std::nullopt;
                            if (f == 1 && !text(r.Backend, rv)) return std::nullopt;
                            if (f == 2 && !flag(r.ProxyProtocol, rv)) return std::nullopt;
                        }
                    } else if (item.Is != Json::Null) {
                        return std::nullopt;
                    }
                    c.Routes.push_back(std::move(r));
                }
                break;
            default: break;
        }
    }
    return c;
}

// ---- writing a Config back --------------------------------------------------

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[7];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

// Plain: one member per field in the usual spelling. Noisy: the same content
// with keys in capitals, each value followed by a null for the same field in
// another spelling, and unknown keys with values the config never uses.
std::string encode(const Config& c, bool noisy) {
    auto member = [&](std::string_view key, const std::string& value) {
        if (!noisy) return jsonString(key) + ":" + jsonString(value);
        std::string capitalised(key);
        capitalised[0] = static_cast<char>(capitalised[0] - 32);
        return jsonString(upper(key)) + ":" + jsonString(value) + ",\n  " + jsonString(capitalised) + ":null";
    };
    // A flag in the plain rendering only when set; the noisy one always names
    // it, as false when unset, then null in another spelling.
    auto flagMember = [&](std::string_view key, bool value) -> std::string {
        if (!noisy) return value ? "," + jsonString(key) + ":true" : "";
        return "," + jsonString(upper(key)) + (value ? ":true" : ":false") + ",\n  " + jsonString(key) + ":null";
    };
    std::string out = noisy ? "{ \"x\": [1e400, {\"listen\": 5}, -0.5E-999999999999],\n  " : "{";
    out += member("listen", c.Listen) + ",";
    out += noisy ? "\"ROUTES\":[" : "\"routes\":[";
    for (size_t i = 0; i < c.Routes.size(); ++i) {
        if (i) out += ",";
        out += "{" + member("serverAddress", c.Routes[i].ServerAddress) + "," + (noisy ? "\"weight\":{}," : "") +
               member("backend", c.Routes[i].Backend) + flagMember("proxyProtocol", c.Routes[i].ProxyProtocol) + "}";
    }
    out += "]," + member("default", c.Default) + "," + member("logLevel", c.LogLevel) +
           flagMember("proxyProtocol", c.ProxyProtocol) + "}";
    return out;
}

std::string describe(const Config& c) {
    std::string out = "listen=" + show(c.Listen) + " default=" + show(c.Default) + " logLevel=" + show(c.LogLevel) + " routes=[";
    for (const auto& r : c.Routes) out += show(r.ServerAddress) + "->" + show(r.Backend) + (r.ProxyProtocol ? "+proxy " : " ");
    return out + "]" + (c.ProxyProtocol ? " proxyProtocol" : "");
}

bool same(const Config& a, const Config& b) {
    return a.Listen == b.Listen && a.Default == b.Default && a.LogLevel == b.LogLevel && a.Routes == b.Routes &&
           a.ProxyProtocol == b.ProxyProtocol;
}

}  // namespace
}  // namespace quelvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quelvane;
    using namespace quelvane::fuzz;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    DecodeResult got = decodeConfig(text);
    std::optional<Json> doc = Reader(text).document();
    std::optional<Config> want = doc ? expectedConfig(*doc) : std::nullopt;
    auto at = [&] { return "text " + show(text); };

    if (!want) {
        FUZZ_CHECK(got.Err, at() + (doc ? ": a type error was accepted as " : ": invalid JSON was accepted as ") +
                                describe(got.Value));
        FUZZ_CHECK(got.Err->Text.rfind("line ", 0) == 0 && got.Err->Text.find(", column ") != std::string::npos,
                   at() + ": message without a position: " + got.Err->Text);
        return 0;
    }
    FUZZ_CHECK(!got.Err, at() + ": rejected: " + got.Err->Text + "; want " + describe(*want));
    FUZZ_CHECK(same(got.Value, *want), at() + ": got " + describe(got.Value) + "; want " + describe(*want));

    for (bool noisy : {false, true}) {
        std::string again = encode(got.Value, noisy);
        DecodeResult back = decodeConfig(again);
        FUZZ_CHECK(!back.Err, "re-encoded " + show(again) + ": " + back.Err->Text);
        FUZZ_CHECK(same(back.Value, got.Value), "re-encoded " + show(again) + ": got " + describe(back.Value) +
                                                    "; want " + describe(got.Value));
    }
    return 0;
}
