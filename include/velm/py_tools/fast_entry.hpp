// Module functions called as plain vectorcall builtins. The binding library's
// dispatch (argument casting, overload resolution, result handles) costs about
// as much as packing a small message. A fast entry takes the direct road for
// the one call shape it expects (one positional argument the road accepts) and
// hands every other call to the binding library's own function for it, which
// reports mistakes in its own words. C++ exceptions leave through the binding
// library's translators, as they do from any function it registered. The
// builtin is bound to its module, so it pickles by name like any module function.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace Velm::PyTools {

namespace {

// A new reference, or nullptr with a Python error set.
using DirectRoad = PyObject* (*)(PyObject* arg);
using Accepts = bool (*)(PyObject* arg) noexcept;

inline bool accepts_any(PyObject*) noexcept { return true; }

// Runs `road` as the binding library runs a function: C++ exceptions become
// Python errors. A new reference, or nullptr with an error set.
template <class Road>
PyObject* translated(Road&& road) noexcept {
    try {
        return road();
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
    }
    return nullptr;
}

// Adds the builtin `def` to `m`, bound to the module so that it pickles by name.
inline void add_builtin(pybind11::module_& m, const char* name, PyMethodDef& def) {
    const pybind11::object module_name = m.attr("__name__");
    PyObject* function = PyCFunction_NewEx(&def, m.ptr(), module_name.ptr());
    if (function == nullptr) throw pybind11::error_already_set();
    m.add_object(name, pybind11::reinterpret_steal<pybind11::object>(function));
}

// One per road: the method definition and the binding library's function live
// as long as the module (which does not support sub-interpreters).
template <DirectRoad Road, Accepts Take>
struct FastEntry {
    static inline std::string name;
    static inline std::string doc;
    static inline PyMethodDef def{};
    static inline PyObject* slow = nullptr;

    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        if (nargs == 1 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) && Take(args[0])) {
            return translated([&] { return Road(args[0]); });
        }
        return PyObject_Vectorcall(slow, args, static_cast<std::size_t>(nargs), kwnames);
    }
};

// Adds the function `slow` (made by the binding library, named `name`) to `m`
// as a builtin with docstring `doc` that calls Road directly when it can.
template <DirectRoad Road, Accepts Take = accepts_any>
void add_fast_entry(pybind11::module_& m, const char* name, std::string doc, const pybind11::cpp_function& slow) {
    using Entry = FastEntry<Road, Take>;
    Entry::name = name;
    Entry::doc = std::move(doc);
    Entry::slow = pybind11::object(slow).release().ptr();
    Entry::def = {Entry::name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Entry::call)),
                  METH_FASTCALL | METH_KEYWORDS, Entry::doc.c_str()};
    add_builtin(m, name, Entry::def);
}

// A direct road for calls with keywords too: `kw` holds the values of the
// keywords its entry names, in that order, nullptr for each not given. It
// returns slow_road() (no error set) for a value it does not take as it
// stands, and the binding library's function handles the call after all.
using KeywordRoad = PyObject* (*)(PyObject* arg, PyObject* const* kw);

inline PyObject* slow_road() noexcept {
    static PyObject marker;
    return &marker;
}

template <KeywordRoad Road, std::size_t N>
struct KeywordEntry {
    static inline std::string name;
    static inline std::string doc;
    static inline PyMethodDef def{};
    static inline PyObject* slow = nullptr;
    static inline std::array<PyObject*, N> names{};  // interned, as the names in calls are

    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        std::array<PyObject*, N> kw{};
        if (nargs == 1 && (kwnames == nullptr || place(kwnames, args + 1, kw))) {
            PyObject* const result = translated([&] { return Road(args[0], kw.data()); });
            if (result != slow_road()) return result;
        }
        return PyObject_Vectorcall(slow, args, static_cast<std::size_t>(nargs), kwnames);
    }

    // Each keyword's value in its slot; false for a name the entry does not
    // know, or one given twice, which the binding library reports.
    static bool place(PyObject* kwnames, PyObject* const* values, std::array<PyObject*, N>& kw) noexcept {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* const key = PyTuple_GET_ITEM(kwnames, i);
            std::size_t j = 0;
            while (j < N && names[j] != key) ++j;
            if (j == N) {  // a name made at run time, not interned
                j = 0;
                while (j < N && PyUnicode_Compare(names[j], key) != 0) ++j;
                if (PyErr_Occurred()) PyErr_Clear();
            }
            if (j == N || kw[j] != nullptr) return false;
            kw[j] = values[i];
        }
        return true;
    }
};

// Adds `slow` (the binding library's function, named `name`) to `m` as a
// builtin with the same docstring that calls Road directly for one
// positional argument and any of the keywords `keywords`, in Road's order.
template <KeywordRoad Road, std::size_t N>
void add_keyword_entry(pybind11::module_& m, const char* name, const pybind11::cpp_function& slow,
                       const std::array<const char*, N>& keywords) {
    using Entry = KeywordEntry<Road, N>;
    Entry::name = name;
    Entry::doc = pybind11::str(slow.attr("__doc__")).cast<std::string>();
    Entry::slow = pybind11::object(slow).release().ptr();
    for (std::size_t i = 0; i < N; ++i) {
        Entry::names[i] = PyUnicode_InternFromString(keywords[i]);
        if (Entry::names[i] == nullptr) throw pybind11::error_already_set();
    }
    Entry::def = {Entry::name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Entry::call)),
                  METH_FASTCALL | METH_KEYWORDS, Entry::doc.c_str()};
    add_builtin(m, name, Entry::def);
}

}  // namespace

}  // namespace Velm::PyTools
