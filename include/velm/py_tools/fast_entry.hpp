// Module functions called as plain vectorcall builtins. The binding library's
// dispatch (argument casting, overload resolution, result handles) costs about
// as much as packing a small message. A fast entry takes the direct road for
// the one call shape it expects (one positional argument the road accepts) and
// hands every other call to the binding library's own function for it, which
// reports mistakes in its own words. C++ exceptions leave through the binding
// library's translators, as they do from any function it registered.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

namespace Velm::PyTools {

namespace {

// A new reference, or nullptr with a Python error set.
using DirectRoad = PyObject* (*)(PyObject* arg);
using Accepts = bool (*)(PyObject* arg) noexcept;

inline bool accepts_any(PyObject*) noexcept { return true; }

// What a fast entry's function object keeps alive: its method definition and
// the binding library's function for the other calls.
struct FastEntry {
    std::string name;
    std::string doc;
    pybind11::object slow;
    PyMethodDef def{};
};

template <DirectRoad Road, Accepts Take>
PyObject* fast_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (nargs == 1 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) && Take(args[0])) {
        try {
            return Road(args[0]);
        } catch (pybind11::error_already_set& e) {
            e.restore();
        } catch (...) {
            pybind11::detail::try_translate_exceptions();
        }
        return nullptr;
    }
    const auto* entry = static_cast<const FastEntry*>(PyCapsule_GetPointer(self, nullptr));
    return PyObject_Vectorcall(entry->slow.ptr(), args, static_cast<std::size_t>(nargs), kwnames);
}

// Adds the function `slow` (made by the binding library, named `name`) to `m`
// as a builtin with docstring `doc` that calls Road directly when it can.
template <DirectRoad Road, Accepts Take = accepts_any>
void add_fast_entry(pybind11::module_& m, const char* name, std::string doc, pybind11::cpp_function slow) {
    auto owned = std::make_unique<FastEntry>(FastEntry{name, std::move(doc), std::move(slow)});
    FastEntry* entry = owned.get();
    entry->def = {entry->name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_call<Road, Take>)),
                  METH_FASTCALL | METH_KEYWORDS, entry->doc.c_str()};
    const pybind11::capsule self(owned.release(), [](void* p) { delete static_cast<FastEntry*>(p); });
    const pybind11::object module_name = m.attr("__name__");
    PyObject* function = PyCFunction_NewEx(&entry->def, self.ptr(), module_name.ptr());
    if (function == nullptr) throw pybind11::error_already_set();
    m.add_object(name, pybind11::reinterpret_steal<pybind11::object>(function));
}

}  // namespace

}  // namespace Velm::PyTools
