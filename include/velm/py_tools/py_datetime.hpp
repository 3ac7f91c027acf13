// Dates and times as the datetime module's objects, for every codec: the
// module's C API imported once, and a fixed-offset timezone made once per offset.
#pragma once

#include <pybind11/pybind11.h>
#include <datetime.h>

#include <cstdint>
#include <string>

#include "velm/py_tools/py_ref.hpp"

namespace Velm::PyTools {

namespace {

// The interpreter's datetime API, imported on first use.
inline PyDateTime_CAPI* datetime_api() {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw_python_error();
    }
    return PyDateTimeAPI;
}

inline constexpr int MINUTES_PER_DAY = 1440;

// The tzinfo of a UTC offset of `minutes` (less than a day either way), borrowed:
// UTC itself for 0, else a datetime.timezone kept for the life of the process.
inline PyObject* fixed_timezone(int minutes) {
    PyDateTime_CAPI* api = datetime_api();
    if (minutes == 0) return api->TimeZone_UTC;
    static PyObject* zones[2 * MINUTES_PER_DAY - 1] = {};
    PyObject*& zone = zones[minutes + MINUTES_PER_DAY - 1];
    if (zone == nullptr) {
        const PyRef delta = checked(api->Delta_FromDelta(0, minutes * 60, 0, 1, api->DeltaType));
        zone = checked(api->TimeZone_FromTimeZone(delta.get(), nullptr)).release();
    }
    return zone;
}

inline PyRef make_datetime(int year, int month, int day, int hour, int minute, int second, int micro,
                           PyObject* tzinfo) {
    PyDateTime_CAPI* api = datetime_api();
    return checked(
        api->DateTime_FromDateAndTime(year, month, day, hour, minute, second, micro, tzinfo, api->DateTimeType));
}

// The UTC offset of an aware datetime or time as a timedelta (a new reference),
// or nothing for a naive one. A subclass may override utcoffset(), so what it
// returns is checked before any field of it is read.
inline PyRef utc_offset(PyObject* o) {
    datetime_api();
    static PyObject* const name = PyUnicode_InternFromString("utcoffset");
    if (name == nullptr) throw_python_error();
    PyRef offset = checked(PyObject_CallMethodNoArgs(o, name));
    if (offset.get() == Py_None) return PyRef();
    if (!PyDelta_Check(offset.get())) {
        throw pybind11::type_error("utcoffset() returned " + std::string(Py_TYPE(offset.get())->tp_name) +
                                   ", not a timedelta");
    }
    return offset;
}

// A timedelta in whole microseconds.
inline std::int64_t delta_micros(PyObject* delta) noexcept {
    return (std::int64_t{PyDateTime_DELTA_GET_DAYS(delta)} * 86400 + PyDateTime_DELTA_GET_SECONDS(delta)) * 1000000 +
           PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

inline PyRef make_date(int year, int month, int day) {
    PyDateTime_CAPI* api = datetime_api();
    return checked(api->Date_FromDate(year, month, day, api->DateType));
}

inline PyRef make_time(int hour, int minute, int second, int micro) {
    PyDateTime_CAPI* api = datetime_api();
    return checked(api->Time_FromTime(hour, minute, second, micro, Py_None, api->TimeType));
}

}  // namespace

}  // namespace Velm::PyTools
