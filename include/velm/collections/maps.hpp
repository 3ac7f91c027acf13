// Insertion-ordered hash map: a list of entries in first-insertion order plus a
// hash index from key to list position.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "velm/collections/policies.hpp"

namespace Velm::Collections {

// Keeps entries in a linked list, which fixes the iteration order, and finds them through a hash
// index that maps each key to its list position. Lookups go through the index and then follow the
// stored position, while iteration, size and equality use the list alone. Both containers must
// always describe the same entries, so every insertion undoes its first half if the second one
// throws. List nodes do not move when other entries come or go, which is what lets the index store
// iterators.
template <class K, class V, MapPolicy Policy, class Hash, class KeyEqual, class Alloc>
class Map {
    static_assert(Policy::ordered, "only insertion-ordered maps are provided");

public:
    using key_type = K;
    using mapped_type = V;
    using Entry = std::pair<K, V>;
    using allocator_type = Alloc;

private:
    using Traits = std::allocator_traits<Alloc>;
    using List = std::list<Entry, typename Traits::template rebind_alloc<Entry>>;
    using Position = typename List::iterator;
    using Index = std::unordered_map<K, Position, Hash, KeyEqual,
                                     typename Traits::template rebind_alloc<std::pair<const K, Position>>>;
    // With an immutable policy the requires-clauses drop the mutators, and `find`, `get` and `at`
    // resolve to their const overloads even on a non-const map.
    static constexpr bool mutable_ = !Policy::immutable;

public:
    using iterator = typename List::iterator;
    using const_iterator = typename List::const_iterator;

    // An allocator that needs an argument, such as an arena adapter, rules this constructor out;
    // those maps must be given their allocator.
    Map() requires std::is_default_constructible_v<Alloc> = default;

    explicit Map(const Alloc& alloc) : data_(alloc), index_(alloc) {}

    // Copied positions would point into the source's list, so the index starts empty and is
    // rebuilt over the new nodes.
    Map(const Map& o) : data_(o.data_), index_(o.index_.get_allocator()) { rebuild_index(); }

    // Move construction hands over the list nodes themselves, so the positions in the moved index
    // stay valid.
    Map(Map&& o) noexcept(std::is_nothrow_move_constructible_v<List> &&
                          std::is_nothrow_move_constructible_v<Index>)
        : data_(std::move(o.data_)), index_(std::move(o.index_)) {
        // The standard leaves moved-from containers in an unspecified state; clearing both makes
        // the source a consistent empty map.
        o.data_.clear();
        o.index_.clear();
    }

    Map& operator=(const Map& o) {
        if (this != &o) {
            data_ = o.data_;
            rebuild_index();
        }
        return *this;
    }

    Map& operator=(Map&& o) {
        if (this != &o) {
            // With unequal allocators the list moves element by element, which
            // invalidates the positions the source index holds.
            const bool same_storage = data_.get_allocator() == o.data_.get_allocator();
            data_ = std::move(o.data_);
            if (same_storage) {
                index_ = std::move(o.index_);
            } else {
                rebuild_index();
            }
            o.data_.clear();
            o.index_.clear();
        }
        return *this;
    }

    ~Map() = default;

    std::size_t size() const noexcept { return data_.size(); }
    bool empty() const noexcept { return data_.empty(); }

    iterator begin() noexcept { return data_.begin(); }
    iterator end() noexcept { return data_.end(); }
    const_iterator begin() const noexcept { return data_.begin(); }
    const_iterator end() const noexcept { return data_.end(); }
    const_iterator cbegin() const noexcept { return data_.cbegin(); }
    const_iterator cend() const noexcept { return data_.cend(); }

    void insert(const K& key, V value) requires mutable_ { _bulk_insert(K(key), std::move(value)); }
    void insert(K&& key, V value) requires mutable_ { _bulk_insert(std::move(key), std::move(value)); }

    // Sizes the index for `n` keys so filling it causes no rehash.
    void reserve(std::size_t n) requires mutable_ { index_.reserve(n); }

    // A missing key is appended at the end with a value-initialised V, so even a plain read
    // through this operator can grow the map.
    V& operator[](const K& key) requires mutable_ {
        if (auto it = index_.find(key); it != index_.end()) return it->second->second;
        return append(key, V{})->second;
    }

    bool contains(const K& key) const { return index_.find(key) != index_.end(); }

    iterator find(const K& key) requires mutable_ {
        auto it = index_.find(key);
        return it == index_.end() ? data_.end() : it->second;
    }
    const_iterator find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? data_.cend() : const_iterator(it->second);
    }

    // Null means the key is absent. The pointer survives later insertions, including those that
    // rehash the index, but not the erasure of its own entry.
    V* get(const K& key) requires mutable_ {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* get(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }

    V& at(const K& key) requires mutable_ {
        if (V* v = get(key)) return *v;
        throw std::out_of_range("Map::at: key not found");
    }
    const V& at(const K& key) const {
        if (const V* v = get(key)) return *v;
        throw std::out_of_range("Map::at: key not found");
    }

    bool erase(const K& key) requires mutable_ {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        // The list goes first because its position is read from the index slot. `key` is not used
        // after the lookup, so it may refer to the erased entry's own key.
        data_.erase(it->second);
        index_.erase(it);
        return true;
    }

    void clear() noexcept requires mutable_ {
        index_.clear();
        data_.clear();
    }

    // As with std::list, the map must not be empty here or in the three accessors below.
    Entry& front() requires mutable_ { return data_.front(); }
    Entry& back() requires mutable_ { return data_.back(); }
    const Entry& front() const { return data_.front(); }
    const Entry& back() const { return data_.back(); }

    // Equal when both hold the same entries in the same order.
    friend bool operator==(const Map& a, const Map& b) { return a.data_ == b.data_; }

private:
    // One hash lookup: the index slot is claimed first and released again if
    // the entry cannot be stored.
    void _bulk_insert(K&& key, V&& value) {
        // The key is copied into the index, since the original is still to be moved into the list.
        // A fresh slot holds a placeholder position until the last line fills it in.
        auto [slot, fresh] = index_.try_emplace(key);
        if (!fresh) {
            // A duplicate keeps its place and its first key: inserting a=1, b=2, a=3 iterates as
            // a=3, b=2.
            slot->second->second = std::move(value);
            return;
        }
        try {
            data_.emplace_back(std::move(key), std::move(value));
        } catch (...) {
            index_.erase(slot);
            throw;
        }
        slot->second = std::prev(data_.end());
    }

    // The key must not be present yet: `emplace` would leave the old index slot alone and the list
    // would hold a second entry for it.
    Position append(const K& key, V value) {
        data_.emplace_back(key, std::move(value));
        try {
            index_.emplace(key, std::prev(data_.end()));
        } catch (...) {
            data_.pop_back();  // keep list and index in step
            throw;
        }
        return std::prev(data_.end());
    }

    void rebuild_index() {
        index_.clear();
        index_.reserve(data_.size());
        for (auto it = data_.begin(); it != data_.end(); ++it) index_.emplace(it->first, it);
    }

    List data_;
    // Holds its own copy of each key, so changing an entry's `first` through an iterator would not
    // update the lookup.
    Index index_;
};

}  // namespace Velm::Collections
