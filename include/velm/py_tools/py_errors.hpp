// The exceptions of codec_tarn.errors for every module: an error about the
// data is raised as the class that joins its direction (decoding, encoding)
// with the built-in type it has always had. Errors of the caller's own code,
// of files and of memory pass through as they are.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velm/file_io/ops.hpp"
#include "velm/py_tools/py_ref.hpp"
#include "velm/text_error.hpp"

namespace Velm::PyTools {

namespace {

enum class Direction : unsigned char { decode, encode };

class ErrorClasses {
public:
    // Imported when a module is executed, so a broken install fails the import.
    static void load() { (void)get(); }

    // The class for an error of `direction` that has always been a `builtin`;
    // the RuntimeError one where the family has none for that type.
    static PyObject* of(Direction direction, PyObject* builtin) {
        const ErrorClasses& classes = get();
        const auto& types = classes.types_[direction == Direction::decode ? 0 : 1];
        for (std::size_t i = 0; i < KINDS.size(); ++i) {
            if (KINDS[i].builtin() == builtin && types[i] != nullptr) return types[i];
        }
        return types[0];
    }

    static PyObject* toml_decode_error() { return get().toml_; }

    static PyObject* validation_error() { return get().validation_; }

private:
    struct Kind {
        PyObject* (*builtin)();
        const char* decode;  // the class's name in codec_tarn.errors, or null for none
        const char* encode;
    };
    static constexpr std::array<Kind, 6> KINDS = {{
        {[] { return PyExc_RuntimeError; }, "DecodeRuntimeError", "EncodeRuntimeError"},
        {[] { return PyExc_ValueError; }, "DecodeValueError", "EncodeValueError"},
        {[] { return PyExc_OverflowError; }, "DecodeOverflowError", "EncodeOverflowError"},
        {[] { return PyExc_IndexError; }, "DecodeIndexError", nullptr},
        {[] { return PyExc_TypeError; }, nullptr, "EncodeTypeError"},
        {[] { return PyExc_UnicodeDecodeError; }, "DecodeUnicodeError", nullptr},
    }};

    static const ErrorClasses& get() {
        static const ErrorClasses classes;  // kept for the life of the process, as the modules are
        return classes;
    }

    ErrorClasses() {
        const PyRef module = checked(PyImport_ImportModule("codec_tarn.errors"));
        const auto type = [&](const char* name) -> PyObject* {
            return name == nullptr ? nullptr : checked(PyObject_GetAttrString(module.get(), name)).release();
        };
        for (std::size_t i = 0; i < KINDS.size(); ++i) {
            types_[0][i] = type(KINDS[i].decode);
            types_[1][i] = type(KINDS[i].encode);
        }
        toml_ = type("TOMLDecodeError");
        validation_ = type("ValidationError");
    }

    std::array<std::array<PyObject*, KINDS.size()>, 2> types_{};  // decoding, encoding
    PyObject* toml_ = nullptr;
    PyObject* validation_ = nullptr;
};

// Gives the exception `exc` the place of its fault: pos, lineno and colno.
inline void set_place(PyObject* exc, const TextPlace& place) {
    const PyRef pos = checked(PyLong_FromSize_t(place.pos));
    const PyRef lineno = checked(PyLong_FromSize_t(place.lineno));
    const PyRef colno = checked(PyLong_FromSize_t(place.colno));
    if (PyObject_SetAttrString(exc, "pos", pos.get()) != 0 || PyObject_SetAttrString(exc, "lineno", lineno.get()) != 0 ||
        PyObject_SetAttrString(exc, "colno", colno.get()) != 0) {
        throw_python_error();
    }
}

// Raises `type` with the text `what`; for a decoding error also its fault and,
// where known, the document and the place.
[[noreturn]] inline void raise_data_error(PyObject* type, std::string_view what, std::string_view fault = {},
                                          PyObject* doc = nullptr, const TextPlace* place = nullptr) {
    const PyRef text = checked(PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "replace"));
    const PyRef exc = checked(PyObject_CallOneArg(type, text.get()));
    if (!fault.empty()) {
        const PyRef msg = checked(PyUnicode_DecodeUTF8(fault.data(), static_cast<Py_ssize_t>(fault.size()), "replace"));
        if (PyObject_SetAttrString(exc.get(), "msg", msg.get()) != 0) throw_python_error();
    }
    if (doc != nullptr && PyObject_SetAttrString(exc.get(), "doc", doc) != 0) throw_python_error();
    if (place != nullptr) set_place(exc.get(), *place);
    PyErr_SetObject(type, exc.get());
    throw_python_error();
}

// The document a text reader read, for its errors' places: the UTF-8 text, and
// the str it came from (null to decode it from the text when an error needs it).
struct Document {
    std::string_view text;
    PyObject* str = nullptr;
};

// The built-in type the binding library gives a standard exception.
inline PyObject* builtin_of(const std::exception& e) noexcept {
    if (dynamic_cast<const std::overflow_error*>(&e) != nullptr) return PyExc_OverflowError;
    if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) return PyExc_IndexError;
    if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
        dynamic_cast<const std::domain_error*>(&e) != nullptr || dynamic_cast<const std::length_error*>(&e) != nullptr ||
        dynamic_cast<const std::range_error*>(&e) != nullptr) {
        return PyExc_ValueError;
    }
    return PyExc_RuntimeError;
}

// Raises the exception in flight as codec_tarn.errors' class of `direction`,
// or throws it on as it is when it is not about the data.
[[noreturn]] inline void raise_in_flight(Direction direction, const Document* document) {
    try {
        throw;
    } catch (const pybind11::error_already_set&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const FileIO::OpenError&) {
        throw;
    } catch (const FileIO::IoError&) {
        throw;
    } catch (const pybind11::type_error& e) {
        raise_data_error(ErrorClasses::of(direction, PyExc_TypeError), e.what());
    } catch (const pybind11::value_error& e) {
        raise_data_error(ErrorClasses::of(direction, PyExc_ValueError), e.what());
    } catch (const pybind11::cast_error& e) {
        raise_data_error(ErrorClasses::of(direction, PyExc_RuntimeError), e.what());
    } catch (const pybind11::builtin_exception&) {
        throw;
    } catch (const std::exception& e) {
        PyObject* type = ErrorClasses::of(direction, builtin_of(e));
        const auto* at = dynamic_cast<const TextFault*>(&e);
        if (direction == Direction::decode && document != nullptr && at != nullptr) {
            const TextPlace place = text_place(document->text.data(), document->text.size(), at->offset());
            const PyRef doc = document->str != nullptr
                                  ? PyRef::borrow(document->str)
                                  : checked(PyUnicode_DecodeUTF8(document->text.data(),
                                                                 static_cast<Py_ssize_t>(document->text.size()),
                                                                 "replace"));
            raise_data_error(type, e.what(), at->fault(), doc.get(), &place);
        }
        const std::string_view fault = direction == Direction::decode ? std::string_view(e.what()) : std::string_view();
        raise_data_error(type, e.what(), fault);
    }
}

// Runs `read`, raising what it throws about the data as a DecodeError.
template <class F>
decltype(auto) decoding(F&& read, const Document* document = nullptr) {
    try {
        return read();
    } catch (...) {
        raise_in_flight(Direction::decode, document);
    }
}

// Runs `write`, raising what it throws about the data as an EncodeError.
template <class F>
decltype(auto) encoding(F&& write) {
    try {
        return write();
    } catch (...) {
        raise_in_flight(Direction::encode, nullptr);
    }
}

// What a call of the caller's own code (a hook, `default`, `parse_float`, a
// `read` method) returned. A StopIteration it raises would end the iteration
// around us as if the values had ended, so it becomes a RuntimeError caused
// by it, as a generator's does; any other exception goes through as it is.
inline PyRef callback_result(PyObject* result, const char* callback) {
    if (result != nullptr) [[likely]] return PyRef::steal(result);
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
        PyObject* raised = PyErr_GetRaisedException();
        PyErr_Format(PyExc_RuntimeError, "%s raised %s", callback, Py_TYPE(raised)->tp_name);
        PyObject* exc = PyErr_GetRaisedException();
        PyException_SetCause(exc, Py_NewRef(raised));
        PyException_SetContext(exc, raised);
        PyErr_SetRaisedException(exc);
    }
    throw_python_error();
}

// Sets where a fault is in the document on the error raised for it:
// `void operator()(PyObject* error, std::size_t offset) const`, the byte offset
// in the reader's input.
struct NoPlace {
    void operator()(PyObject*, std::size_t) const noexcept {}
};

// Sets `name` on `error` to the new reference `value`.
inline void set_attribute(PyObject* error, const char* name, PyObject* value) {
    const PyRef hold = checked(value);
    if (PyObject_SetAttrString(error, name, hold.get()) != 0) throw_python_error();
}

// The decoder's UnicodeDecodeError in flight, raised as a DecodeError placed
// by `place`: the text's first byte is byte `at` of the input, or, when the
// text is not the input's own bytes (`exact` false), byte `at` is where it
// was written.
template <class Place = NoPlace>
[[noreturn]] [[gnu::cold]] inline void raise_undecodable(std::size_t at = 0, bool exact = false,
                                                         const Place& place = {}) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw_python_error();
    PyObject* raised = PyErr_GetRaisedException();
    const PyRef hold = PyRef::steal(raised);
    const PyRef args = checked(PyObject_GetAttrString(raised, "args"));
    const PyRef exc = checked(PyObject_Call(ErrorClasses::of(Direction::decode, PyExc_UnicodeDecodeError),
                                            args.get(), nullptr));
    Py_ssize_t start = 0;
    if (exact && PyUnicodeDecodeError_GetStart(raised, &start) != 0) throw_python_error();
    place(exc.get(), at + static_cast<std::size_t>(start));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw_python_error();
}

// A str a reader made, or, when the bytes were not UTF-8, the decoder's
// UnicodeDecodeError raised as a DecodeError; `at` and `place` as for
// raise_undecodable, with the text the input's own bytes.
template <class Place = NoPlace>
inline PyRef decoded_str(PyObject* s, std::size_t at = 0, const Place& place = {}) {
    if (s != nullptr) [[likely]] return PyRef::steal(s);
    raise_undecodable(at, true, place);
}

// Each module turns the standard exceptions it throws into Python errors
// itself. Where every module links its own C++ runtime (the portable wheels),
// a standard type thrown in one module is another type to the next, and the
// interpreter-wide translator is that of whichever module loaded first.
inline void translate_exceptions_here() {
    pybind11::register_local_exception_translator(&pybind11::detail::translate_exception);
}

}  // namespace

}  // namespace Velm::PyTools
