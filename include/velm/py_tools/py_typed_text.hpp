// Typed reading for the text formats (TOML, Nix): the value their reader made
// becomes what a plan asks for, node by node, with ValidationError at the path
// of a value that does not fit and its line and column in the text. Keys are
// text in both formats: a dict's int or enum keys are read from it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velm/place_tree.hpp"
#include "velm/py_tools/py_datetime.hpp"
#include "velm/py_tools/py_errors.hpp"
#include "velm/py_tools/py_ref.hpp"
#include "velm/py_tools/py_typed.hpp"
#include "velm/text_error.hpp"

namespace Velm::PyTools::typed {

namespace {

// The offset in the text of the value the steps lead to, or none where it is not known.
using Locate = std::function<std::optional<std::size_t>(const std::vector<PlaceTree::Step>&)>;

class TextConverter {
public:
    // `text` is the document's UTF-8, `doc` the document as str (null: decoded from the text when an error needs it).
    TextConverter(std::string_view text, PyObject* doc, Locate locate) noexcept
        : text_(text), doc_(doc), locate_(std::move(locate)) {}

    PyRef convert(const Node& n, PyObject* v) {
        const unsigned w = wire_of(v);
        if (w == WIRES) [[unlikely]] return temporal(n, v);
        const Node* r = n.by_wire[w];
        if (r == nullptr) [[unlikely]] fail(std::string("Expected ") + n.expected + ", got " + WIRE_NAMES[w]);
        switch (r->kind) {
            case K_FLOAT:
                if (w == W_INT) {
                    const double d = PyLong_AsDouble(v);
                    if (d == -1.0 && PyErr_Occurred()) throw_python_error();
                    return checked(PyFloat_FromDouble(d));
                }
                return PyRef::borrow(v);
            case K_LOOKUP: return placed([&] { return looked_up(*r, PyRef::borrow(v), [&] { return path(); }); });
            case K_CONVERT: return placed([&] { return converted(*r, PyRef::borrow(v), [&] { return path(); }); });
            case K_LIST:
            case K_SET:
            case K_FROZENSET:
            case K_VARTUPLE:
            case K_TUPLE:
            case K_NAMEDTUPLE: return sequence(*r, v);
            case K_DICT: return mapping(*r, v);
            case K_OBJECT: return object(*r, v);
            default: return PyRef::borrow(v);  // Any, and a scalar as it is
        }
    }

private:
    struct Step {
        PyObject* key;  // null for an index; held by the reader's value
        std::size_t index;
    };

    // The kind of a value the text readers make; WIRES for a date or time.
    static unsigned wire_of(PyObject* v) noexcept {
        if (v == Py_None) return W_NIL;
        PyTypeObject* t = Py_TYPE(v);
        if (t == &PyUnicode_Type) return W_STR;
        if (t == &PyLong_Type) return W_INT;
        if (t == &PyDict_Type) return W_MAP;
        if (t == &PyList_Type) return W_ARRAY;
        if (t == &PyBool_Type) return W_BOOL;
        if (t == &PyFloat_Type) return W_FLOAT;
        return WIRES;
    }

    // A TOML date, time or date-time: taken as it is where the type names it, or Any.
    PyRef temporal(const Node& n, PyObject* v) {
        const PyDateTime_CAPI* api = datetime_api();
        const char* name = Py_TYPE(v)->tp_name;
        if (PyObject_TypeCheck(v, api->DateTimeType)) {
            name = "datetime";
        } else if (PyObject_TypeCheck(v, api->DateType)) {
            name = "date";
        } else if (PyObject_TypeCheck(v, api->TimeType)) {
            name = "time";
        }
        for (const unsigned w : {W_STR, W_EXT}) {
            const Node* r = n.by_wire[w];
            if (r != nullptr && (r->kind == K_ANY || (r->kind == K_CONVERT && r->expected == name))) return PyRef::borrow(v);
        }
        fail("Expected " + n.expected + ", got " + name);
    }

    PyRef sequence(const Node& n, PyObject* list) {
        const std::size_t count = static_cast<std::size_t>(PyList_GET_SIZE(list));
        if (n.kind == K_TUPLE && count != n.items.size()) {
            fail("Expected array of length " + std::to_string(n.items.size()) + ", got " + std::to_string(count));
        }
        if (n.kind == K_NAMEDTUPLE && (count < n.required || count > n.items.size())) {
            fail("Expected array of length " + std::to_string(n.required) + " to " + std::to_string(n.items.size()) +
                 ", got " + std::to_string(count));
        }
        const bool fixed = n.kind == K_TUPLE || n.kind == K_NAMEDTUPLE;
        PyRef out = checked(PyList_New(static_cast<Py_ssize_t>(count)));
        // Python code run midway (converters, __post_init__) could find its gaps through the collector.
        PyObject_GC_UnTrack(out.get());
        steps_.push_back(Step{nullptr, 0});
        for (std::size_t i = 0; i < count; ++i) {
            steps_.back().index = i;
            const PyRef item = PyRef::borrow(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)));
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), convert(fixed ? *n.items[i] : *n.a, item.get()).release());
        }
        steps_.pop_back();
        PyObject_GC_Track(out.get());
        switch (n.kind) {
            case K_SET: return checked(PySet_New(out.get()));
            case K_FROZENSET: return checked(PyFrozenSet_New(out.get()));
            case K_VARTUPLE:
            case K_TUPLE: return checked(PyList_AsTuple(out.get()));
            case K_NAMEDTUPLE:
                return placed([&] {
                    const PyRef args = checked(PyList_AsTuple(out.get()));
                    PyObject* obj = PyObject_Call(n.cls, args.get(), nullptr);
                    if (obj == nullptr) rethrow_checked(path());
                    return PyRef::steal(obj);
                });
            default: return out;
        }
    }

    PyRef mapping(const Node& n, PyObject* dict) {
        PyRef out = checked(PyDict_New());
        Py_ssize_t at = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        while (PyDict_Next(dict, &at, &k, &v)) {
            const PyRef key_held = PyRef::borrow(k);
            const PyRef value_held = PyRef::borrow(v);
            const PyRef key = convert_key(*n.a, k);  // a key that does not fit is its dict's fault
            steps_.push_back(Step{k, 0});
            const PyRef value = convert(*n.b, v);
            steps_.pop_back();
            if (PyDict_SetItem(out.get(), key.get(), value.get()) != 0) throw_python_error();
        }
        return out;
    }

    // A key, always text: as text where the key type takes it, else read as an int.
    PyRef convert_key(const Node& n, PyObject* k) {
        if (n.by_wire[W_STR] != nullptr || n.by_wire[W_INT] == nullptr) return convert(n, k);
        const std::string text = utf8_of(k);
        const std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
        bool digits = text.size() > first;
        for (std::size_t i = first; i < text.size(); ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
        if (!digits) fail("Expected " + n.expected + ", got str");
        const PyRef number = checked(PyLong_FromString(text.c_str(), nullptr, 10));
        return convert(n, number.get());
    }

    PyRef object(const Node& n, PyObject* dict) {
        PyRef slots = checked(PyList_New(static_cast<Py_ssize_t>(n.fields.size())));
        PyObject_GC_UnTrack(slots.get());  // its gaps, as a list's
        PyObject** values = reinterpret_cast<PyListObject*>(slots.get())->ob_item;
        std::size_t hint = 0;
        Py_ssize_t at = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        while (PyDict_Next(dict, &at, &k, &v)) {
            Py_ssize_t size = 0;
            const char* name = PyUnicode_AsUTF8AndSize(k, &size);
            if (name == nullptr) throw_python_error();
            const int i = n.field_of(name, static_cast<std::size_t>(size), hint);
            if (i < 0) {
                if (n.forbid) fail("Object contains unknown field " + std::string(name, static_cast<std::size_t>(size)));
                continue;
            }
            const PyRef key_held = PyRef::borrow(k);
            const PyRef value_held = PyRef::borrow(v);
            steps_.push_back(Step{k, 0});
            PyRef value = convert(*n.fields[static_cast<std::size_t>(i)].node, v);
            steps_.pop_back();
            Py_XSETREF(values[i], value.release());
            hint = static_cast<std::size_t>(i) + 1;
        }
        return placed([&] { return make_object(n, slots.get(), [&] { return path(); }); });
    }

    // Runs `make`; its ValidationError (a converter's, __post_init__'s) is raised again with the place.
    template <class F>
    PyRef placed(F&& make) {
        try {
            return make();
        } catch (pybind11::error_already_set& e) {
            if (!e.matches(ErrorClasses::validation_error())) throw;
            // One the caller's code raised itself may have no msg: its text is the fault then.
            const pybind11::object msg = pybind11::getattr(e.value(), "msg", pybind11::none());
            fail(pybind11::str(msg.is_none() ? e.value() : msg).cast<std::string>());
        }
    }

    std::string path() const {
        std::string p = "$";
        for (const Step& s : steps_) {
            if (s.key != nullptr) {
                append_key(p, s.key);
            } else {
                p += '[';
                p += std::to_string(s.index);
                p += ']';
            }
        }
        return p;
    }

    // Raises ValidationError: `fault` at the value the steps lead to.
    [[noreturn]] [[gnu::cold]] void fail(const std::string& fault) {
        const std::string where = path();
        std::optional<TextPlace> place;
        if (locate_) {
            std::vector<std::string> keys;
            keys.reserve(steps_.size());
            std::vector<PlaceTree::Step> steps;
            for (const Step& s : steps_) {
                if (s.key != nullptr) keys.push_back(utf8_of(s.key));
            }
            std::size_t next = 0;
            for (const Step& s : steps_) {
                if (s.key != nullptr) {
                    steps.push_back(PlaceTree::Step{true, keys[next++], 0});
                } else {
                    steps.push_back(PlaceTree::Step{false, {}, s.index});
                }
            }
            if (const std::optional<std::size_t> offset = locate_(steps)) place = text_place(text_.data(), text_.size(), *offset);
        }
        std::string what = fault + " at " + where;
        if (place) what += " (line " + std::to_string(place->lineno) + ", column " + std::to_string(place->colno) + ")";
        PyObject* type = ErrorClasses::validation_error();
        const PyRef text = checked(PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "replace"));
        const PyRef exc = checked(PyObject_CallOneArg(type, text.get()));
        const PyRef msg = checked(PyUnicode_DecodeUTF8(fault.data(), static_cast<Py_ssize_t>(fault.size()), "replace"));
        const PyRef at = checked(PyUnicode_DecodeUTF8(where.data(), static_cast<Py_ssize_t>(where.size()), "replace"));
        const PyRef doc = doc_ != nullptr ? PyRef::borrow(doc_)
                                          : checked(PyUnicode_DecodeUTF8(text_.data(), static_cast<Py_ssize_t>(text_.size()), "replace"));
        if (PyObject_SetAttrString(exc.get(), "msg", msg.get()) != 0 || PyObject_SetAttrString(exc.get(), "path", at.get()) != 0 ||
            PyObject_SetAttrString(exc.get(), "doc", doc.get()) != 0) {
            throw_python_error();
        }
        if (place) set_place(exc.get(), *place);
        PyErr_SetObject(type, exc.get());
        throw_python_error();
    }

    std::string_view text_;
    PyObject* doc_;
    Locate locate_;
    std::vector<Step> steps_;
};

// The document `value` (as its reader made it) as the Python plan `root` asks;
// `module` names the native plan's copy (each module has its own).
inline PyRef convert_document(PyObject* value, PyObject* root, const char* module, std::string_view text, PyObject* doc,
                              Locate locate) {
    const Plan& plan = plan_of(root, module);
    TextConverter converter(text, doc, std::move(locate));
    return converter.convert(*plan.root(), value);
}

}  // namespace

}  // namespace Velm::PyTools::typed
