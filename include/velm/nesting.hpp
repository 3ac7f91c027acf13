// The one nesting bound shared by every walk (bridge, packer, unpacker, Nix
// reader and writers), so hostile input fails cleanly instead of exhausting the
// native stack; and the frame stack of the walks that keep their frames off it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "velm/text_error.hpp"

namespace Velm {

inline constexpr std::size_t MAX_NESTING_DEPTH = 512;

// A walk's count for a list whose length shows only once it has been iterated.
inline constexpr std::size_t UNKNOWN_LENGTH = static_cast<std::size_t>(-1);

// invalid_argument reaches Python as ValueError.
class NestingError : public std::invalid_argument {
public:
    static constexpr const char* MESSAGE =
        "nesting too deep: more than 512 levels of lists or maps (or a container that contains itself)";

    NestingError() : std::invalid_argument(MESSAGE) {}

protected:
    explicit NestingError(const std::string& what) : std::invalid_argument(what) {}
};

// The bound passed in a text, by the container (or path component) at byte
// `offset` of `text`: the same error, with its place.
class TextNestingError : public NestingError, public TextFault {
public:
    TextNestingError(std::string_view text, std::size_t offset)
        : NestingError(MESSAGE + position_text(text, offset)), TextFault(MESSAGE, offset) {}
};

// Call on entering a container at `depth` (the root container is at depth 1).
inline void check_depth(std::size_t depth) {
    if (depth > MAX_NESTING_DEPTH) throw NestingError();
}

// The open containers of an iterative walk, innermost last; `push` is where the
// nesting bound is enforced. The first `Inline` frames live in the object
// itself, so shallow documents allocate nothing; deeper ones move to the heap
// once, sized for the bound. References to frames stay valid until the next push.
template <class Frame, std::size_t Inline = 16>
class NestingStack {
    static_assert(Inline > 0 && Inline <= MAX_NESTING_DEPTH);
    static_assert(std::is_nothrow_move_constructible_v<Frame>, "frames move to the heap without failing");

public:
    NestingStack() noexcept = default;
    NestingStack(const NestingStack&) = delete;
    NestingStack& operator=(const NestingStack&) = delete;

    ~NestingStack() {
        while (size_ != 0) pop();
        if (frames_ != local()) std::allocator<Frame>().deallocate(frames_, MAX_NESTING_DEPTH);
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    Frame& top() noexcept { return frames_[size_ - 1]; }
    Frame& operator[](std::size_t i) noexcept { return frames_[i]; }

    // Opens a container at depth size() + 1. Inlined: every container of every
    // reader and writer passes here.
    template <class... Args>
    [[gnu::always_inline]] Frame& push(Args&&... args) {
        if (size_ == MAX_NESTING_DEPTH) throw NestingError();
        if (size_ == Inline && frames_ == local()) spill();
        Frame* f = ::new (static_cast<void*>(frames_ + size_)) Frame{std::forward<Args>(args)...};
        ++size_;
        return *f;
    }

    void pop() noexcept {
        --size_;
        std::destroy_at(frames_ + size_);
    }

private:
    Frame* local() noexcept { return reinterpret_cast<Frame*>(local_); }

    void spill() {
        Frame* heap = std::allocator<Frame>().allocate(MAX_NESTING_DEPTH);
        for (std::size_t i = 0; i < size_; ++i) {
            ::new (static_cast<void*>(heap + i)) Frame(std::move(frames_[i]));
            std::destroy_at(frames_ + i);
        }
        frames_ = heap;
    }

    alignas(Frame) unsigned char local_[Inline * sizeof(Frame)];
    Frame* frames_ = local();
    std::size_t size_ = 0;
};

}  // namespace Velm
