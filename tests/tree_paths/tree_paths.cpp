// codec_tarn._tree_paths: the value-tree roads of the codecs (the bridge to a
// format's value tree, and that format's tree encoder or decoder), for tests
// that hold the straight paths of the public modules to them. Built only with
// CODEC_TARN_BUILD_TREE_PATHS; never part of a release. One section per codec.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "velm/msgpack/constants.hpp"
#include "velm/msgpack/packer.hpp"
#include "velm/msgpack/py_traits.hpp"
#include "velm/msgpack/unpacker.hpp"
#include "velm/py_tools/py_convert.hpp"

namespace py = pybind11;

namespace {

// ---- MessagePack: the bridge with Packer and Unpacker ---------------------------

namespace msgpack_tree {

using Velm::MsgPackValue;

py::bytes pack(const py::object& obj) {
    Velm::Packer packer;
    packer.pack(Velm::PyTools::from_py<MsgPackValue>(obj));
    return py::bytes(reinterpret_cast<const char*>(packer.data()), packer.size());
}

// The unpacker, with its copy of the input, is gone before the tree is converted.
py::object unpack(const py::bytes& data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    const MsgPackValue tree = Velm::Unpacker(bytes, size).unpack();
    return Velm::PyTools::to_py(tree);
}

void add(py::module_& m) {
    m.def("msgpack_pack", &pack, py::arg("obj"), py::pos_only(), "msgpack_ext.pack through the value tree.");
    m.def("msgpack_unpack", &unpack, py::arg("data"), py::pos_only(), "msgpack_ext.unpack through the value tree.");
}

}  // namespace msgpack_tree

}  // namespace

PYBIND11_MODULE(_tree_paths, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Test-only entry points through the codecs' value trees.";
    msgpack_tree::add(m);
}
