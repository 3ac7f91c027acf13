// codec_tarn._file_io: the modules' file writing for the converter, so that
// both replace files by the same rules. Failures are OSError, as in os.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <string_view>

#include "velm/file_io/ops.hpp"
#include "velm/py_tools/py_files.hpp"
#include "velm/py_tools/py_errors.hpp"

namespace py = pybind11;

namespace {

// Decoding comes before errno is set because Python calls may change errno, and
// PyErr_SetFromErrnoWithFilenameObject reads it. That value also picks the OSError subclass:
// ENOENT raises FileNotFoundError.
[[noreturn]] void raise_os_error(int code, const Velm::PyTools::FsPath& path) {
    const Velm::PyTools::PyRef name = Velm::PyTools::checked(
        PyUnicode_DecodeFSDefaultAndSize(path.bytes.data(), static_cast<Py_ssize_t>(path.bytes.size())));
    errno = code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
    throw py::error_already_set();
}

void write_file(const Velm::PyTools::FsPath& path, const py::bytes& data) {
    // Borrows the buffer of the bytes object without copying; the object is immutable and outlives
    // the unlocked block.
    const std::string_view bytes(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
    Velm::PyTools::SignalCheck signals;
    // Carries a failure out of the block below, since a Python exception may be set only with the
    // GIL held; 0 means the write succeeded.
    int code = 0;
    {
        const py::gil_scoped_release unlocked;
        try {
            Velm::FileIO::write(path.bytes, bytes);
        } catch (const Velm::FileIO::OpenError& e) {
            code = e.code();
        } catch (const Velm::FileIO::IoError& e) {
            code = e.code();
        }
    }
    if (code != 0) {
        // Runs before the OSError is built, so an exception thrown here takes its place.
        signals.rethrow();
        raise_os_error(code, path);
    }
}

}  // namespace

PYBIND11_MODULE(_file_io, m, py::multiple_interpreters::not_supported()) {
    Velm::PyTools::translate_exceptions_here();
    m.doc() = "File writing shared by the codec modules and the converter";
    m.def("write", &write_file, py::arg("path"), py::arg("data"),
          "Replace the file at path with data, or write in place where it is not a regular file.");
}
