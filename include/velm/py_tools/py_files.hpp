// File paths and file errors at the Python boundary: a path argument is any
// str, bytes or os.PathLike, turned into the bytes the system sees the way
// os.fsencode does; file operations run without the interpreter lock (a FIFO
// may wait for a reader in another thread) and report their failures with the
// path decoded back as os.fsdecode would.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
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

}  // namespace

}  // namespace Velm::PyTools

namespace pybind11::detail {

template <>
struct type_caster<Velm::PyTools::FsPath> {
    PYBIND11_TYPE_CASTER(Velm::PyTools::FsPath, const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]"));

    bool load(handle src, bool /*convert*/) {
        // os.fspath's TypeError says what a path may be; it beats "incompatible function arguments".
        using Velm::PyTools::checked;
        Velm::PyTools::PyRef path = checked(PyOS_FSPath(src.ptr()));
        const Velm::PyTools::PyRef bytes =
            PyBytes_Check(path.get()) ? std::move(path) : checked(PyUnicode_EncodeFSDefault(path.get()));
        value.bytes.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
        return true;
    }
};

}  // namespace pybind11::detail
