// Renders a NixValue tree as formatted Nix text.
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
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "velm/nesting.hpp"
#include "velm/nix/value.hpp"
#include "velm/str_utils.hpp"

namespace Velm::Nix {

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

    // Bytes that end a run of plain text: the six escaped ones and NUL.
    static constexpr std::array<bool, 256> ESCAPE_TABLE = [] {
        std::array<bool, 256> table{};
        for (const char c : {str::BACKSLASH, str::DOUBLE_QUOTE, str::NEWLINE, str::CARRIAGE_RETURN, str::TAB_CHAR,
                             str::DOLLAR_SIGN, '\0'}) {
            table[static_cast<unsigned char>(c)] = true;
        }
        return table;
    }();

    static bool needs_escape(char c) noexcept { return ESCAPE_TABLE[static_cast<unsigned char>(c)]; }

    // The first byte in [p, end) that ends a plain run, or end.
    static const char* find_escape(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
        // Sixteen bytes per step: strings are mostly long plain runs.
        const __m128i backslash = _mm_set1_epi8(str::BACKSLASH);
        const __m128i quote = _mm_set1_epi8(str::DOUBLE_QUOTE);
        const __m128i newline = _mm_set1_epi8(str::NEWLINE);
        const __m128i cr = _mm_set1_epi8(str::CARRIAGE_RETURN);
        const __m128i tab = _mm_set1_epi8(str::TAB_CHAR);
        const __m128i dollar = _mm_set1_epi8(str::DOLLAR_SIGN);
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

    // The bytes of str::escape_string, appended in runs instead of through a
    // temporary string per value. False at a NUL byte, with part of the text appended.
    template <class Out>
    [[nodiscard]] static bool append_escaped(Out& out, std::string_view sv) {
        out.push_back(str::DOUBLE_QUOTE);
        const char* p = sv.data();
        const char* const end = p + sv.size();
        while (p != end) {
            const char* run = p;
            p = find_escape(p, end);
            out.append(run, static_cast<std::size_t>(p - run));
            if (p == end) break;
            switch (*p++) {
                case str::BACKSLASH: out.append(str::ESCAPED_BS); break;
                case str::DOUBLE_QUOTE: out.append(str::ESCAPED_DQ); break;
                case str::NEWLINE: out.append(str::ESCAPED_NL); break;
                case str::CARRIAGE_RETURN: out.append(str::ESCAPED_CR); break;
                case str::TAB_CHAR: out.append(str::ESCAPED_TAB); break;
                case str::DOLLAR_SIGN: out.append(str::ESCAPED_DOLLAR); break;
                default: return false;  // Nix strings cannot hold NUL and have no escape for it
            }
        }
        out.push_back(str::DOUBLE_QUOTE);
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
    // Plain decimal notation for 1e-6 <= |d| < 1e21, exponent form outside.
    static constexpr int FIXED_MIN_EXP = 6;
    static constexpr int FIXED_MAX_EXP = 21;

    static constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
};

struct WriterConfig {
    std::size_t indent_spaces = 2;
    bool sort_keys = false;  // keys of every set by code point; otherwise in insertion order
    bool inline_lists = true;
    bool inline_arrays = true;
    std::size_t max_inline_list = 8;
};

class Writer {
public:
    Writer() = default;
    explicit Writer(WriterConfig cfg) noexcept : cfg_(cfg) {}

    std::string write(const NixValue& val) const { return emit_value(val, 0, false); }

    // Appends the document to `out`; with room reserved beforehand, a large
    // document is not copied while its buffer grows.
    void write_to(std::string& out, const NixValue& val) const { append_value(out, val, 0, false); }

    std::string emit_value(const NixValue& val, std::size_t depth, bool in_array) const {
        std::string out;
        append_value(out, val, depth, in_array);
        return out;
    }

    std::string emit_array(const nix::array& arr, std::size_t depth) const {
        std::string out;
        append_array(out, arr, depth);
        return out;
    }

    std::string emit_attrset(const nix::attrset& attrs, std::size_t depth, bool in_array) const {
        std::string out;
        append_attrset(out, attrs, depth, in_array);
        return out;
    }

    std::string emit_key(const NixStr& key) const {
        std::string out;
        append_key(out, key);
        return out;
    }

    bool should_inline_list(const nix::array& arr) const noexcept {
        if (!cfg_.inline_lists || arr.size() > cfg_.max_inline_list) return false;
        for (const NixValue& v : arr) {
            if (!is_atomic(v)) return false;
        }
        return true;
    }

    bool should_inline_attrset(const nix::attrset& attrs, bool in_array) const noexcept {
        if (!in_array || !cfg_.inline_arrays) return false;
        for (const auto& entry : attrs) {
            if (!is_atomic(entry.second)) return false;
        }
        return true;
    }

    static bool is_atomic(const NixValue& val) noexcept { return !val.is_array() && !val.is_attrset(); }

    std::string indent(std::size_t depth) const { return std::string(depth * cfg_.indent_spaces, ' '); }

    static std::string escape_string(std::string_view sv) { return str::escape_string(sv); }

    static bool is_bare_identifier(std::string_view sv) noexcept { return Format::is_bare_identifier(sv); }
    static bool is_reserved_word(std::string_view sv) noexcept { return Format::is_reserved_word(sv); }

    static std::string format_float(double d) {
        std::string out;
        append_float(out, d);
        return out;
    }

    static void append_float(std::string& out, double d) {
        if (!std::isfinite(d)) throw std::domain_error(Format::non_finite_message(d));
        Format::append_finite_float(out, d);
    }

    const WriterConfig& config() const noexcept { return cfg_; }

private:
    // Rendering appends into one buffer: a nested value is not copied once per level.
    void append_value(std::string& out, const NixValue& val, std::size_t depth, bool in_array) const {
        switch (val.data.index()) {
            case 0: out.append(nix::Null); break;
            case 1: out.append(std::get<bool>(val.data) ? nix::True : nix::False); break;
            case 2: Format::append_int(out, std::get<std::int64_t>(val.data)); break;
            case 3: append_float(out, std::get<double>(val.data)); break;
            case 4: append_escaped(out, std::get<NixStr>(val.data)); break;
            case 5: append_array(out, std::get<nix::array>(val.data), depth); break;
            default: append_attrset(out, std::get<nix::attrset>(val.data), depth, in_array); break;
        }
    }

    static void append_escaped(std::string& out, std::string_view sv) {
        if (!Format::append_escaped(out, sv)) throw std::invalid_argument(std::string(Format::NUL_IN_STRING));
    }

    static void append_key(std::string& out, std::string_view key) {
        if (!Format::append_key(out, key)) throw std::invalid_argument(std::string(Format::NUL_IN_STRING));
    }

    void append_indent(std::string& out, std::size_t depth) const { out.append(depth * cfg_.indent_spaces, ' '); }

    void append_array(std::string& out, const nix::array& arr, std::size_t depth) const {
        check_depth(depth + 1);
        if (arr.empty()) {
            out.append("[ ]");
        } else if (should_inline_list(arr)) {
            out.append("[ ");
            bool first = true;
            for (const NixValue& v : arr) {
                if (!first) out.push_back(' ');
                first = false;
                append_element(out, v, depth + 1, false);
            }
            out.append(" ]");
        } else {
            out.append("[\n");
            for (const NixValue& v : arr) {
                append_indent(out, depth + 1);
                append_element(out, v, depth + 1, true);
                out.push_back('\n');
            }
            append_indent(out, depth);
            out.push_back(']');
        }
    }

    // A list element: Nix has no negative literals, and a bare `-1` there
    // reads as a syntax error, so a negative number is parenthesised.
    void append_element(std::string& out, const NixValue& val, std::size_t depth, bool in_array) const {
        const bool negative = (val.is_int() && std::get<std::int64_t>(val.data) < 0) ||
                              (val.is_float() && std::signbit(std::get<double>(val.data)));
        if (!negative) {
            append_value(out, val, depth, in_array);
            return;
        }
        out.push_back('(');
        append_value(out, val, depth, in_array);
        out.push_back(')');
    }

    void append_attrset(std::string& out, const nix::attrset& attrs, std::size_t depth, bool in_array) const {
        check_depth(depth + 1);
        if (attrs.empty()) {
            out.append("{ }");
            return;
        }
        const bool one_line = should_inline_attrset(attrs, in_array);
        out.append(one_line ? "{ " : "{\n");
        const auto entry = [&](const NixStr& key, const NixValue& value) {
            if (!one_line) append_indent(out, depth + 1);
            append_key(out, key);
            out.append(" = ");
            append_value(out, value, depth + 1, false);
            out.append(one_line ? "; " : ";\n");
        };
        if (cfg_.sort_keys) {
            // Byte order of UTF-8 is code point order.
            std::vector<decltype(&*attrs.begin())> sorted;
            sorted.reserve(attrs.size());
            for (const auto& item : attrs) sorted.push_back(&item);
            std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
                return std::string_view(a->first.data(), a->first.size()) <
                       std::string_view(b->first.data(), b->first.size());
            });
            for (const auto* item : sorted) entry(item->first, item->second);
        } else {
            for (const auto& [key, value] : attrs) entry(key, value);
        }
        if (!one_line) append_indent(out, depth);
        out.push_back('}');
    }

    WriterConfig cfg_;
};

}  // namespace Velm::Nix
