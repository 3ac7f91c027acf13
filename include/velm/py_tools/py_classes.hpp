// Objects of the standard library's classes that peers write as values of their
// own: a dataclass instance as a map of its fields, an enum member as its
// value, a UUID as its canonical text, a Decimal as its text. Each becomes a plain object the walk
// writes in its place, but a dataclass whose fields read plainly, which the walk writes field by field.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

namespace {

// The classes and names, looked up on first use and kept for the life of the
// process (the modules do not support sub-interpreters).
struct StdClasses {
    PyTypeObject* enum_type = nullptr;
    PyTypeObject* uuid_type = nullptr;
    PyTypeObject* decimal_type = nullptr;
    PyObject* dataclass_fields_name = nullptr;
    PyObject* value_name = nullptr;  // an enum member's _value_, kept in its __dict__
    PyObject* value_property_name = nullptr;
    PyObject* int_name = nullptr;

    // The fields of the last dataclass written without a rename (DataclassKeys).
    PyObject* last_class = nullptr;
    PyObject* last_names = nullptr;
    unsigned int last_plain = 0;  // the class's version tag while its fields read plainly, else 0
};

inline PyTypeObject* type_from(const char* module, const char* name) {
    const PyRef m = checked(PyImport_ImportModule(module));
    PyObject* t = checked(PyObject_GetAttrString(m.get(), name)).release();
    if (!PyType_Check(t)) throw pybind11::type_error(std::string(module) + "." + name + " is not a class");
    return reinterpret_cast<PyTypeObject*>(t);
}

inline StdClasses& std_classes() {
    static StdClasses c;
    if (c.enum_type == nullptr) {
        c.uuid_type = type_from("uuid", "UUID");
        c.decimal_type = type_from("decimal", "Decimal");
        c.dataclass_fields_name = checked(PyUnicode_InternFromString("__dataclass_fields__")).release();
        c.value_name = checked(PyUnicode_InternFromString("_value_")).release();
        c.value_property_name = checked(PyUnicode_InternFromString("value")).release();
        c.int_name = checked(PyUnicode_InternFromString("int")).release();
        c.enum_type = type_from("enum", "Enum");  // last: it marks the whole set as made
    }
    return c;
}

// Whether `type` or a class it derives from holds __dataclass_fields__: the
// class dictionaries are read directly, so nothing runs and nothing is raised.
inline bool is_dataclass_type(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (dict == nullptr) continue;
        if (PyDict_GetItemWithError(dict, name) != nullptr) return true;
        if (PyErr_Occurred()) throw_python_error();
    }
    return false;
}

// codec_tarn._typed.field_keys: a dataclass's fields as pairs of attribute
// and key, given a writer's `rename` (None keeps the names).
inline PyRef field_keys(PyObject* cls, PyObject* rename) {
    static PyObject* fn = [] {
        const PyRef module = checked(PyImport_ImportModule("codec_tarn._typed"));
        return checked(PyObject_GetAttrString(module.get(), "field_keys")).release();  // kept for the life of the process
    }();
    return checked(PyObject_CallFunctionObjArgs(fn, cls, rename, nullptr));
}

// The version tag of a dataclass whose instances' fields are read without
// running Python code (the generic attribute lookup finds each in the
// instance or a slot, or a plain class attribute), 0 for any other: the walk
// then writes such an instance field by field, with no map made for it. The
// tag changes with the class, which is then asked again.
inline unsigned int plain_fields_tag(PyTypeObject* type, PyObject* pairs) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return 0;
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Type_AssignVersionTag(type) == 0) return 0;
#endif
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs); ++i) {
        PyObject* pair = PyTuple_GET_ITEM(pairs, i);
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(pair, 1))) return 0;
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(mro); ++j) {
            PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, j))->tp_dict;
            if (dict == nullptr) continue;
            PyObject* found = PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(pair, 0));
            if (found == nullptr) {
                if (PyErr_Occurred()) throw_python_error();
                continue;
            }
            if (Py_TYPE(found)->tp_descr_get != nullptr && Py_TYPE(found) != &PyMemberDescr_Type) return 0;
            break;
        }
    }
    return type->tp_version_tag;
}

// The fields a walk writes dataclass instances with, asked once per class:
// without `rename`, for the last class seen in any walk (most documents hold
// instances of few classes); with it, for the last class of this walk, since
// a mapping may change between calls.
class DataclassKeys {
public:
    // An unknown `rename` is refused here, before anything is written.
    explicit DataclassKeys(PyObject* rename) : rename_(rename == Py_None ? nullptr : rename) {
        if (rename_ != nullptr) field_keys(Py_None, rename_);
    }

    // A tuple of (attribute, key) pairs; borrowed until the next call.
    PyObject* of(StdClasses& c, PyObject* type) {
        PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type);
        if (rename_ == nullptr) {
            if (type != c.last_class) {
                PyRef pairs = field_keys(type, Py_None);
                Py_XSETREF(c.last_class, Py_NewRef(type));
                Py_XSETREF(c.last_names, pairs.release());
                c.last_plain = plain_fields_tag(t, c.last_names);
            }
            return c.last_names;
        }
        if (type != class_.get()) {
            pairs_ = field_keys(type, rename_);
            class_ = PyRef::borrow(type);
            plain_ = plain_fields_tag(t, pairs_.get());
        }
        return pairs_.get();
    }

    // The pairs of `type` when it is the class asked for last and its fields
    // read plainly (plain_fields_tag); null otherwise.
    PyObject* plain(StdClasses& c, PyTypeObject* type) const noexcept {
        const auto* cls = reinterpret_cast<PyObject*>(type);
        const unsigned int tag = type->tp_version_tag;
        if (tag == 0 || type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
        if (rename_ == nullptr) return cls == c.last_class && tag == c.last_plain ? c.last_names : nullptr;
        return cls == class_.get() && tag == plain_ ? pairs_.get() : nullptr;
    }

private:
    PyObject* rename_;
    PyRef class_;
    PyRef pairs_;
    unsigned int plain_ = 0;
};

inline PyRef dataclass_map(StdClasses& c, PyObject* o, DataclassKeys& keys) {
    const PyRef pairs = PyRef::borrow(keys.of(c, reinterpret_cast<PyObject*>(Py_TYPE(o))));  // a getattr may replace it
    PyRef map = checked(PyDict_New());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs.get()); ++i) {
        PyObject* pair = PyTuple_GET_ITEM(pairs.get(), i);
        const PyRef value = checked(PyObject_GetAttr(o, PyTuple_GET_ITEM(pair, 0)));
        if (PyDict_SetItem(map.get(), PyTuple_GET_ITEM(pair, 1), value.get()) != 0) throw_python_error();
    }
    return map;
}

// An enum member's value: its _value_ read from its __dict__, where nothing
// runs; the `value` property (Python code) only for a member without one.
inline PyRef enum_value(StdClasses& c, PyObject* o, bool& ran_python) {
    const PyRef dict = PyRef::steal(PyObject_GenericGetDict(o, nullptr));
    if (dict && PyDict_Check(dict.get())) {
        if (PyObject* v = PyDict_GetItemWithError(dict.get(), c.value_name)) return PyRef::borrow(v);
    }
    if (PyErr_Occurred()) throw_python_error();
    ran_python = true;
    return checked(PyObject_GetAttr(o, c.value_property_name));
}

// The canonical 36-character text of a UUID, made from its 128-bit int.
inline PyRef uuid_text(StdClasses& c, PyObject* o) {
    const PyRef number = checked(PyObject_GetAttr(o, c.int_name));
    if (!PyLong_Check(number.get())) throw pybind11::type_error("UUID.int is not an int");
    const PyRef shift = checked(PyLong_FromLong(64));
    const PyRef high_part = checked(PyNumber_Rshift(number.get(), shift.get()));
    const std::uint64_t low = PyLong_AsUnsignedLongLongMask(number.get());
    const std::uint64_t high = PyLong_AsUnsignedLongLongMask(high_part.get());
    if (PyErr_Occurred()) throw_python_error();
    static constexpr char HEX[] = "0123456789abcdef";
    char text[36];
    int at = 0;
    for (int nibble = 31; nibble >= 0; --nibble) {
        if (at == 8 || at == 13 || at == 18 || at == 23) text[at++] = '-';
        const std::uint64_t word = nibble >= 16 ? high : low;
        text[at++] = HEX[(word >> ((nibble % 16) * 4)) & 0xF];
    }
    return checked(PyUnicode_FromStringAndSize(text, 36));
}

// What `o` is written as when it is an enum member, a UUID, a Decimal or a
// dataclass instance; an empty reference for any other object. `ran_python`:
// whether Python code may have run (a dataclass's attributes may be properties).
inline PyRef std_class_value(PyObject* o, bool& ran_python, DataclassKeys& keys) {
    StdClasses& c = std_classes();
    PyTypeObject* type = Py_TYPE(o);
    // Read through the generic attribute lookup, which runs nothing of the class's own.
    ran_python = type->tp_getattro != PyObject_GenericGetAttr;
    if (PyType_IsSubtype(type, c.enum_type)) return enum_value(c, o, ran_python);
    if (PyType_IsSubtype(type, c.uuid_type)) return uuid_text(c, o);
    if (is_dataclass_type(type, c.dataclass_fields_name)) {
        ran_python = true;
        return dataclass_map(c, o, keys);
    }
    if (PyType_IsSubtype(type, c.decimal_type)) {
        // Its text, which Decimal() reads back to the same value: NaN, sNaN and Infinity too.
        ran_python = true;
        return checked(PyObject_Str(o));
    }
    return {};
}

}  // namespace

}  // namespace Velm::PyTools
