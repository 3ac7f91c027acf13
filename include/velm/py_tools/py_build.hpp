// Making str objects fast while reading a document: an ASCII fast path, and a
// cache of short map keys, which repeat across the maps of a document and from
// one document to the next.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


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

namespace utf8 {

// Code points and the widest byte in one pass. In UTF-8 every character has
// one byte that is not a continuation byte (0x80-0xBF), and the widest lead
// byte is the widest byte.
inline void measure(const unsigned char* p, std::size_t n, std::size_t& chars, unsigned char& widest) noexcept {
    std::size_t continuations = 0;
    unsigned char top = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes a step, counted in byte lanes for up to 255 steps before
    // the lanes are summed: a wider counter a byte would cost more than the test.
    if (n >= 16) {
        const __m128i below = _mm_set1_epi8(-0x40);  // as signed bytes, continuation bytes are less
        __m128i high = _mm_setzero_si128();
        while (n - i >= 16) {
            const std::size_t steps = (n - i) / 16 < 255 ? (n - i) / 16 : 255;
            __m128i counts = _mm_setzero_si128();
            for (std::size_t k = 0; k < steps; ++k, i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(v, below));
                high = _mm_max_epu8(high, v);
            }
            const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
            continuations += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
        }
        high = _mm_max_epu8(high, _mm_srli_si128(high, 8));
        high = _mm_max_epu8(high, _mm_srli_si128(high, 4));
        high = _mm_max_epu8(high, _mm_srli_si128(high, 2));
        high = _mm_max_epu8(high, _mm_srli_si128(high, 1));
        top = static_cast<unsigned char>(_mm_cvtsi128_si32(high));
    }
#endif
    for (; i < n; ++i) {
        continuations += static_cast<signed char>(p[i]) < -0x40;
        top = p[i] > top ? p[i] : top;
    }
    chars = n - continuations;
    widest = top;
}

// Decodes strict UTF-8 (CPython's rules: no overlong forms, no surrogates,
// nothing above U+10FFFF) into `out`, which has room for `chars` code points;
// false at the first fault. Text keeps to one script for a while, so the
// sequence length is usually the one before: a branch per length predicts well.
// Every step takes one byte that is not a continuation byte, so it writes no
// more than `chars`, the number of such bytes.
template <class Char>
bool decode(const unsigned char* p, std::size_t n, Char* out, std::size_t chars) noexcept {
    Char* const end = out + chars;
    const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b0 = p[i];
        if (b0 < 0x80) {
            *out++ = b0;
            i += 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            // A run of three-byte characters (CJK), in a loop of its own.
            do {
                if (n - i < 3 || !cont(p[i + 1]) || !cont(p[i + 2])) return false;
                const std::uint32_t cp = ((p[i] & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
                if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
                *out++ = static_cast<Char>(cp);
                i += 3;
            } while (i < n && (p[i] & 0xF0) == 0xE0);
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            if (n - i < 2 || !cont(p[i + 1])) return false;
            *out++ = static_cast<Char>(((b0 & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu));
            i += 2;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            if (n - i < 4 || !cont(p[i + 1]) || !cont(p[i + 2]) || !cont(p[i + 3])) return false;
            const std::uint32_t cp = ((b0 & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
                                     (p[i + 3] & 0x3Fu);
            if (cp < 0x10000 || cp > 0x10FFFF) return false;
            *out++ = static_cast<Char>(cp);
            i += 4;
        } else {
            return false;
        }
    }
    return out == end;
}

// Decodes UTF-8 already known to be strict into `out`, which has room for
// every character: no test but the sequence length. A Char too narrow for a
// length (UCS1 for three bytes and more, UCS2 for four) never meets it, as
// the caller picks Char from the widest lead byte.
template <class Char>
void decode_valid(const unsigned char* p, std::size_t n, Char* out) noexcept {
    const unsigned char* const end = p + n;
    while (p != end) {
        const unsigned b0 = *p;
        if (b0 < 0x80) {
            *out++ = static_cast<Char>(b0);
            p += 1;
        } else if (sizeof(Char) == 1 || b0 < 0xE0) {
            *out++ = static_cast<Char>(((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu));
            p += 2;
        } else if (sizeof(Char) == 2 || b0 < 0xF0) {
            *out++ = static_cast<Char>(((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
            p += 3;
        } else {
            *out++ = static_cast<Char>(((b0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                                       (p[3] & 0x3Fu));
            p += 4;
        }
    }
}

}  // namespace utf8

// A new str from bytes known to be ASCII, or nullptr with the error set.
inline PyObject* str_from_ascii(const char* p, std::size_t n) noexcept {
    if (n == 1) return PyUnicode_FromOrdinal(static_cast<unsigned char>(p[0]));  // the interpreter's own
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    // An empty buffer may have no storage at all.
    if (s != nullptr && n != 0) std::memcpy(PyUnicode_DATA(s), p, n);
    return s;
}

// A new str from UTF-8 bytes, or nullptr with the decoder's error set. The
// interpreter's decoder widens its buffer as wider characters turn up; this
// measures first and writes once into a str of the final width.
inline PyObject* str_from_utf8(const char* p, std::size_t n) noexcept {
    if (is_ascii(p, n)) return str_from_ascii(p, n);
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    std::size_t chars = 0;
    unsigned char widest = 0;
    utf8::measure(bytes, n, chars, widest);
    // Lead bytes C2 and C3 start U+0080..U+00FF; E0 and above, U+0800 and beyond; F0 and above, U+10000.
    const Py_UCS4 maxchar = widest <= 0xC3 ? 0xFF : widest < 0xF0 ? 0xFFFF : 0x10FFFF;
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(chars), maxchar);
    if (s == nullptr) return nullptr;
    bool ok = false;
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: ok = utf8::decode(bytes, n, PyUnicode_1BYTE_DATA(s), chars); break;
        case PyUnicode_2BYTE_KIND: ok = utf8::decode(bytes, n, PyUnicode_2BYTE_DATA(s), chars); break;
        default: ok = utf8::decode(bytes, n, PyUnicode_4BYTE_DATA(s), chars); break;
    }
    if (ok) return s;
    // Not UTF-8: the interpreter's decoder raises its own error for it.
    Py_DECREF(s);
    return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "strict");
}

// A new str from bytes known to be strict UTF-8 (a reader that checked its
// whole input), or nullptr with the error set: one measuring pass, then one
// decoding pass into a str of the final width, with no test of the bytes.
inline PyObject* str_from_valid_utf8(const char* p, std::size_t n) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    std::size_t chars = 0;
    unsigned char widest = 0;
    utf8::measure(bytes, n, chars, widest);
    if (widest < 0x80) return str_from_ascii(p, n);
    const Py_UCS4 maxchar = widest <= 0xC3 ? 0xFF : widest < 0xF0 ? 0xFFFF : 0x10FFFF;
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(chars), maxchar);
    if (s == nullptr) return nullptr;
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: utf8::decode_valid(bytes, n, PyUnicode_1BYTE_DATA(s)); break;
        case PyUnicode_2BYTE_KIND: utf8::decode_valid(bytes, n, PyUnicode_2BYTE_DATA(s)); break;
        default: utf8::decode_valid(bytes, n, PyUnicode_4BYTE_DATA(s)); break;
    }
    return s;
}

// Hands out one str per distinct short key, so repeated keys skip the decoding
// and every dict reuses the str's cached hash. A slot keeps the last key that
// hashed to it; a collision only costs a miss. Every SWEEP_AFTER keys the
// cache starts afresh: a key made in the middle of a large read sits among
// that read's objects in the interpreter's small-object arenas, and held on
// after the value is freed it would keep a whole arena from being returned.
// Only the keys of the last stretch of a read stay, a few arenas' worth.
class KeyStrCache {
public:
    KeyStrCache() = default;
    KeyStrCache(const KeyStrCache&) = delete;
    KeyStrCache& operator=(const KeyStrCache&) = delete;

    // A new reference, or nullptr with the decoder's error set.
    PyObject* get(const char* p, std::size_t n) noexcept {
        if (n > MAX_KEY_SIZE) return str_from_utf8(p, n);
        if (++uses_ == SWEEP_AFTER) [[unlikely]] sweep();
        // A key of up to eight bytes is all in one word: the slot's copy of
        // it decides a hit without reading the str.
        const std::uint64_t word = n == 8 ? load64(p) : n < 8 ? load_short(p, n) : 0;
        Slot& slot = slots_[hash(p, n, word) & (SLOTS - 1)];
        if (slot.str != nullptr && slot.size == n && (n <= 8 ? slot.word == word : holds(slot.str, p, n))) {
            return Py_NewRef(slot.str);
        }
        PyObject* s = str_from_utf8(p, n);
        if (s == nullptr) return nullptr;
        // A longer key that is not ASCII is compared through its UTF-8 form, made here once.
        if (n > 8 && !PyUnicode_IS_COMPACT_ASCII(s) && PyUnicode_AsUTF8AndSize(s, nullptr) == nullptr) {
            PyErr_Clear();  // out of memory for the UTF-8 form: hand the key out uncached
            return s;
        }
        Py_XSETREF(slot.str, Py_NewRef(s));
        slot.word = word;
        slot.size = static_cast<std::uint32_t>(n);
        return s;
    }

private:
    static constexpr std::size_t SLOTS = 1024;  // a power of two
    static constexpr std::size_t MAX_KEY_SIZE = 64;
    // Small messages refill the few slots they use once in this many keys.
    static constexpr std::uint32_t SWEEP_AFTER = 1u << 14;

    struct Slot {
        PyObject* str = nullptr;  // the last key that hashed here
        std::uint64_t word = 0;   // its bytes, when it has no more than eight
        std::uint32_t size = 0;
    };

    [[gnu::cold]] [[gnu::noinline]] void sweep() noexcept {
        uses_ = 0;
        for (Slot& slot : slots_) Py_CLEAR(slot.str);
    }

    // Whether the cached str, longer than eight bytes and of the same UTF-8
    // size, has exactly these bytes (every such str has its UTF-8 at hand).
    static bool holds(PyObject* s, const char* p, std::size_t n) noexcept {
        const char* bytes = PyUnicode_IS_COMPACT_ASCII(s) ? static_cast<const char*>(PyUnicode_DATA(s))
                                                          : PyUnicode_AsUTF8AndSize(s, nullptr);
        return same_bytes(bytes, p, n);
    }

    // Every byte counts, eight at a time, so keys that differ only in the middle
    // spread too; `word` holds a key of up to eight bytes.
    static std::size_t hash(const char* p, std::size_t n, std::uint64_t word) noexcept {
        constexpr std::uint64_t K = 0x9E3779B97F4A7C15ull;
        std::uint64_t h = (n + 1) * K;
        if (n > 8) {
            std::size_t i = 0;
            for (; i + 8 <= n; i += 8) {
                h = (h ^ load64(p + i)) * K;
                h ^= h >> 29;
            }
            word = load64(p + n - 8);
        }
        h = (h ^ word) * K;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }

    std::array<Slot, SLOTS> slots_{};
    std::uint32_t uses_ = 0;
};

// One cache per module, under the interpreter lock; reading runs no Python code,
// so no other call can use it in the middle of one.
inline KeyStrCache& key_str_cache() noexcept {
    static KeyStrCache cache;
    return cache;
}

}  // namespace

}  // namespace Velm::PyTools
