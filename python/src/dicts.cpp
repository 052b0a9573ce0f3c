/*
 * Turns C++ values into entries of a Python dict or list, with nearly all the work funnelled into
 * one insertion function. The typed setters create a Python object and pass it straight on,
 * because a null result is checked in that one place. List-valued setters first fill a fresh list
 * through the append helper and insert it only once it is complete. Keys set before a failure stay
 * in the dict, so a caller that sees false should drop the dict.
 */
#include "dicts.hpp"

namespace tarnvelde::py {

// A null `value` means the call that made it failed, so its exception is left as it is.
// PyDict_SetItemString takes its own reference and does not steal, so the by-value Ref still
// releases the caller's one on return.
bool dict_set_object(PyObject* dict, const char* key, Ref value) {
  if (!value) return false;
  return PyDict_SetItemString(dict, key, value.get()) == 0;
}

// An empty optional stores None, while an optional that holds a null Ref is a failed creation and
// returns false.
bool dict_set_optional(PyObject* dict, const char* key, std::optional<Ref> value) {
  if (!value) return dict_set_object(dict, key, Ref::borrow(Py_None));
  return dict_set_object(dict, key, std::move(*value));
}

bool dict_set_bool(PyObject* dict, const char* key, bool value) {
  return dict_set_object(dict, key, Ref::borrow(value ? Py_True : Py_False));
}

bool dict_set_f64(PyObject* dict, const char* key, double value) {
  return dict_set_object(dict, key, Ref::steal(PyFloat_FromDouble(value)));
}

bool dict_set_u64(PyObject* dict, const char* key, std::uint64_t value) {
  return dict_set_object(dict, key, Ref::steal(PyLong_FromUnsignedLongLong(value)));
}

bool dict_set_offsets(PyObject* dict, Ref value) { return dict_set_object(dict, "offsets", std::move(value)); }
bool dict_set_trees(PyObject* dict, Ref value) { return dict_set_object(dict, "trees", std::move(value)); }
bool dict_set_training(PyObject* dict, Ref value) { return dict_set_object(dict, "training", std::move(value)); }

bool dict_set_best_iteration(PyObject* dict, std::optional<std::uint64_t> value) {
  if (!value) return dict_set_object(dict, "best_iteration", Ref::borrow(Py_None));
  return dict_set_u64(dict, "best_iteration", *value);
}

bool dict_set_seed(PyObject* dict, std::uint64_t value) { return dict_set_u64(dict, "seed", value); }

bool dict_set_categories(PyObject* dict, std::vector<Ref> items) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return false;
  // Each item is moved out in turn. A null one abandons the half-built list and leaves the dict
  // without the key.
  for (Ref& item : items) {
    if (!list_append_object(list.get(), std::move(item))) return false;
  }
  return dict_set_object(dict, "categories", std::move(list));
}

bool dict_set_method(PyObject* dict, std::string value) {
  return dict_set_object(dict, "method",
                         Ref::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()))));
}

// An empty vector gives an empty list; only an absent one gives None.
bool dict_set_column_kinds(PyObject* dict, std::optional<std::vector<std::string_view>> kinds) {
  if (!kinds) return dict_set_object(dict, "column_kinds", Ref::borrow(Py_None));
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return false;
  for (const std::string_view kind : *kinds) {
    if (!list_append_object(list.get(), str(kind))) return false;
  }
  return dict_set_object(dict, "column_kinds", std::move(list));
}

bool dict_set_early_stopping(PyObject* dict, std::optional<std::pair<std::uint64_t, double>> value) {
  if (!value) return dict_set_object(dict, "early_stopping", Ref::borrow(Py_None));
  // The K format reads an unsigned long long from the variable arguments, hence the cast. The pair
  // {50, 0.1} becomes (50, 0.1).
  return dict_set_object(dict, "early_stopping", Ref::steal(Py_BuildValue("(Kd)", static_cast<unsigned long long>(value->first), value->second)));
}

bool dict_set_residualizer(PyObject* dict, std::optional<Residualizer> value) {
  if (!value) return dict_set_object(dict, "residualizer", Ref::borrow(Py_None));
  // Checked before building the tuple so that the exception from making the object is passed on
  // untouched. The O format adds a reference, and the struct's own one goes when `value` is
  // destroyed.
  if (!value->object) return false;
  return dict_set_object(dict, "residualizer",
                         Ref::steal(Py_BuildValue("(KOK)", static_cast<unsigned long long>(value->first),
                                                  value->object.get(), static_cast<unsigned long long>(value->last))));
}

bool list_append_object(PyObject* list, Ref value) {
  if (!value) return false;
  return PyList_Append(list, value.get()) == 0;
}

}  // namespace tarnvelde::py
