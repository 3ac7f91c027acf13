// Output written straight into the Python object that is the result: the one
// growing output (growing_output.hpp) over that object, trimmed in place when
// done, so the result is never copied as a whole. BytesOutput fills a bytes
// object, StrOutput (str_output.hpp) a str.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "velm/growing_output.hpp"
#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

namespace {

// The object that becomes the result, as a GrowingOutput's storage.
template <class Kind>
class PyStorage {
public:
    using Char = typename Kind::Char;

    Char* resize(std::size_t capacity) {
        if (!obj_) {
            obj_ = checked(Kind::make(capacity));
        } else {
            PyObject* p = obj_.release();
            const int failed = Kind::resize(&p, capacity);
            obj_ = PyRef::steal(p);  // with MemoryError set on failure
            if (failed != 0) throw_python_error();
        }
        return Kind::data(obj_.get());
    }

    PyRef release() noexcept { return std::move(obj_); }

private:
    PyRef obj_;
};

struct BytesKind {
    using Char = std::uint8_t;
    static PyObject* make(std::size_t n) noexcept { return PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)); }
    // On failure the object is freed and the pointer cleared.
    static int resize(PyObject** p, std::size_t n) noexcept { return _PyBytes_Resize(p, static_cast<Py_ssize_t>(n)); }
    static Char* data(PyObject* p) noexcept { return reinterpret_cast<Char*>(PyBytes_AS_STRING(p)); }
};

// An ASCII str holding whatever bytes are written: Python code never sees it
// before the text is complete and known to be ASCII.
struct StrKind {
    using Char = char;
    static PyObject* make(std::size_t n) noexcept { return PyUnicode_New(static_cast<Py_ssize_t>(n), 127); }
    // On failure the object stays as it was.
    static int resize(PyObject** p, std::size_t n) noexcept { return PyUnicode_Resize(p, static_cast<Py_ssize_t>(n)); }
    static Char* data(PyObject* p) noexcept { return static_cast<Char*>(PyUnicode_DATA(p)); }
};

template <class Kind>
class PyOutput : public GrowingOutput<PyStorage<Kind>> {
public:
    PyOutput() { this->reserve(this->INITIAL_CAPACITY); }

protected:
    // The object, trimmed to what was written.
    PyRef take() {
        this->trim();
        return this->storage().release();
    }
};

class BytesOutput : public PyOutput<BytesKind> {
public:
    // The bytes written, as a bytes object of exactly that size.
    PyRef finish() { return take(); }
};

}  // namespace

}  // namespace Velm::PyTools
