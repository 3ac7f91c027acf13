// The MessagePack decoder: the one reader of the wire format. It decodes the
// first value at a ByteReader's cursor into whatever its Builder makes (a
// MsgPackValue tree for the Unpacker, Python objects for the module, nothing at
// all for measuring), with its frames on a NestingStack instead of the native stack.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <variant>

#include "velm/byte_buffer.hpp"
#include "velm/msgpack/wire.hpp"
#include "velm/nesting.hpp"

namespace Velm::MsgPack {

// A map key that is not a string. The model keeps string keys only, and this
// has always been reported as the failed access to the string alternative.
class MapKeyError : public std::bad_variant_access {
public:
    const char* what() const noexcept override { return "std::get: wrong index for variant"; }
};

// An array or a map in a key position, where only scalars can be keys.
class UnhashableKeyError : public std::invalid_argument {
public:
    explicit UnhashableKeyError(bool is_map)
        : std::invalid_argument(is_map ? "map key of unhashable type: map" : "map key of unhashable type: array") {}
};

// What a Builder provides (Value, Key and Container are movable; the decoder
// destroys whatever it still holds when it fails):
//   Value nil(), boolean(bool), int64(int64_t), uint64(uint64_t), float64(double)
//   Value str(const uint8_t*, size_t), bin(const uint8_t*, size_t)
//   Key key(const uint8_t*, size_t)                    a str in a key position
//   Container open_array(size_t capacity)              room for `capacity` elements
//   void grow_array(Container&, size_t capacity)       room for more, as elements arrive
//   void append(Container&, size_t index, Value&&)     index < capacity
//   Container open_map(size_t count)
//   void insert(Container&, Key&&, Value&&)            a repeated key keeps its place, takes the value
//   Value close_array(Container&&), close_map(Container&&)
template <class B>
concept MsgPackBuilder = requires(B& b, const std::uint8_t* p, std::size_t n, typename B::Container& c,
                                  typename B::Key&& k, typename B::Value&& v) {
    { b.nil() } -> std::same_as<typename B::Value>;
    { b.str(p, n) } -> std::same_as<typename B::Value>;
    { b.key(p, n) } -> std::same_as<typename B::Key>;
    { b.open_array(n) } -> std::same_as<typename B::Container>;
    b.grow_array(c, n);
    b.append(c, n, std::move(v));
    { b.open_map(n) } -> std::same_as<typename B::Container>;
    b.insert(c, std::move(k), std::move(v));
    { b.close_array(std::move(c)) } -> std::same_as<typename B::Value>;
    { b.close_map(std::move(c)) } -> std::same_as<typename B::Value>;
};

// A builder of the whole format; without these a builder reads only what the
// value tree holds (float 32 and extensions are unknown tags, keys are strs):
//   Value float32(float)
//   Value ext(int8_t type, const uint8_t*, size_t)
//   Key key_of(Value&&)                                any other scalar in a key position
template <class B>
concept FullFormatBuilder = MsgPackBuilder<B> && requires(B& b, const std::uint8_t* p, std::size_t n,
                                                         typename B::Value&& v) {
    { b.float32(0.0f) } -> std::same_as<typename B::Value>;
    { b.ext(std::int8_t{}, p, n) } -> std::same_as<typename B::Value>;
    { b.key_of(std::move(v)) } -> std::same_as<typename B::Key>;
};

// Optional: whether an array may be a map key (a builder that makes arrays
// hashable); without it, or when false, arrays are refused as keys like maps.
template <class B>
concept MayTakeArrayKeys = requires(const B& b) {
    { b.takes_array_keys() } -> std::same_as<bool>;
};

// Optional: told an array's declared length just before its open_array (a
// builder that checks lengths, such as the typed one for fixed tuples).
template <class B>
concept CountsArrays = requires(B& b, std::size_t n) { b.declare_array(n); };

namespace decoding {

// Room made for an array before any of its elements arrived. A count is a claim,
// not a size: an array gets no more room up front than this, nor than the bytes
// left could fill once the room of the arrays around it is taken (each element
// takes at least one byte); beyond it, room doubles as elements really arrive.
inline constexpr std::size_t FIRST_ROOM = 1024;

// Items of the longest array (or key and value pairs, counted twice, of the
// longest map) read at once, without a frame, while they are scalars.
inline constexpr std::size_t AT_ONCE = 32;

}  // namespace decoding

template <MsgPackBuilder B>
class Decoder {
public:
    using Value = typename B::Value;

    Decoder(B& builder, ByteReader& in) noexcept : b_(builder), in_(in) {}

    // Decodes one value at the reader's cursor and leaves the cursor after it.
    Value decode() {
        for (;;) {
            const std::uint8_t t = in_.eat();
            if (!stack_.empty() && stack_.top().expects_key()) {
                if (is_str(t)) {
                    Frame& f = stack_.top();
                    const std::size_t n = str_length(t);
                    f.key = b_.key(in_.take_string(n), n);
                    f.has_key = true;
                    continue;
                }
                if constexpr (FullFormatBuilder<B>) refuse_container_key(t);
            }
            Value v;
            if (!item(t, v)) continue;  // a container opened: its items come next
            if (deliver(v)) return v;
        }
    }

private:
    struct Frame {
        typename B::Container container;
        typename B::Key key;
        std::size_t remaining;  // elements, or pairs, still to come
        std::size_t index = 0;  // elements appended
        std::size_t room = 0;   // elements the builder has room for
        bool is_map = false;
        bool has_key = false;

        bool expects_key() const noexcept { return is_map && !has_key; }
    };

    static bool is_str(std::uint8_t t) noexcept {
        return (t & tag::FIXSTR_MASK) == tag::FIXSTR_BASE || t == tag::STR8 || t == tag::STR16 || t == tag::STR32;
    }

    std::size_t str_length(std::uint8_t t) {
        switch (t) {
            case tag::STR8: return in_.eat();
            case tag::STR16: return in_.read_uint16();
            case tag::STR32: return in_.read_uint32();
            default: return t & 0x1Fu;
        }
    }

    // Decodes the item that starts with tag t into v (and returns true), or
    // opens a container with items to come (and returns false).
    bool item(std::uint8_t t, Value& v) {
        if (t <= 0x7F) {  // POS_FIXINT_MASK clear
            v = b_.int64(std::int64_t{t});
            return true;
        }
        if ((t & tag::NEG_FIXINT_MASK) == tag::NEG_FIXINT_BASE) {
            v = b_.int64(std::int64_t{static_cast<std::int8_t>(t)});
            return true;
        }
        if ((t & tag::FIXSTR_MASK) == tag::FIXSTR_BASE) return str(t & 0x1Fu, v);
        if ((t & tag::FIXARRAY_MASK) == tag::FIXARRAY_BASE) return open_array(t & 0x0Fu, v);
        if ((t & tag::FIXMAP_MASK) == tag::FIXMAP_BASE) return open_map(t & 0x0Fu, v);
        switch (t) {
            case tag::NIL: v = b_.nil(); return true;
            case tag::FALSE: v = b_.boolean(false); return true;
            case tag::TRUE: v = b_.boolean(true); return true;
            case tag::BIN8: return bin(in_.eat(), v);
            case tag::BIN16: return bin(in_.read_uint16(), v);
            case tag::BIN32: return bin(in_.read_uint32(), v);
            case tag::FLOAT64: v = b_.float64(in_.read_float64()); return true;
            case tag::UINT8: v = b_.uint64(in_.eat()); return true;
            case tag::UINT16: v = b_.uint64(in_.read_uint16()); return true;
            case tag::UINT32: v = b_.uint64(in_.read_uint32()); return true;
            case tag::UINT64: v = b_.uint64(in_.read_uint64()); return true;
            case tag::INT8: v = b_.int64(static_cast<std::int8_t>(in_.eat())); return true;
            case tag::INT16: v = b_.int64(static_cast<std::int16_t>(in_.read_uint16())); return true;
            case tag::INT32: v = b_.int64(static_cast<std::int32_t>(in_.read_uint32())); return true;
            case tag::INT64: v = b_.int64(static_cast<std::int64_t>(in_.read_uint64())); return true;
            case tag::STR8: return str(in_.eat(), v);
            case tag::STR16: return str(in_.read_uint16(), v);
            case tag::STR32: return str(in_.read_uint32(), v);
            case tag::ARRAY16: return open_array(in_.read_uint16(), v);
            case tag::ARRAY32: return open_array(in_.read_uint32(), v);
            case tag::MAP16: return open_map(in_.read_uint16(), v);
            case tag::MAP32: return open_map(in_.read_uint32(), v);
            default:
                if constexpr (FullFormatBuilder<B>) return extended(t, v);
                unknown_tag(t);
        }
    }

    // Float 32 and the extension forms.
    [[gnu::noinline]] bool extended(std::uint8_t t, Value& v) {
        switch (t) {
            case tag::FLOAT32: v = b_.float32(std::bit_cast<float>(in_.read_uint32())); return true;
            case tag::FIXEXT1: return ext(1, v);
            case tag::FIXEXT2: return ext(2, v);
            case tag::FIXEXT4: return ext(4, v);
            case tag::FIXEXT8: return ext(8, v);
            case tag::FIXEXT16: return ext(16, v);
            case tag::EXT8: return ext(in_.eat(), v);
            case tag::EXT16: return ext(in_.read_uint16(), v);
            case tag::EXT32: return ext(in_.read_uint32(), v);
            default: unknown_tag(t);
        }
    }

    bool ext(std::size_t n, Value& v) {
        const auto type = static_cast<std::int8_t>(in_.eat());
        v = b_.ext(type, in_.take_bytes(n), n);
        return true;
    }

    // Refused before anything of the key is read: it could never be stored.
    void refuse_container_key(std::uint8_t t) const {
        bool array = (t & tag::FIXARRAY_MASK) == tag::FIXARRAY_BASE || t == tag::ARRAY16 || t == tag::ARRAY32;
        const bool map = (t & tag::FIXMAP_MASK) == tag::FIXMAP_BASE || t == tag::MAP16 || t == tag::MAP32;
        if constexpr (MayTakeArrayKeys<B>) {
            if (array && b_.takes_array_keys()) array = false;
        }
        if (array || map) [[unlikely]] throw UnhashableKeyError(map);
    }

    [[noreturn]] [[gnu::cold]] static void unknown_tag(std::uint8_t t) {
        char message[64];
        std::snprintf(message, sizeof message, "Unknown tag: 0x%02X", static_cast<unsigned>(t));
        throw std::runtime_error(message);
    }

    bool str(std::size_t n, Value& v) {
        v = b_.str(in_.take_string(n), n);
        return true;
    }

    bool bin(std::size_t n, Value& v) {
        v = b_.bin(in_.take_bytes(n), n);
        return true;
    }

    // Bytes left that no open array has room reserved for yet.
    std::size_t unclaimed() const noexcept {
        const std::size_t left = in_.remaining();
        return left > reserved_ ? left - reserved_ : 0;
    }

    static bool is_container(std::uint8_t t) noexcept {
        return (t >= 0x80 && t <= 0x9F) || (t >= tag::ARRAY16 && t <= tag::MAP32);
    }

    // Whether a container of `count` items may be read in place of a frame:
    // short, no longer than the bytes left, and within the nesting bound, so
    // that the bound holds as for any other container.
    bool may_read_at_once(std::size_t count) const noexcept {
        return count <= decoding::AT_ONCE && count <= in_.remaining() && stack_.size() < MAX_NESTING_DEPTH;
    }

    // A short array read at once while its items are scalars (a pair of
    // coordinates costs no frame); at the first container among them it goes
    // on through a frame as any array.
    bool array_at_once(std::size_t count, Value& v) {
        typename B::Container c = b_.open_array(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t t = in_.eat();
            if (is_container(t)) [[unlikely]] {
                Frame& f = stack_.push(std::move(c), typename B::Key{}, count - i);
                f.index = i;
                f.room = count;
                reserved_ += count - i;
                return item(t, v);  // a value (an empty container) goes to the frame through deliver
            }
            Value e;
            item(t, e);
            b_.append(c, i, std::move(e));
        }
        v = b_.close_array(std::move(c));
        return true;
    }

    // A short map read at once while its keys are strs and its values
    // scalars; otherwise it goes on through a frame from where it stands.
    bool map_at_once(std::size_t count, Value& v) {
        typename B::Container c = b_.open_map(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint8_t t = in_.eat();
            if (!is_str(t)) [[unlikely]] {
                stack_.push(std::move(c), typename B::Key{}, count - i).is_map = true;
                return key_item(t, v);
            }
            const std::size_t n = str_length(t);
            typename B::Key key = b_.key(in_.take_string(n), n);
            t = in_.eat();
            if (is_container(t)) [[unlikely]] {
                Frame& f = stack_.push(std::move(c), std::move(key), count - i);
                f.is_map = true;
                f.has_key = true;
                return item(t, v);
            }
            Value e;
            item(t, e);
            b_.insert(c, std::move(key), std::move(e));
        }
        v = b_.close_map(std::move(c));
        return true;
    }

    // The item of tag t in a key position of the map on top.
    bool key_item(std::uint8_t t, Value& v) {
        if constexpr (FullFormatBuilder<B>) refuse_container_key(t);
        return item(t, v);
    }

    bool open_array(std::size_t count, Value& v) {
        if constexpr (CountsArrays<B>) b_.declare_array(count);
        if (may_read_at_once(count)) return array_at_once(count, v);
        const std::size_t room = std::min({count, decoding::FIRST_ROOM, unclaimed()});
        Frame& f = stack_.push(b_.open_array(room), typename B::Key{}, count);
        f.room = room;
        reserved_ += room;
        if (count != 0) return false;
        v = b_.close_array(std::move(f.container));
        stack_.pop();
        return true;
    }

    bool open_map(std::size_t count, Value& v) {
        if (may_read_at_once(2 * count)) return map_at_once(count, v);
        Frame& f = stack_.push(b_.open_map(count), typename B::Key{}, count);
        f.is_map = true;
        if (count != 0) return false;
        v = b_.close_map(std::move(f.container));
        stack_.pop();
        return true;
    }

    // Hands a finished value to the containers it completes, innermost first;
    // true when it completes the whole document.
    bool deliver(Value& v) {
        while (!stack_.empty()) {
            Frame& f = stack_.top();
            if (f.is_map) {
                if (!f.has_key) {
                    if constexpr (FullFormatBuilder<B>) {
                        f.key = b_.key_of(std::move(v));
                        f.has_key = true;
                        return false;
                    } else {
                        // A key that is not a string is decoded in full, then refused.
                        throw MapKeyError();
                    }
                }
                b_.insert(f.container, std::move(f.key), std::move(v));
                f.has_key = false;
            } else {
                if (f.index == f.room) grow(f);
                b_.append(f.container, f.index++, std::move(v));
                --reserved_;
            }
            if (--f.remaining != 0) return false;
            v = f.is_map ? b_.close_map(std::move(f.container)) : b_.close_array(std::move(f.container));
            stack_.pop();
        }
        return true;
    }

    // Room for the element in hand and, doubling, for more, as far as the
    // bytes left could fill it. Always geometric, so no input makes it grow
    // one element at a time.
    void grow(Frame& f) {
        const std::size_t more = std::min({std::max<std::size_t>(f.room, 8), f.remaining - 1, in_.remaining()});
        f.room += 1 + more;
        reserved_ += 1 + more;
        b_.grow_array(f.container, f.room);
    }

    B& b_;
    ByteReader& in_;
    NestingStack<Frame> stack_;
    std::size_t reserved_ = 0;  // room made in open arrays and not yet filled
};

// Decodes one value at the cursor of `in` with `builder`; the cursor moves past it.
template <MsgPackBuilder B>
typename B::Value decode(B& builder, ByteReader& in) {
    return Decoder<B>(builder, in).decode();
}

// Finds where the first value of bytes that arrive in pieces ends, without
// decoding it: a count of the items still to come is all it keeps, so each
// byte is looked at once however the bytes are cut. Only lengths are read;
// the decoder checks the rest when it decodes the value.
class ValueScan {
public:
    enum class State { Complete, Incomplete, Invalid };

    // Scans on from where the last call stopped, over the bytes [begin, end)
    // of which the value is the start. Complete: the value is size() bytes.
    // Incomplete: at least needed() bytes in all are wanted (every item
    // still to come takes at least its tag).
    State scan(const std::uint8_t* begin, const std::uint8_t* end) noexcept {
        const std::size_t avail = static_cast<std::size_t>(end - begin);
        while (pending_ != 0) {
            if (pos_ >= avail) return wait(pos_ + 1);
            const std::uint8_t t = begin[pos_];
            const Item item = describe(t);
            if (item.invalid) return State::Invalid;
            const std::size_t header = 1 + item.length_bytes;
            if (avail - pos_ < header) return wait(pos_ + header);
            std::uint64_t n = item.fixed;
            for (std::size_t i = 0; i < item.length_bytes; ++i) n = n << 8 | begin[pos_ + 1 + i];
            std::uint64_t payload = item.payload;
            std::uint64_t children = 0;
            switch (item.kind) {
                case Kind::Bytes: payload += n; break;
                case Kind::Array: children = n; break;
                case Kind::Map: children = 2 * n; break;
                case Kind::Scalar: break;
            }
            const std::uint64_t size = header + payload;
            if (avail - pos_ < size) return wait(pos_ + size);
            pos_ += static_cast<std::size_t>(size);
            pending_ += children;
            --pending_;
        }
        return State::Complete;
    }

    std::size_t size() const noexcept { return pos_; }
    std::uint64_t needed() const noexcept { return needed_; }

    // For the next value.
    void reset() noexcept { *this = ValueScan(); }

private:
    enum class Kind : std::uint8_t { Scalar, Bytes, Array, Map };

    struct Item {
        Kind kind = Kind::Scalar;
        std::uint8_t length_bytes = 0;  // a big-endian count after the tag
        std::uint64_t fixed = 0;        // the count in the tag itself
        std::uint64_t payload = 0;      // bytes after the count besides a Bytes count (an ext's type)
        bool invalid = false;
    };

    static Item describe(std::uint8_t t) noexcept {
        if (t <= 0x7F || t >= 0xE0) return {};
        if ((t & tag::FIXSTR_MASK) == tag::FIXSTR_BASE) return {Kind::Bytes, 0, t & 0x1Fu, 0};
        if ((t & tag::FIXARRAY_MASK) == tag::FIXARRAY_BASE) return {Kind::Array, 0, t & 0x0Fu, 0};
        if ((t & tag::FIXMAP_MASK) == tag::FIXMAP_BASE) return {Kind::Map, 0, t & 0x0Fu, 0};
        switch (t) {
            case tag::NIL:
            case tag::FALSE:
            case tag::TRUE: return {};
            case tag::UINT8:
            case tag::INT8: return {Kind::Scalar, 0, 0, 1};
            case tag::UINT16:
            case tag::INT16: return {Kind::Scalar, 0, 0, 2};
            case tag::UINT32:
            case tag::INT32:
            case tag::FLOAT32: return {Kind::Scalar, 0, 0, 4};
            case tag::UINT64:
            case tag::INT64:
            case tag::FLOAT64: return {Kind::Scalar, 0, 0, 8};
            case tag::STR8:
            case tag::BIN8: return {Kind::Bytes, 1, 0, 0};
            case tag::STR16:
            case tag::BIN16: return {Kind::Bytes, 2, 0, 0};
            case tag::STR32:
            case tag::BIN32: return {Kind::Bytes, 4, 0, 0};
            case tag::FIXEXT1: return {Kind::Scalar, 0, 0, 2};
            case tag::FIXEXT2: return {Kind::Scalar, 0, 0, 3};
            case tag::FIXEXT4: return {Kind::Scalar, 0, 0, 5};
            case tag::FIXEXT8: return {Kind::Scalar, 0, 0, 9};
            case tag::FIXEXT16: return {Kind::Scalar, 0, 0, 17};
            case tag::EXT8: return {Kind::Bytes, 1, 0, 1};
            case tag::EXT16: return {Kind::Bytes, 2, 0, 1};
            case tag::EXT32: return {Kind::Bytes, 4, 0, 1};
            case tag::ARRAY16: return {Kind::Array, 2, 0, 0};
            case tag::ARRAY32: return {Kind::Array, 4, 0, 0};
            case tag::MAP16: return {Kind::Map, 2, 0, 0};
            case tag::MAP32: return {Kind::Map, 4, 0, 0};
            default: return {Kind::Scalar, 0, 0, 0, true};
        }
    }

    // `needed` bytes for the item at pos_, and at least one for each item
    // after it: a count is held to the bytes it claims as soon as it is read.
    State wait(std::uint64_t needed) noexcept {
        needed_ = needed + (pending_ - 1);
        return State::Incomplete;
    }

    std::size_t pos_ = 0;           // where the next item starts
    std::uint64_t pending_ = 1;     // items still to come
    std::uint64_t needed_ = 0;
};

// Builds nothing: decoding with it only finds where a value ends.
struct SkipBuilder {
    struct Nothing {};
    using Value = Nothing;
    using Key = Nothing;
    using Container = Nothing;

    Value nil() noexcept { return {}; }
    Value boolean(bool) noexcept { return {}; }
    Value int64(std::int64_t) noexcept { return {}; }
    Value uint64(std::uint64_t) noexcept { return {}; }
    Value float64(double) noexcept { return {}; }
    Value str(const std::uint8_t*, std::size_t) noexcept { return {}; }
    Value bin(const std::uint8_t*, std::size_t) noexcept { return {}; }
    Key key(const std::uint8_t*, std::size_t) noexcept { return {}; }
    Container open_array(std::size_t) noexcept { return {}; }
    void grow_array(Container&, std::size_t) noexcept {}
    void append(Container&, std::size_t, Value&&) noexcept {}
    Container open_map(std::size_t) noexcept { return {}; }
    void insert(Container&, Key&&, Value&&) noexcept {}
    Value close_array(Container&&) noexcept { return {}; }
    Value close_map(Container&&) noexcept { return {}; }
};

// SkipBuilder over the whole format.
struct FullSkipBuilder : SkipBuilder {
    Value float32(float) noexcept { return {}; }
    Value ext(std::int8_t, const std::uint8_t*, std::size_t) noexcept { return {}; }
    Key key_of(Value&&) noexcept { return {}; }
};

// The length of the first value in [p, end), which must hold a whole value;
// `Skip` decides which format it is read in.
template <class Skip = FullSkipBuilder>
std::size_t encoded_size(const std::uint8_t* p, const std::uint8_t* end) {
    ByteReader in(p, end);
    Skip skip;
    decode(skip, in);
    return static_cast<std::size_t>(in.position() - p);
}

}  // namespace Velm::MsgPack
