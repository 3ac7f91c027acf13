// codec_tarn.toml_ext: Python objects to TOML text.
#include <pybind11/pybind11.h>

#include <string>

#include "velm/file_io/ops.hpp"
#include "velm/py_tools/py_files.hpp"
#include "velm/toml/py_codec.hpp"

namespace py = pybind11;

namespace {

py::str dumps(const py::object& obj) {
    return py::reinterpret_steal<py::str>(Velm::PyTools::toml_dumps(obj.ptr()).release());
}

// The text is made before the file is opened: an object that cannot be written leaves the file untouched.
void dump(const py::object& obj, const Velm::PyTools::FsPath& filepath) {
    Velm::PyTools::KeptText text;
    Velm::PyTools::render_toml(text.get(), obj.ptr());
    Velm::PyTools::file_call([&] { Velm::FileIO::write(filepath.bytes, text.get().view()); });
}

}  // namespace

PYBIND11_MODULE(toml_ext, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Fast TOML reader and writer implemented in C++";
    m.def("dumps", &dumps, py::arg("obj"), "Serialize a Python dict to a TOML string.");
    m.def("dump", &dump, py::arg("obj"), py::arg("filepath"), "Serialize a Python dict and write to a file.");
}
