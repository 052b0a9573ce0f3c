// A Python object that owns one immutable core value (a fitted calibrator or
// inference state): allocation through the type's tp_alloc, destruction in
// tp_dealloc, read access from methods.

#pragma once

#include <Python.h>

#include <memory>
#include <new>
#include <utility>

namespace tarnvelde::py {

template <class T>
struct PyRecord {
  PyObject_HEAD
  std::unique_ptr<const T> state;
};

template <class T>
const T& record_state(PyObject* self) {
  return *reinterpret_cast<PyRecord<T>*>(self)->state;
}

// The type's Py_tp_dealloc slot.
template <class T>
void record_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<PyRecord<T>*>(self)->state.~unique_ptr();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// A new object of `type` (whose basic size is sizeof(PyRecord<T>)) owning
// `state`; MemoryError when either allocation fails.
template <class T>
PyObject* wrap_record(PyObject* type, T&& state) {
  std::unique_ptr<const T> owned(new (std::nothrow) T(std::move(state)));
  if (!owned) return PyErr_NoMemory();
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  new (&reinterpret_cast<PyRecord<T>*>(obj)->state) std::unique_ptr<const T>(std::move(owned));
  return obj;
}

}  // namespace tarnvelde::py
