// codec_tarn._tree_paths: the value-tree roads of the codecs (the bridge to a
// format's value tree, and that format's tree encoder or decoder), for tests
// that hold the straight paths of the public modules to them. Built only with
// CODEC_TARN_BUILD_TREE_PATHS; never part of a release. One section per codec.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "py_convert.hpp"
#include "value_traits.hpp"
#include "velm/msgpack/packer.hpp"
#include "velm/msgpack/unpacker.hpp"
#include "velm/msgpack/value.hpp"
#include "velm/nix/reader.hpp"
#include "velm/nix/writer.hpp"
#include "velm/py_tools/py_errors.hpp"
#include "velm/toml/writer.hpp"

namespace py = pybind11;
using Velm::PyTools::decoding;
using Velm::PyTools::encoding;

namespace {

// ---- MessagePack: the bridge with Packer and Unpacker ---------------------------

namespace msgpack_tree {

using Velm::MsgPack::MsgPackValue;

py::bytes pack(const py::object& obj) {
    return encoding([&] {
        Velm::MsgPack::Packer packer;
        packer.pack(Velm::PyTools::from_py<MsgPackValue>(obj));
        return py::bytes(reinterpret_cast<const char*>(packer.data()), packer.size());
    });
}

// The unpacker, with its copy of the input, is gone before the tree is converted.
py::object unpack(const py::bytes& data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    return decoding([&] {
        const MsgPackValue tree = Velm::MsgPack::Unpacker(bytes, size).unpack();
        return Velm::PyTools::to_py(tree);
    });
}

void add(py::module_& m) {
    m.def("msgpack_pack", &pack, py::arg("obj"), py::pos_only(), "msgpack_ext.pack through the value tree.");
    m.def("msgpack_unpack", &unpack, py::arg("data"), py::pos_only(), "msgpack_ext.unpack through the value tree.");
}

}  // namespace msgpack_tree

// ---- Nix: the Reader with to_py, from_py with the Writer, and the bare parse ------

namespace nix_tree {

using Velm::Nix::NixValue;

// Made on first use: importing the module needs no grammar.
Velm::Nix::Reader& reader() {
    static Velm::Nix::Reader instance(4096);
    return instance;
}

py::object loads(std::string_view source) {
    const Velm::PyTools::Document document{source};
    return decoding(
        [&] {
            const NixValue value = reader().parse(source);
            return Velm::PyTools::to_py(value);
        },
        &document);
}

py::str dumps(const py::object& obj, std::size_t indent, bool sort_keys, bool inline_lists, bool inline_arrays,
              std::size_t max_inline) {
    return encoding([&] {
        Velm::Nix::Arena arena(4096);
        const NixValue value = Velm::PyTools::from_py<NixValue>(obj, arena);
        const std::string text =
            Velm::Nix::Writer(Velm::Nix::WriterConfig{indent, sort_keys, inline_lists, inline_arrays, max_inline})
                .write(value);
        return py::str(text);
    });
}

// The runtime's parse alone, no limits and no walk: the floor under any
// reader built on it, for benchmarks.
bool parse(std::string_view source) { return !reader().parser().parseString(source).hasError(); }

void add(py::module_& m) {
    m.def("nix_loads", &loads, py::arg("source"), "nix_ext.loads through the value tree.");
    m.def("nix_dumps", &dumps, py::arg("obj"), py::arg("indent") = 2, py::arg("sort_keys") = false,
          py::arg("inline_lists") = true, py::arg("inline_arrays") = true, py::arg("max_inline") = 8,
          "nix_ext.dumps through the value tree.");
    m.def("nix_parse", &parse, py::arg("source"), "The bare tree-sitter parse; True when the text has no error.");
}

}  // namespace nix_tree

// ---- TOML: from_py with the Writer ----------------------------------------------

namespace toml_tree {

py::str dumps(const py::object& obj) {
    Velm::TextBuffer text;
    encoding([&] {
        Velm::Toml::Arena arena(4096);
        const Velm::Toml::TomlValue value = Velm::PyTools::from_py<Velm::Toml::TomlValue>(obj, arena);
        Velm::Toml::Writer::render(text, value);
    });
    PyObject* result = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

void add(py::module_& m) {
    m.def("toml_dumps", &dumps, py::arg("obj"), "toml_ext.dumps through the value tree.");
}

}  // namespace toml_tree

}  // namespace

PYBIND11_MODULE(_tree_paths, m, py::multiple_interpreters::not_supported()) {
    Velm::PyTools::translate_exceptions_here();
    m.doc() = "Test-only entry points through the codecs' value trees.";
    Velm::PyTools::ErrorClasses::load();
    msgpack_tree::add(m);
    nix_tree::add(m);
    toml_tree::add(m);
}
