// Output written straight into the Python object that is the result: it starts
// small, grows geometrically (realloc: a large buffer is not copied or touched
// again) and is trimmed in place when done, so the result is never copied as a
// whole. BytesOutput fills a bytes object, StrOutput (str_output.hpp) a str.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

namespace {

struct BytesStorage {
    using Char = std::uint8_t;
    static PyObject* make(std::size_t n) noexcept { return PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)); }
    // On failure the object is freed and the pointer cleared.
    static int resize(PyObject** p, std::size_t n) noexcept { return _PyBytes_Resize(p, static_cast<Py_ssize_t>(n)); }
    static Char* data(PyObject* p) noexcept { return reinterpret_cast<Char*>(PyBytes_AS_STRING(p)); }
};

// An ASCII str holding whatever bytes are written: Python code never sees it
// before the text is complete and known to be ASCII.
struct StrStorage {
    using Char = char;
    static PyObject* make(std::size_t n) noexcept { return PyUnicode_New(static_cast<Py_ssize_t>(n), 127); }
    // On failure the object stays as it was.
    static int resize(PyObject** p, std::size_t n) noexcept { return PyUnicode_Resize(p, static_cast<Py_ssize_t>(n)); }
    static Char* data(PyObject* p) noexcept { return static_cast<Char*>(PyUnicode_DATA(p)); }
};

template <class Storage>
class PyOutput {
public:
    using Char = typename Storage::Char;
    // Small enough for the interpreter's small-object allocator.
    static constexpr std::size_t INITIAL_CAPACITY = 256;

    PyOutput() { resize_storage(INITIAL_CAPACITY); }
    PyOutput(const PyOutput&) = delete;
    PyOutput& operator=(const PyOutput&) = delete;

    // Inlined into every writer: it runs once per value written.
    [[gnu::always_inline]] Char* extend(std::size_t n) {
        if (n > capacity_ - size_) [[unlikely]] grow(n);
        Char* p = data_ + size_;
        size_ += n;
        return p;
    }

    void append(const char* p, std::size_t n) {
        if (n != 0) std::memcpy(extend(n), p, n);
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void append(std::size_t n, char c) {
        if (n != 0) std::memset(extend(n), c, n);
    }
    void push_back(char c) { *extend(1) = static_cast<Char>(c); }

    std::size_t size() const noexcept { return size_; }
    Char* data() noexcept { return data_; }
    const Char* data() const noexcept { return data_; }
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
    void truncate(std::size_t n) noexcept { size_ = n; }

protected:
    // The object, trimmed to what was written.
    PyRef take() {
        resize_storage(size_);
        return std::move(obj_);
    }

private:
    [[gnu::noinline]] void grow(std::size_t n) {
        constexpr std::size_t LIMIT = static_cast<std::size_t>(PY_SSIZE_T_MAX) / 2;
        if (n > LIMIT - size_) throw std::bad_alloc();
        std::size_t capacity = capacity_ * 2;
        if (capacity < size_ + n) capacity = size_ + n;
        resize_storage(capacity);
    }

    void resize_storage(std::size_t capacity) {
        if (!obj_) {
            obj_ = checked(Storage::make(capacity));
        } else {
            PyObject* p = obj_.release();
            const int failed = Storage::resize(&p, capacity);
            obj_ = PyRef::steal(p);  // with MemoryError set on failure
            if (failed != 0) throw_python_error();
        }
        data_ = Storage::data(obj_.get());
        capacity_ = capacity;
    }

    PyRef obj_;
    Char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class BytesOutput : public PyOutput<BytesStorage> {
public:
    // The bytes written, as a bytes object of exactly that size.
    PyRef finish() { return take(); }
};

}  // namespace

}  // namespace Velm::PyTools
