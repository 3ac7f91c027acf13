// Nix text of single values: numbers, quoted strings and attribute names.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "velm/text/escapes.hpp"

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

    // Shortest digits that read back as the same double, always with a decimal
    // point; an exponent form keeps a point before the 'e' (1.0e-07) as Nix requires.
    // A finite `d` only.
    template <class Out>
    static void append_finite_float(Out& out, double d) {
        // to_chars gives [-]D[.DDD]e(+|-)XX with the shortest round-trip digits.
        std::array<char, 32> sci{};
        const char* p = sci.data();
        const char* const end = std::to_chars(sci.data(), sci.data() + sci.size(), d, std::chars_format::scientific).ptr;
        std::array<char, 48> buf{};
        char* o = buf.data();
        if (*p == '-') {
            *o++ = '-';
            ++p;
        }
        const char* const e = std::find(p, end, 'e');
        std::array<char, 20> digits{};
        int n = 0;
        digits[n++] = *p;
        for (const char* q = p + 2; q < e; ++q) digits[n++] = *q;  // skips the point after the first digit
        int exp = 0;
        std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);

        const auto put_digits = [&](int from, int to) {
            for (int i = from; i < to; ++i) *o++ = digits[i];
        };
        if (exp < -FIXED_MIN_EXP || exp >= FIXED_MAX_EXP) {
            *o++ = digits[0];
            *o++ = '.';
            if (n > 1) put_digits(1, n);
            else *o++ = '0';
            for (const char* q = e; q < end; ++q) *o++ = *q;
        } else if (exp < 0) {
            *o++ = '0';
            *o++ = '.';
            for (int i = -exp - 1; i > 0; --i) *o++ = '0';
            put_digits(0, n);
        } else if (exp + 1 >= n) {
            put_digits(0, n);
            for (int i = exp + 1 - n; i > 0; --i) *o++ = '0';
            *o++ = '.';
            *o++ = '0';
        } else {
            put_digits(0, exp + 1);
            *o++ = '.';
            put_digits(exp + 1, n);
        }
        out.append(buf.data(), static_cast<std::size_t>(o - buf.data()));
    }

    // `sv` as a quoted Nix string, its bytes copied as they are (no UTF-8
    // decoding) and every '$' escaped so the literal never starts an
    // interpolation. False at a NUL byte, with part of the text appended.
    template <class Out>
    [[nodiscard]] static bool append_escaped(Out& out, std::string_view sv) {
        return Text::append_quoted<Spelling>(out, sv).ok;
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
    // Quoted Nix strings for Text::append_quoted.
    struct Spelling {
        static constexpr unsigned char ESCAPE_BELOW = 1;  // NUL: Nix strings cannot hold it and have no escape for it
        static constexpr std::array<char, 6> ESCAPE_ALSO = {Text::BACKSLASH, Text::DOUBLE_QUOTE, '\n', '\r', '\t', '$'};
        static constexpr std::array<Text::ShortEscape, 6> SHORT = {{{Text::BACKSLASH, "\\\\"},
                                                                    {Text::DOUBLE_QUOTE, "\\\""},
                                                                    {'\n', "\\n"},
                                                                    {'\r', "\\r"},
                                                                    {'\t', "\\t"},
                                                                    {'$', "\\$"}}};
        static constexpr Text::Unspelled OTHERS = Text::Unspelled::Refused;
    };

    static constexpr std::array<std::string_view, 10> RESERVED_WORDS = {
        "if", "then", "else", "let", "in", "rec", "with", "inherit", "assert", "or"};
    // Plain decimal notation for 1e-6 <= |d| < 1e21, exponent form outside.
    static constexpr int FIXED_MIN_EXP = 6;
    static constexpr int FIXED_MAX_EXP = 21;

    static constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
};

}  // namespace Velm::Nix
