#pragma once
// NumPy's C API through its function table. The table pointer is one symbol
// of this module, filled at the first array use (py/numpy.cpp); importing the
// module never imports NumPy.

#include "py/ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL tarnvelde_ARRAY_API
#ifndef TARNVELDE_NUMPY_DEFINES_TABLE
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
