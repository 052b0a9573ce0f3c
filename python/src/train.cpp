// The module function `train(request)`: reads the request mapping key by key,
// bridges the Python callables (custom objective, custom metric, round hook)
// into the core's hooks, runs Trainer::train with the lock released on the
// training thread, and returns (Booster, best score).
//
// Hooks run on the pool worker that runs training. Each takes the
// interpreter lock for its own Python call and never lets an exception reach
// the core: the first one is kept in the run's error slot, training stops at
// the next round boundary and `train` raises it once training has ended.

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "booster.hpp"
#include "classes.hpp"
#include "data.hpp"
#include "metric/metric.hpp"
#include "objective/custom.hpp"
#include "params.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"
#include "train_thread.hpp"
#include "training/api.hpp"

namespace tarnvelde::py {

namespace {
namespace train_local {

using model::BoostedModel;

// A Python callable shared by a hook's copies; the last copy dropped without
// the lock queues the release.
struct PyCallable {
  // Copies of the pointer count references atomically in C++, so a hook can be copied or moved
  // without the lock; copying a bare `Ref` would touch the Python reference count, which needs it.
  Ref fn;
};
using CallablePtr = std::shared_ptr<PyCallable>;

// Calls a hook's object with `args` (lock held). The request takes any object
// for a hook; one that cannot be called is refused here, by the hook's name.
Ref call_hook(const PyCallable& hook, PyObject* args, std::string_view name) {
  // This check runs at call time, not when the request is read, so a bad hook surfaces on its
  // first use and travels the same path as an exception raised inside the callable.
  if (!PyCallable_Check(hook.fn.get())) {
    raise_type_error(text::cat(name, " must be callable, got ", type_name_of(hook.fn.get())));
    return nullptr;
  }
  return Ref::steal(PyObject_Call(hook.fn.get(), args, nullptr));
}

// A new float32 array holding a copy of `values`: (n / k, k) when k > 1,
// else 1-D.
Ref predictions_to_numpy(std::span<const float> values, std::uint64_t k) {
  // Zero also falls through to the 1-D branch, which keeps the division below away from a zero
  // divisor.
  if (k > 1) {
    const std::size_t rows = values.size() / static_cast<std::size_t>(k);
    // Values that do not fill a last row are dropped so that the span matches the shape: 7 values
    // with k = 3 give 2 rows, and the first 6 values are copied as (2, 3).
    return copy_shaped(values.first(rows * static_cast<std::size_t>(k)), rows, static_cast<std::size_t>(k));
  }
  return copy_shaped(values, values.size(), 1);
}

// ---- objective hook ----

struct ObjectiveBridge {
  std::shared_ptr<TrainingErrorSlot> errors;
  CallablePtr obj;
  std::uint64_t outputs = 1;

  // Fills `out` from obj(predictions); returns the exception on failure
  // (the lock held throughout).
  Ref call(std::span<const float> margins, std::span<objective::GradientPair> out) const {
    // Each failing step in this method turns the pending Python exception into the return value,
    // so a null return means that `out` was filled with finite pairs.
    Ref preds = predictions_to_numpy(margins, outputs);
    if (!preds) return fetch_current_exception();
    Ref args = Ref::steal(PyTuple_Pack(1, preds.get()));
    if (!args) return fetch_current_exception();
    Ref result = call_hook(*obj, args.get(), "obj");
    if (!result) return fetch_current_exception();
    // PyTuple_GET_ITEM checks neither type nor length, so this test must come before the two reads
    // below. The items are borrowed from `result`, which stays alive to the end of the call.
    if (!check_tuple_len(result.get(), 2)) return fetch_current_exception();
    ReadArray grad_arr;
    ReadArray hess_arr;
    if (!convert_array(PyTuple_GET_ITEM(result.get(), 0), Elem::F32, 1, "grad", false, grad_arr))
      return fetch_current_exception();
    if (!convert_array(PyTuple_GET_ITEM(result.get(), 1), Elem::F32, 1, "hess", false, hess_arr))
      return fetch_current_exception();
    std::span<const float> grad;
    std::span<const float> hess;
    if (!f32_array_slice(grad_arr, "grad", grad)) return fetch_current_exception();
    if (!f32_array_slice(hess_arr, "hess", hess)) return fetch_current_exception();
    // The loop below indexes both spans by the size of `out`, so both lengths must match it
    // exactly. The count covers rows times outputs: 100 rows with 3 outputs need 300 gradients and
    // 300 hessians.
    if (grad.size() != out.size() || hess.size() != out.size()) {
      tarnvelde_error_lazy(text::cat("the custom objective returned ", grad.size(), " gradients and ", hess.size(),
                                     " hessians for ", out.size(), " predictions"))
          .raise();
      return fetch_current_exception();
    }
    // The copy also checks, without a branch: a non-finite value would train
    // a model of zero or invalid leaves without any error.
    std::uint32_t non_finite = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = {grad[i], hess[i]};
      non_finite |= static_cast<std::uint32_t>(exponent_all_ones(grad[i])) |
                    static_cast<std::uint32_t>(exponent_all_ones(hess[i]));
    }
    // Only the failing case pays for a second scan. The flag proves that at least one index holds
    // a non-finite value, so the loop needs no bound of its own.
    if (non_finite != 0) {
      std::size_t i = 0;
      while (std::isfinite(grad[i]) && std::isfinite(hess[i])) ++i;
      non_finite_error(i, grad[i], hess[i]).raise();
      return fetch_current_exception();
    }
    return nullptr;
  }

  // True for NaN and the infinities.
  static bool exponent_all_ones(float v) noexcept {
    // The mask keeps the eight exponent bits of an IEEE single. 1.0f is 0x3F800000 and does not
    // match; infinity is 0x7F800000 and does, as does NaN, whose extra fraction bits are masked
    // away.
    return (std::bit_cast<std::uint32_t>(v) & 0x7F800000u) == 0x7F800000u;
  }

  // InvalidData naming the first non-finite value by row (and output).
  LazyErr non_finite_error(std::size_t index, float g, float h) const {
    // When both values of the pair are bad, the gradient is the one reported.
    const bool in_grad = !std::isfinite(g);
    const std::size_t k = static_cast<std::size_t>(outputs > 1 ? outputs : 1);
    // The flat index is row-major: with 3 outputs, index 7 is row 2, output 1. With a single
    // output the index is the row itself, and the output part is left out.
    std::string where = text::cat("row ", index / k);
    if (k > 1) text::append(where, ", output ", index % k);
    return to_py_err(Error::invalid_data(
        in_grad ? "gradients" : "hessians",
        text::cat("the custom objective returned ", text::format_f32(in_grad ? g : h), " as the ",
                  in_grad ? "gradient" : "hessian", " of ", where, "; gradients and hessians must be finite")));
  }

  void operator()(std::span<const float> margins, std::span<const float>, std::optional<std::span<const float>>,
                  std::span<objective::GradientPair> out) const {
    // The pairs are zeroed before the error check, so a run that has already failed still hands
    // the core defined values without calling Python again.
    for (auto& p : out) p = {0.0f, 0.0f};
    if (errors->is_set()) return;
    Ref exc = with_gil_state([&] { return call(margins, out); });
    // The slot is touched only without the lock.
    if (exc) {
      // `call` copies the values before it rejects non-finite ones, so `out` may already hold NaN
      // or infinities here and has to be cleared a second time.
      for (auto& p : out) p = {0.0f, 0.0f};
      errors->stash(std::move(exc));
    }
  }
};

// ---- metric hook ----

struct MetricBridge {
  std::shared_ptr<TrainingErrorSlot> errors;
  CallablePtr function;
  std::uint64_t targets = 1;

  // The score, or NaN with `exc` set (the lock held).
  double call(std::span<const float> predictions, std::span<const float> labels,
              metric::Weights weights, Ref& exc) const {
    // The widths are derived from the lengths: 200 labels with 2 targets make 100 rows, and 300
    // predictions over 100 rows make k = 3. Both divisors are kept at 1 or more, so empty labels
    // do not divide by zero.
    const std::size_t t = targets > 0 ? static_cast<std::size_t>(targets) : 1;
    const std::size_t rows = labels.size() / t;
    const std::size_t k = predictions.size() / (rows > 0 ? rows : 1);
    Ref preds = predictions_to_numpy(predictions, k);
    // The comma expression stores the exception in `exc` and then yields NaN as the return value;
    // the early returns below follow the same pattern.
    if (!preds) return exc = fetch_current_exception(), NAN;
    Ref labs = predictions_to_numpy(labels, targets);
    if (!labs) return exc = fetch_current_exception(), NAN;
    Ref w;
    if (weights) {
      w = copy_shaped(*weights, weights->size(), 1);
      if (!w) return exc = fetch_current_exception(), NAN;
    } else {
      w = Ref::borrow(Py_None);
    }
    Ref args = Ref::steal(PyTuple_Pack(3, preds.get(), labs.get(), w.get()));
    if (!args) return exc = fetch_current_exception(), NAN;
    Ref result = call_hook(*function, args.get(), "custom_metric's function");
    if (!result) return exc = fetch_current_exception(), NAN;
    const double v = PyFloat_AsDouble(result.get());
    // PyFloat_AsDouble reports failure as -1.0, which is also a legitimate score, so the error
    // indicator decides between the two.
    if (v == -1.0 && PyErr_Occurred()) return exc = fetch_current_exception(), NAN;
    return v;
  }

  double operator()(std::span<const float> predictions, std::span<const float> labels,
                    metric::Weights weights) const {
    // Once any hook has failed, later evaluations get NaN without entering Python, which keeps the
    // first exception the one that is reported.
    if (errors->is_set()) return NAN;
    Ref exc;
    // `exc` is what marks a failure, not the NaN: a metric that itself returns NaN leaves `exc`
    // empty, and its score is passed on as it is.
    const double v = with_gil_state([&] { return call(predictions, labels, weights, exc); });
    if (exc) {
      errors->stash(std::move(exc));
      return NAN;
    }
    return v;
  }
};

// ---- round hook ----

struct RoundBridge {
  std::shared_ptr<StopFlag> stop;
  std::shared_ptr<TrainingErrorSlot> errors;
  CallablePtr on_round;  // null: none

  // The pointers refer to strings owned by the evaluation history, so an item is valid only while
  // the hook call that built it is running.
  struct Item {
    const std::string* set;
    const std::string* metric;
    double score;
  };

  // Whether on_round asked to stop; `exc` set when it raised (lock held).
  bool call(std::uint64_t round, const std::vector<Item>& items, Ref& exc) const {
    Ref iteration = Ref::steal(PyLong_FromUnsignedLongLong(round));
    // Every failure returns true along with `exc`, so an exception also reads as a request to
    // stop.
    if (!iteration) return exc = fetch_current_exception(), true;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return exc = fetch_current_exception(), true;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Each conversion is tried only if the one before it succeeded, so the single test of
      // `score` covers all three and no Python call is made with an exception pending.
      Ref set = str(*items[i].set);
      Ref name = set ? str(*items[i].metric) : nullptr;
      Ref score = name ? Ref::steal(PyFloat_FromDouble(items[i].score)) : nullptr;
      if (!score) return exc = fetch_current_exception(), true;
      PyObject* tuple = PyTuple_Pack(3, set.get(), name.get(), score.get());
      if (!tuple) return exc = fetch_current_exception(), true;
      // PyList_SET_ITEM takes over the reference, which is why `tuple` is a raw pointer and is not
      // released here. Slots still unfilled on an early return are null, which the list's
      // destruction accepts.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple);
    }
    Ref args = Ref::steal(PyTuple_Pack(2, iteration.get(), list.get()));
    if (!args) return exc = fetch_current_exception(), true;
    Ref result = call_hook(*on_round, args.get(), "on_round");
    if (!result) return exc = fetch_current_exception(), true;
    // A callback without a return statement gives None, which is false, so training goes on. A
    // negative result means that the truth test itself raised.
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) return exc = fetch_current_exception(), true;
    return truth != 0;
  }

  bool operator()(std::span<const double> scores, std::uint64_t round,
                  const training::EvalHistory* history) const {
    // These two checks come before the test for a callback, so a run without `on_round` still ends
    // at a round boundary after a stop request or an error in another hook.
    if (stop->is_set()) return true;
    if (errors->is_set()) return true;
    if (!on_round) return false;
    std::vector<Item> items;
    // Scores are flat, one evaluation set after another: with sets a, b and metrics m1, m2,
    // scores[2] belongs to (b, m1). If there are fewer scores than pairs, the remaining pairs are
    // left out. Without a history the callback receives an empty list.
    if (history) {
      std::size_t next = 0;
      for (const std::string& set : history->eval_names) {
        for (const std::string& metric : history->metric_names) {
          if (next >= scores.size()) break;
          items.push_back({&set, &metric, scores[next++]});
        }
        if (next >= scores.size()) break;
      }
    }
    Ref exc;
    const bool truthy = with_gil_state([&] { return call(round, items, exc); });
    if (exc) {
      errors->stash(std::move(exc));
      return true;
    }
    if (truthy) return true;
    // Either flag may have been set while the callback was running, so both are read again rather
    // than starting another round.
    if (stop->is_set()) return true;
    return errors->is_set();
  }
};

// ---- the request ----

constexpr const char* kTrainRequest = "TrainRequest";
constexpr const char* kMetricRequest = "MetricRequest";

// TypeError "failed to extract field {request}.{key}" caused by the current
// exception.
bool field_error(const char* request, const char* key) {
  // The result is always false, so a reader can set the exception and fail in one return
  // statement.
  raise_from_current(PyExc_TypeError, text::cat("failed to extract field ", request, ".", key));
  return false;
}

// One item lookup; a failure leaves the lookup's exception set.
Ref lookup(PyObject* request, const char* key) {
  Ref k = str(key);
  if (!k) return nullptr;
  // PyObject_GetItem goes through the object's own item lookup, so the request may be any mapping
  // and need not be a dict. It returns a new reference, which `Ref::steal` takes over.
  return Ref::steal(PyObject_GetItem(request, k.get()));
}

// An optional key: absent (KeyError) or None gives null with no error set.
// Any other failure of the lookup (KeyboardInterrupt, MemoryError, a
// mapping's own exception) gives null with the exception still set.
Ref lookup_optional(PyObject* request, const char* key) {
  Ref v = lookup(request, key);
  if (!v) {
    if (PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return nullptr;
  }
  if (v.get() == Py_None) return nullptr;
  return v;
}

bool instance_of(PyObject* obj, PyObject* type, const char* name) {
  // Instances of subclasses pass as well. A null `type` is treated as a mismatch rather than
  // dereferenced.
  if (type && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) return true;
  raise_downcast_error(obj, name);
  return false;
}

bool to_u64(PyObject* obj, std::uint64_t& out) { return index_to_u64(obj, out); }
bool to_str(PyObject* obj, std::string& out) { return str_to_utf8(obj, "str", out); }


struct EvalPair {
  // This reference keeps the Python object alive for as long as the raw `matrix` pointer obtained
  // from it is in use.
  Ref matrix_obj;
  const data::DMatrix* matrix;
  std::string name;
};

// A sequence (not a str) of (DMatrix, str) tuples.
bool to_evals(PyObject* obj, std::vector<EvalPair>& out) {
  // A str would pass the sequence check below and be iterated character by character, so it has to
  // be refused first.
  if (PyUnicode_Check(obj)) {
    raise_type_error("Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_downcast_error(obj, "Sequence");
    return false;
  }
  // The reported length is not trusted as a capacity: items are counted as
  // they come.
  Ref iter = Ref::steal(PyObject_GetIter(obj));
  if (!iter) return false;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iter.get()));
    // PyIter_Next returns null both at the end and on an exception; only the error indicator
    // separates a finished read from a failed one.
    if (!item) return !PyErr_Occurred();
    if (!check_tuple_len(item.get(), 2)) return false;
    PyObject* m = PyTuple_GET_ITEM(item.get(), 0);
    PyObject* n = PyTuple_GET_ITEM(item.get(), 1);
    if (!instance_of(m, dmatrix_type(), "DMatrix")) return false;
    // The tuple items are borrowed and `item` is released after each pass, so the pair has to hold
    // the matrix through a `Ref` of its own.
    EvalPair pair{Ref::borrow(m), dmatrix_arg(m, "evals"), {}};
    if (!pair.matrix) return false;
    if (!to_str(n, pair.name)) return false;
    // Pairs already appended stay in `out` when a later item fails; the caller then gives up the
    // whole request.
    out.push_back(std::move(pair));
  }
}

struct MetricRequest {
  Ref function;
  std::string name;
  bool maximize = false;
};

bool read_metric_request(PyObject* obj, MetricRequest& out) {
  // All three keys are required. A missing key returns with its KeyError still set, and
  // `read_train_request` then makes that the cause of its own error for `custom_metric`.
  out.function = lookup(obj, "function");
  if (!out.function) return false;
  Ref name = lookup(obj, "name");
  if (!name) return false;
  // A wrong type is wrapped twice: the conversion error becomes the cause of the
  // MetricRequest.name error, which in turn becomes the cause of the TrainRequest.custom_metric
  // error.
  if (!to_str(name.get(), out.name)) return field_error(kMetricRequest, "name");
  Ref maximize = lookup(obj, "maximize");
  if (!maximize) return false;
  if (!to_bool(maximize.get(), out.maximize)) return field_error(kMetricRequest, "maximize");
  return true;
}

struct TrainRequest {
  // The `_obj` members own the Python objects behind the raw pointers next to them, so a pointer
  // must not be used after its `Ref` has gone.
  Ref params_obj;
  const config::TrainingParams* params = nullptr;
  Ref dtrain_obj;
  const data::DMatrix* dtrain = nullptr;
  std::uint64_t num_boost_round = 0;
  std::vector<EvalPair> evals;
  std::optional<std::uint64_t> early_stopping_rounds;
  Ref init_model_obj;
  const std::shared_ptr<const BoostedModel>* init_model = nullptr;
  Ref obj;
  std::optional<std::uint64_t> outputs;
  std::optional<MetricRequest> custom_metric;
  Ref on_round;
};

bool read_u64_key(PyObject* request, const char* key, bool required, std::optional<std::uint64_t>& out) {
  Ref v = required ? lookup(request, key) : lookup_optional(request, key);
  // An optional key that is absent or None counts as success and leaves `out` untouched; a lookup
  // that raised does not. For a required key, a null result is always a failure.
  if (!v) return !required && !PyErr_Occurred();
  std::uint64_t n = 0;
  if (!to_u64(v.get(), n)) return field_error(kTrainRequest, key);
  out = n;
  return true;
}

// The keys in their fixed order; the first failure ends the read.
bool read_train_request(PyObject* request, TrainRequest& r) {
  r.params_obj = lookup(request, "params");
  if (!r.params_obj) return false;
  // A value of the wrong type is reported under the field's name, whereas a missing key keeps the
  // KeyError from the lookup. The type is checked before the native pointer is taken from the
  // object.
  if (!instance_of(r.params_obj.get(), params_type(), "Params")) return field_error(kTrainRequest, "params");
  r.params = params_arg(r.params_obj.get(), "params");
  if (!r.params) return false;

  r.dtrain_obj = lookup(request, "dtrain");
  if (!r.dtrain_obj) return false;
  if (!instance_of(r.dtrain_obj.get(), dmatrix_type(), "DMatrix")) return field_error(kTrainRequest, "dtrain");
  r.dtrain = dmatrix_arg(r.dtrain_obj.get(), "dtrain");
  if (!r.dtrain) return false;

  std::optional<std::uint64_t> rounds;
  if (!read_u64_key(request, "num_boost_round", true, rounds)) return false;
  // The optional is certain to hold a value here, because reading a required key succeeds only
  // after assigning it.
  r.num_boost_round = *rounds;

  {
    // None is refused here, unlike the other optional keys.
    Ref evals = lookup(request, "evals");
    if (!evals) {
      // Only a missing key leaves the evaluation list empty. An explicit None is a found value,
      // goes to `to_evals` and fails there as not being a sequence.
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
      PyErr_Clear();
    } else if (!to_evals(evals.get(), r.evals)) {
      return field_error(kTrainRequest, "evals");
    }
  }

  if (!read_u64_key(request, "early_stopping_rounds", false, r.early_stopping_rounds)) return false;

  r.init_model_obj = lookup_optional(request, "init_model");
  // A null from `lookup_optional` may mean either absent or failed, so the error indicator has to
  // be read before the key is treated as absent.
  if (PyErr_Occurred()) return false;
  if (r.init_model_obj) {
    if (!instance_of(r.init_model_obj.get(), booster_type(), "Booster"))
      return field_error(kTrainRequest, "init_model");
    r.init_model = booster_arg(r.init_model_obj.get(), "init_model");
    if (!r.init_model) return false;
  }

  // `obj`, like `on_round` below, is kept without a type check; `call_hook` tests whether it is
  // callable when the hook first runs.
  r.obj = lookup_optional(request, "obj");
  if (PyErr_Occurred()) return false;
  if (!read_u64_key(request, "outputs", false, r.outputs)) return false;

  Ref metric = lookup_optional(request, "custom_metric");
  if (PyErr_Occurred()) return false;
  if (metric) {
    MetricRequest m;
    if (!read_metric_request(metric.get(), m)) return field_error(kTrainRequest, "custom_metric");
    r.custom_metric = std::move(m);
  }

  r.on_round = lookup_optional(request, "on_round");
  return !PyErr_Occurred();
}

// What the training job reads; everything it points at stays alive in
// `train`'s frame until the job has ended.
struct TrainJob {
  const config::TrainingParams* params;
  const data::DMatrix* dtrain;
  std::uint64_t num_boost_round;
  const std::vector<EvalPair>* evals;
  std::optional<std::uint64_t> early_stopping_rounds;
  const BoostedModel* init_model;
  metric::MetricPtr custom_metric;
  training::RoundHook round_hook;
};

// The round hook and the custom metric are moved out of `job`, so a job can be run only once.
Result<training::TrainResult> run_train_request(TrainJob& job) {
  training::Trainer trainer{
      .evals = {},
      .params = *job.params,
      .dtrain = *job.dtrain,
      .num_boost_round = job.num_boost_round,
  };
  trainer.round_hook = std::move(job.round_hook);
  trainer.evals.reserve(job.evals->size());
  for (const EvalPair& p : *job.evals) trainer.evals.push_back({p.matrix, p.name});
  trainer.early_stopping_rounds = job.early_stopping_rounds;
  trainer.init_model = job.init_model;
  trainer.custom_metric = std::move(job.custom_metric);
  return training::Trainer::train(std::move(trainer));
}

const char* const kTrainParams[] = {"request"};
const FunctionDescription kTrainDesc{nullptr, "train", kTrainParams, 0, 1, {}, 0};

PyObject* train_impl(PyObject* request) {
  TrainRequest r;
  if (!read_train_request(request, r)) return note_while_processing("request");
  // An absent value skips this check, so leaving the key out is accepted while an explicit zero is
  // an error.
  if (r.early_stopping_rounds && *r.early_stopping_rounds == 0) {
    return raise_core(Error::invalid_parameter("early_stopping_rounds", "must be greater than zero"));
  }
  // A custom objective with no outputs would give margins of width 0.
  if (r.obj && r.outputs && !require_at_least_one("outputs", *r.outputs)) return nullptr;

  // One slot and one flag are shared by all hooks and the thread runner, so a failure in any hook
  // is seen by the others and by the checks after training.
  auto errors = std::make_shared<TrainingErrorSlot>();
  auto stop = std::make_shared<StopFlag>();
  const std::uint64_t targets = r.dtrain->n_targets();

  // Declared outside the block because `job.params` may point into it and it must outlive the run.
  std::optional<config::TrainingParams> custom_params;
  if (r.obj) {
    objective::custom::CustomObjectiveConfig config;
    // Without `outputs` the model gets one output per target: 3 targets give 3 outputs. The bridge
    // receives the same number, so the width of its prediction arrays follows it.
    config.n_outputs = static_cast<std::size_t>(r.outputs ? *r.outputs : targets);
    config.hook = ObjectiveBridge{errors, std::make_shared<PyCallable>(PyCallable{r.obj}), config.n_outputs};
    config.base_score = r.params->base_score ? static_cast<float>(*r.params->base_score) : 0.0f;
    // The parameters are copied before the objective is replaced, so the caller's Params object
    // keeps its own.
    custom_params.emplace(*r.params);
    custom_params->objective = objective::ObjectiveSpec::custom(objective::custom::make_custom(std::move(config)));
  }

  metric::MetricPtr custom_metric;
  if (r.custom_metric) {
    MetricBridge bridge{errors, std::make_shared<PyCallable>(PyCallable{r.custom_metric->function}), targets};
    custom_metric = std::make_unique<metric::CustomMetric>(r.custom_metric->name, std::move(bridge),
                                                           r.custom_metric->maximize);
  }

  // The bridge is built even when `on_round` is missing, because it also carries the stop and
  // error checks made between rounds.
  RoundBridge round{stop, errors, r.on_round ? std::make_shared<PyCallable>(PyCallable{r.on_round}) : nullptr};

  TrainJob job{
      .params = custom_params ? &*custom_params : r.params,
      .dtrain = r.dtrain,
      .num_boost_round = r.num_boost_round,
      .evals = &r.evals,
      .early_stopping_rounds = r.early_stopping_rounds,
      .init_model = r.init_model ? r.init_model->get() : nullptr,
      .custom_metric = std::move(custom_metric),
      .round_hook = training::RoundHook(round),
  };
  // The outer optional tells a job that never ran from one that ran and returned an error.
  std::optional<Result<training::TrainResult>> outcome;
  const std::function<void()> body = [&] { outcome.emplace(run_train_request(job)); };
  std::optional<LazyErr> failure = run_in_training_thread(body, *stop, *errors);

  // The order matters: a failure of the runner comes first, then an exception held from a hook,
  // and only then the core's outcome. After a hook error the core was fed zeros or NaN and told to
  // stop, so its result may look like a success and must not be returned.
  if (failure) return failure->raise();
  if (Ref held = errors->take()) return restore_current_exception(std::move(held));
  if (!outcome) return internal_error_lazy("the training job did not run").raise();
  if (!*outcome) return raise_core(std::move(outcome->error()));

  training::TrainResult& result = **outcome;
  const std::optional<double> best = result.best_score;
  Ref booster = wrap_booster(std::move(result.model));
  if (!booster) return nullptr;
  // Without a best score the second item of the result is None, so the caller always receives a
  // pair.
  Ref score = best ? Ref::steal(PyFloat_FromDouble(*best)) : Ref::borrow(Py_None);
  if (!score) return nullptr;
  // PyTuple_Pack takes references of its own, so both `Ref`s can release theirs on return.
  return PyTuple_Pack(2, booster.get(), score.get());
}

PyObject* train(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kTrainDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  // A C++ exception must not unwind through the interpreter's C frames, so a failed allocation
  // becomes a Python MemoryError here.
  try {
    return train_impl(a[0]);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// The interpreter keeps a pointer to this record, so it has static storage. The flags select the
// four-argument calling form that `train` uses, and the first docstring line up to the `--` marker
// is what CPython exposes as the text signature.
PyMethodDef train_def = {
    "train", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train)), METH_FASTCALL | METH_KEYWORDS,
    "train(request)\n--\n\n"
    "Trains a model; returns it with the best score (with early stopping).\n"
    "The evaluation history reaches Python through `on_round`."};

}  // namespace train_local
}  // namespace

// Gives code outside this unit the same round hook that `train` uses. An empty `on_round` yields a
// hook that only watches the stop flag and the error slot.
training::RoundHook python_round_hook(std::shared_ptr<StopFlag> stop, std::shared_ptr<TrainingErrorSlot> errors,
                                      Ref on_round) {
  train_local::RoundBridge round{std::move(stop), std::move(errors),
                    on_round ? std::make_shared<train_local::PyCallable>(train_local::PyCallable{std::move(on_round)}) : nullptr};
  return training::RoundHook(std::move(round));
}

int add_train(PyObject* module) { return add_function(module, train_local::train_def); }

}  // namespace tarnvelde::py
