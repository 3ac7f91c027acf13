/*
 * Checks the TOML writer and its text helpers by comparing produced text byte for byte with
 * expected text. Layout cases are kept as a table: each builds a value tree in a fresh arena,
 * writes it to a string and compares the whole result, while separate tests call the writer's
 * parts with a chosen depth or prefix. Further tests cover the nesting limit, writing to files and
 * streams, string and key escaping, and shortest float text, the last checked against the standard
 * library's own conversion. Trees take their storage from an arena, so the arena is declared
 * before the tree and outlives it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "velm/nesting.hpp"
#include "velm/text/escapes.hpp"
#include "velm/text/float_text.hpp"
#include "velm/toml/value.hpp"
#include "velm/toml/writer.hpp"

namespace {

using Velm::Toml::Arena;
using Velm::Toml::TomlNone;
using Velm::Toml::TomlStr;
using Velm::Toml::TomlValue;
using Velm::Toml::Writer;
namespace toml = Velm::Toml::toml;
using namespace std::string_literals;

using KV = std::pair<std::string_view, TomlValue>;

// `sv` as a quoted TOML basic string, on its own.
std::string escape_toml_string(std::string_view sv) {
    std::string out;
    Velm::Text::append_toml_string(out, sv);
    return out;
}

// Small tree builder: TomlValue is move-only, so children are passed as rvalues.
struct Build {
    // Held by reference: Build owns nothing, and the arena has to stay alive as long as the values
    // built through it.
    Arena& arena;

    TomlValue s(std::string_view text) const { return TomlValue(text, arena); }

    // Takes plain C++ values and finished TomlValues alike, since each argument is forwarded into
    // a TomlValue. The comma fold pushes them left to right, so elements keep the order of the
    // call.
    template <class... Vs>
    TomlValue arr(Vs&&... vs) const {
        toml::array out(arena);
        (out.push_back(TomlValue(std::forward<Vs>(vs))), ...);
        return TomlValue(std::move(out));
    }

    // Both ends are included, so ints(1, 5) gives the longest plain array these cases keep on one
    // line and ints(1, 6) the shortest that is split. With `from` above `to` the array stays
    // empty.
    TomlValue ints(int from, int to) const {
        toml::array out(arena);
        for (int i = from; i <= to; ++i) out.push_back(TomlValue(i));
        return TomlValue(std::move(out));
    }

    // Moves the value out of every pair, so callers pass temporary KVs that are not used again.
    // Inserting left to right matters, because the expected texts rely on keys being written in
    // insertion order.
    template <class... Ps>
    TomlValue tbl(Ps&&... pairs) const {
        toml::table out(arena);
        (out.insert(TomlStr(pairs.first, arena), std::move(pairs.second)), ...);
        return TomlValue(std::move(out));
    }
};

struct Case {
    // Used as the suffix of the generated test's name, so it has to be unique in the table and
    // free of spaces and punctuation.
    const char* name;
    // A function rather than a ready tree: the table is static, while a tree needs an arena that
    // exists only during the test.
    std::function<TomlValue(const Build&)> make;
    std::string expected;
};

// Locals are destroyed in reverse order, so the tree goes before its arena; the returned string is
// independent of both.
std::string render(const Case& c) {
    Arena arena(4096);
    const TomlValue v = c.make(Build{arena});
    return Writer::dumps(v);
}

class TomlWriterLayout : public ::testing::TestWithParam<Case> {};

TEST_P(TomlWriterLayout, RendersExpectedText) { EXPECT_EQ(render(GetParam()), GetParam().expected); }

constexpr double INF = std::numeric_limits<double>::infinity();

const Case CASES[] = {
    {"WorkedExample",
     [](const Build& b) {
         // "owner" is inserted before "none" and "big" but written after them: plain pairs come
         // first, then sub-tables as sections, each after a blank line. "nums" has three elements
         // and stays on one line, "big" has seven and is split, with a comma after the last.
         return b.tbl(KV{"n", 3}, KV{"pi", 3.14159265}, KV{"ok", true}, KV{"nums", b.ints(1, 3)},
                      KV{"owner", b.tbl(KV{"age", 5})}, KV{"none", TomlNone{}}, KV{"big", b.ints(1, 7)},
                      KV{"db", b.tbl(KV{"ports", b.arr(8000, 8001)}, KV{"inner", b.tbl(KV{"z", 1.0})})});
     },
     "n = 3\npi = 3.14159265\nok = true\nnums = [1, 2, 3]\nnone = ::None::\nbig = [\n"
     "    1,\n    2,\n    3,\n    4,\n    5,\n    6,\n    7,\n]\n\n[owner]\nage = 5\n\n[db]\n"
     "ports = [8000, 8001]\n\n[db.inner]\nz = 1.0\n"},
    {"ArrayOfTables",
     [](const Build& b) {
         // Tables inside an array are written as inline tables, one per line, even though two
         // elements would otherwise fit on one line.
         return b.tbl(KV{"servers", b.arr(b.tbl(KV{"host", 1}, KV{"port", 2}), b.tbl(KV{"host", 3}))});
     },
     "servers = [\n    { host = 1, port = 2 },\n    { host = 3 },\n]\n"},
    {"SectionWithoutPairs", [](const Build& b) { return b.tbl(KV{"a", b.tbl(KV{"b", b.tbl(KV{"c", 1})})}); },
     "\n[a]\n\n[a.b]\nc = 1\n"},
    {"DollarStaysNewlineEscaped", [](const Build& b) { return b.s("a$\nb"); }, "\"a$\\nb\""},
    {"EmptyTable", [](const Build& b) { return b.tbl(); }, ""},
    {"NoneValue", [](const Build& b) { return b.tbl(KV{"a", TomlNone{}}); }, "a = ::None::\n"},
    {"TopLevelArray", [](const Build& b) { return b.arr(1, 2); }, "[1, 2]"},
    {"TopLevelInteger", [](const Build&) { return TomlValue(5); }, "5"},
    {"TopLevelNone", [](const Build&) { return TomlValue(); }, "::None::"},
    {"TopLevelBool", [](const Build&) { return TomlValue(false); }, "false"},
    {"FiveElementsOneLine", [](const Build& b) { return b.tbl(KV{"a", b.ints(1, 5)}); }, "a = [1, 2, 3, 4, 5]\n"},
    {"SixElementsMultiLine", [](const Build& b) { return b.tbl(KV{"a", b.ints(1, 6)}); },
     "a = [\n    1,\n    2,\n    3,\n    4,\n    5,\n    6,\n]\n"},
    {"SingleTableMultiLine", [](const Build& b) { return b.tbl(KV{"a", b.arr(b.tbl(KV{"x", 1}))}); },
     "a = [\n    { x = 1 },\n]\n"},
    {"ArrayOfArraysOneLine", [](const Build& b) { return b.tbl(KV{"a", b.arr(b.ints(1, 2), b.ints(3, 4))}); },
     "a = [[1, 2], [3, 4]]\n"},
    {"LongInnerArrayInOneLineOuter", [](const Build& b) { return b.tbl(KV{"a", b.arr(b.ints(1, 6))}); },
     "a = [[\n    1,\n    2,\n    3,\n    4,\n    5,\n    6,\n]]\n"},
    {"LongInnerArrayInMultiLineOuter",
     [](const Build& b) { return b.tbl(KV{"a", b.arr(b.ints(1, 6), 2, 3, 4, 5, 6)}); },
     "a = [\n    [\n        1,\n        2,\n        3,\n        4,\n        5,\n        6,\n    ],\n"
     "    2,\n    3,\n    4,\n    5,\n    6,\n]\n"},
    {"NestedInlineTable", [](const Build& b) { return b.arr(b.tbl(KV{"a", b.tbl(KV{"b", 1})})); },
     "[\n    { a = { b = 1 } },\n]"},
    {"InlineTableValuesRestartAtDepthZero",
     [](const Build& b) { return b.arr(b.arr(b.tbl(KV{"v", b.ints(1, 6)}))); },
     "[[\n    { v = [\n    1,\n    2,\n    3,\n    4,\n    5,\n    6,\n] },\n]]"},
    {"NoneInArrayAndInlineTable",
     [](const Build& b) { return b.tbl(KV{"x", b.arr(TomlNone{}, 1)}, KV{"y", b.arr(b.tbl(KV{"n", TomlNone{}}))}); },
     "x = [::None::, 1]\ny = [\n    { n = ::None:: },\n]\n"},
    {"EmptyInlineTableAndArray", [](const Build& b) { return b.tbl(KV{"t", b.arr(b.tbl())}, KV{"e", b.arr()}); },
     "t = [\n    {  },\n]\ne = []\n"},
    {"Floats",
     [](const Build& b) {
         // Grouped in fives so that each inner array stays on one line. The values straddle the
         // switch to exponent form: 1e15 is written out with ".0" but 1e16 is not, and 0.0001 is
         // written out but 1e-5 becomes 1e-05.
         return b.arr(b.arr(2.0, 1e20, -0.0, INF, -INF), b.arr(0.1 + 0.2, 1234567.89, 1e-5, 1e16, 1e15),
                      b.arr(100.0, 0.0001, 5e-324, 1.7976931348623157e308, std::nan("")));
     },
     "[[2.0, 1e+20, -0.0, inf, -inf], [0.30000000000000004, 1234567.89, 1e-05, 1e+16, 1000000000000000.0], "
     "[100.0, 0.0001, 5e-324, 1.7976931348623157e+308, nan]]"},
    {"IntegerExtremes",
     [](const Build& b) {
         // The two 64-bit limits show that integers are written at full width, without passing
         // through a double, which could not hold the maximum exactly.
         return b.arr(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0, -1);
     },
     "[-9223372036854775808, 9223372036854775807, 0, -1]"},
    {"StringEscapes", [](const Build& b) { return b.s("$ \t\n\r\"\\ \x01\b\f\x1f\x7f caf\xc3\xa9"s); },
     "\"$ \\t\\n\\r\\\"\\\\ \\u0001\\b\\f\\u001F\\u007F caf\xc3\xa9\""},
    {"NulByte", [](const Build& b) { return b.s("a\0b"s); }, "\"a\\u0000b\""},
    {"PairsBeforeSections",
     [](const Build& b) { return b.tbl(KV{"first", 1}, KV{"sub", b.tbl(KV{"x", 1})}, KV{"later", 2}); },
     "first = 1\nlater = 2\n\n[sub]\nx = 1\n"},
    {"KeysQuotedWhenNotBare",
     [](const Build& b) {
         // Only "bare-key_1" and "1234" stay unquoted. An empty key, a space, a quote, a tab or a
         // non-ASCII letter forces quotes, and inside them the tab and the quote are escaped while
         // the non-ASCII bytes are copied.
         return b.tbl(KV{"bare-key_1", 1}, KV{"", 2}, KV{"a b", 3}, KV{"say \"hi\"", 4}, KV{"\xd0\xba", 5},
                      KV{"tab\there", 6}, KV{"1234", 7});
     },
     "bare-key_1 = 1\n\"\" = 2\n\"a b\" = 3\n\"say \\\"hi\\\"\" = 4\n\"\xd0\xba\" = 5\n\"tab\\there\" = 6\n1234 = 7\n"},
    {"SectionNamesJoinWrittenKeys",
     [](const Build& b) { return b.tbl(KV{"a b", b.tbl(KV{"c.d", b.tbl(KV{"e", 1})}, KV{"", b.tbl()})}); },
     "\n[\"a b\"]\n\n[\"a b\".\"c.d\"]\ne = 1\n\n[\"a b\".\"\"]\n"},
    {"InlineTableKeysQuoted", [](const Build& b) { return b.arr(b.tbl(KV{"a.b", 1}, KV{"ok", 2})); },
     "[\n    { \"a.b\" = 1, ok = 2 },\n]"},
};

INSTANTIATE_TEST_SUITE_P(Table, TomlWriterLayout, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(TomlWriterParts, ArrayHasTables) {
    Arena arena(4096);
    Build b{arena};
    EXPECT_FALSE(Writer::array_has_tables(toml::array(arena)));
    // Only direct elements count: the table here sits one array deeper, so the outer array is
    // reported as having none.
    EXPECT_FALSE(Writer::array_has_tables(b.arr(1, b.arr(b.tbl())).as_array()));
    EXPECT_TRUE(Writer::array_has_tables(b.arr(1, 2, b.tbl()).as_array()));
}

TEST(TomlWriterParts, WriteArrayHonoursDepth) {
    Arena arena(4096);
    Build b{arena};
    Velm::TextBuffer out;
    // At depth 1 elements are indented by (1 + 1) * 4 = 8 spaces and the closing bracket by 4. The
    // opening bracket gets no indent, since it follows whatever the caller has already written on
    // that line.
    Writer::write_array(out, b.ints(1, 6).as_array(), 1);
    EXPECT_EQ(out.view(), "[\n        1,\n        2,\n        3,\n        4,\n        5,\n        6,\n    ]");
}

TEST(TomlWriterParts, WriteTableUsesPrefix) {
    Arena arena(4096);
    Build b{arena};
    Velm::TextBuffer out;
    // The table's own pairs are written without a header; the prefix appears only in front of the
    // sub-table's name, giving [root.t].
    Writer::write_table(out, b.tbl(KV{"k", 1}, KV{"t", b.tbl(KV{"z", 2})}).as_table(), "root");
    EXPECT_EQ(out.view(), "k = 1\n\n[root.t]\nz = 2\n");
}

// A value stands where an inline table's value would: a map is an inline
// table whose arrays start again at depth 0; an array's lines are indented from `depth`.
TEST(TomlWriterParts, WriteValueHonoursDepth) {
    Arena arena(4096);
    Build b{arena};
    Velm::TextBuffer out;
    // The table element makes this two-element array multi-line. Its inner array is then written
    // at depth 2, so the numbers get 12 spaces and the bracket closes at 8.
    Writer::write_value(out, b.arr(b.tbl(KV{"x", 1}), b.ints(1, 6)), 1);
    EXPECT_EQ(out.view(),
              "[\n        { x = 1 },\n        [\n            1,\n            2,\n            3,\n            4,\n"
              "            5,\n            6,\n        ],\n    ]");
    // The writer appends, so the buffer is emptied before the next comparison.
    out.truncate(0);
    // The depth of 3 leaves no trace in the expected text: inside an inline table the array's
    // elements are back at 4 spaces.
    Writer::write_value(out, b.tbl(KV{"a", b.ints(1, 6)}, KV{"t", b.tbl()}), 3);
    EXPECT_EQ(out.view(), "{ a = [\n    1,\n    2,\n    3,\n    4,\n    5,\n    6,\n], t = {  } }");
}

TEST(TomlWriterParts, WriteTablePrefixesDeeperSections) {
    Arena arena(4096);
    Build b{arena};
    Velm::TextBuffer out;
    // The prefix arrives already quoted and is joined as it stands, without a second round of
    // quoting. "y" is inserted after "u" but must be written before the [... .u] header, or it
    // would belong to that section.
    Writer::write_table(out, b.tbl(KV{"t", b.tbl(KV{"u", b.tbl(KV{"z", 2})}, KV{"y", 1})}, KV{"k", 1}).as_table(),
                        "\"a b\"");
    EXPECT_EQ(out.view(), "k = 1\n\n[\"a b\".t]\ny = 1\n\n[\"a b\".t.u]\nz = 2\n");
}

TEST(TomlWriterParts, WriteInlineTableAndString) {
    Arena arena(4096);
    Build b{arena};
    Velm::TextBuffer out;
    // An empty inline table keeps the space after the opening brace and the one before the closing
    // brace, hence two spaces between them.
    Writer::write_inline_table(out, b.tbl().as_table());
    out.push_back(' ');
    Writer::write_string(out, "q\"");
    EXPECT_EQ(out.view(), "{  } \"q\\\"\"");
}

// The highest byte copied tells the widest character of the text: below 0x80
// ASCII, below 0xC4 up to U+00FF, below 0xF0 up to U+FFFF, else beyond.
struct HighestCase {
    std::string_view text;
    // Zero when no byte of the text was copied; the enclosing quotes are not counted.
    unsigned char highest;
    std::string_view written;
};

TEST(TomlStrings, ReportTheHighestByteCopied) {
    // A UTF-8 lead byte is at least 0xC2 and its continuation bytes are at most 0xBF, so in valid
    // text the maximum is the largest lead byte. For the bytes F0 9F 98 80 C3 A9 that is 0xF0.
    const HighestCase cases[] = {
        {"", 0, "\"\""},
        {"plain ascii", 's', "\"plain ascii\""},
        {"\x7f\n\t\"", 0, "\"\\u007F\\n\\t\\\"\""},  // escapes are not copied bytes
        {"caf\xc3\xa9", 0xC3, "\"caf\xc3\xa9\""},
        {"\xc4\x80", 0xC4, "\"\xc4\x80\""},
        {"\xe6\x95\xb0 a", 0xE6, "\"\xe6\x95\xb0 a\""},
        {"\xf0\x9f\x98\x80\xc3\xa9", 0xF0, "\"\xf0\x9f\x98\x80\xc3\xa9\""},
    };
    for (const HighestCase& c : cases) {
        std::string out;
        EXPECT_EQ(Velm::Text::append_toml_string(out, c.text), c.highest) << c.text;
        EXPECT_EQ(out, c.written);
    }
    // Both calls append to the same string, so the keys end up back to back. A bare key reports 0
    // although its letters are copied, unlike append_toml_string, which reports 's' for "plain
    // ascii".
    std::string key;
    EXPECT_EQ(Velm::Text::append_toml_key(key, "bare-key_1"), 0);
    EXPECT_EQ(Velm::Text::append_toml_key(key, "\xc3\xa9"), 0xC3);
    EXPECT_EQ(key, "bare-key_1\"\xc3\xa9\"");
}

TEST(TomlWriterNesting, DeepArraysFailCleanly) {
    Arena arena(1 << 16);
    // Wraps the integer 1 from the inside out, so `levels` counts the arrays around it and nest(0)
    // would be the bare integer.
    auto nest = [&](std::size_t levels) {
        TomlValue v(1);
        for (std::size_t i = 0; i < levels; ++i) {
            toml::array a(arena);
            a.push_back(std::move(v));
            v = TomlValue(std::move(a));
        }
        return v;
    };
    // The limit is inclusive: exactly MAX_NESTING_DEPTH arrays are written, and one more throws.
    EXPECT_NO_THROW((void)Writer::dumps(nest(Velm::MAX_NESTING_DEPTH)));
    EXPECT_THROW((void)Writer::dumps(nest(Velm::MAX_NESTING_DEPTH + 1)), Velm::NestingError);
}

TEST(TomlWriterNesting, DeepSectionsAndInlineTablesFailCleanly) {
    Arena arena(1 << 16);
    // The same construction with single-key tables, which the writer turns into nested sections
    // rather than inline tables.
    auto nest = [&](std::size_t levels) {
        TomlValue v(1);
        for (std::size_t i = 0; i < levels; ++i) {
            toml::table t(arena);
            t.insert(TomlStr("k", arena), std::move(v));
            v = TomlValue(std::move(t));
        }
        return v;
    };
    EXPECT_NO_THROW((void)Writer::dumps(nest(Velm::MAX_NESTING_DEPTH)));
    EXPECT_THROW((void)Writer::dumps(nest(Velm::MAX_NESTING_DEPTH + 1)), Velm::NestingError);
    // The array takes one level itself, so the tables inside it bring the total to
    // MAX_NESTING_DEPTH + 1. This holds only if the count carries on from the array into the
    // inline tables.
    toml::array holder(arena);
    holder.push_back(nest(Velm::MAX_NESTING_DEPTH));
    EXPECT_THROW((void)Writer::dumps(TomlValue(std::move(holder))), Velm::NestingError);
}

// Gives each file test its own directory, made before the body and removed with its contents
// afterwards, also when an assertion has failed.
class TomlWriterFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The running test's name is part of the path, so tests of this fixture do not share files
        // even when run side by side.
        dir_ = std::filesystem::temp_directory_path() /
               ("toml_writer_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Reads in binary mode so that line endings are compared as written. A file that cannot be
    // opened gives an empty string.
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path dir_;
};

TEST_F(TomlWriterFiles, DumpReplacesWholeFile) {
    Arena arena(4096);
    Build b{arena};
    const TomlValue v = b.tbl(KV{"a", 1});
    const auto path = dir_ / "out.toml";
    // The temporary stream is closed at the end of this statement, so the old content is on file
    // before dump opens the path. Being longer than the new text, it would leave a visible
    // remainder if the file were not truncated.
    std::ofstream(path) << "a much longer previous content that must disappear\n";
    Writer::dump(path.string(), v);
    EXPECT_EQ(slurp(path), "a = 1\n");
}

TEST_F(TomlWriterFiles, DumpOfEmptyTableWritesEmptyFile) {
    Arena arena(4096);
    const auto path = dir_ / "empty.toml";
    // Old content is needed here: an empty table produces no bytes, so only truncation can make
    // the file empty.
    std::ofstream(path) << "old";
    Writer::dump(path.string(), TomlValue(toml::table(arena)));
    EXPECT_EQ(slurp(path), "");
}

TEST_F(TomlWriterFiles, OpenFailureNamesThePath) {
    // The directory "missing" is not created, so opening fails whatever rights the user has.
    const std::string path = (dir_ / "missing" / "x.toml").string();
    try {
        Writer::dump(path, TomlValue(1));
        // Reached only when dump returns normally. An exception of another type is not caught
        // here, and the test framework reports it as a failure.
        FAIL() << "expected an error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file for writing: " + path);
    }
}

TEST_F(TomlWriterFiles, FullDeviceIsReported) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Writes to /dev/full fail for lack of space, but buffering decides when that shows. Ten bytes
    // can wait in a buffer until a flush or close, while 1 MiB overruns usual buffer sizes and
    // fails during the write itself.
    for (const std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {
        Arena arena(4096);
        const TomlValue v(std::string(size, 'x'), arena);
        try {
            Writer::dump("/dev/full", v);
            FAIL() << "expected an error for " << size << " bytes";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // reason inside the parentheses is left open.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot write file: /dev/full (", 0), 0u) << e.what();
        }
    }
}

TEST(TomlWriterStream, DumpToStreamMatchesDumps) {
    Arena arena(4096);
    Build b{arena};
    const TomlValue v = b.tbl(KV{"a", b.ints(1, 7)}, KV{"t", b.tbl(KV{"s", b.s("x")})});
    std::ostringstream out;
    Writer::dump(out, v);
    EXPECT_EQ(out.str(), Writer::dumps(v));
}

// --- TOML string and key helpers -------------------------------------------

struct EscapeCase {
    // A std::string rather than a C string, so that an input can contain NUL bytes; such a case
    // needs the "s" literal suffix, or the text would end at the first NUL.
    std::string input;
    std::string expected;
};

class TomlEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(TomlEscape, QuotesAsBasicString) { EXPECT_EQ(escape_toml_string(GetParam().input), GetParam().expected); }

// Bytes from 0x80 up are copied without a check that they form valid UTF-8, as the 0x80 0xFF case
// shows. In the last case the quote is at index 0, 0x7F at index 15, the last of the first sixteen
// bytes, and the tab at index 26 in the tail.
INSTANTIATE_TEST_SUITE_P(
    Table, TomlEscape,
    ::testing::Values(EscapeCase{"", "\"\""}, EscapeCase{"a$b${x}", "\"a$b${x}\""},
                      EscapeCase{"\\n", "\"\\\\n\""}, EscapeCase{"\t\n\r\"\\", "\"\\t\\n\\r\\\"\\\\\""},
                      EscapeCase{"\b\f", "\"\\b\\f\""},
                      EscapeCase{"\0\x01\x07\x0b\x0e\x1f\x7f"s, "\"\\u0000\\u0001\\u0007\\u000B\\u000E\\u001F\\u007F\""},
                      EscapeCase{"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
                      EscapeCase{"\x80\xff", "\"\x80\xff\""},
                      // Past sixteen bytes the scan goes a block at a time: escapes at a block's
                      // first and last byte and in the tail after the last whole block.
                      EscapeCase{"\"bcdefghijklmno\x7fqrstuvwxyz\t", "\"\\\"bcdefghijklmno\\u007Fqrstuvwxyz\\t\""}));

// Each byte alone, then in plain text at a block's edges and in the tail: the
// block scan must spell it the same wherever it falls, and count it as copied
// only where it is copied.
TEST(TomlEscapeRules, EveryByteIsSpelledTheSameAnywhere) {
    // Three blocks of sixteen, so the positions below include the first and last byte of each
    // block: 0 and 15, 16 and 31, 32 and 47.
    constexpr std::size_t SIZE = 48;
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const std::string alone = escape_toml_string(std::string(1, ch));
        // Drops the two enclosing quotes, leaving the byte itself or its escape.
        const std::string inner = alone.substr(1, alone.size() - 2);
        const bool copied = inner == std::string(1, ch);
        for (const std::size_t at : {0, 1, 14, 15, 16, 17, 31, 32, 33, 40, 47}) {
            std::string text(SIZE, 'a');
            text[at] = ch;
            std::string out;
            const unsigned char highest = Velm::Text::append_toml_string(out, text);
            EXPECT_EQ(out, "\"" + std::string(at, 'a') + inner + std::string(SIZE - 1 - at, 'a') + "\"") << c << " at " << at;
            // The filler 'a' (97) is the least that can be reported. A copied 'b' gives 98, a
            // copied '0' (48) still gives 97, and 0x7F gives 97 as well, because it is escaped and
            // so not counted.
            EXPECT_EQ(highest, copied && c > 'a' ? c : 'a') << c << " at " << at;
        }
    }
}

TEST(TomlEscapeRules, EveryControlByteIsEscaped) {
    for (int c = 0; c < 0x80; ++c) {
        const std::string out = escape_toml_string(std::string(1, static_cast<char>(c)));
        const bool control = c < 0x20 || c == 0x7F;
        // A view into `out`, not a copy; the length minus 2 cannot wrap, since the quotes are
        // there even for an empty string.
        const std::string_view inner(out.data() + 1, out.size() - 2);
        if (control || c == '"' || c == '\\') {
            EXPECT_EQ(inner.front(), '\\') << c;
            // An escape must not contain a raw control byte itself. The cast keeps bytes from 0x80
            // up from looking smaller than 0x20 where char is signed.
            for (const char ch : inner) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) << c;
        } else {
            EXPECT_EQ(inner, std::string(1, static_cast<char>(c))) << c;
        }
    }
}

TEST(TomlBareKey, Classification) {
    // Digits alone or a single dash are enough for a bare key; the empty key in the next list is
    // not bare.
    for (const char* k : {"a", "Z", "0", "bare-key_1", "-", "_", "1234"}) EXPECT_TRUE(Velm::Text::is_toml_bare_key(k)) << k;
    for (const char* k : {"", " ", "a b", "a.b", "a\"", "\xc3\xa9", "a=b", "[x]", "a\tb", "#"}) {
        EXPECT_FALSE(Velm::Text::is_toml_bare_key(k)) << k;
    }
}

// --- Shortest float text -------------------------------------------------

std::string fmt(double v) {
    char buf[Velm::Text::FLOAT_TEXT_MAX];
    return std::string(buf, Velm::Text::format_double(buf, v));
}

TEST(ShortestFloatText, ReprForms) {
    // Exponents have at least two digits, as in 1e-05. 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, so the literal is already ...992 before formatting. A NaN keeps its
    // sign.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {0.1, "0.1"}, {0.1 + 0.2, "0.30000000000000004"},
        {1234567.89, "1234567.89"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {1e-4, "0.0001"},
        {1e-5, "1e-05"}, {1.5e-7, "1.5e-07"}, {1e100, "1e+100"}, {3.14159265, "3.14159265"},
        {123456789012345678.0, "1.2345678901234568e+17"}, {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"}, {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {9007199254740993.0, "9007199254740992.0"},
        {2.9802322387695312e-08, "2.9802322387695312e-08"}, {INF, "inf"}, {-INF, "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(fmt(v), text);
}

// The digits must be exactly the shortest ones the standard library finds, and read back.
void expect_shortest(double v) {
    const std::string ours = fmt(v);
    double back = 0;
    const auto parsed = std::from_chars(ours.data(), ours.data() + ours.size(), back);
    ASSERT_EQ(parsed.ec, std::errc()) << ours;
    // Compares bits, not values, because 0.0 == -0.0 would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << ours;
    // Zero has no significant digit: dropping leading zeros below would leave our digits empty
    // while the reference has "0".
    if (v == 0) return;
    char ref[64];
    // Without a precision argument to_chars gives the shortest digits that read back to the same
    // value.
    const auto res = std::to_chars(ref, ref + sizeof ref, v, std::chars_format::scientific);
    std::string ref_digits;
    for (const char* p = ref; p != res.ptr && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') ref_digits.push_back(*p);
    }
    // The two texts may place the point and exponent differently, so only significant digits are
    // compared. 1000000000000000.0 and 1e+15 both reduce to "1" once leading and trailing zeros
    // are gone.
    std::string our_digits;
    for (const char c : ours) {
        if (c == 'e') break;
        if (c >= '0' && c <= '9' && !(our_digits.empty() && c == '0')) our_digits.push_back(c);
    }
    while (our_digits.size() > 1 && our_digits.back() == '0') our_digits.pop_back();
    while (ref_digits.size() > 1 && ref_digits.back() == '0') ref_digits.pop_back();
    // A failed ASSERT leaves only this helper, so the calling loop goes on with its next value.
    ASSERT_EQ(our_digits, ref_digits) << ours << " vs " << std::string(ref, res.ptr);
}

TEST(ShortestFloatText, ShortestForRandomAndBoundaryDoubles) {
    // The fixed seed makes every run test the same values, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 300000; ++i) {
        // Random bits, not random magnitudes, spread the samples over all exponents. Patterns that
        // are infinities or NaNs are skipped, having no digits to compare.
        const double v = std::bit_cast<double>(rng());
        if (std::isfinite(v)) expect_shortest(v);
    }
    // Runs over every power of two a double can hold, from the smallest subnormal up. The gap to
    // the next double below a normal power of two is usually half the gap above it, which makes
    // shortest rounding lopsided there. For -1074 the lower neighbour is 0, which expect_shortest
    // accepts once it reads back.
    for (int e = -1074; e <= 1023; ++e) {
        const double p = std::ldexp(1.0, e);
        expect_shortest(p);
        expect_shortest(std::nextafter(p, 0.0));
        expect_shortest(std::nextafter(p, INF));
    }
    // Powers of ten and their neighbours are where the digit count jumps, from a single 1 to a
    // long run of digits. 10^-324 would round to zero and 10^309 would overflow, hence the range.
    for (int e = -323; e <= 308; ++e) {
        const double p = std::pow(10.0, e);
        expect_shortest(p);
        expect_shortest(std::nextafter(p, 0.0));
        expect_shortest(std::nextafter(p, INF));
    }
}

}  // namespace
