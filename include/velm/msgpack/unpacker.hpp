// Decodes the first MessagePack value of a byte string into a MsgPackValue tree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "velm/byte_buffer.hpp"
#include "velm/msgpack/constants.hpp"
#include "velm/nesting.hpp"

namespace Velm {

class Unpacker {
public:
    // Copies the input: the caller's memory is not referred to afterwards.
    Unpacker(const std::uint8_t* data, std::size_t size) : buf_(data, size) {}

    // Decodes one value at the cursor; whatever follows it is left unread.
    MsgPackValue unpack() { return unpack_one(0); }

private:
    // `depth` counts the containers around the value being decoded.
    MsgPackValue unpack_one(std::size_t depth) { return decode(buf_.eat(), depth); }

    MsgPackValue decode(std::uint8_t t, std::size_t depth) {
        if ((t & tag::POS_FIXINT_MASK) == 0) return MsgPackValue(std::int64_t{t});
        if ((t & tag::NEG_FIXINT_MASK) == tag::NEG_FIXINT_BASE) {
            return MsgPackValue(std::int64_t{static_cast<std::int8_t>(t)});
        }
        if ((t & tag::FIXSTR_MASK) == tag::FIXSTR_BASE) return MsgPackValue(buf_.read_string(t & 0x1Fu));
        if ((t & tag::FIXARRAY_MASK) == tag::FIXARRAY_BASE) return MsgPackValue(unpack_array(t & 0x0Fu, depth + 1));
        if ((t & tag::FIXMAP_MASK) == tag::FIXMAP_BASE) return MsgPackValue(unpack_map(t & 0x0Fu, depth + 1));

        switch (t) {
            case tag::NIL: return MsgPackValue();
            case tag::FALSE: return MsgPackValue(false);
            case tag::TRUE: return MsgPackValue(true);
            case tag::BIN8: return MsgPackValue(buf_.read_bytes(buf_.eat()));
            case tag::BIN16: return MsgPackValue(buf_.read_bytes(buf_.read_uint16()));
            case tag::BIN32: return MsgPackValue(buf_.read_bytes(buf_.read_uint32()));
            case tag::FLOAT64: return MsgPackValue(buf_.read_float64());
            case tag::UINT8: return MsgPackValue(std::uint64_t{buf_.eat()});
            case tag::UINT16: return MsgPackValue(std::uint64_t{buf_.read_uint16()});
            case tag::UINT32: return MsgPackValue(std::uint64_t{buf_.read_uint32()});
            case tag::UINT64: return MsgPackValue(std::uint64_t{buf_.read_uint64()});
            case tag::INT8: return MsgPackValue(std::int64_t{static_cast<std::int8_t>(buf_.eat())});
            case tag::INT16: return MsgPackValue(std::int64_t{static_cast<std::int16_t>(buf_.read_uint16())});
            case tag::INT32: return MsgPackValue(std::int64_t{static_cast<std::int32_t>(buf_.read_uint32())});
            case tag::INT64: return MsgPackValue(static_cast<std::int64_t>(buf_.read_uint64()));
            case tag::STR8: return MsgPackValue(buf_.read_string(buf_.eat()));
            case tag::STR16: return MsgPackValue(buf_.read_string(buf_.read_uint16()));
            case tag::STR32: return MsgPackValue(buf_.read_string(buf_.read_uint32()));
            case tag::ARRAY16: return MsgPackValue(unpack_array(buf_.read_uint16(), depth + 1));
            case tag::ARRAY32: return MsgPackValue(unpack_array(buf_.read_uint32(), depth + 1));
            case tag::MAP16: return MsgPackValue(unpack_map(buf_.read_uint16(), depth + 1));
            case tag::MAP32: return MsgPackValue(unpack_map(buf_.read_uint32(), depth + 1));
            default: break;
        }
        char message[64];
        std::snprintf(message, sizeof message, "Unknown tag: 0x%02X", static_cast<unsigned>(t));
        throw std::runtime_error(message);
    }

    // `depth` is the nesting level of this container (the outermost is 1).
    MsgPackArray unpack_array(std::size_t count, std::size_t depth) {
        check_depth(depth);
        MsgPackArray out;
        // Each element takes at least one byte, so a declared count beyond the
        // bytes left is a lie: never reserve more than the input can fill.
        out.reserve(std::min(count, buf_.remaining()));
        for (std::size_t i = 0; i < count; ++i) out.push_back(unpack_one(depth));
        return out;
    }

    MsgPackMap unpack_map(std::size_t count, std::size_t depth) {
        check_depth(depth);
        MsgPackMap out;
        for (std::size_t i = 0; i < count; ++i) {
            std::string key = unpack_key(depth);
            MsgPackValue value = unpack_one(depth);
            // Same effect as subscript-and-assign (a repeated key keeps its first
            // place and takes the later value), with one lookup and no default value.
            out.insert(std::move(key), std::move(value));
        }
        return out;
    }

    // Keys must be strings; any other value is an access to the wrong alternative.
    std::string unpack_key(std::size_t depth) {
        const std::uint8_t t = buf_.eat();
        if ((t & tag::FIXSTR_MASK) == tag::FIXSTR_BASE) return buf_.read_string(t & 0x1Fu);
        switch (t) {
            case tag::STR8: return buf_.read_string(buf_.eat());
            case tag::STR16: return buf_.read_string(buf_.read_uint16());
            case tag::STR32: return buf_.read_string(buf_.read_uint32());
            default: return std::get<std::string>(decode(t, depth).data);
        }
    }

    uint8Buffer buf_;
};

}  // namespace Velm
