// The Booster class: one trained model shared read-only. Batch predictions
// (values, margins, SHAP contributions and interactions) convert their
// arguments with the lock held and run in the process pool, a long one on
// the training thread so that Ctrl-C stops it; the getters and feature
// importance read the model with the lock held.

#include "booster.hpp"
#include "booster_args.hpp"

#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "classes.hpp"
#include "gpu_model.hpp"
#include "data.hpp"
#include "data/dmatrix.hpp"
#include "data/rows.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "interruptible.hpp"
#include "py/road.hpp"
#include "json/record.hpp"
#include "model/importance.hpp"
#include "model/shap/predict.hpp"
#include "text/cat.hpp"
#include "tree/node.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::py {

namespace {

using model::BoostedModel;
using ModelPtr = std::shared_ptr<const BoostedModel>;

// Each Python object holds one share of a const model, constructed in place by wrap_booster and
// given up by booster_dealloc. The methods here convert their Python arguments first, pass plain
// C++ references to the prediction or importance code, and turn its result into Python objects or
// a raised exception. The static tables near the end tie these functions to the Python class.
// add_booster must register that class before wrap_booster can create an object or booster_arg can
// accept one.
struct PyBooster {
  PyObject_HEAD
  ModelPtr model;
};

// Null until add_booster has run; the functions that use it test for that first.
PyObject* g_booster_type = nullptr;

// The cast is unchecked, so self must already be known to be a Booster. The stored pointer is
// dereferenced without a test, so an object must never be wrapped around an empty one.
const BoostedModel& model_of(PyObject* self) { return *reinterpret_cast<PyBooster*>(self)->model; }

// The type is read first because self cannot be touched once its memory is freed. This gives up
// one share of the model; the model itself goes only with its last owner.
void booster_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // The interpreter's free function knows nothing of C++ members, so the shared_ptr has to be
  // destroyed by hand or its share would leak.
  reinterpret_cast<PyBooster*>(self)->model.~ModelPtr();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  // An instance of a heap type owns a reference to its type. It is dropped last, since the free
  // function belongs to that type.
  Py_DECREF(tp);
}

// ---- predict ----

enum class Kind : std::uint8_t { Value, Margin, Contribs, Interactions };

// The tree walks one row's SHAP values over one tree cost about as much
// time as (a hundred at depth 3, a thousand at depth 8); interactions cost
// that again per feature.
constexpr std::uint64_t kShapWalks = 256;

// Margins (or values) of every row of `data` over `range`, with the
// matrix's feature count and base-margin length checked first.
Result<model::PredictionMatrix> predict_kind(Kind kind, const BoostedModel& m, const data::DMatrix& data,
                                             const std::optional<model::IterationRange>& range,
                                             const util::StopSignal& stop) {
  if (auto ok = m.check_prediction_matrix(data); !ok) return fail(std::move(ok.error()));
  auto margins = m.predict_margins(data::RowSource::of(data), range, stop);
  if (!margins) return margins;
  if (kind == Kind::Margin) return margins;
  // Only Value gets this far: booster_predict handles the two SHAP kinds before calling here, and
  // Margin has just returned. The margins are moved because nothing reads them afterwards.
  return m.transform_margins(std::move(*margins));
}

// The order here is the order of the slots in booster_predict's array: a[0] is data, a[1] kind and
// a[2] iteration_range. A new parameter needs a larger array there too.
const char* const kPredictParams[] = {"data", "kind", "iteration_range"};
const FunctionDescription kPredictDesc{"Booster", "predict", kPredictParams, 0, 2, {}, 0};

// Arguments are converted one by one and the first failure is returned, so a bad iteration range
// is reported before an unknown kind. Contributions and interactions then take the SHAP branch,
// while values and margins go through predict_kind.
PyObject* booster_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!kPredictDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  std::string kind_text;
  if (!extract_str(a[1], "kind", kind_text)) return nullptr;
  const BoostedModel& m = model_of(self);
  std::optional<model::IterationRange> range;
  if (!iteration_range_arg(a[2], m, std::nullopt, range)) return nullptr;
  // Left unset here: each branch below either assigns it or returns with a ValueError. The match
  // is exact, so "Value" is refused.
  Kind kind;
  if (kind_text == "value") {
    kind = Kind::Value;
  } else if (kind_text == "margin") {
    kind = Kind::Margin;
  } else if (kind_text == "contribs") {
    kind = Kind::Contribs;
  } else if (kind_text == "interactions") {
    kind = Kind::Interactions;
  } else {
    return raise_value_error(text::cat("unknown prediction kind ", json::quoted_literal(kind_text)));
  }
  // Both the model and the matrix stay alive through `self` and the
  // argument for the whole call. Ctrl-C stops a long one.
  const std::uint64_t trees = m.trees().size();
  if (kind == Kind::Contribs || kind == Kind::Interactions) {
    // A SHAP row has a bias column beside its feature columns, hence the + 1. For a model of 10
    // features, contributions are weighted by 256 and interactions by 256 and 11 together.
    const std::uint64_t cost = kind == Kind::Contribs ? kShapWalks : tree_walks(kShapWalks, m.n_features + 1);
    // The first argument estimates the work from rows, trees and cost, which is how a long call is
    // told from a short one. The lambda captures locals by reference, so they must outlive the
    // run.
    auto shap = run_interruptible_from(tree_walks(data->n_rows(), trees, cost), [&](const util::StopSignal& stop) {
      return kind == Kind::Contribs ? model::shap::predict_contributions(m, *data, range, stop)
                                    : model::shap::predict_interactions(m, *data, range, stop);
    });
    if (!shap) return shap.error().raise();
    // The shape is copied into npy_intp, the signed type numpy uses for dimensions.
    std::vector<npy_intp> dims(shap->shape.begin(), shap->shape.end());
    return vector_to_array(std::move(shap->values), dims).release();
  }
  // Values and margins walk each tree once per row, so the estimate takes no extra cost factor.
  auto out = run_interruptible_from(tree_walks(data->n_rows(), trees), [&](const util::StopSignal& stop) {
    return predict_kind(kind, m, *data, range, stop);
  });
  if (!out) return out.error().raise();
  const std::size_t rows = out->n_rows;
  const std::size_t width = out->width;
  return shape_of(std::move(out->values), rows, width).release();
}

// ---- getters ----

PyObject* get_num_trees(PyObject* self, void*) { return PyLong_FromSize_t(model_of(self).trees().size()); }
PyObject* get_objective(PyObject* self, void*) { return str(model_of(self).objective().stored_name()).release(); }
PyObject* get_num_outputs(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(model_of(self).n_outputs); }
PyObject* get_num_targets(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(model_of(self).n_targets); }
PyObject* get_num_features(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(model_of(self).n_features);
}
PyObject* get_num_parallel_tree(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(model_of(self).num_parallel_tree);
}
// Builds a list with one float per output. If a float cannot be created, the Ref releases the
// partly filled list; its remaining slots are null, which list deallocation accepts.
PyObject* get_base_margins(PyObject* self, void*) {
  const auto& scores = model_of(self).base_score;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(scores.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    PyObject* v = PyFloat_FromDouble(static_cast<double>(scores[i]));
    if (!v) return nullptr;
    // PyList_SET_ITEM takes over the reference to v, so v must not be released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}
PyObject* get_vector_leaves(PyObject* self, void*) { return PyBool_FromLong(model_of(self).has_vector_leaves()); }
PyObject* get_best_iteration(PyObject* self, void*) {
  const auto& best = model_of(self).best_iteration;
  // This tests whether an iteration is recorded, not its value: a best iteration of 0 is returned
  // as 0, not None.
  if (!best) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*best);
}
PyObject* get_prediction_width(PyObject* self, void*) {
  const BoostedModel& m = model_of(self);
  auto argmax = run_locked(
      [&] { return m.output_transform().kind() == objective::OutputTransform::Kind::Argmax; });
  if (!argmax) return argmax.error().raise();
  // Argmax reports one class index per row however many outputs the model has. With 3 outputs the
  // width is 1 for Argmax and 3 for any other transform.
  return PyLong_FromUnsignedLongLong(*argmax ? 1 : m.n_outputs);
}
PyObject* get_num_boosted_rounds(PyObject* self, void*) {
  const BoostedModel& m = model_of(self);
  // A model with no outputs or parallel trees never passes validation, so
  // it cannot be here; count it as zero rounds all the same.
  if (m.trees_per_round() == 0) return PyLong_FromLong(0);
  return PyLong_FromUnsignedLongLong(m.rounds());
}

// ---- feature importance ----

using Importance = model::ImportanceType;

const char* const kImportanceParams[] = {"importance_type"};
const FunctionDescription kImportanceDesc{"Booster", "feature_importance", kImportanceParams, 0, 1, {}, 0};

// Maps the name to an importance type, computes the scores, then copies them into a new dict keyed
// by integer feature index rather than by feature name. Names are matched exactly.
PyObject* booster_feature_importance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kImportanceDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::string name;
  if (!extract_str(a[0], "importance_type", name)) return nullptr;
  Importance type;
  if (name == "weight") {
    type = Importance::Weight;
  } else if (name == "total_gain") {
    type = Importance::TotalGain;
  } else if (name == "gain") {
    type = Importance::Gain;
  } else if (name == "total_cover") {
    type = Importance::TotalCover;
  } else if (name == "cover") {
    type = Importance::Cover;
  } else {
    return raise_value_error(text::cat("unknown importance_type ", json::quoted_literal(name),
                                       "; expected \"weight\", \"gain\", \"total_gain\", \"cover\" or "
                                       "\"total_cover\""));
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const BoostedModel& m = model_of(self);
  auto scores = run_locked([&] { return model::feature_importance(m, type); });
  if (!scores) return scores.error().raise();
  for (const auto& [f, v] : *scores) {
    Ref key = Ref::steal(PyLong_FromUnsignedLongLong(f));
    // When the key could not be created, the value stays null too, so the one test below covers
    // both failures and no further object is made while an exception is pending.
    Ref value = key ? Ref::steal(PyFloat_FromDouble(v)) : nullptr;
    // Unlike PyList_SET_ITEM, PyDict_SetItem takes its own references, so key and value release
    // theirs at the end of each pass.
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// The type keeps pointers into this table, so it needs static storage and the closing null entry.
// CPython reads the part of each docstring before "--" as the signature shown by help(), so it has
// to agree with the parameter names the function accepts. `load` is a static method and therefore
// has no `$self`.
PyMethodDef booster_methods[] = {
    {"predict", fastcall<booster_predict>(), METH_FASTCALL | METH_KEYWORDS,
     "predict($self, data, kind, iteration_range=None)\n--\n\n"
     "Predictions of `kind` (`value`, `margin`, `contribs`,\n"
     "`interactions`) shaped as XGBoost's Python package shapes them."},
    {"predict_leaf", fastcall<booster_predict_leaf>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_leaf($self, data, iteration_range=None)\n--\n\n"
     "The leaf each row reaches in every tree, `(rows, trees)`; ranges\n"
     "start at iteration 0 and default to every iteration."},
    {"predict_rows", fastcall<booster_predict_rows>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_rows($self, rows, margin, iteration_range=None)\n--\n\n"
     "Predictions (`margin`: raw margins) of the C-contiguous `(rows,\n"
     "features)` rows, read in place (`NaN` for a missing value), shaped as\n"
     "`predict`'s; bit for bit `predict` of a matrix of them."},
    {"predict_distribution", fastcall<booster_predict_distribution>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_distribution($self, data, iteration_range=None)\n--\n\n"
     "The distribution a `dist:*` model predicts for every row."},
    {"predict_uncertainty", fastcall<booster_predict_uncertainty>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_uncertainty($self, data, count)\n--\n\n"
     "A virtual ensemble's `(mean, knowledge, data, total)` uncertainty,\n"
     "each `(rows,)` or `(rows, width)` with its own width (a multiclass\n"
     "`mean` per class, its uncertainties per row); `data` and `total`\n"
     "`None` for plain regression."},
    {"predict_virtual_ensembles", fastcall<booster_predict_virtual_ensembles>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_virtual_ensembles($self, data, count, output_margin)\n--\n\n"
     "The predictions (`output_margin`: raw margins) of a virtual ensemble\n"
     "of `count` members, `(count, rows)` or `(count, rows, width)`, and\n"
     "each member's iteration count."},
    {"predict_row_into", fastcall<booster_predict_row_into>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_row_into($self, row, margin, out, iteration_range=None)\n--\n\n"
     "Writes the predictions (`margin`: raw margins) of one row of feature\n"
     "values (`NaN` for a missing one) into `out`, which holds\n"
     "`prediction_width` values (`margin`: `num_outputs`). Single-row work\n"
     "never uses the thread pool, so the call releases the interpreter lock\n"
     "without it."},
    {"transform_margin", fastcall<booster_transform_margin>(), METH_FASTCALL | METH_KEYWORDS,
     "transform_margin($self, margin)\n--\n\n"
     "The prediction of one margin of a single-output model, by the\n"
     "objective's transform: bit for bit what `predict` reports for a row\n"
     "with that margin."},
    {"transform_margins_into", fastcall<booster_transform_margins_into>(), METH_FASTCALL | METH_KEYWORDS,
     "transform_margins_into($self, margins, out)\n--\n\n"
     "Writes the predictions of whole rows of `num_outputs` margins\n"
     "(row-major, C-contiguous) into `out`, the same rows of\n"
     "`prediction_width` values: `predict`'s transform of its margins."},
    {"model_info", booster_model_info, METH_NOARGS,
     "model_info($self)\n--\n\n"
     "The model's layout, `gblinear` and shrinkage records, and every\n"
     "tree's node arrays, as the dict `tarnvelde.ModelInfo` wraps."},
    {"feature_importance", fastcall<booster_feature_importance>(), METH_FASTCALL | METH_KEYWORDS,
     "feature_importance($self, importance_type)\n--\n\n"
     "`{feature index: score}` for every feature used in a split."},
    {"load", fastcall<booster_load>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(data, format)\n--\n\n"
     "The model encoded in `data` as `format` (\"binary\", \"json\",\n"
     "\"xgboost-json\", \"xgboost-ubjson\" or \"lightgbm\"); \"auto\" detects\n"
     "the format from the bytes."},
    {"save", fastcall<booster_save>(), METH_FASTCALL | METH_KEYWORDS,
     "save($self, format)\n--\n\nThe model encoded in `format`."},
    {"slice", fastcall<booster_slice>(), METH_FASTCALL | METH_KEYWORDS,
     "slice($self, begin, end, step)\n--\n\nEvery `step`-th iteration of `begin..end`."},
    {"to_compact", booster_to_compact, METH_NOARGS,
     "to_compact($self)\n--\n\n"
     "This model in the bit-packed compact layout (the trees prediction\n"
     "uses by default)."},
    {"size_report", booster_size_report, METH_NOARGS,
     "size_report($self)\n--\n\nNative versus compact size and the compact dictionary statistics."},
    {"to_gpu", fastcall<booster_to_gpu>(), METH_FASTCALL | METH_KEYWORDS,
     "to_gpu($self, device)\n--\n\n"
     "This model laid out for GPU batch prediction on `device`: \"metal\" on\n"
     "macOS, \"gpu\" anywhere, `None` for Metal on macOS and \"gpu\"\n"
     "elsewhere. `gblinear` and `linear_tree` models are refused, as they do\n"
     "not predict through the forest."},
    {nullptr, nullptr, 0, nullptr},
};

// The null in the third column is the setter, which makes each attribute read-only: assigning to
// one from Python raises AttributeError.
PyGetSetDef booster_getset[] = {
    {"num_trees", get_num_trees, nullptr, nullptr, nullptr},
    {"objective", get_objective, nullptr, nullptr, nullptr},
    {"num_outputs", get_num_outputs, nullptr, nullptr, nullptr},
    {"num_targets", get_num_targets, nullptr, nullptr, nullptr},
    {"base_margins", get_base_margins, nullptr, "Per-output intercepts in margin space.", nullptr},
    {"num_features", get_num_features, nullptr, nullptr, nullptr},
    {"vector_leaves", get_vector_leaves, nullptr, nullptr, nullptr},
    {"best_iteration", get_best_iteration, nullptr, nullptr, nullptr},
    {"prediction_width", get_prediction_width, nullptr,
     "Values per row of a value prediction: `num_outputs`, except `1` for\n`multi:softmax`.", nullptr},
    {"num_parallel_tree", get_num_parallel_tree, nullptr, nullptr, nullptr},
    {"num_boosted_rounds", get_num_boosted_rounds, nullptr, nullptr, nullptr},
    {"ebm", booster_get_ebm, nullptr, "The EBM record of a `booster = ebm` model, else `None`.", nullptr},
    {"boulevard", booster_get_boulevard, nullptr,
     "The Boulevard record of a `booster = boulevard` model, else `None`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Without the dealloc slot the default deallocator would free the object and never destroy its
// shared_ptr, leaking a share of the model.
PyType_Slot booster_slots[] = {
    {Py_tp_doc, const_cast<char*>("A trained model, shared read-only.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(booster_dealloc)},
    {Py_tp_methods, booster_methods},
    {Py_tp_getset, booster_getset},
    {0, nullptr},
};

// Calling Booster() from Python is disallowed because it would give an object whose model was
// never constructed. Without the base-type flag the class cannot be subclassed either. Instances
// hold no Python references, so they need no garbage collector support.
PyType_Spec booster_type_def = {
    "tarnvelde._tarnvelde.Booster",
    sizeof(PyBooster),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    booster_slots,
};

}  // namespace

// The reference is borrowed, and null before registration.
PyObject* booster_type() noexcept { return g_booster_type; }

// Gives other source files the model behind self, with model_of's precondition: the caller has
// already checked the type. The reference is good only while the object is alive.
const BoostedModel& booster_model(PyObject* self) { return model_of(self); }

// Checks the type and returns the address of the shared_ptr inside obj, or null with an exception
// set. The pointer is borrowed, so a caller that needs the model beyond obj's lifetime must copy
// the shared_ptr.
const std::shared_ptr<const BoostedModel>* booster_arg(PyObject* obj, std::string_view name) {
  if (!g_booster_type || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_booster_type))) {
    raise_downcast_error(obj, "Booster");
    note_while_processing(name);
    return nullptr;
  }
  return &reinterpret_cast<PyBooster*>(obj)->model;
}

// Wraps a share of an existing model without copying the model. The pointer must not be empty,
// since nothing here tests it and the getters dereference it.
Ref wrap_booster(std::shared_ptr<const BoostedModel> model) {
  if (!g_booster_type) {
    PyErr_SetString(PyExc_RuntimeError, "the Booster class is not initialised");
    return nullptr;
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(g_booster_type);
  // The allocator is called directly because a type that disallows instantiation has no tp_new to
  // go through.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  // The allocator returns zeroed memory, not a live shared_ptr, so it is constructed in place
  // rather than assigned. Nothing between the allocation and this line can fail, so
  // booster_dealloc never meets an unconstructed member.
  new (&reinterpret_cast<PyBooster*>(obj)->model) ModelPtr(std::move(model));
  return Ref::steal(obj);
}

// Moves a freshly made model into shared ownership, then uses the overload above. The caller's
// model is left moved-from.
Ref wrap_booster(BoostedModel&& model) {
  ModelPtr shared;
  try {
    shared = std::make_shared<const BoostedModel>(std::move(model));
  } catch (const std::bad_alloc&) {
    // A C++ exception must not pass through the interpreter's C frames, so running out of memory
    // becomes a MemoryError. PyErr_NoMemory returns null, so the Ref is empty.
    return Ref::steal(PyErr_NoMemory());
  }
  return wrap_booster(std::move(shared));
}

int add_booster(PyObject* module) { return add_class(module, g_booster_type, booster_type_def, "Booster"); }

}  // namespace tarnvelde::py
