// Text that is not UTF-8 does not stop a reader where it stands: a later fault
// of the input wins, and a later binding or map entry may replace the text.
// Only text still in the result fails, as the first such text in the result's
// order. Until then its bytes stand in as a 1-tuple, which no reader makes
// while it holds stand-ins.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "velm/py_tools/py_errors.hpp"
#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

namespace {

namespace undecodable {

// The stand-in for text the UTF-8 decoder has just refused; any other failure goes on.
inline PyRef stand_in(const char* p, std::size_t n) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw_python_error();
    PyErr_Clear();
    const PyRef raw = checked(PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n)));
    return checked(PyTuple_Pack(1, raw.get()));
}

inline bool is_stand_in(PyObject* o) noexcept { return PyTuple_CheckExact(o); }

inline std::string_view bytes_of(PyObject* stand_in) noexcept {
    PyObject* raw = PyTuple_GET_ITEM(stand_in, 0);
    return {PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw))};
}

// Raises the decoder's error for the first stand-in in `o`: list items in
// order, each key before its value. Returns when `o` holds none.
[[gnu::cold]] inline void raise_first(PyObject* o) {
    if (is_stand_in(o)) {
        const std::string_view bytes = bytes_of(o);
        decoded_str(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
        throw std::logic_error("a stand-in for text that is not UTF-8 decoded on the second try");
    }
    if (PyList_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) raise_first(PyList_GET_ITEM(o, i));
    } else if (PyDict_CheckExact(o)) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &value)) {
            raise_first(key);
            raise_first(value);
        }
    }
}

}  // namespace undecodable

}  // namespace

}  // namespace Velm::PyTools
