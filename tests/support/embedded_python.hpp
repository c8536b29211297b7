// The venv's interpreter embedded in a test or benchmark program that links the Python
// module's bridge. The program defines LYTHPY_NUMPY_IMPORT in one file before including
// python/numpy_api.hpp (it owns NumPy's API table) and defines Remote::to_object.
#pragma once

#include "python/numpy_api.hpp"

#include <stdexcept>
#include <string>

#include "python/handles.hpp"

namespace test_support {

#ifdef LYTHPY_NUMPY_IMPORT
// Starts the interpreter (LYTH_PYTHON_EXECUTABLE, so that its NumPy is found), imports
// NumPy's C API and releases the interpreter lock: callers take it where they need it.
// For the file that owns NumPy's API table.
inline void start_python() {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  PyConfig_SetBytesString(&config, &config.executable, LYTH_PYTHON_EXECUTABLE);
  PyConfig_SetBytesString(&config, &config.program_name, LYTH_PYTHON_EXECUTABLE);
  const PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) throw std::runtime_error(status.err_msg ? status.err_msg : "Python");
  if (_import_array() != 0) {
    PyErr_Print();
    throw std::runtime_error("NumPy's C API did not import");
  }
  PyEval_SaveThread();
}
#endif

// Runs Python source in __main__ (the caller holds the lock) and returns the named global
// (a new reference). A Python error is printed and thrown.
inline Python::Object run_python(const std::string& code, const char* result = nullptr) {
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
  Python::Object done(PyRun_String(code.c_str(), Py_file_input, globals, globals));
  if (!done) {
    const std::string error = Python::fetch_error().what();
    PyErr_Print();
    throw std::runtime_error("Python failed (" + error + "): " + code);
  }
  return result ? Python::Borrowed_Object(PyDict_GetItemString(globals, result)) : Python::Object();
}

// The value of a Python expression (also left in the global `value`).
inline Python::Object eval_python(const std::string& expression) {
  return run_python("value = " + expression + "\n", "value");
}

// Whether the Python expression about `subject`, bound to the global name r, is true.
inline bool python_holds(PyObject* subject, const std::string& expression) {
  PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "r", subject);
  return run_python("ok = bool(" + expression + ")\n", "ok").get() == Py_True;
}

// Short names for tests that evaluate many expressions.
inline constexpr auto eval = eval_python;
inline constexpr auto holds = python_holds;

}  // namespace test_support
