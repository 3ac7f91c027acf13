// codec_tarn.msgpack_ext: MessagePack packing and unpacking for Python, in
// memory and through files.
#include <pybind11/options.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ios>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velm/file_io/ops.hpp"
#include "velm/msgpack/constants.hpp"
#include "velm/msgpack/packer.hpp"
#include "velm/msgpack/py_traits.hpp"
#include "velm/msgpack/unpacker.hpp"

namespace py = pybind11;

namespace {

using Velm::MsgPackValue;
using Velm::PyTools::from_py;
using Velm::PyTools::to_py;

Velm::Packer pack_object(const py::object& obj) {
    Velm::Packer packer;
    packer.pack(from_py<MsgPackValue>(obj));
    return packer;
}

py::bytes pack(const py::object& obj) {
    const Velm::Packer packer = pack_object(obj);
    return py::bytes(reinterpret_cast<const char*>(packer.data()), packer.size());
}

// The unpacker, with its copy of the input, is gone before the tree is converted.
MsgPackValue unpack_tree(const std::uint8_t* data, std::size_t size) { return Velm::Unpacker(data, size).unpack(); }

// The bytes object is read in place: the unpacker takes its own copy anyway.
py::object unpack(const py::bytes& data) {
    const char* bytes = PyBytes_AS_STRING(data.ptr());
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    const MsgPackValue tree = unpack_tree(reinterpret_cast<const std::uint8_t*>(bytes), size);
    return to_py(tree);
}

py::object unpack_file(const std::string& filepath) {
    const MsgPackValue tree = [&] {
        const std::string data = Velm::FileIO::read(Velm::pathlib::Path(filepath));
        return unpack_tree(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }();
    return to_py(tree);
}

void pack_file(const py::object& obj, const std::string& filepath, bool touch) {
    // Refused before `touch` creates anything: the system would see the path cut at the NUL.
    if (filepath.find('\0') != std::string::npos) throw py::value_error("Cannot open file for writing: " + filepath);
    if (touch) {
        const std::filesystem::path path(filepath);
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        // Only creates the file; the open for writing below reports failures.
        std::ofstream(path, std::ios::binary | std::ios::app);
    }
    // Packed before the file is opened, so a bad object leaves an existing file untouched.
    const Velm::Packer packer = pack_object(obj);
    Velm::FileIO::write(filepath, std::string_view(reinterpret_cast<const char*>(packer.data()), packer.size()));
}

// A docstring that starts with "name(params)\n--\n\n" gives the function a
// __text_signature__ (so inspect.signature works) while __doc__ shows only the text.
std::string doc(const char* signature, const char* text) { return std::string(signature) + "\n--\n\n" + text; }

}  // namespace

PYBIND11_MODULE(msgpack_ext, m, py::multiple_interpreters::not_supported()) {
    py::options options;
    options.disable_function_signatures();

    m.doc() = "Fast MessagePack packer and unpacker implemented in C++";

    m.def("pack", &pack, py::arg("obj"), py::pos_only(),
          doc("pack(obj, /)", "Pack a Python object into MessagePack bytes.").c_str());
    m.def("unpack", &unpack, py::arg("data"), py::pos_only(),
          doc("unpack(data, /)", "Unpack MessagePack data from bytes.").c_str());
    m.def("unpack_file", &unpack_file, py::arg("filepath"), py::pos_only(),
          doc("unpack_file(filepath, /)", "Unpack MessagePack data from a file.").c_str());
    m.def("pack_file", &pack_file, py::arg("obj"), py::arg("filepath"), py::arg("touch") = false,
          doc("pack_file(obj, filepath, touch=False)", "Pack a Python object and write to a file.").c_str());
}
