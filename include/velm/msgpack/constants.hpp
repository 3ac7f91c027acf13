// The MessagePack value model, the wire constants and the encoding functions
// shared by the packer and the unpacker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velm/byte_buffer.hpp"
#include "velm/collections/fwd.hpp"

namespace Velm {

// Models a MessagePack value as a recursive variant and encodes single items into wire bytes. The
// pack functions take plain scalars, pointers and lengths rather than a MsgPackValue, so walking a
// tree is the caller's work. Each picks its form from the value or length, then appends a tag and
// what follows it to the caller's buffer, the only state they touch. A container gets just a
// header here; its items must be appended right after it.
struct MsgPackValue;

using MsgPackArray = std::vector<MsgPackValue>;
using MsgPackMap = CollectionsTarn::OrderedMap<std::string, MsgPackValue>;
using MsgPackBinary = std::vector<std::uint8_t>;

// The array and map aliases name this type while it is still incomplete, which is why it is
// declared ahead of them. Containers sit in the variant by value, so a value owns its whole
// subtree.
struct MsgPackValue {
    using Variant = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                                 MsgPackBinary, MsgPackArray, MsgPackMap>;

    // Repeats the alternatives of Variant by hand. A type added there but not here is refused by
    // the converting constructor.
    template <class T>
    static constexpr bool is_alternative =
        std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
        std::is_same_v<T, std::uint64_t> || std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
        std::is_same_v<T, MsgPackBinary> || std::is_same_v<T, MsgPackArray> || std::is_same_v<T, MsgPackMap>;

    Variant data;

    // Holds nullptr, because a variant starts with its first alternative; reordering Variant would
    // change what a default value means.
    MsgPackValue() noexcept = default;

    // Only the exact alternative types convert, so an `int` or a `const char*`
    // never lands in a surprising alternative.
    template <class T>
        requires is_alternative<std::remove_cvref_t<T>>
    MsgPackValue(T&& v) noexcept(std::is_nothrow_constructible_v<std::remove_cvref_t<T>, T&&>)
        : data(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}

    // The alternative counts as well as the content: an int64_t 1 and a uint64_t 1 are unequal,
    // and a double NaN differs from itself.
    friend bool operator==(const MsgPackValue& a, const MsgPackValue& b) { return a.data == b.data; }
};

// Wire format bytes.
namespace tag {
inline constexpr std::uint8_t NIL = 0xC0;
inline constexpr std::uint8_t FALSE = 0xC2;
inline constexpr std::uint8_t TRUE = 0xC3;
inline constexpr std::uint8_t UINT8 = 0xCC;
inline constexpr std::uint8_t UINT16 = 0xCD;
inline constexpr std::uint8_t UINT32 = 0xCE;
inline constexpr std::uint8_t UINT64 = 0xCF;
inline constexpr std::uint8_t INT8 = 0xD0;
inline constexpr std::uint8_t INT16 = 0xD1;
inline constexpr std::uint8_t INT32 = 0xD2;
inline constexpr std::uint8_t INT64 = 0xD3;
inline constexpr std::uint8_t FLOAT64 = 0xCB;
inline constexpr std::uint8_t STR8 = 0xD9;
inline constexpr std::uint8_t STR16 = 0xDA;
inline constexpr std::uint8_t STR32 = 0xDB;
inline constexpr std::uint8_t BIN8 = 0xC4;
inline constexpr std::uint8_t BIN16 = 0xC5;
inline constexpr std::uint8_t BIN32 = 0xC6;
inline constexpr std::uint8_t ARRAY16 = 0xDC;
inline constexpr std::uint8_t ARRAY32 = 0xDD;
inline constexpr std::uint8_t MAP16 = 0xDE;
inline constexpr std::uint8_t MAP32 = 0xDF;
// A byte b belongs to a fix family when (b & MASK) == BASE, and the bits outside the mask carry
// the count: 0x83 is a map of 3 pairs.
inline constexpr std::uint8_t FIXMAP_MASK = 0xF0;
inline constexpr std::uint8_t FIXMAP_BASE = 0x80;
inline constexpr std::uint8_t FIXARRAY_MASK = 0xF0;
inline constexpr std::uint8_t FIXARRAY_BASE = 0x90;
// Three tag bits leave five for the length, hence the limit of 31 in pack_string.
inline constexpr std::uint8_t FIXSTR_MASK = 0xE0;
inline constexpr std::uint8_t FIXSTR_BASE = 0xA0;
// There is no base for this one: a clear top bit marks the byte as the number itself.
inline constexpr std::uint8_t POS_FIXINT_MASK = 0x80;
// Mask and base are equal because the three top bits are all set in 0xE0 to 0xFF, the bytes of -32
// to -1.
inline constexpr std::uint8_t NEG_FIXINT_MASK = 0xE0;
inline constexpr std::uint8_t NEG_FIXINT_BASE = 0xE0;
}  // namespace tag

// Encoding functions: each appends one item (or one container header) in its
// shortest form. Length checks come first, so a failing item appends nothing.
namespace buffer {

// Initial output capacity of a packer; not a limit.
inline constexpr std::size_t MAX_BUFFER_SIZE_ = 1048576;

inline constexpr std::uint64_t MAX_U32 = 0xFFFFFFFFu;

inline void pack_nil(uint8Buffer& out) { out.write_byte(tag::NIL); }

inline void pack_bool(uint8Buffer& out, bool v) { out.write_byte(v ? tag::TRUE : tag::FALSE); }

// A single byte serves only up to 0x7F, since higher ones are tags or negative fixints. So 127 is
// 7F, while 200 becomes CC C8.
inline void pack_uint(uint8Buffer& out, std::uint64_t v) {
    if (v <= 0x7F) {
        out.write_byte(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFF) {
        out.write_byte(tag::UINT8);
        out.write_byte(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFFFF) {
        out.write_byte(tag::UINT16);
        out.write_uint16(static_cast<std::uint16_t>(v));
    } else if (v <= MAX_U32) {
        out.write_byte(tag::UINT32);
        out.write_uint32(static_cast<std::uint32_t>(v));
    } else {
        out.write_byte(tag::UINT64);
        out.write_uint64(v);
    }
}

// Non-negative values share the unsigned forms, so 200 gives the same bytes from either function
// and the wire does not tell which type it came from. That test must stay ahead of the negative
// ranges, whose lower bounds a positive value would pass too.
inline void pack_int(uint8Buffer& out, std::int64_t v) {
    if (v >= -32 && v <= 127) {
        out.write_byte(static_cast<std::uint8_t>(v));  // fixints: the low 8 bits
    } else if (v >= 0) {
        pack_uint(out, static_cast<std::uint64_t>(v));
    } else if (v >= -128) {
        out.write_byte(tag::INT8);
        out.write_byte(static_cast<std::uint8_t>(v));
    } else if (v >= -32768) {
        out.write_byte(tag::INT16);
        // The cast keeps the two's complement bits: -200 becomes 0xFF38.
        out.write_uint16(static_cast<std::uint16_t>(v));
    } else if (v >= -2147483648LL) {
        out.write_byte(tag::INT32);
        out.write_uint32(static_cast<std::uint32_t>(v));
    } else {
        out.write_byte(tag::INT64);
        out.write_uint64(static_cast<std::uint64_t>(v));
    }
}

// No narrower form is tried: 1.0 stays a 64-bit float and is not turned into an integer.
inline void pack_double(uint8Buffer& out, double v) {
    out.write_byte(tag::FLOAT64);
    out.write_float64(v);
}

// The length n counts bytes, not characters, and the content is not checked for valid UTF-8.
inline void pack_string(uint8Buffer& out, const char* p, std::size_t n) {
    if (n <= 31) {
        // The OR acts as an addition because n fits in the bits the base leaves clear: 5 gives
        // 0xA5.
        out.write_byte(static_cast<std::uint8_t>(tag::FIXSTR_BASE | n));
    } else if (n <= 0xFF) {
        out.write_byte(tag::STR8);
        out.write_byte(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
        out.write_byte(tag::STR16);
        out.write_uint16(static_cast<std::uint16_t>(n));
    } else if (n <= MAX_U32) {
        out.write_byte(tag::STR32);
        out.write_uint32(static_cast<std::uint32_t>(n));
    } else {
        throw std::runtime_error("String too long for MessagePack");
    }
    out.write_bytes(reinterpret_cast<const std::uint8_t*>(p), n);
}

// Binary has no fix form, so even empty data takes two bytes, C4 00.
inline void pack_binary(uint8Buffer& out, const std::uint8_t* p, std::size_t n) {
    if (n <= 0xFF) {
        out.write_byte(tag::BIN8);
        out.write_byte(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
        out.write_byte(tag::BIN16);
        out.write_uint16(static_cast<std::uint16_t>(n));
    } else if (n <= MAX_U32) {
        out.write_byte(tag::BIN32);
        out.write_uint32(static_cast<std::uint32_t>(n));
    } else {
        throw std::runtime_error("Binary data too long for MessagePack");
    }
    out.write_bytes(p, n);
}

// The caller must append exactly n items next; with fewer, a reader would take whatever follows as
// elements. 15 elements fit in the byte 9F, 16 need the ARRAY16 form.
inline void pack_array_header(uint8Buffer& out, std::size_t n) {
    if (n <= 15) {
        out.write_byte(static_cast<std::uint8_t>(tag::FIXARRAY_BASE | n));
    } else if (n <= 0xFFFF) {
        out.write_byte(tag::ARRAY16);
        out.write_uint16(static_cast<std::uint16_t>(n));
    } else if (n <= MAX_U32) {
        out.write_byte(tag::ARRAY32);
        out.write_uint32(static_cast<std::uint32_t>(n));
    } else {
        throw std::runtime_error("Array too long for MessagePack");
    }
}

// Here n counts pairs, so 2n items must follow, each key before its value. Duplicate keys are not
// noticed at this level.
inline void pack_map_header(uint8Buffer& out, std::size_t n) {
    if (n <= 15) {
        out.write_byte(static_cast<std::uint8_t>(tag::FIXMAP_BASE | n));
    } else if (n <= 0xFFFF) {
        out.write_byte(tag::MAP16);
        out.write_uint16(static_cast<std::uint16_t>(n));
    } else if (n <= MAX_U32) {
        out.write_byte(tag::MAP32);
        out.write_uint32(static_cast<std::uint32_t>(n));
    } else {
        throw std::runtime_error("Map too long for MessagePack");
    }
}

}  // namespace buffer
}  // namespace Velm
