// samples_mean, samples_quantiles and samples_crps: the draws' dtype is
// checked first, then the other argument, then the draws' shape and layout;
// the summaries run on the process pool with the lock released and come back
// as float64 arrays without a copy.

#include <string>
#include <vector>

#include "classes.hpp"
#include "diffusion/summaries.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/road.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

namespace {
namespace sample_summaries_local {

const char* const kMeanParams[] = {"samples"};
const FunctionDescription kMeanDesc{nullptr, "samples_mean", kMeanParams, 0, 1, {}, 0};
const char* const kQuantileParams[] = {"samples", "levels"};
const FunctionDescription kQuantileDesc{nullptr, "samples_quantiles", kQuantileParams, 0, 2, {}, 0};
const char* const kCrpsParams[] = {"samples", "labels"};
const FunctionDescription kCrpsDesc{nullptr, "samples_crps", kCrpsParams, 0, 2, {}, 0};

// Filled in two steps: draws_arg sets `array`, then draws_shape sets the rest. `values` views the
// memory borrowed through `array`, so both stay in one object that must outlive the pool call.
struct Draws {
  ReadArray array;
  std::span<const float> values;
  std::size_t rows = 0, m = 0, outputs = 0;
};

// The draws' element type (at extraction).
bool draws_arg(PyObject* obj, Draws& out) { return read_array(obj, Elem::F32, -1, "samples", out.array); }

// The draws' shape and layout, after the other arguments.
bool draws_shape(Draws& d) {
  // draws_arg accepts any rank, so the rank is settled here, before dim(2) is read below.
  if (d.array.ndim() != 3) {
    raise_tarnvelde_error(text::cat("samples must be a (rows, samples, outputs) array, got shape ", shape_text(d.array)));
    return false;
  }
  // Taking the slice after the rank check means a wrong shape is reported ahead of a layout
  // problem.
  if (!f32_array_slice(d.array, "samples", d.values)) return false;
  d.rows = d.array.dim(0);
  d.m = d.array.dim(1);
  d.outputs = d.array.dim(2);
  return true;
}

// Gives the flat values their shape. With rows 4, middle 3 and outputs 2, `three` yields dims {4,
// 3, 2} and a (4, 3, 2) array; without it dims are {4, 2, 2}, only the first two are passed, and
// the array is (4, 2). `middle` is ignored in the second case.
PyObject* result(std::vector<double>&& values, std::size_t rows, std::size_t middle, std::size_t outputs, bool three) {
  const npy_intp dims[3] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(three ? middle : outputs),
                            static_cast<npy_intp>(outputs)};
  // The vector is moved into the array, so the caller must not use it afterwards.
  return vector_to_array(std::move(values), std::span<const npy_intp>(dims, three ? 3 : 2)).release();
}

PyObject* samples_mean(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kMeanDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  Draws d;
  // The order of the two calls matters: draws_shape reads the array that draws_arg fills.
  if (!draws_arg(a[0], d) || !draws_shape(d)) return nullptr;
  // The lambda captures by reference, which works because the pool call returns only after it has
  // finished. It reads the span and the sizes, not Python objects, since the lock is released.
  auto out = run_in_process_pool([&]() -> Result<std::vector<double>> {
    auto view = diffusion::check_samples(d.values, d.m, d.outputs);
    if (!view) return fail(std::move(view.error()));
    return diffusion::samples_mean(*view);
  });
  // The lock is held again here, which raising and building the array both need.
  if (!out) return out.error().raise();
  return result(std::move(*out), d.rows, 0, d.outputs, false);
}

PyObject* samples_quantiles(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kQuantileDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  Draws d;
  if (!draws_arg(a[0], d)) return nullptr;
  std::vector<double> levels;
  // A str is iterable too, as one-character strings, so it is turned away before the items are
  // walked.
  if (PyUnicode_Check(a[1])) {
    raise_type_error("Can't extract `str` to `Vec`");
    return note_while_processing("levels");
  }
  const bool ok = for_each_item(a[1], [&](PyObject* item) {
    const double v = PyFloat_AsDouble(item);
    // -1.0 is a legal float as well as the error return of PyFloat_AsDouble; only a pending
    // exception tells them apart.
    if (v == -1.0 && PyErr_Occurred()) return false;
    levels.push_back(v);
    return true;
  });
  if (!ok) {
    if (!PyErr_Occurred()) return nullptr;
    return note_while_processing("levels");
  }
  if (!draws_shape(d)) return nullptr;
  auto out = run_in_process_pool([&]() -> Result<std::vector<double>> {
    auto view = diffusion::check_samples(d.values, d.m, d.outputs);
    if (!view) return fail(std::move(view.error()));
    return diffusion::samples_quantiles(*view, levels);
  });
  if (!out) return out.error().raise();
  // The number of levels becomes the middle axis: 5 rows, 2 levels and 3 outputs give (5, 2, 3).
  return result(std::move(*out), d.rows, levels.size(), d.outputs, true);
}

PyObject* samples_crps(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kCrpsDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  Draws d;
  if (!draws_arg(a[0], d)) return nullptr;
  ReadArray labels_array;
  std::span<const float> labels;
  if (!read_array(a[1], Elem::F32, -1, "labels", labels_array)) return nullptr;
  // Labels are read with any rank and reach the core as a flat span, without their shape.
  if (!f32_array_slice(labels_array, "labels", labels)) return nullptr;
  if (!draws_shape(d)) return nullptr;
  auto out = run_in_process_pool([&]() -> Result<std::vector<double>> {
    auto view = diffusion::check_samples(d.values, d.m, d.outputs);
    if (!view) return fail(std::move(view.error()));
    return diffusion::samples_crps(*view, labels);
  });
  if (!out) return out.error().raise();
  return result(std::move(*out), d.rows, 0, d.outputs, false);
}

// CPython keeps a pointer to each definition, so these need static storage. The text before "--"
// in the doc string is what Python shows as the signature.
PyMethodDef mean_def = {"samples_mean", fastcall<samples_mean>(), METH_FASTCALL | METH_KEYWORDS,
                        "samples_mean(samples)\n--\n\nThe Monte Carlo mean of each row's draws, `(rows, outputs)`."};
PyMethodDef quantiles_def = {
    "samples_quantiles", fastcall<samples_quantiles>(), METH_FASTCALL | METH_KEYWORDS,
    "samples_quantiles(samples, levels)\n--\n\nEmpirical quantiles of each row's draws, `(rows, levels, outputs)`."};
PyMethodDef crps_def = {
    "samples_crps", fastcall<samples_crps>(), METH_FASTCALL | METH_KEYWORDS,
    "samples_crps(samples, labels)\n--\n\nThe ensemble CRPS of each label under its row's draws, `(rows, outputs)`."};

}  // namespace sample_summaries_local
}  // namespace

// Stops at the first failure with -1 and the exception set; functions added before it stay on the
// module.
int add_sample_summaries(PyObject* module) {
  if (add_function(module, sample_summaries_local::mean_def) < 0) return -1;
  if (add_function(module, sample_summaries_local::quantiles_def) < 0) return -1;
  return add_function(module, sample_summaries_local::crps_def);
}

}  // namespace tarnvelde::py
