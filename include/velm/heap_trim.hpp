// Giving freed memory back to the system after a large, short-lived structure.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Velm {

// Hands the pages of freed blocks back to the system when it goes out of
// scope. A large tree's blocks lie between those of whatever was allocated
// while it lived, so freeing it leaves holes the allocator keeps resident.
class HeapTrim {
public:
    explicit HeapTrim(bool enabled) noexcept : enabled_(enabled) {}
    HeapTrim(const HeapTrim&) = delete;
    HeapTrim& operator=(const HeapTrim&) = delete;
    ~HeapTrim() {
#if defined(__GLIBC__)
        if (enabled_) malloc_trim(0);
#endif
    }

private:
    bool enabled_;
};

}  // namespace Velm
