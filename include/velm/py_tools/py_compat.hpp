// The CPython calls this code makes that are newer than the oldest CPython it
// supports (3.10): on older versions, each under its own name, built from
// public calls that every supported version has. Nothing here runs on the
// versions that have the real call.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000
// 3.11 adds PyType_GetName; before it the type's __name__ says the same.
inline PyObject* PyType_GetName(PyTypeObject* type) {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
}
#endif

#if PY_VERSION_HEX < 0x030C0000
// 3.12 holds the raised exception as one object; before it, as type, value
// and traceback, which these put together and take apart.
inline PyObject* PyErr_GetRaisedException() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_DECREF(type);
    Py_XDECREF(traceback);
    return value;
}

// Steals `exception`, as the real one does.
inline void PyErr_SetRaisedException(PyObject* exception) {
    if (exception == nullptr) {
        PyErr_Clear();
        return;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                  PyException_GetTraceback(exception));
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// 3.13 adds PyObject_GetOptionalAttrString: 1 and the attribute, 0 and null
// when there is none, -1 on any other error.
inline int PyObject_GetOptionalAttrString(PyObject* obj, const char* name, PyObject** result) {
    *result = PyObject_GetAttrString(obj, name);
    if (*result != nullptr) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}
#endif
