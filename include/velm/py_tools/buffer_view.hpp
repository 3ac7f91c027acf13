// The bytes of any bytes-like object (bytes, bytearray, memoryview, ...),
// read in place; and the UTF-8 text of a str document.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velm/py_tools/py_ref.hpp"
#include "velm/text_error.hpp"

namespace Velm::PyTools {

// While the view lives, a bytearray cannot change size.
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

// The UTF-8 of a str read as a document. CPython keeps the UTF-8 form it makes
// for a str as long as the str lives, which would double the memory a caller's
// large text holds after the read; so an ASCII str is read in place and any
// other through a copy that goes with this object. A str with a lone
// surrogate has no UTF-8: surrogate() is then its index, and text() the str
// encoded with the surrogates as if they were characters (for the error's place).
class StrText {
public:
    explicit StrText(PyObject* str) {
        if (PyUnicode_IS_COMPACT_ASCII(str)) {
            text_ = {static_cast<const char*>(PyUnicode_DATA(str)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(str))};
            return;
        }
        if (PyObject* bytes = PyUnicode_AsUTF8String(str)) {
            keep(bytes);
            return;
        }
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_python_error();
        const PyRef error = PyRef::steal(PyErr_GetRaisedException());
        if (PyUnicodeEncodeError_GetStart(error.get(), &surrogate_) != 0) throw_python_error();
        keep(checked(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass")).release());
    }

    // NUL-terminated.
    std::string_view text() const noexcept { return text_; }
    Py_ssize_t surrogate() const noexcept { return surrogate_; }

    // The byte of text() where the lone surrogate starts.
    std::size_t surrogate_offset() const noexcept {
        const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
        std::size_t at = 0;
        for (Py_ssize_t i = 0; i < surrogate_; ++i) at += utf8_char_size(p + at, text_.size() - at);
        return at;
    }

private:
    void keep(PyObject* bytes) noexcept {
        copy_ = PyRef::steal(bytes);
        text_ = {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
    }

    PyRef copy_;
    std::string_view text_;
    Py_ssize_t surrogate_ = -1;
};

}  // namespace Velm::PyTools
