// An iterator over the values of a concatenation of MessagePack values, from
// bytes-like data in place or from a file read in pieces.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velm/byte_buffer.hpp"
#include "velm/file_io/stream.hpp"
#include "velm/msgpack/py_codec.hpp"
#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

namespace {

// How much of a file is read at a time. A value longer than this makes the
// window grow to hold it whole.
inline constexpr std::size_t STREAM_CHUNK = std::size_t{1} << 20;

class ValueStream {
public:
    // Decodes in place: the view keeps the data's buffer from changing size meanwhile.
    explicit ValueStream(PyObject* data) {
        if (PyObject_GetBuffer(data, &view_, PyBUF_SIMPLE) != 0) throw_python_error();
        has_view_ = true;
    }

    explicit ValueStream(std::string path) : file_(std::in_place, std::move(path)) {}

    ValueStream(const ValueStream&) = delete;
    ValueStream& operator=(const ValueStream&) = delete;
    ~ValueStream() { close(); }

    // The next value, or an empty reference at the end. After an error, or at
    // the end, the stream holds nothing any more and stays at its end.
    PyRef next() {
        if (done_) return {};
        try {
            PyRef value = has_view_ ? next_in_memory() : next_from_file();
            if (!value) close();
            return value;
        } catch (...) {
            close();
            throw;
        }
    }

private:
    PyRef next_in_memory() {
        const auto* base = static_cast<const std::uint8_t*>(view_.buf);
        const auto size = static_cast<std::size_t>(view_.len);
        if (pos_ == size) return {};
        ByteReader in(base + pos_, base + size);
        PyRef value = unpack_msgpack_at(in);
        pos_ = static_cast<std::size_t>(in.position() - base);
        return value;
    }

    // A value cut off at the end of the window is decoded again once more of
    // the file is in; only at the end of the file is it an error. A length
    // that reaches past the end of the file fails at once: the window only
    // grows for bytes that are there.
    PyRef next_from_file() {
        std::size_t need = 1;
        for (;;) {
            if (begin_ == end_) {
                if (eof_) return {};
                fill(need);
                continue;
            }
            ByteReader in(window_.data() + begin_, window_.data() + end_);
            try {
                PyRef value = unpack_msgpack_at(in);
                begin_ = static_cast<std::size_t>(in.position() - window_.data());
                return value;
            } catch (const BufferOverflow& e) {
                std::uint64_t left = 0;
                if (eof_ || (file_->left(left) && e.missing() > left)) throw;
                need = end_ - begin_ + e.missing();
            }
            fill(need);
        }
    }

    // Moves the unread bytes to the front and reads after them, growing the
    // window to hold at least `need` unread bytes.
    void fill(std::size_t need) {
        const std::size_t unread = end_ - begin_;
        if (window_.empty()) {
            window_.resize(std::max(STREAM_CHUNK, need));
        } else if (need > window_.size() || unread == window_.size()) {
            window_.resize(std::max(window_.size() * 2, need));
        }
        std::copy(window_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  window_.begin() + static_cast<std::ptrdiff_t>(end_), window_.begin());
        begin_ = 0;
        end_ = unread;
        const std::size_t room = window_.size() - end_;
        const std::size_t got = file_->read(window_.data() + end_, room);
        end_ += got;
        if (got < room) eof_ = true;
    }

    void close() noexcept {
        done_ = true;
        if (has_view_) {
            PyBuffer_Release(&view_);
            has_view_ = false;
        }
        file_.reset();
        std::vector<std::uint8_t>().swap(window_);
    }

    Py_buffer view_{};
    bool has_view_ = false;
    std::size_t pos_ = 0;  // in the view

    std::optional<FileIO::InputFile> file_;
    std::vector<std::uint8_t> window_;
    std::size_t begin_ = 0;  // the window's unread bytes
    std::size_t end_ = 0;
    bool eof_ = false;

    bool done_ = false;
};

// ---- the Python iterator -----------------------------------------------------------

struct StreamObject {
    PyObject_HEAD
    ValueStream* stream;
    bool running;  // in next(): a finaliser run by the collector meanwhile must not re-enter
};

// Made once by ready_stream_type and kept for the life of the process.
inline PyTypeObject* stream_type_object = nullptr;

namespace stream_slots {

inline void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<StreamObject*>(self)->stream;
    PyObject_Free(self);
    Py_DECREF(type);  // each instance holds its heap type
}

inline PyObject* next(PyObject* self) {
    auto* s = reinterpret_cast<StreamObject*>(self);
    if (s->running) {
        PyErr_SetString(PyExc_ValueError, "unpack_iter: the iterator is already running");
        return nullptr;
    }
    s->running = true;
    PyObject* result = nullptr;
    try {
        result = s->stream->next().release();
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
    }
    s->running = false;
    return result;
}

inline PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("The values of a concatenation of MessagePack values, one at a time.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(next)},
    {0, nullptr},
};

inline PyType_Spec spec = {"codec_tarn.msgpack_ext.UnpackIterator", sizeof(StreamObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace stream_slots

inline void ready_stream_type() {
    if (stream_type_object != nullptr) return;
    stream_type_object = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&stream_slots::spec));
    if (stream_type_object == nullptr) throw_python_error();
}

// An iterator over the values in `source`: bytes-like data, or a path (str or
// os.PathLike) to a file.
inline PyRef unpack_iter(PyObject* source) {
    std::unique_ptr<ValueStream> stream;
    if (!PyUnicode_Check(source) && PyObject_CheckBuffer(source)) {
        stream = std::make_unique<ValueStream>(source);
    } else {
        if (!PyUnicode_Check(source) && !PyObject_HasAttrString(source, "__fspath__")) {
            PyErr_Format(PyExc_TypeError, "unpack_iter() takes bytes-like data or a path, not %.200s",
                         Py_TYPE(source)->tp_name);
            throw_python_error();
        }
        const PyRef fspath = checked(PyOS_FSPath(source));
        const PyRef encoded = PyUnicode_Check(fspath.get()) ? checked(PyUnicode_EncodeFSDefault(fspath.get()))
                                                            : PyRef::borrow(fspath.get());
        stream = std::make_unique<ValueStream>(
            std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))));
    }
    auto* self = PyObject_New(StreamObject, stream_type_object);
    if (self == nullptr) throw_python_error();
    self->stream = stream.release();
    self->running = false;
    return PyRef::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace

}  // namespace Velm::PyTools
