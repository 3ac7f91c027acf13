// Output written straight into a Python bytes object: it starts small, grows
// geometrically, and is trimmed in place when done, so the result is never
// copied as a whole.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

namespace {

class BytesOutput {
public:
    // Small enough for the interpreter's small-object allocator.
    static constexpr std::size_t INITIAL_CAPACITY = 256;

    BytesOutput() { reset(INITIAL_CAPACITY); }
    BytesOutput(const BytesOutput&) = delete;
    BytesOutput& operator=(const BytesOutput&) = delete;

    std::uint8_t* extend(std::size_t n) {
        if (n > capacity_ - size_) [[unlikely]] grow(n);
        std::uint8_t* p = data_ + size_;
        size_ += n;
        return p;
    }

    std::size_t size() const noexcept { return size_; }
    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    void truncate(std::size_t n) noexcept { size_ = n; }

    // The bytes written, as a bytes object of exactly that size.
    PyRef finish() {
        resize(size_);
        return std::move(bytes_);
    }

private:
    void reset(std::size_t capacity) {
        bytes_ = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
        data_ = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes_.get()));
        capacity_ = capacity;
    }

    [[gnu::noinline]] void grow(std::size_t n) {
        constexpr std::size_t LIMIT = static_cast<std::size_t>(PY_SSIZE_T_MAX) / 2;
        if (n > LIMIT - size_) throw std::bad_alloc();
        std::size_t capacity = capacity_ * 2;
        if (capacity < size_ + n) capacity = size_ + n;
        resize(capacity);
    }

    void resize(std::size_t capacity) {
        PyObject* p = bytes_.release();
        // On failure the object is freed and the pointer cleared, with MemoryError set.
        if (_PyBytes_Resize(&p, static_cast<Py_ssize_t>(capacity)) != 0) throw_python_error();
        bytes_ = PyRef::steal(p);
        data_ = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(p));
        capacity_ = capacity;
    }

    PyRef bytes_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace

}  // namespace Velm::PyTools
