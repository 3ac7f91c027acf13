// Any bytes: the unpacker returns a value or fails with one of its documented
// errors. A value packs (shortest forms) into bytes that unpack to the same
// tree, and packing that tree again gives the same bytes. The decoder without
// a tree (the one that measures values) agrees with it on every input: the
// same error, or the same end of the value. The stream's length scan, fed the
// bytes in pieces, finds the same end, waits where the decoder runs out, and
// refuses where it meets an unknown tag.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>

#include "fuzz_support.hpp"
#include "velm/byte_buffer.hpp"
#include "velm/msgpack/decoder.hpp"
#include "velm/msgpack/packer.hpp"
#include "velm/msgpack/unpacker.hpp"
#include "velm/msgpack/value.hpp"
#include "velm/msgpack/wire.hpp"
#include "velm/nesting.hpp"

namespace {

using Velm::MsgPack::MsgPackValue;

bool is_unknown_tag(std::string_view message) {
    // The bytes outside the accepted set: C1, C7 to CA, D4 to D8.
    static constexpr std::string_view UNKNOWN[] = {"0xC1", "0xC7", "0xC8", "0xC9", "0xCA", "0xD4",
                                                   "0xD5", "0xD6", "0xD7", "0xD8"};
    for (const std::string_view tag : UNKNOWN) {
        if (message == std::string("Unknown tag: ") + std::string(tag)) return true;
    }
    return false;
}

void check_documented(const std::exception& e) {
    const std::string_view message = e.what();
    if (dynamic_cast<const Velm::NestingError*>(&e) != nullptr) return;
    // A map key that is not a string.
    if (dynamic_cast<const std::bad_variant_access*>(&e) != nullptr) return;
    if (typeid(e) == typeid(Velm::BufferOverflow)) {
        for (const char* kind : {"byte", "uint16", "uint32", "uint64", "string", "bytes"}) {
            if (message == std::string("Buffer overflow reading ") + kind) return;
        }
    }
    if (typeid(e) == typeid(std::runtime_error) && is_unknown_tag(message)) return;
    fuzz::undocumented(e);
}

// Integers compare by value: which alternative holds a number depends on the
// wire form, and the packer picks the shortest form for either.
bool same_value(const MsgPackValue& a, const MsgPackValue& b) {
    const auto as_int = [](const MsgPackValue& v, bool& is_int, bool& negative, std::uint64_t& magnitude) {
        if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
            is_int = true;
            negative = *i < 0;
            magnitude = static_cast<std::uint64_t>(*i);
        } else if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
            is_int = true;
            negative = false;
            magnitude = *u;
        }
    };
    bool ai = false, bi = false, an = false, bn = false;
    std::uint64_t am = 0, bm = 0;
    as_int(a, ai, an, am);
    as_int(b, bi, bn, bm);
    if (ai || bi) return ai && bi && an == bn && am == bm;
    if (a.data.index() != b.data.index()) return false;
    if (const auto* d = std::get_if<double>(&a.data)) return fuzz::same_bits(*d, std::get<double>(b.data));
    if (const auto* arr = std::get_if<Velm::MsgPack::MsgPackArray>(&a.data)) {
        const auto& other = std::get<Velm::MsgPack::MsgPackArray>(b.data);
        if (arr->size() != other.size()) return false;
        for (std::size_t i = 0; i < arr->size(); ++i) {
            if (!same_value((*arr)[i], other[i])) return false;
        }
        return true;
    }
    if (const auto* map = std::get_if<Velm::MsgPack::MsgPackMap>(&a.data)) {
        const auto& other = std::get<Velm::MsgPack::MsgPackMap>(b.data);
        if (map->size() != other.size()) return false;
        auto it = other.begin();
        for (const auto& [key, value] : *map) {
            if (key != it->first || !same_value(value, it->second)) return false;
            ++it;
        }
        return true;
    }
    return a == b;
}

// Where the measuring decoder says the value ends, or its error message.
std::string measured(const std::uint8_t* data, std::size_t size) {
    try {
        return "ends at " + std::to_string(Velm::MsgPack::encoded_size<Velm::MsgPack::SkipBuilder>(data, data + size));
    } catch (const std::exception& e) {
        return e.what();
    }
}

[[noreturn]] void fail_scan(const char* what, std::size_t step) {
    fuzz::fail(what, "the length scan, fed " + std::to_string(step) + " bytes at a time");
}

// How the measuring decoder sees the input over the whole format (the stream
// takes extensions): where the value ends, or which kind of error stops it.
struct Measure {
    enum class Kind { Ends, RunsOut, UnknownTag, Refused } kind;
    std::size_t end = 0;
};

Measure measure(const std::uint8_t* data, std::size_t size) {
    try {
        return {Measure::Kind::Ends, Velm::MsgPack::encoded_size(data, data + size)};
    } catch (const Velm::BufferOverflow&) {
        return {Measure::Kind::RunsOut};
    } catch (const std::exception& e) {
        // Nesting and key errors: the scan reads lengths only and leaves them to the decoder.
        return {is_unknown_tag(e.what()) ? Measure::Kind::UnknownTag : Measure::Kind::Refused};
    }
}

// Feeds the scan `step` more bytes at a time, as a stream receives them.
void check_scan(const std::uint8_t* data, std::size_t size, std::size_t step, const Measure& expected) {
    using State = Velm::MsgPack::ValueScan::State;
    Velm::MsgPack::ValueScan scan;
    std::size_t given = 0;
    State state = State::Incomplete;
    while (state == State::Incomplete && given < size) {
        given = std::min(size, given + step);
        state = scan.scan(data, data + given);
        if (state == State::Incomplete && scan.needed() <= given) fail_scan("waits for bytes it has", step);
        // needed() is a lower bound: a stream refuses values by it before they are in.
        if (state == State::Incomplete && expected.kind == Measure::Kind::Ends && scan.needed() > expected.end) {
            fail_scan("wants more bytes than the value has", step);
        }
    }
    switch (expected.kind) {
        case Measure::Kind::Ends:
            if (state != State::Complete || scan.size() != expected.end) fail_scan("misses the end of the value", step);
            break;
        case Measure::Kind::RunsOut:
            if (state != State::Incomplete) fail_scan("does not wait where the decoder runs out", step);
            break;
        case Measure::Kind::UnknownTag:
            if (state != State::Invalid) fail_scan("takes an unknown tag", step);
            break;
        case Measure::Kind::Refused: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Measure expected = measure(data, size);
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, size}) check_scan(data, size, step, expected);

    MsgPackValue value;
    Velm::ByteReader in(data, data + size);
    try {
        Velm::MsgPack::TreeBuilder builder;
        value = Velm::MsgPack::decode(builder, in);
    } catch (const std::exception& e) {
        check_documented(e);
        if (measured(data, size) != e.what()) fuzz::fail("the measuring decoder fails differently", e.what());
        return 0;
    }
    const std::size_t consumed = static_cast<std::size_t>(in.position() - data);
    if (measured(data, size) != "ends at " + std::to_string(consumed)) {
        fuzz::fail("the measuring decoder ends the value elsewhere");
    }
    // The Unpacker is the same decoder over its own copy of the input.
    if (!same_value(Velm::MsgPack::Unpacker(data, size).unpack(), value)) fuzz::fail("Unpacker differs from the decoder");

    Velm::MsgPack::Packer packer;
    packer.pack(value);
    // Shortest forms, and repeated keys collapse: never longer than the input.
    if (packer.size() > size) fuzz::fail("packed form longer than the input");

    MsgPackValue again;
    try {
        again = Velm::MsgPack::Unpacker(packer.data(), packer.size()).unpack();
    } catch (const std::exception& e) {
        fuzz::fail("our own packed bytes do not unpack", e.what());
    }
    if (!same_value(value, again)) fuzz::fail("unpack(pack(value)) differs from value");

    Velm::MsgPack::Packer repacked;
    repacked.pack(again);
    if (repacked.size() != packer.size() ||
        std::string_view(reinterpret_cast<const char*>(repacked.data()), repacked.size()) !=
            std::string_view(reinterpret_cast<const char*>(packer.data()), packer.size())) {
        fuzz::fail("packing is not a fixed point");
    }
    return 0;
}
