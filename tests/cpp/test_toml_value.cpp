/*
 * Checks TomlValue as a variant over arena-backed strings, arrays and tables: constructor choice,
 * accessors, subscripts, order of table keys, moves and arena accounting. `kinds` gathers the
 * seven predicates into one struct, so a single comparison shows that exactly one holds. Arenas
 * are declared before the values that allocate from them, so the values are destroyed first.
 * Destroying a tree gives nothing back to the arena; its count falls to zero on reset.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velm/toml/value.hpp"

// GCC 12 reports a false -Warray-bounds inside std::list's move constructor when
// a table-holding variant is moved in an inlined loop; the code is sound (ASan
// runs this test too).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

namespace {

using Velm::Toml::Arena;
using Velm::Toml::TomlNone;
using Velm::Toml::TomlStr;
using Velm::Toml::TomlValue;
namespace toml = Velm::Toml::toml;

struct Kinds {
    bool none, boolean, integer, floating, string, array, table;
    friend bool operator==(const Kinds&, const Kinds&) = default;
};

Kinds kinds(const TomlValue& v) {
    // The order here must match the fields of Kinds, since the braces fill them by position and
    // swapped bools would still compile.
    return {v.is_none(), v.is_bool(), v.is_int(), v.is_float(), v.is_string(), v.is_array(), v.is_table()};
}

TEST(TomlValue, EachConstructorSelectsItsAlternative) {
    Arena arena(4096);
    EXPECT_EQ(kinds(TomlValue()), (Kinds{true, false, false, false, false, false, false}));
    EXPECT_EQ(kinds(TomlValue(TomlNone{})), (Kinds{true, false, false, false, false, false, false}));
    EXPECT_EQ(kinds(TomlValue(true)), (Kinds{false, true, false, false, false, false, false}));
    EXPECT_EQ(kinds(TomlValue(7)), (Kinds{false, false, true, false, false, false, false}));
    EXPECT_EQ(kinds(TomlValue(std::int64_t{-5})), (Kinds{false, false, true, false, false, false, false}));
    EXPECT_EQ(kinds(TomlValue(2.5)), (Kinds{false, false, false, true, false, false, false}));
    EXPECT_EQ(kinds(TomlValue("text", arena)), (Kinds{false, false, false, false, true, false, false}));
    EXPECT_EQ(kinds(TomlValue(TomlStr("s", arena))), (Kinds{false, false, false, false, true, false, false}));
    EXPECT_EQ(kinds(TomlValue(toml::array(arena))), (Kinds{false, false, false, false, false, true, false}));
    EXPECT_EQ(kinds(TomlValue(toml::table(arena))), (Kinds{false, false, false, false, false, false, true}));
}

// These numbers fix the order of the variant's alternatives, which the predicates alone would not
// reveal if it changed.
TEST(TomlValue, AlternativesKeepTheirOrder) {
    Arena arena(4096);
    EXPECT_EQ(TomlValue().data.index(), 0u);
    EXPECT_EQ(TomlValue(false).data.index(), 1u);
    EXPECT_EQ(TomlValue(1).data.index(), 2u);
    EXPECT_EQ(TomlValue(1.0).data.index(), 3u);
    EXPECT_EQ(TomlValue("", arena).data.index(), 4u);
    EXPECT_EQ(TomlValue(toml::array(arena)).data.index(), 5u);
    EXPECT_EQ(TomlValue(toml::table(arena)).data.index(), 6u);
}

TEST(TomlValue, IntWidensAndAccessorsReturnHeldValues) {
    Arena arena(4096);
    TomlValue i(-7);
    EXPECT_EQ(i.as_int(), -7);
    // Seven bytes: three letters, two for the accented one, the NUL and `x`. The explicit length
    // carries the text past the NUL.
    TomlValue s(std::string_view("caf\xc3\xa9\0x", 7), arena);
    EXPECT_EQ(std::string(s.as_string().data(), s.as_string().size()), std::string("caf\xc3\xa9\0x", 7));
    EXPECT_EQ(s.as_string().get_allocator().arena(), &arena);
    EXPECT_TRUE(TomlValue(true).as_bool());
    EXPECT_DOUBLE_EQ(TomlValue(0.5).as_float(), 0.5);
}

TEST(TomlValue, WrongAccessorThrowsBadVariantAccess) {
    Arena arena(4096);
    const TomlValue v(3);
    EXPECT_THROW((void)v.as_table(), std::bad_variant_access);
    EXPECT_THROW((void)v.as_string(), std::bad_variant_access);
    EXPECT_THROW((void)v.as_float(), std::bad_variant_access);
    EXPECT_THROW((void)v[TomlStr("k", arena)], std::bad_variant_access);
    EXPECT_THROW((void)v[std::size_t{0}], std::bad_variant_access);
}

TEST(TomlValue, SubscriptOfTableAndArray) {
    Arena arena(4096);
    TomlValue tbl{toml::table(arena)};
    tbl[TomlStr("a", arena)] = TomlValue(1);
    // On a non-const table a missing key is appended holding none, which raises the size to 2.
    TomlValue& added = tbl[TomlStr("missing", arena)];
    EXPECT_TRUE(added.is_none());
    EXPECT_EQ(tbl.as_table().size(), 2u);
    // Through a const reference the lookup cannot insert, so a missing key throws instead.
    const TomlValue& ctbl = tbl;
    EXPECT_EQ(ctbl[TomlStr("a", arena)].as_int(), 1);
    EXPECT_THROW((void)ctbl[TomlStr("nope", arena)], std::out_of_range);

    toml::array arr(arena);
    arr.push_back(TomlValue(10));
    TomlValue a(std::move(arr));
    EXPECT_EQ(a[std::size_t{0}].as_int(), 10);
    EXPECT_THROW((void)a[std::size_t{1}], std::out_of_range);
}

TEST(TomlValue, TableKeepsInsertionOrderAndReplacesInPlace) {
    Arena arena(4096);
    toml::table t(arena);
    std::vector<std::string> keys = {"zeta", "alpha", "mid", "0", "beta", "omega"};
    for (std::size_t i = 0; i < keys.size(); ++i) t.insert(TomlStr(keys[i], arena), TomlValue(static_cast<int>(i)));
    // `alpha` already has the second place, so 99 replaces its 1 there and the order of keys stays
    // equal to `keys`.
    t.insert(TomlStr("alpha", arena), TomlValue(99));
    std::vector<std::string> seen;
    for (const auto& [k, v] : t) seen.emplace_back(k.data(), k.size());
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(t.at(TomlStr("alpha", arena)).as_int(), 99);
}

TEST(TomlValue, MovingTransfersTheAlternative) {
    Arena arena(4096);
    // The text is too long for the string's short form, so the move has to deal with bytes in the
    // arena. Only the targets are read afterwards; the test relies on nothing about a moved-from
    // value.
    TomlValue a("moved text that is longer than fifteen bytes", arena);
    TomlValue b(std::move(a));
    ASSERT_TRUE(b.is_string());
    EXPECT_EQ(b.as_string(), TomlStr("moved text that is longer than fifteen bytes", arena));
    TomlValue c;
    c = std::move(b);
    EXPECT_TRUE(c.is_string());
}

TEST(TomlValue, DestroyingATreeReturnsNothingToTheArena) {
    Arena arena(1024);
    std::size_t allocated = 0;
    std::size_t blocks = 0;
    {
        TomlValue tree{toml::table(arena)};
        for (int i = 0; i < 200; ++i) {
            // Emplacing into `data` turns the newly added none entry into an empty array on the
            // arena and returns a reference, so the row is filled in place.
            toml::array& row = tree[TomlStr("key number " + std::to_string(i), arena)].data.emplace<toml::array>(arena);
            for (int j = 0; j < 20; ++j) row.push_back(TomlValue("a string well past the short form", arena));
        }
        // Taken while the tree is still alive; 200 rows of 20 long strings need far more than one
        // block of 1024 bytes.
        allocated = arena.total_allocated();
        blocks = arena.block_count();
        EXPECT_GT(blocks, 1u);
    }
    EXPECT_EQ(arena.total_allocated(), allocated);
    EXPECT_EQ(arena.block_count(), blocks);
    // Reset comes after the tree has gone out of scope, as its values would otherwise refer to
    // reclaimed memory.
    arena.reset();
    EXPECT_EQ(arena.total_allocated(), 0u);
}

TEST(TomlValue, SharedConstants) {
    EXPECT_TRUE(Velm::Toml::TOML_NULL.is_none());
    EXPECT_TRUE(Velm::Toml::TOML_TRUE.as_bool());
    EXPECT_FALSE(Velm::Toml::TOML_FALSE.as_bool());
    EXPECT_EQ(toml::True, "true");
    EXPECT_EQ(toml::False, "false");
    // TOML has no null literal, so unlike the two texts above this one is not TOML syntax.
    EXPECT_EQ(toml::None, "::None::");
    EXPECT_EQ(TomlNone{}, TomlNone{});
}

}  // namespace
