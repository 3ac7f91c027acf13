// The Python side of MessagePack extensions: the ExtType value type, and
// timestamps (extension type -1) to and from aware datetime objects in UTC.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "velm/byte_buffer.hpp"
#include "velm/msgpack/wire.hpp"
#include "velm/py_tools/py_datetime.hpp"
#include "velm/py_tools/py_ref.hpp"

namespace Velm::MsgPack {

using namespace PyTools;

namespace {

// ---- ExtType ---------------------------------------------------------------------

struct ExtObject {
    PyObject_HEAD
    PyObject* data;  // exact bytes
    std::int8_t code;
};

// Made once by add_ext_type and kept for the life of the process (the module
// does not support sub-interpreters).
inline PyTypeObject* ext_type_object = nullptr;

inline bool is_ext(PyObject* o) noexcept { return Py_TYPE(o) == ext_type_object; }

// A new ExtType holding a copy of the n bytes at p.
inline PyRef make_ext(std::int8_t code, const std::uint8_t* p, std::size_t n) {
    PyRef data = checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n)));
    auto* self = PyObject_New(ExtObject, ext_type_object);
    if (self == nullptr) throw_python_error();
    self->data = data.release();
    self->code = code;
    return PyRef::steal(reinterpret_cast<PyObject*>(self));
}

namespace ext_type_slots {

inline PyObject* new_(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"code", "data", nullptr};
    PyObject* code_arg = nullptr;
    PyObject* data = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:ExtType", const_cast<char**>(names), &code_arg, &data)) {
        return nullptr;
    }
    PyObject* code_int = PyNumber_Index(code_arg);
    if (code_int == nullptr) return nullptr;
    int overflow = 0;
    const long code = PyLong_AsLongAndOverflow(code_int, &overflow);
    if (overflow != 0 || code < -128 || code > 127) {
        // One error for every code out of range, however far out.
        PyErr_Format(PyExc_ValueError, "ExtType code must be from -128 to 127, not %S", code_int);
        Py_DECREF(code_int);
        return nullptr;
    }
    Py_DECREF(code_int);
    if (!PyBytes_Check(data)) {
        PyErr_Format(PyExc_TypeError, "ExtType data must be bytes, not %.200s", Py_TYPE(data)->tp_name);
        return nullptr;
    }
    try {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data));
        return make_ext(static_cast<std::int8_t>(code), bytes, static_cast<std::size_t>(PyBytes_GET_SIZE(data)))
            .release();
    } catch (const pybind11::error_already_set& e) {
        const_cast<pybind11::error_already_set&>(e).restore();
        return nullptr;
    }
}

inline void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_DECREF(reinterpret_cast<ExtObject*>(self)->data);
    PyObject_Free(self);
    Py_DECREF(type);  // each instance holds its heap type
}

inline PyObject* repr(PyObject* self) {
    const auto* e = reinterpret_cast<ExtObject*>(self);
    return PyUnicode_FromFormat("ExtType(code=%d, data=%R)", static_cast<int>(e->code), e->data);
}

inline Py_hash_t hash(PyObject* self) {
    const auto* e = reinterpret_cast<ExtObject*>(self);
    const Py_hash_t h = PyObject_Hash(e->data);
    if (h == -1) return -1;
    const Py_hash_t mixed = static_cast<Py_hash_t>(static_cast<Py_uhash_t>(h) * 1000003u) ^ e->code;
    return mixed == -1 ? -2 : mixed;
}

inline PyObject* richcompare(PyObject* a, PyObject* b, int op) {
    if (!is_ext(b) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
    const auto* x = reinterpret_cast<ExtObject*>(a);
    const auto* y = reinterpret_cast<ExtObject*>(b);
    const bool equal = x->code == y->code && PyBytes_GET_SIZE(x->data) == PyBytes_GET_SIZE(y->data) &&
                       std::memcmp(PyBytes_AS_STRING(x->data), PyBytes_AS_STRING(y->data),
                                   static_cast<std::size_t>(PyBytes_GET_SIZE(x->data))) == 0;
    return PyBool_FromLong((op == Py_EQ) == equal);
}

inline PyObject* get_code(PyObject* self, void*) { return PyLong_FromLong(reinterpret_cast<ExtObject*>(self)->code); }
inline PyObject* get_data(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<ExtObject*>(self)->data); }

// Pickles and copies as a call of the type with its two fields.
inline PyObject* reduce(PyObject* self, PyObject*) {
    const auto* e = reinterpret_cast<ExtObject*>(self);
    return Py_BuildValue("O(iO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), static_cast<int>(e->code), e->data);
}

inline PyGetSetDef getset[] = {
    {"code", get_code, nullptr, "The extension type, from -128 to 127.", nullptr},
    {"data", get_data, nullptr, "The extension's bytes.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("ExtType(code, data)\n--\n\nA MessagePack extension value: an extension type "
                                  "from -128 to 127 and its bytes.")},
    {Py_tp_new, reinterpret_cast<void*>(new_)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_hash, reinterpret_cast<void*>(hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

inline PyType_Spec spec = {"codec_tarn.msgpack_ext.ExtType", sizeof(ExtObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace ext_type_slots

// Makes the ExtType type and adds it to `module`.
inline void add_ext_type(PyObject* module) {
    if (ext_type_object == nullptr) {
        ext_type_object = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&ext_type_slots::spec));
        if (ext_type_object == nullptr) throw_python_error();
    }
    if (PyModule_AddObjectRef(module, "ExtType", reinterpret_cast<PyObject*>(ext_type_object)) != 0) {
        throw_python_error();
    }
}

// ---- timestamps --------------------------------------------------------------------

namespace timestamp {

inline constexpr std::int64_t SECONDS_PER_DAY = 86400;
inline constexpr std::int64_t MICROS_PER_SECOND = 1000000;
inline constexpr std::uint32_t NANOS_PER_SECOND = 1000000000u;
// Seconds since the epoch of 0001-01-01T00:00:00 and of 9999-12-31T23:59:59, datetime's range.
inline constexpr std::int64_t MIN_SECONDS = -62135596800;
inline constexpr std::int64_t MAX_SECONDS = 253402300799;

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and back.
inline std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    int year;
    int month;
    int day;
};

inline Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2)), static_cast<int>(m),
            static_cast<int>(d)};
}

}  // namespace timestamp

[[noreturn]] [[gnu::cold]] inline void invalid_timestamp(const std::string& why) {
    throw std::invalid_argument("invalid timestamp: " + why);
}

// The seconds and nanoseconds of a timestamp extension's data, which must be
// in one of the three layouts.
inline void read_timestamp(const std::uint8_t* p, std::size_t n, std::int64_t& seconds, std::uint32_t& nanos) {
    if (n == 4) {
        seconds = endian::load_be<std::uint32_t>(p);
    } else if (n == 8) {
        const auto both = endian::load_be<std::uint64_t>(p);
        nanos = static_cast<std::uint32_t>(both >> 34);
        seconds = static_cast<std::int64_t>(both & 0x3FFFFFFFFull);
    } else if (n == 12) {
        nanos = endian::load_be<std::uint32_t>(p);
        seconds = static_cast<std::int64_t>(endian::load_be<std::uint64_t>(p + 4));
    } else {
        invalid_timestamp(std::to_string(n) + " bytes of data (a timestamp has 4, 8 or 12)");
    }
    if (nanos >= timestamp::NANOS_PER_SECOND) {
        invalid_timestamp("nanoseconds " + std::to_string(nanos) + " out of range (at most 999999999)");
    }
}

// A timestamp extension's data as an aware datetime in UTC, or as an ExtType
// when the point in time lies outside datetime's range. Nanoseconds are cut to
// datetime's microseconds.
inline PyRef timestamp_to_datetime(const std::uint8_t* p, std::size_t n) {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    read_timestamp(p, n, seconds, nanos);
    if (seconds < timestamp::MIN_SECONDS || seconds > timestamp::MAX_SECONDS) {
        return make_ext(MsgPack::wire::TIMESTAMP_TYPE, p, n);
    }
    const std::int64_t days = timestamp::floor_div(seconds, timestamp::SECONDS_PER_DAY);
    const auto in_day = static_cast<int>(seconds - days * timestamp::SECONDS_PER_DAY);
    const timestamp::Civil date = timestamp::civil_from_days(days);
    return make_datetime(date.year, date.month, date.day, in_day / 3600, in_day / 60 % 60, in_day % 60,
                         static_cast<int>(nanos / 1000), datetime_api()->TimeZone_UTC);
}

// A timestamp's seconds and nanoseconds in the data of the shortest of the
// three layouts; returns the data's length.
inline std::size_t timestamp_data(std::int64_t seconds, std::uint32_t nanos, std::uint8_t (&out)[12]) noexcept {
    if ((static_cast<std::uint64_t>(seconds) >> 34) == 0) {
        if (nanos == 0 && (static_cast<std::uint64_t>(seconds) >> 32) == 0) {
            endian::store_be(out, static_cast<std::uint32_t>(seconds));
            return 4;
        }
        endian::store_be(out, (std::uint64_t{nanos} << 34) | static_cast<std::uint64_t>(seconds));
        return 8;
    }
    endian::store_be(out, nanos);
    endian::store_be(out + 4, static_cast<std::uint64_t>(seconds));
    return 12;
}

// The offset from UTC of an aware datetime in microseconds, or false for a
// naive one (no tzinfo, or a tzinfo whose utcoffset() is None).
inline bool utc_offset_micros(PyObject* dt, std::int64_t& offset) {
    PyObject* tz = PyDateTime_DATE_GET_TZINFO(dt);
    if (tz == Py_None) return false;
    offset = 0;
    if (tz == datetime_api()->TimeZone_UTC) return true;
    const PyRef delta = utc_offset(dt);
    if (!delta) return false;
    offset = delta_micros(delta.get());
    return true;
}

// Seconds and nanoseconds since the epoch of a datetime whose offset from UTC is known.
inline void datetime_to_timestamp(PyObject* dt, std::int64_t offset_micros, std::int64_t& seconds,
                                  std::uint32_t& nanos) noexcept {
    const std::int64_t days = timestamp::days_from_civil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt),
                                                         PyDateTime_GET_DAY(dt));
    const std::int64_t local = days * timestamp::SECONDS_PER_DAY + PyDateTime_DATE_GET_HOUR(dt) * 3600 +
                               PyDateTime_DATE_GET_MINUTE(dt) * 60 + PyDateTime_DATE_GET_SECOND(dt);
    const std::int64_t micros = local * timestamp::MICROS_PER_SECOND + PyDateTime_DATE_GET_MICROSECOND(dt) -
                                offset_micros;
    seconds = timestamp::floor_div(micros, timestamp::MICROS_PER_SECOND);
    nanos = static_cast<std::uint32_t>(micros - seconds * timestamp::MICROS_PER_SECOND) * 1000u;
}

}  // namespace

}  // namespace Velm::MsgPack
