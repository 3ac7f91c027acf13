// The MessagePack wire format: its tags, its limits and the encoding
// functions, shared by every writer and reader of it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "velm/byte_buffer.hpp"

namespace Velm::MsgPack {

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
inline constexpr std::uint8_t FLOAT32 = 0xCA;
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
inline constexpr std::uint8_t EXT8 = 0xC7;
inline constexpr std::uint8_t EXT16 = 0xC8;
inline constexpr std::uint8_t EXT32 = 0xC9;
inline constexpr std::uint8_t FIXEXT1 = 0xD4;
inline constexpr std::uint8_t FIXEXT2 = 0xD5;
inline constexpr std::uint8_t FIXEXT4 = 0xD6;
inline constexpr std::uint8_t FIXEXT8 = 0xD7;
inline constexpr std::uint8_t FIXEXT16 = 0xD8;
inline constexpr std::uint8_t FIXMAP_MASK = 0xF0;
inline constexpr std::uint8_t FIXMAP_BASE = 0x80;
inline constexpr std::uint8_t FIXARRAY_MASK = 0xF0;
inline constexpr std::uint8_t FIXARRAY_BASE = 0x90;
inline constexpr std::uint8_t FIXSTR_MASK = 0xE0;
inline constexpr std::uint8_t FIXSTR_BASE = 0xA0;
inline constexpr std::uint8_t POS_FIXINT_MASK = 0x80;
inline constexpr std::uint8_t NEG_FIXINT_MASK = 0xE0;
inline constexpr std::uint8_t NEG_FIXINT_BASE = 0xE0;
}  // namespace tag

// Encoding functions: each appends one item (or one container header) in its
// shortest form, to any ByteSink. Length checks come first, so a failing item
// appends nothing. These are the only writers of the wire format: the tree
// Packer and the straight path from Python objects both call them.
namespace wire {

// Initial output capacity of a packer; not a limit.
inline constexpr std::size_t MAX_BUFFER_SIZE_ = 1048576;

inline constexpr std::uint64_t MAX_U32 = 0xFFFFFFFFu;

inline constexpr const char* STRING_TOO_LONG = "String too long for MessagePack";
inline constexpr const char* BINARY_TOO_LONG = "Binary data too long for MessagePack";
inline constexpr const char* ARRAY_TOO_LONG = "Array too long for MessagePack";
inline constexpr const char* MAP_TOO_LONG = "Map too long for MessagePack";
inline constexpr const char* EXT_TOO_LONG = "Extension data too long for MessagePack";

// The extension type of timestamps.
inline constexpr std::int8_t TIMESTAMP_TYPE = -1;

// Longest header of any item: a tag and a 64-bit field.
inline constexpr std::size_t MAX_HEADER_SIZE = 9;

namespace detail {

#define VELM_INLINE [[gnu::always_inline]] inline

// Copies n bytes; short runs (keys, most strings) without a library call.
VELM_INLINE void copy_bytes(std::uint8_t* to, const void* from, std::size_t n) noexcept {
    const auto* src = static_cast<const std::uint8_t*>(from);
    if (n > 16) {
        std::memcpy(to, src, n);
    } else if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(to, &a, 8);
        std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
    } else if (n != 0) {
        to[0] = src[0];
        to[n / 2] = src[n / 2];
        to[n - 1] = src[n - 1];
    }
}

// A tag alone, or a tag followed by a big-endian field of U; then `payload` more bytes of room.
template <class U, ByteSink Out>
VELM_INLINE std::uint8_t* put_tagged(Out& out, std::uint8_t tag_byte, U field, std::size_t payload = 0) {
    std::uint8_t* p = out.extend(1 + sizeof(U) + payload);
    p[0] = tag_byte;
    endian::store_be<U>(p + 1, field);
    return p + 1 + sizeof(U);
}

// Inlined everywhere: a separate call would cost more than the byte it writes.
template <ByteSink Out>
VELM_INLINE std::uint8_t* put_byte(Out& out, std::uint8_t b, std::size_t payload = 0) {
    std::uint8_t* p = out.extend(1 + payload);
    p[0] = b;
    return p + 1;
}

// The header forms of one length-prefixed kind, shortest first: a fixed form
// for n < fix_count (none when 0), then 8- (none when tag8 is 0), 16- and 32-bit lengths.
struct LengthForms {
    std::uint8_t fix_base;
    std::size_t fix_count;
    std::uint8_t tag8;
    std::uint8_t tag16;
    std::uint8_t tag32;
};

inline constexpr LengthForms STR_FORMS{tag::FIXSTR_BASE, 32, tag::STR8, tag::STR16, tag::STR32};
inline constexpr LengthForms BIN_FORMS{0, 0, tag::BIN8, tag::BIN16, tag::BIN32};
inline constexpr LengthForms ARRAY_FORMS{tag::FIXARRAY_BASE, 16, 0, tag::ARRAY16, tag::ARRAY32};
inline constexpr LengthForms MAP_FORMS{tag::FIXMAP_BASE, 16, 0, tag::MAP16, tag::MAP32};

// Appends the header for length n and room for `payload` bytes; returns where
// the payload goes, or nullptr (nothing appended) when n does not fit 32 bits.
template <ByteSink Out>
VELM_INLINE std::uint8_t* put_length_header(Out& out, const LengthForms& f, std::size_t n, std::size_t payload) {
    if (n < f.fix_count) return put_byte(out, static_cast<std::uint8_t>(f.fix_base | n), payload);
    if (f.tag8 != 0 && n <= 0xFF) return put_tagged<std::uint8_t>(out, f.tag8, static_cast<std::uint8_t>(n), payload);
    if (n <= 0xFFFF) return put_tagged<std::uint16_t>(out, f.tag16, static_cast<std::uint16_t>(n), payload);
    if (n <= MAX_U32) return put_tagged<std::uint32_t>(out, f.tag32, static_cast<std::uint32_t>(n), payload);
    return nullptr;
}

[[noreturn]] [[gnu::cold]] inline void too_long(const char* message) { throw std::runtime_error(message); }

#undef VELM_INLINE

}  // namespace detail

template <ByteSink Out>
[[gnu::always_inline]] inline void pack_nil(Out& out) {
    detail::put_byte(out, tag::NIL);
}

template <ByteSink Out>
[[gnu::always_inline]] inline void pack_bool(Out& out, bool v) {
    detail::put_byte(out, v ? tag::TRUE : tag::FALSE);
}

template <ByteSink Out>
void pack_uint(Out& out, std::uint64_t v) {
    if (v <= 0x7F) {
        detail::put_byte(out, static_cast<std::uint8_t>(v));
    } else if (v <= 0xFF) {
        detail::put_tagged<std::uint8_t>(out, tag::UINT8, static_cast<std::uint8_t>(v));
    } else if (v <= 0xFFFF) {
        detail::put_tagged<std::uint16_t>(out, tag::UINT16, static_cast<std::uint16_t>(v));
    } else if (v <= MAX_U32) {
        detail::put_tagged<std::uint32_t>(out, tag::UINT32, static_cast<std::uint32_t>(v));
    } else {
        detail::put_tagged<std::uint64_t>(out, tag::UINT64, v);
    }
}

template <ByteSink Out>
inline void pack_int(Out& out, std::int64_t v) {
    if (v >= -32 && v <= 127) [[likely]] {
        detail::put_byte(out, static_cast<std::uint8_t>(v));  // fixints: the low 8 bits
    } else if (v >= 0) {
        pack_uint(out, static_cast<std::uint64_t>(v));
    } else if (v >= -128) {
        detail::put_tagged<std::uint8_t>(out, tag::INT8, static_cast<std::uint8_t>(v));
    } else if (v >= -32768) {
        detail::put_tagged<std::uint16_t>(out, tag::INT16, static_cast<std::uint16_t>(v));
    } else if (v >= -2147483648LL) {
        detail::put_tagged<std::uint32_t>(out, tag::INT32, static_cast<std::uint32_t>(v));
    } else {
        detail::put_tagged<std::uint64_t>(out, tag::INT64, static_cast<std::uint64_t>(v));
    }
}

template <ByteSink Out>
void pack_double(Out& out, double v) {
    detail::put_tagged<std::uint64_t>(out, tag::FLOAT64, std::bit_cast<std::uint64_t>(v));
}

// Inlined: strings and keys are most of what a document holds.
template <ByteSink Out>
inline void pack_string(Out& out, const char* p, std::size_t n) {
    std::uint8_t* payload = detail::put_length_header(out, detail::STR_FORMS, n, n);
    if (payload == nullptr) [[unlikely]] detail::too_long(STRING_TOO_LONG);
    detail::copy_bytes(payload, p, n);
}

template <ByteSink Out>
void pack_binary(Out& out, const std::uint8_t* p, std::size_t n) {
    std::uint8_t* payload = detail::put_length_header(out, detail::BIN_FORMS, n, n);
    if (payload == nullptr) detail::too_long(BINARY_TOO_LONG);
    detail::copy_bytes(payload, p, n);
}

template <ByteSink Out>
void pack_array_header(Out& out, std::size_t n) {
    if (detail::put_length_header(out, detail::ARRAY_FORMS, n, 0) == nullptr) {
        detail::too_long(ARRAY_TOO_LONG);
    }
}

template <ByteSink Out>
void pack_map_header(Out& out, std::size_t n) {
    if (detail::put_length_header(out, detail::MAP_FORMS, n, 0) == nullptr) {
        detail::too_long(MAP_TOO_LONG);
    }
}

// An extension value: its type byte and data, in the shortest form (a fixext
// for 1, 2, 4, 8 and 16 bytes).
template <ByteSink Out>
void pack_ext(Out& out, std::int8_t type, const std::uint8_t* p, std::size_t n) {
    std::uint8_t* at = nullptr;
    switch (n) {
        case 1: at = detail::put_byte(out, tag::FIXEXT1, 1 + n); break;
        case 2: at = detail::put_byte(out, tag::FIXEXT2, 1 + n); break;
        case 4: at = detail::put_byte(out, tag::FIXEXT4, 1 + n); break;
        case 8: at = detail::put_byte(out, tag::FIXEXT8, 1 + n); break;
        case 16: at = detail::put_byte(out, tag::FIXEXT16, 1 + n); break;
        default:
            if (n <= 0xFF) {
                at = detail::put_tagged<std::uint8_t>(out, tag::EXT8, static_cast<std::uint8_t>(n), 1 + n);
            } else if (n <= 0xFFFF) {
                at = detail::put_tagged<std::uint16_t>(out, tag::EXT16, static_cast<std::uint16_t>(n), 1 + n);
            } else if (n <= MAX_U32) {
                at = detail::put_tagged<std::uint32_t>(out, tag::EXT32, static_cast<std::uint32_t>(n), 1 + n);
            } else {
                detail::too_long(EXT_TOO_LONG);
            }
    }
    at[0] = static_cast<std::uint8_t>(type);
    detail::copy_bytes(at + 1, p, n);
}

}  // namespace wire
}  // namespace Velm::MsgPack
