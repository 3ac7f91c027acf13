// Dates and times as the datetime module's objects, for every codec: the
// module's C API imported once, and a fixed-offset timezone made once per offset.
#pragma once

#include <pybind11/pybind11.h>
#include <datetime.h>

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
