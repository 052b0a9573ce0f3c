// The ForestParams class: `ForestParams(request)` reads the seven items of a
// ForestRequest in order, converting each right after it is read, then runs
// the record's checks; `ForestParams.preset(name)` gives the two named
// configurations as request dicts. Everything runs with the lock held.

#include "forest_params.hpp"

#include <new>
#include <string>
#include <utility>
#include <vector>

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
namespace forest_params_local {

using diffusion::forest::ColumnKind;
using diffusion::forest::ForestMethod;
using CoreParams = diffusion::forest::ForestParams;

// The record is stored by value, so the pointer that forest_params_arg returns points into this
// object and not to a separate allocation.
struct PyForestParams {
  PyObject_HEAD
  CoreParams params;
};

// Null until registration; forest_params_arg tests for that before it compares types.
PyObject* g_forest_params_type = nullptr;

const char* const kNewParams[] = {"request"};
const FunctionDescription kNewDesc{"ForestParams", "__new__", kNewParams, 0, 1, {}, 0};
const char* const kPresetParams[] = {"name"};
const FunctionDescription kPresetDesc{"ForestParams", "preset", kPresetParams, 0, 1, {}, 0};

constexpr const char* kRequest = "ForestRequest";

// TypeError "failed to extract field ForestRequest.{key}" caused by the
// current exception.
bool field_error(const char* key) {
  // For the key "n_t" the text ends in "ForestRequest.n_t". The result is always false, so that a
  // converter's failure can be returned in one statement.
  raise_from_current(PyExc_TypeError, text::cat("failed to extract field ", kRequest, ".", key));
  return false;
}

// Uses the general item protocol, so a request may be any object with `__getitem__`, not only a
// dict. For a dict, a missing key leaves a KeyError.
Ref lookup(PyObject* request, const char* key) {
  Ref k = str(key);
  if (!k) return nullptr;
  return Ref::steal(PyObject_GetItem(request, k.get()));
}

bool to_u64(PyObject* obj, std::uint64_t& out) { return index_to_u64(obj, out); }
bool to_str(PyObject* obj, std::string& out) { return str_to_utf8(obj, "PyString", out); }

// None, or a sequence of str (a str itself is refused).
bool to_kind_texts(PyObject* obj, std::optional<std::vector<std::string>>& out) {
  // None and an empty sequence stay distinct: the first leaves the optional empty, the second
  // gives it an empty vector.
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  // A str is itself a sequence, so it would pass the next check and "integer" would be read as
  // seven one-letter kinds. It therefore has to be caught first.
  if (PyUnicode_Check(obj)) {
    raise_type_error("Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_downcast_error(obj, "Sequence");
    return false;
  }
  // Collected locally and moved out at the end, so a bad item halfway leaves `out` as it was.
  std::vector<std::string> texts;
  if (!for_each_item(obj, [&](PyObject* item) {
        std::string s;
        if (!to_str(item, s)) return false;
        texts.push_back(std::move(s));
        return true;
      }))
    return false;
  out = std::move(texts);
  return true;
}

// Matches exactly, with case; an empty result means unknown, and the caller words the error.
std::optional<ColumnKind> parse_column_kind(std::string_view s) {
  if (s == "continuous") return ColumnKind::Continuous;
  if (s == "integer") return ColumnKind::Integer;
  if (s == "categorical") return ColumnKind::Categorical;
  return std::nullopt;
}

// The request after type conversion but before any check of its values. Text such as the method is
// still unparsed here, and forest_params_new turns it into the core record.
struct Request {
  std::string method;
  std::uint64_t n_t = 0;
  std::uint64_t duplicate_k = 0;
  std::optional<std::vector<std::string>> column_kinds;
  const config::TrainingParams* training = nullptr;
  std::uint64_t num_boost_round = 0;
  std::uint64_t seed = 0;
};

// Reads the items in table order; false with the error set (and noted).
bool read_request(PyObject* request, Request& out) {
  // Reads and converts one item. A failed lookup keeps its own error, while a failed conversion is
  // wrapped by field_error, so the two can be told apart. The reference to the item lasts only for
  // this call.
  auto item = [&](const char* key, auto&& convert) -> bool {
    Ref v = lookup(request, key);
    if (!v) return false;
    if (!convert(v.get())) return field_error(key);
    return true;
  };
  // The chain stops at the first failure: if n_t can't be converted, duplicate_k and the later
  // keys are not even looked up.
  const bool ok =
      item("method", [&](PyObject* v) { return to_str(v, out.method); }) &&
      item("n_t", [&](PyObject* v) { return to_u64(v, out.n_t); }) &&
      item("duplicate_k", [&](PyObject* v) { return to_u64(v, out.duplicate_k); }) &&
      item("column_kinds", [&](PyObject* v) { return to_kind_texts(v, out.column_kinds); }) &&
      item("training",
           [&](PyObject* v) {
             // The type is tested here, before params_arg, so that a wrong object gets the plain
             // downcast error, which `item` then wraps with the field's name.
             PyObject* type = params_type();
             if (!type || !PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(type))) {
               raise_downcast_error(v, "Params");
               return false;
             }
             out.training = params_arg(v, "training");
             return out.training != nullptr;
           }) &&
      item("num_boost_round", [&](PyObject* v) { return to_u64(v, out.num_boost_round); }) &&
      item("seed", [&](PyObject* v) { return to_u64(v, out.seed); });
  // Added once for the whole request, for a missing key as well as for a bad value.
  if (!ok) note_while_processing("request");
  return ok;
}

// Mirrors the placement new in forest_params_new: the record is destroyed by hand before its
// memory is freed, and the type reference the instance held goes last.
void forest_params_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<PyForestParams*>(self)->params.~CoreParams();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Builds and checks the record on the stack and allocates the Python object only at the end. A
// refused request thus never produces an object, and the dealloc never meets an unconstructed
// record.
PyObject* forest_params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!kNewDesc.extract_tuple_dict(args, kwargs, a)) return nullptr;
  Request req;
  // All items are converted before any value is judged. A request with duplicate_k = 0 and a seed
  // of "x" therefore fails on the seed, although duplicate_k comes earlier.
  if (!read_request(a[0], req)) return nullptr;
  CoreParams p;
  auto method = diffusion::forest::parse_forest_method(req.method);
  if (!method)
    return raise_tarnvelde_error(text::cat("invalid forest method ", req.method, ": ", method.error().to_string()));
  p.method = *method;
  if (auto n_t = diffusion::forest::check_noise_levels(req.n_t); !n_t) return raise_core(std::move(n_t.error()));
  p.n_t = req.n_t;
  if (!require_at_least_one("duplicate_k", req.duplicate_k)) return nullptr;
  p.duplicate_k = req.duplicate_k;
  // With None the record keeps its default. For ["integer", "text"] the first kind is stored in
  // the local vector, the second raises, and the record is never touched.
  if (req.column_kinds) {
    std::vector<ColumnKind> kinds;
    kinds.reserve(req.column_kinds->size());
    for (const std::string& s : *req.column_kinds) {
      const auto k = parse_column_kind(s);
      if (!k)
        return raise_tarnvelde_error(text::cat("invalid column kind ", json::quoted_literal(s),
                                               "; expected \"continuous\", \"integer\" or \"categorical\""));
      kinds.push_back(*k);
    }
    p.column_kinds = std::move(kinds);
  }
  p.training = *req.training;
  if (!require_at_least_one("num_boost_round", req.num_boost_round)) return nullptr;
  p.num_boost_round = req.num_boost_round;
  p.seed = req.seed;
  // Comes after every field is set, because it judges the record as a whole; the checks above look
  // at single values.
  auto valid = run_locked([&] { return p.validate(); });
  if (!valid) return valid.error().raise();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (!obj) return nullptr;
  // Constructs the record in the raw memory from the allocator. From here on the object owns it,
  // and the dealloc is what ends its life.
  new (&reinterpret_cast<PyForestParams*>(obj)->params) CoreParams(std::move(p));
  return obj;
}

// Returns a plain dict and not a ForestParams, so nothing has gone through validate at this point.
// The two names differ only in the method; the training settings and the numbers below are shared.
PyObject* forest_params_preset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kPresetDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::string name;
  if (!extract_str(a[0], "name", name)) return nullptr;
  ForestMethod method;
  if (name == "forest_flow") {
    method = ForestMethod::flow();
  } else if (name == "forest_diffusion") {
    method = ForestMethod::diffusion(0.1, 8.0);
  } else {
    return raise_value_error(text::cat("unknown forest preset ", json::quoted_literal(name),
                                       "; expected \"forest_flow\" or \"forest_diffusion\""));
  }
  // Only these three settings are changed; the others keep the defaults of TrainingParams, so a
  // change to those defaults also changes both presets.
  config::TrainingParams training;
  training.max_depth = 7;
  training.lambda = 0.0;
  training.tree_method = config::TreeMethod::Hist;
  auto exported = run_locked([&] { return training.to_xgboost(); });
  if (!exported) return exported.error().raise();
  Ref training_dict = param_value_to_py(json::Value(std::move(*exported)));
  if (!training_dict) return nullptr;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // The first setter that fails ends the chain with its error set, and the Ref then drops the
  // partly filled dict.
  if (!dict_set_method(d.get(), diffusion::forest::write_forest_method_json(method)) ||
      !dict_set_u64(d.get(), "n_t", 50) || !dict_set_u64(d.get(), "duplicate_k", 100) ||
      !dict_set_column_kinds(d.get(), std::nullopt) || !dict_set_training(d.get(), std::move(training_dict)) ||
      !dict_set_u64(d.get(), "num_boost_round", 100) || !dict_set_seed(d.get(), 0))
    return nullptr;
  return d.release();
}

// A four-argument function doesn't fit the PyCFunction field, hence the double cast. The
// interpreter picks the real signature from the flags, so flags and function must change together.
PyMethodDef forest_params_methods[] = {
    {"preset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forest_params_preset)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "preset(name)\n--\n\n"
     "The request dict of a named configuration: \"forest_flow\" or \"forest_diffusion\"."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot forest_params_slots[] = {
    {Py_tp_doc, const_cast<char*>("ForestParams(request)\n--\n\nA validated fit configuration.")},
    {Py_tp_new, reinterpret_cast<void*>(forest_params_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(forest_params_dealloc)},
    {Py_tp_methods, forest_params_methods},
    {0, nullptr},
};

// Calling the class is allowed here, through Py_tp_new. Subclassing is not, as the base-type flag
// is absent, so `type` in forest_params_new is this class itself.
PyType_Spec forest_params_type_def = {
    "tarnvelde._tarnvelde.ForestParams",
    sizeof(PyForestParams),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    forest_params_slots,
};

}  // namespace forest_params_local
}  // namespace

const diffusion::forest::ForestParams* forest_params_arg(PyObject* obj, std::string_view name) {
  // The null test covers a call made before the class is registered; it then ends in the same
  // TypeError as a wrong object instead of a comparison with a null type.
  if (!forest_params_local::g_forest_params_type || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(forest_params_local::g_forest_params_type))) {
    raise_downcast_error(obj, "ForestParams");
    note_while_processing(name);
    return nullptr;
  }
  return &reinterpret_cast<forest_params_local::PyForestParams*>(obj)->params;
}

int add_forest_params(PyObject* module) {
  return add_class(module, forest_params_local::g_forest_params_type, forest_params_local::forest_params_type_def, "ForestParams");
}

}  // namespace tarnvelde::py
