// Short names for the collection instances the codecs use.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "velm/collections/maps.hpp"
#include "velm/collections/policies.hpp"

namespace Velm::Collections {

// Each value model names its own instance, e.g. OrderedMap<ArenaString, NixValue, ArenaAlloc<...>>.
template <class K, class V, class Alloc = std::allocator<std::pair<const K, V>>>
using OrderedMap = Map<K, V, Ordered, std::hash<K>, std::equal_to<K>, Alloc>;

}  // namespace Velm::Collections
