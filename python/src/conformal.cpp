// The SplitConformal and ConformalizedQuantile classes: calibration and
// interval prediction run on the process pool with the lock released (a long
// split calibration on the training thread, so that Ctrl-C stops it); the
// getters read the immutable record with the lock held. Each object keeps
// the models its calibration reads alive through shared handles.

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "booster.hpp"
#include "classes.hpp"
#include "conformal/calibrate.hpp"
#include "data.hpp"
#include "interruptible.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/record.hpp"
#include "py/road.hpp"

namespace tarnvelde::py {

namespace {
namespace conformal_local {

using conformal::ConformalizedQuantile;
using conformal::ModelRef;
using conformal::QuantileBand;
using conformal::SplitConformal;

using PySplit = PyRecord<SplitConformal>;
using PyQuantile = PyRecord<ConformalizedQuantile>;

// Null until add_split_conformal hands it to add_class. split_calibrate passes it to wrap_record
// as the type of the object it returns, so the class has to be registered before a calibration can
// produce a result.
PyObject* g_split_type = nullptr;
PyObject* g_quantile_type = nullptr;

// The bounds vector has to hold two values per row: 3 rows mean 6 values and shape (3, 2). The row
// count is read before the vector is moved away, and release hands the new reference to the
// caller.
PyObject* intervals_array(conformal::Intervals&& iv) {
  const std::size_t n = iv.n_rows;
  const npy_intp dims[2] = {static_cast<npy_intp>(n), 2};
  return vector_to_array(std::move(iv.bounds), std::span<const npy_intp>(dims, 2)).release();
}

// The order of the names fixes the slots the method reads: booster in a[0], calibration in a[1],
// alpha in a[2]. kDistDesc shares this list, so a change here also affects
// quantile_calibrate_distribution.
const char* const kSplitParams[] = {"booster", "calibration", "alpha"};
// The parameter list has as many names as the a[] array of split_calibrate has slots. Adding a
// name means enlarging that array and reading the new index; the other descriptions pair with
// their methods in the same way.
const FunctionDescription kSplitDesc{"SplitConformal", "calibrate", kSplitParams, 0, 3, {}, 0};
const char* const kDataParams[] = {"data"};
const FunctionDescription kSplitPredictDesc{"SplitConformal", "predict_interval", kDataParams, 0, 1, {}, 0};
const char* const kModelsParams[] = {"models", "calibration", "alpha"};
const FunctionDescription kModelsDesc{"ConformalizedQuantile", "calibrate", kModelsParams, 0, 3, {}, 0};
const char* const kOutputsParams[] = {"booster", "outputs", "calibration", "alpha"};
const FunctionDescription kOutputsDesc{"ConformalizedQuantile", "calibrate_outputs", kOutputsParams, 0, 4, {}, 0};
const FunctionDescription kDistDesc{"ConformalizedQuantile", "calibrate_distribution", kSplitParams, 0, 3, {}, 0};
const FunctionDescription kQuantilePredictDesc{"ConformalizedQuantile", "predict_interval", kDataParams, 0, 1, {}, 0};

// Arguments are converted in order with the lock held, and the first failure returns null with its
// exception set. Nothing is calibrated until booster, data and alpha have been read.
PyObject* split_calibrate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!kSplitDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const auto* booster = booster_arg(a[0], "booster");
  if (!booster) return nullptr;
  const data::DMatrix* cal = dmatrix_arg(a[1], "calibration");
  if (!cal) return nullptr;
  double alpha = 0.0;
  if (!extract_f64(a[2], "alpha", alpha)) return nullptr;
  // booster points at a handle held by the argument object. Copying it here, while the lock is
  // held, gives the calibration its own share of the model, which it can then move onwards.
  ModelRef model = *booster;
  // The row and tree counts give the size of the job, which helps decide where it runs. They are
  // evaluated before the lambda body starts, so reading model here cannot collide with the move
  // inside it.
  auto out = run_interruptible_from(tree_walks(cal->n_rows(), model->trees().size()), [&](const util::StopSignal& stop) {
    return SplitConformal::calibrate(std::move(model), *cal, alpha, stop);
  });
  if (!out) return out.error().raise();
  return wrap_record(g_split_type, std::move(*out));
}

// The state is read through a reference into self, which the caller keeps referenced for the
// length of the call. No copy is needed because the record does not change after calibration.
PyObject* split_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kSplitPredictDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  const SplitConformal& s = record_state<SplitConformal>(self);
  auto out = run_in_process_pool([&] { return s.predict_interval(*data); });
  if (!out) return out.error().raise();
  return intervals_array(std::move(*out));
}

// The shared runner of the three quantile calibrations: `make` runs in the
// pool and returns the calibrated state.
template <class F>
PyObject* run_quantile_calibration(F&& make) {
  // The callers' lambdas report failure through a Result and touch no Python objects, since the
  // lock is released while they run. An error turns into a Python exception only after the pool
  // call has returned.
  auto out = run_in_process_pool(make);
  if (!out) return out.error().raise();
  return wrap_record(g_quantile_type, std::move(*out));
}

// `models` is a (lower, upper) pair, and its order decides which model supplies which edge of the
// band. Both entries are reported under the name "models", the one argument the caller passed.
PyObject* quantile_calibrate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!kModelsDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  // PyTuple_GET_ITEM checks neither the type nor the bounds, so the length check has to come
  // before the two reads below.
  if (!check_tuple_len(a[0], 2)) return note_while_processing("models");
  const auto* lower = booster_arg(PyTuple_GET_ITEM(a[0], 0), "models");
  if (!lower) return nullptr;
  const auto* upper = booster_arg(PyTuple_GET_ITEM(a[0], 1), "models");
  if (!upper) return nullptr;
  const data::DMatrix* cal = dmatrix_arg(a[1], "calibration");
  if (!cal) return nullptr;
  double alpha = 0.0;
  if (!extract_f64(a[2], "alpha", alpha)) return nullptr;
  ModelRef lo = *lower, hi = *upper;
  // The return type is spelled out because the two return statements yield different types, the
  // value of fail and a Result, so it could not be deduced.
  return run_quantile_calibration([&]() -> Result<ConformalizedQuantile> {
    // The counts are compared before the handles are moved into TwoModels, because lo and hi are
    // empty afterwards. With 10 features in the lower model and 12 in the upper, the error carries
    // 10 and 12 in that order.
    if (lo->n_features != hi->n_features) {
      return fail(Error::dimension_mismatch("upper quantile model feature count",
                                            static_cast<std::size_t>(lo->n_features),
                                            static_cast<std::size_t>(hi->n_features)));
    }
    return ConformalizedQuantile::calibrate(QuantileBand(conformal::TwoModels{std::move(lo), std::move(hi)}), *cal,
                                            alpha);
  });
}

// Here one model supplies both edges: outputs = (0, 2) takes output 0 as the lower edge and output
// 2 as the upper. The indices go to the core as they were read.
PyObject* quantile_calibrate_outputs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!kOutputsDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const auto* booster = booster_arg(a[0], "booster");
  if (!booster) return nullptr;
  if (!check_tuple_len(a[1], 2)) return note_while_processing("outputs");
  std::uint64_t lower = 0, upper = 0;
  if (!extract_u64(PyTuple_GET_ITEM(a[1], 0), "outputs", lower)) return nullptr;
  if (!extract_u64(PyTuple_GET_ITEM(a[1], 1), "outputs", upper)) return nullptr;
  const data::DMatrix* cal = dmatrix_arg(a[2], "calibration");
  if (!cal) return nullptr;
  double alpha = 0.0;
  if (!extract_f64(a[3], "alpha", alpha)) return nullptr;
  ModelRef model = *booster;
  return run_quantile_calibration([&] {
    return ConformalizedQuantile::calibrate_outputs(std::move(model), lower, upper, *cal, alpha);
  });
}

PyObject* quantile_calibrate_distribution(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!kDistDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const auto* booster = booster_arg(a[0], "booster");
  if (!booster) return nullptr;
  const data::DMatrix* cal = dmatrix_arg(a[1], "calibration");
  if (!cal) return nullptr;
  double alpha = 0.0;
  if (!extract_f64(a[2], "alpha", alpha)) return nullptr;
  ModelRef model = *booster;
  // alpha is used twice: from_alpha picks the band's quantiles with it, and calibrate then uses it
  // as the miscoverage level. For alpha = 0.1 the band starts from the 0.05 and 0.95 quantiles.
  return run_quantile_calibration([&] {
    return ConformalizedQuantile::calibrate(
        QuantileBand(conformal::Distribution::from_alpha(std::move(model), alpha)), *cal, alpha);
  });
}

// The same call serves objects from the three calibrations, since the calibrated state itself
// knows where its band comes from.
PyObject* quantile_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kQuantilePredictDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  const ConformalizedQuantile& q = record_state<ConformalizedQuantile>(self);
  auto out = run_in_process_pool([&] { return q.predict_interval(*data); });
  if (!out) return out.error().raise();
  return intervals_array(std::move(*out));
}

// Python's attribute machinery checks the type of self before it calls a getter, which is why
// record_state can be used here without a check of its own.
PyObject* split_alpha(PyObject* self, void*) { return PyFloat_FromDouble(record_state<SplitConformal>(self).alpha()); }
// This is the Q of the class description: with a half width of 0.5, a prediction of 3.0 gets the
// interval [2.5, 3.5].
PyObject* split_half_width(PyObject* self, void*) {
  return PyFloat_FromDouble(record_state<SplitConformal>(self).half_width());
}
PyObject* split_n(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(record_state<SplitConformal>(self).n_calibration());
}
PyObject* quantile_alpha(PyObject* self, void*) {
  return PyFloat_FromDouble(record_state<ConformalizedQuantile>(self).alpha());
}
// The correction is signed in effect: 0.2 widens a band [1.0, 4.0] to [0.8, 4.2], while by the
// same formula -0.2 would narrow it to [1.2, 3.8].
PyObject* quantile_correction(PyObject* self, void*) {
  return PyFloat_FromDouble(record_state<ConformalizedQuantile>(self).correction());
}
PyObject* quantile_n(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(record_state<ConformalizedQuantile>(self).n_calibration());
}

// `calibrate` is static because it creates the object, so its first C parameter is unused and its
// signature text has no $self. The all-null entry ends the table.
PyMethodDef split_methods[] = {
    {"calibrate", fastcall<split_calibrate>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "calibrate(booster, calibration, alpha)\n--\n\n"
     "Calibrates `booster` on the labelled rows of `calibration` at\nmiscoverage `alpha`."},
    {"predict_interval", fastcall<split_predict>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_interval($self, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only; assigning to one raises AttributeError.
PyGetSetDef split_getset[] = {
    {"alpha", split_alpha, nullptr, nullptr, nullptr},
    {"half_width", split_half_width, nullptr, nullptr, nullptr},
    {"n_calibration", split_n, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The deallocator must be instantiated for the same state type as PySplit, since it has to destroy
// the state stored in that object.
PyType_Slot split_slots[] = {
    {Py_tp_doc, const_cast<char*>("Split-conformal intervals `[f(x) - Q, f(x) + Q]` around a single-output\nmodel.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<SplitConformal>)},
    {Py_tp_methods, split_methods},
    {Py_tp_getset, split_getset},
    {0, nullptr},
};

// Calling the class from Python raises TypeError, so no object exists without calibrated state.
// The size must be that of PySplit, and leaving out the base-type flag rules out subclasses.
PyType_Spec split_type_def = {
    "tarnvelde._tarnvelde.SplitConformal",
    sizeof(PySplit),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    split_slots,
};

PyMethodDef quantile_methods[] = {
    {"calibrate", fastcall<quantile_calibrate>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "calibrate(models, calibration, alpha)\n--\n\nA band from two single-output quantile models."},
    {"calibrate_outputs", fastcall<quantile_calibrate_outputs>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "calibrate_outputs(booster, outputs, calibration, alpha)\n--\n\n"
     "A band from outputs `outputs = (lower, upper)` of one model."},
    {"calibrate_distribution", fastcall<quantile_calibrate_distribution>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "calibrate_distribution(booster, calibration, alpha)\n--\n\n"
     "A band from a `dist:*` model's `alpha / 2` and `1 - alpha / 2`\nquantiles."},
    {"predict_interval", fastcall<quantile_predict>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_interval($self, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef quantile_getset[] = {
    {"alpha", quantile_alpha, nullptr, nullptr, nullptr},
    {"correction", quantile_correction, nullptr, nullptr, nullptr},
    {"n_calibration", quantile_n, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// record_dealloc must name ConformalizedQuantile here, matching PyQuantile in the spec below; a
// mismatch would run the wrong destructor.
PyType_Slot quantile_slots[] = {
    {Py_tp_doc, const_cast<char*>("Conformalized quantile regression: a band `[q_lo(x), q_hi(x)]` adjusted\n"
                                  "to `[q_lo(x) - Q, q_hi(x) + Q]`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<ConformalizedQuantile>)},
    {Py_tp_methods, quantile_methods},
    {Py_tp_getset, quantile_getset},
    {0, nullptr},
};

PyType_Spec quantile_type_def = {
    "tarnvelde._tarnvelde.ConformalizedQuantile",
    sizeof(PyQuantile),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    quantile_slots,
};

}  // namespace conformal_local
}  // namespace

int add_split_conformal(PyObject* module) {
  return add_class(module, conformal_local::g_split_type, conformal_local::split_type_def, "SplitConformal");
}

// Registers through its own global, so the results of the three quantile calibrations get this
// type and not SplitConformal's.
int add_conformalized_quantile(PyObject* module) {
  return add_class(module, conformal_local::g_quantile_type, conformal_local::quantile_type_def, "ConformalizedQuantile");
}

}  // namespace tarnvelde::py
