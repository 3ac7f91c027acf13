// Conversion between Python objects and the codecs' value trees, the bridge of
// the value-tree paths. One generic implementation; each format supplies a
// ValueTraits specialisation.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velm/nesting.hpp"
#include "velm/py_tools/py_build.hpp"
#include "velm/py_tools/py_errors.hpp"
#include "velm/py_tools/py_walk.hpp"

namespace Velm::PyTools {

namespace py = pybind11;

// Specialised for each format in value_traits.hpp.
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

template <class Value>
class FromPy {
    using Traits = ValueTraits<Value>;
    using Array = typename Traits::array_type;
    using Map = typename Traits::map_type;
    using ArenaT = typename ArenaOf<Value>::type;

public:
    explicit FromPy(ArenaT* arena) noexcept : arena_(arena) {}

    Value convert(py::handle obj, std::size_t depth) {
        Value out;
        convert_into(out, obj, depth);
        return out;
    }

private:
    // Fills `slot` in place: no value is built on the way and moved, so a
    // level of nesting costs only this frame and its container's loop, and
    // the deepest documents fit a small thread stack.
    void convert_into(Value& slot, py::handle obj, std::size_t depth) {
        PyObject* p = obj.ptr();
        if (PyList_Check(p) || PyTuple_Check(p)) {
            convert_sequence(slot, obj, depth + 1);
        } else if (PyDict_Check(p)) {
            convert_dict(slot, obj, depth + 1);
        } else {
            assign_scalar(slot, obj);
        }
    }

    [[gnu::noinline]] void assign_scalar(Value& slot, py::handle obj) { slot = convert_scalar(obj); }

    Value convert_scalar(py::handle obj) {
        PyObject* p = obj.ptr();
        if (p == Py_None) return Value(NullOf<Value>{});
        if (PyBool_Check(p)) return Value(p == Py_True);
        if (PyLong_Check(p)) return convert_int(obj);
        if (PyFloat_Check(p)) return Value(PyFloat_AS_DOUBLE(p));
        if (PyUnicode_Check(p)) return convert_str(obj);
        if constexpr (HasBinary<Value>) {
            if (PyBytes_Check(p)) return convert_bytes(obj);
        }
        throw_unsupported_type(p);
    }

    [[gnu::noinline]] Value convert_str(py::handle obj) {
        const std::string_view text = str_utf8(obj.ptr());
        return Value(make_string(text.data(), text.size()));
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
            }
        }
        throw_int_range_error(obj.ptr());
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

    [[gnu::noinline]] void convert_sequence(Value& slot, py::handle seq, std::size_t depth) {
        check_depth(depth);
        Array& out = start_array(slot);
        PyObject* p = seq.ptr();
        if (PyList_CheckExact(p)) {
            // Size is re-read every step: a finalizer run by an allocation may shrink the list.
            out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(p)));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
                const py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, i));
                convert_into(out.emplace_back(), item, depth);
            }
        } else if (PyTuple_CheckExact(p)) {
            out.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(p)));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p); ++i) {
                convert_into(out.emplace_back(), PyTuple_GET_ITEM(p, i), depth);
            }
        } else {
            convert_iterable(out, seq, depth);
        }
    }

    // Subclasses may override iteration; honour it.
    [[gnu::noinline]] void convert_iterable(Array& out, py::handle seq, std::size_t depth) {
        for (py::handle item : seq) convert_into(out.emplace_back(), item, depth);
    }

    // A repeated key keeps its first place and takes the later value, as
    // assigning through operator[] does.
    [[gnu::noinline]] void convert_dict(Value& slot, py::handle dict, std::size_t depth) {
        check_depth(depth);
        Map& out = start_map(slot, static_cast<std::size_t>(PyDict_GET_SIZE(dict.ptr())));
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        bool odd_keys = false;
        while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
            // Own references: converting the value may run code that mutates the dict.
            const py::object k = py::reinterpret_borrow<py::object>(key);
            const py::object v = py::reinterpret_borrow<py::object>(value);
            odd_keys |= Py_TYPE(key) != &PyUnicode_Type;
            // The key first: a key that cannot be converted is reported before
            // anything in its value.
            convert_into(entry(out, k), v, depth);
        }
        if constexpr (!HasBinary<Value>) {
            if (odd_keys) [[unlikely]] refuse_keys_alike_as_text(dict.ptr());
        }
    }

    [[gnu::noinline]] Value& entry(Map& out, py::handle key) { return out[make_key(key)]; }

    [[gnu::noinline]] Array& start_array(Value& slot) {
        slot = Value(make_array());
        return std::get<Array>(slot.data);
    }

    [[gnu::noinline]] Map& start_map(Value& slot, std::size_t size) {
        slot = Value(make_map());
        Map& out = std::get<Map>(slot.data);
        if constexpr (requires { out.reserve(std::size_t{}); }) out.reserve(size);
        return out;
    }

    [[gnu::noinline]] auto make_key(py::handle key) {
        const std::string_view text = key_utf8<!HasBinary<Value>>(key.ptr());
        return make_string(text.data(), text.size());
    }

    ArenaT* arena_;
};

// Strs for map keys through the module's key cache (shared with the straight
// readers), so repeated keys are made once.
class KeyCache {
public:
    py::object get(const char* data, std::size_t size) {
        return py::reinterpret_steal<py::object>(decoded_str(key_str_cache().get(data, size)).release());
    }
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

    static py::object decode(const char* data, std::size_t size) {
        return py::reinterpret_steal<py::object>(decoded_str(str_from_utf8(data, size)).release());
    }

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
