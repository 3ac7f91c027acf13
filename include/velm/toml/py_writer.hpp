// TOML text straight from Python objects: the shared walk drives the one
// Emitter. No value tree and no arena; the text and the errors are those of
// the tree path (bridge, Writer).
#pragma once

#include <pybind11/pybind11.h>

#include "velm/py_tools/py_errors.hpp"
#include "velm/py_tools/py_ref.hpp"
#include "velm/py_tools/py_walk.hpp"
#include "velm/toml/py_emitter.hpp"
#include "velm/toml/py_kept_text.hpp"
#include "velm/growing_output.hpp"

namespace Velm::Toml {

using namespace PyTools;

namespace {

// Walks `obj` into `out` laid out as `layout` says; `finish(emitter)` gives the
// result. `rename`: dataclass field names to keys, as walk() takes it.
template <class Finish>
auto emit_toml(TextBuffer& out, PyObject* obj, Layout layout, PyObject* rename, Finish&& finish) {
    return encoding([&] {
        TomlEmitter emitter(out, layout);
        walk(obj, emitter, rename);
        return finish(emitter);
    });
}

// The TOML text of `obj`, appended to `out`.
inline void render_toml(TextBuffer& out, PyObject* obj, Layout layout = {}, PyObject* rename = Py_None) {
    emit_toml(out, obj, layout, rename, [](const auto&) {});
}

// The TOML text of `obj` as a str.
inline PyRef toml_dumps(PyObject* obj, Layout layout = {}, PyObject* rename = Py_None) {
    KeptText text;
    return emit_toml(text.get(), obj, layout, rename, [](const auto& emitter) { return emitter.result(); });
}

}  // namespace

}  // namespace Velm::Toml
