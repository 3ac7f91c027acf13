// The TOML writer's output: one growing byte buffer.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace Velm::Toml {

// A growable byte buffer. It grows with realloc, which for large texts remaps
// pages instead of copying them, and it is written without the per-insert cost
// of an std::ostream.
class TextBuffer {
public:
    TextBuffer() noexcept = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    TextBuffer(TextBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    TextBuffer& operator=(TextBuffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~TextBuffer() { std::free(data_); }

    const char* data() const noexcept { return data_; }
    char* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    // Drops everything from `n` on; `n` is at most size().
    void truncate(std::size_t n) noexcept { size_ = n; }
    std::string_view view() const noexcept { return {data_, size_}; }

    void reserve(std::size_t n) {
        if (n > cap_) regrow(n);
    }
    void push_back(char c) {
        if (size_ == cap_) grow(1);
        data_[size_++] = c;
    }
    void append(const char* s, std::size_t n) {
        if (cap_ - size_ < n) grow(n);
        if (n != 0) std::memcpy(data_ + size_, s, n);
        size_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }

    // Room for `n` more bytes, written in place and then kept with commit().
    char* tail(std::size_t n) {
        if (cap_ - size_ < n) grow(n);
        return data_ + size_;
    }
    void commit(std::size_t n) noexcept { size_ += n; }
    void append(std::size_t n, char c) {
        if (n == 0) return;
        if (cap_ - size_ < n) grow(n);
        std::memset(data_ + size_, c, n);
        size_ += n;
    }

private:
    void grow(std::size_t extra) {
        const std::size_t need = size_ + extra;
        std::size_t cap = cap_ < 256 ? 256 : cap_ * 2;
        regrow(cap < need ? need : cap);
    }
    void regrow(std::size_t cap) {
        void* p = std::realloc(data_, cap);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        cap_ = cap;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace Velm::Toml
