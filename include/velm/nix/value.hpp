// The Nix value model: null, bool, int64, double, string, list and attribute
// set, with every string and container drawn from one arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velm/collections/arena.hpp"
#include "velm/collections/fwd.hpp"

namespace Velm::Nix {

using Arena = Collections::Arena;
using Collections::ArenaAlloc;
using Collections::ArenaString;
using NixStr = ArenaString;

struct NixValue;

struct NixNull {
    friend constexpr bool operator==(NixNull, NixNull) noexcept { return true; }
};

namespace nix {

using array = std::vector<NixValue, ArenaAlloc<NixValue>>;
using attrset = Collections::OrderedMap<ArenaString, NixValue,
                                            ArenaAlloc<std::pair<const ArenaString, NixValue>>>;

}  // namespace nix

struct NixValue {
    // The alternative order is the tag order visitors rely on.
    using Data = std::variant<NixNull, bool, std::int64_t, double, NixStr, nix::array, nix::attrset>;

    Data data;

    NixValue() noexcept : data(std::in_place_type<NixNull>) {}
    NixValue(NixNull) noexcept : data(std::in_place_type<NixNull>) {}
    NixValue(bool b) noexcept : data(std::in_place_type<bool>, b) {}
    NixValue(std::int64_t i) noexcept : data(std::in_place_type<std::int64_t>, i) {}
    NixValue(int i) noexcept : data(std::in_place_type<std::int64_t>, i) {}
    NixValue(double d) noexcept : data(std::in_place_type<double>, d) {}
    NixValue(NixStr s) : data(std::in_place_type<NixStr>, std::move(s)) {}
    NixValue(nix::array a) : data(std::in_place_type<nix::array>, std::move(a)) {}
    NixValue(nix::attrset m) : data(std::in_place_type<nix::attrset>, std::move(m)) {}
    NixValue(std::string_view sv, Arena& arena)
        : data(std::in_place_type<NixStr>, sv.data(), sv.size(), ArenaAlloc<char>(arena)) {}

    // A string literal would otherwise silently become the bool true.
    NixValue(const char*) = delete;

    NixValue(const NixValue&) = default;
    NixValue(NixValue&&) = default;
    NixValue& operator=(const NixValue&) = default;
    NixValue& operator=(NixValue&&) = default;
    ~NixValue() = default;

    bool is_null() const noexcept { return std::holds_alternative<NixNull>(data); }
    bool is_bool() const noexcept { return std::holds_alternative<bool>(data); }
    bool is_int() const noexcept { return std::holds_alternative<std::int64_t>(data); }
    bool is_float() const noexcept { return std::holds_alternative<double>(data); }
    bool is_string() const noexcept { return std::holds_alternative<NixStr>(data); }
    bool is_array() const noexcept { return std::holds_alternative<nix::array>(data); }
    bool is_attrset() const noexcept { return std::holds_alternative<nix::attrset>(data); }

    bool& as_bool() { return std::get<bool>(data); }
    const bool& as_bool() const { return std::get<bool>(data); }
    std::int64_t& as_int() { return std::get<std::int64_t>(data); }
    const std::int64_t& as_int() const { return std::get<std::int64_t>(data); }
    double& as_float() { return std::get<double>(data); }
    const double& as_float() const { return std::get<double>(data); }
    NixStr& as_string() { return std::get<NixStr>(data); }
    const NixStr& as_string() const { return std::get<NixStr>(data); }
    nix::array& as_array() { return std::get<nix::array>(data); }
    const nix::array& as_array() const { return std::get<nix::array>(data); }
    nix::attrset& as_attrset() { return std::get<nix::attrset>(data); }
    const nix::attrset& as_attrset() const { return std::get<nix::attrset>(data); }

    // Like the map's own operator[]: an absent key is appended holding null.
    NixValue& operator[](const NixStr& key) { return as_attrset()[key]; }
    // Bounds-checked: an index past the end throws std::out_of_range.
    NixValue& operator[](std::size_t pos) { return as_array().at(pos); }

    friend bool operator==(const NixValue& a, const NixValue& b) { return a.data == b.data; }
};

// Returned wherever a node yields no value.
const NixValue NULL_VALUE{};

}  // namespace Velm::Nix
