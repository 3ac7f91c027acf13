// Layout options given as Python integers, shared by the writers' modules.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

namespace {

// A layout option as a size: any integer (an object with __index__), refused
// by name when outside 0..max.
inline std::size_t size_option(PyObject* value, const char* name, long long max) {
    const PyRef index = checked(PyNumber_Index(value));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    if (overflow != 0 || v < 0 || v > max) {
        std::string message = std::string(name) + " must be between 0 and " + std::to_string(max);
        if (overflow == 0) message += ", not " + std::to_string(v);
        throw pybind11::value_error(message);
    }
    return static_cast<std::size_t>(v);
}

}  // namespace

}  // namespace Velm::PyTools
