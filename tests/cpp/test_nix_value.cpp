/*
 * Pins down how NixValue behaves as a variant: which alternative each constructor picks, what the
 * accessors and operator[] do on the right and the wrong kind, and how copies, moves and strings
 * relate to the arena. Tests that need an arena declare it before the values that use it, so the
 * arena is destroyed last. The helpers `key` and `make_set` pass that arena to the allocator-aware
 * string and set.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "velm/nix/format.hpp"
#include "velm/nix/value.hpp"

using namespace Velm::Nix;

namespace {

NixStr key(std::string_view text, Arena& arena) { return NixStr(text.data(), text.size(), ArenaAlloc<char>(arena)); }

nix::attrset make_set(Arena& arena) { return nix::attrset(ArenaAlloc<std::pair<const ArenaString, NixValue>>(arena)); }

}  // namespace

// The expected numbers repeat the variant's order, so swapping two alternatives fails here even if
// the predicates stay right. A plain `5` must land in the integer slot, not in bool or float.
TEST(NixValue, ConstructorsSelectTheirAlternative) {
    Arena arena(256);
    struct Case {
        NixValue value;
        std::size_t index;
    };
    const Case cases[] = {
        {NixValue(), 0},
        {NixValue(NixNull{}), 0},
        {NULL_VALUE, 0},
        {NixValue(true), 1},
        {NixValue(false), 1},
        {NixValue(5), 2},
        {NixValue(std::int64_t{-7}), 2},
        {NixValue(0.0), 3},
        {NixValue("abc", arena), 4},
        {NixValue(nix::array(arena)), 5},
        {NixValue(make_set(arena)), 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.data.index(), c.index);
        EXPECT_EQ(c.value.is_null(), c.index == 0);
        EXPECT_EQ(c.value.is_bool(), c.index == 1);
        EXPECT_EQ(c.value.is_int(), c.index == 2);
        EXPECT_EQ(c.value.is_float(), c.index == 3);
        EXPECT_EQ(c.value.is_string(), c.index == 4);
        EXPECT_EQ(c.value.is_array(), c.index == 5);
        EXPECT_EQ(c.value.is_attrset(), c.index == 6);
    }
    EXPECT_EQ(NixValue(5).as_int(), 5);
}

TEST(NixValue, IntegerHoldsFullSignedRange) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(NixValue(lo).as_int(), lo);
    EXPECT_EQ(NixValue(hi).as_int(), hi);
}

TEST(NixValue, WrongAccessorThrowsBadVariantAccess) {
    Arena arena(256);
    const NixValue s("x", arena);
    EXPECT_THROW((void)s.as_int(), std::bad_variant_access);
    EXPECT_THROW((void)s.as_attrset(), std::bad_variant_access);
    NixValue set(make_set(arena));
    EXPECT_NO_THROW((void)set.as_attrset());
}

TEST(NixValue, StringCopiesItsBytesIntoTheArena) {
    Arena arena(256);
    // The explicit length keeps the NUL inside the string; a bare literal would stop after `a`.
    std::string source = std::string("a\0b", 3);
    const NixValue v(source, arena);
    // Changing the source afterwards shows that the value holds its own bytes.
    source[0] = 'z';
    EXPECT_EQ(std::string_view(v.as_string()), std::string_view("a\0b", 3));
    EXPECT_EQ(v.as_string().get_allocator().arena(), &arena);
}

TEST(NixValue, CopiesAreIndependentAndShareTheArena) {
    Arena arena(256);
    nix::array list(arena);
    list.emplace_back(1);
    list.emplace_back("two", arena);
    NixValue original(std::move(list));
    NixValue copy = original;
    // Both a size change and an overwritten item in the copy must leave the original with two
    // items and 1 in front.
    copy.as_array().emplace_back(3);
    copy.as_array()[0] = NixValue(9);
    ASSERT_EQ(original.as_array().size(), 2u);
    EXPECT_EQ(original.as_array()[0].as_int(), 1);
    EXPECT_EQ(copy.as_array().size(), 3u);
    EXPECT_EQ(copy.as_array().get_allocator().arena(), &arena);

    NixValue set(make_set(arena));
    set.as_attrset().insert(key("a", arena), NixValue(1));
    NixValue set_copy = set;
    // Inserting a key that exists replaces its value, so the copy reads 2 while the original still
    // reads 1.
    set_copy.as_attrset().insert(key("a", arena), NixValue(2));
    set_copy.as_attrset().insert(key("b", arena), NixValue(3));
    EXPECT_EQ(set.as_attrset().size(), 1u);
    EXPECT_EQ(set.as_attrset().at(key("a", arena)).as_int(), 1);
    EXPECT_EQ(set_copy.as_attrset().at(key("a", arena)).as_int(), 2);
}

TEST(NixValue, MoveAssignmentAcrossAlternatives) {
    Arena arena(256);
    NixValue v("text", arena);
    // The variant has to drop its string and take on the set, not assign into the alternative it
    // held before.
    v = NixValue(make_set(arena));
    EXPECT_TRUE(v.is_attrset());
    NixValue moved = std::move(v);
    EXPECT_TRUE(moved.is_attrset());
    moved = NixValue(2.5);
    EXPECT_EQ(moved.as_float(), 2.5);
}

TEST(NixValue, IndexingOperators) {
    Arena arena(256);
    NixValue set(make_set(arena));
    set[key("a", arena)] = NixValue(1);
    EXPECT_TRUE(set[key("missing", arena)].is_null());  // appended, holding null
    EXPECT_EQ(set.as_attrset().size(), 2u);
    EXPECT_EQ(set.as_attrset().begin()->first, key("a", arena));

    nix::array list(arena);
    list.emplace_back(4);
    NixValue arr(std::move(list));
    EXPECT_EQ(arr[std::size_t{0}].as_int(), 4);
    // An index past the end throws, while a missing key on a non-const set adds an entry.
    EXPECT_THROW((void)arr[std::size_t{1}], std::out_of_range);
    EXPECT_THROW((void)arr[key("a", arena)], std::bad_variant_access);
}

TEST(NixValue, KeywordTexts) {
    EXPECT_EQ(nix::True, "true");
    EXPECT_EQ(nix::False, "false");
    EXPECT_EQ(nix::Null, "null");
}
