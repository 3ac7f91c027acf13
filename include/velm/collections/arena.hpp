// Bump allocator over zero-filled blocks, and a standard allocator adapter for it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Velm::Collections {

class Arena {
public:
    struct Block {
        std::unique_ptr<std::byte[]> data;
        std::size_t size = 0;
    };

    Arena(std::size_t block_size) : block_size_(block_size) { add_block(block_size); }

    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    Arena(Arena&& o) noexcept
        : blocks_(std::exchange(o.blocks_, {})),
          block_size_(o.block_size_),
          offset_(o.offset_),
          total_allocated_(o.total_allocated_) {}

    Arena& operator=(Arena&& o) noexcept {
        if (this != &o) {
            blocks_ = std::exchange(o.blocks_, {});
            block_size_ = o.block_size_;
            offset_ = o.offset_;
            total_allocated_ = o.total_allocated_;
        }
        return *this;
    }

    ~Arena() = default;

    // The fast path stays inline at every container allocation site.
    void* alloc(std::size_t size, std::size_t alignment) {
        // Stored before the capacity test so a failed add_block leaves the arena usable.
        offset_ = align_up(offset_, alignment);
        if (offset_ + size > current_capacity()) {
            add_block(size);
        }
        void* result = current_block() + offset_;
        offset_ += size;
        total_allocated_ += size;
        return result;
    }

    // One block as large as everything held so far, so the next workload of the
    // same size needs no new block.
    void reset() {
        if (blocks_.size() > 1) {
            std::size_t total = 0;
            for (const Block& b : blocks_) total += b.size;
            blocks_.clear();
            add_block(total);
        }
        offset_ = 0;
        total_allocated_ = 0;
    }

    std::size_t total_allocated() const noexcept { return total_allocated_; }
    std::size_t block_count() const noexcept { return blocks_.size(); }
    std::size_t block_size() const noexcept { return block_size_; }
    const std::vector<Block>& blocks() const noexcept { return blocks_; }

private:
    void add_block(std::size_t min_size) {
        const std::size_t size = block_size_ > min_size ? block_size_ : min_size;
        // make_unique value-initialises: the block is zero-filled. If push_back throws,
        // the temporary Block still owns the storage and frees it.
        blocks_.push_back(Block{std::make_unique<std::byte[]>(size), size});
        offset_ = 0;
    }

    std::byte* current_block() const noexcept { return blocks_.back().data.get(); }
    std::size_t current_capacity() const noexcept { return blocks_.back().size; }

    static constexpr std::size_t align_up(std::size_t offset, std::size_t alignment) noexcept {
        return (offset + alignment - 1) & ~(alignment - 1);
    }

    std::vector<Block> blocks_;
    std::size_t block_size_;
    std::size_t offset_ = 0;
    std::size_t total_allocated_ = 0;
};

template <class T>
class ArenaAllocator {
public:
    using value_type = T;

    ArenaAllocator(Arena& arena) noexcept : arena_(&arena) {}

    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(arena_->alloc(n * sizeof(T), alignof(T)));
    }

    // Arena memory comes back only with reset() or the arena's end.
    void deallocate(T*, std::size_t) noexcept {}

    Arena* arena() const noexcept { return arena_; }

    template <class U>
    bool operator==(const ArenaAllocator<U>& other) const noexcept {
        return arena_ == other.arena();
    }

private:
    Arena* arena_;
};

template <class T>
using ArenaAlloc = ArenaAllocator<T>;

using ArenaString = std::basic_string<char, std::char_traits<char>, ArenaAlloc<char>>;

}  // namespace Velm::Collections

// The standard library hashes only std::allocator strings; arena keys hash by their characters.
template <>
struct std::hash<Velm::Collections::ArenaString> {
    std::size_t operator()(const Velm::Collections::ArenaString& s) const noexcept {
        return std::hash<std::string_view>{}(std::string_view(s.data(), s.size()));
    }
};
