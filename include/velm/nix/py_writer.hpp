// Nix text straight from Python objects: the shared walk drives the emitter.
#pragma once

#include <pybind11/pybind11.h>

#include "velm/nix/emitter.hpp"
#include "velm/py_tools/py_walk.hpp"
#include "velm/py_tools/str_output.hpp"

namespace Velm::Nix {

namespace {

struct PyWriter {
    // Writes the text of `obj` to `out`; `rename`: dataclass field names to keys, as walk() takes it.
    static void write(PyObject* obj, const WriterConfig& cfg, PyTools::StrOutput& out, PyObject* rename = Py_None) {
        with_layout(cfg, [&]<class Layout>(Layout) { write_as<Layout>(obj, cfg, out, rename); });
    }

private:
    // Each layout's walk inlined whole, so that the two do not share the
    // compiler's inlining budget and the default one stays as fast as alone.
    template <class Layout>
    [[gnu::flatten, gnu::noinline]] static void write_as(PyObject* obj, const WriterConfig& cfg,
                                                         PyTools::StrOutput& out, PyObject* rename) {
        Emitter<PyTools::StrOutput, Layout> emitter(cfg, out);
        PyTools::walk(obj, emitter, rename);
        emitter.finish();
    }
};

}  // namespace

}  // namespace Velm::Nix
