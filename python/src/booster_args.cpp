/*
 * Turns Python arguments of the prediction methods into native values, with a Python error left
 * set whenever a function returns false. An output array passes through three steps in order:
 * check_out_array tests its type without keeping a borrow, borrow_out takes the exclusive borrow,
 * and out_buffer views that borrow as a flat span. borrow_out casts its argument to an array
 * unchecked, so the first step must already have passed.
 */
#include "booster_args.hpp"

#include <cstdint>

#include "py/args.hpp"
#include "py/errors.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

bool extract_bool(PyObject* obj, std::string_view name, bool& out) {
  if (to_bool(obj, out)) return true;
  note_while_processing(name);
  return false;
}

bool iteration_range_arg(PyObject* obj, const model::BoostedModel& m,
                         const std::optional<model::IterationRange>& none_range,
                         std::optional<model::IterationRange>& out) {
  out = none_range;
  if (!obj || obj == Py_None) return true;
  if (!check_tuple_len(obj, 2)) return note_while_processing("iteration_range"), false;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  if (!extract_u64(PyTuple_GET_ITEM(obj, 0), "iteration_range", begin)) return false;
  if (!extract_u64(PyTuple_GET_ITEM(obj, 1), "iteration_range", end)) return false;
  // With 10 rounds, (2, 0) becomes 2..10; a model with no trees per round ends at 0.
  if (end == 0) end = m.trees_per_round() == 0 ? 0 : m.rounds();
  out = model::IterationRange::rounds(begin, end);
  return true;
}

bool check_out_array(PyObject* obj, int ndim, std::string_view other) {
  // A shared borrow taken and dropped at once: only the type checks count.
  ReadArray probe;
  if (convert_array(obj, Elem::F32, ndim, "out", false, probe)) return true;
  // A TypeError stays and gains a note; another failure is cleared and replaced by the shared
  // message.
  if (PyErr_ExceptionMatches(PyExc_TypeError)) return note_while_processing("out"), false;
  // Another call is writing it.
  PyErr_Clear();
  raise_tarnvelde_error(text::cat("out must be writeable and must not share memory with ", other));
  return false;
}

bool borrow_out(PyObject* obj, std::string_view other, WriteArray& out) {
  const std::string message = text::cat("out must be writeable and must not share memory with ", other);
  if (!PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject*>(obj))) {
    raise_tarnvelde_error(message);
    return false;
  }
  if (convert_array(obj, Elem::F32, -1, "out", true, out)) return true;
  PyErr_Clear();
  raise_tarnvelde_error(message);
  return false;
}

bool out_buffer(const WriteArray& a, std::span<float>& out) {
  PyArrayObject* arr = a.arr();
  // Empty arrays return before the pointer and layout tests, so neither can reject them.
  if (a.size() == 0) {
    out = {};
    return true;
  }
  const bool aligned = PyArray_ISALIGNED(arr) && PyArray_DATA(arr) != nullptr;
  if (aligned && PyArray_IS_C_CONTIGUOUS(arr)) {
    out = std::span<float>(static_cast<float*>(PyArray_DATA(arr)), a.size());
    return true;
  }
  // One-dimensional arrays are both C- and F-contiguous and pass above; a Fortran-ordered (2, 3)
  // array lands here.
  if (aligned && PyArray_IS_F_CONTIGUOUS(arr)) {
    raise_type_error("out must be a C-contiguous array");
    return false;
  }
  raise_type_error("The given array is not contiguous or is misaligned.");
  return false;
}

}  // namespace tarnvelde::py
