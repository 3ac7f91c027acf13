// A bare owning reference to a Python object for the inner loops of the
// straight codec paths: nothing but the pointer, and a decref when it dies.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "velm/py_tools/py_compat.hpp"  // for every user of the C API here

namespace Velm::PyTools {

namespace {

class PyRef {
public:
    PyRef() noexcept = default;
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    [[gnu::always_inline]] ~PyRef() { Py_XDECREF(p_); }

    static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
    static PyRef borrow(PyObject* p) noexcept { return PyRef(Py_XNewRef(p)); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit PyRef(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] inline void throw_python_error() { throw pybind11::error_already_set(); }

// The new reference a C API call returned, or its pending Python error as an exception.
[[gnu::always_inline]] inline PyRef checked(PyObject* p) {
    if (p == nullptr) [[unlikely]] throw_python_error();
    return PyRef::steal(p);
}

}  // namespace

}  // namespace Velm::PyTools
