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

// The TOML text of `obj`, appended to `out`.
inline void render_toml(TextBuffer& out, PyObject* obj, Layout layout = {}) {
    encoding([&] {
        TomlEmitter emitter(out, layout);
        walk(obj, emitter);
    });
}

// The TOML text of `obj` as a str.
inline PyRef toml_dumps(PyObject* obj, Layout layout = {}) {
    KeptText text;
    return encoding([&] {
        TomlEmitter emitter(text.get(), layout);
        walk(obj, emitter);
        return emitter.result();
    });
}

}  // namespace

}  // namespace Velm::Toml
