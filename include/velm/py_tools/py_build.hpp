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

inline bool is_ascii(const char* p, std::size_t n) noexcept {
    std::uint64_t bits = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        bits |= w;
    }
    for (; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
    return (bits & 0x8080808080808080ull) == 0;
}

// A new str from UTF-8 bytes, or nullptr with the decoder's error set.
inline PyObject* str_from_utf8(const char* p, std::size_t n) noexcept {
    if (!is_ascii(p, n)) return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "strict");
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
            std::memcmp(PyUnicode_DATA(slot), p, n) == 0) {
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
        std::uint64_t h = n * K;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            h = (h ^ w) * K;
            h ^= h >> 29;
        }
        if (i < n) {
            std::uint64_t w = 0;
            std::memcpy(&w, p + i, n - i);
            h = (h ^ w) * K;
        }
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
