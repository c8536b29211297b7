// NumPy's C API for every source file of the module. The module is built against the
// NumPy 2 headers for the oldest feature level it needs (1.23), so any NumPy from 1.23
// on loads it. The API table is filled once, at module start (the wrapper file defines
// LYTHPY_NUMPY_IMPORT and owns the table); the other files only read it.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL lythpy_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#ifndef LYTHPY_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
