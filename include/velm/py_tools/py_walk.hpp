// One walk over a Python object graph for every writer. The walk owns what all
// writers share: which Python types are accepted and in which order they are
// tested, the UTF-8 of str and of dict keys, the nesting bound, and the errors
// for what cannot be written. An emitter owns the format: it is told each value
// in depth-first order and writes it.
//
// The walk keeps its frames in a NestingStack, not on the native stack, and
// touches raw PyObject pointers only; C++ exceptions are thrown for errors alone.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velm/nesting.hpp"
#include "velm/py_tools/buffer_view.hpp"
#include "velm/py_tools/py_classes.hpp"
#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

namespace py = pybind11;

// What the walk tells an emitter. `on_uint` (integers above the signed 64-bit
// range) and `on_bytes` (bytes values) are optional: without them such values
// are refused like any unsupported value.
template <class E>
concept WalkEmitter = requires(E& e, std::string_view text, typename E::Mark mark, std::size_t n) {
    e.on_none();
    e.on_bool(true);
    e.on_int(std::int64_t{});
    e.on_float(0.0);
    e.on_str(text);
    e.on_key(text);
    { e.begin_list(n) } -> std::same_as<typename E::Mark>;
    e.end_list(mark, n);
    { e.begin_map(n) } -> std::same_as<typename E::Mark>;
    // `keys_may_repeat`: a key was not an exact str (a bytes key can equal a str
    // key once both are bytes) or Python code ran while the dict was walked.
    e.end_map(mark, n, true);
};

template <class E>
concept TakesUint64 = requires(E& e) { e.on_uint(std::uint64_t{}); };

// Optional: an empty list and an empty map in one call each, written as
// begin and end with nothing between would write them. Empty containers are
// common in real data, and a format's container frame costs more than its text.
template <class E>
concept TakesEmpty = requires(E& e) {
    e.on_empty_list();
    e.on_empty_map();
};

template <class E>
concept TakesBytes = requires(E& e, std::string_view b) { e.on_bytes(b); };

// Optional: a value of any other type. The emitter writes it and returns an
// empty PyRef, or returns an object to write in its place (a caller's
// `default`), or throws. Without it such values are refused.
template <class E>
concept TakesOther = requires(E& e, PyObject* o) {
    { e.on_other(o) } -> std::same_as<PyRef>;
};

// Optional: a dict key that is not an exact str, as the object; true when the
// key may be written like another key of the same dict (end_map is then told
// keys may repeat). Without it such a key goes to `on_key` as the UTF-8 of a
// str subclass or the bytes of bytes and bytearray, and any other key is refused.
template <class E>
concept TakesKeyObject = requires(E& e, PyObject* k) {
    { e.on_key_object(k) } -> std::same_as<bool>;
};

// Optional with on_other: whether the last on_other may have run Python code.
// Without it every call is taken to have run some, and every dict around the
// value is then treated as one that may have changed meanwhile.
template <class E>
concept TellsPythonRan = requires(const E& e) {
    { e.other_ran_python() } -> std::same_as<bool>;
};

namespace {

// The name of obj's type as Python shows it: int, str, or a subclass's own name.
inline std::string type_name(PyObject* obj) {
    const PyRef name = checked(PyType_GetName(Py_TYPE(obj)));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (text == nullptr) throw_python_error();
    return {text, static_cast<std::size_t>(size)};
}

// A failed conversion, raised as the binding library's cast error (RuntimeError).
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] inline void throw_conversion_error(const std::string& message) {
    throw py::cast_error(message);
}

// The bytes of two's complement an int needs.
inline Py_ssize_t twos_complement_bytes(PyObject* obj) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyLong_AsNativeBytes(obj, nullptr, 0, -1);
#else
    // PyLong_AsNativeBytes is 3.13's; before it, the bit length of n (of ~n
    // when negative) and a sign bit.
    const PyRef plain = checked(PyNumber_Index(obj));
    const PyRef zero = checked(PyLong_FromLong(0));
    const int negative = PyObject_RichCompareBool(plain.get(), zero.get(), Py_LT);
    if (negative < 0) throw_python_error();
    const PyRef magnitude = negative ? checked(PyNumber_Invert(plain.get())) : PyRef::borrow(plain.get());
    const PyRef bits = checked(PyObject_CallMethod(magnitude.get(), "bit_length", nullptr));
    const Py_ssize_t n = PyLong_AsSsize_t(bits.get());
    if (n == -1 && PyErr_Occurred()) throw_python_error();
    return n / 8 + 1;
#endif
}

// An int outside the 64-bit range: its value, unless it is too long to be of use.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] inline void throw_int_range_error(PyObject* obj) {
    // Up to 32 bytes of two's complement: below 2**255 in magnitude, at most 77 digits.
    constexpr Py_ssize_t MAX_SHOWN_BYTES = 32;
    std::string message = type_name(obj) + " out of range for a 64-bit integer: ";
    if (twos_complement_bytes(obj) > MAX_SHOWN_BYTES) {
        message += "an int of 77 digits or more";
    } else {
        const PyRef plain = checked(PyNumber_Index(obj));  // the number, not a subclass's own text
        const PyRef text = checked(PyObject_Str(plain.get()));
        message += PyUnicode_AsUTF8(text.get());
    }
    throw_conversion_error(message);
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] inline void throw_key_type_error(PyObject* key) {
    throw_conversion_error("map key must be str, not " + type_name(key));
}

[[noreturn]] [[gnu::cold]] inline void throw_unsupported_type(PyObject* obj) {
    const PyRef hold = PyRef::borrow(obj);  // str() of the type may run Python code
    throw py::type_error("Unsupported type: " + py::str(py::type::handle_of(py::handle(obj))).cast<std::string>());
}

// Why a str has no UTF-8 form: the only reason is a lone surrogate, whose
// index the encoder reports. Anything else (memory) is raised as it is.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] inline void throw_str_error(PyObject* s) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_python_error();
    const PyRef error = PyRef::steal(PyErr_GetRaisedException());
    Py_ssize_t start = 0;
    if (PyUnicodeEncodeError_GetStart(error.get(), &start) != 0) throw_python_error();
    throw_conversion_error(type_name(s) + " is not valid UTF-8 (lone surrogate at index " + std::to_string(start) +
                           ")");
}

// The UTF-8 of a str: a compact ASCII str in place, otherwise CPython's cached
// UTF-8 form. A lone surrogate has none.
// Inlined: it runs for every str and key.
[[gnu::always_inline]] inline std::string_view str_utf8(PyObject* s) {
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        return {static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))};
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &size);
    if (data == nullptr) [[unlikely]] throw_str_error(s);
    return {data, static_cast<std::size_t>(size)};
}

// A bytes key where keys are text: it must be UTF-8. The decoder's error says
// where it is not, and this adds what it was.
[[gnu::cold]] inline void check_text_key(const char* data, std::size_t size) {
    const PyRef decoded = PyRef::steal(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict"));
    if (decoded) return;
    if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        const PyRef error = PyRef::steal(PyErr_GetRaisedException());
        const PyRef reason = checked(PyUnicodeDecodeError_GetReason(error.get()));
        const std::string text = std::string(PyUnicode_AsUTF8(reason.get())) + " in a bytes map key";
        PyUnicodeDecodeError_SetReason(error.get(), text.c_str());
        PyErr_SetRaisedException(Py_NewRef(error.get()));
    }
    throw_python_error();
}

// A dict key: the UTF-8 of a str, or the raw bytes of bytes and bytearray;
// with `text_keys` (formats without a bytes type) those bytes must be UTF-8.
template <bool text_keys = false>
inline std::string_view key_utf8(PyObject* key) {
    std::string_view raw;
    if (PyUnicode_Check(key)) return str_utf8(key);
    if (PyBytes_Check(key)) {
        raw = {PyBytes_AS_STRING(key), static_cast<std::size_t>(PyBytes_GET_SIZE(key))};
    } else if (PyByteArray_Check(key)) {
        raw = {PyByteArray_AS_STRING(key), static_cast<std::size_t>(PyByteArray_GET_SIZE(key))};
    } else {
        throw_key_type_error(key);
    }
    if constexpr (text_keys) check_text_key(raw.data(), raw.size());
    return raw;
}

// Text as an error message shows it: a control byte is written \xNN, so a
// NUL cannot cut the message short and no byte can break its line.
inline std::string shown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out.push_back(c);
            continue;
        }
        constexpr char HEX[] = "0123456789abcdef";
        out.append({'\\', 'x', HEX[byte >> 4], HEX[byte & 0xF]});
    }
    return out;
}

// Keys written as text must differ as text: a bytes key equal to a str key
// (or a str subclass hashing apart from an equal str) would silently become
// one entry. Reading the dict runs no Python code.
[[gnu::cold]] [[gnu::noinline]] inline void refuse_keys_alike_as_text(PyObject* dict) {
    std::unordered_map<std::string_view, PyObject*> seen;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        const std::string_view text = key_utf8<false>(key);
        const auto [it, fresh] = seen.try_emplace(text, key);
        if (!fresh) {
            throw_conversion_error("map key '" + shown_text(text) + "' is in one dict twice, as " +
                                   type_name(it->second) + " and as " + type_name(key));
        }
    }
}

inline std::string_view bytes_view(PyObject* b) noexcept {
    return {PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b))};
}

// An int of more than one internal digit (30 bits) and outside the range
// read in place; on 3.10 and 3.11, any int.
template <WalkEmitter E>
[[gnu::noinline]] void emit_big_int(E& e, PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) throw_python_error();
        return e.on_int(static_cast<std::int64_t>(v));
    }
    if constexpr (TakesUint64<E>) {
        if (overflow > 0) {
            const unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                return e.on_uint(static_cast<std::uint64_t>(u));
            }
            PyErr_Clear();
        }
    }
    throw_int_range_error(o);
}

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030F0000 && PYLONG_BITS_IN_DIGIT == 30
// 3.12 to 3.14 keep an int as a tag (digit count above the sign and flag
// bits) and 30-bit digits, least significant first. Timestamps in
// milliseconds and 64-bit ids take two or three digits; those are read here,
// without the general conversion. False when the value does not fit.
[[gnu::always_inline]] inline bool read_int_digits(PyObject* o, std::uint64_t& magnitude, bool& negative) noexcept {
    const auto* l = reinterpret_cast<const PyLongObject*>(o);
    const std::uintptr_t tag = l->long_value.lv_tag;
    const std::uintptr_t ndigits = tag >> _PyLong_NON_SIZE_BITS;
    const digit* d = l->long_value.ob_digit;
    std::uint64_t m = d[0] | (static_cast<std::uint64_t>(d[1]) << 30);
    if (ndigits == 3) {
        if (d[2] >= (1u << 4)) return false;  // 2^64 or more
        m |= static_cast<std::uint64_t>(d[2]) << 60;
    } else if (ndigits != 2) {
        return false;
    }
    magnitude = m;
    negative = (tag & _PyLong_SIGN_MASK) == 2;
    return true;
}
#endif

// An int (subclasses included) to `e`: on_int in the signed 64-bit range, on_uint above it.
template <WalkEmitter E>
[[gnu::always_inline]] inline void emit_int(E& e, PyObject* o) {
#if PY_VERSION_HEX >= 0x030C0000
    // 3.12 makes a one-digit int's value readable in place; before it every
    // int takes the public call.
    const auto* l = reinterpret_cast<PyLongObject*>(o);
    if (PyUnstable_Long_IsCompact(l)) return e.on_int(static_cast<std::int64_t>(PyUnstable_Long_CompactValue(l)));
#endif
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030F0000 && PYLONG_BITS_IN_DIGIT == 30
    constexpr std::uint64_t INT64_LIMIT = std::uint64_t{1} << 63;
    std::uint64_t m = 0;
    bool negative = false;
    if (read_int_digits(o, m, negative)) {
        if (m < INT64_LIMIT) return e.on_int(negative ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m));
        if (negative && m == INT64_LIMIT) return e.on_int(INT64_MIN);
        if constexpr (TakesUint64<E>) {
            if (!negative) return e.on_uint(m);
        }
    }
#endif
    emit_big_int(e, o);
}

template <WalkEmitter E>
class Walker {
public:
    // `rename`: the keys dataclass fields are written under, None for their names.
    Walker(E& emitter, PyObject* rename) : e_(emitter), keys_(rename) {}

    void run(PyObject* root) {
        if (visit(root)) {
            while (!stack_.empty()) step();
        }
    }

private:
    // Fields: a dataclass instance written field by field (open_fields).
    enum class Kind : std::uint8_t { List, Tuple, Dict, Iter, Fields };

    struct Frame {
        PyRef container;  // owned: Python code run by an iterator may drop every other reference
        PyRef iter;       // Kind::Iter: the iterator; Kind::Fields: the (attribute, key) pairs
        typename E::Mark mark;
        Kind kind;
        bool odd_keys = false;    // a dict key that may be written like another
        Py_ssize_t pos = 0;       // next index, or the dict position
        std::size_t count = 0;    // items emitted (dicts and iterators)
        std::uint64_t calls = 0;  // Python calls made before a dict opened
    };

    // Hands a value to the emitter, or opens a frame for a container or hands
    // a value of another type to on_other (and then returns true). Exact types
    // first: they are nearly all there is, and each test is one pointer comparison.
    [[gnu::always_inline]] bool visit(PyObject* o) {
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyUnicode_Type) {
            e_.on_str(str_utf8(o));
        } else if (t == &PyLong_Type) {
            visit_int(o);
        } else if (t == &PyFloat_Type) {
            e_.on_float(PyFloat_AS_DOUBLE(o));
        } else if (t == &PyDict_Type) {
            return open_exact_dict(o);
        } else if (t == &PyList_Type) {
            return open_items(o, Kind::List, reinterpret_cast<PyListObject*>(o)->ob_item, PyList_GET_SIZE(o));
        } else if (o == Py_None) {
            e_.on_none();
        } else if (t == &PyBool_Type) {
            e_.on_bool(o == Py_True);
        } else if (t == &PyTuple_Type) {
            return open_items(o, Kind::Tuple, reinterpret_cast<PyTupleObject*>(o)->ob_item, PyTuple_GET_SIZE(o));
        } else if (TakesBytes<E> && t == &PyBytes_Type) {
            emit_bytes(o);
        } else {
            return visit_subclass(o);
        }
        return false;
    }

    // Subclasses convert like their base; a list or tuple subclass through its
    // own iterator, since it may override iteration.
    [[gnu::noinline]] bool visit_subclass(PyObject* o) {
        if (PyLong_Check(o)) {
            visit_int(o);
        } else if (PyFloat_Check(o)) {
            e_.on_float(PyFloat_AS_DOUBLE(o));
        } else if (PyUnicode_Check(o)) {
            e_.on_str(str_utf8(o));
        } else if (TakesBytes<E> && PyBytes_Check(o)) {
            emit_bytes(o);
        } else if (TakesBytes<E> && (PyByteArray_Check(o) || PyMemoryView_Check(o))) {
            emit_buffer(o);
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            open_iter(o);
            return true;
        } else if (PyDict_Check(o)) {
            open_dict(o);
            return true;
        } else {
            return visit_other(o);
        }
        return false;
    }

    // A replacement that is itself unknown is handed back again, as often as
    // the nesting bound allows: a `default` returning its argument must end.
    // Returns true as if a container had opened when the emitter may have run
    // Python code, which may have changed the container being walked: its
    // loop then starts again from the frame and looks its items up anew.
    // Enum members, UUIDs, Decimals and dataclass instances come first: every
    // format writes them as the plain values they stand for.
    [[gnu::noinline]] bool visit_other(PyObject* o) {
        if (others_ == MAX_NESTING_DEPTH) throw_replacement_loop(o, defaults_ != 0);
        if (PyObject* pairs = keys_.plain(std_classes(), Py_TYPE(o))) return open_fields(o, pairs);
        bool ran_python = true;
        PyRef replacement = std_class_value(o, ran_python, keys_);
        const bool from_default = !replacement;
        if (!replacement) {
            if constexpr (TakesOther<E>) {
                replacement = e_.on_other(o);
                ran_python = true;
                if constexpr (TellsPythonRan<E>) ran_python = e_.other_ran_python();
            } else {
                throw_unsupported_type(o);
            }
        }
        if (ran_python) ++calls_;
        if (!replacement) return ran_python;
        ++others_;
        defaults_ += from_default;
        visit(replacement.get());  // a container's frame holds its own reference
        defaults_ -= from_default;
        --others_;
        return true;
    }

    void emit_bytes(PyObject* o) {
        if constexpr (TakesBytes<E>) e_.on_bytes(bytes_view(o));
    }

    // A bytearray, or the bytes a memoryview shows (it must be contiguous).
    [[gnu::cold]] [[gnu::noinline]] void emit_buffer(PyObject* o) {
        if constexpr (TakesBytes<E>) {
            const BufferView view(o);
            e_.on_bytes(view.chars());
        }
    }

    // Named after what made the chain: `default`, or values that stand for
    // values (an Enum member whose value is a member, and so on).
    [[noreturn]] [[gnu::cold]] static void throw_replacement_loop(PyObject* o, bool by_default) {
        const std::string count = std::to_string(MAX_NESTING_DEPTH) + " in a row, the last of type " + type_name(o);
        if (by_default) throw py::value_error("default keeps returning objects that cannot be packed: " + count);
        throw py::value_error("values stand for values that stand for others (Enum members, dataclasses): " + count);
    }

    [[gnu::always_inline]] void visit_int(PyObject* o) { emit_int(e_, o); }

    static bool is_scalar(PyObject* o) noexcept {
        PyTypeObject* t = Py_TYPE(o);
        return t == &PyFloat_Type || t == &PyLong_Type || t == &PyUnicode_Type || o == Py_None || t == &PyBool_Type;
    }

    // A scalar of an exact type handed over, or false for anything else.
    [[gnu::always_inline]] bool scalar(PyObject* o) {
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyFloat_Type) {
            e_.on_float(PyFloat_AS_DOUBLE(o));
        } else if (t == &PyLong_Type) {
            visit_int(o);
        } else if (t == &PyUnicode_Type) {
            e_.on_str(str_utf8(o));
        } else if (o == Py_None) {
            e_.on_none();
        } else if (t == &PyBool_Type) {
            e_.on_bool(o == Py_True);
        } else {
            return false;
        }
        return true;
    }

    // A list or tuple that starts with a container (a tree's branches) takes
    // its frame at once; one that is empty or starts with a scalar is tried at once.
    [[gnu::always_inline]] bool open_items(PyObject* o, Kind kind, PyObject** items, Py_ssize_t size) {
        if (size == 0) return empty_list(o, kind);
        if (is_scalar(items[0])) return open_sequence(o, kind, items, size);
        open(o, kind, static_cast<std::size_t>(size));
        return true;
    }

    // Empty containers cost no frame, within the nesting bound only, so that
    // the bound holds as for any other container.
    [[gnu::noinline]] bool empty_list(PyObject* o, Kind kind) {
        if (stack_.size() >= MAX_NESTING_DEPTH) [[unlikely]] {
            open(o, kind, 0);
            return true;
        }
        if constexpr (TakesEmpty<E>) {
            e_.on_empty_list();
        } else {
            e_.end_list(e_.begin_list(0), 0);
        }
        return false;
    }

    // A dict's entries written at once while their keys are exact str and
    // their values scalars: small records cost no frame. At the first entry
    // that is not, the frame is pushed past it and its value visited, or, for
    // a key of another type, pushed at it. Within the nesting bound only, as
    // open_sequence.
    [[gnu::noinline]] bool open_exact_dict(PyObject* o) {
        const Py_ssize_t size = PyDict_GET_SIZE(o);
        if (stack_.size() >= MAX_NESTING_DEPTH) [[unlikely]] {
            open_dict(o);
            return true;
        }
        if (size == 0) {
            if constexpr (TakesEmpty<E>) {
                e_.on_empty_map();
            } else {
                e_.end_map(e_.begin_map(0), 0, false);
            }
            return false;
        }
        const typename E::Mark mark = e_.begin_map(static_cast<std::size_t>(size));
        Py_ssize_t pos = 0;
        std::size_t count = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        for (;;) {
            const Py_ssize_t at = pos;
            if (!PyDict_Next(o, &pos, &key, &value)) break;
            if (Py_TYPE(key) != &PyUnicode_Type) [[unlikely]] {
                Frame& f = stack_.push(PyRef::borrow(o), PyRef(), mark, Kind::Dict);
                f.calls = calls_;
                f.pos = at;
                f.count = count;
                return true;
            }
            ++count;
            e_.on_key(str_utf8(key));
            if (!scalar(value)) {
                Frame& f = stack_.push(PyRef::borrow(o), PyRef(), mark, Kind::Dict);
                f.calls = calls_;
                f.pos = pos;
                f.count = count;
                visit(value);  // whatever it opens goes above the dict's frame
                return true;
            }
        }
        e_.end_map(mark, count, false);
        return false;
    }

    // A dataclass instance whose fields read plainly (DataclassKeys::plain),
    // written as the map of its fields without making the map; like
    // open_exact_dict, its frame is pushed only at the first value that is not
    // a scalar. Reading a field runs no Python code.
    [[gnu::noinline]] bool open_fields(PyObject* o, PyObject* pairs) {
        const Py_ssize_t size = PyTuple_GET_SIZE(pairs);
        if (stack_.size() >= MAX_NESTING_DEPTH || size == 0) [[unlikely]] {
            Frame& f = stack_.push(PyRef::borrow(o), PyRef::borrow(pairs), typename E::Mark{}, Kind::Fields);
            f.mark = e_.begin_map(static_cast<std::size_t>(size));
            return true;
        }
        const typename E::Mark mark = e_.begin_map(static_cast<std::size_t>(size));
        for (Py_ssize_t pos = 0; pos < size;) {
            PyObject* pair = PyTuple_GET_ITEM(pairs, pos++);
            const PyRef value = checked(PyObject_GetAttr(o, PyTuple_GET_ITEM(pair, 0)));
            e_.on_key(str_utf8(PyTuple_GET_ITEM(pair, 1)));
            if (!scalar(value.get())) {
                Frame& f = stack_.push(PyRef::borrow(o), PyRef::borrow(pairs), mark, Kind::Fields);
                f.pos = pos;
                visit(value.get());  // whatever it opens goes above the instance's frame
                return true;
            }
        }
        e_.end_map(mark, static_cast<std::size_t>(size), false);
        return false;
    }

    // A list or tuple written at once while its items are scalars, the
    // frame pushed only at the first item that is not (then true): short
    // lists of numbers, such as coordinates, cost no frame. Within the nesting
    // bound only, so that the bound holds as for any other container.
    [[gnu::noinline]] bool open_sequence(PyObject* o, Kind kind, PyObject** items, Py_ssize_t size) {
        if (stack_.size() >= MAX_NESTING_DEPTH) {
            open(o, kind, static_cast<std::size_t>(size));
            return true;
        }
        const typename E::Mark mark = e_.begin_list(static_cast<std::size_t>(size));
        for (Py_ssize_t pos = 0; pos < size; ++pos) {
            if (!scalar(items[pos])) {
                Frame& f = stack_.push(PyRef::borrow(o), PyRef(), mark, kind);
                f.pos = pos;
                return true;
            }
        }
        e_.end_list(mark, static_cast<std::size_t>(size));
        return false;
    }

    // The frame is pushed (and the nesting bound checked) before anything else.
    void open(PyObject* o, Kind kind, std::size_t length) {
        Frame& f = stack_.push(PyRef::borrow(o), PyRef(), typename E::Mark{}, kind);
        f.mark = e_.begin_list(length);
    }

    void open_iter(PyObject* o) {
        Frame& f = stack_.push(PyRef::borrow(o), PyRef(), typename E::Mark{}, Kind::Iter);
        ++calls_;
        f.iter = checked(PyObject_GetIter(o));
        f.mark = e_.begin_list(UNKNOWN_LENGTH);
    }

    void open_dict(PyObject* o) {
        Frame& f = stack_.push(PyRef::borrow(o), PyRef(), typename E::Mark{}, Kind::Dict);
        f.calls = calls_;
        f.mark = e_.begin_map(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
    }

    // Items of the innermost container until one opens a container, or its end.
    // Handing a value over runs no Python code, so a list or dict cannot change
    // while its items are handed over one after the other; it can only between
    // two calls (while a container inside it is walked, by an iterator). The
    // position is kept in a local meanwhile, and stored through the frame's
    // index after a push, which may move the frames.
    void step() {
        Frame& f = stack_.top();
        PyObject* c = f.container.get();
        bool opened = false;
        switch (f.kind) {
            case Kind::List:
                opened = sequence(reinterpret_cast<PyListObject*>(c)->ob_item, PyList_GET_SIZE(c));
                break;
            case Kind::Tuple:
                opened = sequence(reinterpret_cast<PyTupleObject*>(c)->ob_item, PyTuple_GET_SIZE(c));
                break;
            case Kind::Dict: opened = dict_items(c); break;
            case Kind::Iter: opened = iterated(); break;
            case Kind::Fields: opened = fields(c, f.iter.get()); break;
        }
        if (!opened) close();
    }

    // Each kind of container has its loop to itself, so each keeps its state in
    // registers. They return true when an item opened a container.

    // A list's or tuple's items from the frame's position on.
    [[gnu::noinline]] bool sequence(PyObject** items, Py_ssize_t size) {
        const std::size_t at = stack_.size() - 1;
        Py_ssize_t pos = stack_[at].pos;
        while (pos < size) {
            if (visit(items[pos++])) {
                stack_[at].pos = pos;
                return true;
            }
        }
        stack_[at].pos = pos;  // the items handed over, also when the list shrank meanwhile
        return false;
    }

    [[gnu::noinline]] bool dict_items(PyObject* dict) {
        const std::size_t at = stack_.size() - 1;
        Frame& f = stack_[at];
        Py_ssize_t pos = f.pos;
        std::size_t count = f.count;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            ++count;
            if (Py_TYPE(key) == &PyUnicode_Type) {
                e_.on_key(str_utf8(key));
            } else {
                if constexpr (TakesKeyObject<E>) {
                    kept_value_ = PyRef::borrow(value);  // a key's Python code (a tzinfo) may drop it
                    if (e_.on_key_object(key)) f.odd_keys = true;
                } else {
                    f.odd_keys = true;
                    e_.on_key(key_utf8<!TakesBytes<E>>(key));
                }
            }
            if (visit(value)) {
                stack_[at].pos = pos;
                stack_[at].count = count;
                return true;
            }
        }
        f.count = count;
        return false;
    }

    // A dataclass instance's fields from the frame's position on (open_fields).
    [[gnu::noinline]] bool fields(PyObject* o, PyObject* pairs) {
        const std::size_t at = stack_.size() - 1;
        Py_ssize_t pos = stack_[at].pos;
        while (pos < PyTuple_GET_SIZE(pairs)) {
            PyObject* pair = PyTuple_GET_ITEM(pairs, pos++);
            const PyRef value = checked(PyObject_GetAttr(o, PyTuple_GET_ITEM(pair, 0)));
            e_.on_key(str_utf8(PyTuple_GET_ITEM(pair, 1)));
            if (visit(value.get())) {
                stack_[at].pos = pos;
                return true;
            }
        }
        stack_[at].pos = pos;
        return false;
    }

    // An iterator's items. Each is held until the next one: a container among
    // them holds its own reference.
    [[gnu::noinline]] bool iterated() {
        Frame& f = stack_.top();
        for (;;) {
            ++calls_;
            held_ = PyRef::steal(PyIter_Next(f.iter.get()));
            if (!held_) break;
            ++f.count;
            if (visit(held_.get())) return true;
        }
        if (PyErr_Occurred()) throw_python_error();
        return false;
    }

    void close() {
        Frame& f = stack_.top();
        if (f.kind == Kind::Dict) {
            if constexpr (!TakesKeyObject<E>) {
                if (f.odd_keys) [[unlikely]] refuse_keys_alike_as_text(f.container.get());
            }
            e_.end_map(f.mark, f.count, f.odd_keys || f.calls != calls_);
        } else if (f.kind == Kind::Fields) {
            e_.end_map(f.mark, static_cast<std::size_t>(f.pos), false);
        } else {
            // A list or tuple holds as many items as were handed over: all up to its position.
            e_.end_list(f.mark, f.kind == Kind::Iter ? f.count : static_cast<std::size_t>(f.pos));
        }
        stack_.pop();
    }

    E& e_;
    NestingStack<Frame> stack_;
    PyRef held_;               // the item an iterator gave last
    PyRef kept_value_;         // the value of the last key that was not an exact str
    std::uint64_t calls_ = 0;  // calls into Python code (iterators, the emitter's on_other) so far
    std::size_t others_ = 0;   // replacements handed back in a row
    std::size_t defaults_ = 0; // of them, those `default` made
    DataclassKeys keys_;
};

// Walks `obj` depth first, pre-order, telling `emitter` every value; a
// dataclass's fields under the keys `rename` makes of their names (msgspec's
// rename=, as typed reading takes it), their own names for None.
template <WalkEmitter E>
void walk(PyObject* obj, E& emitter, PyObject* rename = Py_None) {
    Walker<E>(emitter, rename).run(obj);
}

}  // namespace

}  // namespace Velm::PyTools
