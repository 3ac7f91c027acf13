/*
 * Checks the ordered map through two setups: std::string keys on the heap, and ArenaString keys
 * whose nodes come from an Arena. Most tests build a small map, change it, then flatten it with
 * items() so that order and values are compared in one step, while at() and contains() test lookup
 * separately from iteration. The last test runs entirely at compile time and checks which members
 * exist under each ordering policy.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "velm/collections/arena.hpp"
#include "velm/collections/fwd.hpp"

using Velm::Collections::Arena;
using Velm::Collections::ArenaAlloc;
using Velm::Collections::ArenaString;

namespace {

using HeapMap = Velm::Collections::OrderedMap<std::string, int>;
using ArenaMap = Velm::Collections::OrderedMap<ArenaString, int, ArenaAlloc<std::pair<const ArenaString, int>>>;

// Copies each key by pointer and length, so both key types compare against the same std::string
// lists and a NUL inside a key is kept.
template <class M>
std::vector<std::pair<std::string, int>> items(const M& m) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& [k, v] : m) out.emplace_back(std::string(k.data(), k.size()), v);
    return out;
}

using Items = std::vector<std::pair<std::string, int>>;

TEST(OrderedMap, IteratesInFirstInsertionOrder) {
    HeapMap m;
    for (const char* k : {"c", "a", "b"}) m.insert(k, 0);
    EXPECT_EQ(items(m), (Items{{"c", 0}, {"a", 0}, {"b", 0}}));
}

TEST(OrderedMap, InsertOfExistingKeyReplacesInPlace) {
    HeapMap m;
    m.insert("a", 1);
    m.insert("b", 2);
    // "a" keeps the first position and only its value changes from 1 to 3; an erase followed by an
    // append would give b, a.
    m.insert("a", 3);
    EXPECT_EQ(items(m), (Items{{"a", 3}, {"b", 2}}));
}

TEST(OrderedMap, SubscriptAppendsDefaultOrReturnsExisting) {
    HeapMap m;
    m.insert("x", 1);
    m.insert("y", 2);
    m.insert("z", 3);
    // The subscript itself does the insertion, so the size check after it sees 4 rather than 3.
    EXPECT_EQ(m["new"], 0);
    EXPECT_EQ(m.size(), 4u);
    EXPECT_EQ(items(m).back(), (std::pair<std::string, int>{"new", 0}));
    m["x"] = 5;
    EXPECT_EQ(m.size(), 4u);
    EXPECT_EQ(items(m).front(), (std::pair<std::string, int>{"x", 5}));
}

TEST(OrderedMap, KeysCompareByteForByte) {
    HeapMap m;
    m.insert("Key", 1);
    m.insert("key", 2);
    // The explicit length keeps the trailing NUL. Without it the key would equal "key" and
    // overwrite the value 2, leaving three entries instead of four.
    m.insert(std::string("key\0", 4), 3);
    m.insert("", 4);
    EXPECT_EQ(m.size(), 4u);
    EXPECT_EQ(m.at(""), 4);
    EXPECT_EQ(m.at(std::string("key\0", 4)), 3);
}

TEST(OrderedMap, MoveConstructionEmptiesTheSource) {
    HeapMap src;
    for (int i = 0; i < 20; ++i) src.insert(std::to_string(i), i);
    HeapMap dst(std::move(src));
    EXPECT_TRUE(src.empty());
    ASSERT_EQ(dst.size(), 20u);
    // Looks up all twenty keys, because iteration alone would not show that lookup still works
    // after the move.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(dst.at(std::to_string(i)), i);
    EXPECT_EQ(dst.begin()->first, "0");
    src.insert("again", 1);  // a moved-from map stays usable
    EXPECT_EQ(src.size(), 1u);
}

TEST(OrderedMap, CopyIsIndependent) {
    HeapMap src;
    src.insert("a", 1);
    src.insert("b", 2);
    HeapMap copy(src);
    copy.insert("a", 9);
    copy.insert("c", 3);
    EXPECT_EQ(items(src), (Items{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(items(copy), (Items{{"a", 9}, {"b", 2}, {"c", 3}}));
    HeapMap assigned;
    // The target already exists, so this runs copy assignment, not the copy constructor tested
    // above.
    assigned = src;
    assigned.insert("b", 7);
    EXPECT_EQ(src.at("b"), 2);
    EXPECT_EQ(assigned.at("b"), 7);
}

TEST(OrderedMap, ExtrasFindEraseAndCompare) {
    HeapMap m;
    m.insert("a", 1);
    m.insert("b", 2);
    m.insert("c", 3);
    EXPECT_TRUE(m.contains("b"));
    EXPECT_EQ(m.get("zz"), nullptr);
    EXPECT_THROW(m.at("zz"), std::out_of_range);
    EXPECT_TRUE(m.erase("b"));
    EXPECT_FALSE(m.erase("b"));
    EXPECT_EQ(items(m), (Items{{"a", 1}, {"c", 3}}));
    m.insert("b", 4);  // re-inserted after erase: goes to the end
    EXPECT_EQ(m.back().first, "b");
    HeapMap other;
    other.insert("a", 1);
    other.insert("c", 3);
    // Inserted as a, c, b, the order m reached through its erase and re-insert, so a map with an
    // erase behind it is compared with one without.
    other.insert("b", 4);
    EXPECT_TRUE(m == other);
    other.insert("a", 0);
    EXPECT_FALSE(m == other);
}

TEST(OrderedMap, ArenaMapTakesNodesFromItsArena) {
    Arena arena(4096);
    ArenaMap m{ArenaAlloc<std::pair<const ArenaString, int>>(arena)};
    const std::size_t before = arena.total_allocated();
    const ArenaString long_key("a key longer than fifteen bytes", arena);
    m.insert(long_key, 1);
    m.insert(ArenaString("short", arena), 2);
    EXPECT_GT(arena.total_allocated(), before);
    EXPECT_EQ(m.at(long_key), 1);
    ArenaMap copy(m);
    // The copied key must still report the original arena, so copying the map carries the
    // allocator along.
    EXPECT_EQ(copy.begin()->first.get_allocator().arena(), &arena);
    EXPECT_EQ(items(copy), (Items{{"a key longer than fifteen bytes", 1}, {"short", 2}}));
}

std::string long_key(int i) {
    std::string key = "key number ";
    key += std::to_string(i);
    key += " long";
    return key;
}

TEST(OrderedMap, MoveAssignAcrossArenasKeepsLookupsValid) {
    // The arenas are declared before the maps, so they are destroyed after them.
    Arena a(4096), b(4096);
    ArenaMap src{ArenaAlloc<std::pair<const ArenaString, int>>(a)};
    for (int i = 0; i < 10; ++i) src.insert(ArenaString(long_key(i).c_str(), a), i);
    ArenaMap dst{ArenaAlloc<std::pair<const ArenaString, int>>(b)};
    dst = std::move(src);
    for (int i = 0; i < 10; ++i) {
        // The probe key lives in arena b while the stored keys were built in a, so a match must
        // depend on the characters alone.
        EXPECT_EQ(dst.at(ArenaString(long_key(i).c_str(), b)), i);
    }
    // Key 3 is already present, so this must find and replace it; a failed lookup would append and
    // give size 11.
    dst.insert(ArenaString("key number 3 long", b), 33);
    EXPECT_EQ(dst.size(), 10u);
}

// A requires expression only asks whether the call compiles, so nothing is run. It turns false
// when a constraint removes the member, but not when an assertion inside the member's body fails.
template <class M>
concept CanInsert = requires(M m) { m.insert("a", 1); };
template <class M>
concept CanSubscript = requires(M m) { m["a"]; };
template <class M>
concept CanLookUp = requires(const M m) { m.contains("a"); };

TEST(OrderedMap, MutatorsAreConstrainedOnPolicy) {
    using Frozen = Velm::Collections::Map<std::string, int, Velm::Collections::FrozenOrdered, std::hash<std::string>,
                                        std::equal_to<std::string>, std::allocator<std::pair<const std::string, int>>>;
    static_assert(CanInsert<HeapMap> && CanSubscript<HeapMap>);
    static_assert(!CanInsert<Frozen> && !CanSubscript<Frozen>);
    static_assert(CanLookUp<Frozen>);
    SUCCEED();
}

}  // namespace
