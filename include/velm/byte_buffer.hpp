// Growable byte container with big-endian writes and bounds-checked,
// big-endian reads through a cursor. The MessagePack packer appends to it; the
// unpacker consumes its own copy of the input through it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velm {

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

    void write_byte(T b) { buf_.push_back(b); }

    void write_bytes(const T* p, std::size_t n) {
        if (n != 0) buf_.insert(buf_.end(), p, p + n);
    }

    void write_uint16(std::uint16_t v) { write_be(v); }
    void write_uint32(std::uint32_t v) { write_be(v); }
    void write_uint64(std::uint64_t v) { write_be(v); }
    void write_float64(double v) { write_uint64(std::bit_cast<std::uint64_t>(v)); }

    // ---- reading -----------------------------------------------------------

    // Written as a subtraction so a huge n cannot wrap around.
    bool within_bounds(std::size_t n) const noexcept { return n <= buf_.size() - pos_; }

    std::size_t remaining() const noexcept { return buf_.size() - pos_; }

    void tick(std::size_t n) noexcept { pos_ += n; }
    void reset_pos() noexcept { pos_ = 0; }

    T eat() {
        if (!within_bounds(1)) throw std::runtime_error("Buffer overflow reading byte");
        return buf_[pos_++];
    }

    std::uint16_t read_uint16() {
        if (!within_bounds(2)) throw std::runtime_error("Buffer overflow reading uint16");
        return read_be<std::uint16_t>();
    }

    std::uint32_t read_uint32() {
        if (!within_bounds(4)) throw std::runtime_error("Buffer overflow reading uint32");
        return read_be<std::uint32_t>();
    }

    std::uint64_t read_uint64() {
        if (!within_bounds(8)) throw std::runtime_error("Buffer overflow reading uint64");
        return read_be<std::uint64_t>();
    }

    double read_float64() { return std::bit_cast<double>(read_uint64()); }

    std::string read_string(std::size_t n) {
        if (!within_bounds(n)) throw std::runtime_error("Buffer overflow reading string");
        const auto* p = reinterpret_cast<const char*>(buf_.data() + pos_);
        std::string out(p, n);
        tick(n);
        return out;
    }

    std::vector<T> read_bytes(std::size_t n) {
        if (!within_bounds(n)) throw std::runtime_error("Buffer overflow reading bytes");
        const T* p = buf_.data() + pos_;
        std::vector<T> out(p, p + n);
        tick(n);
        return out;
    }

private:
    template <class U>
    void write_be(U v) {
        T bytes[sizeof(U)];
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            bytes[i] = static_cast<T>(v >> (8 * (sizeof(U) - 1 - i)));
        }
        write_bytes(bytes, sizeof(U));
    }

    // Caller has checked the bounds.
    template <class U>
    U read_be() noexcept {
        const T* p = buf_.data() + pos_;
        U v = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            v = static_cast<U>((v << 8) | static_cast<std::uint8_t>(p[i]));
        }
        tick(sizeof(U));
        return v;
    }
};

using uint8Buffer = ByteBuffer<unsigned char>;

}  // namespace Velm
