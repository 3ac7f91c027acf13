// codec_tarn.toml_ext: Python objects to TOML text.
#include <pybind11/pybind11.h>

#include <string>

#include "velm/collections/arena.hpp"
#include "velm/py_tools/py_convert.hpp"
#include "velm/py_tools/py_files.hpp"
#include "velm/toml/py_traits.hpp"
#include "velm/toml/value.hpp"
#include "velm/toml/writer.hpp"

namespace py = pybind11;

namespace {

using Velm::Toml::TomlValue;

// Each call builds its tree in its own arena, released on every path out.
constexpr std::size_t CALL_ARENA_BLOCK = 131072;

py::str dumps(const py::object& obj) {
    Velm::Toml::Arena arena(CALL_ARENA_BLOCK);
    const TomlValue value = Velm::PyTools::from_py<TomlValue>(obj, arena);
    Velm::Toml::TextBuffer text;
    Velm::Toml::Writer::render(text, value);
    PyObject* result = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

// Conversion comes first: an object that cannot be converted leaves the file untouched.
void dump(const py::object& obj, const Velm::PyTools::FsPath& filepath) {
    Velm::Toml::Arena arena(CALL_ARENA_BLOCK);
    const TomlValue value = Velm::PyTools::from_py<TomlValue>(obj, arena);
    Velm::Toml::TextBuffer text;
    Velm::Toml::Writer::render(text, value);
    Velm::PyTools::file_call([&] { Velm::FileIO::write(filepath.bytes, text.view()); });
}

}  // namespace

PYBIND11_MODULE(toml_ext, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Fast TOML reader and writer implemented in C++";
    m.def("dumps", &dumps, py::arg("obj"), "Serialize a Python dict to a TOML string.");
    m.def("dump", &dump, py::arg("obj"), py::arg("filepath"), "Serialize a Python dict and write to a file.");
}
