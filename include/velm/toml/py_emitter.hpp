// The TOML emitter as the Python-object walk's emitter: the one Emitter, plus
// dates and times (which the value tree has no place for) and the text as a str.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "velm/py_tools/py_build.hpp"
#include "velm/py_tools/py_datetime.hpp"
#include "velm/py_tools/py_errors.hpp"
#include "velm/py_tools/py_ref.hpp"
#include "velm/toml/emitter.hpp"
#include "velm/toml/py_dates.hpp"
#include "velm/growing_output.hpp"

namespace Velm::Toml {

using namespace PyTools;

namespace {

class TomlEmitter : public Toml::Emitter {
public:
    explicit TomlEmitter(TextBuffer& out, Layout layout = {}) : Toml::Emitter(out, {}, layout) { datetime_api(); }

    // Dates and times; any other type is refused as the walk refuses it.
    PyRef on_other(PyObject* o) {
        const PyRef hold = PyRef::borrow(o);  // a tzinfo's Python code may drop every other reference
        ran_python_ = false;
        char buf[toml_dates::MAX_TEXT];
        const char* end = toml_dates::text(buf, o, ran_python_);
        on_text(std::string_view(buf, static_cast<std::size_t>(end - buf)));
        return PyRef();
    }

    bool other_ran_python() const noexcept { return ran_python_; }

    // The text as a str: ASCII in one copy, anything else through the shared
    // UTF-8 decoding, where invalid UTF-8 (from a bytes key) fails as the
    // interpreter's decoder fails it.
    PyRef result() const {
        const TextBuffer& out = text();
        return checked(ascii() ? str_from_ascii(out.data(), out.size()) : str_from_utf8(out.data(), out.size()));
    }

private:
    bool ran_python_ = false;  // by the last on_other
};

}  // namespace

}  // namespace Velm::Toml
