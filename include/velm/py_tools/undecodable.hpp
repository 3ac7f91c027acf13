// Text that is not UTF-8 does not stop a reader where it stands: a later fault
// of the input wins, and a later binding or map entry may replace the text.
// Only text still in the result fails, as the first such text in the result's
// order, told where it is in the input. Until then its bytes stand in as a
// 1-tuple, which no reader makes while it holds stand-ins.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "velm/py_tools/py_errors.hpp"
#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

namespace {

namespace undecodable {

inline bool is_stand_in(PyObject* o) noexcept { return PyTuple_CheckExact(o); }

inline std::string_view bytes_of(PyObject* stand_in) noexcept {
    PyObject* raw = PyTuple_GET_ITEM(stand_in, 0);
    return {PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw))};
}

// The stand-ins one read made, with where each one's fault is in the input.
// A stand-in is its bytes alone, so that two keys of the same bytes are one
// key, as the strs would have been.
class StandIns {
public:
    bool any() const noexcept { return !faults_.empty(); }

    // The stand-in for text the UTF-8 decoder has just refused; any other
    // failure goes on. `at`: where the text's first byte is in the input, or,
    // when the text is not the input's own bytes (`exact` false), where it was written.
    PyRef hold(const char* p, std::size_t n, std::size_t at, bool exact = true) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw_python_error();
        const PyRef error = PyRef::steal(PyErr_GetRaisedException());
        Py_ssize_t start = 0;
        if (exact && PyUnicodeDecodeError_GetStart(error.get(), &start) != 0) throw_python_error();
        const PyRef raw = checked(PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n)));
        PyRef held = checked(PyTuple_Pack(1, raw.get()));
        faults_.emplace_back(held.get(), at + static_cast<std::size_t>(start));
        return held;
    }

    // Raises the decoder's error for the first stand-in in `o`: list items in
    // order, each key before its value; `place` as for raise_undecodable.
    // Returns when `o` holds none.
    template <class Place>
    [[gnu::cold]] void raise_first(PyObject* o, const Place& place) const {
        if (is_stand_in(o)) {
            const std::string_view bytes = bytes_of(o);
            const PyRef again =
                PyRef::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
            if (!again) raise_undecodable(fault_of(o), false, place);
            throw std::logic_error("a stand-in for text that is not UTF-8 decoded on the second try");
        }
        if (PyList_CheckExact(o)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) raise_first(PyList_GET_ITEM(o, i), place);
        } else if (PyDict_CheckExact(o)) {
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(o, &pos, &key, &value)) {
                raise_first(key, place);
                raise_first(value, place);
            }
        }
    }

private:
    // The latest entry for the object: a freed stand-in's address may be a later one's.
    std::size_t fault_of(PyObject* stand_in) const noexcept {
        for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
            if (it->first == stand_in) return it->second;
        }
        return 0;
    }

    std::vector<std::pair<PyObject*, std::size_t>> faults_;
};

}  // namespace undecodable

}  // namespace

}  // namespace Velm::PyTools
