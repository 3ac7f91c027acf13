// The MessagePack value model of the C++ Packer and Unpacker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velm/collections/fwd.hpp"

namespace Velm::MsgPack {

struct MsgPackValue;

using MsgPackArray = std::vector<MsgPackValue>;
using MsgPackMap = Collections::OrderedMap<std::string, MsgPackValue>;
using MsgPackBinary = std::vector<std::uint8_t>;

struct MsgPackValue {
    using Variant = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                                 MsgPackBinary, MsgPackArray, MsgPackMap>;

    template <class T>
    static constexpr bool is_alternative =
        std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
        std::is_same_v<T, std::uint64_t> || std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
        std::is_same_v<T, MsgPackBinary> || std::is_same_v<T, MsgPackArray> || std::is_same_v<T, MsgPackMap>;

    Variant data;

    MsgPackValue() noexcept = default;

    // Only the exact alternative types convert, so an `int` or a `const char*`
    // never lands in a surprising alternative.
    template <class T>
        requires is_alternative<std::remove_cvref_t<T>>
    MsgPackValue(T&& v) noexcept(std::is_nothrow_constructible_v<std::remove_cvref_t<T>, T&&>)
        : data(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}

    friend bool operator==(const MsgPackValue& a, const MsgPackValue& b) { return a.data == b.data; }
};

}  // namespace Velm::MsgPack
