// DiffusionParams(request) reads the request's eight items in order, each
// converted right after it is read; then the method text is parsed, the
// counts checked and the record validated. Everything runs with the lock
// held.

#include "diffusion_params.hpp"

#include <new>
#include <string>
#include <utility>

#include "classes.hpp"
#include "dicts.hpp"
#include "json/record.hpp"
#include "params.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/road.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

namespace {

using diffusion::DiffusionParams;

// `params` is constructed in place at the end of `diffusion_params_new`, after validation, and
// destroyed by hand in `dealloc`. An instance therefore always holds a validated record.
struct PyDiffusionParams {
  PyObject_HEAD
  DiffusionParams params;
};

// Null until the class is registered, a state that `diffusion_params_arg` tests for.
PyObject* g_diffusion_params_type = nullptr;

const char* const kNewParams[] = {"request"};
const FunctionDescription kNewDesc{"DiffusionParams", "__new__", kNewParams, 0, 1, {}, 0};
const char* const kPresetParams[] = {"name"};
const FunctionDescription kPresetDesc{"DiffusionParams", "preset", kPresetParams, 0, 1, {}, 0};

// The item `field` of the request, converted by `convert(value) -> bool`; a
// conversion failure becomes TypeError "failed to extract field
// ParamsRequest.{field}" caused by it. Every failure gains the note.
template <class F>
bool read_item(PyObject* request, const char* field, F&& convert) {
  Ref key = Ref::steal(PyUnicode_FromString(field));
  if (!key) return false;
  // Uses the general item protocol, so any object with a suitable `__getitem__` will do as the
  // request. The new reference ends with this function: `convert` must copy what it needs and keep
  // no pointer into the value.
  Ref value = Ref::steal(PyObject_GetItem(request, key.get()));
  // A failed lookup keeps its own exception, such as KeyError for a missing key; only a failed
  // conversion is turned into TypeError. The comma expression adds the note, then returns false.
  if (!value) return note_while_processing("request"), false;
  if (!convert(value.get())) {
    raise_from_current(PyExc_TypeError, text::cat("failed to extract field ParamsRequest.", field));
    return note_while_processing("request"), false;
  }
  return true;
}

bool to_u64(PyObject* obj, const char* name, std::uint64_t& out) { return extract_u64(obj, name, out); }

bool to_training(PyObject* obj, const char* name, config::TrainingParams& out) {
  const config::TrainingParams* p = params_arg(obj, name);
  if (!p) return false;
  // Copies the record because `p` points into the Params object, which may die once `read_item`
  // drops its reference.
  out = *p;
  return true;
}

// Destroys the C++ member before the memory is freed, and releases the type last because its free
// slot is in use until then.
void dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<PyDiffusionParams*>(self)->params.~DiffusionParams();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Works in two stages: all eight items are read into locals, then checked and moved into the
// record. A request with n_steps 0 and no "seed" therefore fails on the missing seed, not on the
// zero. The Python object is allocated only after validation, so earlier returns have nothing to
// undo.
PyObject* diffusion_params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!kNewDesc.extract_tuple_dict(args, kwargs, a)) return nullptr;
  PyObject* request = a[0];

  std::string method_text;
  std::uint64_t n_repeats = 0, n_steps = 0, num_boost_round = 0, seed = 0;
  config::TrainingParams training;
  std::optional<std::pair<std::uint64_t, double>> early;
  struct ResidualizerItem {
    std::uint64_t folds = 0;
    config::TrainingParams training;
    std::uint64_t rounds = 0;
  };
  std::optional<ResidualizerItem> residual;

  if (!read_item(request, "method", [&](PyObject* v) { return extract_str(v, "method", method_text); })) return nullptr;
  if (!read_item(request, "n_repeats", [&](PyObject* v) { return to_u64(v, "n_repeats", n_repeats); })) return nullptr;
  if (!read_item(request, "n_steps", [&](PyObject* v) { return to_u64(v, "n_steps", n_steps); })) return nullptr;
  if (!read_item(request, "training", [&](PyObject* v) { return to_training(v, "training", training); })) return nullptr;
  if (!read_item(request, "num_boost_round", [&](PyObject* v) { return to_u64(v, "num_boost_round", num_boost_round); }))
    return nullptr;
  if (!read_item(request, "early_stopping", [&](PyObject* v) {
        // None is a successful conversion that leaves `early` empty, which means no early
        // stopping.
        if (v == Py_None) return true;
        // Must come before the PyTuple_GET_ITEM calls, which check neither type nor length. The
        // items they return are borrowed from the tuple, which `read_item` holds during the
        // conversion.
        if (!check_tuple_len(v, 2)) return false;
        std::pair<std::uint64_t, double> pair;
        if (!to_u64(PyTuple_GET_ITEM(v, 0), "early_stopping.rounds", pair.first)) return false;
        if (!extract_f64(PyTuple_GET_ITEM(v, 1), "early_stopping.eval_fraction", pair.second)) return false;
        // Set only after both parts have converted, so `early` never holds half a pair.
        early = pair;
        return true;
      }))
    return nullptr;
  if (!read_item(request, "residualizer", [&](PyObject* v) {
        if (v == Py_None) return true;
        if (!check_tuple_len(v, 3)) return false;
        // Filled locally and moved out at the end, for the same reason as the early-stopping pair.
        ResidualizerItem r;
        if (!to_u64(PyTuple_GET_ITEM(v, 0), "residualizer.folds", r.folds)) return false;
        if (!to_training(PyTuple_GET_ITEM(v, 1), "residualizer.training", r.training)) return false;
        if (!to_u64(PyTuple_GET_ITEM(v, 2), "residualizer.num_boost_round", r.rounds)) return false;
        residual = std::move(r);
        return true;
      }))
    return nullptr;
  if (!read_item(request, "seed", [&](PyObject* v) { return to_u64(v, "seed", seed); })) return nullptr;

  // A placeholder that lets the result be declared outside the try block. It is never reported:
  // the parse overwrites it, or the handler returns.
  Result<diffusion::Method> method = fail(Error::model_format(""));
  try {
    method = diffusion::read_method_text(method_text);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (!method) {
    // The message repeats the whole method text ahead of the parser's own error.
    return raise_tarnvelde_error(text::cat("invalid diffusion method ", method_text, ": ", method.error().to_string()));
  }
  DiffusionParams p;
  p.method = std::move(*method);
  // The counts are checked one at a time, in request order, so the first zero found is the one
  // reported.
  if (!require_at_least_one("n_repeats", n_repeats)) return nullptr;
  p.n_repeats = n_repeats;
  if (!require_at_least_one("n_steps", n_steps)) return nullptr;
  p.n_steps = n_steps;
  p.training = std::move(training);
  if (!require_at_least_one("num_boost_round", num_boost_round)) return nullptr;
  p.num_boost_round = num_boost_round;
  if (early) {
    // Only the rounds are checked here. The fraction goes into the record as given, ahead of the
    // validation of the whole record below.
    if (!require_at_least_one("early_stopping.rounds", early->first)) return nullptr;
    p.early_stopping = diffusion::EarlyStopping{early->first, early->second};
  }
  if (residual) {
    diffusion::ResidualizerParams r;
    r.training = std::move(residual->training);
    if (!require_at_least_one("residualizer.num_boost_round", residual->rounds)) return nullptr;
    r.num_boost_round = residual->rounds;
    // `folds` is copied without a check of its own; validation runs with it in place.
    r.folds = residual->folds;
    p.residualizer = std::move(r);
  }
  p.seed = seed;
  // Runs after every field is set, because it judges the record as a whole. It must also stay
  // ahead of the allocation, so that no invalid object can exist.
  auto valid = run_locked([&] { return p.validate(); });
  if (!valid) return valid.error().raise();

  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (!obj) return nullptr;
  // The allocated memory holds no live DiffusionParams yet, so the record is move-constructed in
  // place; an assignment would act on an object that was never constructed.
  new (&reinterpret_cast<PyDiffusionParams*>(obj)->params) DiffusionParams(std::move(p));
  return obj;
}

// Produces the same eight keys the constructor reads. The result cannot be passed back unchanged:
// both training entries are plain dicts, while `to_training` accepts only what `params_arg` does.
// Any early return releases the partly filled dict through its Ref.
PyObject* preset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kPresetDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::string name;
  if (!extract_str(a[0], "name", name)) return nullptr;
  const std::optional<DiffusionParams> p = DiffusionParams::preset(name);
  // The names listed in the message are written out by hand, here and in the docstring, so a new
  // preset means updating both.
  if (!p) {
    return raise_value_error(text::cat("unknown diffusion preset ", json::quoted_literal(name),
                                       "; expected \"default\", \"treeffuser\" or \"flow_matching\""));
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!dict_set_method(dict.get(), diffusion::write_method_json(p->method))) return nullptr;
  if (!dict_set_u64(dict.get(), "n_repeats", p->n_repeats)) return nullptr;
  if (!dict_set_u64(dict.get(), "n_steps", p->n_steps)) return nullptr;
  Ref training = training_dict(p->training);
  if (!training || !dict_set_training(dict.get(), std::move(training))) return nullptr;
  if (!dict_set_u64(dict.get(), "num_boost_round", p->num_boost_round)) return nullptr;
  std::optional<std::pair<std::uint64_t, double>> early;
  // Rounds first, then the fraction: the constructor unpacks the tuple by position.
  if (p->early_stopping) early = std::pair{p->early_stopping->rounds, p->early_stopping->eval_fraction};
  if (!dict_set_early_stopping(dict.get(), early)) return nullptr;
  std::optional<Residualizer> residual;
  if (p->residualizer) {
    Ref r = training_dict(p->residualizer->training);
    if (!r) return nullptr;
    // The order is folds, training, boosting rounds, again matching the constructor. With 5 folds
    // and 100 rounds the entry is (5, {...}, 100).
    residual = Residualizer{p->residualizer->folds, std::move(r), p->residualizer->num_boost_round};
  }
  if (!dict_set_residualizer(dict.get(), std::move(residual))) return nullptr;
  if (!dict_set_seed(dict.get(), p->seed)) return nullptr;
  // Gives the dict's reference to the caller; without the release, the Ref would drop it on
  // return.
  return dict.release();
}

// The detour through `void (*)()` casts between unlike function types without a compiler warning.
// The flags tell the interpreter the real four-argument signature, so flags and function must
// change together.
PyMethodDef methods[] = {
    {"preset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(preset)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "preset(name)\n--\n\n"
     "The request dict of a named configuration: \"default\", \"treeffuser\" or\n"
     "\"flow_matching\". Replace its training dicts by `Params` before building."},
    {nullptr, nullptr, 0, nullptr},
};

// Unlike DiffusionModel, this class has a Py_tp_new entry and can be called from Python.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("DiffusionParams(request)\n--\n\nA validated fit configuration.")},
    {Py_tp_new, reinterpret_cast<void*>(diffusion_params_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The class cannot be subclassed, since the base-type flag is absent; `diffusion_params_new` thus
// always allocates exactly this layout.
PyType_Spec type_def = {
    "tarnvelde._tarnvelde.DiffusionParams",
    sizeof(PyDiffusionParams),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

// Returns a pointer into `obj`, valid only while `obj` lives. On a mismatch it returns null with
// the exception and its note pending. The null test comes first because the type check would
// otherwise read through a null type.
const diffusion::DiffusionParams* diffusion_params_arg(PyObject* obj, std::string_view name) {
  if (!g_diffusion_params_type || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_diffusion_params_type))) {
    raise_downcast_error(obj, "DiffusionParams");
    note_while_processing(name);
    return nullptr;
  }
  return &reinterpret_cast<PyDiffusionParams*>(obj)->params;
}

// Exports the parameters in their XGBoost form and converts them to a Python object. On failure
// the raised error gives a null pointer, so the caller gets a null Ref with the exception pending,
// which the dict setters treat as a failure.
Ref training_dict(const config::TrainingParams& training) {
  auto exported = run_locked([&] { return training.to_xgboost(); });
  if (!exported) return Ref::steal(exported.error().raise());
  return param_value_to_py(json::Value(std::move(*exported)));
}

// Passes the global type slot that `diffusion_params_arg` compares against; until this succeeds,
// that function rejects every object.
int add_diffusion_params(PyObject* module) {
  return add_class(module, g_diffusion_params_type, type_def, "DiffusionParams");
}

}  // namespace tarnvelde::py
