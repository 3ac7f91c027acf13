// Compile-time policy tags for the collections.
#pragma once

#include <concepts>

namespace Velm::Collections {

// Mutable, insertion-ordered: the only policy the codecs use.
struct Ordered {
    static constexpr bool immutable = false;
    static constexpr bool ordered = true;
};

// Read-only view of an ordered map's content; mutators are unavailable.
struct FrozenOrdered {
    static constexpr bool immutable = true;
    static constexpr bool ordered = true;
};

// Index placeholder for maps that keep no order.
struct EmptyIndex {};

template <class P>
concept MapPolicy = requires {
    { P::immutable } -> std::convertible_to<bool>;
    { P::ordered } -> std::convertible_to<bool>;
};

}  // namespace Velm::Collections
