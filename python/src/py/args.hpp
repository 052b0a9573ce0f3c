#pragma once
// Argument parsing and scalar conversions.
//
// Every Python-visible callable has one `FunctionDescription`: its class
// (absent for module functions), its name, the positional parameter names
// (the first `positional_only` of them positional-only, the first
// `required_positional` of them required) and the keyword-only names (the
// first `required_keyword_only` of them required). `extract_*` matches a call
// against it and fills one borrowed slot per parameter (null when not given),
// raising TypeError with CPython's texts.
//
// The converters below raise on failure and add the note
// "while processing '{name}'" to the exception (`note_while_processing`,
// errors.hpp); its class and message stay as raised.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "py/ref.hpp"

namespace tarnvelde::py {

// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction a method table
// holds.
template <auto F>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

struct FunctionDescription {
  const char* cls_name;  // nullptr for module functions
  const char* func_name;
  std::span<const char* const> positional;
  std::size_t positional_only;
  std::size_t required_positional;
  std::span<const char* const> keyword_only;
  std::size_t required_keyword_only;

  std::size_t n_params() const noexcept { return positional.size() + keyword_only.size(); }

  // "{cls}.{func}()" or "{func}()".
  std::string full_name() const;

  // Vectorcall form. `out` has n_params() slots. Returns false with TypeError set.
  bool extract_fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
  // Tuple and dict form (constructors). `kwargs` may be null.
  bool extract_tuple_dict(PyObject* args, PyObject* kwargs, PyObject** out) const;

 private:
  bool place_keyword(PyObject* key, PyObject* value, PyObject** out, std::string& positional_only_given) const;
  bool finish(PyObject** out, std::string& positional_only_given) const;
};

// Integer conversions through the index protocol.
// Without a note (callers add their own).
bool index_to_u64(PyObject* obj, std::uint64_t& out);
bool extract_u64(PyObject* obj, std::string_view name, std::uint64_t& out);
bool extract_i64(PyObject* obj, std::string_view name, std::int64_t& out);
// Anything CPython converts to a float.
bool extract_f64(PyObject* obj, std::string_view name, double& out);
// A Python bool or a NumPy boolean scalar; TypeError (no note) otherwise.
bool to_bool(PyObject* obj, bool& out);
// A str (or subclass), as UTF-8. Without a note; a non-str raises the
// downcast TypeError naming `expected`.
bool str_to_utf8(PyObject* obj, std::string_view expected, std::string& out);
// A str (or subclass), as UTF-8.
bool extract_str(PyObject* obj, std::string_view name, std::string& out);
// A tuple (or subclass) of exactly `len` items. The TypeError for a
// non-tuple and the ValueError "expected tuple of length {}, but got tuple of
// length {}" gain no note here (callers add theirs).
bool check_tuple_len(PyObject* obj, std::size_t len);

// Calls `fn(item)` (a borrowed item; false stops with an exception set) for
// each item of an iterable in order. No reported length is trusted: nothing
// is sized from `__len__`, and items are fetched through the iterator, so
// code run by `fn` that changes the container cannot move them away.
template <class F>
bool for_each_item(PyObject* obj, F&& fn) {
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return false;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(it.get()));
    if (!item) return !PyErr_Occurred();
    if (!fn(item.get())) return false;
  }
}

}  // namespace tarnvelde::py
