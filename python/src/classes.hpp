#pragma once
// What the module's execution step registers, one adder per class or
// function, in registration order.

#include "py/ref.hpp"

namespace tarnvelde::py {

int add_dmatrix(PyObject* module);
int add_params(PyObject* module);

// Private hooks for the test suite, added only when TARNVELDE_TEST_HOOKS is
// set in the environment at import.
int add_test_hooks(PyObject* module);

}  // namespace tarnvelde::py
