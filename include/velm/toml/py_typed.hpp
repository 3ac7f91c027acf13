// TOML into the caller's types (loads' type=). The reader builds the document
// as loads does, tables in whatever order the text defines them, and the plan
// then makes the requested types of it; an error is placed by reading the
// text again into a tree of places, which only a failing document pays for.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velm/place_tree.hpp"
#include "velm/py_tools/py_ref.hpp"
#include "velm/py_tools/py_typed.hpp"
#include "velm/py_tools/py_typed_text.hpp"
#include "velm/toml/py_reader.hpp"
#include "velm/toml/reader.hpp"

namespace Velm::Toml {

namespace {

// A builder of places: each table, array and value is where the reader was
// when it was made.
class PlaceBuilder {
public:
    using Node = PlaceTree::Item*;
    using Value = PlaceTree::Item*;
    using Key = std::string;

    explicit PlaceBuilder(PlaceTree& tree) : tree_(tree), root_(tree.make(0)) {}

    void at(std::size_t offset) noexcept { here_ = offset; }

    Node root() noexcept { return root_; }
    Key key(const char* p, std::size_t n) { return Key(p, n); }
    Value string(const char*, std::size_t) { return made(); }
    Value integer(std::int64_t) { return made(); }
    Value floating(const char*, std::size_t) { return made(); }
    Value boolean(bool) { return made(); }
    Value date_time(const DateTime&) { return made(); }
    Value table() { return made(); }
    Value array() { return made(); }
    Node node(const Value& v) noexcept { return v; }
    Node find(Node table, const Key& key) noexcept { return PlaceTree::child(table, key); }
    Node add_table(Node table, Key&& key) { return add(table, std::move(key)); }
    Node add_array(Node table, Key&& key) { return add(table, std::move(key)); }

    Node append_table(Node array) {
        Node t = made();
        array->items.push_back(t);
        return t;
    }

    Node last(Node array) noexcept { return array->items.back(); }

    bool put(Node table, Key&& key, Value&& value) {
        if (PlaceTree::child(table, key) != nullptr) return false;
        table->keys.emplace_back(std::move(key), value);
        return true;
    }

    void append(Node array, Value&& value) { array->items.push_back(value); }

private:
    Node made() { return tree_.make(here_); }

    Node add(Node table, Key&& key) {
        Node c = made();
        table->keys.emplace_back(std::move(key), c);
        return c;
    }

    PlaceTree& tree_;
    Node root_;
    std::size_t here_ = 0;
};

// The read document `value` of the text [p, p + n) as the Python plan `root` asks;
// `doc` as for raise_toml_error.
inline PyRef toml_typed(PyObject* value, PyObject* root, const char* p, std::size_t n, PyObject* doc, Version version) {
    return PyTools::typed::convert_document(
        value, root, "codec_tarn.toml_ext.plan", std::string_view(p, n), doc,
        [p, n, version](const std::vector<PlaceTree::Step>& steps) -> std::optional<std::size_t> {
            PlaceTree tree;
            PlaceBuilder builder(tree);
            Toml::read(builder, p, p + n, version);
            return PlaceTree::locate(builder.root(), steps);
        });
}

// loads(text, type=...): the document in `text` (str, or bytes holding UTF-8) as the plan `root` asks.
inline PyRef toml_loads_typed(PyObject* text, PyObject* root, Version version) {
    const PyRef value = toml_loads(text, nullptr, version);
    if (PyUnicode_Check(text)) {
        const PyTools::StrText str(text);
        const std::string_view utf8 = str.text();
        return toml_typed(value.get(), root, utf8.data(), utf8.size(), text, version);
    }
    return toml_typed(value.get(), root, PyBytes_AS_STRING(text), static_cast<std::size_t>(PyBytes_GET_SIZE(text)),
                      nullptr, version);
}

}  // namespace

}  // namespace Velm::Toml
