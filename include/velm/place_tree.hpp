// Where each value of a document starts in its text. A typed reader that finds
// a value of the wrong type after the text is read makes this tree only then,
// reading the text again, to place the error.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Velm {

class PlaceTree {
public:
    struct Item {
        std::size_t offset = 0;
        std::vector<std::pair<std::string, Item*>> keys;  // a table's or set's entries
        std::vector<Item*> items;                        // a list's
    };

    // One step from a value to a value inside it: a key, or an index.
    struct Step {
        bool is_key;
        std::string_view key;
        std::size_t index;
    };

    Item* make(std::size_t offset) { return &arena_.emplace_back(Item{offset, {}, {}}); }

    static Item* child(const Item* t, std::string_view key) noexcept {
        for (const auto& [k, v] : t->keys) {
            if (k == key) return v;
        }
        return nullptr;
    }

    // t[key] = v, replacing an entry of that key.
    static void set(Item* t, std::string&& key, Item* v) {
        for (auto& [k, old] : t->keys) {
            if (k == key) {
                old = v;
                return;
            }
        }
        t->keys.emplace_back(std::move(key), v);
    }

    // The offset of the value `steps` lead to from `root`; where a step leads
    // nowhere, that of the last value reached.
    static std::size_t locate(const Item* root, const std::vector<Step>& steps) noexcept {
        const Item* at = root;
        for (const auto& s : steps) {
            const Item* next = nullptr;
            if (s.is_key) {
                next = child(at, s.key);
            } else if (s.index < at->items.size()) {
                next = at->items[s.index];
            }
            if (next == nullptr) break;
            at = next;
        }
        return at->offset;
    }

private:
    std::deque<Item> arena_;
};

}  // namespace Velm
