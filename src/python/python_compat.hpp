// The few C API functions the module uses that are newer than the oldest interpreter it
// supports (3.11), written for the older ones with the calls those offer. Each behaves as
// its namesake does in the interpreter that first has it; on that interpreter and later
// ones the interpreter's own is used.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
// 3.12: the pending exception as one object (its traceback attached), the indicator
// cleared; nullptr when none is pending.
inline PyObject* PyErr_GetRaisedException() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_DECREF(type);
  Py_XDECREF(traceback);
  return value;
}

// 3.12: makes `exception` (a reference that is taken over) the pending one; nullptr
// clears the indicator.
inline void PyErr_SetRaisedException(PyObject* exception) {
  if (!exception) {
    PyErr_Clear();
    return;
  }
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// 3.13: a new reference to the item, or nullptr with IndexError (TypeError for a
// non-list).
inline PyObject* PyList_GetItemRef(PyObject* list, Py_ssize_t index) {
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "expected a list");
    return nullptr;
  }
  return Py_XNewRef(PyList_GetItem(list, index));
}

// 3.13: 1 and a new reference in *object while the referent lives, 0 and nullptr once it
// is gone, -1 and nullptr with TypeError for something that is not a weak reference.
inline int PyWeakref_GetRef(PyObject* reference, PyObject** object) {
  if (!reference || !PyWeakref_Check(reference)) {
    *object = nullptr;
    PyErr_SetString(PyExc_TypeError, "expected a weakref");
    return -1;
  }
  PyObject* referent = PyWeakref_GetObject(reference);
  if (referent == Py_None) {
    *object = nullptr;
    return 0;
  }
  *object = Py_NewRef(referent);
  return 1;
}
#endif
