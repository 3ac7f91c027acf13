// The Python bridge's traits row for the Nix value model.
#pragma once

#include "velm/collections/arena.hpp"
#include "velm/nix/value.hpp"
#include "velm/py_tools/py_convert.hpp"

namespace Velm::PyTools {

template <>
struct ValueTraits<Velm::Nix::NixValue> {
    static constexpr bool has_uint64 = false;
    using array_type = Velm::Nix::nix::array;
    using map_type = Velm::Nix::nix::attrset;
    using string_type = Collections::ArenaString;
    using arena_type = Collections::Arena;
    template <class T>
    using alloc_type = Collections::ArenaAlloc<T>;
};

}  // namespace Velm::PyTools
