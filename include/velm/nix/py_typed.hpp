// Nix data into the caller's types (loads' type=). The reader makes the value
// as loads does (bindings such as a.b = 1; a.c = 2; merge into sets only once
// the whole set is read), and the plan then makes the requested types of it;
// an error is placed by scanning the text again into a tree of places, which
// only a failing document pays for.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velm/nix/literals.hpp"
#include "velm/nix/scanner.hpp"
#include "velm/place_tree.hpp"
#include "velm/py_tools/py_ref.hpp"
#include "velm/py_tools/py_typed.hpp"
#include "velm/py_tools/py_typed_text.hpp"

namespace Velm::Nix {

namespace {

// A builder of places for the direct reader: each value is where it starts in
// the text; sets made on the way of a path (a in a.b = 1) where the binding starts.
class PlaceBuilder {
public:
    using Value = PlaceTree::Item*;
    using Key = std::string;
    using Container = PlaceTree::Item*;

    explicit PlaceBuilder(PlaceTree& tree) noexcept : tree_(tree) {}

    void at(std::uint32_t offset) noexcept { here_ = offset; }

    Value null() { return made(); }
    Value boolean(bool) { return made(); }
    Value integer(std::string_view, std::uint32_t) { return made(); }
    Value floating(std::string_view, std::uint32_t) { return made(); }
    Value string(std::string_view, bool) { return made(); }

    Key key(std::string_view text, bool plain) {
        if (plain) return Key(text);
        Key k;
        literal::append_string(text, k);
        return k;
    }

    Container open_list() { return made(); }
    Container open_set() { return made(); }
    void append(Container& list, Value&& v) { list->items.push_back(v); }

    // As the reader merges: sets on the way are made or reused, a set meeting a set takes its entries.
    void bind(Container& set, Key* path, std::size_t count, Value&& v, std::uint32_t offset) {
        PlaceTree::Item* parent = set;
        for (std::size_t i = 0; i + 1 < count; ++i) {
            PlaceTree::Item* entry = PlaceTree::child(parent, path[i]);
            if (entry == nullptr) {
                entry = tree_.make(offset);
                PlaceTree::set(parent, std::string(path[i]), entry);
            }
            parent = entry;
        }
        PlaceTree::Item* old = PlaceTree::child(parent, path[count - 1]);
        if (old != nullptr && !old->keys.empty() && !v->keys.empty()) {
            for (auto& [k, item] : v->keys) PlaceTree::set(old, std::string(k), item);
            return;
        }
        PlaceTree::set(parent, std::move(path[count - 1]), v);
    }

    Value close_list(Container&& list) noexcept { return list; }
    Value close_set(Container&& set) noexcept { return set; }

private:
    PlaceTree::Item* made() { return tree_.make(here_); }

    PlaceTree& tree_;
    std::uint32_t here_ = 0;
};

// The read document `value` of `text` as the Python plan `root` asks; `doc` is
// the document as str, or null to decode it from the text.
inline PyTools::PyRef nix_typed(PyObject* value, PyObject* root, std::string_view text, PyObject* doc) {
    return PyTools::typed::convert_document(
        value, root, "codec_tarn.nix_ext.plan", text, doc,
        [text](const std::vector<PlaceTree::Step>& steps) -> std::optional<std::size_t> {
            PlaceTree tree;
            PlaceBuilder builder(tree);
            std::optional<PlaceTree::Item*> top;
            // Text the direct reader leaves to the syntax tree has no places.
            if (!scan_document(builder, text, top) || !top) return std::nullopt;
            return PlaceTree::locate(*top, steps);
        });
}

}  // namespace

}  // namespace Velm::Nix
