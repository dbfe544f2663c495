// Fuzzes the handshake decision that the capture takes after every read, and
// the two field readers under it, on arbitrary bytes.
//
// Invariants:
//  - readVarInt and readString agree with a model written from the wire format
//    (value, next position, failure text), never report a position past the
//    buffer, and a failed string read gives no text;
//  - decodeHandshake agrees with the same model: the kind of step, the
//    address (a copy of bytes inside the buffer) or the exact failure text,
//    with the VarInt failure kept as the cause of a wrapped one;
//  - the capture decodes again from position 0 after each read, so every
//    prefix of the buffer is decoded as well: once a prefix gives an address,
//    every longer prefix gives the same one; a failure that more bytes cannot
//    change (a non-zero packet id, a VarInt that is too big) stays the same;
//  - a well-formed packet (its declared length covers the address) is not
//    taken before it is held in full, and is taken as soon as it is: the
//    capture never waits for bytes past the packet's declared end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "protocol/decode.hpp"
#include "protocol/fields.hpp"

namespace quelvane::fuzz {
namespace {

using Bytes = std::span<const uint8_t>;
using Kind = HandshakeStep::Kind;

// The wire format: up to five groups of seven bits, low group first, a set
// high bit meaning another byte follows; the 32 low bits of the sum are the
// two's complement value.
struct ModelVarInt {
    enum { Ok, End, TooBig } Is = Ok;
    int32_t Value = 0;
    size_t Next = 0;
};

ModelVarInt modelVarInt(Bytes b, size_t pos) {
    uint64_t sum = 0;
    for (size_t k = 0; k < 5; ++k) {
        if (pos + k >= b.size()) return {ModelVarInt::End, 0, pos + k};
        sum += uint64_t{b[pos + k] & 0x7fu} << (7 * k);
        if (b[pos + k] < 0x80) return {ModelVarInt::Ok, static_cast<int32_t>(static_cast<uint32_t>(sum)), pos + k + 1};
    }
    return {ModelVarInt::TooBig, 0, pos + 5};
}

std::string varIntText(const ModelVarInt& v) {
    return v.Is == ModelVarInt::End ? kVarIntUnexpectedEnd : kVarIntTooBig;
}

struct ModelStep {
    Kind Is = Kind::NeedMore;
    std::string Address;
    std::string Error;     // full text when Failed
    std::string Cause;     // root text when the failure wraps a VarInt failure
    size_t DeclaredEnd = 0;  // just past the packet, when its length was read
    size_t AddressEnd = 0;   // just past the address, when Done
};

ModelStep modelDecode(Bytes b) {
    ModelStep s;
    ModelVarInt length = modelVarInt(b, 0);
    if (length.Is != ModelVarInt::Ok) return s;
    int64_t end = static_cast<int64_t>(length.Next) + length.Value;
    s.DeclaredEnd = end < 0 ? 0 : static_cast<size_t>(end);
    if (static_cast<int64_t>(b.size()) < end) return s;

    ModelVarInt id = modelVarInt(b, length.Next);
    if (id.Is != ModelVarInt::Ok) {
        s.Is = Kind::Failed;
        s.Cause = varIntText(id);
        s.Error = "packet id: " + s.Cause;
        return s;
    }
    if (id.Value != 0) {
        s.Is = Kind::Failed;
        s.Error = "not handshake: pid=" + std::to_string(id.Value);
        return s;
    }
    ModelVarInt version = modelVarInt(b, id.Next);
    if (version.Is != ModelVarInt::Ok) {
        s.Is = Kind::Failed;
        s.Cause = varIntText(version);
        s.Error = "protocol version: " + s.Cause;
        return s;
    }
    ModelVarInt size = modelVarInt(b, version.Next);
    if (size.Is != ModelVarInt::Ok || size.Value < 0 || size.Next + static_cast<size_t>(size.Value) > b.size()) return s;
    s.Is = Kind::Done;
    s.Address.assign(reinterpret_cast<const char*>(b.data()) + size.Next, static_cast<size_t>(size.Value));
    s.AddressEnd = size.Next + static_cast<size_t>(size.Value);
    return s;
}

const char* kindName(Kind k) {
    return k == Kind::Done ? "Done" : k == Kind::Failed ? "Failed" : "NeedMore";
}

std::string describe(Bytes b) {
    return "buffer " + show(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void checkReaders(Bytes b, size_t pos) {
    ModelVarInt want = modelVarInt(b, pos);
    VarIntRead v = readVarInt(b, pos);
    // Messages are built only when a check fails.
    auto at = [&] { return describe(b) + " at " + std::to_string(pos); };
    FUZZ_CHECK(v.Next == want.Next, at() + ": next " + std::to_string(v.Next) + ", want " + std::to_string(want.Next));
    if (want.Is == ModelVarInt::Ok) {
        FUZZ_CHECK(!v.Err, at() + ": " + v.Err->Text);
        FUZZ_CHECK(v.Value == want.Value, at() + ": value " + std::to_string(v.Value) + ", want " + std::to_string(want.Value));
    } else {
        FUZZ_CHECK(v.Err && v.Err->Text == varIntText(want), at() + ": want " + varIntText(want));
        FUZZ_CHECK(v.Value == 0, at());
    }

    StringRead s = readString(b, pos);
    if (want.Is != ModelVarInt::Ok) {
        FUZZ_CHECK(s.Err && s.Err->Text == varIntText(want), at() + ": string read passes on " + varIntText(want));
        FUZZ_CHECK(s.Text.empty(), at());
        return;
    }
    if (want.Value < 0) {  // reads nothing past the length
        FUZZ_CHECK(s.Err && s.Text.empty() && s.Next == want.Next, at() + ": negative string length");
        return;
    }
    size_t end = want.Next + static_cast<size_t>(want.Value);
    if (end > b.size()) {
        FUZZ_CHECK(s.Err && s.Err->Text == kStringNotEnoughData, at() + ": want " + kStringNotEnoughData);
        FUZZ_CHECK(s.Text.empty() && s.Next == want.Next, at());
        return;
    }
    FUZZ_CHECK(!s.Err, at() + ": " + s.Err->Text);
    FUZZ_CHECK(s.Next == end && s.Next <= b.size(), at() + ": next " + std::to_string(s.Next));
    FUZZ_CHECK(s.Text.size() == static_cast<size_t>(want.Value) &&
                   std::memcmp(s.Text.data(), b.data() + want.Next, s.Text.size()) == 0,
               at() + ": text " + show(s.Text));
}

// Compares one decoding with the model and returns the model's step.
ModelStep checkDecode(Bytes b) {
    ModelStep want = modelDecode(b);
    HandshakeStep got = decodeHandshake(b);
    auto at = [&] { return describe(b); };
    FUZZ_CHECK(got.Is == want.Is, at() + ": " + kindName(got.Is) + ", want " + kindName(want.Is));
    switch (want.Is) {
        case Kind::NeedMore:
            FUZZ_CHECK(!got.Err && got.ServerAddress.empty(), at() + ": NeedMore with a result");
            break;
        case Kind::Done:
            FUZZ_CHECK(!got.Err, at() + ": Done with " + got.Err->Text);
            FUZZ_CHECK(got.ServerAddress == want.Address, at() + ": address " + show(got.ServerAddress) + ", want " + show(want.Address));
            FUZZ_CHECK(want.AddressEnd <= b.size(), at());
            break;
        case Kind::Failed:
            FUZZ_CHECK(got.Err, at() + ": Failed without an error");
            FUZZ_CHECK(got.ServerAddress.empty(), at() + ": Failed with an address");
            FUZZ_CHECK(got.Err->Text == want.Error, at() + ": error " + show(got.Err->Text) + ", want " + show(want.Error));
            if (want.Cause.empty()) {
                FUZZ_CHECK(!got.Err->Cause, at() + ": " + want.Error + " wraps nothing");
            } else {
                FUZZ_CHECK(got.Err->Cause && got.Err->root().Text == want.Cause, at() + ": cause of " + want.Error);
            }
            break;
    }
    return want;
}

bool settledByMoreBytes(const ModelStep& s) {
    return s.Is == Kind::Done || (s.Is == Kind::Failed && s.Cause != kVarIntUnexpectedEnd);
}

}  // namespace
}  // namespace quelvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quelvane::fuzz;
    Bytes whole(data, size);

    for (size_t pos = 0; pos <= size && pos < 12; ++pos) checkReaders(whole, pos);
    if (size > 12) checkReaders(whole, size - 1);
    checkReaders(whole, size + 1);

    ModelStep full = checkDecode(whole);

    // The prefixes the capture could have held after some read: all of them
    // for a short buffer, else those around the places where the answer changes.
    std::vector<size_t> cuts;
    if (size <= 64) {
        for (size_t n = 0; n < size; ++n) cuts.push_back(n);
    } else {
        for (size_t n = 0; n < 24; ++n) cuts.push_back(n);
        for (size_t k = 1; k < 8; ++k) cuts.push_back(size * k / 8);
        for (size_t at : {full.DeclaredEnd, full.AddressEnd, size - 1})
            for (size_t n = at > 2 ? at - 2 : 0; n <= at + 1 && n < size; ++n) cuts.push_back(n);
    }
    bool wellFormed = full.Is == Kind::Done && full.AddressEnd <= full.DeclaredEnd;
    for (size_t n : cuts) {
        Bytes part = whole.first(n);
        ModelStep step = checkDecode(part);
        auto at = [&] { return describe(part) + ", a prefix of " + describe(whole); };
        if (settledByMoreBytes(step)) {
            FUZZ_CHECK(full.Is == step.Is && full.Address == step.Address && full.Error == step.Error,
                       at() + ": more bytes changed a settled answer");
        }
        if (wellFormed) {
            Kind want = n < full.DeclaredEnd ? Kind::NeedMore : Kind::Done;
            FUZZ_CHECK(step.Is == want, at() + ": well-formed packet taken at the wrong length");
        }
    }
    return 0;
}
