// codec_tarn.msgpack_ext: MessagePack packing and unpacking for Python, in
// memory and through files, straight between Python objects and bytes.
#include <pybind11/options.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ios>
#include <string>
#include <string_view>

#include "velm/file_io/ops.hpp"
#include "velm/file_io/stream.hpp"
#include "velm/msgpack/py_codec.hpp"
#include "velm/msgpack/py_ext_type.hpp"
#include "velm/msgpack/py_stream.hpp"
#include "velm/msgpack/py_typed.hpp"
#include "velm/py_tools/buffer_view.hpp"
#include "velm/py_tools/bytes_output.hpp"
#include "velm/py_tools/fast_entry.hpp"
#include "velm/py_tools/py_files.hpp"
#include "velm/py_tools/py_errors.hpp"

namespace py = pybind11;

namespace {

using Velm::PyTools::BytesOutput;
using Velm::PyTools::file_call;
using Velm::PyTools::InputFile;
using Velm::PyTools::OutputFile;
using Velm::MsgPack::PackOptions;

PackOptions pack_options(const py::object& default_fn, bool naive_utc, const py::object& rename) {
    return {default_fn.is_none() ? nullptr : default_fn.ptr(), rename.ptr(), naive_utc};
}

py::bytes pack(const py::object& obj, const py::object& default_fn, bool naive_utc, const py::object& rename) {
    return py::reinterpret_steal<py::bytes>(
        Velm::MsgPack::pack_msgpack(obj.ptr(), pack_options(default_fn, naive_utc, rename)).release());
}

// The hooks and the type of an unpacking call: None or callables, msgpack's
// meaning; a type with its options, or None.
struct Reading {
    const py::object& ext_hook;
    const py::object& object_hook;
    bool use_list;
    const py::object& type;
    const py::object& rename;
    bool forbid_unknown_fields;

    Velm::MsgPack::StreamHooks hooks() const {
        return Velm::MsgPack::stream_hooks(ext_hook.ptr(), object_hook.ptr(), use_list, type.ptr(), rename.ptr(),
                                           forbid_unknown_fields);
    }
};

py::object from_bytes(const void* data, std::size_t size, const Velm::MsgPack::StreamHooks& hooks) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (hooks.plan) {
        return py::reinterpret_steal<py::object>(
            Velm::MsgPack::unpack_typed(bytes, size, hooks.plan.get(), hooks.options()).release());
    }
    return py::reinterpret_steal<py::object>(Velm::MsgPack::unpack_msgpack(bytes, size, hooks.options()).release());
}

// Any bytes-like data, decoded in place. While the view lives a bytearray
// cannot change size, so a hook may not cut it short.
py::object unpack(const py::object& data, const py::object& ext_hook, const py::object& object_hook,
                  bool use_list, const py::object& type, const py::object& rename, bool forbid_unknown_fields) {
    const Velm::MsgPack::StreamHooks h =
        Reading{ext_hook, object_hook, use_list, type, rename, forbid_unknown_fields}.hooks();
    const Velm::PyTools::BufferView view(data.ptr());
    return from_bytes(view.data(), view.size(), h);
}

py::object unpack_file(const InputFile& file, const py::object& ext_hook, const py::object& object_hook,
                       bool use_list, const py::object& type, const py::object& rename, bool forbid_unknown_fields) {
    const Velm::MsgPack::StreamHooks h =
        Reading{ext_hook, object_hook, use_list, type, rename, forbid_unknown_fields}.hooks();
    const InputFile::Bytes data = file.read();
    return from_bytes(data.view().data(), data.view().size(), h);
}

py::object unpack_iter(const py::object& source, const py::object& ext_hook, const py::object& object_hook,
                       bool use_list, const py::object& type, const py::object& rename, bool forbid_unknown_fields) {
    return py::reinterpret_steal<py::object>(
        Velm::MsgPack::unpack_iter(source.ptr(),
                                   Reading{ext_hook, object_hook, use_list, type, rename, forbid_unknown_fields}.hooks())
            .release());
}

void pack_file(const py::object& obj, const OutputFile& file, bool touch, bool append, const py::object& default_fn,
               bool naive_utc, const py::object& rename) {
    // A file object is written where it stands: there is no file to create or to append to.
    if (!file.is_path() && (touch || append)) {
        throw py::value_error("pack_file(): touch and append need a path, not a file object");
    }
    const std::string& path = file.path();
    // Refused before `touch` creates anything: the system would see the path cut at the NUL.
    if (path.find('\0') != std::string::npos) {
        Velm::PyTools::raise_fs_message(PyExc_ValueError, ("Cannot open file for writing: " + path).c_str());
    }
    if (touch) {
        file_call([&] {
            const std::filesystem::path p(path);
            if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
            // Only creates the file; the open for writing below reports failures.
            std::ofstream(p, std::ios::binary | std::ios::app);
        });
    }
    // Packed before the file is opened, so a bad object leaves an existing file untouched.
    BytesOutput out;
    Velm::MsgPack::pack_msgpack_into(out, obj.ptr(), pack_options(default_fn, naive_utc, rename));
    const std::string_view bytes(reinterpret_cast<const char*>(out.data()), out.size());
    file.write(bytes, [append](const std::string& p, std::string_view b) {
        if (append) {
            // Appended where it stands: a stream file grows, nothing is replaced.
            Velm::FileIO::append(p, b);
        } else {
            Velm::FileIO::write(p, b);
        }
    });
}

PyObject* pack_direct(PyObject* obj) { return Velm::MsgPack::pack_msgpack(obj).release(); }

bool is_bytes(PyObject* data) noexcept { return PyBytes_Check(data); }

PyObject* unpack_direct(PyObject* data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data));
    return Velm::MsgPack::unpack_msgpack(bytes, static_cast<std::size_t>(PyBytes_GET_SIZE(data))).release();
}

// A docstring that starts with "name(params)\n--\n\n" gives the function a
// __text_signature__ (so inspect.signature works) while __doc__ shows only the text.
std::string doc(const char* signature, const char* text) { return std::string(signature) + "\n--\n\n" + text; }

}  // namespace

PYBIND11_MODULE(msgpack_ext, m, py::multiple_interpreters::not_supported()) {
    Velm::PyTools::translate_exceptions_here();
    py::options options;
    options.disable_function_signatures();

    m.doc() = "Fast MessagePack packer and unpacker implemented in C++";
    Velm::PyTools::ErrorClasses::load();

    // pack and unpack are called for small messages too: they skip the binding
    // library's dispatch whenever the call is well formed.
    const std::string pack_doc =
        doc("pack(obj, /, *, default=None, naive_utc=False, rename=None)", "Pack a Python object into MessagePack bytes.");
    Velm::PyTools::add_fast_entry<pack_direct>(
        m, "pack", pack_doc,
        py::cpp_function(&pack, py::name("pack"), py::scope(m), py::arg("obj"), py::pos_only(), py::kw_only(),
                         py::arg("default") = py::none(), py::arg("naive_utc") = false, py::arg("rename") = py::none(),
                         pack_doc.c_str()));
    const std::string unpack_doc =
        doc("unpack(data, /, *, ext_hook=None, object_hook=None, use_list=True, type=None, rename=None, "
            "forbid_unknown_fields=False)",
            "Unpack MessagePack data from bytes.");
    Velm::PyTools::add_fast_entry<unpack_direct, is_bytes>(
        m, "unpack", unpack_doc,
        py::cpp_function(&unpack, py::name("unpack"), py::scope(m), py::arg("data"), py::pos_only(), py::kw_only(),
                         py::arg("ext_hook") = py::none(), py::arg("object_hook") = py::none(),
                         py::arg("use_list") = true, py::arg("type") = py::none(), py::arg("rename") = py::none(),
                         py::arg("forbid_unknown_fields") = false, unpack_doc.c_str()));
    m.def("unpack_file", &unpack_file, py::arg("filepath"), py::pos_only(), py::kw_only(),
          py::arg("ext_hook") = py::none(), py::arg("object_hook") = py::none(), py::arg("use_list") = true,
          py::arg("type") = py::none(), py::arg("rename") = py::none(), py::arg("forbid_unknown_fields") = false,
          doc("unpack_file(filepath, /, *, ext_hook=None, object_hook=None, use_list=True, type=None, rename=None, "
              "forbid_unknown_fields=False)",
              "Unpack MessagePack data from a file.")
              .c_str());
    m.def("pack_file", &pack_file, py::arg("obj"), py::arg("filepath"), py::arg("touch") = false, py::kw_only(),
          py::arg("append") = false, py::arg("default") = py::none(), py::arg("naive_utc") = false,
          py::arg("rename") = py::none(),
          doc("pack_file(obj, filepath, touch=False, *, append=False, default=None, naive_utc=False, rename=None)",
              "Pack a Python object and write to a file.")
              .c_str());
    m.def("unpack_iter", &unpack_iter, py::arg("source"), py::pos_only(), py::kw_only(),
          py::arg("ext_hook") = py::none(), py::arg("object_hook") = py::none(), py::arg("use_list") = true,
          py::arg("type") = py::none(), py::arg("rename") = py::none(), py::arg("forbid_unknown_fields") = false,
          doc("unpack_iter(source, /, *, ext_hook=None, object_hook=None, use_list=True, type=None, rename=None, "
              "forbid_unknown_fields=False)",
              "Iterate over the MessagePack values in bytes, a file or a file-like object.")
              .c_str());
    // The numbers typed reading's plans are written in, for codec_tarn._typed.
    m.attr("_plan_numbers") = py::reinterpret_steal<py::object>(Velm::PyTools::typed::plan_numbers().release());
    Velm::MsgPack::add_ext_type(m.ptr());
    Velm::MsgPack::add_stream_types(m.ptr());
}
