// The one rule for a map that holds a key twice, shared by every writer that
// must write such a map as its C++ value tree would hold it.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Velm {

// Entries whose keys are equal as bytes become one, in the place of the first
// and with the last one's value, as an ordered map keeps them. `key_of(entry)`
// gives the entry's key as a view that outlives the call; entries with equal
// keys differ only in their values, so the last replaces the first whole.
template <class Entry, class KeyOf>
void keep_first_place_last_value(std::vector<Entry>& entries, KeyOf key_of) {
    std::vector<Entry> kept;
    kept.reserve(entries.size());
    std::unordered_map<std::string_view, std::size_t> place;
    for (Entry& e : entries) {
        const auto [it, fresh] = place.try_emplace(std::string_view(key_of(e)), kept.size());
        if (fresh) {
            kept.push_back(std::move(e));
        } else {
            kept[it->second] = std::move(e);
        }
    }
    entries.swap(kept);
}

}  // namespace Velm
