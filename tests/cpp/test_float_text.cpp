// The shared shortest-digits generator in each format's layout, checked against
// layouts built from std::to_chars's shortest scientific text.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "velm/nix/writer.hpp"
#include "velm/text/float_text.hpp"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// [-]D[.DDD]e(+|-)XX from std::to_chars, split into sign, digits and exponent.
struct Scientific {
    bool negative = false;
    // The digits without their point; the point belongs after the first one.
    std::string digits;
    // Kept as text because the exponent layouts append it unchanged, with its sign and at least
    // two digits.
    std::string exponent;  // "e-07", "e+300"
    int exp = 0;
};

// The value must be finite: the digit loop stops at 'e', which "inf" and "nan" do not contain. For
// -1.5e-07 the result is negative, digits "15", exponent "e-07" and exp -7.
Scientific scientific(double v) {
    char buf[64];
    const char* const end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    Scientific s;
    const char* p = buf;
    if (*p == '-') {
        s.negative = true;
        ++p;
    }
    for (; *p != 'e'; ++p) {
        if (*p != '.') s.digits.push_back(*p);
    }
    s.exponent.assign(p, end);
    // std::from_chars accepts a minus sign but no plus, so a '+' is skipped together with the 'e'.
    std::from_chars(p + (p[1] == '+' ? 2 : 1), end, s.exp);
    return s;
}

// Plain notation: the digits with the point after `point` of them.
std::string plain(const std::string& digits, int point) {
    // 1e-6 has exp -6, so point is -5: five zeros and then the digit give 0.000001.
    if (point <= 0) return "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    // The digits end before the point, so zeros fill the gap: "1" with point 3 becomes 100.0.
    if (point >= static_cast<int>(digits.size())) {
        return digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    }
    return digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

// Nix: plain for 1e-6 <= |v| < 1e21, else a point before the 'e' (1.0e+21).
std::string nix_reference(double v) {
    const Scientific s = scientific(v);
    std::string text = s.negative ? "-" : "";
    // Zero has the scientific text 0e+00, so its exp of 0 takes the plain branch and gives 0.0.
    if (s.exp < -6 || s.exp >= 21) {
        text += s.digits.substr(0, 1) + "." + (s.digits.size() > 1 ? s.digits.substr(1) : "0") + s.exponent;
    } else {
        text += plain(s.digits, s.exp + 1);
    }
    return text;
}

// Python's repr(): plain for 1e-4 <= |v| < 1e16, else no point when one digit (1e+16).
std::string repr_reference(double v) {
    // NaN and infinity must be handled before scientific(), which needs finite input. The sign of
    // a NaN comes from signbit because every ordering comparison with NaN is false.
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    const Scientific s = scientific(v);
    std::string text = s.negative ? "-" : "";
    if (s.exp < -4 || s.exp >= 16) {
        text += s.digits.substr(0, 1) + (s.digits.size() > 1 ? "." + s.digits.substr(1) : "") + s.exponent;
    } else {
        text += plain(s.digits, s.exp + 1);
    }
    return text;
}

std::string toml_text(double v) {
    char buf[Velm::Text::FLOAT_TEXT_MAX];
    // format_double returns the end of the text it wrote, and the string is built from that range,
    // so no terminator is needed.
    return std::string(buf, Velm::Text::format_double(buf, v));
}

// Doubles where a digit count, a layout threshold or the binary exponent changes.
std::vector<double> edge_doubles() {
    std::vector<double> out = {0.0,
                               -0.0,
                               1.0,
                               0.1,
                               0.1 + 0.2,
                               9007199254740992.0,
                               9007199254740993.0,
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::epsilon()};
    // Adds a value and its two neighbouring doubles. The values passed in are far enough below the
    // maximum that no neighbour is infinite, which nix_reference could not take.
    const auto around = [&](double p) {
        out.push_back(p);
        out.push_back(std::nextafter(p, 0.0));
        out.push_back(std::nextafter(p, INF));
    };
    // Runs from the smallest subnormal, 2^-1074, to the largest power of two. At a normal power of
    // two the gap to the next double below is usually half the gap above, an edge case for
    // shortest digits.
    for (int e = -1074; e <= 1023; ++e) around(std::ldexp(1.0, e));
    for (int e = -323; e <= 308; ++e) around(std::pow(10.0, e));
    // m runs from 1 to 1e21, so the products lie on both sides of the switches to exponent
    // notation at 1e16 and 1e21.
    for (double m = 1; m < 1e22; m *= 10) {
        for (const double f : {1.5, 5.0, 9.0}) around(m * f);
    }
    // Doubles are 1 apart below 2^53 and 2 apart above it, so some of these sums round: 2^53 + 1
    // becomes 2^53.
    for (int k = -3; k <= 3; ++k) around(9007199254740992.0 + k);
    // Subnormals: few and many digits, and the largest.
    for (std::uint64_t f : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{10}, std::uint64_t{12345},
                            std::uint64_t{1} << 51, (std::uint64_t{1} << 52) - 1}) {
        // With the exponent bits zero, the pattern f stands for f * 2^-1074.
        out.push_back(std::bit_cast<double>(f));
    }
    // The size is taken before the loop because the loop appends to the same vector; testing
    // out.size() instead would never end.
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n; ++i) out.push_back(-out[i]);
    return out;
}

TEST(FloatText, EdgeDoublesInEachLayout) {
    for (const double v : edge_doubles()) {
        // A failure prints the bit pattern, which identifies the double exactly.
        ASSERT_EQ(Velm::Nix::Writer::format_float(v), nix_reference(v)) << std::bit_cast<std::uint64_t>(v);
        ASSERT_EQ(toml_text(v), repr_reference(v)) << std::bit_cast<std::uint64_t>(v);
    }
}

TEST(FloatText, RandomBitPatternsInEachLayout) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937_64 rng(2026);
    for (int i = 0; i < 400000; ++i) {
        // Every other one a subnormal, which take a separate path.
        std::uint64_t bits = rng();
        // The mask keeps the sign and the 52 fraction bits and clears the exponent, which leaves a
        // subnormal or a zero.
        if (i % 2 == 1) bits &= (std::uint64_t{1} << 63) | ((std::uint64_t{1} << 52) - 1);
        const double v = std::bit_cast<double>(bits);
        ASSERT_EQ(toml_text(v), repr_reference(v)) << bits;
        // Random patterns include NaN and infinity. repr_reference spells those, but nix_reference
        // needs a finite value.
        if (std::isfinite(v)) {
            ASSERT_EQ(Velm::Nix::Writer::format_float(v), nix_reference(v)) << bits;
        }
    }
}

TEST(FloatText, LayoutsSpellTheSameValueTheirOwnWay) {
    const struct {
        double v;
        const char* nix;
        const char* toml;
    } cases[] = {
        {1.0, "1.0", "1.0"},           {-0.0, "-0.0", "-0.0"},       {1e20, "100000000000000000000.0", "1e+20"},
        {1e21, "1.0e+21", "1e+21"},    {1.5e-7, "1.5e-07", "1.5e-07"}, {1e-6, "0.000001", "1e-06"},
        {1e-7, "1.0e-07", "1e-07"},    {1e16, "10000000000000000.0", "1e+16"},
        {5e-324, "5.0e-324", "5e-324"},
        // The longest texts, written into buffers of exactly the writers' size
        // (AddressSanitizer sees a byte past them).
        {-1.2345678901234567e-06, "-0.0000012345678901234567", "-1.2345678901234567e-06"},
        {-1.2345678901234567e-05, "-0.000012345678901234568", "-1.2345678901234568e-05"},
        {-1.2345678901234567e-04, "-0.00012345678901234567", "-0.00012345678901234567"},
        {-1.2345678901234567e+20, "-123456789012345670000.0", "-1.2345678901234567e+20"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308", "-2.2250738585072014e-308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Velm::Nix::Writer::format_float(c.v), c.nix);
        EXPECT_EQ(toml_text(c.v), c.toml);
        // Each layout has its own bound, as their longest texts differ: -0.0000012345678901234567
        // takes 25 characters in the Nix layout, while the longest repr text here,
        // -2.2250738585072014e-308, takes 24.
        EXPECT_LE(std::string(c.nix).size(), Velm::Text::float_text_max(Velm::Nix::Format::FLOAT_LAYOUT));
        EXPECT_LE(std::string(c.toml).size(), Velm::Text::float_text_max(Velm::Text::REPR_LAYOUT));
    }
}

}  // namespace

// read_double against std::from_chars, the reference it shortcuts: the same
// double and the same end on decimals at the edges of its fast path (2^53,
// 19 digits, 10^+-22), on texts it must leave to from_chars, and on random
// decimals of every length and scale.
void expect_read_as_from_chars(const std::string& text) {
    double ours = -1.0;
    double reference = -1.0;
    const auto got = Velm::Text::read_double(text.data(), text.data() + text.size(), ours);
    const auto want = std::from_chars(text.data(), text.data() + text.size(), reference);
    // A failed ASSERT returns from this helper only, so the calling loop goes on to the next text.
    ASSERT_EQ(got.ec, want.ec) << text;
    // The end matters as much as the value: "1.5x" must stop at the x, and "1e" after the 1, since
    // an exponent without digits is not part of the number.
    ASSERT_EQ(got.ptr, want.ptr) << text;
    // On failure, as for 1e400, std::from_chars leaves its output unchanged, so there is no value
    // to compare.
    if (want.ec == std::errc()) {
        // Comparing bits tells -0.0 from 0.0, which == treats as equal.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(ours), std::bit_cast<std::uint64_t>(reference)) << text;
    }
}

TEST(FloatText, ReadDoubleMatchesFromChars) {
    for (const char* text : {"0", "-0", "0.0", "-0.0", "1", "1.5", "-158.862127", "0.1", "3.14159", "1e22", "1e23",
                             "1e-22", "1e-23", "9007199254740992", "9007199254740993", "9007199254740993.0",
                             "900719925474099.3", "9999999999999999999", "99999999999999999999", "0.0000000000000000001",
                             "1234567890123456789e-22", "5e-324", "1e-400", "1e400", "1.7976931348623157e308", "1E5",
                             "2.5e+3", "2.5e-3", "1.", ".5", "1e", "1e+", "e5", ".", "-", "", "1.5x", "00012.50",
                             "123456789012345678.9", "0.30000000000000004"}) {
        expect_read_as_from_chars(text);
    }
    std::mt19937_64 rng(20261218);
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        if (rng() % 4 == 0) text += '-';
        const int whole = static_cast<int>(rng() % 12);
        for (int d = 0; d < whole; ++d) text += static_cast<char>('0' + rng() % 10);
        // With no whole digits a fraction is forced, so each text has at least one digit. Up to 11
        // whole and 12 fraction digits make 23, past the 19-digit edge.
        if (whole == 0 || rng() % 2 == 0) {
            text += '.';
            const int fraction = 1 + static_cast<int>(rng() % 12);
            for (int d = 0; d < fraction; ++d) text += static_cast<char>('0' + rng() % 10);
        }
        // The remainder is cast to int before 30 is subtracted, since unsigned arithmetic would
        // wrap below zero. Exponents run from -30 to 30, beyond 22 on both sides.
        if (rng() % 3 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
        expect_read_as_from_chars(text);
    }
}
