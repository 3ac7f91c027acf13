// codec_tarn.nix_ext: reads Nix data text into Python objects and writes
// Python objects as formatted Nix text.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "velm/file_io/ops.hpp"
#include "velm/nix/py_reader.hpp"
#include "velm/nix/py_traits.hpp"
#include "velm/nix/reader.hpp"
#include "velm/nix/value.hpp"
#include "velm/nix/writer.hpp"
#include "velm/py_tools/py_files.hpp"

namespace py = pybind11;

namespace {

using Velm::Nix::Arena;
using Velm::Nix::NixValue;
using Velm::Nix::Reader;
using Velm::Nix::Writer;
using Velm::Nix::WriterConfig;
using Velm::PyTools::file_call;
using Velm::PyTools::from_py;
using Velm::PyTools::FsPath;

constexpr std::size_t ARENA_BLOCK_SIZE = 4096;
constexpr long long MAX_INDENT = 64;
constexpr long long MAX_INLINE = 1000;

// The process-wide reader, made when the module is executed: a grammar that
// cannot be found must fail the import, not abort the process. Python calls
// use its parser and read straight into Python objects; its value tree is the
// C++ API's.
std::unique_ptr<Reader> g_reader;

py::object loads(std::string_view source) { return Velm::Nix::PyReader::read(g_reader->parser(), source); }

py::object load(const FsPath& filepath) {
    const std::string text = file_call([&] { return Velm::FileIO::read(Velm::pathlib::Path(filepath.bytes)); });
    return Velm::Nix::PyReader::read(g_reader->parser(), text);
}

// A layout option as a size: any integer (an object with __index__), refused
// by name when outside 0..max.
std::size_t option(const py::object& value, const char* name, long long max) {
    const Velm::PyTools::PyRef index = Velm::PyTools::checked(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < 0 || v > max) {
        std::string message = std::string(name) + " must be between 0 and " + std::to_string(max);
        if (overflow == 0) message += ", not " + std::to_string(v);
        throw py::value_error(message);
    }
    return static_cast<std::size_t>(v);
}

std::string render(const py::object& obj, const py::object& indent, bool sort_keys, bool inline_lists,
                   bool inline_arrays, const py::object& max_inline) {
    const WriterConfig config{option(indent, "indent", MAX_INDENT), sort_keys, inline_lists, inline_arrays,
                              option(max_inline, "max_inline", MAX_INLINE)};
    Arena arena(ARENA_BLOCK_SIZE);
    const NixValue value = from_py<NixValue>(obj, arena);
    const Writer writer(config);
    // The tree's size bounds the text's well enough; pages never written cost nothing.
    std::string text;
    text.reserve(arena.total_allocated() / 2);
    writer.write_to(text, value);
    return text;
}

// One UTF-8 sequence starting at p[0] (a byte >= 0x80), checked as strictly
// as the interpreter's decoder; returns its length and code point, 0 if invalid.
std::size_t decode_sequence(const unsigned char* p, std::size_t left, std::uint32_t& cp) noexcept {
    const auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    const unsigned char b = p[0];
    if (b >= 0xC2 && b <= 0xDF && cont(1)) {
        cp = (b & 0x1Fu) << 6 | (p[1] & 0x3Fu);
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
        if ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] >= 0xA0)) return 0;  // overlong, surrogate
        cp = (b & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        if ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] >= 0x90)) return 0;  // overlong, > U+10FFFF
        cp = (b & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
        return 4;
    }
    return 0;
}

// Whether the 16 bytes at p are all ASCII.
bool ascii16(const unsigned char* p) noexcept {
#if defined(__SSE2__)
    return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0;
#else
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    return ((a | b) & 0x8080808080808080ULL) == 0;
#endif
}

template <class Char>
void widen16(const unsigned char* p, Char* out) noexcept {
    for (int i = 0; i < 16; ++i) out[i] = p[i];
}

// The rendered text as a str. Our text is mostly ASCII with a few wider
// characters; the interpreter's decoder widens its buffer (a full copy) at the
// first such character, so measuring first and filling once is much cheaper.
// Anything that is not valid UTF-8 (possible through bytes keys) goes to the
// interpreter's decoder, which raises its usual UnicodeDecodeError.
py::str text_to_str(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t count = 0;
    std::uint32_t max_cp = 0;
    for (std::size_t i = 0; i < size;) {
        if (size - i >= 16 && ascii16(p + i)) {
            i += 16;
            count += 16;
        } else if (p[i] < 0x80) {
            ++i;
            ++count;
        } else {
            std::uint32_t cp = 0;
            const std::size_t len = decode_sequence(p + i, size - i, cp);
            if (len == 0) {
                PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(size), "strict");
                if (decoded == nullptr) throw py::error_already_set();
                return py::reinterpret_steal<py::str>(decoded);
            }
            i += len;
            ++count;
            if (cp > max_cp) max_cp = cp;
        }
    }
    PyObject* raw = PyUnicode_New(static_cast<Py_ssize_t>(count), max_cp < 0x80 ? 0x7F : max_cp);
    if (raw == nullptr) throw py::error_already_set();
    py::str result = py::reinterpret_steal<py::str>(raw);
    const auto fill = [&](auto* out) {
        std::size_t o = 0;
        for (std::size_t i = 0; i < size;) {
            if (size - i >= 16 && ascii16(p + i)) {
                widen16(p + i, out + o);
                i += 16;
                o += 16;
            } else if (p[i] < 0x80) {
                out[o++] = p[i++];
            } else {
                std::uint32_t cp = 0;
                i += decode_sequence(p + i, size - i, cp);
                out[o++] = static_cast<std::remove_pointer_t<decltype(out)>>(cp);
            }
        }
    };
    switch (PyUnicode_KIND(raw)) {
        case PyUnicode_1BYTE_KIND: fill(PyUnicode_1BYTE_DATA(raw)); break;
        case PyUnicode_2BYTE_KIND: fill(PyUnicode_2BYTE_DATA(raw)); break;
        default: fill(PyUnicode_4BYTE_DATA(raw)); break;
    }
    return result;
}

py::str dumps(const py::object& obj, const py::object& indent, bool sort_keys, bool inline_lists, bool inline_arrays,
              const py::object& max_inline) {
    return text_to_str(render(obj, indent, sort_keys, inline_lists, inline_arrays, max_inline));
}

void dump(const py::object& obj, const FsPath& filepath, const py::object& indent, bool sort_keys,
          bool inline_lists, bool inline_arrays, const py::object& max_inline) {
    // Rendered first: a conversion error leaves an existing file untouched.
    const std::string text = render(obj, indent, sort_keys, inline_lists, inline_arrays, max_inline);
    file_call([&] { Velm::FileIO::write(filepath.bytes, text); });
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
