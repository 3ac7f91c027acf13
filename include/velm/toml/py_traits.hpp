// How the Python value bridge builds a TomlValue: arena-backed, signed integers only.
#pragma once

#include "velm/collections/arena.hpp"
#include "velm/py_tools/py_convert.hpp"
#include "velm/toml/value.hpp"

namespace Velm::PyTools {

template <>
struct ValueTraits<Velm::Toml::TomlValue> {
    static constexpr bool has_uint64 = false;
    using array_type = Velm::Toml::toml::array;
    using map_type = Velm::Toml::toml::table;
    using string_type = Collections::ArenaString;
    using arena_type = Collections::Arena;
    template <class T>
    using alloc_type = Collections::ArenaAlloc<T>;
};

}  // namespace Velm::PyTools
