/*
 * Parses Nix text and checks the resulting values, error texts, depth limit and arena use. Most
 * tests go through one static reader: `read` parses, writes the tree back as text and returns that
 * text, so expectations are plain strings. Tests that look at the arena or at leases build their
 * own reader. ReaderLease shares a reader between nested callers by means of a busy flag that the
 * caller owns.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velm/file_io/ops.hpp"
#include "velm/nesting.hpp"
#include "velm/nix/reader.hpp"
#include "velm/nix/writer.hpp"

using namespace Velm::Nix;

namespace {

// One line per document: the values under test are easiest to compare as canonical text.
std::string canon(const NixValue& v) { return Writer(WriterConfig{0, false, true, true, 1000}).write(v); }

Reader& reader() {
    static Reader r(4096);
    return r;
}

// The returned text is a separate std::string, so it outlives the next parse on the shared reader.
// Indent 0 and unsorted keys leave the attribute order visible.
std::string read(std::string_view text) { return canon(reader().parse(text)); }

// Shares one reader between callers that may nest: while a lease on the
// shared reader is alive (its result still being consumed), a nested lease
// gets a reader of its own, so the tree in use is never reset under its
// consumer. `busy` is the shared reader's in-use flag, owned by the caller.
class ReaderLease {
public:
    // The first lease finds `busy` false, sets it and uses the shared reader; a lease made while
    // it is true leaves the flag alone and builds its own reader.
    ReaderLease(Reader& shared, bool& busy, std::size_t arena_block_size) : shared_(shared), busy_(busy) {
        if (busy_) {
            own_.emplace(arena_block_size);
        } else {
            busy_ = true;
        }
    }

    ~ReaderLease() {
        // Only the lease that set the flag clears it, or the end of an inner lease would mark the
        // shared reader free while the outer tree is still being read.
        if (!own_) busy_ = false;
    }

    // A copy of a shared lease would also have an empty `own_`, and its destructor would clear the
    // flag too early.
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;

    Reader& reader() noexcept { return own_ ? *own_ : shared_; }
    bool is_shared() const noexcept { return !own_; }

private:
    Reader& shared_;
    bool& busy_;
    std::optional<Reader> own_;
};

}  // namespace

// Dotted paths and repeated sets merge into the first entry's place: `a.c` after `y` still lands
// in the `a` between `x` and `y`. Merging two set literals goes one level deep, so the second `b`
// replaces the first and `x` is lost. A later scalar replaces a set, null gives way to a dotted
// path, and names used as values read as null.
TEST(NixReader, Documents) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "null"},
        {"  \n# only a comment\n/* and a block */ ", "null"},
        {"[ 1 2 ]", "[ 1 2 ]"},
        {"# lead\n42 # trail", "42"},
        {"\"s\"", "\"s\""},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {"{ }", "{ }"},
        {"{ a = 1; a = 2; }", "{\na = 2;\n}"},
        {"{ a.b = 1; a.c = 2; }", "{\na = {\nb = 1;\nc = 2;\n};\n}"},
        {"{ a = { b = 1; }; a = { c = 2; }; }", "{\na = {\nb = 1;\nc = 2;\n};\n}"},
        {"{ a = { b = { x = 1; }; }; a = { b = { y = 2; }; }; }", "{\na = {\nb = {\ny = 2;\n};\n};\n}"},
        {"{ a = { b = 1; }; a = 5; }", "{\na = 5;\n}"},
        {"{ a.b = 1; a = 5; }", "{\na = 5;\n}"},
        {"{ a = null; a.b = 1; }", "{\na = {\nb = 1;\n};\n}"},
        {"{ x = 1; a.b = 2; y = 3; a.c = 4; }", "{\nx = 1;\na = {\nb = 2;\nc = 4;\n};\ny = 3;\n}"},
        {"{ a = x; b = a.b.c; c = null; }", "{\na = null;\nb = null;\nc = null;\n}"},
        {"{ \"a b\" = 1; a.\"c.d\" = 2; \"\" = 3; \"\\$x\" = 4; }",
         "{\n\"a b\" = 1;\na = {\n\"c.d\" = 2;\n};\n\"\" = 3;\n\"\\$x\" = 4;\n}"},
        {"[ 1 /* c */ 2 # c\n ]", "[ 1 2 ]"},
        {"{ a /* c */ . /* d */ b = 1; }", "{\na = {\nb = 1;\n};\n}"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
}

// Indented strings lose the smallest indent of their non-blank lines: with 4, 6 and 2 spaces, 2
// are removed from each, leaving 2, 4 and 0. An unescaped `${y}` is kept as text, which the writer
// then escapes.
TEST(NixReader, Scalars) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"9223372036854775807", "9223372036854775807"},
        {"007", "7"},
        {"0.5", "0.5"},
        {".5", "0.5"},
        {"1.5e3", "1500.0"},
        {"\"a\\nb\"", "\"a\\nb\""},
        {"\"\\q\"", "\"q\""},
        {"\"\\\\\"", "\"\\\\\""},
        {"\"\\$x ${y}\"", "\"\\$x \\${y}\""},
        {"''\n  hello\n    world\n  ''", "\"hello\\n  world\\n\""},
        {"''  abc''", "\"abc\""},
        {"''a ''' b ''$ c ''\\n d ''\\x''", "\"a '' b \\$ c \\n d x\""},
        {"''\n    a\n\n      b\n  c''", "\"  a\\n\\n    b\\nc\""},
        {"''''", "\"\""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
}

// Read, though the writer refuses them (Nix reads no literal of either): checked as values.
TEST(NixReader, NumbersTheWriterRefuses) {
    // The sign has to count in the range check, as the same digits without it overflow.
    const NixValue least = reader().parse("-9223372036854775808");
    ASSERT_TRUE(least.is_int());
    EXPECT_EQ(least.as_int(), std::numeric_limits<std::int64_t>::min());
    const NixValue subnormal = reader().parse("5.0e-324");
    ASSERT_TRUE(subnormal.is_float());
    EXPECT_EQ(subnormal.as_float(), std::numeric_limits<double>::denorm_min());
}

std::string error_of(std::string_view text) {
    try {
        reader().parse(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Columns count characters, not bytes: the two accented letters before `1e999` take four bytes in
// UTF-8, yet the literal is at column 10, not 12. Input that ends early is reported one past its
// last character, so the seven characters of `{ a = 1` give column 8.
TEST(NixReader, ErrorsSayWhere) {
    const std::string syntax = "nix reader: syntax error in input (unsupported construct or malformed source)";
    const std::pair<std::string_view, std::string> cases[] = {
        {"{ n = -9223372036854775809; }",
         "nix reader: integer literal out of range: -9223372036854775809 at line 1, column 7"},
        {"{\n  a = 1;\n  a.b = 2;\n}", "nix reader: cannot merge scalar into attrset at key 'a' at line 3, column 3"},
        {"{ a = [ ]; a.b = 2; }", "nix reader: cannot merge scalar into attrset at key 'a' at line 1, column 12"},
        {"{ \"\u00e9\u00e9\" = 1e999; }", "nix reader: float literal out of range: 1e999 at line 1, column 10"},
        {"{ a = 1", syntax + " at line 1, column 8"},
        {"1 2", syntax + " at line 1, column 3"},
        {"{ } # c\n[ ]", syntax + " at line 2, column 1"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(error_of(text), expected) << text;
    EXPECT_THROW(reader().parse("9223372036854775808"), std::overflow_error);
    EXPECT_THROW(reader().parse("1e999"), std::out_of_range);
    // The reader stays usable after a failure.
    EXPECT_EQ(read("[ 1 ]"), "[ 1 ]");
}

TEST(NixReader, DepthIsBounded) {
    std::string ok(Velm::MAX_NESTING_DEPTH, '[');
    ok += std::string(Velm::MAX_NESTING_DEPTH, ']');
    EXPECT_NO_THROW(reader().parse(ok));
    // A depth this large must end in an exception, not in an exhausted call stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(reader().parse(deep), Velm::NestingError);
}

TEST(NixReader, ParseFile) {
    const auto path = std::filesystem::temp_directory_path() / "velm_test_nix_reader.nix";
    {
        // The temporary stream closes at the semicolon, so the text is flushed before parse_file
        // opens the path.
        std::ofstream(path) << "{ a = [ 1 2 ]; }";
    }
    EXPECT_EQ(canon(reader().parse_file(Velm::pathlib::Path(path.string()))), "{\na = [ 1 2 ];\n}");
    std::filesystem::remove(path);
    EXPECT_THROW(reader().parse_file(Velm::pathlib::Path(path.string())), std::invalid_argument);
}

TEST(NixReader, ValuesLiveInTheReadersArena) {
    Reader r(4096);
    // The string is too long for the short form held inside the string object, so its bytes must
    // come from the arena.
    const NixValue v = r.parse("{ key = \"a string longer than fifteen bytes\"; }");
    EXPECT_EQ(v.as_attrset().begin()->second.as_string().get_allocator().arena(), &r.arena());
    EXPECT_GT(r.arena().total_allocated(), 0u);
}

TEST(NixReader, NestedLeaseNeverResetsTheTreeInUse) {
    Reader shared(4096);
    bool busy = false;
    {
        ReaderLease outer(shared, busy, 4096);
        EXPECT_TRUE(outer.is_shared());
        EXPECT_TRUE(busy);
        const NixValue tree = outer.reader().parse("{ name = \"outer value, long enough for the arena\"; n = [ 1 2 3 ]; }");
        // Kept outside both arenas, so it still shows the first state if the inner parse were to
        // disturb `tree`.
        const std::string before = canon(tree);
        {
            // A parse started while `tree` is still in use, as from a finalizer.
            ReaderLease inner(shared, busy, 4096);
            EXPECT_FALSE(inner.is_shared());
            EXPECT_NE(&inner.reader(), &shared);
            const NixValue other = inner.reader().parse("{ name = \"inner value that would overwrite the first\"; }");
            EXPECT_EQ(canon(other), "{\nname = \"inner value that would overwrite the first\";\n}");
        }
        EXPECT_TRUE(busy);
        EXPECT_EQ(canon(tree), before);
    }
    EXPECT_FALSE(busy);
    ReaderLease again(shared, busy, 4096);
    EXPECT_TRUE(again.is_shared());
}
