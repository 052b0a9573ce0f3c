#pragma once
// Registration helpers of the module's execution step.

#include "py/ref.hpp"

namespace tarnvelde::py {

// Appends `name` to the module's `__all__` (creating the list when the module
// has none), then sets the attribute. `obj` is borrowed. -1 with an error set
// on failure.
int add_to_module(PyObject* module, const char* name, PyObject* obj);

// The class object made from `type_def`, created at the first call of the process and
// kept in `cell` (borrowed result). A creation failure raises RuntimeError
// "An error occurred while initializing class {name}" with the underlying
// exception as its cause.
PyObject* class_object(PyObject*& cell, PyType_Spec& type_def, const char* name);

// Adds the class under its name.
int add_class(PyObject* module, PyObject*& cell, PyType_Spec& type_def, const char* name);

// Adds a built-in function bound to the module under its `__name__`.
int add_function(PyObject* module, PyMethodDef& def);

}  // namespace tarnvelde::py
