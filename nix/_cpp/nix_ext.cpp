// codec_tarn.nix_ext: reads Nix data text into Python objects and writes
// Python objects as formatted Nix text.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velm/nix/py_reader.hpp"
#include "velm/nix/py_typed.hpp"
#include "velm/nix/py_writer.hpp"
#include "velm/nix/reader.hpp"
#include "velm/nix/writer.hpp"
#include "velm/py_tools/buffer_view.hpp"
#include "velm/py_tools/py_errors.hpp"
#include "velm/py_tools/fast_entry.hpp"
#include "velm/py_tools/py_files.hpp"
#include "velm/py_tools/py_options.hpp"
#include "velm/py_tools/str_output.hpp"

namespace py = pybind11;

namespace {

using Velm::Nix::Reader;
using Velm::Nix::WriterConfig;
using Velm::PyTools::InputFile;
using Velm::PyTools::OutputFile;

constexpr std::size_t ARENA_BLOCK_SIZE = 4096;
constexpr long long MAX_INDENT = 64;
constexpr long long MAX_INLINE = 1000;

// The process-wide reader, made when the module is executed: a grammar that
// cannot be found must fail the import, not abort the process. Python calls
// use its parser and read straight into Python objects; its value tree is the
// C++ API's.
std::unique_ptr<Reader> g_reader;

// Bytes and bytearray are read in place (reading runs no Python code).
std::string_view source_text(PyObject* source) {
    if (PyBytes_Check(source)) return Velm::PyTools::bytes_view(source);
    if (PyByteArray_Check(source)) {
        return {PyByteArray_AS_STRING(source), static_cast<std::size_t>(PyByteArray_GET_SIZE(source))};
    }
    throw py::type_error("loads() argument 'source' must be str, bytes or bytearray, not " +
                         Velm::PyTools::type_name(source));
}

// The document's value; errors about the text are DecodeErrors placed in it.
py::object read_document(std::string_view text, PyObject* str) {
    const Velm::PyTools::Document document{text, str};
    return Velm::PyTools::decoding([&] { return Velm::Nix::PyReader::read(g_reader->parser(), text); }, &document);
}

// A str is read through its UTF-8; one with a lone surrogate is refused where it stands.
py::object loads_str(PyObject* source) {
    const Velm::PyTools::StrText str(source);
    const std::string_view text = str.text();
    if (str.surrogate() >= 0) [[unlikely]] {
        // The writers' message, and the place as data.
        const std::string message =
            "str is not valid UTF-8 (lone surrogate at index " + std::to_string(str.surrogate()) + ")";
        const Velm::TextPlace place = Velm::text_place(text.data(), text.size(), str.surrogate_offset());
        Velm::PyTools::raise_data_error(
            Velm::PyTools::ErrorClasses::of(Velm::PyTools::Direction::decode, PyExc_RuntimeError), message, message,
            source, &place);
    }
    return read_document(text, source);
}

// The document's value as the Python plan `plan` asks (none: as read); `str` as for read_document.
py::object typed(py::object value, const Velm::PyTools::PyRef& plan, std::string_view text, PyObject* str) {
    if (!plan) return value;
    return py::reinterpret_steal<py::object>(Velm::Nix::nix_typed(value.ptr(), plan.get(), text, str).release());
}

py::object loads(const py::object& source, const py::object& type, const py::object& rename,
                 bool forbid_unknown_fields) {
    const Velm::PyTools::PyRef plan = Velm::PyTools::typed::plan_for(type.ptr(), rename.ptr(), forbid_unknown_fields);
    if (PyUnicode_Check(source.ptr())) {
        py::object value = loads_str(source.ptr());
        if (!plan) return value;
        const Velm::PyTools::StrText str(source.ptr());
        return typed(std::move(value), plan, str.text(), source.ptr());
    }
    const std::string_view text = source_text(source.ptr());
    return typed(read_document(text, nullptr), plan, text, nullptr);
}

// The tree-sitter reader alone: the reference the direct reader is tested against.
py::object loads_tree(std::string_view source) {
    const Velm::PyTools::Document document{source};
    return Velm::PyTools::decoding(
        [&] {
            return Velm::Nix::PyReader::read_tree(g_reader->parser(), source, Velm::Nix::parse_limits(source.size()));
        },
        &document);
}

// The direct reader alone: (value,) or None where it refuses the text.
py::object loads_direct(std::string_view source) {
    const Velm::PyTools::Document document{source};
    std::optional<py::object> value =
        Velm::PyTools::decoding([&] { return Velm::Nix::PyBuilder::read(source); }, &document);
    return value ? py::object(py::make_tuple(std::move(*value))) : py::object(py::none());
}

py::object load(const InputFile& file, const py::object& type, const py::object& rename, bool forbid_unknown_fields) {
    const Velm::PyTools::PyRef plan = Velm::PyTools::typed::plan_for(type.ptr(), rename.ptr(), forbid_unknown_fields);
    const InputFile::Bytes text = file.read();
    return typed(read_document(text.view(), nullptr), plan, text.view(), nullptr);
}

// The layout named by `style`. nixfmt's fixes indentation and where lines
// break, so the options of the default layout must keep their defaults.
Velm::Nix::Style style_option(std::string_view style, const WriterConfig& config) {
    if (style == "default") return Velm::Nix::Style::Default;
    if (style != "nixfmt") throw py::value_error("style must be 'default' or 'nixfmt', not '" + std::string(style) + "'");
    const WriterConfig defaults;
    if (config.indent_spaces != defaults.indent_spaces || config.inline_lists != defaults.inline_lists ||
        config.inline_arrays != defaults.inline_arrays || config.max_inline_list != defaults.max_inline_list) {
        throw py::value_error(
            "style='nixfmt' lays out the text as nixfmt does: indent, inline_lists, inline_arrays and max_inline "
            "cannot be set with it");
    }
    return Velm::Nix::Style::Nixfmt;
}

void render(const py::object& obj, Velm::PyTools::StrOutput& out, const py::object& indent, bool sort_keys,
            bool inline_lists, bool inline_arrays, const py::object& max_inline, std::string_view style,
            const py::object& rename) {
    using Velm::PyTools::size_option;
    WriterConfig config{size_option(indent.ptr(), "indent", MAX_INDENT), sort_keys, inline_lists, inline_arrays,
                        size_option(max_inline.ptr(), "max_inline", MAX_INLINE)};
    config.style = style_option(style, config);
    Velm::PyTools::encoding([&] { Velm::Nix::PyWriter::write(obj.ptr(), config, out, rename.ptr()); });
}

py::str dumps(const py::object& obj, const py::object& indent, bool sort_keys, bool inline_lists, bool inline_arrays,
              const py::object& max_inline, std::string_view style, const py::object& rename) {
    Velm::PyTools::StrOutput out;
    render(obj, out, indent, sort_keys, inline_lists, inline_arrays, max_inline, style, rename);
    return py::reinterpret_steal<py::str>(out.finish().release());
}

// dumps called with keywords whose values the binding would take as they
// stand: flags that are True or False, a str style.
PyObject* dumps_direct(PyObject* obj, PyObject* const* kw) {
    enum { INDENT, SORT_KEYS, INLINE_LISTS, INLINE_ARRAYS, MAX_INLINE, STYLE, RENAME };
    bool flags[] = {false, true, true};  // sort_keys, inline_lists, inline_arrays
    for (int i = 0; i < 3; ++i) {
        PyObject* const v = kw[SORT_KEYS + i];
        if (v == nullptr) continue;
        if (v != Py_True && v != Py_False) return Velm::PyTools::slow_road();
        flags[i] = v == Py_True;
    }
    std::string_view style = "default";
    if (PyObject* const v = kw[STYLE]) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_Check(v) ? PyUnicode_AsUTF8AndSize(v, &size) : nullptr;
        if (text == nullptr) {
            PyErr_Clear();
            return Velm::PyTools::slow_road();
        }
        style = std::string_view(text, static_cast<std::size_t>(size));
    }
    const auto given = [](PyObject* v, long otherwise) {
        return v != nullptr ? py::reinterpret_borrow<py::object>(v) : py::object(py::int_(otherwise));
    };
    const py::object rename = py::reinterpret_borrow<py::object>(kw[RENAME] != nullptr ? kw[RENAME] : Py_None);
    Velm::PyTools::StrOutput out;
    render(py::reinterpret_borrow<py::object>(obj), out, given(kw[INDENT], 2), flags[0], flags[1], flags[2],
           given(kw[MAX_INLINE], 8), style, rename);
    return out.finish().release();
}

void dump(const py::object& obj, const OutputFile& file, const py::object& indent, bool sort_keys,
          bool inline_lists, bool inline_arrays, const py::object& max_inline, std::string_view style,
          const py::object& rename) {
    // Rendered first: a conversion error leaves an existing file untouched.
    Velm::PyTools::StrOutput out;
    render(obj, out, indent, sort_keys, inline_lists, inline_arrays, max_inline, style, rename);
    file.write(out.view());
}

}  // namespace

PYBIND11_MODULE(nix_ext, m, py::multiple_interpreters::not_supported()) {
    Velm::PyTools::translate_exceptions_here();
    m.doc() = "Fast Nix data reader and writer implemented in C++";
    Velm::PyTools::ErrorClasses::load();

    if (!g_reader) {
        try {
            g_reader = std::make_unique<Reader>(ARENA_BLOCK_SIZE);
        } catch (const std::exception& e) {
            throw py::import_error(e.what());
        }
    }

    m.def("loads", &loads, py::arg("source"), py::kw_only(), py::arg("type") = py::none(), py::arg("rename") = py::none(),
          py::arg("forbid_unknown_fields") = false, "Parse a Nix string and return a Python dict.");
    m.def("_loads_tree", &loads_tree, py::arg("source"), "Parse a Nix string through its syntax tree (for tests).");
    m.def("_loads_direct", &loads_direct, py::arg("source"),
          "Parse a Nix string without a syntax tree: (value,), or None where it refuses (for tests).");
    m.def("load", &load, py::arg("filepath"), py::kw_only(), py::arg("type") = py::none(), py::arg("rename") = py::none(),
          py::arg("forbid_unknown_fields") = false, "Parse a Nix file and return a Python dict.");
    // The binding library's dispatch costs as much as writing a small value, and
    // more with keywords: the common calls take the direct road.
    Velm::PyTools::add_keyword_entry<dumps_direct, 7>(
        m, "dumps",
        py::cpp_function(&dumps, py::name("dumps"), py::scope(m), py::arg("obj"), py::arg("indent") = 2,
                         py::arg("sort_keys") = false, py::arg("inline_lists") = true,
                         py::arg("inline_arrays") = true, py::arg("max_inline") = 8, py::arg("style") = "default",
                         py::arg("rename") = py::none(), "Serialize a Python dict to a Nix string."),
        {"indent", "sort_keys", "inline_lists", "inline_arrays", "max_inline", "style", "rename"});
    m.def("dump", &dump, py::arg("obj"), py::arg("filepath"), py::arg("indent") = 2, py::arg("sort_keys") = false,
          py::arg("inline_lists") = true, py::arg("inline_arrays") = true, py::arg("max_inline") = 8,
          py::arg("style") = "default", py::arg("rename") = py::none(), "Serialize a Python dict and write to a Nix file.");
}
