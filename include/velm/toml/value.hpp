// The TOML value tree. Every string, array buffer and table node lives in one
// arena, so a tree must be destroyed before its arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velm/collections/arena.hpp"
#include "velm/collections/fwd.hpp"

namespace Velm::Toml {

using Arena = Collections::Arena;
using Collections::ArenaAlloc;
using Collections::ArenaString;
using TomlStr = ArenaString;

// Stands for a Python None; TOML itself has no such value.
struct TomlNone {
    friend constexpr bool operator==(TomlNone, TomlNone) noexcept { return true; }
};

struct TomlValue;

namespace toml {

using array = std::vector<TomlValue, ArenaAlloc<TomlValue>>;
using table = Collections::OrderedMap<TomlStr, TomlValue, ArenaAlloc<std::pair<const TomlStr, TomlValue>>>;

inline constexpr std::string_view True = "true";
inline constexpr std::string_view False = "false";
inline constexpr std::string_view None = "::None::";

}  // namespace toml

struct TomlValue {
    using Variant = std::variant<TomlNone, bool, std::int64_t, double, TomlStr, toml::array, toml::table>;

    Variant data;

    TomlValue() noexcept = default;
    TomlValue(TomlNone) noexcept {}
    TomlValue(bool b) noexcept : data(std::in_place_type<bool>, b) {}
    TomlValue(std::int64_t i) noexcept : data(std::in_place_type<std::int64_t>, i) {}
    TomlValue(int i) noexcept : data(std::in_place_type<std::int64_t>, i) {}
    TomlValue(double d) noexcept : data(std::in_place_type<double>, d) {}
    TomlValue(TomlStr s) noexcept : data(std::in_place_type<TomlStr>, std::move(s)) {}
    TomlValue(toml::array a) noexcept : data(std::in_place_type<toml::array>, std::move(a)) {}
    TomlValue(toml::table t) : data(std::in_place_type<toml::table>, std::move(t)) {}
    TomlValue(std::string_view s, Arena& arena)
        : data(std::in_place_type<TomlStr>, s.data(), s.size(), ArenaAlloc<char>(arena)) {}

    // A string literal would otherwise silently become a bool.
    TomlValue(const char*) = delete;

    // Trees are moved, never copied: a copy would duplicate arena storage for nothing.
    TomlValue(const TomlValue&) = delete;
    TomlValue& operator=(const TomlValue&) = delete;
    TomlValue(TomlValue&&) = default;
    TomlValue& operator=(TomlValue&&) = default;
    ~TomlValue() = default;

    bool is_none() const noexcept { return std::holds_alternative<TomlNone>(data); }
    bool is_bool() const noexcept { return std::holds_alternative<bool>(data); }
    bool is_int() const noexcept { return std::holds_alternative<std::int64_t>(data); }
    bool is_float() const noexcept { return std::holds_alternative<double>(data); }
    bool is_string() const noexcept { return std::holds_alternative<TomlStr>(data); }
    bool is_array() const noexcept { return std::holds_alternative<toml::array>(data); }
    bool is_table() const noexcept { return std::holds_alternative<toml::table>(data); }

    // Each throws std::bad_variant_access when the value holds another alternative.
    bool& as_bool() { return std::get<bool>(data); }
    const bool& as_bool() const { return std::get<bool>(data); }
    std::int64_t& as_int() { return std::get<std::int64_t>(data); }
    const std::int64_t& as_int() const { return std::get<std::int64_t>(data); }
    double& as_float() { return std::get<double>(data); }
    const double& as_float() const { return std::get<double>(data); }
    TomlStr& as_string() { return std::get<TomlStr>(data); }
    const TomlStr& as_string() const { return std::get<TomlStr>(data); }
    toml::array& as_array() { return std::get<toml::array>(data); }
    const toml::array& as_array() const { return std::get<toml::array>(data); }
    toml::table& as_table() { return std::get<toml::table>(data); }
    const toml::table& as_table() const { return std::get<toml::table>(data); }

    // Like std::map: a missing key is added holding none. Not a table: bad_variant_access.
    TomlValue& operator[](const TomlStr& key) { return as_table()[key]; }
    // A missing key throws std::out_of_range.
    const TomlValue& operator[](const TomlStr& key) const { return as_table().at(key); }
    // Bounds-checked: an index past the end throws std::out_of_range.
    TomlValue& operator[](std::size_t index) { return as_array().at(index); }
    const TomlValue& operator[](std::size_t index) const { return as_array().at(index); }
};

static_assert(std::is_nothrow_move_constructible_v<TomlValue>);

// Built at load time, in this order.
inline const TomlValue TOML_NULL{};
inline const TomlValue TOML_TRUE{true};
inline const TomlValue TOML_FALSE{false};

}  // namespace Velm::Toml
