// The bytes of any bytes-like object (bytes, bytearray, memoryview, ...),
// read in place. While the view lives, a bytearray cannot change size.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

class BufferView {
public:
    explicit BufferView(PyObject* data) {
        if (PyObject_GetBuffer(data, &view_, PyBUF_SIMPLE) != 0) throw_python_error();
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { PyBuffer_Release(&view_); }

    const std::uint8_t* data() const noexcept { return static_cast<const std::uint8_t*>(view_.buf); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }
    std::string_view chars() const noexcept { return {static_cast<const char*>(view_.buf), size()}; }
    // The object the view holds on to, for a collector's traverse.
    PyObject* owner() const noexcept { return view_.obj; }

private:
    Py_buffer view_{};
};

}  // namespace Velm::PyTools
