// Big-endian byte access shared by the MessagePack encoder and decoder:
// - ByteReader: bounds-checked reads through a cursor over bytes it does not own;
// - ByteSink: what the encoding functions append to (`extend` hands out room);
// - ByteBuffer: the owning, growable container (a sink, and readable through a cursor).
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velm {

namespace endian {

template <class U>
U byteswap_if_little(U v) noexcept {
    if constexpr (std::endian::native == std::endian::big || sizeof(U) == 1) {
        return v;
    } else if constexpr (sizeof(U) == 2) {
        return __builtin_bswap16(v);
    } else if constexpr (sizeof(U) == 4) {
        return __builtin_bswap32(v);
    } else {
        static_assert(sizeof(U) == 8);
        return __builtin_bswap64(v);
    }
}

template <std::unsigned_integral U>
U load_be(const void* p) noexcept {
    U v;
    std::memcpy(&v, p, sizeof v);
    return byteswap_if_little(v);
}

template <std::unsigned_integral U>
void store_be(void* p, U v) noexcept {
    v = byteswap_if_little(v);
    std::memcpy(p, &v, sizeof v);
}

}  // namespace endian

// A read past the end of the bytes: the input may be cut off, so a stream
// reader can tell it from other errors and read on, knowing how many more
// bytes the read wanted.
class BufferOverflow : public std::runtime_error {
public:
    BufferOverflow(const char* message, std::size_t missing) : std::runtime_error(message), missing_(missing) {}

    std::size_t missing() const noexcept { return missing_; }

private:
    std::size_t missing_;
};

// Reads never run past `end`: a read that does not fit raises its fixed
// message and leaves the cursor where it was. Every read is inlined: the
// decoder makes one or more per value.
class ByteReader {
public:
    ByteReader(const std::uint8_t* begin, const std::uint8_t* end) noexcept : pos_(begin), end_(end) {}

    const std::uint8_t* position() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }
    bool within_bounds(std::size_t n) const noexcept { return n <= remaining(); }

    [[gnu::always_inline]] std::uint8_t eat() {
        if (pos_ == end_) [[unlikely]] overflow("Buffer overflow reading byte", 1);
        return *pos_++;
    }

    [[gnu::always_inline]] std::uint16_t read_uint16() {
        return read_be<std::uint16_t>("Buffer overflow reading uint16");
    }
    [[gnu::always_inline]] std::uint32_t read_uint32() {
        return read_be<std::uint32_t>("Buffer overflow reading uint32");
    }
    [[gnu::always_inline]] std::uint64_t read_uint64() {
        return read_be<std::uint64_t>("Buffer overflow reading uint64");
    }
    [[gnu::always_inline]] double read_float64() { return std::bit_cast<double>(read_uint64()); }

    // The next n bytes, in place, for a str payload or a bin payload.
    [[gnu::always_inline]] const std::uint8_t* take_string(std::size_t n) {
        return take(n, "Buffer overflow reading string");
    }
    [[gnu::always_inline]] const std::uint8_t* take_bytes(std::size_t n) {
        return take(n, "Buffer overflow reading bytes");
    }

private:
    [[noreturn]] [[gnu::cold]] void overflow(const char* message, std::size_t wanted) const {
        throw BufferOverflow(message, wanted - remaining());
    }

    template <class U>
    [[gnu::always_inline]] U read_be(const char* message) {
        if (!within_bounds(sizeof(U))) [[unlikely]] overflow(message, sizeof(U));
        const U v = endian::load_be<U>(pos_);
        pos_ += sizeof(U);
        return v;
    }

    [[gnu::always_inline]] const std::uint8_t* take(std::size_t n, const char* message) {
        if (!within_bounds(n)) [[unlikely]] overflow(message, n);
        const std::uint8_t* p = pos_;
        pos_ += n;
        return p;
    }

    const std::uint8_t* pos_;
    const std::uint8_t* end_;
};

// An output the encoding functions can append to: `extend(n)` makes room for n
// more bytes at the end and returns where they go.
template <class Out>
concept ByteSink = requires(Out& out, std::size_t n) {
    { out.extend(n) } -> std::same_as<std::uint8_t*>;
};

template <class T>
struct ByteBuffer {
    static_assert(sizeof(T) == 1, "ByteBuffer holds bytes");

    std::vector<T> buf_;
    std::size_t pos_ = 0;

    ByteBuffer() = default;
    ByteBuffer(const T* data, std::size_t size) : buf_(data, data + size) {}

    const T* data() const noexcept { return buf_.data(); }
    std::size_t size() const noexcept { return buf_.size(); }
    void reserve(std::size_t n) { buf_.reserve(n); }

    // Rewinds too: a cleared buffer has nothing left to read.
    void clear() noexcept {
        buf_.clear();
        pos_ = 0;
    }

    // ---- writing -----------------------------------------------------------

    std::uint8_t* extend(std::size_t n) {
        const std::size_t at = buf_.size();
        buf_.resize(at + n);
        return reinterpret_cast<std::uint8_t*>(buf_.data() + at);
    }

    void write_byte(T b) { buf_.push_back(b); }

    void write_bytes(const T* p, std::size_t n) {
        if (n != 0) buf_.insert(buf_.end(), p, p + n);
    }

    void write_uint16(std::uint16_t v) { endian::store_be(extend(2), v); }
    void write_uint32(std::uint32_t v) { endian::store_be(extend(4), v); }
    void write_uint64(std::uint64_t v) { endian::store_be(extend(8), v); }
    void write_float64(double v) { write_uint64(std::bit_cast<std::uint64_t>(v)); }

    // ---- reading -----------------------------------------------------------

    // Written as a subtraction so a huge n cannot wrap around.
    bool within_bounds(std::size_t n) const noexcept { return n <= buf_.size() - pos_; }

    std::size_t remaining() const noexcept { return buf_.size() - pos_; }

    void tick(std::size_t n) noexcept { pos_ += n; }
    void reset_pos() noexcept { pos_ = 0; }

    // A reader over the unread bytes; `advance_to` moves the cursor to where it stopped.
    ByteReader reader() const noexcept {
        const auto* begin = reinterpret_cast<const std::uint8_t*>(buf_.data());
        return ByteReader(begin + pos_, begin + buf_.size());
    }
    void advance_to(const ByteReader& r) noexcept {
        pos_ = static_cast<std::size_t>(r.position() - reinterpret_cast<const std::uint8_t*>(buf_.data()));
    }

    T eat() { return read([](ByteReader& r) { return static_cast<T>(r.eat()); }); }
    std::uint16_t read_uint16() { return read([](ByteReader& r) { return r.read_uint16(); }); }
    std::uint32_t read_uint32() { return read([](ByteReader& r) { return r.read_uint32(); }); }
    std::uint64_t read_uint64() { return read([](ByteReader& r) { return r.read_uint64(); }); }
    double read_float64() { return read([](ByteReader& r) { return r.read_float64(); }); }

    std::string read_string(std::size_t n) {
        return read([n](ByteReader& r) { return std::string(reinterpret_cast<const char*>(r.take_string(n)), n); });
    }

    std::vector<T> read_bytes(std::size_t n) {
        return read([n](ByteReader& r) {
            const auto* p = reinterpret_cast<const T*>(r.take_bytes(n));
            return std::vector<T>(p, p + n);
        });
    }

private:
    // The cursor moves only when the read succeeded.
    template <class F>
    auto read(F&& f) {
        ByteReader r = reader();
        auto v = f(r);
        advance_to(r);
        return v;
    }
};

using uint8Buffer = ByteBuffer<unsigned char>;

}  // namespace Velm
