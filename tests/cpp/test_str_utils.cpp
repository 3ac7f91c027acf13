/*
 * Checks str::escape_string against a table of inputs and full quoted results, then checks
 * lengths. Bytes outside the escaped set, NUL included, pass unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "velm/str_utils.hpp"

namespace {

struct EscapeCase {
    std::string input;
    std::string expected;
};

class EscapeString : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeString, ProducesQuotedLiteral) {
    const auto& c = GetParam();
    EXPECT_EQ(str::escape_string(c.input), c.expected);
}

using namespace std::string_literals;

// The `s` suffix keeps the embedded NUL, and the split literal stops `\x01` from taking `de` as
// further hex digits.
INSTANTIATE_TEST_SUITE_P(
    Table, EscapeString,
    ::testing::Values(
        EscapeCase{"", "\"\""},
        EscapeCase{"a$b", "\"a\\$b\""},
        EscapeCase{"${x}", "\"\\${x}\""},
        EscapeCase{"\\n", "\"\\\\n\""},
        EscapeCase{"line\nfeed\rret\ttab", "\"line\\nfeed\\rret\\ttab\""},
        EscapeCase{"say \"hi\"", "\"say \\\"hi\\\"\""},
        EscapeCase{"nul\0one\x01" "del\x7f"s, "\"nul\0one\x01" "del\x7f\""s},
        EscapeCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        EscapeCase{"\xff\x80", "\"\xff\x80\""}));

TEST(EscapeStringLength, GrowsByOneForEachEscapedByte) {
    const std::string input = "a\\b\"c\nd\re\tf$g";
    // 13 input bytes, 2 quotes and 6 added backslashes give 21.
    EXPECT_EQ(str::escape_string(input).size(), input.size() + 2 + 6);
}

TEST(EscapeStringLength, ViewLengthDecidesTheEnd) {
    const char buffer[] = {'a', '\0', 'b', 'c'};
    EXPECT_EQ(str::escape_string(std::string_view(buffer, 2)), std::string("\"a\0\"", 4));
}

}  // namespace
