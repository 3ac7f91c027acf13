// Reads Nix data text straight into Python objects. The direct reader
// (scanner.hpp) makes every value as it reads the text; text it refuses is
// read again through the syntax tree (tree_walk.hpp), which raises the error
// (or, for valid text the direct reader ever refused, makes the same value
// more slowly). Both hand their values to one PyBuilder. Same values and
// errors as the tree reader followed by the bridge's to_py, the reference.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velm/cpp_tree_sitter.hpp"
#include "velm/heap_trim.hpp"
#include "velm/nesting.hpp"
#include "velm/nix/literals.hpp"
#include "velm/nix/scanner.hpp"
#include "velm/nix/tree_walk.hpp"
#include "velm/py_tools/py_build.hpp"
#include "velm/py_tools/py_errors.hpp"
#include "velm/py_tools/py_ref.hpp"
#include "velm/py_tools/undecodable.hpp"

namespace Velm::Nix {

// Internal linkage, like the bridge it shares its key cache with.
namespace {

// The builder of Python objects, for the direct reader and the tree walk.
// Open lists keep their items on one shared stack until they close.
class PyBuilder {
public:
    using Ref = PyTools::PyRef;
    using Value = Ref;
    using Key = Ref;
    struct Container {
        Ref dict;               // a set
        std::size_t first = 0;  // a list: where its items start on the stack
    };

    explicit PyBuilder(std::string_view source) noexcept : source_(source) {}
    PyBuilder(const PyBuilder&) = delete;
    PyBuilder& operator=(const PyBuilder&) = delete;
    ~PyBuilder() {
        for (PyObject* item : items_) Py_DECREF(item);
    }

    // The document's value, or none when the text is refused: it has a syntax
    // error, which the tree reader reports. The errors of valid text are thrown.
    static std::optional<pybind11::object> read(std::string_view source) {
        PyBuilder builder(source);
        std::optional<Ref> value;
        if (!scan_document(builder, source, value)) return std::nullopt;
        return builder.result(std::move(value));
    }

    // The document's value once read (none: an empty document); text that is
    // not UTF-8 and is still in it fails now.
    pybind11::object result(std::optional<Ref>&& value) {
        if (!value) return pybind11::none();
        if (stand_ins_.any()) stand_ins_.raise_first(value->get(), DocumentPlace{source_});
        return pybind11::reinterpret_steal<pybind11::object>(value->release());
    }

    Value null() noexcept { return Ref::borrow(Py_None); }
    Value boolean(bool b) noexcept { return Ref::borrow(b ? Py_True : Py_False); }

    Value integer(std::string_view literal, std::uint32_t offset) {
        // Up to 18 digits cannot overflow; anything else takes the shared rules.
        if (literal.size() <= 18 && literal.front() != '(') {
            const bool minus = literal.front() == '-';
            std::int64_t v = 0;
            for (std::size_t i = minus ? 1 : 0; i < literal.size(); ++i) v = v * 10 + (literal[i] - '0');
            return PyTools::checked(PyLong_FromLongLong(minus ? -v : v));
        }
        return PyTools::checked(PyLong_FromLongLong(literal::integer(literal, {source_, offset})));
    }

    Value floating(std::string_view literal, std::uint32_t offset) {
        return PyTools::checked(PyFloat_FromDouble(literal::floating(literal, {source_, offset})));
    }

    Value string(std::string_view text, bool plain) {
        return PyTools::checked(plain ? decode(text) : read_string(text));
    }

    Key key(std::string_view text, bool plain) {
        if (!plain) return PyTools::checked(read_string(text));
        PyObject* s = PyTools::key_str_cache().get(text.data(), text.size());
        return PyTools::checked(s != nullptr ? s : hold_undecodable(text, offset_of(text), true));
    }

    Container open_list() noexcept { return {Ref(), items_.size()}; }
    Container open_set() { return {PyTools::checked(PyDict_New()), 0}; }

    void append(Container&, Value&& v) {
        items_.push_back(v.get());
        (void)v.release();  // the stack owns it now
    }

    void bind(Container& set, Key* path, std::size_t count, Value&& v, std::uint32_t offset) {
        assign(set.dict.get(), path, count, v.get(), {source_, offset});
    }

    Value close_list(Container&& list) {
        const std::size_t n = items_.size() - list.first;
        Ref out = PyTools::checked(PyList_New(static_cast<Py_ssize_t>(n)));
        PyObject** items = items_.data() + list.first;
        for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), items[i]);
        items_.resize(list.first);
        return out;
    }

    Value close_set(Container&& set) noexcept { return std::move(set.dict); }

private:
    // A string literal's value, from its whole text with delimiters.
    [[gnu::noinline]] PyObject* read_string(std::string_view text) {
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
            const std::string_view body = text.substr(1, text.size() - 2);
            if (body.find('\\') == std::string_view::npos) return decode(body);
        }
        scratch_.clear();
        literal::append_string(text, scratch_);
        return decode(scratch_, offset_of(text), false);
    }

    // Text that is not UTF-8 fails only if it is still in the result at the
    // end (a later binding may replace it). `at` and `exact` as for stand_in;
    // by default the bytes are the document's own.
    PyObject* decode(std::string_view bytes) { return decode(bytes, offset_of(bytes), true); }

    PyObject* decode(std::string_view bytes, std::size_t at, bool exact) {
        PyObject* str = PyTools::str_from_utf8(bytes.data(), bytes.size());
        return str != nullptr ? str : hold_undecodable(bytes, at, exact);
    }

    [[gnu::noinline]] PyObject* hold_undecodable(std::string_view bytes, std::size_t at, bool exact) {
        return stand_ins_.hold(bytes.data(), bytes.size(), at, exact).release();
    }

    // Where text from the document starts in it.
    std::size_t offset_of(std::string_view text) const noexcept {
        return static_cast<std::size_t>(text.data() - source_.data());
    }

    // A string that is not UTF-8 is placed in the document as every error of its text is.
    struct DocumentPlace {
        std::string_view source;

        void operator()(PyObject* error, std::size_t offset) const {
            const Velm::TextPlace place = text_place(source.data(), source.size(), offset);
            PyTools::set_attribute(error, "doc", PyUnicode_DecodeUTF8(source.data(), static_cast<Py_ssize_t>(source.size()), "replace"));
            PyTools::set_attribute(error, "pos", PyLong_FromSize_t(place.pos));
            PyTools::set_attribute(error, "lineno", PyLong_FromSize_t(place.lineno));
            PyTools::set_attribute(error, "colno", PyLong_FromSize_t(place.colno));
        }
    };

    // target[path...] = value, as the tree reader merges: missing or null sets
    // on the way are made, a set meeting a set takes its entries one level deep.
    static void assign(PyObject* target, const Ref* path, std::size_t count, PyObject* value, const Where& binding) {
        PyObject* parent = target;
        for (std::size_t i = 0; i + 1 < count; ++i) {
            PyObject* key = path[i].get();
            PyObject* entry = PyDict_GetItemWithError(parent, key);
            if (entry == nullptr && PyErr_Occurred()) throw pybind11::error_already_set();
            if (entry == nullptr || entry == Py_None) {
                Ref set = PyTools::checked(PyDict_New());
                if (PyDict_SetItem(parent, key, set.get()) != 0) throw pybind11::error_already_set();
                entry = set.get();  // the parent holds it now
            } else if (!PyDict_CheckExact(entry)) {
                throw_merge_error(key_text(key), binding);
            }
            parent = entry;
        }
        // One lookup for a new name; a repeated one is replaced or merged.
        PyObject* slot = PyDict_SetDefault(parent, path[count - 1].get(), value);
        if (slot == nullptr) throw pybind11::error_already_set();
        if (slot == value) return;
        if (PyDict_CheckExact(slot) && PyDict_CheckExact(value)) {
            // One level deep: a nested set of the same name is replaced, not merged.
            if (PyDict_Update(slot, value) != 0) throw pybind11::error_already_set();
        } else if (PyDict_SetItem(parent, path[count - 1].get(), value) != 0) {
            throw pybind11::error_already_set();
        }
    }

    static std::string key_text(PyObject* key) {
        if (PyTools::undecodable::is_stand_in(key)) return std::string(PyTools::undecodable::bytes_of(key));
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(key, &size);
        if (data == nullptr) throw pybind11::error_already_set();
        return std::string(data, static_cast<std::size_t>(size));
    }

    std::string_view source_;
    std::string scratch_;
    std::vector<PyObject*> items_;  // owned
    PyTools::undecodable::StandIns stand_ins_;
};

// Reads a document: the direct reader first, the syntax tree for text it refuses.
struct PyReader {
    // The document's value as a new Python object.
    static pybind11::object read(const TreeSitter::Parser& parser, std::string_view source) {
        if (std::optional<pybind11::object> direct = PyBuilder::read(source)) return std::move(*direct);
        return read_tree(parser, source, refused_parse_limits(source.size()));
    }

    // The same through the syntax tree: the reference, and the reader of refused text.
    static pybind11::object read_tree(const TreeSitter::Parser& parser, std::string_view source,
                                      const TreeSitter::ParseLimits& limits) {
        const HeapTrim trim(source.size() >= TRIM_AFTER_BYTES);  // runs after the tree is gone
        PyBuilder builder(source);
        return builder.result(TreeWalk<PyBuilder>::read(builder, parser, source, limits));
    }

    // A syntax tree takes about 15 bytes per byte of text, in many small blocks.
    static constexpr std::size_t TRIM_AFTER_BYTES = std::size_t{1} << 20;
};

}  // namespace

}  // namespace Velm::Nix
