/*
 * Compares the writer's output with exact text for layout, key order, keys, numbers, string
 * escapes and the nixfmt style, and checks which input it refuses. Build makes the input trees in
 * one arena, `config` fills a WriterConfig, and `write` runs a fresh Writer over a value. Layout
 * follows from the config and from what a list or set holds, so many cases differ in one setting
 * or one item. Numbers that Nix cannot read back and text with a NUL must throw rather than be
 * written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "velm/nesting.hpp"
#include "velm/nix/value.hpp"
#include "velm/nix/writer.hpp"

using namespace Velm::Nix;

namespace {

// Small builders so each case reads like the document it stands for.
class Build {
public:
    // The built values allocate here, so a Build must outlive each value it returned.
    Arena arena{1024};

    NixStr key(std::string_view k) { return NixStr(k.data(), k.size(), ArenaAlloc<char>(arena)); }
    NixValue s(std::string_view text) { return NixValue(text, arena); }

    NixValue list(std::initializer_list<NixValue> items) {
        nix::array a(arena);
        for (const NixValue& v : items) a.push_back(v);
        return NixValue(std::move(a));
    }

    NixValue set(std::initializer_list<std::pair<std::string_view, NixValue>> entries) {
        nix::attrset m{ArenaAlloc<std::pair<const ArenaString, NixValue>>(arena)};
        for (const auto& [k, v] : entries) m.insert(key(k), v);
        return NixValue(std::move(m));
    }

    NixValue ints(int from, int to) {
        nix::array a(arena);
        // Both ends are included: `ints(1, 9)` gives nine items, one more than the default inline
        // limit of 8.
        for (int i = from; i <= to; ++i) a.emplace_back(i);
        return NixValue(std::move(a));
    }
};

// `sort_keys` comes last here but second in WriterConfig, so the body reorders the arguments; mind
// both orders when adding a setting.
WriterConfig config(std::size_t indent = 2, bool inline_lists = true, bool inline_arrays = true,
                    std::size_t max_inline = 8, bool sort_keys = false) {
    return WriterConfig{indent, sort_keys, inline_lists, inline_arrays, max_inline};
}

std::string write(const NixValue& v, WriterConfig cfg = config()) { return Writer(cfg).write(v); }

}  // namespace

// In doc2 the rows are sets of simple values, so each fits on one line of the broken list, while
// `big` has nine items against a limit of 8 and gets a line per item. In doc3 the set holds a
// list, which is enough to open it over several lines.
TEST(NixWriter, WorkedExamples) {
    Build b;
    const NixValue doc1 = b.set({{"version", NixValue(3)},
                                 {"ratio", NixValue(0.5)},
                                 {"enabled", NixValue(true)},
                                 {"tags", b.list({NixValue(1), NixValue(2)})},
                                 {"empty", b.set({})},
                                 {"none", NixValue()},
                                 {"nested", b.set({{"a", NixValue(1)}})}});
    const NixValue doc2 = b.set({{"rows", b.list({b.set({{"id", NixValue(1)}, {"ok", NixValue(true)}}),
                                                  b.set({{"id", NixValue(2)}, {"ok", NixValue(false)}})})},
                                 {"big", b.ints(1, 9)}});
    const NixValue doc3 = b.list({b.set({{"a", b.list({NixValue(1)})}})});
    const NixValue doc4 = b.set({{"tags", b.list({NixValue(1), NixValue(2)})}});
    const NixValue doc5 = b.set({{"s", b.s("a$")}});

    struct Case {
        const NixValue* value;
        WriterConfig cfg;
        std::string expected;
    };
    const Case cases[] = {
        {&doc1, config(),
         "{\n  version = 3;\n  ratio = 0.5;\n  enabled = true;\n  tags = [ 1 2 ];\n  empty = { };\n"
         "  none = null;\n  nested = {\n    a = 1;\n  };\n}"},
        {&doc2, config(),
         "{\n  rows = [\n    { id = 1; ok = true; }\n    { id = 2; ok = false; }\n  ];\n  big = [\n"
         "    1\n    2\n    3\n    4\n    5\n    6\n    7\n    8\n    9\n  ];\n}"},
        {&doc3, config(), "[\n  {\n    a = [ 1 ];\n  }\n]"},
        {&doc4, config(4, false), "{\n    tags = [\n        1\n        2\n    ];\n}"},
        {&doc5, config(), "{\n  s = \"a\\$\";\n}"},
    };
    for (const Case& c : cases) EXPECT_EQ(write(*c.value, c.cfg), c.expected);
}

// The inline limit is inclusive: with 3, three items share a line and four do not; with 0, even
// two are broken up. An empty list stays `[ ]` with inlining off. A list holding another list is
// broken, though the inner one may stay inline. Turning off `inline_arrays` opens up sets inside
// lists, and indent 0 drops the leading spaces but keeps the line breaks.
TEST(NixWriter, ListAndSetLayoutEdgeCases) {
    Build b;
    const NixValue empties = b.list({b.list({}), b.set({})});
    const NixValue nested = b.list({b.list({NixValue(1)})});
    const NixValue set_value = b.set({{"a", b.set({{"x", NixValue(1)}})}});
    struct Case {
        NixValue value;
        WriterConfig cfg;
        std::string expected;
    };
    const Case cases[] = {
        {b.list({}), config(2, false), "[ ]"},
        {b.set({}), config(), "{ }"},
        {empties, config(2, false), "[\n  [ ]\n  { }\n]"},
        {b.ints(1, 2), config(2, true, true, 0), "[\n  1\n  2\n]"},
        {b.ints(1, 2), config(2, false), "[\n  1\n  2\n]"},
        {b.ints(1, 3), config(2, true, true, 3), "[ 1 2 3 ]"},
        {b.ints(1, 4), config(2, true, true, 3), "[\n  1\n  2\n  3\n  4\n]"},
        {nested, config(), "[\n  [ 1 ]\n]"},
        // A set that is an attribute's value is never written on one line.
        {set_value, config(), "{\n  a = {\n    x = 1;\n  };\n}"},
        {b.list({b.set({{"x", NixValue(1)}})}), config(2, true, false), "[\n  {\n    x = 1;\n  }\n]"},
        {b.set({{"a", b.ints(1, 2)}}), config(0, false), "{\na = [\n1\n2\n];\n}"},
        {b.list({b.s("x"), NixValue(), NixValue(1.5), NixValue(false)}), config(), "[ \"x\" null 1.5 false ]"},
    };
    for (const Case& c : cases) EXPECT_EQ(write(c.value, c.cfg), c.expected);
}

TEST(NixWriter, SortKeysSortsEverySetByCodePoint) {
    Build b;
    const NixValue v = b.set({{"z", NixValue(1)},
                              {"\u00e9", b.set({{"b", NixValue(2)}, {"B", NixValue(3)}})},
                              {"a", b.list({b.set({{"y", NixValue(4)}, {"x", NixValue(5)}})})}});
    // `B` (0x42) comes before `b` (0x62), and the accented key after `z`. Sorting reaches sets
    // inside lists too.
    EXPECT_EQ(write(v, config(2, true, true, 8, true)),
              "{\n  a = [\n    { x = 5; y = 4; }\n  ];\n  z = 1;\n  \"\u00e9\" = {\n    B = 3;\n    b = 2;\n  };\n}");
    // The same value written without sorting gives insertion order again, so sorting must not
    // change the tree.
    EXPECT_EQ(write(v), "{\n  z = 1;\n  \"\u00e9\" = {\n    b = 2;\n    B = 3;\n  };\n  a = [\n    { y = 4; x = 5; }\n  ];\n}");
}

// Nix rejects a bare `-1` as a list item, so the parentheses are needed there, while an attribute
// value takes the minus as it is. The sign of -0.0 cannot be found by comparing, as `-0.0 < 0` is
// false. A parenthesised number still counts as simple and stays inline.
TEST(NixWriter, NegativeListElementsAreParenthesised) {
    Build b;
    const NixValue v = b.set({{"x", NixValue(-1)},
                              {"xs", b.list({NixValue(-1), NixValue(-2.5), NixValue(3), NixValue(-0.0)})},
                              {"deep", b.list({b.list({NixValue(-7)}), b.set({{"y", NixValue(-8)}})})}});
    EXPECT_EQ(write(v), "{\n  x = -1;\n  xs = [ (-1) (-2.5) 3 (-0.0) ];\n  deep = [\n    [ (-7) ]\n    { y = -8; }\n  ];\n}");
    EXPECT_EQ(write(b.list({NixValue(-1), NixValue(2)}), config(2, false)), "[\n  (-1)\n  2\n]");
}

// A key is written bare only if its characters allow it and the whole word is not reserved, hence
// `iff` is bare and `if` quoted. `true` is an ordinary name in Nix, so it needs no quotes.
TEST(NixWriter, Keys) {
    Build b;
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"my-key", "my-key"},
        {"it's", "it's"},
        {"_x9", "_x9"},
        {"2fast", "\"2fast\""},
        {"a.b", "\"a.b\""},
        {"with space", "\"with space\""},
        {"", "\"\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"${x}", "\"\\${x}\""},
        {"q\"uote", "\"q\\\"uote\""},
        // Reserved by the language: quoted, or the text would not parse.
        {"if", "\"if\""},
        {"then", "\"then\""},
        {"else", "\"else\""},
        {"let", "\"let\""},
        {"in", "\"in\""},
        {"rec", "\"rec\""},
        {"with", "\"with\""},
        {"inherit", "\"inherit\""},
        {"assert", "\"assert\""},
        {"or", "\"or\""},
        {"iff", "iff"},
        {"true", "true"},
    };
    const Writer writer(config());
    for (const auto& [name, expected] : cases) EXPECT_EQ(writer.emit_key(b.key(name)), expected) << name;
    EXPECT_TRUE(Writer::is_bare_identifier("if"));  // characters only
    EXPECT_FALSE(Writer::is_bare_identifier(""));
}

// 1e20 and 1e-6 are still written as plain decimals, 1e21 and 1e-7 with an exponent and at least
// one digit after the point. A whole float keeps its `.0`, or Nix would read it back as an
// integer.
TEST(NixWriter, Numbers) {
    const std::pair<double, std::string_view> floats[] = {
        {2.0, "2.0"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e20, "100000000000000000000.0"},
        {1e21, "1.0e+21"},
        {1e-7, "1.0e-07"},
        {1e-6, "0.000001"},
        {1234.5678901, "1234.5678901"},
        {3.14159265, "3.14159265"},
        {-2.5, "-2.5"},
        {123456789012345680000.0, "123456789012345680000.0"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {-1.5e-300, "-1.5e-300"},
    };
    for (const auto& [value, expected] : floats) EXPECT_EQ(write(NixValue(value)), expected) << expected;

    // The lowest integer itself is refused, so the range is tested from one above it.
    EXPECT_EQ(write(NixValue(std::numeric_limits<std::int64_t>::min() + 1)), "-9223372036854775807");
    EXPECT_EQ(write(NixValue(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
    EXPECT_EQ(write(NixValue(0)), "0");
}

// Numbers Nix cannot read back from any literal.
TEST(NixWriter, NumbersNixCannotReadAreRefused) {
    // nextafter towards zero gives the largest subnormal, the neighbour of
    // 2.2250738585072014e-308, which is still written; the refusal therefore starts right below
    // the normal range. The lowest integer is refused because Nix reads the minus as an operator
    // on 9223372036854775808, which does not fit.
    const std::pair<NixValue, std::string_view> cases[] = {
        {NixValue(std::numeric_limits<double>::infinity()), "cannot write the float inf"},
        {NixValue(-std::numeric_limits<double>::infinity()), "cannot write the float -inf"},
        {NixValue(std::numeric_limits<double>::quiet_NaN()), "cannot write the float nan"},
        {NixValue(std::numeric_limits<double>::denorm_min()), "cannot write the float 5.0e-324: Nix refuses"},
        {NixValue(-std::nextafter(std::numeric_limits<double>::min(), 0.0)),
         "cannot write the float -2.225073858507201e-308: Nix refuses"},
        {NixValue(std::numeric_limits<std::int64_t>::min()), "cannot write the integer -9223372036854775808: Nix reads"},
    };
    for (const auto& [value, fragment] : cases) {
        try {
            (void)write(value);
            // Reached only when write returned instead of throwing; the loop then goes on to the
            // next case.
            ADD_FAILURE() << fragment;
        } catch (const std::domain_error& e) {
            EXPECT_NE(std::string_view(e.what()).find(fragment), std::string_view::npos) << e.what();
        }
    }
}

TEST(NixWriter, StringsAreEscaped) {
    Build b;
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "\"\""},
        {"a$b", "\"a\\$b\""},
        {"${x}", "\"\\${x}\""},
        {"a\\nb", "\"a\\\\nb\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {"\x01\x7F", "\"\x01\x7F\""},
        {"\xC3\xA9", "\"\xC3\xA9\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\xFF\x80", "\"\xFF\x80\""},  // bytes pass as they are, UTF-8 or not
        // Past sixteen bytes the scan goes a block at a time: escapes at a block's
        // first and last byte and in the tail after the last whole block.
        {"$bcdefghijklmno\"qrstuvwxyz\\", "\"\\$bcdefghijklmno\\\"qrstuvwxyz\\\\\""},
        {"abcdefghijklmnopqrstuvwxyz0123456789", "\"abcdefghijklmnopqrstuvwxyz0123456789\""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(write(b.s(text)), expected);
        EXPECT_EQ(Writer::escape_string(text), expected);
    }
}

// Each byte alone, then in plain text at a block's edges and in the tail: the
// block scan must spell it the same wherever it falls.
TEST(NixWriter, EveryByteIsQuotedTheSameAnywhere) {
    constexpr std::size_t SIZE = 48;
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        std::string inner;
        if (c != 0) {
            // Strips the surrounding quotes: for `$` the quoted text is four characters long, and
            // the middle two, the backslash and `$`, stay.
            const std::string alone = Writer::escape_string(std::string(1, ch));
            inner = alone.substr(1, alone.size() - 2);
        }
        std::string expected = c == 0 ? "" : std::string(1, ch);
        if (c == '"' || c == '\\' || c == '$') expected = {'\\', ch};
        if (c == '\n') expected = "\\n";
        if (c == '\r') expected = "\\r";
        if (c == '\t') expected = "\\t";
        EXPECT_EQ(inner, expected) << c;
        // The positions sit on both sides of the sixteen-byte borders at 16 and 32, and at the
        // first and last byte.
        for (const std::size_t at : {0, 1, 14, 15, 16, 17, 31, 32, 33, 40, 47}) {
            std::string text(SIZE, 'a');
            text[at] = ch;
            if (c == 0) {
                EXPECT_THROW((void)Writer::escape_string(text), std::invalid_argument) << "at " << at;
            } else {
                // At position 15 the result is 15 plain letters, the spelled byte and 48 - 1 - 15
                // = 32 more letters, all in one pair of quotes.
                EXPECT_EQ(Writer::escape_string(text), "\"" + std::string(at, 'a') + inner + std::string(SIZE - 1 - at, 'a') + "\"")
                    << c << " at " << at;
            }
        }
    }
}

TEST(NixWriter, NeverEndsWithLineFeed) {
    Build b;
    const std::string text = write(b.set({{"a", b.ints(1, 20)}}));
    EXPECT_EQ(text.back(), '}');
}

TEST(NixWriter, EmitHelpersMatchWrite) {
    Build b;
    const NixValue v = b.set({{"a", b.ints(1, 3)}});
    const Writer writer(config());
    EXPECT_EQ(writer.emit_value(v, 0, false), writer.write(v));
    EXPECT_EQ(writer.emit_array(v.as_attrset().begin()->second.as_array(), 1), "[ 1 2 3 ]");
    // The last argument asks for the one-line form, which `write` does not use for a non-empty set
    // at the top.
    EXPECT_EQ(writer.emit_attrset(b.set({{"x", NixValue(1)}}).as_attrset(), 1, true), "{ x = 1; }");
    EXPECT_EQ(writer.indent(3), "      ");
    EXPECT_TRUE(Writer::is_atomic(b.s("x")));
    EXPECT_FALSE(Writer::is_atomic(b.list({})));
}

TEST(NixWriter, DepthIsBounded) {
    Build b;
    NixValue deep = b.list({});
    // The first list is level one and the loop wraps MAX_NESTING_DEPTH - 1 more around it, so
    // `deep` lands exactly on the limit; one further level must throw.
    for (std::size_t i = 1; i < Velm::MAX_NESTING_DEPTH; ++i) deep = b.list({deep});
    EXPECT_NO_THROW((void)write(deep));
    deep = b.list({deep});
    EXPECT_THROW((void)write(deep), Velm::NestingError);
}

TEST(NixWriter, NulBytesAreRefusedInValuesAndKeys) {
    Build b;
    const std::string_view with_nul("a\0b", 3);
    EXPECT_THROW((void)write(b.s(with_nul)), std::invalid_argument);
    EXPECT_THROW((void)write(b.set({{with_nul, NixValue(1)}})), std::invalid_argument);
    EXPECT_THROW((void)Writer::escape_string(with_nul), std::invalid_argument);
    // The view's length decides the end: a NUL just past it is not read.
    EXPECT_EQ(Writer::escape_string(with_nul.substr(0, 1)), "\"a\"");
}

// nixfmt's layout through the tree writer (the Python tests run nixfmt over it).
TEST(NixWriter, NixfmtStyle) {
    Build b;
    WriterConfig nixfmt;
    nixfmt.style = Style::Nixfmt;
    // Two spaces of indent, 96 letters and ` =` already make 100 characters, so `1;` moves to the
    // next line. A list value instead keeps its opening bracket on the key's line and puts its
    // items below.
    const std::string long_key(96, 'k');
    const std::pair<NixValue, std::string> cases[] = {
        {b.set({}), "{ }\n"},
        {b.list({NixValue(1)}), "[ 1 ]\n"},
        {b.list({NixValue(1), NixValue(-2)}), "[\n  1\n  (-2)\n]\n"},
        {b.list({b.set({{"id", NixValue(1)}})}), "[ { id = 1; } ]\n"},
        {b.set({{"a", b.set({{"b", NixValue(1)}})}, {"c", b.list({})}}), "{\n  a = {\n    b = 1;\n  };\n  c = [ ];\n}\n"},
        {b.set({{long_key, NixValue(1)}}), "{\n  " + long_key + " =\n    1;\n}\n"},
        {b.set({{long_key, b.list({NixValue(true), NixValue()})}}), "{\n  " + long_key + " = [\n    true\n    null\n  ];\n}\n"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(write(value, nixfmt), expected);
    // A value placed inside a document carries no final line feed.
    EXPECT_EQ(Writer(nixfmt).emit_value(b.list({NixValue(1), NixValue(2)}), 1, false), "[\n    1\n    2\n  ]");
}
