// The one growing output every writer appends to. Its storage decides where
// the bytes live: heap memory here, the Python object that becomes the result
// in py_tools/bytes_output.hpp. Growth is geometric through the storage's
// resize, which for realloc remaps the pages of a large buffer rather than
// copying them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace Velm {

template <class Storage>
class GrowingOutput {
public:
    using Char = typename Storage::Char;
    // The first room taken; small enough for the interpreter's small-object allocator.
    static constexpr std::size_t INITIAL_CAPACITY = 256;

    GrowingOutput() noexcept = default;
    GrowingOutput(const GrowingOutput&) = delete;
    GrowingOutput& operator=(const GrowingOutput&) = delete;
    GrowingOutput(GrowingOutput&& o) noexcept
        : storage_(std::move(o.storage_)),
          data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    GrowingOutput& operator=(GrowingOutput&& o) noexcept {
        if (this != &o) {
            storage_ = std::move(o.storage_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    ~GrowingOutput() = default;

    // Inlined into every writer: it runs once per value written.
    [[gnu::always_inline]] Char* extend(std::size_t n) {
        Char* p = tail(n);
        size_ += n;
        return p;
    }
    // Room for `n` more bytes, written in place and then kept with commit().
    [[gnu::always_inline]] Char* tail(std::size_t n) {
        if (n > capacity_ - size_) [[unlikely]] grow(n);
        return data_ + size_;
    }
    void commit(std::size_t n) noexcept { size_ += n; }

    void append(const char* p, std::size_t n) {
        if (n != 0) std::memcpy(extend(n), p, n);
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void append(std::size_t n, char c) {
        if (n != 0) std::memset(extend(n), c, n);
    }
    void push_back(char c) { *extend(1) = static_cast<Char>(c); }

    void reserve(std::size_t n) {
        if (n > capacity_) resize_storage(n);
    }
    // Drops everything from `n` on; `n` is at most size().
    void truncate(std::size_t n) noexcept { size_ = n; }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    Char* data() noexcept { return data_; }
    const Char* data() const noexcept { return data_; }
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

protected:
    Storage& storage() noexcept { return storage_; }
    // Gives back the room beyond what was written.
    void trim() { resize_storage(size_); }

private:
    [[gnu::noinline]] void grow(std::size_t n) {
        constexpr std::size_t LIMIT = static_cast<std::size_t>(PTRDIFF_MAX) / 2;
        if (n > LIMIT - size_) throw std::bad_alloc();
        resize_storage(std::max({capacity_ * 2, INITIAL_CAPACITY, size_ + n}));
    }

    void resize_storage(std::size_t capacity) {
        data_ = storage_.resize(capacity);
        capacity_ = capacity;
    }

    Storage storage_;
    Char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Heap memory through realloc.
class HeapStorage {
public:
    using Char = char;

    HeapStorage() noexcept = default;
    HeapStorage(HeapStorage&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    HeapStorage& operator=(HeapStorage&& o) noexcept {
        if (this != &o) {
            std::free(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~HeapStorage() { std::free(p_); }

    Char* resize(std::size_t capacity) {
        // realloc of zero bytes may free and return null; keep one byte instead.
        void* p = std::realloc(p_, capacity != 0 ? capacity : 1);
        if (p == nullptr) throw std::bad_alloc();
        p_ = static_cast<Char*>(p);
        return p_;
    }

private:
    Char* p_ = nullptr;
};

// A text built in heap memory.
using TextBuffer = GrowingOutput<HeapStorage>;

}  // namespace Velm
