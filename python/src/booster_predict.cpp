// The Booster's prediction methods beside `predict`: leaf ids, caller-held
// rows, distributions, virtual ensembles and their uncertainty (batch, in the
// process pool; a long leaf prediction on the training thread, so that
// Ctrl-C stops it), and single-row prediction and margin transforms (the
// single-row ones on the calling thread with the lock released).

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "booster.hpp"
#include "booster_args.hpp"
#include "data.hpp"
#include "distributions.hpp"
#include "model/dense_rows.hpp"
#include "model/distributions.hpp"
#include "model/virtual_ensemble.hpp"
#include "py/args.hpp"
#include "text/cat.hpp"
#include "py/errors.hpp"
#include "py/numpy.hpp"
#include "interruptible.hpp"
#include "py/road.hpp"

namespace tarnvelde::py {

namespace {

using model::BoostedModel;

const char* const kLeafParams[] = {"data", "iteration_range"};
const FunctionDescription kLeafDesc{"Booster", "predict_leaf", kLeafParams, 0, 1, {}, 0};

const char* const kRowsParams[] = {"rows", "margin", "iteration_range"};
const FunctionDescription kRowsDesc{"Booster", "predict_rows", kRowsParams, 0, 2, {}, 0};

const char* const kDistParams[] = {"data", "iteration_range"};
const FunctionDescription kDistDesc{"Booster", "predict_distribution", kDistParams, 0, 1, {}, 0};

const char* const kUncertaintyParams[] = {"data", "count"};
const FunctionDescription kUncertaintyDesc{"Booster", "predict_uncertainty", kUncertaintyParams, 0, 2, {}, 0};

const char* const kEnsembleParams[] = {"data", "count", "output_margin"};
const FunctionDescription kEnsembleDesc{"Booster", "predict_virtual_ensembles", kEnsembleParams, 0, 3, {}, 0};

// `out` sits before the optional-looking tail, so the slots are a[2] for the output array and a[3]
// for the range.
const char* const kRowIntoParams[] = {"row", "margin", "out", "iteration_range"};
const FunctionDescription kRowIntoDesc{"Booster", "predict_row_into", kRowIntoParams, 0, 3, {}, 0};

const char* const kTransformParams[] = {"margin"};
const FunctionDescription kTransformDesc{"Booster", "transform_margin", kTransformParams, 0, 1, {}, 0};

const char* const kTransformIntoParams[] = {"margins", "out"};
const FunctionDescription kTransformIntoDesc{"Booster", "transform_margins_into", kTransformIntoParams, 0, 2, {}, 0};

// Moves the values out of the part rather than copying them, so the part's buffer must not be read
// afterwards; its row count and width are plain numbers and survive the move.
Ref part_array(model::UncertaintyPart&& part) {
  return shape_of(std::move(part.values), part.n_rows, part.width);
}

}  // namespace

// Runs the leaf walk through the interruptible road, checks that the ids fit the signed array
// type, then hands the id buffer to NumPy without copying it. The result is always
// two-dimensional, rows by trees, even for a single tree.
PyObject* booster_predict_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kLeafDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  const BoostedModel& m = booster_model(self);
  std::optional<model::IterationRange> range;
  // The third argument is IterationRange::all() here but std::nullopt in predict_rows,
  // predict_distribution and predict_row_into. Keep that difference in mind when copying this
  // block between methods.
  if (!iteration_range_arg(a[1], m, model::IterationRange::all(), range)) return nullptr;
  // The work estimate uses the model's full tree count even when `range` selects fewer rounds.
  // `stop` has to be passed on to the walk, or a long prediction could not be ended early.
  auto leaves = run_interruptible_from(tree_walks(data->n_rows(), m.trees().size()), [&](const util::StopSignal& stop) {
    return model::predict_leaf_ids(m, *data, range, stop);
  });
  if (!leaves) return leaves.error().raise();
  // An id of 2147483647 still passes; 2147483648 would show up as -2147483648 once the buffer is
  // read as int32, so it is turned into an error instead.
  for (const std::uint32_t id : leaves->ids) {
    if (id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      return raise_tarnvelde_error("a leaf id exceeds the int32 range of predict_leaf's array");
    }
  }
  // Checked before the vector moves to the heap, so this early return has no raw pointer to free.
  if (!ensure_numpy()) return nullptr;
  // Every id fits in int32, so the unsigned buffer is handed over as int32.
  auto* owner = new (std::nothrow) std::vector<std::uint32_t>(std::move(leaves->ids));
  // The nothrow form gives null instead of an exception, which must not escape into the
  // interpreter's C frames.
  if (!owner) return PyErr_NoMemory();
  const npy_intp dims[2] = {static_cast<npy_intp>(leaves->n_rows), static_cast<npy_intp>(leaves->n_trees)};
  // The array reads the vector's own storage, so the deleter has to free the whole vector through
  // its real type, not just the data pointer.
  return detail::array_from_buffer(
      owner->data(), [](void* p) { delete static_cast<std::vector<std::uint32_t>*>(p); }, owner, NPY_INT32, 2, dims);
}

PyObject* booster_predict_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!kRowsDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  ReadArray rows_arr;
  if (!read_array(a[0], Elem::F32, 2, "rows", rows_arr)) return nullptr;
  bool margin = false;
  if (!extract_bool(a[1], "margin", margin)) return nullptr;
  const BoostedModel& m = booster_model(self);
  std::optional<model::IterationRange> range;
  if (!iteration_range_arg(a[2], m, std::nullopt, range)) return nullptr;
  // The column count must be checked while the shape is still known, because predict_dense_rows
  // receives a flat span. Twelve values could be 4 rows of 3 or 3 rows of 4, and a wrong width
  // would silently regroup the features.
  if (rows_arr.dim(1) != m.n_features) {
    return raise_core(
        Error::dimension_mismatch("prediction feature count", static_cast<std::size_t>(m.n_features), rows_arr.dim(1)));
  }
  std::span<const float> values;
  if (!f32_matrix_slice(rows_arr, "rows", values)) return nullptr;
  // `values` is a view, so `rows_arr` has to stay in scope until the pool call returns.
  auto out = run_in_process_pool([&] { return model::predict_dense_rows(margin, m, values, range); });
  if (!out) return out.error().raise();
  const std::size_t n = out->n_rows;
  const std::size_t width = out->width;
  return shape_of(std::move(out->values), n, width).release();
}

PyObject* booster_predict_distribution(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kDistDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  const BoostedModel& m = booster_model(self);
  std::optional<model::IterationRange> range;
  if (!iteration_range_arg(a[1], m, std::nullopt, range)) return nullptr;
  auto dists = run_in_process_pool([&] { return model::predict_distributions(m, *data, range); });
  if (!dists) return dists.error().raise();
  // An empty result becomes an exception, so a matrix without rows never yields an empty
  // distributions object.
  if (dists->empty()) return raise_tarnvelde_error("no rows to predict distributions for");
  return wrap_distributions(std::move(*dists)).release();
}

// Returns the tuple (mean, knowledge, data, total). The last two are None when the model code
// leaves them unset, so the tuple has four entries in either case.
PyObject* booster_predict_uncertainty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kUncertaintyDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  std::uint64_t count = 0;
  if (!extract_u64(a[1], "count", count)) return nullptr;
  const BoostedModel& m = booster_model(self);
  auto u = run_in_process_pool([&] { return model::predict_uncertainty(m, *data, count); });
  if (!u) return u.error().raise();
  // Parts are converted one at a time, and a failure returns at once; the Ref objects built so far
  // then drop their arrays.
  Ref mean = part_array(std::move(u->mean));
  if (!mean) return nullptr;
  Ref knowledge = part_array(std::move(u->knowledge));
  if (!knowledge) return nullptr;
  // Both branches must give a Ref that owns a reference, hence borrow for None: it is released at
  // the end of the method just like a real array.
  Ref data_part = u->data ? part_array(std::move(*u->data)) : Ref::borrow(Py_None);
  if (!data_part) return nullptr;
  Ref total = u->total ? part_array(std::move(*u->total)) : Ref::borrow(Py_None);
  if (!total) return nullptr;
  // PyTuple_Pack takes its own references, so the four Refs can still release theirs on return.
  return PyTuple_Pack(4, mean.get(), knowledge.get(), data_part.get(), total.get());
}

PyObject* booster_predict_virtual_ensembles(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  PyObject* a[3];
  if (!kEnsembleDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  std::uint64_t count = 0;
  if (!extract_u64(a[1], "count", count)) return nullptr;
  bool output_margin = false;
  if (!extract_bool(a[2], "output_margin", output_margin)) return nullptr;
  const BoostedModel& m = booster_model(self);
  // `output_margin` plays no part in the computation: the result carries both margins and values,
  // and the flag picks one of them afterwards.
  auto ve = run_in_process_pool([&] { return model::predict_virtual_ensembles(m, *data, count); });
  if (!ve) return ve.error().raise();
  // The width has to match the buffer chosen on the next line. Margins have one column per model
  // output, while transformed values may have fewer: three outputs reduced to one class would give
  // 3 and 1.
  const std::size_t width = output_margin ? ve->n_outputs : ve->width;
  std::vector<float> kept = output_margin ? std::move(ve->margins) : std::move(ve->values);
  // The first axis comes from the rounds actually returned rather than from `count`. With 5
  // rounds, 100 rows and width 3 the shape is (5, 100, 3).
  const npy_intp dims[3] = {static_cast<npy_intp>(ve->rounds.size()), static_cast<npy_intp>(ve->rows),
                            static_cast<npy_intp>(width)};
  // A width of 1 drops the last axis, giving (5, 100) instead of (5, 100, 1); the number of
  // elements is the same, so the buffer needs no change.
  Ref arr = vector_to_array(std::move(kept), std::span<const npy_intp>(dims, width == 1 ? 2 : 3));
  if (!arr) return nullptr;
  Ref rounds = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ve->rounds.size())));
  if (!rounds) return nullptr;
  for (std::size_t i = 0; i < ve->rounds.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(ve->rounds[i]);
    // Leaving with a partly filled list is fine: PyList_New starts its slots as null, and list
    // deallocation skips those.
    if (!v) return nullptr;
    // The macro steals the reference to `v`, so there is no decref here.
    PyList_SET_ITEM(rounds.get(), static_cast<Py_ssize_t>(i), v);
  }
  return PyTuple_Pack(2, arr.get(), rounds.get());
}

// Writes one row's prediction into the caller's array and returns None. The arguments are
// converted first, then the prediction runs on this thread without the lock, touching just the
// spans and the model.
PyObject* booster_predict_row_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!kRowIntoDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  ReadArray row_arr;
  if (!read_array(a[0], Elem::F32, 1, "row", row_arr)) return nullptr;
  bool margin = false;
  if (!extract_bool(a[1], "margin", margin)) return nullptr;
  if (!check_out_array(a[2], 1, "row")) return nullptr;
  const BoostedModel& m = booster_model(self);
  std::optional<model::IterationRange> range;
  if (!iteration_range_arg(a[3], m, std::nullopt, range)) return nullptr;
  std::span<const float> row;
  if (!f32_array_slice(row_arr, "row", row)) return nullptr;
  WriteArray out_arr;
  // `out` is borrowed last, so a bad flag, range or row fails before the array is taken for
  // writing.
  if (!borrow_out(a[2], "row", out_arr)) return nullptr;
  std::span<float> out;
  if (!out_buffer(out_arr, out)) return nullptr;
  // Python exceptions cannot be set without the lock, so failures travel out as a Status and are
  // raised below.
  auto done = run_unlocked([&]() -> Status {
    // Checks the row and resolves the optional range into concrete round bounds, which each of the
    // prediction calls below relies on.
    auto rounds = m.check_row(row, range);
    if (!rounds) return fail(std::move(rounds.error()));
    const auto k = static_cast<std::size_t>(m.n_outputs);
    if (margin) {
      // The length is compared before anything is written, so on a mismatch the caller's array
      // keeps its contents.
      if (out.size() != k) return fail(Error::dimension_mismatch("row margins", k, out.size()));
      m.predict_row_range(row, rounds->begin, rounds->end, 0, k, out);
      return {};
    }
    const objective::OutputTransform& transform = m.output_transform();
    const bool argmax = transform.kind() == objective::OutputTransform::Kind::Argmax;
    // A three-output model needs 3 slots for margins, 1 slot under Argmax and 3 under the other
    // transforms.
    const std::size_t width = argmax ? 1 : k;
    if (out.size() != width) return fail(Error::dimension_mismatch("row predictions", width, out.size()));
    // With one slot there is no room to write k margins first, so the class comes from its own
    // call and is stored as a float, class 2 as 2.0.
    if (argmax) {
      out[0] = static_cast<float>(m.predict_row_class(row, rounds->begin, rounds->end));
      return {};
    }
    // The margins go straight into `out` and are then transformed in place, which spares a scratch
    // buffer.
    m.predict_row_range(row, rounds->begin, rounds->end, 0, k, out);
    transform.apply(out, k);
    return {};
  });
  if (!done) return done.error().raise();
  Py_RETURN_NONE;
}

PyObject* booster_transform_margin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kTransformDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  double margin = 0.0;
  if (!extract_f64(a[0], "margin", margin)) return nullptr;
  const BoostedModel& m = booster_model(self);
  auto v = run_unlocked([&]() -> Result<float> {
    // One scalar in and one out makes sense for a single output; a transform that mixes several
    // outputs needs the whole row.
    if (m.n_outputs != 1) {
      return fail(Error::incompatible_model(
          "outputs", text::cat("the model gives ", m.n_outputs, " values per row; use `transform_margins_into`")));
    }
    // The margin is narrowed to float before the transform, so an input of 0.1 is rounded to the
    // nearest float and the returned double carries float precision.
    float value = static_cast<float>(margin);
    const objective::OutputTransform& transform = m.output_transform();
    // With a single output the largest one has index 0 whatever the margin is, so the transform is
    // not applied.
    if (transform.kind() == objective::OutputTransform::Kind::Argmax) return 0.0f;
    transform.apply(std::span<float>(&value, 1), 1);
    return value;
  });
  if (!v) return v.error().raise();
  return PyFloat_FromDouble(static_cast<double>(*v));
}

PyObject* booster_transform_margins_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kTransformIntoDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  ReadArray margins_arr;
  if (!read_array(a[0], Elem::F32, -1, "margins", margins_arr)) return nullptr;
  if (!check_out_array(a[1], -1, "margins")) return nullptr;
  std::span<const float> margins;
  if (!f32_array_slice(margins_arr, "margins", margins)) return nullptr;
  WriteArray out_arr;
  if (!borrow_out(a[1], "margins", out_arr)) return nullptr;
  std::span<float> out;
  if (!out_buffer(out_arr, out)) return nullptr;
  const BoostedModel& m = booster_model(self);
  // Lengths are not compared in this method; an error reported by the transform is raised below.
  // The pool writes directly into the caller's memory, so both array holders must outlive the
  // call.
  auto done = run_in_process_pool([&] { return m.transform_margins_into(margins, out); });
  if (!done) return done.error().raise();
  Py_RETURN_NONE;
}

}  // namespace tarnvelde::py
