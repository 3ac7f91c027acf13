// codec_tarn.nix_ext: reads Nix data text into Python objects and writes
// Python objects as formatted Nix text.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velm/file_io/ops.hpp"
#include "velm/nix/py_reader.hpp"
#include "velm/nix/py_writer.hpp"
#include "velm/nix/reader.hpp"
#include "velm/nix/writer.hpp"
#include "velm/py_tools/str_output.hpp"

namespace py = pybind11;

namespace {

using Velm::Nix::Reader;
using Velm::Nix::WriterConfig;

constexpr std::size_t ARENA_BLOCK_SIZE = 4096;

// The process-wide reader, made when the module is executed: a grammar that
// cannot be found must fail the import, not abort the process. Python calls
// use its parser and read straight into Python objects; its value tree is the
// C++ API's.
std::unique_ptr<Reader> g_reader;

py::object loads(std::string_view source) { return Velm::Nix::PyReader::read(g_reader->parser(), source); }

py::object load(const std::string& filepath) {
    const std::string text = Velm::FileIO::read(Velm::pathlib::Path(filepath));
    return Velm::Nix::PyReader::read(g_reader->parser(), text);
}

void render(const py::object& obj, Velm::PyTools::StrOutput& out, std::size_t indent, bool sort_keys,
            bool inline_lists, bool inline_arrays, std::size_t max_inline) {
    Velm::Nix::PyWriter::write(obj.ptr(), WriterConfig{indent, sort_keys, inline_lists, inline_arrays, max_inline},
                               out);
}

py::str dumps(const py::object& obj, std::size_t indent, bool sort_keys, bool inline_lists, bool inline_arrays,
              std::size_t max_inline) {
    Velm::PyTools::StrOutput out;
    render(obj, out, indent, sort_keys, inline_lists, inline_arrays, max_inline);
    return py::reinterpret_steal<py::str>(out.finish().release());
}

void dump(const py::object& obj, const std::string& filepath, std::size_t indent, bool sort_keys,
          bool inline_lists, bool inline_arrays, std::size_t max_inline) {
    // Rendered first: a conversion error leaves an existing file untouched.
    Velm::PyTools::StrOutput out;
    render(obj, out, indent, sort_keys, inline_lists, inline_arrays, max_inline);
    Velm::FileIO::write(filepath, out.view());
}

}  // namespace

PYBIND11_MODULE(nix_ext, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Fast Nix data reader and writer implemented in C++";

    if (!g_reader) {
        try {
            g_reader = std::make_unique<Reader>(ARENA_BLOCK_SIZE);
        } catch (const std::exception& e) {
            throw py::import_error(e.what());
        }
    }

    m.def("loads", &loads, py::arg("source"), "Parse a Nix string and return a Python dict.");
    m.def("load", &load, py::arg("filepath"), "Parse a Nix file and return a Python dict.");
    m.def("dumps", &dumps, py::arg("obj"), py::arg("indent") = 2, py::arg("sort_keys") = false,
          py::arg("inline_lists") = true, py::arg("inline_arrays") = true, py::arg("max_inline") = 8,
          "Serialize a Python dict to a Nix string.");
    m.def("dump", &dump, py::arg("obj"), py::arg("filepath"), py::arg("indent") = 2, py::arg("sort_keys") = false,
          py::arg("inline_lists") = true, py::arg("inline_arrays") = true, py::arg("max_inline") = 8,
          "Serialize a Python dict and write to a Nix file.");
}
