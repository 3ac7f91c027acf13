/*
 * Checks a bump allocator, and the allocator and string types built on it, by what callers can
 * observe: returned addresses, the list of block sizes and the byte total. Comparing an address
 * with a block start shows which block served a request and at what offset. Most cases force a
 * second block with a request that does not fit, then look at what becomes of the earlier ones.
 * Block addresses are read again after reset() or a move, since either can change what the arena
 * holds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "velm/collections/arena.hpp"

using Velm::Collections::Arena;
using Velm::Collections::ArenaAlloc;
using Velm::Collections::ArenaString;
using Velm::Collections::ArenaAllocator;

namespace {

std::vector<std::size_t> block_sizes(const Arena& a) {
    std::vector<std::size_t> sizes;
    for (const auto& b : a.blocks()) sizes.push_back(b.size);
    return sizes;
}

// The pointer is borrowed from the arena, so it must not be used once block i has been released.
const std::byte* block_start(const Arena& a, std::size_t i) { return a.blocks()[i].data.get(); }

}  // namespace

TEST(Arena, NewArenaHasOneZeroedBlock) {
    Arena a(4096);
    ASSERT_EQ(block_sizes(a), std::vector<std::size_t>{4096});
    const std::byte* p = block_start(a, 0);
    EXPECT_TRUE(std::all_of(p, p + 4096, [](std::byte b) { return b == std::byte{0}; }));
    EXPECT_EQ(a.alloc(8, 8), p);
    EXPECT_EQ(a.total_allocated(), 8u);
}

TEST(Arena, AlignmentSkipsBytesWithoutCountingThem) {
    Arena a(4096);
    auto* first = static_cast<std::byte*>(a.alloc(1, 1));
    auto* second = static_cast<std::byte*>(a.alloc(8, 8));
    // The first byte leaves the position at 1, which rounds up to 8; the 7 skipped bytes stay out
    // of the total of 1 + 8 = 9.
    EXPECT_EQ(second - first, 8);
    EXPECT_EQ(a.total_allocated(), 9u);
    // A zero-byte request reports the current position: offset 16.
    EXPECT_EQ(static_cast<std::byte*>(a.alloc(0, 1)) - first, 16);
    EXPECT_EQ(a.total_allocated(), 9u);
}

TEST(Arena, OversizedRequestGetsItsOwnBlockThenAStandardOne) {
    Arena a(4096);
    void* big = a.alloc(10000, 8);
    EXPECT_EQ(big, block_start(a, 1));
    a.alloc(1, 1);
    // The 10000-byte block is exactly full, and the arena does not go back to the untouched first
    // block, so one more byte opens a third.
    EXPECT_EQ(block_sizes(a), (std::vector<std::size_t>{4096, 10000, 4096}));
    EXPECT_EQ(a.total_allocated(), 10001u);
}

TEST(Arena, AbandonedTailIsNeverReused) {
    Arena a(4096);
    a.alloc(4000, 1);
    // Only 96 bytes of the first block remain, too few for 200. The later 10 bytes would fit
    // there, yet land right after the 200.
    void* p = a.alloc(200, 1);
    EXPECT_EQ(p, block_start(a, 1));
    auto* q = static_cast<std::byte*>(a.alloc(10, 1));
    EXPECT_EQ(q, block_start(a, 1) + 200);
    EXPECT_EQ(a.block_count(), 2u);
}

TEST(Arena, ResetConsolidatesBlocks) {
    Arena a(4096);
    a.alloc(10000, 8);
    a.alloc(1, 1);
    a.reset();
    // The merged block has the sum of the old sizes: 4096 + 10000 + 4096 = 18192.
    EXPECT_EQ(block_sizes(a), std::vector<std::size_t>{18192});
    EXPECT_EQ(a.total_allocated(), 0u);
    EXPECT_EQ(a.alloc(1, 1), block_start(a, 0));
    const std::byte* p = block_start(a, 0);
    EXPECT_TRUE(std::all_of(p + 1, p + 18192, [](std::byte b) { return b == std::byte{0}; }));
}

TEST(Arena, ResetWithOneBlockKeepsIt) {
    Arena a(4096);
    const std::byte* before = block_start(a, 0);
    std::fill_n(static_cast<unsigned char*>(a.alloc(16, 1)), 16, 0xAB);
    a.reset();
    EXPECT_EQ(block_start(a, 0), before);
    auto* p = static_cast<unsigned char*>(a.alloc(16, 1));
    EXPECT_EQ(static_cast<const void*>(p), static_cast<const void*>(before));
    EXPECT_EQ(p[0], 0xAB);  // not cleared: only new blocks are zero-filled
}

TEST(Arena, MoveTransfersBlocks) {
    Arena a(4096);
    void* p = a.alloc(64, 8);
    Arena b(std::move(a));
    EXPECT_EQ(a.block_count(), 0u);
    EXPECT_EQ(block_start(b, 0), p);
    EXPECT_EQ(b.total_allocated(), 64u);
    // A different block size here shows that move assignment carries the setting over along with
    // the blocks.
    Arena c(128);
    c = std::move(b);
    EXPECT_EQ(block_start(c, 0), p);
    EXPECT_EQ(c.block_size(), 4096u);
}

TEST(ArenaAllocator, EqualityFollowsTheArena) {
    Arena a(256), b(256);
    ArenaAllocator<int> ai(a);
    ArenaAllocator<double> ad(a);
    ArenaAllocator<int> bi(b);
    EXPECT_TRUE(ai == ad);
    EXPECT_FALSE(ai != ad);
    EXPECT_TRUE(ai != bi);
    ArenaAllocator<char> converted(ad);
    EXPECT_EQ(converted.arena(), &a);
}

TEST(ArenaAllocator, DeallocatedStorageIsNotHandedOutAgain) {
    Arena a(4096);
    ArenaAllocator<std::uint64_t> alloc(a);
    std::uint64_t* p = alloc.allocate(4);
    alloc.deallocate(p, 4);
    std::uint64_t* q = alloc.allocate(4);
    // deallocate() gives nothing back: the second array starts right after the first, and both
    // count, 2 * 4 * 8 = 64 bytes.
    EXPECT_EQ(q, p + 4);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % alignof(std::uint64_t), 0u);
    EXPECT_EQ(a.total_allocated(), 64u);
}

TEST(ArenaString, ShortStringsTakeNoArenaMemory) {
    Arena a(4096);
    ArenaString s("fifteen chars!!", a);
    EXPECT_EQ(a.total_allocated(), 0u);
    ArenaString longer("sixteen chars!!!", a);
    EXPECT_EQ(a.total_allocated(), 17u);  // capacity + terminator, alignment 1
    std::vector<int, ArenaAlloc<int>> v(a);
    v.assign({1, 2, 3});
    EXPECT_EQ(v.get_allocator().arena(), &a);
    // A lower bound, because the vector may reserve more than three elements.
    EXPECT_GE(a.total_allocated(), 17u + 3 * sizeof(int));
}
