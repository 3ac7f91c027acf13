// codec_tarn.toml_ext: TOML text to Python objects and back.
#include <pybind11/pybind11.h>

#include <string>

#include "velm/py_tools/fast_entry.hpp"
#include "velm/py_tools/py_files.hpp"
#include "velm/py_tools/py_options.hpp"
#include "velm/toml/py_writer.hpp"
#include "velm/toml/py_reader.hpp"
#include "velm/toml/py_typed.hpp"
#include "velm/py_tools/py_errors.hpp"

namespace py = pybind11;

namespace {

// float itself needs no call per value.
PyObject* float_parser(const py::object& parse_float) {
    // The test is by identity, so a subclass of float or a lambda wrapping float still counts as a
    // custom parser. Null stands for plain float; otherwise the pointer is borrowed and is good
    // only while parse_float lives.
    return parse_float.ptr() == reinterpret_cast<PyObject*>(&PyFloat_Type) ? nullptr : parse_float.ptr();
}

// The plan a call's type= asks for, or an empty reference for none; parse_float
// makes values no plan knows, so the two do not go together.
Velm::PyTools::PyRef typed_plan(const py::object& parse_float, const py::object& type, const py::object& rename,
                                bool forbid_unknown_fields) {
    Velm::PyTools::PyRef plan = Velm::PyTools::typed::plan_for(type.ptr(), rename.ptr(), forbid_unknown_fields);
    // An explicit parse_float=float passes with type=, since float_parser gives null for it, while
    // type=Config with parse_float=Decimal raises TypeError. Without a plan any parse_float gets
    // through here.
    if (plan && float_parser(parse_float) != nullptr) {
        throw py::type_error("parse_float does not apply with type=");
    }
    return plan;
}

py::object loads(const py::object& text, const py::object& parse_float, const py::object& toml_version,
                 const py::object& type, const py::object& rename, bool forbid_unknown_fields) {
    // Version and plan are settled before the text is parsed, so an error in the options is raised
    // ahead of any error in the document.
    const Velm::Toml::Version version = Velm::Toml::toml_version(toml_version.ptr());
    const Velm::PyTools::PyRef plan = typed_plan(parse_float, type, rename, forbid_unknown_fields);
    if (plan) {
        // release() gives up the reference and reinterpret_steal takes it over without another
        // increment; a borrow here would leak the result. The plan is only lent through get(), so
        // the local must outlive the call.
        return py::reinterpret_steal<py::object>(Velm::Toml::toml_loads_typed(text.ptr(), plan.get(), version).release());
    }
    return py::reinterpret_steal<py::object>(
        Velm::Toml::toml_loads(text.ptr(), float_parser(parse_float), version).release());
}

// Takes the text alone, so null stands in for parse_float=float and the version is left to
// toml_loads's own default. Its result has to equal that of loads with every option at its
// default: change a default in the binding below and this must follow.
PyObject* loads_direct(PyObject* text) { return Velm::Toml::toml_loads(text, nullptr).release(); }

py::object load(const Velm::PyTools::InputFile& file, const py::object& parse_float, const py::object& toml_version,
                const py::object& type, const py::object& rename, bool forbid_unknown_fields) {
    const Velm::Toml::Version version = Velm::Toml::toml_version(toml_version.ptr());
    const Velm::PyTools::PyRef plan = typed_plan(parse_float, type, rename, forbid_unknown_fields);
    // p and n point into data, so it must stay in scope through both the parse and the typed pass,
    // which reads the same bytes again.
    const Velm::PyTools::InputFile::Bytes data = file.read();
    const char* p = data.view().data();
    const std::size_t n = data.view().size();
    Velm::PyTools::PyRef value = Velm::Toml::toml_loads_bytes(p, n, float_parser(parse_float), version);
    // The typed road has two steps here: a plain value first, then its conversion by the plan. The
    // argument is borrowed from value, which is replaced only once the call has returned. With a
    // plan, float_parser was null above, because typed_plan throws otherwise.
    if (plan) value = Velm::Toml::toml_typed(value.get(), plan.get(), p, n, nullptr, version);
    return py::reinterpret_steal<py::object>(value.release());
}

// As nix_ext's indent: deeper than any layout needs is refused before a text is made.
constexpr long long MAX_INDENT = 64;

// tomli_w's options.
Velm::Toml::Layout layout(bool multiline_strings, const py::object& indent) {
    // The fields are filled by position, indent first, the reverse of this function's parameters.
    // An indent of 64 is the largest let through.
    return {Velm::PyTools::size_option(indent.ptr(), "indent", MAX_INDENT), multiline_strings};
}

py::str dumps(const py::object& obj, bool multiline_strings, const py::object& indent, const py::object& rename) {
    return py::reinterpret_steal<py::str>(
        Velm::Toml::toml_dumps(obj.ptr(), layout(multiline_strings, indent), rename.ptr()).release());
}

// Passes neither layout nor rename, so toml_dumps's own defaults must agree with the
// multiline_strings=False, indent=4 and rename=None bound below.
PyObject* dumps_direct(PyObject* obj) { return Velm::Toml::toml_dumps(obj).release(); }

// The text is made before the file is opened: an object that cannot be written leaves the file untouched.
void dump(const py::object& obj, const Velm::PyTools::OutputFile& file, bool multiline_strings,
          const py::object& indent, const py::object& rename) {
    Velm::Toml::KeptText text;
    Velm::Toml::render_toml(text.get(), obj.ptr(), layout(multiline_strings, indent), rename.ptr());
    file.write(text.get().view());
}

}  // namespace

PYBIND11_MODULE(toml_ext, m, py::multiple_interpreters::not_supported()) {
    Velm::PyTools::translate_exceptions_here();
    m.doc() = "Fast TOML reader and writer implemented in C++";
    Velm::Toml::add_toml_decode_error(m.ptr());
    // The default is the very type object float_parser compares against, so a call that omits
    // parse_float gets null there.
    const py::object float_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
    Velm::PyTools::add_fast_entry<loads_direct>(
        m, "loads",
        "loads(text, /, *, parse_float=float, toml_version='1.1', type=None, rename=None, "
        "forbid_unknown_fields=False)\n\nParse a TOML document (str, or bytes holding UTF-8) and return a Python dict.",
        py::cpp_function(&loads, py::name("loads"), py::scope(m), py::arg("text"), py::pos_only(), py::kw_only(),
                         py::arg_v("parse_float", float_type, "float"), py::arg("toml_version") = "1.1",
                         py::arg("type") = py::none(), py::arg("rename") = py::none(),
                         py::arg("forbid_unknown_fields") = false));
    // Names are matched to the C++ parameters by position. Several of these are plain py::object,
    // so swapping two would still compile and hand over the wrong values.
    m.def("load", &load, py::arg("filepath"), py::pos_only(), py::kw_only(), py::arg_v("parse_float", float_type, "float"),
          py::arg("toml_version") = "1.1", py::arg("type") = py::none(), py::arg("rename") = py::none(),
          py::arg("forbid_unknown_fields") = false, "Parse a TOML file and return a Python dict.");
    // dumps(obj) alone skips the binding library's dispatch: the options cost nothing unless given.
    Velm::PyTools::add_fast_entry<dumps_direct>(
        m, "dumps",
        "dumps(obj, *, multiline_strings=False, indent=4, rename=None)\n\nSerialize a Python dict to a TOML string.",
        py::cpp_function(&dumps, py::name("dumps"), py::scope(m), py::arg("obj"), py::kw_only(),
                         py::arg("multiline_strings") = false, py::arg("indent") = 4, py::arg("rename") = py::none()));
    // The defaults repeat those of dumps and must stay in step, or the file and the string would
    // differ for the same object.
    m.def("dump", &dump, py::arg("obj"), py::arg("filepath"), py::kw_only(), py::arg("multiline_strings") = false,
          py::arg("indent") = 4, py::arg("rename") = py::none(), "Serialize a Python dict and write to a file.");
}
