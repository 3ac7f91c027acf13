// Decodes the first MessagePack value of a byte string into a MsgPackValue tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "velm/byte_buffer.hpp"
#include "velm/msgpack/decoder.hpp"
#include "velm/msgpack/value.hpp"
#include "velm/msgpack/wire.hpp"

namespace Velm::MsgPack {

// Builds MsgPackValue trees for the decoder.
struct TreeBuilder {
    using Value = MsgPackValue;
    using Key = std::string;
    using Container = MsgPackValue;

    Value nil() noexcept { return {}; }
    Value boolean(bool v) noexcept { return Value(v); }
    Value int64(std::int64_t v) noexcept { return Value(v); }
    Value uint64(std::uint64_t v) noexcept { return Value(v); }
    Value float64(double v) noexcept { return Value(v); }
    Value str(const std::uint8_t* p, std::size_t n) { return Value(std::string(reinterpret_cast<const char*>(p), n)); }
    Value bin(const std::uint8_t* p, std::size_t n) { return Value(MsgPackBinary(p, p + n)); }
    Key key(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

    Container open_array(std::size_t room) {
        MsgPackArray a;
        a.reserve(room);
        return Value(std::move(a));
    }
    void grow_array(Container& c, std::size_t room) { std::get_if<MsgPackArray>(&c.data)->reserve(room); }
    void append(Container& c, std::size_t, Value&& v) { std::get_if<MsgPackArray>(&c.data)->push_back(std::move(v)); }

    Container open_map(std::size_t) { return Value(MsgPackMap()); }
    // Same effect as subscript-and-assign (a repeated key keeps its first place
    // and takes the later value), with one lookup and no default value.
    void insert(Container& c, Key&& k, Value&& v) {
        std::get_if<MsgPackMap>(&c.data)->insert(std::move(k), std::move(v));
    }

    Value close_array(Container&& c) noexcept { return std::move(c); }
    Value close_map(Container&& c) noexcept { return std::move(c); }
};

class Unpacker {
public:
    // Copies the input: the caller's memory is not referred to afterwards.
    Unpacker(const std::uint8_t* data, std::size_t size) : buf_(data, size) {}

    // Decodes one value at the cursor; whatever follows it is left unread.
    MsgPackValue unpack() {
        ByteReader in = buf_.reader();
        TreeBuilder builder;
        MsgPackValue value = decode(builder, in);
        buf_.advance_to(in);
        return value;
    }

private:
    uint8Buffer buf_;
};

}  // namespace Velm::MsgPack
