// Nix text of single values: numbers, quoted strings and attribute names.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "velm/text/escapes.hpp"
#include "velm/text/float_text.hpp"

namespace Velm::Nix {

namespace nix {

inline constexpr std::string_view True = "true";
inline constexpr std::string_view False = "false";
inline constexpr std::string_view Null = "null";

}  // namespace nix

// Number printing and string quoting for Nix text, shared by every writer of it.
struct Format {
    static constexpr std::string_view NUL_IN_STRING = "nix writer: a NUL byte cannot be written in a Nix string";

    static std::string non_finite_message(double d) {
        return std::string("nix writer: cannot write the float ") + (std::isnan(d) ? "nan" : (d < 0 ? "-inf" : "inf")) +
               ": Nix has no infinity or NaN";
    }

    // Looks at characters only; reserved words are handled by append_key.
    static bool is_bare_identifier(std::string_view sv) noexcept {
        if (sv.empty()) return false;
        // ASCII tests on purpose: a locale must never let a non-ASCII byte through.
        if (!is_ascii_alpha(sv.front()) && sv.front() != '_') return false;
        for (const char c : sv.substr(1)) {
            if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '_' && c != '\'' && c != '-') return false;
        }
        return true;
    }

    // Words the Nix language does not accept as a bare attribute name.
    static bool is_reserved_word(std::string_view sv) noexcept {
        for (const std::string_view word : RESERVED_WORDS) {
            if (sv == word) return true;
        }
        return false;
    }

    template <class Out>
    static void append_int(Out& out, std::int64_t i) {
        std::array<char, 24> buf{};
        const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), i);
        out.append(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    }

    // Plain decimal notation for 1e-6 <= |d| < 1e21, exponent form outside; both
    // always with a decimal point, as Nix requires before an 'e' (1.0e-07).
    static constexpr Text::FloatLayout FLOAT_LAYOUT{-6, 21, true};

    // Shortest digits that read back as the same double. A finite `d` only.
    template <class Out>
    static void append_finite_float(Out& out, double d) {
        std::array<char, Text::FLOAT_TEXT_MAX> buf;
        const char* const end = Text::write_finite_float<FLOAT_LAYOUT>(buf.data(), d);
        out.append(buf.data(), static_cast<std::size_t>(end - buf.data()));
    }

    // Bytes that end a run of plain text: the six escaped ones and NUL.
    static constexpr std::array<bool, 256> ESCAPE_TABLE = [] {
        std::array<bool, 256> table{};
        for (const char c : {Text::BACKSLASH, Text::DOUBLE_QUOTE, Text::NEWLINE, Text::CARRIAGE_RETURN, Text::TAB_CHAR,
                             Text::DOLLAR_SIGN, '\0'}) {
            table[static_cast<unsigned char>(c)] = true;
        }
        return table;
    }();

    static bool needs_escape(char c) noexcept { return ESCAPE_TABLE[static_cast<unsigned char>(c)]; }

    // The first byte in [p, end) that ends a plain run, or end.
    static const char* find_escape(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
        // Sixteen bytes per step: strings are mostly long plain runs.
        const __m128i backslash = _mm_set1_epi8(Text::BACKSLASH);
        const __m128i quote = _mm_set1_epi8(Text::DOUBLE_QUOTE);
        const __m128i newline = _mm_set1_epi8(Text::NEWLINE);
        const __m128i cr = _mm_set1_epi8(Text::CARRIAGE_RETURN);
        const __m128i tab = _mm_set1_epi8(Text::TAB_CHAR);
        const __m128i dollar = _mm_set1_epi8(Text::DOLLAR_SIGN);
        const __m128i nul = _mm_setzero_si128();
        while (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, quote));
            hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, newline), _mm_cmpeq_epi8(v, cr)));
            hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, dollar)));
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, nul));
            const int mask = _mm_movemask_epi8(hit);
            if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
            p += 16;
        }
#endif
        while (p != end && !needs_escape(*p)) ++p;
        return p;
    }

    // `sv` as a quoted Nix string, its bytes copied as they are (no UTF-8
    // decoding) and every '$' escaped so the literal never starts an
    // interpolation. False at a NUL byte, with part of the text appended.
    template <class Out>
    [[nodiscard]] static bool append_escaped(Out& out, std::string_view sv) {
        out.push_back(Text::DOUBLE_QUOTE);
        const char* p = sv.data();
        const char* const end = p + sv.size();
        while (p != end) {
            const char* run = p;
            p = find_escape(p, end);
            out.append(run, static_cast<std::size_t>(p - run));
            if (p == end) break;
            switch (*p++) {
                case Text::BACKSLASH: out.append(Text::ESCAPED_BS); break;
                case Text::DOUBLE_QUOTE: out.append(Text::ESCAPED_DQ); break;
                case Text::NEWLINE: out.append(Text::ESCAPED_NL); break;
                case Text::CARRIAGE_RETURN: out.append(Text::ESCAPED_CR); break;
                case Text::TAB_CHAR: out.append(Text::ESCAPED_TAB); break;
                case Text::DOLLAR_SIGN: out.append(Text::ESCAPED_DOLLAR); break;
                default: return false;  // Nix strings cannot hold NUL and have no escape for it
            }
        }
        out.push_back(Text::DOUBLE_QUOTE);
        return true;
    }

    template <class Out>
    [[nodiscard]] static bool append_key(Out& out, std::string_view key) {
        if (is_bare_identifier(key) && !is_reserved_word(key)) {
            out.append(key);
            return true;
        }
        return append_escaped(out, key);
    }

private:
    static constexpr std::array<std::string_view, 10> RESERVED_WORDS = {
        "if", "then", "else", "let", "in", "rec", "with", "inherit", "assert", "or"};

    static constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
};

}  // namespace Velm::Nix
