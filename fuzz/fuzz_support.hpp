// Helpers shared by the libFuzzer harnesses: failing loudly, strict UTF-8
// checks, tree comparison and building value trees from fuzz input.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "velm/collections/arena.hpp"
#include "velm/nesting.hpp"

namespace fuzz {

using Velm::Collections::ArenaAlloc;
using Velm::Collections::ArenaString;

// A finding: print what went wrong and abort, so libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "\n*** fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Anything thrown that is not one of the documented errors is a finding too.
[[noreturn]] inline void undocumented(const std::exception& e) {
    fail("undocumented exception", std::string(typeid(e).name()) + ": " + e.what());
}

inline bool starts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

// UTF-8 as strictly as CPython's decoder takes it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    const auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
        } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
            if ((b == 0xE0 && p[i + 1] < 0xA0) || (b == 0xED && p[i + 1] >= 0xA0)) return false;
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            if ((b == 0xF0 && p[i + 1] < 0x90) || (b == 0xF4 && p[i + 1] >= 0x90)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

inline bool same_bits(double a, double b) noexcept {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Structural equality of two arena trees (Nix or TOML), doubles by their bits.
// Maps in order; with `b_sorted`, `b` holds the keys of every map in byte
// order instead, as a writer that sorts keys renders it and a reader reads it back.
template <class Value>
bool same_tree(const Value& a, const Value& b, bool b_sorted = false) {
    if (a.data.index() != b.data.index()) return false;
    return std::visit(
        [&b, b_sorted](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b.data);
            if constexpr (std::is_same_v<T, double>) {
                return same_bits(x, y);
            } else if constexpr (requires { x.begin()->first; }) {
                if (x.size() != y.size()) return false;
                if (b_sorted) {
                    const auto out_of_order = [](const auto& p, const auto& q) {
                        return !(std::string_view(p.first) < std::string_view(q.first));
                    };
                    if (std::adjacent_find(y.begin(), y.end(), out_of_order) != y.end()) return false;
                }
                auto it = y.begin();
                for (const auto& [key, value] : x) {
                    if (b_sorted) it = y.find(key);
                    if (it == y.end() || std::string_view(key) != std::string_view(it->first) ||
                        !same_tree(value, it->second, b_sorted)) {
                        return false;
                    }
                    ++it;
                }
                return true;
            } else if constexpr (requires { x.begin()->data; }) {
                if (x.size() != y.size()) return false;
                for (std::size_t i = 0; i < x.size(); ++i) {
                    if (!same_tree(x[i], y[i], b_sorted)) return false;
                }
                return true;
            } else {
                return x == y;
            }
        },
        a.data);
}

// What a tree holds that a writer may refuse.
struct TreeFacts {
    std::size_t depth = 0;      // containers on the longest path; the root container counts 1
    bool non_finite = false;    // a NaN or an infinity
    bool nul = false;           // a NUL byte in a string or a key
    bool invalid_utf8 = false;  // a string or key that is not valid UTF-8
    bool least_int = false;     // -2**63, which Nix reads as minus applied to 2**63
    bool subnormal = false;     // a subnormal float, which Nix reads from no literal
};

template <class Value>
void collect_facts(const Value& v, std::size_t depth, TreeFacts& facts) {
    const auto note_text = [&facts](std::string_view s) {
        if (s.find('\0') != std::string_view::npos) facts.nul = true;
        if (!is_valid_utf8(s)) facts.invalid_utf8 = true;
    };
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, double>) {
                if (x != x || x - x != 0.0) facts.non_finite = true;
                if (std::fpclassify(x) == FP_SUBNORMAL) facts.subnormal = true;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                if (x == std::numeric_limits<std::int64_t>::min()) facts.least_int = true;
            } else if constexpr (requires { x.begin()->first; }) {
                if (depth + 1 > facts.depth) facts.depth = depth + 1;
                for (const auto& [key, value] : x) {
                    note_text(std::string_view(key));
                    collect_facts(value, depth + 1, facts);
                }
            } else if constexpr (requires { x.begin()->data; }) {
                if (depth + 1 > facts.depth) facts.depth = depth + 1;
                for (const auto& item : x) collect_facts(item, depth + 1, facts);
            } else if constexpr (requires { x.data(); x.size(); }) {
                note_text(std::string_view(x.data(), x.size()));
            }
        },
        v.data);
}

template <class Value>
TreeFacts facts_of(const Value& v) {
    TreeFacts facts;
    collect_facts(v, 0, facts);
    return facts;
}

// Builds an arena value tree (Nix or TOML) from fuzz input. `Null` is the
// model's null alternative, `Array` and `Map` its containers.
template <class Value, class Null, class Array, class Map>
class TreeBuilder {
public:
    TreeBuilder(FuzzedDataProvider& in, Velm::Collections::Arena& arena) : in_(in), arena_(arena) {}

    Value build() { return value(0); }

private:
    // Bounds the work per input; deep chains below cost one node per level.
    static constexpr std::size_t NODE_BUDGET = 4096;
    // Just past the nesting bound, so both sides of it are reached, while the
    // tree stays shallow enough for the recursive checks of the harnesses.
    static constexpr std::size_t MAX_DEPTH = Velm::MAX_NESTING_DEPTH + 8;

    Value value(std::size_t depth) {
        if (budget_ == 0 || in_.remaining_bytes() == 0 || depth >= MAX_DEPTH) return Value(Null{});
        --budget_;
        switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: return Value(Null{});
            case 1: return Value(in_.ConsumeBool());
            case 2: return Value(in_.ConsumeIntegral<std::int64_t>());
            case 3: return Value(std::bit_cast<double>(in_.ConsumeIntegral<std::uint64_t>()));
            case 4: return Value(in_.PickValueInArray(NICE_DOUBLES));
            case 5:
            case 6: return Value(string());
            case 7: {
                Array arr{ArenaAlloc<Value>(arena_)};
                const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, 12);
                for (std::size_t i = 0; i < n && budget_ > 0; ++i) arr.push_back(value(depth + 1));
                return Value(std::move(arr));
            }
            case 8: {
                Map map{typename Map::allocator_type(arena_)};
                const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, 12);
                for (std::size_t i = 0; i < n && budget_ > 0; ++i) {
                    auto key = string();
                    map.insert(std::move(key), value(depth + 1));
                }
                return Value(std::move(map));
            }
            default: return chain(depth);
        }
    }

    // A run of one-element containers, so the nesting bound is within reach.
    Value chain(std::size_t depth) {
        const std::size_t levels = in_.ConsumeIntegralInRange<std::size_t>(1, MAX_DEPTH - depth);
        const bool maps = in_.ConsumeBool();
        Value inner = value(depth + levels);
        for (std::size_t i = 0; i < levels; ++i) {
            if (maps) {
                Map map{typename Map::allocator_type(arena_)};
                map.insert(ArenaString("k", ArenaAlloc<char>(arena_)), std::move(inner));
                inner = Value(std::move(map));
            } else {
                Array arr{ArenaAlloc<Value>(arena_)};
                arr.push_back(std::move(inner));
                inner = Value(std::move(arr));
            }
        }
        return inner;
    }

    ArenaString string() {
        const std::string s = in_.ConsumeRandomLengthString(64);
        return ArenaString(s.data(), s.size(), ArenaAlloc<char>(arena_));
    }

    static constexpr std::array<double, 14> NICE_DOUBLES = {
        0.0, -0.0, 0.1, 1.5, 1e16, 1e21, 1e-7, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
        123456789012345680000.0, 0.30000000000000004, 1e300 * 10, -1e22};

    FuzzedDataProvider& in_;
    Velm::Collections::Arena& arena_;
    std::size_t budget_ = NODE_BUDGET;
};

}  // namespace fuzz
