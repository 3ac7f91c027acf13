// File paths, file objects and file errors at the Python boundary: a path
// argument is any str, bytes or os.PathLike, turned into the bytes the system
// sees the way os.fsencode does; file operations run without the interpreter
// lock (a FIFO may wait for a reader in another thread) and report their
// failures with the path decoded back as os.fsdecode would. Every load and
// dump also takes a binary file object, as Python's own codecs do: read()
// once to its end, or write(bytes).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "velm/file_io/ops.hpp"
#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

namespace py = pybind11;

// A path argument: the bytes handed to the system.
struct FsPath {
    std::string bytes;
};

namespace {

// Raises `type` with `message`, whose path part may be any bytes.
[[noreturn]] inline void raise_fs_message(PyObject* type, const char* message) {
    const PyRef text = checked(PyUnicode_DecodeFSDefault(message));
    PyErr_SetObject(type, text.get());
    throw py::error_already_set();
}

// The exception a signal handler raised while this thread waited on a file.
inline thread_local PyObject* t_interrupted = nullptr;

// Runs the interpreter's signal handlers (in the main thread: Ctrl-C) when a
// wait is interrupted; a handler that raises ends the wait.
inline bool check_signals() noexcept {
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool go_on = PyErr_CheckSignals() == 0;
    if (!go_on) t_interrupted = PyErr_GetRaisedException();
    PyGILState_Release(state);
    return go_on;
}

// Sets the check for the calls of one thread, and takes back what it caught.
class SignalCheck {
public:
    SignalCheck() noexcept : previous_(FileIO::interrupt_check) { FileIO::interrupt_check = &check_signals; }
    SignalCheck(const SignalCheck&) = delete;
    SignalCheck& operator=(const SignalCheck&) = delete;
    ~SignalCheck() {
        FileIO::interrupt_check = previous_;
        Py_CLEAR(t_interrupted);
    }
    // Raises the exception a handler raised, if any.
    void rethrow() {
        if (t_interrupted == nullptr) return;
        PyErr_SetRaisedException(std::exchange(t_interrupted, nullptr));
        throw py::error_already_set();
    }

private:
    FileIO::InterruptCheck previous_;
};

// Runs the file operation `op` without the interpreter lock. Its open
// failures become ValueError, its read and write failures (and those of
// std::filesystem) RuntimeError; a signal handler's exception (Ctrl-C while
// waiting for a FIFO's reader) passes through.
template <class Op>
decltype(auto) file_call(Op&& op) {
    SignalCheck signals;
    try {
        const py::gil_scoped_release unlocked;
        return std::forward<Op>(op)();
    } catch (const FileIO::OpenError& e) {
        signals.rethrow();
        raise_fs_message(PyExc_ValueError, e.what());
    } catch (const FileIO::IoError& e) {
        signals.rethrow();
        raise_fs_message(PyExc_RuntimeError, e.what());
    } catch (const std::system_error& e) {
        raise_fs_message(PyExc_RuntimeError, e.what());
    }
}

inline bool is_path_like(PyObject* file) {
    return PyUnicode_Check(file) || PyBytes_Check(file) || PyObject_HasAttrString(file, "__fspath__");
}

// The path an argument names, as the system sees it; os.fspath's own errors
// (its TypeError says what a path may be) pass through.
inline FsPath fs_path(PyObject* file) {
    PyRef path = checked(PyOS_FSPath(file));
    const PyRef bytes = PyBytes_Check(path.get()) ? std::move(path) : checked(PyUnicode_EncodeFSDefault(path.get()));
    return {std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())))};
}

// A text-mode file would take or give str: the codecs work on bytes, so it is
// refused, before anything is read or written, with what to do instead.
[[noreturn]] [[gnu::cold]] inline void refuse_text_file(const char* mode) {
    PyErr_Format(PyExc_TypeError, "File must be opened in binary mode ('%s'), not text mode", mode);
    throw_python_error();
}

// Whether `file` is an instance of io's class `name` (the module and class live as long as the process).
inline bool is_io(PyObject* file, const char* name) {
    const PyRef io = checked(PyImport_ImportModule("io"));
    const PyRef cls = checked(PyObject_GetAttrString(io.get(), name));
    const int is = PyObject_IsInstance(file, cls.get());
    if (is < 0) throw_python_error();
    return is == 1;
}

inline void check_not_text(PyObject* file, const char* mode) {
    if (is_io(file, "TextIOBase")) refuse_text_file(mode);
}

// The object's `method`, or null when it has none.
inline PyRef method(PyObject* file, const char* name) {
    PyObject* m = nullptr;
    if (PyObject_GetOptionalAttrString(file, name, &m) < 0) throw_python_error();
    return PyRef::steal(m);
}

// Where a document is read from: a path, or a binary file object.
class InputFile {
public:
    explicit InputFile(PyObject* file) {
        if (!is_path_like(file)) {
            read_ = method(file, "read");
            if (read_) {
                check_not_text(file, "rb");
                return;
            }
        }
        path_ = fs_path(file);
    }

    // The whole document, NUL-terminated after its end: the file's bytes, or
    // the bytes object read() returned, kept as it is (any other bytes-like
    // result is copied once into bytes).
    class Bytes {
    public:
        std::string_view view() const noexcept {
            if (!returned_) return owned_;
            return {PyBytes_AS_STRING(returned_.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(returned_.get()))};
        }
        // The returned bytes object, or null for a path's file.
        PyObject* bytes_object() const noexcept { return returned_.get(); }

    private:
        friend class InputFile;
        std::string owned_;
        PyRef returned_;
    };

    Bytes read() const {
        Bytes out;
        if (!read_) {
            out.owned_ = file_call([&] { return FileIO::read(pathlib::Path(path_.bytes)); });
            return out;
        }
        PyRef got = checked(PyObject_CallNoArgs(read_.get()));
        if (PyUnicode_Check(got.get())) refuse_text_file("rb");
        if (got.get() == Py_None) {
            // A non-blocking file with nothing ready: no document to read yet.
            PyErr_SetString(PyExc_BlockingIOError, "read() returned None: the file has no data ready");
            throw_python_error();
        }
        out.returned_ = PyBytes_Check(got.get()) ? std::move(got) : checked(PyBytes_FromObject(got.get()));
        return out;
    }

private:
    FsPath path_;
    PyRef read_;
};

// Where a document is written: a path (replaced whole, atomically where it is
// a regular file), or a binary file object (written where it stands, which
// cannot be atomic).
class OutputFile {
public:
    explicit OutputFile(PyObject* file) {
        if (!is_path_like(file)) {
            write_ = method(file, "write");
            if (write_) {
                check_not_text(file, "wb");
                raw_ = is_io(file, "RawIOBase");
                return;
            }
        }
        path_ = fs_path(file);
    }

    bool is_path() const noexcept { return !write_; }
    const std::string& path() const noexcept { return path_.bytes; }

    // Writes `bytes`: to the path by `to_path(path, bytes)` without the
    // interpreter lock, or through write() until it has taken them all: a raw
    // file may take fewer than given, or none (None) when it is non-blocking;
    // any other write() that returns no count took all, as json.dump assumes.
    template <class ToPath>
    void write(std::string_view bytes, ToPath&& to_path) const {
        if (!write_) {
            file_call([&] { std::forward<ToPath>(to_path)(path_.bytes, bytes); });
            return;
        }
        const PyRef data = checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
        PyRef chunk = PyRef::borrow(data.get());
        Py_ssize_t left = PyBytes_GET_SIZE(data.get());
        // Called even for no bytes, so that a closed file says so.
        for (;;) {
            const PyRef took = checked(PyObject_CallOneArg(write_.get(), chunk.get()));
            if (took.get() == Py_None && raw_ && left > 0) {
                PyErr_Format(PyExc_BlockingIOError, "write() took none of %zd bytes: the file is not ready", left);
                throw_python_error();
            }
            if (!PyLong_Check(took.get())) return;
            const Py_ssize_t n = PyLong_AsSsize_t(took.get());
            if (n == -1 && PyErr_Occurred()) throw_python_error();
            if (n == left) return;
            if (n <= 0 || n > left) {
                PyErr_Format(PyExc_OSError, "write() took %zd of %zd bytes", n, left);
                throw_python_error();
            }
            left -= n;
            const PyRef whole = checked(PyMemoryView_FromObject(data.get()));
            chunk = checked(PySequence_GetSlice(whole.get(), PyBytes_GET_SIZE(data.get()) - left,
                                                PyBytes_GET_SIZE(data.get())));
        }
    }

    void write(std::string_view bytes) const {
        write(bytes, [](const std::string& p, std::string_view b) { FileIO::write(p, b); });
    }

private:
    FsPath path_;
    PyRef write_;
    bool raw_ = false;
};

}  // namespace

}  // namespace Velm::PyTools

namespace pybind11::detail {

template <>
struct type_caster<Velm::PyTools::FsPath> {
    PYBIND11_TYPE_CASTER(Velm::PyTools::FsPath, const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]"));

    bool load(handle src, bool /*convert*/) {
        // os.fspath's TypeError says what a path may be; it beats "incompatible function arguments".
        value = Velm::PyTools::fs_path(src.ptr());
        return true;
    }
};

// Casters with a constructor from the object cannot be empty: they are made
// when loaded, through a holder.
template <class File>
struct file_arg_caster {
    std::optional<File> value;
    bool load(handle src, bool /*convert*/) {
        value.emplace(src.ptr());
        return true;
    }
    template <typename T>
    using cast_op_type = const File&;
    operator const File&() const { return *value; }
};

template <>
struct type_caster<Velm::PyTools::InputFile> : file_arg_caster<Velm::PyTools::InputFile> {
    static constexpr auto name =
        const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes] | typing.BinaryIO");
};

template <>
struct type_caster<Velm::PyTools::OutputFile> : file_arg_caster<Velm::PyTools::OutputFile> {
    static constexpr auto name =
        const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes] | typing.BinaryIO");
};

}  // namespace pybind11::detail
