// Conversion between Python objects and the codecs' value trees. One generic
// implementation; each format supplies a ValueTraits specialisation.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velm/nesting.hpp"

namespace Velm::PyTools {

namespace py = pybind11;

// Specialised in each format's py_traits header.
template <class Value>
struct ValueTraits;

// Arena-backed formats name their arena type; their trees are built in a caller's arena.
template <class Value>
concept NeedsArena = requires { typename ValueTraits<Value>::arena_type; };

// Formats with a byte-string alternative take Python bytes as values.
template <class Value>
concept HasBinary = requires { typename ValueTraits<Value>::binary_type; };

namespace {

template <class Value>
using NullOf = std::variant_alternative_t<0, decltype(Value::data)>;

template <class Value>
struct ArenaOf {
    using type = std::nullptr_t;
};
template <NeedsArena Value>
struct ArenaOf<Value> {
    using type = typename ValueTraits<Value>::arena_type;
};

// Re-runs the binding library's own caster so the failure carries its standard message.
template <class T>
[[noreturn]] void throw_cast_error(py::handle obj) {
    (void)py::cast<T>(obj);
    throw py::cast_error("Unable to cast Python instance of type " + py::str(py::type::handle_of(obj)).cast<std::string>());
}

// UTF-8 bytes of a str, or the raw bytes of bytes/bytearray (dict keys only).
inline std::pair<const char*, std::size_t> utf8_view(py::handle obj) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();  // a lone surrogate: report it as the binding library's cast failure
        throw_cast_error<std::string>(obj);
    }
    return {data, static_cast<std::size_t>(size)};
}

inline std::pair<const char*, std::size_t> key_view(py::handle key) {
    if (PyUnicode_Check(key.ptr())) return utf8_view(key);
    if (PyBytes_Check(key.ptr())) {
        return {PyBytes_AS_STRING(key.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(key.ptr()))};
    }
    if (PyByteArray_Check(key.ptr())) {
        return {PyByteArray_AS_STRING(key.ptr()), static_cast<std::size_t>(PyByteArray_GET_SIZE(key.ptr()))};
    }
    throw_cast_error<std::string>(key);
}

template <class Value>
class FromPy {
    using Traits = ValueTraits<Value>;
    using Array = typename Traits::array_type;
    using Map = typename Traits::map_type;
    using ArenaT = typename ArenaOf<Value>::type;

public:
    explicit FromPy(ArenaT* arena) noexcept : arena_(arena) {}

    // Everything but the dispatch stays out of line: this frame is paid once
    // per nesting level, and a thread's stack may be small.
    Value convert(py::handle obj, std::size_t depth) {
        PyObject* p = obj.ptr();
        if (p == Py_None) return Value(NullOf<Value>{});
        if (PyBool_Check(p)) return Value(p == Py_True);
        if (PyLong_Check(p)) return convert_int(obj);
        if (PyFloat_Check(p)) return Value(PyFloat_AS_DOUBLE(p));
        if (PyUnicode_Check(p)) return convert_str(obj);
        if constexpr (HasBinary<Value>) {
            if (PyBytes_Check(p)) {
                return convert_bytes(obj);
            }
        }
        if (PyList_Check(p) || PyTuple_Check(p)) return Value(convert_sequence(obj, depth + 1));
        if (PyDict_Check(p)) return Value(convert_dict(obj, depth + 1));
        throw_unsupported(obj);
    }

private:
    [[noreturn, gnu::noinline]] static void throw_unsupported(py::handle obj) {
        throw py::type_error("Unsupported type: " + py::str(py::type::handle_of(obj)).cast<std::string>());
    }

    [[gnu::noinline]] Value convert_str(py::handle obj) {
        auto [data, size] = utf8_view(obj);
        return Value(make_string(data, size));
    }

    [[gnu::noinline]] Value convert_bytes(py::handle obj)
        requires HasBinary<Value>
    {
        const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(obj.ptr()));
        using Binary = typename Traits::binary_type;
        return Value(Binary(data, data + PyBytes_GET_SIZE(obj.ptr())));
    }

    [[gnu::noinline]] Value convert_int(py::handle obj) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            return Value(static_cast<std::int64_t>(v));
        }
        if constexpr (Traits::has_uint64) {
            if (overflow > 0) {
                const unsigned long long u = PyLong_AsUnsignedLongLong(obj.ptr());
                if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                    return Value(static_cast<std::uint64_t>(u));
                }
                PyErr_Clear();
                throw_cast_error<std::uint64_t>(obj);
            }
        }
        throw_cast_error<std::int64_t>(obj);
    }

    auto make_string(const char* data, std::size_t size) {
        if constexpr (NeedsArena<Value>) {
            return typename Traits::string_type(data, size, *arena_);
        } else {
            return std::string(data, size);
        }
    }

    Array make_array() {
        if constexpr (NeedsArena<Value>) return Array(*arena_);
        else return Array();
    }

    Map make_map() {
        if constexpr (NeedsArena<Value>) return Map(*arena_);
        else return Map();
    }

    [[gnu::noinline]] Array convert_sequence(py::handle seq, std::size_t depth) {
        check_depth(depth);
        Array out = make_array();
        PyObject* p = seq.ptr();
        if (PyList_CheckExact(p)) {
            // Size is re-read every step: a finalizer run by an allocation may shrink the list.
            out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(p)));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
                py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, i));
                out.push_back(convert(item, depth));
            }
        } else if (PyTuple_CheckExact(p)) {
            out.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(p)));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p); ++i) {
                out.push_back(convert(PyTuple_GET_ITEM(p, i), depth));
            }
        } else {
            // Subclasses may override iteration; honour it.
            for (py::handle item : seq) out.push_back(convert(item, depth));
        }
        return out;
    }

    [[gnu::noinline]] Map convert_dict(py::handle dict, std::size_t depth) {
        check_depth(depth);
        Map out = make_map();
        if constexpr (requires { out.reserve(std::size_t{}); }) {
            out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict.ptr())));
        }
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
            // Own references: converting the value may run code that mutates the dict.
            py::object k = py::reinterpret_borrow<py::object>(key);
            py::object v = py::reinterpret_borrow<py::object>(value);
            insert(out, k, convert(v, depth));
        }
        return out;
    }

    // Same effect as assigning through operator[] (a repeated key keeps its
    // first place and takes the later value), with one lookup.
    [[gnu::noinline]] void insert(Map& out, py::handle key, Value&& value) {
        auto [data, size] = key_view(key);
        out.insert(make_string(data, size), std::move(value));
    }

    ArenaT* arena_;
};

// Map keys repeat across the maps of one document. Handing out one str per
// distinct short ASCII key skips its decoding and lets every dict reuse the
// str's cached hash. Lives for one to_py call.
class KeyCache {
public:
    py::object get(const char* data, std::size_t size) {
        if (size > MAX_KEY_SIZE || !is_ascii(data, size)) return decode(data, size);
        if (slots_.empty()) slots_.resize(SLOTS);
        py::object& slot = slots_[hash(data, size) & (SLOTS - 1)];
        if (slot && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot.ptr())) == size &&
            std::memcmp(PyUnicode_DATA(slot.ptr()), data, size) == 0) {
            return slot;
        }
        slot = decode(data, size);  // decoded ASCII is a compact ASCII str: its data is the bytes
        return slot;
    }

    static py::object decode(const char* data, std::size_t size) {
        PyObject* p = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict");
        if (p == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(p);
    }

private:
    static constexpr std::size_t SLOTS = 256;  // a power of two
    static constexpr std::size_t MAX_KEY_SIZE = 64;

    static bool is_ascii(const char* data, std::size_t size) noexcept {
        unsigned char bits = 0;
        for (std::size_t i = 0; i < size; ++i) bits |= static_cast<unsigned char>(data[i]);
        return bits < 0x80;
    }

    static std::size_t hash(const char* data, std::size_t size) noexcept {  // FNV-1a
        std::uint64_t h = 14695981039346656037ull;
        for (std::size_t i = 0; i < size; ++i) {
            h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
        }
        return static_cast<std::size_t>(h ^ (h >> 32));
    }

    std::vector<py::object> slots_;
};

template <class Value>
class ToPy {
    using Traits = ValueTraits<Value>;

public:
    py::object convert(const Value& val, std::size_t depth) {
        return std::visit([&](const auto& alt) { return this->from_alt(alt, depth); }, val.data);
    }

private:
    template <class T>
    py::object from_alt(const T& alt, std::size_t depth) {
        if constexpr (std::is_same_v<T, NullOf<Value>>) {
            return py::none();
        } else if constexpr (std::is_same_v<T, bool>) {
            return py::bool_(alt);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return steal(PyLong_FromLongLong(alt));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            return steal(PyLong_FromUnsignedLongLong(alt));
        } else if constexpr (std::is_same_v<T, double>) {
            return steal(PyFloat_FromDouble(alt));
        } else if constexpr (std::is_same_v<T, typename Traits::array_type>) {
            check_depth(depth + 1);
            py::object list = steal(PyList_New(static_cast<Py_ssize_t>(alt.size())));
            for (std::size_t i = 0; i < alt.size(); ++i) {
                PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), convert(alt[i], depth + 1).release().ptr());
            }
            return list;
        } else if constexpr (std::is_same_v<T, typename Traits::map_type>) {
            check_depth(depth + 1);
            py::object dict = steal(PyDict_New());
            for (const auto& [key, value] : alt) {
                py::object k = keys_.get(key.data(), key.size());
                py::object v = convert(value, depth + 1);
                if (PyDict_SetItem(dict.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
            }
            return dict;
        } else if constexpr (requires { alt.data(); alt.size(); typename T::traits_type; }) {
            return decode(alt.data(), alt.size());  // a string alternative
        } else {
            // The byte-vector alternative.
            return steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(alt.data()),
                                                   static_cast<Py_ssize_t>(alt.size())));
        }
    }

    static py::object decode(const char* data, std::size_t size) { return KeyCache::decode(data, size); }

    static py::object steal(PyObject* p) {
        if (p == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(p);
    }

    KeyCache keys_;
};

}  // namespace

// Converts `obj` for a format without arena (MessagePack).
template <class Value>
    requires(!NeedsArena<Value>)
Value from_py(const py::object& obj) {
    return FromPy<Value>(nullptr).convert(obj, 0);
}

// Converts `obj`, taking every string, list and map from `arena`.
template <NeedsArena Value>
Value from_py(const py::object& obj, typename ValueTraits<Value>::arena_type& arena) {
    return FromPy<Value>(&arena).convert(obj, 0);
}

template <class Value>
py::object to_py(const Value& val) {
    return ToPy<Value>().convert(val, 0);
}

}  // namespace Velm::PyTools
