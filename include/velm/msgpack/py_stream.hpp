// Streams of MessagePack values: unpack_iter over bytes-like data, a file or
// a file-like object, and Unpacker, which also takes bytes as they arrive
// (feed). Both are one ValueStream: a value is decoded once it is complete, so
// hooks see each value once, however the bytes were cut.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velm/byte_buffer.hpp"
#include "velm/file_io/stream.hpp"
#include "velm/msgpack/decoder.hpp"
#include "velm/msgpack/py_codec.hpp"
#include "velm/msgpack/py_typed.hpp"
#include "velm/py_tools/buffer_view.hpp"
#include "velm/py_tools/py_files.hpp"
#include "velm/py_tools/py_ref.hpp"

namespace Velm::MsgPack {

using namespace PyTools;

namespace {

// How much of a file is read at a time by unpack_iter.
inline constexpr std::size_t STREAM_CHUNK = std::size_t{1} << 20;
// Unpacker's defaults: msgpack's bound for the bytes kept, and the size of a read.
inline constexpr std::size_t DEFAULT_MAX_BUFFER = std::size_t{100} << 20;
inline constexpr std::size_t DEFAULT_READ_SIZE = std::size_t{64} << 10;

// The hooks of a stream, and the plan of its type (empty for none), owned by it.
struct StreamHooks {
    PyRef ext_hook;
    PyRef object_hook;
    bool use_list = true;
    PyRef plan;

    DecodeOptions options() const noexcept { return {ext_hook.get(), object_hook.get(), use_list}; }

    // The value at the cursor of `in`, typed when a type was asked for.
    // `origin`: the offset of the reader's start in the whole stream, so errors name the place there.
    PyRef decode_at(ByteReader& in, std::uint64_t origin) const {
        if (plan) return unpack_typed_at(in, plan.get(), options(), origin);
        return unpack_msgpack_at(in, options(), origin);
    }
};

class ValueStream {
public:
    // Bytes-like data, decoded in place: the view keeps its buffer from changing size meanwhile.
    ValueStream(PyObject* data, StreamHooks hooks) : hooks_(std::move(hooks)) {
        view_.emplace(data);
    }

    // A file, opened and read without the interpreter lock: a FIFO may wait
    // for a writer in another thread of this process.
    ValueStream(const std::string& path, StreamHooks hooks)
        : hooks_(std::move(hooks)), read_size_(STREAM_CHUNK), max_buffer_(std::numeric_limits<std::size_t>::max()) {
        file_call([&] { file_.emplace(path); });
    }

    // A file-like object (null: bytes come through feed). Its `read1`, where it
    // has one, is asked first: a buffered file's `read(n)` waits for n bytes,
    // so a value that has arrived whole would wait for the bytes after it.
    ValueStream(PyObject* file_like, std::size_t read_size, std::size_t max_buffer, StreamHooks hooks)
        : hooks_(std::move(hooks)), read_size_(read_size), max_buffer_(max_buffer) {
        if (file_like == nullptr) return;
        read_ = checked(PyObject_GetAttrString(file_like, "read"));
        PyObject* read1 = nullptr;
        if (PyObject_GetOptionalAttrString(file_like, "read1", &read1) < 0) throw_python_error();
        read1_ = PyRef::steal(read1);
        if (read1_) (void)unsupported_operation();  // found now, with no error in flight
    }

    ValueStream(const ValueStream&) = delete;
    ValueStream& operator=(const ValueStream&) = delete;
    ~ValueStream() { close(); }

    // The next complete value, or an empty reference: at the end, or (fed
    // bytes, a reader that has nothing yet) until more bytes arrive. After an
    // error the stream holds nothing any more.
    PyRef next() {
        if (done_) return {};
        try {
            if (view_) {
                PyRef value = next_in_memory();
                if (!value) close();
                return value;
            }
            PyRef value = next_buffered();
            if (!value && eof_) close();
            return value;
        } catch (...) {
            failed_ = true;
            close();
            throw;
        }
    }

    bool fed() const noexcept { return !view_ && !file_ && !read_; }
    bool failed() const noexcept { return failed_; }
    std::uint64_t tell() const noexcept { return view_ ? pos_ : consumed_; }

    // Appends bytes that arrived; the bytes kept may not pass max_buffer_size.
    void feed(PyObject* data) {
        const BufferView view(data);
        const std::size_t unread = window_.size() - begin_;
        if (view.size() > max_buffer_ - std::min(unread, max_buffer_)) {
            refuse("Unpacker.feed(): " + std::to_string(view.size()) + " more bytes would pass max_buffer_size (" +
                   std::to_string(max_buffer_) + " bytes, " + std::to_string(unread) + " held)");
        }
        append(view.data(), view.size());
    }

    // The objects the stream holds, for the collector.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(hooks_.ext_hook.get());
        Py_VISIT(hooks_.object_hook.get());
        Py_VISIT(hooks_.plan.get());
        Py_VISIT(read_.get());
        Py_VISIT(read1_.get());
        if (view_) Py_VISIT(view_->owner());
        return 0;
    }

private:
    // Input past the bound the caller set is input the reader refuses.
    [[noreturn]] [[gnu::cold]] static void refuse(const std::string& message) {
        raise_data_error(ErrorClasses::of(Direction::decode, PyExc_ValueError), message, message);
    }

    PyRef next_in_memory() {
        const std::uint8_t* base = view_->data();
        const std::size_t size = view_->size();
        if (pos_ == size) return {};
        ByteReader in(base + pos_, base + size);
        PyRef value = hooks_.decode_at(in, pos_);
        pos_ = static_cast<std::size_t>(in.position() - base);
        return value;
    }

    // The scan finds where the value ends as bytes arrive; it is decoded only
    // once it is all there. A value cut off at the end of the input is
    // decoded as it is, for the decoder's error. So is one whose length
    // reaches past the end of a file, at once: nothing is read or kept ahead
    // of the bytes a length claims.
    PyRef next_buffered() {
        for (;;) {
            const std::uint8_t* begin = window_.data() + begin_;
            const std::uint8_t* end = window_.data() + window_.size();
            const MsgPack::ValueScan::State state = scan_.scan(begin, end);
            if (state == MsgPack::ValueScan::State::Complete) return take(scan_.size());
            if (state == MsgPack::ValueScan::State::Invalid) return take(window_.size() - begin_);
            const std::size_t unread = window_.size() - begin_;
            if (scan_.needed() > max_buffer_) {
                refuse("a MessagePack value of " + std::to_string(scan_.needed()) +
                       " bytes or more passes max_buffer_size (" + std::to_string(max_buffer_) + " bytes)");
            }
            if (eof_) return unread == 0 ? PyRef() : take(unread);
            std::uint64_t left = 0;
            if (unread != 0 && file_ && file_->left(left) && scan_.needed() - unread > left) return take(unread);
            if (!read_more()) return {};
        }
    }

    // Decodes the value at the front of the unread bytes, `size` of them, and drops them.
    PyRef take(std::size_t size) {
        const std::uint8_t* begin = window_.data() + begin_;
        ByteReader in(begin, begin + size);
        PyRef value = hooks_.decode_at(in, consumed_);
        const auto used = static_cast<std::size_t>(in.position() - begin);
        begin_ += used;
        consumed_ += used;
        scan_.reset();
        fit_window();
        return value;
    }

    // Memory follows the bytes held: once a large value is taken, the window
    // shrinks to the bytes still unread (kept within twice them, or a few
    // reads' worth), wherever the bytes were cut. Each shrink at least halves it, so
    // bytes are moved no more than a bounded number of times.
    void fit_window() {
        const std::size_t unread = window_.size() - begin_;
        if (unread == 0) {
            begin_ = 0;
            window_.clear();
        }
        if (window_.capacity() <= std::max({2 * unread, 4 * read_size_, std::size_t{1} << 20})) return;
        std::memmove(window_.data(), window_.data() + begin_, unread);
        window_.resize(unread);
        begin_ = 0;
        window_.shrink_to_fit();
    }

    // Reads once from the file or the file-like object; false when there is
    // nothing to read now (fed bytes, a reader that returned None).
    bool read_more() {
        if (file_) {
            make_room();
            const std::size_t old = window_.size();
            window_.resize(old + read_size_);
            std::size_t got = 0;
            try {
                got = file_call([&] { return file_->read_some(window_.data() + old, read_size_); });
            } catch (...) {
                window_.resize(old);
                throw;
            }
            window_.resize(old + got);
            if (got == 0) eof_ = true;
            return true;
        }
        if (!read_) return false;
        const PyRef size = checked(PyLong_FromSize_t(read_size_));
        if (read1_ && read_some(size.get())) return true;
        // No bytes from read1 (its answer both at the end and, non-blocking,
        // for none yet): read tells which.
        const PyRef chunk = callback_result(PyObject_CallOneArg(read_.get(), size.get()), "read()");
        if (chunk.get() == Py_None) return false;
        const BufferView view(chunk.get());
        if (view.size() == 0) {
            eof_ = true;
        } else {
            append(view.data(), view.size());
        }
        return true;
    }

    // Takes what read1 gives; false when it gives nothing. A file whose read1
    // is not supported (io.BufferedIOBase's own) is read with read from then on.
    bool read_some(PyObject* size) {
        PyObject* got = PyObject_CallOneArg(read1_.get(), size);
        if (got == nullptr && PyErr_ExceptionMatches(unsupported_operation())) {
            PyErr_Clear();
            read1_ = PyRef();
            return false;
        }
        const PyRef chunk = callback_result(got, "read1()");
        if (chunk.get() == Py_None) return false;
        const BufferView view(chunk.get());
        if (view.size() == 0) return false;
        append(view.data(), view.size());
        return true;
    }

    static PyObject* unsupported_operation() {
        static PyObject* const type = [] {
            const PyRef io = checked(PyImport_ImportModule("io"));
            return checked(PyObject_GetAttrString(io.get(), "UnsupportedOperation")).release();
        }();
        return type;
    }

    void append(const std::uint8_t* p, std::size_t n) {
        make_room();
        window_.insert(window_.end(), p, p + n);
    }

    // Moves the unread bytes to the front once as many were taken: each byte
    // moves a bounded number of times however it arrives.
    void make_room() {
        const std::size_t unread = window_.size() - begin_;
        if (begin_ == 0 || begin_ < unread) return;
        std::memmove(window_.data(), window_.data() + begin_, unread);
        window_.resize(unread);
        begin_ = 0;
    }

    void close() noexcept {
        done_ = true;
        view_.reset();
        file_.reset();
        read_ = PyRef();
        read1_ = PyRef();
        std::vector<std::uint8_t>().swap(window_);
        begin_ = 0;
    }

    StreamHooks hooks_;

    std::optional<BufferView> view_;
    std::size_t pos_ = 0;  // in the view

    std::optional<FileIO::InputFile> file_;
    PyRef read_;
    PyRef read1_;
    std::size_t read_size_ = DEFAULT_READ_SIZE;
    std::size_t max_buffer_ = DEFAULT_MAX_BUFFER;
    std::vector<std::uint8_t> window_;  // bytes read or fed and not taken yet, from begin_ on
    std::size_t begin_ = 0;
    MsgPack::ValueScan scan_;
    std::uint64_t consumed_ = 0;
    bool eof_ = false;

    bool done_ = false;
    bool failed_ = false;
};

// ---- the Python types --------------------------------------------------------------

struct StreamObject {
    PyObject_HEAD
    ValueStream* stream;
    bool running;  // in a call that reads or decodes: Python code run meanwhile must not re-enter
    unsigned long running_thread;  // the thread of that call
    bool strict;   // Unpacker: refuses any use after an error, as msgpack's does
};

// Made once by ready_stream_types and kept for the life of the process.
inline PyTypeObject* stream_type_object = nullptr;
inline PyTypeObject* unpacker_type_object = nullptr;

namespace stream_slots {

inline int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const ValueStream* stream = reinterpret_cast<StreamObject*>(self)->stream;
    return stream != nullptr ? stream->traverse(visit, arg) : 0;
}

inline int clear(PyObject* self) {
    auto* s = reinterpret_cast<StreamObject*>(self);
    if (!s->running) {
        delete s->stream;
        s->stream = nullptr;
    }
    return 0;
}

inline void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    delete reinterpret_cast<StreamObject*>(self)->stream;
    PyObject_GC_Del(self);
    Py_DECREF(type);  // each instance holds its heap type
}

// Runs `op` on the stream of `self`, refusing a call from within one and,
// for an Unpacker, any use after an error.
template <class Op>
PyObject* guarded(PyObject* self, Op&& op) noexcept {
    auto* s = reinterpret_cast<StreamObject*>(self);
    const char* name = s->strict ? "Unpacker" : "unpack_iter";
    if (s->running) {
        if (s->running_thread != PyThread_get_thread_ident()) {
            PyErr_Format(PyExc_ValueError, "%s: in use by another thread (share one only under a lock)", name);
        } else {
            PyErr_Format(PyExc_ValueError, "%s: already running (called from a hook or a read())", name);
        }
        return nullptr;
    }
    if (s->strict && (s->stream == nullptr || s->stream->failed())) {
        PyErr_Format(PyExc_ValueError, "%s: unusable after an error", name);
        return nullptr;
    }
    if (s->stream == nullptr) return nullptr;  // cleared by the collector: at its end
    s->running = true;
    s->running_thread = PyThread_get_thread_ident();
    PyObject* result = nullptr;
    try {
        result = op(*s->stream);
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
    }
    s->running = false;
    return result;
}

inline PyObject* next(PyObject* self) {
    return guarded(self, [](ValueStream& stream) { return stream.next().release(); });
}

inline PyObject* feed(PyObject* self, PyObject* data) {
    return guarded(self, [data](ValueStream& stream) -> PyObject* {
        if (!stream.fed()) {
            PyErr_SetString(PyExc_ValueError, "Unpacker.feed(): this Unpacker reads from its file_like");
            throw_python_error();
        }
        stream.feed(data);
        Py_RETURN_NONE;
    });
}

inline PyObject* tell(PyObject* self, PyObject*) {
    const ValueStream* stream = reinterpret_cast<StreamObject*>(self)->stream;
    return PyLong_FromUnsignedLongLong(stream != nullptr ? stream->tell() : 0);
}

inline PyType_Slot iterator_slots[] = {
    {Py_tp_doc, const_cast<char*>("The values of a concatenation of MessagePack values, one at a time.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(next)},
    {0, nullptr},
};

inline PyType_Spec iterator_spec = {
    "codec_tarn.msgpack_ext.UnpackIterator", sizeof(StreamObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    iterator_slots};

}  // namespace stream_slots

// A stream object of `type` over `stream`.
inline PyRef make_stream_object(PyTypeObject* type, std::unique_ptr<ValueStream> stream, bool strict) {
    auto* self = PyObject_GC_New(StreamObject, type);
    if (self == nullptr) throw_python_error();
    self->stream = stream.release();
    self->running = false;
    self->running_thread = 0;
    self->strict = strict;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return PyRef::steal(reinterpret_cast<PyObject*>(self));
}

// Hooks as given: None or callables.
inline StreamHooks stream_hooks(PyObject* ext_hook, PyObject* object_hook, bool use_list, PyObject* type = nullptr,
                                PyObject* rename = nullptr, bool forbid_unknown_fields = false) {
    const auto hook = [](PyObject* h, const char* name) {
        if (h == nullptr || h == Py_None) return PyRef();
        if (!PyCallable_Check(h)) {
            PyErr_Format(PyExc_TypeError, "%s must be callable or None, not %.200s", name, Py_TYPE(h)->tp_name);
            throw_python_error();
        }
        return PyRef::borrow(h);
    };
    return {hook(ext_hook, "ext_hook"), hook(object_hook, "object_hook"), use_list,
            PyTools::typed::plan_for(type, rename, forbid_unknown_fields)};
}

// ---- Unpacker ----------------------------------------------------------------------

namespace unpacker_slots {

inline PyObject* new_(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static const char* names[] = {"",         "read_size", "max_buffer_size",       "ext_hook", "object_hook",
                                  "use_list", "type",      "rename", "forbid_unknown_fields", nullptr};
    PyObject* file_like = Py_None;
    Py_ssize_t read_size = -1;
    Py_ssize_t max_buffer = static_cast<Py_ssize_t>(DEFAULT_MAX_BUFFER);
    PyObject* ext_hook = Py_None;
    PyObject* object_hook = Py_None;
    PyObject* use_list_arg = Py_True;
    PyObject* type_ = Py_None;
    PyObject* rename = Py_None;
    int forbid_unknown_fields = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$nnOOOOOp:Unpacker", const_cast<char**>(names), &file_like,
                                     &read_size, &max_buffer, &ext_hook, &object_hook, &use_list_arg, &type_, &rename,
                                     &forbid_unknown_fields)) {
        return nullptr;
    }
    // As the functions take it: a bool, None, or a number with a truth value.
    const PyNumberMethods* number = Py_TYPE(use_list_arg)->tp_as_number;
    if (!PyBool_Check(use_list_arg) && use_list_arg != Py_None && (number == nullptr || number->nb_bool == nullptr)) {
        PyErr_Format(PyExc_TypeError, "use_list must be a bool, not %.200s", Py_TYPE(use_list_arg)->tp_name);
        return nullptr;
    }
    const int use_list = PyObject_IsTrue(use_list_arg);
    if (use_list < 0) return nullptr;
    if (max_buffer <= 0) {
        PyErr_Format(PyExc_ValueError, "max_buffer_size must be positive, not %zd", max_buffer);
        return nullptr;
    }
    if (read_size == -1) read_size = std::min(static_cast<Py_ssize_t>(DEFAULT_READ_SIZE), max_buffer);
    if (read_size <= 0 || read_size > max_buffer) {
        PyErr_Format(PyExc_ValueError, "read_size must be from 1 to max_buffer_size (%zd), not %zd", max_buffer,
                     read_size);
        return nullptr;
    }
    try {
        StreamHooks hooks = stream_hooks(ext_hook, object_hook, use_list != 0, type_, rename, forbid_unknown_fields != 0);
        if (file_like != Py_None) PyTools::check_not_text(file_like, "rb");
        auto stream = std::make_unique<ValueStream>(file_like != Py_None ? file_like : nullptr,
                                                    static_cast<std::size_t>(read_size),
                                                    static_cast<std::size_t>(max_buffer), std::move(hooks));
        return make_stream_object(type, std::move(stream), true).release();
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
    }
    return nullptr;
}

inline PyMethodDef methods[] = {
    {"feed", stream_slots::feed, METH_O,
     "feed($self, data, /)\n--\n\nAppend bytes that arrived (any bytes-like data); iterate to get the values now complete."},
    {"tell", stream_slots::tell, METH_NOARGS,
     "tell($self, /)\n--\n\nThe number of bytes taken by the values given so far."},
    {nullptr, nullptr, 0, nullptr},
};

inline PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Unpacker(file_like=None, /, *, read_size=65536, max_buffer_size=104857600, ext_hook=None, "
                       "object_hook=None, use_list=True, type=None, rename=None, forbid_unknown_fields=False)\n--\n\n"
                       "MessagePack values from bytes as they arrive.")},
    {Py_tp_new, reinterpret_cast<void*>(new_)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_slots::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(stream_slots::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_slots::clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(stream_slots::next)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

inline PyType_Spec spec = {"codec_tarn.msgpack_ext.Unpacker", sizeof(StreamObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, slots};

}  // namespace unpacker_slots

// Makes the stream types and adds Unpacker to `module`.
inline void add_stream_types(PyObject* module) {
    if (stream_type_object == nullptr) {
        stream_type_object = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&stream_slots::iterator_spec));
        if (stream_type_object == nullptr) throw_python_error();
    }
    if (unpacker_type_object == nullptr) {
        unpacker_type_object = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&unpacker_slots::spec));
        if (unpacker_type_object == nullptr) throw_python_error();
    }
    if (PyModule_AddObjectRef(module, "Unpacker", reinterpret_cast<PyObject*>(unpacker_type_object)) != 0) {
        throw_python_error();
    }
}

// An iterator over the values in `source`: bytes-like data, a path (str or
// os.PathLike) to a file, or a file-like object (with read(n)).
inline PyRef unpack_iter(PyObject* source, StreamHooks hooks) {
    std::unique_ptr<ValueStream> stream;
    if (!PyUnicode_Check(source) && PyObject_CheckBuffer(source)) {
        stream = std::make_unique<ValueStream>(source, std::move(hooks));
    } else if (PyUnicode_Check(source) || PyObject_HasAttrString(source, "__fspath__")) {
        const PyRef fspath = checked(PyOS_FSPath(source));
        const PyRef encoded = PyUnicode_Check(fspath.get()) ? checked(PyUnicode_EncodeFSDefault(fspath.get()))
                                                            : PyRef::borrow(fspath.get());
        stream = std::make_unique<ValueStream>(
            std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))),
            std::move(hooks));
    } else if (PyObject_HasAttrString(source, "read")) {
        PyTools::check_not_text(source, "rb");
        stream = std::make_unique<ValueStream>(source, DEFAULT_READ_SIZE,
                                               std::numeric_limits<std::size_t>::max(), std::move(hooks));
    } else {
        PyErr_Format(PyExc_TypeError, "unpack_iter() takes bytes-like data, a path or a file-like object, not %.200s",
                     Py_TYPE(source)->tp_name);
        throw_python_error();
    }
    return make_stream_object(stream_type_object, std::move(stream), false);
}

}  // namespace

}  // namespace Velm::MsgPack
