// TOML text straight into Python objects: the reader drives a builder that
// makes dicts, lists, strs (keys through the shared key cache), ints, floats
// and datetime objects as it goes; no value tree. A document that is not TOML
// raises TOMLDecodeError with the place of the fault.
#pragma once

#include <pybind11/pybind11.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "velm/py_tools/buffer_view.hpp"
#include "velm/py_tools/py_build.hpp"
#include "velm/py_tools/py_datetime.hpp"
#include "velm/py_tools/py_errors.hpp"
#include "velm/py_tools/py_ref.hpp"
#include "velm/text/float_text.hpp"
#include "velm/toml/reader.hpp"

namespace Velm::Toml {

using namespace PyTools;

namespace {

// toml_ext.TOMLDecodeError is codec_tarn.errors' class of that name.
inline void add_toml_decode_error(PyObject* module) {
    if (PyModule_AddObjectRef(module, "TOMLDecodeError", ErrorClasses::toml_decode_error()) != 0) {
        throw_python_error();
    }
}

// The TOML version a toml_version argument names: "1.1" or "1.0".
inline Version toml_version(PyObject* name) {
    if (PyUnicode_Check(name)) {
        if (PyUnicode_CompareWithASCIIString(name, "1.1") == 0) return Version::V1_1;
        if (PyUnicode_CompareWithASCIIString(name, "1.0") == 0) return Version::V1_0;
    }
    PyErr_Format(PyExc_ValueError, "toml_version must be \"1.1\" or \"1.0\", not %R", name);
    throw_python_error();
}

// A float's text (without underscores) as float() reads it.
inline double toml_double(const char* p, std::size_t n) {
    const bool negative = p[0] == '-';
    const std::size_t sign = (p[0] == '-' || p[0] == '+') ? 1 : 0;
    if (p[n - 1] == 'f') return negative ? -HUGE_VAL : HUGE_VAL;
    if (p[n - 1] == 'n') return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    double v = 0;
    const auto [end, ec] = Text::read_double(p + sign, p + n, v);
    if (ec == std::errc() && end == p + n) return negative ? -v : v;
    // Beyond the range of a double: the interpreter's own conversion, to infinity or zero as float() does.
    const std::string text(p, n);
    v = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
    if (v == -1.0 && PyErr_Occurred()) throw_python_error();
    return v;
}

class PyTomlBuilder {
public:
    using Node = PyObject*;
    using Value = PyRef;
    using Key = PyRef;

    // `parse_float` null: floats are made as float() makes them.
    explicit PyTomlBuilder(PyObject* parse_float) : root_(checked(PyDict_New())), parse_float_(parse_float) {}

    PyRef take() noexcept { return std::move(root_); }

    Node root() noexcept { return root_.get(); }

    Key key(const char* p, std::size_t n) {
        PyObject* s = key_str_cache().get(p, n);
        if (s == nullptr) throw_python_error();
        return PyRef::steal(s);
    }

    // The reader hands out strict UTF-8 only (it checks a bytes document whole).
    Value string(const char* p, std::size_t n) { return checked(str_from_valid_utf8(p, n)); }
    Value integer(std::int64_t v) { return checked(PyLong_FromLongLong(v)); }
    Value boolean(bool v) noexcept { return PyRef::borrow(v ? Py_True : Py_False); }

    Value floating(const char* p, std::size_t n) {
        if (parse_float_ == nullptr) return checked(PyFloat_FromDouble(toml_double(p, n)));
        const PyRef text = checked(PyUnicode_FromStringAndSize(p, static_cast<Py_ssize_t>(n)));
        PyRef v = callback_result(PyObject_CallOneArg(parse_float_, text.get()), "parse_float");
        if (PyDict_Check(v.get()) || PyList_Check(v.get())) {
            throw pybind11::value_error("parse_float must not return dicts or lists");
        }
        return v;
    }

    Value date_time(const Toml::DateTime& t) {
        if (!t.has_time) return make_date(t.year, t.month, t.day);
        if (!t.has_date) return make_time(t.hour, t.minute, t.second, t.micro);
        PyObject* tz = t.has_offset ? fixed_timezone(t.offset_minutes) : Py_None;
        return make_datetime(t.year, t.month, t.day, t.hour, t.minute, t.second, t.micro, tz);
    }

    Value table() { return checked(PyDict_New()); }
    Value array() { return checked(PyList_New(0)); }
    Node node(const Value& v) noexcept { return v.get(); }

    Node find(Node table, const Key& key) {
        PyObject* v = PyDict_GetItemWithError(table, key.get());
        if (v == nullptr && PyErr_Occurred()) throw_python_error();
        return v;
    }

    // The new table or list is held by its parent, and by the builder too:
    // Python code run meanwhile (parse_float, a finalizer) can reach the
    // document through the garbage collector and take it apart.
    Node add_table(Node table, Key&& key) { return add(table, key, PyDict_New()); }
    Node add_array(Node table, Key&& key) { return add(table, key, PyList_New(0)); }

    Node append_table(Node array) {
        PyRef t = checked(PyDict_New());
        if (PyList_Append(array, t.get()) != 0) throw_python_error();
        return keep(std::move(t));
    }

    Node last(Node array) {
        if (!PyList_Check(array) || PyList_GET_SIZE(array) == 0) changed();
        return PyList_GET_ITEM(array, PyList_GET_SIZE(array) - 1);
    }

    bool put(Node table, Key&& key, Value&& value) {
        if (!PyDict_Check(table)) changed();
        const Py_ssize_t before = PyDict_GET_SIZE(table);
        if (PyDict_SetDefault(table, key.get(), value.get()) == nullptr) throw_python_error();
        return PyDict_GET_SIZE(table) != before;
    }

    void append(Node array, Value&& value) {
        if (PyList_Append(array, value.get()) != 0) throw_python_error();
    }

private:
    Node add(Node table, const Key& key, PyObject* made) {
        PyRef v = checked(made);
        if (PyDict_SetItem(table, key.get(), v.get()) != 0) throw_python_error();
        return keep(std::move(v));
    }

    Node keep(PyRef&& v) {
        kept_.push_back(std::move(v));
        return kept_.back().get();
    }

    [[noreturn]] [[gnu::cold]] static void changed() {
        throw std::runtime_error("the document was changed by Python code while it was read");
    }

    PyRef root_;
    std::vector<PyRef> kept_;  // every table and array of tables made
    PyObject* parse_float_;
};

// Raises TOMLDecodeError for the fault at byte `offset` of the UTF-8 text
// [p, p + n); `doc` is the document as str, or null to decode it from the text.
[[noreturn]] [[gnu::cold]] inline void raise_toml_error(const std::string& message, const char* p, std::size_t n,
                                                         std::size_t offset, PyObject* doc) {
    const TextPlace place = text_place(p, n, offset);
    const std::string text = message + " (at line " + std::to_string(place.lineno) + ", column " +
                             std::to_string(place.colno) + ")";
    const PyRef document = doc != nullptr ? PyRef::borrow(doc)
                                          : checked(PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "replace"));
    raise_data_error(ErrorClasses::toml_decode_error(), text, message, document.get(), &place);
}

// Reads the NUL-terminated UTF-8 text [p, p + n); `doc` as for raise_toml_error.
inline PyRef toml_read(const char* p, std::size_t n, PyObject* doc, PyObject* parse_float, Version version) {
    PyTomlBuilder builder(parse_float);
    try {
        Toml::read(builder, p, p + n, version);
    } catch (const Toml::DecodeError& e) {
        raise_toml_error(e.what(), p, n, e.offset(), doc);
    }
    return builder.take();
}

// The document in the bytes [p, p + n), followed by a NUL byte, which must be UTF-8.
inline PyRef toml_loads_bytes(const char* p, std::size_t n, PyObject* parse_float,
                              Version version = Version::V1_1) {
    const std::size_t at = Toml::reading::utf8_fault(reinterpret_cast<const unsigned char*>(p), n);
    if (at != n) raise_toml_error("Invalid UTF-8", p, n, at, nullptr);
    return toml_read(p, n, nullptr, parse_float, version);
}

// The document in `text` (a str, or bytes holding UTF-8); `parse_float` as in
// the module's loads, null for float.
inline PyRef toml_loads(PyObject* text, PyObject* parse_float, Version version = Version::V1_1) {
    if (PyUnicode_Check(text)) {
        const StrText str(text);
        const std::string_view utf8 = str.text();
        // A lone surrogate, which no UTF-8 text holds: refused where it stands.
        if (str.surrogate() >= 0) {
            raise_toml_error("Lone surrogates are not allowed in TOML", utf8.data(), utf8.size(),
                             str.surrogate_offset(), text);
        }
        return toml_read(utf8.data(), utf8.size(), text, parse_float, version);
    }
    if (PyBytes_Check(text)) {
        return toml_loads_bytes(PyBytes_AS_STRING(text), static_cast<std::size_t>(PyBytes_GET_SIZE(text)),
                                parse_float, version);
    }
    PyErr_Format(PyExc_TypeError, "Expected str or bytes object, not '%.200s'", Py_TYPE(text)->tp_name);
    throw_python_error();
}

}  // namespace

}  // namespace Velm::Toml
