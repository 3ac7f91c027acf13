// Shortest round-trip text of a double: one digit generator, and the layouts
// the formats put its digits in.
//
// The digits come from the Schubfach method (R. Giulietti, "The Schubfach way to
// render doubles"): the rounding interval of the double is scaled by a 126-bit
// approximation of a power of ten, and the one or two decimal candidates of the
// scaled interval are tested exactly. It gives the shortest digit string that
// reads back as the same double, the closest one when several are that short.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velm/text/float_powers.hpp"

namespace Velm::Text {

namespace float_detail {

__extension__ typedef unsigned __int128 Uint128;

// floor(q * log10(2)), floor(q * log10(2) + log10(3/4)), floor(e * log2(10)) for
// the exponent ranges of doubles.
constexpr int flog10_pow2(int q) noexcept { return static_cast<int>((q * 661971961083LL) >> 41); }
constexpr int flog10_three_quarters_pow2(int q) noexcept {
    return static_cast<int>((q * 661971961083LL - 274743187321LL) >> 41);
}
constexpr int flog2_pow10(int e) noexcept { return static_cast<int>((e * 913124641741LL) >> 38); }

// floor(g * cp / 2^127), rounded to odd. Only the bits from 2^64 up count as
// lost: the ones below carry nothing but the excess of g over the true power.
inline std::uint64_t round_to_odd(const Pow10& g, std::uint64_t cp) noexcept {
    const Uint128 lo = static_cast<Uint128>(g.lo) * cp;
    const Uint128 hi = static_cast<Uint128>(g.hi) * cp + (lo >> 64);  // floor(g * cp / 2^64)
    const auto floor = static_cast<std::uint64_t>(hi >> 63);
    const bool lost = (static_cast<std::uint64_t>(hi) & ((std::uint64_t{1} << 63) - 1)) != 0;
    return floor | static_cast<std::uint64_t>(lost);
}

struct Decimal {
    std::uint64_t digits;  // value = digits * 10^exponent
    int exponent;
};

// The shortest decimal in the rounding interval of c * 2^q, for a normal double
// (2^52 <= c < 2^53, -1074 <= q <= 971).
inline Decimal shortest(std::uint64_t c, int q) noexcept {
    const std::uint64_t open = c & 1;  // an odd significand does not own its interval bounds
    const std::uint64_t cb = c << 2;
    const std::uint64_t cbr = cb + 2;
    std::uint64_t cbl;
    int k;
    if (c != (std::uint64_t{1} << 52) || q == -1074) {
        cbl = cb - 2;
        k = flog10_pow2(q);
    } else {
        // The gap below a power of two is half the gap above it.
        cbl = cb - 1;
        k = flog10_three_quarters_pow2(q);
    }
    const int h = q + flog2_pow10(-k) + 2;
    const Pow10& g = POW10[-k - POW10_MIN];
    const std::uint64_t vb = round_to_odd(g, cb << h);
    const std::uint64_t vbl = round_to_odd(g, cbl << h);
    const std::uint64_t vbr = round_to_odd(g, cbr << h);

    const std::uint64_t s = vb >> 2;
    // A multiple of ten inside the interval is one digit shorter than s or s + 1.
    const std::uint64_t sp10 = s / 10 * 10;
    const std::uint64_t tp10 = sp10 + 10;
    const bool sp10_in = vbl + open <= sp10 << 2;
    const bool tp10_in = (tp10 << 2) + open <= vbr;
    if (sp10_in != tp10_in) return {sp10_in ? sp10 : tp10, k};

    const std::uint64_t t = s + 1;
    const bool s_in = vbl + open <= s << 2;
    const bool t_in = (t << 2) + open <= vbr;
    if (s_in != t_in) return {s_in ? s : t, k};
    // Both inside: the closer one, the even one on a tie.
    const auto cmp = static_cast<std::int64_t>(vb - ((s + t) << 1));
    return {(cmp < 0 || (cmp == 0 && (s & 1) == 0)) ? s : t, k};
}

// The shortest decimal of a normal double given by its bits, sign bit clear.
inline Decimal shortest_normal(std::uint64_t bits) noexcept {
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    return shortest((bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52), biased - 1075);
}

// Subnormals are rare; the standard shortest conversion handles them.
inline Decimal shortest_subnormal(double magnitude) noexcept {
    char tmp[32];
    const auto res = std::to_chars(tmp, tmp + sizeof tmp, magnitude, std::chars_format::scientific);
    std::uint64_t digits = 0;
    const char* q = tmp;
    for (; q != res.ptr && *q != 'e'; ++q) {
        if (*q != '.') digits = digits * 10 + static_cast<std::uint64_t>(*q - '0');
    }
    int e10 = 0;
    std::from_chars(q + 1 + (q[1] == '+'), res.ptr, e10);
    const auto frac_digits = static_cast<int>((q - tmp) > 1 ? (q - tmp) - 2 : 0);
    return {digits, e10 - frac_digits};
}

inline constexpr std::uint64_t SIGN_BIT = std::uint64_t{1} << 63;
inline constexpr std::uint64_t EXPONENT_BITS = std::uint64_t{0x7FF} << 52;

inline char* write_exponent(char* p, int e) noexcept {
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    if (e >= 100) {
        *p++ = static_cast<char>('0' + e / 100);
        e %= 100;
    }
    *p++ = static_cast<char>('0' + e / 10);
    *p++ = static_cast<char>('0' + e % 10);
    return p;
}

}  // namespace float_detail

// The shortest decimal digits that read back as a double: 0.<text> * 10^point,
// no trailing zero in `text`.
struct ShortestDigits {
    char text[20];
    int count;
    int point;
};

// The digits of a finite nonzero double, given by its bits with the sign bit clear.
inline ShortestDigits shortest_digits(std::uint64_t magnitude) noexcept {
    auto [digits, exponent] = (magnitude >> 52) != 0 ? float_detail::shortest_normal(magnitude)
                                                     : float_detail::shortest_subnormal(std::bit_cast<double>(magnitude));
    while (digits % 10 == 0) {
        digits /= 10;
        ++exponent;
    }
    ShortestDigits d;
    d.count = static_cast<int>(std::to_chars(d.text, d.text + sizeof d.text, digits).ptr - d.text);
    d.point = d.count + exponent;
    return d;
}

// Where a format puts the digits of a finite double. Plain notation serves a
// first digit at 10^e for fixed_min <= e < fixed_max, exponent form the rest,
// its exponent signed and at least two digits long ("1e+16", "1.5e-07").
struct FloatLayout {
    int fixed_min;
    int fixed_max;
    bool exponent_keeps_point;  // "1.0e+21" where Python writes "1e+16"
};

// Python's repr(): "0.0001", "1e-05", "1000000000000000.0", "1e+16".
inline constexpr FloatLayout REPR_LAYOUT{-4, 16, false};

// Longest text write_finite_float writes in layout `L`: a sign, at most 17
// digits, and the longest of the exponent form ("-2.2250738585072014e-308"),
// the zeros after "0." ("-0.0000012345678901234567" where plain starts at
// 10^-6) and the zeros before ".0" up to 10^fixed_max.
constexpr std::size_t float_text_max(FloatLayout L) noexcept {
    const int exponent_form = 1 + 2 + 16 + 5;
    const int small_plain = 1 + 2 + (L.fixed_min < 0 ? -L.fixed_min - 1 : 0) + 17;
    const int large_plain = 1 + std::max(L.fixed_max + 2, 17 + 1);
    const int longest = std::max({exponent_form, small_plain, large_plain});
    return static_cast<std::size_t>(longest);
}

// Room for the text of any layout write_finite_float accepts.
inline constexpr std::size_t FLOAT_TEXT_MAX = 32;

// Writes finite `v` in layout `L` ("-0.0" for negative zero, "100.0" for a whole
// number). Returns the end of the text; `out` needs FLOAT_TEXT_MAX bytes.
template <FloatLayout L>
char* write_finite_float(char* out, double v) noexcept {
    static_assert(float_text_max(L) <= FLOAT_TEXT_MAX, "the layout writes longer texts than FLOAT_TEXT_MAX");
    const auto bits = std::bit_cast<std::uint64_t>(v);
    char* p = out;
    if ((bits & float_detail::SIGN_BIT) != 0) *p++ = '-';
    const std::uint64_t magnitude = bits & ~float_detail::SIGN_BIT;
    if (magnitude == 0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    const ShortestDigits d = shortest_digits(magnitude);
    const int n = d.count;
    const int point = d.point;
    if (point - 1 < L.fixed_min || point - 1 >= L.fixed_max) {
        *p++ = d.text[0];
        if (n > 1) {
            *p++ = '.';
            std::memcpy(p, d.text + 1, static_cast<std::size_t>(n - 1));
            p += n - 1;
        } else if (L.exponent_keeps_point) {
            *p++ = '.';
            *p++ = '0';
        }
        return float_detail::write_exponent(p, point - 1);
    }
    if (point <= 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = point; i < 0; ++i) *p++ = '0';
        std::memcpy(p, d.text, static_cast<std::size_t>(n));
        return p + n;
    }
    if (point < n) {
        std::memcpy(p, d.text, static_cast<std::size_t>(point));
        p += point;
        *p++ = '.';
        std::memcpy(p, d.text + point, static_cast<std::size_t>(n - point));
        return p + (n - point);
    }
    std::memcpy(p, d.text, static_cast<std::size_t>(n));
    p += n;
    for (int i = n; i < point; ++i) *p++ = '0';
    *p++ = '.';
    *p++ = '0';
    return p;
}

// Writes the shortest text that reads back as `v`, as Python's repr() does:
// "0.1", "100.0", "1e+16", "1.5e-07", "-0.0", "inf", "-inf", "nan" ("-nan" when
// the sign bit is set). Returns the end of the text; `out` needs FLOAT_TEXT_MAX bytes.
inline char* format_double(char* out, double v) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    if ((bits & float_detail::EXPONENT_BITS) != float_detail::EXPONENT_BITS) [[likely]] {
        return write_finite_float<REPR_LAYOUT>(out, v);
    }
    char* p = out;
    if ((bits & float_detail::SIGN_BIT) != 0) *p++ = '-';
    std::memcpy(p, (bits & ~(float_detail::SIGN_BIT | float_detail::EXPONENT_BITS)) != 0 ? "nan" : "inf", 3);
    return p + 3;
}

// Reads a double from [first, last) as std::from_chars (general format)
// does. A decimal of at most 19 digits whose value is at most 2^53, scaled by
// at most 10^22 either way, is the exact quotient or product of two doubles,
// and one correctly rounded division or multiplication gives its closest
// double (Clinger's fast path): nearly every float of a real document, which
// then costs a few dozen instructions. The rest take std::from_chars.
inline std::from_chars_result read_double(const char* first, const char* last, double& value) noexcept {
    static constexpr double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = first;
    const bool negative = p != last && *p == '-';
    p += negative;
    std::uint64_t m = 0;
    int digits = 0;
    while (p != last && static_cast<unsigned>(*p - '0') < 10) {
        m = m * 10 + static_cast<unsigned>(*p++ - '0');
        ++digits;
    }
    int scale = 0;
    bool simple = true;
    if (p != last && *p == '.') {
        const char* fraction = ++p;
        while (p != last && static_cast<unsigned>(*p - '0') < 10) {
            m = m * 10 + static_cast<unsigned>(*p++ - '0');
            ++digits;
        }
        scale = -static_cast<int>(p - fraction);
    }
    if (p != last && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool down = p != last && *p == '-';
        p += p != last && (*p == '-' || *p == '+');
        int e = 0;
        const char* exponent = p;
        while (p != last && static_cast<unsigned>(*p - '0') < 10 && e < 1000) e = e * 10 + (*p++ - '0');
        simple = p != exponent;
        scale += down ? -e : e;
    }
    if (simple && p == last && digits != 0 && digits <= 19 && m <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        const double d = static_cast<double>(m);
        const double magnitude = scale < 0 ? d / POWERS[-scale] : d * POWERS[scale];
        value = negative ? -magnitude : magnitude;
        return {last, std::errc{}};
    }
    return std::from_chars(first, last, value);
}

}  // namespace Velm::Text
