// Python dates and times as TOML's own date-time text.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "velm/py_tools/py_datetime.hpp"
#include "velm/py_tools/py_ref.hpp"
#include "velm/py_tools/py_walk.hpp"

namespace Velm::Toml {

using namespace PyTools;

namespace {

namespace toml_dates {

// The longest text: "YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM".
inline constexpr std::size_t MAX_TEXT = 32;

inline char* two_digits(char* p, unsigned v) noexcept {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// "HH:MM:SS", then the microseconds without their trailing zeros.
inline char* clock_text(char* p, int hour, int minute, int second, int micro) noexcept {
    p = two_digits(p, static_cast<unsigned>(hour));
    *p++ = ':';
    p = two_digits(p, static_cast<unsigned>(minute));
    *p++ = ':';
    p = two_digits(p, static_cast<unsigned>(second));
    if (micro != 0) {
        *p++ = '.';
        int digits = 6;
        while (micro % 10 == 0) {
            micro /= 10;
            --digits;
        }
        for (int i = digits - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + micro % 10);
            micro /= 10;
        }
        p += digits;
    }
    return p;
}

inline char* date_text(char* p, int year, int month, int day) noexcept {
    p = two_digits(p, static_cast<unsigned>(year / 100));
    p = two_digits(p, static_cast<unsigned>(year % 100));
    *p++ = '-';
    p = two_digits(p, static_cast<unsigned>(month));
    *p++ = '-';
    return two_digits(p, static_cast<unsigned>(day));
}

// The UTC offset of a datetime or time, as a new reference to a timedelta,
// or nothing for a naive one. `ran_python` is set unless both the value and its
// tzinfo are of the standard types, whose utcoffset runs no Python code.
inline PyRef utc_offset(PyObject* o, PyObject* tzinfo, bool& ran_python) {
    if (tzinfo == Py_None) return PyRef();
    const bool standard = Py_TYPE(tzinfo) == Py_TYPE(PyDateTime_TimeZone_UTC) &&
                          (PyDateTime_CheckExact(o) || PyTime_CheckExact(o));
    if (!standard) ran_python = true;
    return PyTools::utc_offset(o);
}

// "Z" or "+HH:MM"; TOML has no seconds in an offset.
inline char* offset_text(char* p, PyObject* offset) {
    const std::int64_t micros = delta_micros(offset);
    if (micros % 60'000'000 != 0) {
        const PyRef hold = PyRef::borrow(offset);
        throw py::value_error("Cannot write a UTC offset of " + py::str(py::handle(offset)).cast<std::string>() +
                              " in TOML: offsets are whole minutes");
    }
    if (micros == 0) {
        *p++ = 'Z';
        return p;
    }
    std::int64_t total = micros / 1'000'000;
    *p++ = total < 0 ? '-' : '+';
    if (total < 0) total = -total;
    p = two_digits(p, static_cast<unsigned>(total / 3600));
    *p++ = ':';
    return two_digits(p, static_cast<unsigned>(total / 60 % 60));
}

// The text of a datetime, date or time into `p` (MAX_TEXT bytes), returning
// its end; any other type is refused as the walk refuses it. The datetime C
// API must be imported. `ran_python` as for utc_offset.
inline char* text(char* p, PyObject* o, bool& ran_python) {
    if (PyDateTime_Check(o)) {
        const PyRef offset = utc_offset(o, PyDateTime_DATE_GET_TZINFO(o), ran_python);
        p = date_text(p, PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
        *p++ = 'T';
        p = clock_text(p, PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o),
                       PyDateTime_DATE_GET_MICROSECOND(o));
        return offset ? offset_text(p, offset.get()) : p;
    }
    if (PyDate_Check(o)) return date_text(p, PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
    if (PyTime_Check(o)) {
        if (utc_offset(o, PyDateTime_TIME_GET_TZINFO(o), ran_python)) {
            throw py::value_error("Cannot write a time with a UTC offset in TOML, which has none: " +
                                  py::repr(py::handle(o)).cast<std::string>());
        }
        return clock_text(p, PyDateTime_TIME_GET_HOUR(o), PyDateTime_TIME_GET_MINUTE(o), PyDateTime_TIME_GET_SECOND(o),
                          PyDateTime_TIME_GET_MICROSECOND(o));
    }
    throw_unsupported_type(o);
}

}  // namespace toml_dates

}  // namespace

}  // namespace Velm::Toml
