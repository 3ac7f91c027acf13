// Text output written straight into a Python str: an ASCII str is allocated
// and grown (realloc, so a large text is not copied or touched again) and,
// when the text is ASCII, which is the common case, trimmed and returned as it
// is. Text with wider characters is decoded from the buffer into a new str.
// The writer says when it appends a byte above 0x7F (note_non_ascii), so that
// a large ASCII text is not read again to find out.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>

#include "velm/py_tools/py_build.hpp"
#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

namespace {

class StrOutput {
public:
    static constexpr std::size_t INITIAL_CAPACITY = 256;

    StrOutput() { resize_storage(INITIAL_CAPACITY); }
    StrOutput(const StrOutput&) = delete;
    StrOutput& operator=(const StrOutput&) = delete;

    char* extend(std::size_t n) {
        if (n > capacity_ - size_) [[unlikely]] grow(n);
        char* p = data_ + size_;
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
    void push_back(char c) { *extend(1) = c; }

    std::size_t size() const noexcept { return size_; }
    const char* data() const noexcept { return data_; }
    std::string_view view() const noexcept { return {data_, size_}; }
    void truncate(std::size_t n) noexcept { size_ = n; }
    void note_non_ascii() noexcept { ascii_ = false; }

    // The text as a str; invalid UTF-8 raises the interpreter's UnicodeDecodeError.
    PyRef finish() {
        if (!ascii_) return checked(str_from_utf8(data_, size_));
        resize_storage(size_);
        return std::move(str_);
    }

private:
    [[gnu::noinline]] void grow(std::size_t n) {
        constexpr std::size_t LIMIT = static_cast<std::size_t>(PY_SSIZE_T_MAX) / 2;
        if (n > LIMIT - size_) throw std::bad_alloc();
        std::size_t capacity = capacity_ * 2;
        if (capacity < size_ + n) capacity = size_ + n;
        resize_storage(capacity);
    }

    // Until finish the str holds whatever bytes were written, ASCII or not: it
    // is never seen by Python code before then.
    void resize_storage(std::size_t capacity) {
        if (!str_) {
            str_ = checked(PyUnicode_New(static_cast<Py_ssize_t>(capacity), 127));
        } else {
            PyObject* p = str_.release();
            const int failed = PyUnicode_Resize(&p, static_cast<Py_ssize_t>(capacity));
            str_ = PyRef::steal(p);  // on failure the old str, unchanged, with MemoryError set
            if (failed != 0) throw_python_error();
        }
        data_ = static_cast<char*>(PyUnicode_DATA(str_.get()));
        capacity_ = capacity;
    }

    PyRef str_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool ascii_ = true;
};

}  // namespace

}  // namespace Velm::PyTools
