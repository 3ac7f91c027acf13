// One escaping scan for quoted strings, driven by each format's spelling as
// data, and the quoting of TOML strings and keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Velm::Text {

inline constexpr char DOUBLE_QUOTE = '"';
inline constexpr char BACKSLASH = '\\';

// A byte's escape when its format has a short one.
struct ShortEscape {
    char byte;
    std::string_view text;
};

// What becomes of a byte that needs escaping and has no short escape.
enum class Unspelled : std::uint8_t {
    Unicode,  // \u00XX
    Refused,  // the format cannot hold it: the scan stops and reports failure
};

// A format's spelling is a type with these members:
//   ESCAPE_BELOW  bytes below it need escaping (1 for NUL alone, 0 for none)
//   ESCAPE_ALSO   the other bytes that need escaping
//   SHORT         the short escapes, each byte among the above
//   OTHERS        what becomes of the bytes above without a short escape
// Every other byte is copied as it is, so UTF-8 passes without decoding.

// The spelling of one byte inside quotes.
struct ByteSpelling {
    enum Kind : std::uint8_t { Plain, Escaped, Refused };
    Kind kind = Plain;
    std::uint8_t size = 0;
    std::array<char, 6> text{};
};

template <class Spelling>
constexpr bool needs_escape(unsigned char c) noexcept {
    if (c < Spelling::ESCAPE_BELOW) return true;
    for (const char also : Spelling::ESCAPE_ALSO) {
        if (c == static_cast<unsigned char>(also)) return true;
    }
    return false;
}

template <class Spelling>
constexpr bool short_escapes_need_escape() noexcept {
    for (const ShortEscape& e : Spelling::SHORT) {
        if (!needs_escape<Spelling>(static_cast<unsigned char>(e.byte))) return false;
    }
    return true;
}

// Every byte's spelling, built from the format's data so the table and the
// block test below cannot disagree.
template <class Spelling>
inline constexpr std::array<ByteSpelling, 256> ESCAPE_TABLE = [] {
    static_assert(short_escapes_need_escape<Spelling>(), "the scan would copy a byte that has a short escape");
    constexpr char HEX[] = "0123456789ABCDEF";
    std::array<ByteSpelling, 256> table{};
    for (unsigned c = 0; c < 256; ++c) {
        if (!needs_escape<Spelling>(static_cast<unsigned char>(c))) continue;
        ByteSpelling& s = table[c];
        if constexpr (Spelling::OTHERS == Unspelled::Unicode) {
            s = {ByteSpelling::Escaped, 6, {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]}};
        } else {
            s.kind = ByteSpelling::Refused;
        }
    }
    for (const ShortEscape& e : Spelling::SHORT) {
        ByteSpelling& s = table[static_cast<unsigned char>(e.byte)];
        s = {ByteSpelling::Escaped, static_cast<std::uint8_t>(e.text.size()), {}};
        for (std::size_t i = 0; i < e.text.size(); ++i) s.text[i] = e.text[i];
    }
    return table;
}();

// TOML basic strings: control bytes are not allowed raw, and '$' means nothing.
struct TomlSpelling {
    static constexpr unsigned char ESCAPE_BELOW = 0x20;
    static constexpr std::array<char, 3> ESCAPE_ALSO = {DOUBLE_QUOTE, BACKSLASH, '\x7F'};
    static constexpr std::array<ShortEscape, 7> SHORT = {{{BACKSLASH, "\\\\"},
                                                          {DOUBLE_QUOTE, "\\\""},
                                                          {'\n', "\\n"},
                                                          {'\r', "\\r"},
                                                          {'\t', "\\t"},
                                                          {'\b', "\\b"},
                                                          {'\f', "\\f"}}};
    static constexpr Unspelled OTHERS = Unspelled::Unicode;
};

// TOML multi-line basic strings, as tomli_w writes them with multiline_strings:
// a line feed stands as itself, every other byte as in TomlSpelling (a
// carriage return too, so that CRLF in the text comes back as CRLF, not as
// the line feed a reader makes of a raw one). The line feed after the opening
// delimiter is not part of the text.
struct TomlMultiLineSpelling : TomlSpelling {
    static constexpr std::string_view OPEN = "\"\"\"\n";
    static constexpr std::string_view CLOSE = "\"\"\"";
    static constexpr std::array<ShortEscape, 7> SHORT = {{{BACKSLASH, "\\\\"},
                                                          {DOUBLE_QUOTE, "\\\""},
                                                          {'\n', "\n"},
                                                          {'\r', "\\r"},
                                                          {'\t', "\\t"},
                                                          {'\b', "\\b"},
                                                          {'\f', "\\f"}}};
};

// A spelling's delimiters: a double quote on each side unless it says otherwise.
template <class Spelling>
constexpr std::string_view opening() noexcept {
    if constexpr (requires { Spelling::OPEN; }) return Spelling::OPEN;
    return std::string_view("\"", 1);
}
template <class Spelling>
constexpr std::string_view closing() noexcept {
    if constexpr (requires { Spelling::CLOSE; }) return Spelling::CLOSE;
    return std::string_view("\"", 1);
}

template <class Out>
[[gnu::always_inline]] inline void append_delimiter(Out& out, std::string_view d) {
    if (d.size() == 1) {
        out.push_back(d[0]);
    } else {
        out.append(d.data(), d.size());
    }
}

// What append_quoted reports besides the text.
enum class Track : std::uint8_t { Nothing, Highest };

struct Quoted {
    bool ok;                // false at a refused byte, with part of the text appended
    unsigned char highest;  // the highest byte copied, with Track::Highest
};

namespace detail {

#if defined(__SSE2__)
// Bytes of `v` that need escaping, as 0xFF lanes; the compares come from the
// spelling's data and unroll at compile time.
template <class Spelling, std::size_t... I>
inline __m128i escape_lanes(__m128i v, std::index_sequence<I...>) noexcept {
    __m128i hit;
    if constexpr (Spelling::ESCAPE_BELOW == 0) {
        hit = _mm_setzero_si128();
    } else if constexpr (Spelling::ESCAPE_BELOW == 1) {
        hit = _mm_cmpeq_epi8(v, _mm_setzero_si128());
    } else {  // unsigned v < BELOW, as min(v, BELOW - 1) == v
        hit = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(Spelling::ESCAPE_BELOW - 1))), v);
    }
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Spelling::ESCAPE_ALSO[I])))), ...);
    return hit;
}

inline unsigned char max_lane(__m128i m) noexcept {
    m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
    return static_cast<unsigned char>(_mm_cvtsi128_si32(m));
}

// Sixteen 0xFF then sixteen zeros: a load at 16 - k keeps a block's first k bytes.
alignas(16) inline constexpr unsigned char FIRST_BYTES[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
#endif

}  // namespace detail

// Appends `sv` double-quoted to `out` (a std::string or any buffer with
// push_back(char) and append(const char*, size)), spelled as `Spelling` says.
// With Track::Highest it also reports the highest byte copied (escapes are not
// copied bytes): from it a caller knows the widest character of UTF-8 text
// without decoding it.
template <class Spelling, Track T = Track::Nothing, class Out>
[[nodiscard]] Quoted append_quoted(Out& out, std::string_view sv) {
    constexpr const std::array<ByteSpelling, 256>& table = ESCAPE_TABLE<Spelling>;
    constexpr bool track = T == Track::Highest;
    unsigned char highest = 0;
#if defined(__SSE2__)
    __m128i high = _mm_setzero_si128();
    constexpr auto ALSO = std::make_index_sequence<Spelling::ESCAPE_ALSO.size()>{};
#endif
    append_delimiter(out, opening<Spelling>());
    const char* p = sv.data();
    const char* const end = p + sv.size();
    for (;;) {
        const char* const run = p;
#if defined(__SSE2__)
        // Sixteen bytes per step: strings are mostly long plain runs.
        int mask = 0;
        while (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            mask = _mm_movemask_epi8(detail::escape_lanes<Spelling>(v, ALSO));
            if (mask != 0) {
                const int k = __builtin_ctz(static_cast<unsigned>(mask));
                if constexpr (track) {
                    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(detail::FIRST_BYTES + 16 - k));
                    high = _mm_max_epu8(high, _mm_and_si128(v, keep));
                }
                p += k;
                break;
            }
            if constexpr (track) high = _mm_max_epu8(high, v);
            p += 16;
        }
        if (mask == 0)
#endif
            for (; p != end; ++p) {
                const auto c = static_cast<unsigned char>(*p);
                if (table[c].kind != ByteSpelling::Plain) break;
                if constexpr (track) highest = c > highest ? c : highest;
            }
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        const ByteSpelling& s = table[static_cast<unsigned char>(*p++)];
        if (s.kind == ByteSpelling::Refused) [[unlikely]] return {false, highest};
        // A size known at compile time lets the output copy it without a call.
        if (s.size == 2) [[likely]] out.append(s.text.data(), 2);
        else out.append(s.text.data(), s.size);
    }
    append_delimiter(out, closing<Spelling>());
#if defined(__SSE2__)
    if constexpr (track) {
        if (sv.size() >= 16) {
            const unsigned char h = detail::max_lane(high);
            highest = h > highest ? h : highest;
        }
    }
#endif
    return {true, highest};
}

// Appends `sv` as a double-quoted TOML basic string: tab, line feed, carriage
// return, backslash and double quote get their short escapes, backspace and
// form feed \b and \f, the other control bytes \u00XX. Returns the highest
// byte copied, as append_quoted.
template <class Out>
unsigned char append_toml_string(Out& out, std::string_view sv) {
    return append_quoted<TomlSpelling, Track::Highest>(out, sv).highest;
}

// Appends `sv` as a TOML multi-line basic string: its line feeds stay line
// breaks. Returns the highest byte copied, as append_quoted.
template <class Out>
unsigned char append_toml_multi_line(Out& out, std::string_view sv) {
    return append_quoted<TomlMultiLineSpelling, Track::Highest>(out, sv).highest;
}

// A TOML bare key: non-empty, only ASCII letters, digits, '_' and '-'.
inline constexpr bool is_toml_bare_key(std::string_view sv) noexcept {
    if (sv.empty()) return false;
    for (const char c : sv) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Appends a TOML key: bare when it can be, else a quoted basic string.
// Returns the highest byte copied, as append_toml_string.
template <class Out>
unsigned char append_toml_key(Out& out, std::string_view key) {
    if (is_toml_bare_key(key)) {
        out.append(key.data(), key.size());
        return 0;
    }
    return append_toml_string(out, key);
}

}  // namespace Velm::Text
