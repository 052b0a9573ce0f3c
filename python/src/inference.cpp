// The BoulevardInference class and the honest_refit function. Fitting,
// standard errors, intervals and refits run on the process pool with the
// lock released (fitting and a long refit on the training thread, so that
// Ctrl-C stops them);
// the getter reads the immutable state with the lock held.
// The state shares the booster's model and the holdout rows' storage, so
// neither Python object needs to outlive it.

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "booster.hpp"
#include "classes.hpp"
#include "data.hpp"
#include "inference/boulevard.hpp"
#include "inference/refit.hpp"
#include "interruptible.hpp"
#include "kernel_fit_args.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/record.hpp"
#include "py/road.hpp"

namespace tarnvelde::py {

namespace {
namespace inference_local {

using inference::BoulevardInference;
using inference::NoiseVariance;

using PyBoulevard = PyRecord<BoulevardInference>;

// Passed to add_class by add_boulevard_inference and read by boulevard_fit as the type of the
// object it returns, so registration must come before any fit.
PyObject* g_boulevard_type = nullptr;

// The reference points into the state held by `self`. The caller's reference to `self` lasts for
// the whole method call, so the state stays valid while the pool works with the lock released.
const BoulevardInference& state_of(PyObject* self) { return record_state<BoulevardInference>(self); }

// The order is a contract with read_kernel_fit_args, which reads the extracted values by position:
// a[0] is the booster, a[5] the seed. Reordering the names here alone would hand values to the
// wrong reader.
const char* const kFitParams[] = {"booster", "train", "holdout", "noise_variance", "landmarks", "seed"};
// In each description the count equals the length of its name list and of the `a` array that
// extract_fastcall fills; change all three together.
const FunctionDescription kFitDesc{"BoulevardInference", "fit", kFitParams, 0, 6, {}, 0};
const char* const kDataParams[] = {"data"};
const FunctionDescription kSeDesc{"BoulevardInference", "standard_errors", kDataParams, 0, 1, {}, 0};
const char* const kIntervalParams[] = {"data", "alpha"};
// Indexed by the `Kind` of boulevard_intervals, so the order must match both its `if constexpr`
// chain and the numbers used in boulevard_methods.
const FunctionDescription kIntervalDesc[] = {
    {"BoulevardInference", "confidence_intervals", kIntervalParams, 0, 2, {}, 0},
    {"BoulevardInference", "prediction_intervals", kIntervalParams, 0, 2, {}, 0},
    {"BoulevardInference", "reproduction_intervals", kIntervalParams, 0, 2, {}, 0},
    {"BoulevardInference", "calibrated_prediction_intervals", kIntervalParams, 0, 2, {}, 0},
};

// Reads all Python arguments first, because the operation given to run_interruptible must not
// touch Python objects. `train` stays a plain pointer into the caller's argument, which is enough:
// run_interruptible does not return while the fit runs.
PyObject* boulevard_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[6];
  if (!kFitDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  auto fit = read_kernel_fit_args(a);
  if (!fit) return nullptr;
  auto out = run_interruptible([&](const util::StopSignal& stop) {
    // The model and the noise choice are moved out of `fit`, so this lambda may run only once.
    return BoulevardInference::fit(std::move(fit->model), *fit->train, std::move(fit->noise), fit->landmarks, fit->seed,
                                   stop);
  });
  // Covers a failed fit as well as an exception raised by a signal handler during it; in both
  // cases no object is built.
  if (!out) return out.error().raise();
  return wrap_record(g_boulevard_type, std::move(*out));
}

// Works in two steps on one buffer: variance_factors yields a value per row, then
// standard_errors_in_place turns those into standard errors using the fitted noise variance.
PyObject* boulevard_standard_errors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kSeDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  const BoulevardInference& s = state_of(self);
  auto out = run_in_process_pool([&]() -> Result<std::vector<double>> {
    auto v = s.variance_factors(*data);
    // A failed result skips the conversion and is returned as it is, to be raised once the lock is
    // held again.
    if (v) inference::standard_errors_in_place(*v, s.noise_variance());
    return v;
  });
  if (!out) return out.error().raise();
  // The size must be read before the vector is moved into the array on the next line.
  const npy_intp dims[1] = {static_cast<npy_intp>(out->size())};
  return vector_to_array(std::move(*out), std::span<const npy_intp>(dims, 1)).release();
}

// One body serves four Python methods. `Kind` is fixed at compile time, so each instantiation is
// an ordinary function that fits the method table: boulevard_intervals<2> parses its arguments as
// "reproduction_intervals" and calls s.reproduction_intervals.
template <int Kind>
PyObject* boulevard_intervals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kIntervalDesc[Kind].extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  double alpha = 0.0;
  // Only the conversion to double happens here; alpha goes to the core call as given, and a
  // failure reported there comes back through `out`.
  if (!extract_f64(a[1], "alpha", alpha)) return nullptr;
  const BoulevardInference& s = state_of(self);
  auto out = run_in_process_pool([&] {
    if constexpr (Kind == 0) return s.confidence_intervals(*data, alpha);
    else if constexpr (Kind == 1) return s.prediction_intervals(*data, alpha);
    else if constexpr (Kind == 2) return s.reproduction_intervals(*data, alpha);
    else return s.calibrated_prediction_intervals(*data, alpha);
  });
  if (!out) return out.error().raise();
  // The flat `bounds` vector must hold two values per row: 3 rows need 6 values and give shape (3,
  // 2).
  const npy_intp dims[2] = {static_cast<npy_intp>(out->n_rows), 2};
  return vector_to_array(std::move(out->bounds), std::span<const npy_intp>(dims, 2)).release();
}

const char* const kRefitParams[] = {"booster", "values"};
// The class name is null because honest_refit is a function of the module, not a method.
const FunctionDescription kRefitDesc{nullptr, "honest_refit", kRefitParams, 0, 2, {}, 0};

// Leaves the given booster unchanged: the core reads it through a const reference and the refitted
// model is wrapped as a new Booster.
PyObject* refit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kRefitDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const auto* booster = booster_arg(a[0], "booster");
  if (!booster) return nullptr;
  const data::DMatrix* values = dmatrix_arg(a[1], "values");
  if (!values) return nullptr;
  const model::BoostedModel& m = **booster;
  // The cost is rows times trees, compared with 4,194,304 walks. With 1,000 trees, 4,194 rows stay
  // on the pool, where the stop signal is never set, while 4,195 rows move to the training thread
  // and can be interrupted.
  auto out = run_interruptible_from(tree_walks(values->n_rows(), m.trees().size()), [&](const util::StopSignal& stop) {
    return inference::honest_refit(m, *values, stop);
  });
  if (!out) return out.error().raise();
  return wrap_booster(std::move(*out)).release();
}

PyObject* get_noise_variance(PyObject* self, void*) { return PyFloat_FromDouble(state_of(self).noise_variance()); }

// `fit` is static and so ignores its first parameter; the other entries need an instance. The
// template number beside each interval name must select the same name in kIntervalDesc. The null
// entry ends the table.
PyMethodDef boulevard_methods[] = {
    {"fit", fastcall<boulevard_fit>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "fit(booster, train, holdout, noise_variance, landmarks, seed)\n--\n\n"
     "Fits the leaf kernel of `booster` over `train` (its training rows,\n"
     "or the rows of an honest refit). The noise variance comes from the\n"
     "labelled `holdout` rows, a known `noise_variance`, or (neither) the\n"
     "training residuals; `landmarks` selects the Nyström solver."},
    {"standard_errors", fastcall<boulevard_standard_errors>(), METH_FASTCALL | METH_KEYWORDS,
     "standard_errors($self, data)\n--\n\n"},
    {"confidence_intervals", fastcall<boulevard_intervals<0>>(), METH_FASTCALL | METH_KEYWORDS,
     "confidence_intervals($self, data, alpha)\n--\n\n"},
    {"prediction_intervals", fastcall<boulevard_intervals<1>>(), METH_FASTCALL | METH_KEYWORDS,
     "prediction_intervals($self, data, alpha)\n--\n\n"},
    {"reproduction_intervals", fastcall<boulevard_intervals<2>>(), METH_FASTCALL | METH_KEYWORDS,
     "reproduction_intervals($self, data, alpha)\n--\n\n"},
    {"calibrated_prediction_intervals", fastcall<boulevard_intervals<3>>(), METH_FASTCALL | METH_KEYWORDS,
     "calibrated_prediction_intervals($self, data, alpha)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes the attribute read-only, in keeping with a state that is never changed
// after the fit.
PyGetSetDef boulevard_getset[] = {
    {"noise_variance", get_noise_variance, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot boulevard_slots[] = {
    {Py_tp_doc, const_cast<char*>("The leaf-kernel variance machinery of one Boulevard model.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<BoulevardInference>)},
    {Py_tp_methods, boulevard_methods},
    {Py_tp_getset, boulevard_getset},
    {0, nullptr},
};

// Instantiation from Python is disallowed, so objects come from `fit` and state_of can rely on a
// constructed state.
PyType_Spec boulevard_type_def = {
    "tarnvelde._tarnvelde.BoulevardInference",
    sizeof(PyBoulevard),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    boulevard_slots,
};

// Must have static storage: CPython keeps a pointer to the definition for as long as the function
// object lives.
PyMethodDef refit_def = {
    "honest_refit", fastcall<refit>(), METH_FASTCALL | METH_KEYWORDS,
    "honest_refit(booster, values)\n--\n\n"
    "Refits every leaf of the Boulevard model `booster` on the labelled rows\n"
    "`values`, keeping its tree structures."};

}  // namespace inference_local
}  // namespace

int add_honest_refit(PyObject* module) { return add_function(module, inference_local::refit_def); }

// Like the other adders, reports failure by a negative result, at which module_exec stops the
// import.
int add_boulevard_inference(PyObject* module) {
  return add_class(module, inference_local::g_boulevard_type, inference_local::boulevard_type_def, "BoulevardInference");
}

}  // namespace tarnvelde::py
