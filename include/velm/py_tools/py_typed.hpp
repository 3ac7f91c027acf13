// Typed reading, the part every format shares: the native form of a decoding
// plan (compiled by codec_tarn._typed from the caller's type), the values a
// plan node makes of scalars, the objects it makes of collected fields, and
// ValidationError with the path of the offending value.
#pragma once

#include <pybind11/pybind11.h>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // the member types, public in Python.h from 3.12 on
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velm/py_tools/py_errors.hpp"
#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools::typed {

namespace {

// The numbers plans are written in are set here alone: codec_tarn._typed
// reads them from plan_numbers() by name.

// The kinds of values an input holds.
enum Wire : unsigned { W_NIL, W_BOOL, W_INT, W_FLOAT, W_STR, W_BIN, W_ARRAY, W_MAP, W_EXT, WIRES };

inline constexpr const char* WIRE_NAMES[WIRES] = {"null", "bool", "int", "float", "str", "bytes", "array", "object", "ext"};

enum Kind : int {
    K_ANY,
    K_NONE,
    K_BOOL,
    K_INT,
    K_FLOAT,
    K_STR,
    K_BYTES,
    K_BYTEARRAY,
    K_LIST,
    K_SET,
    K_FROZENSET,
    K_VARTUPLE,
    K_TUPLE,
    K_DICT,
    K_LOOKUP,
    K_OBJECT,
    K_NAMEDTUPLE,
    K_UNION,
    K_CONVERT,
    KINDS,
};

enum Mode : int { M_FIELDS, M_INIT, M_DICT };
enum DefaultKind : int { D_REQUIRED, D_VALUE, D_FACTORY, D_UNSET };

struct Numbered {
    const char* name;
    int number;
};

inline constexpr Numbered KIND_NUMBERS[] = {
    {"ANY", K_ANY},       {"NONE", K_NONE},           {"BOOL", K_BOOL},         {"INT", K_INT},
    {"FLOAT", K_FLOAT},   {"STR", K_STR},             {"BYTES", K_BYTES},       {"BYTEARRAY", K_BYTEARRAY},
    {"LIST", K_LIST},     {"SET", K_SET},             {"FROZENSET", K_FROZENSET}, {"VARTUPLE", K_VARTUPLE},
    {"TUPLE", K_TUPLE},   {"DICT", K_DICT},           {"LOOKUP", K_LOOKUP},     {"OBJECT", K_OBJECT},
    {"NAMEDTUPLE", K_NAMEDTUPLE}, {"UNION", K_UNION}, {"CONVERT", K_CONVERT},
};
static_assert(
    [] {
        for (std::size_t i = 0; i < std::size(KIND_NUMBERS); ++i) {
            if (KIND_NUMBERS[i].number != static_cast<int>(i)) return false;
        }
        return std::size(KIND_NUMBERS) == KINDS;
    }(),
    "every node kind is listed once, in order");
inline constexpr Numbered MODE_NUMBERS[] = {{"FIELDS", M_FIELDS}, {"INIT", M_INIT}, {"DICT", M_DICT}};
inline constexpr Numbered DEFAULT_NUMBERS[] = {
    {"REQUIRED", D_REQUIRED}, {"VALUE", D_VALUE}, {"FACTORY", D_FACTORY}, {"UNSET", D_UNSET}};

// Sets dict[name] = value with a key of its own: PyDict_SetItemString would
// intern it, and 3.13 never frees an interned str made at run time.
inline void set_named(PyObject* dict, const char* name, PyObject* value) {
    const PyRef key = checked(PyUnicode_FromString(name));
    if (PyDict_SetItem(dict, key.get(), value) != 0) throw_python_error();
}

template <std::size_t N>
PyRef numbers_dict(const Numbered (&table)[N]) {
    PyRef dict = checked(PyDict_New());
    for (const Numbered& entry : table) set_named(dict.get(), entry.name, checked(PyLong_FromLong(entry.number)).get());
    return dict;
}

// {"wires": {name: number}, "kinds": ..., "modes": ..., "defaults": ...}; a
// wire kind's name is the one messages show.
inline PyRef plan_numbers() {
    Numbered wires[WIRES];
    for (unsigned w = 0; w < WIRES; ++w) wires[w] = {WIRE_NAMES[w], static_cast<int>(w)};
    PyRef all = checked(PyDict_New());
    const std::pair<const char*, PyRef> parts[] = {{"wires", numbers_dict(wires)},
                                                   {"kinds", numbers_dict(KIND_NUMBERS)},
                                                   {"modes", numbers_dict(MODE_NUMBERS)},
                                                   {"defaults", numbers_dict(DEFAULT_NUMBERS)}};
    for (const auto& [name, dict] : parts) set_named(all.get(), name, dict.get());
    return all;
}

struct Node;

struct Field {
    PyObject* name = nullptr;  // the attribute, or the TypedDict key
    std::string key;           // its key in the input
    bool readable = true;      // false for a dataclass field outside __init__
    const Node* node = nullptr;
    int default_kind = D_REQUIRED;
    PyObject* default_value = nullptr;  // or the factory
    Py_ssize_t slot = 0;                // where a __slots__ member lives in the object, or 0
};

#if PY_VERSION_HEX < 0x030C0000
inline constexpr int OBJECT_MEMBER = T_OBJECT_EX;
inline constexpr int READ_ONLY_MEMBER = READONLY;
#else
inline constexpr int OBJECT_MEMBER = Py_T_OBJECT_EX;
inline constexpr int READ_ONLY_MEMBER = Py_READONLY;
#endif

// The offset of the writable object slot that `name` names in `type`, or 0:
// a slots dataclass's fields are stored there as its own descriptors would.
inline Py_ssize_t member_offset(PyObject* type, PyObject* name) {
    PyObject* descr = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), name);
    if (descr == nullptr || Py_TYPE(descr) != &PyMemberDescr_Type) return 0;
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (member->type != OBJECT_MEMBER || (member->flags & READ_ONLY_MEMBER) != 0) return 0;
    return member->offset;
}

// Python objects are borrowed: the plan's Python nodes, which own the native
// plan, hold them all.
struct Node {
    int kind = K_ANY;
    std::string expected;              // the type's name in messages
    const Node* by_wire[WIRES] = {};   // the node a value of each wire kind goes to, or null
    const Node* a = nullptr;           // element, or dict key
    const Node* b = nullptr;           // dict value
    std::vector<const Node*> items;    // fixed tuple and NamedTuple elements
    PyObject* cls = nullptr;           // the class made, or an enum's fallback
    PyObject* lookup = nullptr;        // input value to result
    std::vector<Field> fields;
    int mode = M_FIELDS;
    bool forbid = false;
    PyObject* post_init = nullptr;
    std::size_t required = 0;          // elements a NamedTuple needs

    // The field whose key is these bytes, starting the search at `hint` (keys
    // mostly come in the order of the fields); -1 for none.
    int field_of(const char* p, std::size_t n, std::size_t hint) const noexcept {
        const std::size_t count = fields.size();
        for (std::size_t j = 0; j < count; ++j) {
            std::size_t i = hint + j;
            if (i >= count) i -= count;
            const Field& f = fields[i];
            if (f.readable && f.key.size() == n && std::memcmp(f.key.data(), p, n) == 0) return static_cast<int>(i);
        }
        return -1;
    }
};

// Nodes every plan shares: any value (an unknown field's), and a str-only key.
inline const Node& any_node() {
    static const Node node = [] {
        Node n;
        n.kind = K_ANY;
        n.expected = "any";
        for (const Node*& w : n.by_wire) w = &node;
        return n;
    }();
    return node;
}

inline const Node& str_key_node() {
    static const Node node = [] {
        Node n;
        n.kind = K_STR;
        n.expected = "str";
        n.by_wire[W_STR] = &node;
        return n;
    }();
    return node;
}

std::string utf8_of(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) throw_python_error();
    return std::string(p, static_cast<std::size_t>(n));
}

PyRef attr(PyObject* o, const char* name) { return checked(PyObject_GetAttrString(o, name)); }

long long int_attr(PyObject* o, const char* name) {
    const PyRef v = attr(o, name);
    const long long x = PyLong_AsLongLong(v.get());
    if (x == -1 && PyErr_Occurred()) throw_python_error();
    return x;
}

// A plan as the native builders walk it, compiled from its Python nodes.
class Plan {
public:
    explicit Plan(PyObject* root) { root_ = compile(root); }

    const Node* root() const noexcept { return root_; }

private:
    Node* compile(PyObject* py) {
        if (const auto it = done_.find(py); it != done_.end()) return it->second;
        Node& n = nodes_.emplace_back();
        done_.emplace(py, &n);
        n.kind = static_cast<int>(int_attr(py, "kind"));
        n.expected = utf8_of(attr(py, "expected").get());
        const PyRef a = attr(py, "a");
        if (a.get() != Py_None) n.a = compile(a.get());
        const PyRef b = attr(py, "b");
        if (b.get() != Py_None) n.b = compile(b.get());
        const PyRef items = attr(py, "items");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) n.items.push_back(compile(PyTuple_GET_ITEM(items.get(), i)));
        n.cls = borrowed(py, "cls");
        n.lookup = borrowed(py, "lookup");
        n.post_init = borrowed(py, "post_init");
        n.mode = static_cast<int>(int_attr(py, "mode"));
        n.forbid = int_attr(py, "forbid") != 0;
        n.required = static_cast<std::size_t>(int_attr(py, "required"));
        const PyRef fields = attr(py, "fields");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
            PyObject* f = PyTuple_GET_ITEM(fields.get(), i);
            Field field;
            field.name = PyTuple_GET_ITEM(f, 0);
            field.key = utf8_of(PyTuple_GET_ITEM(f, 1));
            field.readable = !field.key.empty() || n.mode == M_DICT;
            field.node = compile(PyTuple_GET_ITEM(f, 2));
            field.default_kind = static_cast<int>(PyLong_AsLong(PyTuple_GET_ITEM(f, 3)));
            field.default_value = PyTuple_GET_ITEM(f, 4);
            if (n.mode == M_FIELDS) field.slot = member_offset(n.cls, field.name);
            n.fields.push_back(std::move(field));
        }
        if (n.kind == K_UNION) {
            const PyRef options = attr(py, "options");
            for (unsigned w = 0; w < WIRES; ++w) {
                PyObject* o = PyTuple_GET_ITEM(options.get(), w);
                if (o != Py_None) n.by_wire[w] = compile(o);
            }
        } else {
            const long long taken = int_attr(py, "wires") | int_attr(py, "weak");
            for (unsigned w = 0; w < WIRES; ++w) {
                if (taken & (1ll << w)) n.by_wire[w] = &n;
            }
        }
        return &n;
    }

    // An attribute the Python node keeps alive, or null for None.
    static PyObject* borrowed(PyObject* py, const char* name) {
        const PyRef v = attr(py, name);
        return v.get() == Py_None ? nullptr : v.get();
    }

    std::deque<Node> nodes_;
    std::unordered_map<PyObject*, Node*> done_;
    const Node* root_ = nullptr;
};

// The native plan of a compiled Python plan, made once per module and kept in
// the plan's `native` dict under `module` (each module has its own copy of this code).
inline const Plan& plan_of(PyObject* root, const char* module) {
    PyRef store = attr(root, "native");
    if (store.get() == Py_None) {
        store = checked(PyDict_New());
        if (PyObject_SetAttrString(root, "native", store.get()) != 0) throw_python_error();
    }
    PyObject* held = PyDict_GetItemString(store.get(), module);
    if (held != nullptr) return *static_cast<const Plan*>(PyCapsule_GetPointer(held, module));
    auto* plan = new Plan(root);
    PyObject* capsule = PyCapsule_New(plan, module, [](PyObject* c) {
        delete static_cast<Plan*>(PyCapsule_GetPointer(c, PyCapsule_GetName(c)));
    });
    if (capsule == nullptr) {
        delete plan;
        throw_python_error();
    }
    const PyRef hold = PyRef::steal(capsule);
    if (PyDict_SetItemString(store.get(), module, capsule) != 0) throw_python_error();
    return *plan;
}

// The Python plan of `type` with the call's options (codec_tarn._typed.plan).
inline PyRef python_plan(PyObject* type, PyObject* rename, PyObject* forbid_unknown_fields) {
    static PyObject* compile = [] {
        const PyRef module = checked(PyImport_ImportModule("codec_tarn._typed"));
        return checked(PyObject_GetAttrString(module.get(), "plan")).release();  // kept for the life of the process
    }();
    return checked(PyObject_CallFunctionObjArgs(compile, type, rename, forbid_unknown_fields, nullptr));
}

// The plan a reader's `type` asks for, or an empty reference for none (null
// or None); the typed options are refused without a type.
inline PyRef plan_for(PyObject* type, PyObject* rename, bool forbid_unknown_fields) {
    if (type == nullptr || type == Py_None) {
        if ((rename != nullptr && rename != Py_None) || forbid_unknown_fields) {
            PyErr_SetString(PyExc_TypeError, "rename and forbid_unknown_fields apply only with type=");
            throw_python_error();
        }
        return {};
    }
    return python_plan(type, rename == nullptr ? Py_None : rename, forbid_unknown_fields ? Py_True : Py_False);
}

// ---- errors ---------------------------------------------------------------------

// Raises ValidationError: `fault` at `path`.
[[noreturn]] [[gnu::cold]] inline void raise_invalid(const std::string& fault, const std::string& path) {
    const std::string what = fault + " at " + path;
    PyObject* type = ErrorClasses::validation_error();
    const PyRef text = checked(PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "replace"));
    const PyRef exc = checked(PyObject_CallOneArg(type, text.get()));
    const PyRef msg = checked(PyUnicode_DecodeUTF8(fault.data(), static_cast<Py_ssize_t>(fault.size()), "replace"));
    const PyRef where = checked(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace"));
    if (PyObject_SetAttrString(exc.get(), "msg", msg.get()) != 0 ||
        PyObject_SetAttrString(exc.get(), "path", where.get()) != 0) {
        throw_python_error();
    }
    PyErr_SetObject(type, exc.get());
    throw_python_error();
}

[[noreturn]] [[gnu::cold]] inline void raise_mismatch(const Node& expected, unsigned wire, const std::string& path) {
    raise_invalid("Expected " + expected.expected + ", got " + WIRE_NAMES[wire], path);
}

// The repr of a value for a message.
inline std::string repr_of(PyObject* v) {
    const PyRef r = checked(PyObject_Repr(v));
    return utf8_of(r.get());
}

// A key's step in a path: .name for a plain name, else [repr].
inline void append_key(std::string& path, PyObject* key) {
    if (PyUnicode_Check(key)) {
        const std::string k = utf8_of(key);
        bool plain = !k.empty();
        for (const char c : k) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
            plain = plain && ok;
        }
        if (plain) {
            path += '.';
            path += k;
            return;
        }
    }
    path += '[';
    path += repr_of(key);
    path += ']';
}

// A TypeError or ValueError of the caller's own code that checks the value
// (__post_init__, __init__, an enum's _missing_) becomes a ValidationError at `path`.
[[noreturn]] inline void rethrow_checked(const std::string& path) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyObject* raised = PyErr_GetRaisedException();
        const PyRef hold = PyRef::steal(raised);
        const PyRef text = checked(PyObject_Str(raised));
        raise_invalid(utf8_of(text.get()), path);
    }
    throw_python_error();
}

// ---- values ---------------------------------------------------------------------

// The result a lookup node gives `value`, or ValidationError at `path`.
template <class PathFn>
PyRef looked_up(const Node& n, PyRef value, PathFn&& path) {
    PyObject* found = PyDict_GetItemWithError(n.lookup, value.get());
    if (found != nullptr) return PyRef::borrow(found);
    if (PyErr_Occurred()) throw_python_error();
    if (n.cls != nullptr) {
        PyObject* made = PyObject_CallOneArg(n.cls, value.get());
        if (made != nullptr) return PyRef::steal(made);
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_python_error();
        PyErr_Clear();
    }
    raise_invalid("Invalid enum value " + repr_of(value.get()), path());
}

// The interpreter's one empty tuple, for calls without positional arguments.
inline PyObject* empty_tuple() {
    static PyObject* empty = checked(PyTuple_New(0)).release();
    return empty;
}

// The value a converting node makes of what the input holds (a date from its
// text); the converter's ValueError or TypeError is a ValidationError at `path`.
template <class PathFn>
PyRef converted(const Node& n, PyRef value, PathFn&& path) {
    PyObject* made = PyObject_CallOneArg(n.cls, value.get());
    if (made == nullptr) rethrow_checked(path());
    return PyRef::steal(made);
}

// The object an object node makes of its collected fields (`slots`: a list
// with one item per field, null where the input had none). `path` gives the
// object's place for errors.
template <class PathFn>
PyRef make_object(const Node& n, PyObject* slots, PathFn&& path) {
    const std::size_t count = n.fields.size();
    PyObject** values = reinterpret_cast<PyListObject*>(slots)->ob_item;
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] != nullptr) continue;
        const Field& f = n.fields[i];
        switch (f.default_kind) {
            case D_REQUIRED:
                raise_invalid("Object missing required field " + f.key, path());
            case D_VALUE:
                if (n.mode == M_FIELDS) values[i] = Py_NewRef(f.default_value);
                break;
            case D_FACTORY:
                if (n.mode == M_FIELDS) values[i] = checked(PyObject_CallNoArgs(f.default_value)).release();
                break;
            default: break;
        }
    }
    if (n.mode == M_FIELDS) {
        auto* type = reinterpret_cast<PyTypeObject*>(n.cls);
        PyRef obj = checked(type->tp_new(type, empty_tuple(), nullptr));
        for (std::size_t i = 0; i < count; ++i) {
            if (values[i] == nullptr) continue;
            if (const Py_ssize_t at = n.fields[i].slot; at != 0) {
                auto** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj.get()) + at);
                Py_XSETREF(*slot, Py_NewRef(values[i]));
            } else if (PyObject_GenericSetAttr(obj.get(), n.fields[i].name, values[i]) != 0) {
                throw_python_error();
            }
        }
        if (n.post_init != nullptr) {
            PyObject* r = PyObject_CallOneArg(n.post_init, obj.get());
            if (r == nullptr) rethrow_checked(path());
            Py_DECREF(r);
        }
        return obj;
    }
    PyRef dict = checked(PyDict_New());
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] != nullptr && PyDict_SetItem(dict.get(), n.fields[i].name, values[i]) != 0) throw_python_error();
    }
    if (n.mode == M_DICT) return dict;
    PyObject* obj = PyObject_Call(n.cls, empty_tuple(), dict.get());
    if (obj == nullptr) rethrow_checked(path());
    return PyRef::steal(obj);
}

}  // namespace

}  // namespace Velm::PyTools::typed
