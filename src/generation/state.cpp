#include "generation/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/numbers.hpp"
#include "platform/state_file.hpp"

namespace quelvane {

namespace {

constexpr const char* kStateFile = "/state.json";
// The build before this one kept each number in a file of its own.
constexpr const char* kEarlierLast = "/last";
constexpr const char* kEarlierCurrent = "/current";
constexpr const char* kEarlierSteered = "/steered";

// A number from one of the earlier build's files; 0 where absent or not a
// number (an emptied file counts as none, as that build read it).
std::uint32_t earlierNumber(const std::string& path) {
    std::uint32_t n = 0;
    const auto line = readStateLine(path);
    return line && parseWhole(std::string_view(*line), n) ? n : 0;
}

DayTwoState readEarlierFiles(const std::string& runDir, bool handedOver) {
    DayTwoState state;
    state.Last = earlierNumber(runDir + kEarlierLast);
    state.Current = earlierNumber(runDir + kEarlierCurrent);
    state.Steered = earlierNumber(runDir + kEarlierSteered);
    state.HandedOver = handedOver;
    return state;
}

std::expected<std::optional<std::string>, std::string> readFile(const std::string& path) {
    const auto failed = [&](const char* what) {
        return std::unexpected(std::string(what) + " " + path + ": " +
                               std::error_code(errno, std::system_category()).message());
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    if (fd < 0) return failed("open");
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto r = failed("read");
            ::close(fd);
            return r;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// A file of the earlier build, written whole where `n` names a generation,
// or removed: that build reads an absent file as none.
std::expected<void, std::string> putEarlierNumber(const std::string& path, std::uint32_t n) {
    if (n != 0) return writeStateFile(path, std::to_string(n) + "\n");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected("remove " + path + ": " + std::error_code(errno, std::system_category()).message());
    return {};
}

}  // namespace

std::string encodeState(const DayTwoState& state) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    w.StartObject();
    w.Key("last");
    w.Uint(state.Last);
    w.Key("current");
    w.Uint(state.Current);
    w.Key("steered");
    w.Uint(state.Steered);
    w.Key("stopped");
    w.Bool(state.Stopped);
    if (state.HandedOver) {
        w.Key("handedOver");
        w.Bool(true);
    }
    w.EndObject();
    return std::string(out.GetString(), out.GetSize()) + "\n";
}

std::optional<DayTwoState> decodeState(std::string_view text) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
    DayTwoState state;
    const auto number = [&](const char* key, std::uint32_t& into) {
        const auto it = doc.FindMember(key);
        if (it == doc.MemberEnd()) return true;
        if (!it->value.IsUint()) return false;
        into = it->value.GetUint();
        return true;
    };
    const auto flag = [&](const char* key, bool& into) {
        const auto it = doc.FindMember(key);
        if (it == doc.MemberEnd()) return true;
        if (!it->value.IsBool()) return false;
        into = it->value.GetBool();
        return true;
    };
    if (!number("last", state.Last) || !number("current", state.Current) || !number("steered", state.Steered) ||
        !flag("stopped", state.Stopped) || !flag("handedOver", state.HandedOver))
        return std::nullopt;
    return state;
}

std::expected<DayTwoState, std::string> loadState(const std::string& runDir) {
    auto text = readFile(runDir + kStateFile);
    if (!text) return std::unexpected(text.error());
    const auto state = *text ? decodeState(**text) : std::nullopt;
    // Absent: a service that the build before this one started (or none).
    // Torn: nothing better is known; the generations' own units still keep
    // a number that runs from being given again (see owner.cpp).
    if (!state) return readEarlierFiles(runDir, false);
    if (state->HandedOver) return readEarlierFiles(runDir, true);
    return *state;
}

std::expected<void, std::string> storeState(const std::string& runDir, const DayTwoState& state) {
    if (state.HandedOver) {
        // The earlier build's files first: they are what its programs read.
        for (const auto& [file, n] : {std::pair{kEarlierLast, state.Last}, std::pair{kEarlierCurrent, state.Current},
                                      std::pair{kEarlierSteered, state.Steered}})
            if (auto r = putEarlierNumber(runDir + file, n); !r) return r;
        return writeStateFile(runDir + kStateFile, encodeState(state));
    }
    if (auto r = writeStateFile(runDir + kStateFile, encodeState(state)); !r) return r;
    for (const char* file : {kEarlierLast, kEarlierCurrent, kEarlierSteered})
        if (auto r = putEarlierNumber(runDir + file, 0); !r) return r;
    return {};
}

}  // namespace quelvane
