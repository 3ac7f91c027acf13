// Nix text of single values: numbers, quoted strings and attribute names.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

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

    // Nix has no negative literals: it reads -9223372036854775808 as minus
    // applied to 9223372036854775808, which it refuses as too large, and no
    // other form of it is data.
    static constexpr std::int64_t UNREADABLE_INT = std::numeric_limits<std::int64_t>::min();

    static std::string unreadable_int_message() {
        return "nix writer: cannot write the integer -9223372036854775808: Nix reads it as minus applied to "
               "9223372036854775808, which is beyond its largest integer";
    }

    // Finite and not subnormal: Nix refuses a float literal whose value underflows
    // (below 2.2250738585072014e-308 in magnitude, other than zero).
    static bool is_readable_float(double d) noexcept {
        const int kind = std::fpclassify(d);
        return kind == FP_NORMAL || kind == FP_ZERO;
    }

    static std::string unreadable_float_message(double d) {
        if (!std::isfinite(d)) return non_finite_message(d);
        std::string text;
        append_finite_float(text, d);
        return "nix writer: cannot write the float " + text +
               ": Nix refuses a float literal below 2.2250738585072014e-308 in magnitude (a subnormal number)";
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

    // `sv` as a quoted Nix string, its bytes copied as they are (no UTF-8
    // decoding) and every '$' escaped so the literal never starts an
    // interpolation. False at a NUL byte, with part of the text appended.
    template <class Out>
    [[nodiscard]] static bool append_escaped(Out& out, std::string_view sv) {
        return Text::append_quoted<Spelling>(out, sv).ok;
    }

    // Whether a key is written as it is, not quoted.
    static bool is_bare_key(std::string_view key) noexcept { return is_bare_identifier(key) && !is_reserved_word(key); }

    template <class Out>
    [[nodiscard]] static bool append_key(Out& out, std::string_view key) {
        if (is_bare_key(key)) {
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

    static constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
};

}  // namespace Velm::Nix
