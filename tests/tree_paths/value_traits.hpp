// The bridge's traits row for each format's value model.
#pragma once

#include "py_convert.hpp"
#include "velm/collections/arena.hpp"
#include "velm/msgpack/value.hpp"
#include "velm/nix/value.hpp"
#include "velm/toml/value.hpp"

namespace Velm::PyTools {

// MessagePack: no arena, unsigned 64-bit integers and byte strings.
template <>
struct ValueTraits<Velm::MsgPack::MsgPackValue> {
    static constexpr bool has_uint64 = true;
    using array_type = Velm::MsgPack::MsgPackArray;
    using map_type = Velm::MsgPack::MsgPackMap;
    using binary_type = Velm::MsgPack::MsgPackBinary;
};

// Nix and TOML: arena-backed, signed integers only.
struct ArenaBackedTraits {
    static constexpr bool has_uint64 = false;
    using string_type = Collections::ArenaString;
    using arena_type = Collections::Arena;
};

template <>
struct ValueTraits<Velm::Nix::NixValue> : ArenaBackedTraits {
    using array_type = Velm::Nix::nix::array;
    using map_type = Velm::Nix::nix::attrset;
};

template <>
struct ValueTraits<Velm::Toml::TomlValue> : ArenaBackedTraits {
    using array_type = Velm::Toml::toml::array;
    using map_type = Velm::Toml::toml::table;
};

}  // namespace Velm::PyTools
