// The one nesting bound shared by every recursive walk (bridge, packer,
// unpacker, Nix reader and writers), so hostile input fails cleanly instead of
// exhausting the native stack.
#pragma once

#include <cstddef>
#include <stdexcept>

namespace Velm {

inline constexpr std::size_t MAX_NESTING_DEPTH = 512;

// invalid_argument reaches Python as ValueError.
class NestingError : public std::invalid_argument {
public:
    NestingError()
        : std::invalid_argument(
              "nesting too deep: more than 512 levels of lists or maps "
              "(or a container that contains itself)") {}
};

// Call on entering a container at `depth` (the root container is at depth 1).
inline void check_depth(std::size_t depth) {
    if (depth > MAX_NESTING_DEPTH) throw NestingError();
}

}  // namespace Velm
