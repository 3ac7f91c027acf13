// Making str objects fast while reading a document: an ASCII fast path, and a
// cache of short map keys, which repeat across the maps of a document and from
// one document to the next.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Velm::PyTools {

namespace {

inline std::uint64_t load64(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline std::uint32_t load32(const char* p) noexcept {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// The n < 8 bytes at p folded into one word with fixed-size loads (a variable-size
// copy into a word stalls the load that follows it). Every byte lands in the word.
inline std::uint64_t load_short(const char* p, std::size_t n) noexcept {
    if (n >= 4) return load32(p) | (std::uint64_t{load32(p + n - 4)} << 32);
    if (n == 0) return 0;
    const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    return byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
}

inline bool is_ascii(const char* p, std::size_t n) noexcept {
    std::uint64_t bits = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) bits |= load64(p + i);
    bits |= n >= 8 ? load64(p + n - 8) : load_short(p, n);
    return (bits & 0x8080808080808080ull) == 0;
}

// Equality of n bytes, word by word: keys are too short for a library call to pay.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    if (n < 8) return load_short(a, n) == load_short(b, n);
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        if (load64(a + i) != load64(b + i)) return false;
    }
    return load64(a + n - 8) == load64(b + n - 8);
}

// A new str from UTF-8 bytes, or nullptr with the decoder's error set.
inline PyObject* str_from_utf8(const char* p, std::size_t n) noexcept {
    if (!is_ascii(p, n)) return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "strict");
    if (n == 1) return PyUnicode_FromOrdinal(static_cast<unsigned char>(p[0]));  // the interpreter's own one-character strs
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (s != nullptr && n != 0) std::memcpy(PyUnicode_DATA(s), p, n);
    return s;
}

// Hands out one str per distinct short ASCII key, so repeated keys skip the
// decoding and every dict reuses the str's cached hash. A slot keeps the last
// key that hashed to it for the life of the module; a collision only costs a miss.
class KeyStrCache {
public:
    KeyStrCache() = default;
    KeyStrCache(const KeyStrCache&) = delete;
    KeyStrCache& operator=(const KeyStrCache&) = delete;

    // A new reference, or nullptr with the decoder's error set.
    PyObject* get(const char* p, std::size_t n) noexcept {
        if (n > MAX_KEY_SIZE || !is_ascii(p, n)) return str_from_utf8(p, n);
        PyObject*& slot = slots_[hash(p, n) & (SLOTS - 1)];
        if (slot != nullptr && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == n &&
            same_bytes(static_cast<const char*>(PyUnicode_DATA(slot)), p, n)) {
            return Py_NewRef(slot);
        }
        PyObject* s = str_from_utf8(p, n);
        if (s == nullptr) return nullptr;
        Py_XSETREF(slot, Py_NewRef(s));
        return s;
    }

private:
    static constexpr std::size_t SLOTS = 1024;  // a power of two
    static constexpr std::size_t MAX_KEY_SIZE = 64;

    // Every byte counts, eight at a time, so keys that differ only in the middle spread too.
    static std::size_t hash(const char* p, std::size_t n) noexcept {
        constexpr std::uint64_t K = 0x9E3779B97F4A7C15ull;
        std::uint64_t h = (n + 1) * K;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            h = (h ^ load64(p + i)) * K;
            h ^= h >> 29;
        }
        h = (h ^ (n >= 8 ? load64(p + n - 8) : load_short(p, n))) * K;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }

    std::array<PyObject*, SLOTS> slots_{};
};

// One cache per module, under the interpreter lock; reading runs no Python code,
// so no other call can use it in the middle of one.
inline KeyStrCache& key_str_cache() noexcept {
    static KeyStrCache cache;
    return cache;
}

}  // namespace

}  // namespace Velm::PyTools
