// Cross-validation and the fold makers: `cv` and `cv_refit` read one request
// mapping, run the core cross-validation in the process pool with the lock
// released and return the history (and for `cv_refit` the refitted
// Booster and the encoder fitted on every row); `k_fold`,
// `forward_chaining` and `purged_forward` make fold lists of (train, test)
// int64 arrays.

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "booster.hpp"
#include "classes.hpp"
#include "data.hpp"
#include "params.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/road.hpp"
#include "target_encoder.hpp"
#include "text/cat.hpp"
#include "training/cv/cross_validation.hpp"
#include "training/cv/fold.hpp"

namespace tarnvelde::py {

namespace {
namespace cv_local {

using training::cv::CvHistory;
using training::cv::CvSettings;
using training::cv::Fold;
using training::cv::FoldList;

// A shared pointer that reads `value` in place without owning it; the Python
// object holding `value` outlives every use.
template <class T>
std::shared_ptr<const T> unowned(const T* value) {
  return std::shared_ptr<const T>(std::shared_ptr<const T>(), value);
}

// ---- fold lists to Python ----

// The index list as a 1-D int64 array over its own buffer. Row indices are
// below 2^63, so the u64 storage reads back unchanged as int64.
Ref index_array(std::vector<std::uint64_t>&& rows) {
  if (!ensure_numpy()) return nullptr;
  auto* owner = new (std::nothrow) std::vector<std::uint64_t>(std::move(rows));
  if (!owner) return Ref::steal(PyErr_NoMemory());
  const npy_intp dims[1] = {static_cast<npy_intp>(owner->size())};
  return Ref::steal(detail::array_from_buffer(
      owner->data(), [](void* p) { delete static_cast<std::vector<std::uint64_t>*>(p); }, owner,
      NPY_INT64, 1, dims));
}

PyObject* folds_to_python(FoldList&& folds) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(folds.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < folds.size(); ++i) {
    Ref train = index_array(std::move(folds[i].train));
    if (!train) return nullptr;
    Ref test = index_array(std::move(folds[i].test));
    if (!test) return nullptr;
    PyObject* pair = PyTuple_Pack(2, train.get(), test.get());
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

// ---- k_fold and forward_chaining: three unsigned counts each ----

// Reads the three counts named by `desc`, runs `make` on them with the lock
// released and returns its fold list.
template <class Make>
PyObject* count_fold_maker(const FunctionDescription& desc, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, Make&& make) {
  PyObject* a[3];
  if (!desc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::uint64_t v[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (!extract_u64(a[i], desc.positional[i], v[i])) return nullptr;
  }
  auto out = run_locked([&] { return make(v[0], v[1], v[2]); });
  if (!out) return out.error().raise();
  return folds_to_python(std::move(*out));
}

const char* const kKFoldParams[] = {"n_rows", "nfold", "seed"};
const FunctionDescription kKFoldDesc{nullptr, "k_fold", kKFoldParams, 0, 3, {}, 0};

PyObject* k_fold(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return count_fold_maker(kKFoldDesc, args, nargs, kwnames, training::cv::k_fold);
}

const char* const kForwardParams[] = {"n_rows", "n_splits", "gap"};
const FunctionDescription kForwardDesc{nullptr, "forward_chaining", kForwardParams, 0, 3, {}, 0};

PyObject* forward_chaining(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return count_fold_maker(kForwardDesc, args, nargs, kwnames, training::cv::forward_chaining);
}

// ---- purged_forward ----

const char* const kPurgedParams[] = {"decision_at", "label_end", "validation_fraction", "blocks",
                                     "min_train"};
const FunctionDescription kPurgedDesc{nullptr, "purged_forward", kPurgedParams, 0, 5, {}, 0};

PyObject* purged_forward(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!kPurgedDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  ReadArray decision_arr, label_arr;
  if (!read_array(a[0], Elem::I64, 1, "decision_at", decision_arr)) return nullptr;
  if (!read_array(a[1], Elem::I64, 1, "label_end", label_arr)) return nullptr;
  double fraction = 0.0;
  std::uint64_t blocks = 0, min_train = 0;
  if (!extract_f64(a[2], "validation_fraction", fraction) || !extract_u64(a[3], "blocks", blocks) ||
      !extract_u64(a[4], "min_train", min_train))
    return nullptr;
  std::span<const std::int64_t> decision_at, label_end;
  if (!i64_array_slice(decision_arr, "decision_at", decision_at)) return nullptr;
  if (!i64_array_slice(label_arr, "label_end", label_end)) return nullptr;
  auto out = run_in_process_pool([&] {
    return training::cv::purged_forward(decision_at, label_end, fraction, blocks, min_train);
  });
  if (!out) return out.error().raise();
  return folds_to_python(std::move(*out));
}

// ---- the request of cv and cv_refit ----

constexpr const char* kRequest = "CvRequest";

// Raises TypeError "failed to extract field CvRequest.{key}" with the
// current exception as its cause.
bool field_error(std::string_view key) {
  raise_from_current(PyExc_TypeError, text::cat("failed to extract field ", kRequest, ".", key));
  return false;
}

// The TypeError of a `str` given where an index list is expected.
void raise_str_sequence() { raise_type_error("Can't extract `str` to `Vec`"); }

// One index list: an int64 array is read in place, any other sequence item by
// item through the u64 conversion. False with an error set.
bool extract_indices(PyObject* obj, std::vector<std::uint64_t>& out) {
  if (PyUnicode_Check(obj)) {
    raise_str_sequence();
    return false;
  }
  if (!ensure_numpy()) return false;
  if (PyArray_Check(obj) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) == 1 &&
      PyArray_TYPE(reinterpret_cast<PyArrayObject*>(obj)) == NPY_INT64 &&
      PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject*>(obj))) {
    ReadArray arr;
    if (!convert_array(obj, Elem::I64, 1, "folds", false, arr)) return false;
    std::span<const std::int64_t> values;
    if (!i64_array_slice(arr, "folds", values)) return false;
    out.reserve(values.size());
    for (const std::int64_t v : values) {
      if (v < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        return false;
      }
      out.push_back(static_cast<std::uint64_t>(v));
    }
    return true;
  }
  if (!PySequence_Check(obj)) {
    raise_downcast_error(obj, "Sequence");
    return false;
  }
  return for_each_item(obj, [&](PyObject* item) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(item);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      // Objects with an index conversion (NumPy integers) pass.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
      PyErr_Clear();
      Ref index = Ref::steal(PyNumber_Index(item));
      if (!index) return false;
      const unsigned long long w = PyLong_AsUnsignedLongLong(index.get());
      if (w == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
      out.push_back(w);
    } else {
      out.push_back(v);
    }
    return true;
  });
}

bool extract_folds(PyObject* obj, FoldList& out) {
  if (PyUnicode_Check(obj)) {
    raise_str_sequence();
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_downcast_error(obj, "Sequence");
    return false;
  }
  return for_each_item(obj, [&](PyObject* item) {
    if (!check_tuple_len(item, 2)) return false;
    Fold fold;
    if (!extract_indices(PyTuple_GET_ITEM(item, 0), fold.train)) return false;
    if (!extract_indices(PyTuple_GET_ITEM(item, 1), fold.test)) return false;
    out.push_back(std::move(fold));
    return true;
  });
}

// The request as read: the Python objects it borrows stay referenced here
// until the call returns.
struct CvRequest {
  Ref params_obj, dtrain_obj, init_model_obj;
  const config::TrainingParams* params = nullptr;
  const data::DMatrix* dtrain = nullptr;
  const std::shared_ptr<const model::BoostedModel>* init_model = nullptr;
  std::uint64_t num_boost_round = 0;
  FoldList folds;
  std::optional<std::uint64_t> early_stopping_rounds;
  std::optional<training::cv::CvTargetStats> target_stats;
  ReadArray target_stats_label;
  bool has_target_stats_label = false;

  // Looks up `key`: a new reference, or null. A required key's failed lookup
  // leaves its exception set; an optional key that is absent (KeyError) or
  // None gives null with no error, any other failure null with its
  // exception still set (the caller checks PyErr_Occurred).
  static Ref lookup(PyObject* request, const char* key, bool required) {
    Ref value = Ref::steal(PyObject_GetItem(request, str(key).get()));
    if (required) return value;
    if (!value) {
      if (PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
      return nullptr;
    }
    if (value.get() == Py_None) return nullptr;
    return value;
  }

  // (encoder, column indices): the encoder's settings are copied, so the
  // encoder object itself is not kept.
  bool extract_target_stats(PyObject* obj) {
    if (!check_tuple_len(obj, 2)) return false;
    const data::OrderedTargetStats* settings = ordered_encoder_arg(PyTuple_GET_ITEM(obj, 0));
    if (!settings) return false;
    training::cv::CvTargetStats out{*settings, {}};
    if (!extract_indices(PyTuple_GET_ITEM(obj, 1), out.columns)) return false;
    target_stats = std::move(out);
    return true;
  }

  bool extract_fields(PyObject* request) {
    params_obj = lookup(request, "params", true);
    if (!params_obj) return false;
    params = params_arg(params_obj.get(), "params");
    if (!params) return field_error("params");

    dtrain_obj = lookup(request, "dtrain", true);
    if (!dtrain_obj) return false;
    dtrain = dmatrix_arg(dtrain_obj.get(), "dtrain");
    if (!dtrain) return field_error("dtrain");

    Ref rounds = lookup(request, "num_boost_round", true);
    if (!rounds) return false;
    if (!extract_u64(rounds.get(), "num_boost_round", num_boost_round)) return field_error("num_boost_round");

    Ref folds_obj = lookup(request, "folds", true);
    if (!folds_obj) return false;
    if (!extract_folds(folds_obj.get(), folds)) return field_error("folds");

    Ref esr = lookup(request, "early_stopping_rounds", false);
    if (PyErr_Occurred()) return false;
    if (esr) {
      std::uint64_t v = 0;
      if (!extract_u64(esr.get(), "early_stopping_rounds", v)) return field_error("early_stopping_rounds");
      early_stopping_rounds = v;
    }

    Ref ts = lookup(request, "target_stats", false);
    if (PyErr_Occurred()) return false;
    if (ts && !extract_target_stats(ts.get())) return field_error("target_stats");

    Ref label = lookup(request, "target_stats_label", false);
    if (PyErr_Occurred()) return false;
    if (label) {
      if (!convert_array(label.get(), Elem::F32, 1, "target_stats_label", false, target_stats_label))
        return field_error("target_stats_label");
      has_target_stats_label = true;
    }

    Ref init = lookup(request, "init_model", false);
    if (PyErr_Occurred()) return false;
    if (init) {
      init_model_obj = std::move(init);
      init_model = booster_arg(init_model_obj.get(), "init_model");
      if (!init_model) return field_error("init_model");
    }
    return true;
  }

  // The key-by-key reading; every failure carries the note for "request".
  bool extract(PyObject* request) {
    if (extract_fields(request)) return true;
    note_while_processing("request");
    return false;
  }

  // The checks of the read request, then the core settings (the folds are
  // moved). False with an error set.
  bool validate(CvSettings& out) {
    if (early_stopping_rounds && *early_stopping_rounds == 0) {
      raise_core(Error::invalid_parameter("early_stopping_rounds", "must be greater than zero"));
      return false;
    }
    out.params = unowned(params);
    out.dtrain = unowned(dtrain);
    out.num_boost_round = num_boost_round;
    out.folds = std::move(folds);
    out.early_stopping_rounds = early_stopping_rounds.value_or(0);
    out.target_stats = std::move(target_stats);
    if (has_target_stats_label) {
      std::span<const float> values;
      if (!f32_array_slice(target_stats_label, "target_stats_label", values)) return false;
      out.target_stats_label.emplace(values.begin(), values.end());
    }
    if (init_model) out.init_model = *init_model;
    return true;
  }
};

// A list of float objects.
Ref float_list(const std::vector<std::pair<double, double>>& rounds, bool means) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rounds.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    PyObject* v = PyFloat_FromDouble(means ? rounds[i].first : rounds[i].second);
    if (!v) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

// The history as a list of (name, means, standard deviations).
Ref cv_result_columns(const CvHistory& history) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(history.series.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < history.series.size(); ++i) {
    const auto& s = history.series[i];
    Ref name = str(s.name);
    if (!name) return nullptr;
    Ref means = float_list(s.rounds, true);
    if (!means) return nullptr;
    Ref stds = float_list(s.rounds, false);
    if (!stds) return nullptr;
    PyObject* entry = PyTuple_Pack(3, name.get(), means.get(), stds.get());
    if (!entry) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
  }
  return list;
}

// ---- cv and cv_refit ----

const char* const kCvParams[] = {"request"};
const FunctionDescription kCvDesc{nullptr, "cv", kCvParams, 0, 1, {}, 0};
const FunctionDescription kCvRefitDesc{nullptr, "cv_refit", kCvParams, 0, 1, {}, 0};

PyObject* cv_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kCvDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  CvRequest request;
  if (!request.extract(a[0])) return nullptr;
  CvSettings settings;
  if (!request.validate(settings)) return nullptr;
  auto out = run_in_process_pool([&] { return training::cv::cross_validate(settings); });
  if (!out) return out.error().raise();
  return cv_result_columns(*out).release();
}

PyObject* cv_refit_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kCvRefitDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  CvRequest request;
  if (!request.extract(a[0])) return nullptr;
  CvSettings settings;
  if (!request.validate(settings)) return nullptr;
  auto out = run_in_process_pool([&] { return training::cv::cv_refit(settings); });
  if (!out) return out.error().raise();
  Ref history = cv_result_columns(out->history);
  if (!history) return nullptr;
  Ref booster = wrap_booster(std::move(out->train.model));
  if (!booster) return nullptr;
  Ref rounds = Ref::steal(PyLong_FromUnsignedLongLong(out->rounds));
  if (!rounds) return nullptr;
  Ref encoder = out->fitted ? wrap_fitted_encoder(std::move(*out->fitted)) : Ref::borrow(Py_None);
  if (!encoder) return nullptr;
  return PyTuple_Pack(4, history.get(), booster.get(), rounds.get(), encoder.get());
}

// Reading the request allocates (the fold lists); running out of memory there
// raises MemoryError like the core's own allocation failures.
PyObject* cv(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    return cv_body(args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* cv_refit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    return cv_refit_body(args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyMethodDef cv_def = {"cv", fastcall<cv>(), METH_FASTCALL | METH_KEYWORDS,
                      "cv(request)\n--\n\nCross-validates as `request` describes; returns the history."};
PyMethodDef cv_refit_def = {
    "cv_refit", fastcall<cv_refit>(), METH_FASTCALL | METH_KEYWORDS,
    "cv_refit(request)\n--\n\nCross-validates as `request` describes, then retrains on every row for\n"
    "the chosen round count: `(history, booster, rounds, the encoder fitted\non every row with "
    "target_stats)`."};
PyMethodDef k_fold_def = {"k_fold", fastcall<k_fold>(), METH_FASTCALL | METH_KEYWORDS,
                          "k_fold(n_rows, nfold, seed)\n--\n\nShuffled k-fold splits of `n_rows` rows."};
PyMethodDef forward_chaining_def = {
    "forward_chaining", fastcall<forward_chaining>(), METH_FASTCALL | METH_KEYWORDS,
    "forward_chaining(n_rows, n_splits, gap)\n--\n\nForward-chaining (expanding-window) splits of "
    "`n_rows` time-ordered rows,\npurging `gap` rows before each test block."};
PyMethodDef purged_forward_def = {
    "purged_forward", fastcall<purged_forward>(), METH_FASTCALL | METH_KEYWORDS,
    "purged_forward(decision_at, label_end, validation_fraction, blocks, min_train)\n--\n\nForward "
    "folds over timestamped rows, purging every training row whose\nlabel window reaches into its "
    "fold's test block."};

}  // namespace cv_local
}  // namespace

int add_cv(PyObject* module) { return add_function(module, cv_local::cv_def); }
int add_cv_refit(PyObject* module) { return add_function(module, cv_local::cv_refit_def); }
int add_k_fold(PyObject* module) { return add_function(module, cv_local::k_fold_def); }
int add_forward_chaining(PyObject* module) { return add_function(module, cv_local::forward_chaining_def); }
int add_purged_forward(PyObject* module) { return add_function(module, cv_local::purged_forward_def); }

}  // namespace tarnvelde::py
