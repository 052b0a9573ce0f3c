/*
 * Fills a module object while its execution step runs: functions and classes both end in
 * add_to_module, which lists the name in `__all__` before setting the attribute. Class objects are
 * built once per cell and reused, so a second module object receives the same type. Failures
 * return with the Python error still set.
 */
#include "py/module_util.hpp"

#include "py/errors.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

int add_to_module(PyObject* module, const char* name, PyObject* obj) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute leads to a new list; other lookup errors go to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref key = str(name);
  if (!key) return -1;
  if (!PyList_Check(all.get())) {
    raise_type_error("`__all__` must be a list");
    return -1;
  }
  if (PyList_Append(all.get(), key.get()) < 0) return -1;
  return PyObject_SetAttr(module, key.get(), obj);
}

PyObject* class_object(PyObject*& cell, PyType_Spec& type_def, const char* name) {
  if (cell) return cell;
  PyObject* type = PyType_FromSpec(&type_def);
  // The cell stays null on failure, so a later call tries again.
  if (!type) {
    raise_from_current(PyExc_RuntimeError, text::cat("An error occurred while initializing class ", name));
    return nullptr;
  }
  cell = type;  // kept for the life of the process
  return cell;
}

int add_class(PyObject* module, PyObject*& cell, PyType_Spec& type_def, const char* name) {
  PyObject* type = class_object(cell, type_def, name);
  if (!type) return -1;
  return add_to_module(module, name, type);
}

int add_function(PyObject* module, PyMethodDef& def) {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return -1;
  Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, modname.get()));
  if (!fn) return -1;
  Ref fname = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!fname) return -1;
  // The text belongs to fname, which must outlive the call below.
  const char* n = PyUnicode_AsUTF8(fname.get());
  if (!n) return -1;
  return add_to_module(module, n, fn.get());
}

}  // namespace tarnvelde::py
