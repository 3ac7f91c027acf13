// Text output written straight into a Python str. When the text is ASCII,
// which is the common case, the str that was written into is the result;
// text with wider characters is decoded from it into a new str. The writer
// shows it each string it copies in (note_text), so that a large
// ASCII text is not read again to find out.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "velm/py_tools/bytes_output.hpp"
#include "velm/py_tools/py_build.hpp"
#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

namespace {

class StrOutput : public PyOutput<StrKind> {
public:
    void note_text(std::string_view s) noexcept {
        if (ascii_ && !is_ascii(s.data(), s.size())) ascii_ = false;
    }

    // The text as a str; invalid UTF-8 raises the interpreter's UnicodeDecodeError.
    PyRef finish() {
        if (!ascii_) return checked(str_from_utf8(data(), size()));
        return take();
    }

private:
    bool ascii_ = true;
};

}  // namespace

}  // namespace Velm::PyTools
