// The Params class: `Params(params)` takes a mapping apart (str names, the
// `missing` refusal, every value converted before any name is looked at) and
// hands the pairs to the core intake; `to_dict()` exports the record under
// XGBoost's names. Everything runs with the lock held; nothing enters the
// pool.

#include "params.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "classes.hpp"
#include "config/intake.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/road.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::py {

namespace {
namespace params_local {

// The record lives inside the Python object, whose memory comes raw from tp_alloc, so no C++
// constructor or destructor runs by itself: params_new builds `params` in place and params_dealloc
// destroys it. Pointers given out by params_arg point into this memory and last only as long as
// the object.
struct PyParams {
  PyObject_HEAD
  config::TrainingParams params;
};

// Null until add_params registers the class; params_arg refuses every object until then.
PyObject* g_params_type = nullptr;
PyObject* g_mapping_abc = nullptr;  // collections.abc.Mapping, kept for the process

// Lists and tuples nest no deeper than this (the settings reader's own depth
// budget); a self-containing list would otherwise recurse without end.
constexpr int kMaxValueDepth = 128;

const char* const kNewParams[] = {"params"};
const FunctionDescription kNewDesc{"Params", "__new__", kNewParams, 0, 1, {}, 0};
const FunctionDescription kToDictDesc{"Params", "to_dict", {}, 0, 0, {}, 0};

bool convert(std::string_view name, PyObject* value, json::Value& out, int depth);

// Items gather in a local array, so `out` is written only once all have converted. Errors inside a
// nested list carry the parameter's name, not the item's position.
bool convert_items(std::string_view name, PyObject* seq, bool is_list, json::Value& out, int depth) {
  json::Array items;
  for (Py_ssize_t i = 0;; ++i) {
    // A list may change while its items convert (through `tolist`), so its
    // length is read afresh and each item held while it converts.
    const Py_ssize_t n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
    if (i >= n) break;
    Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
    json::Value v;
    // The outermost value is at depth 0, so a number inside 128 nested lists sits at depth 128 and
    // passes; one more list puts it at 129, which is refused.
    if (!convert(name, item.get(), v, depth + 1)) return false;
    items.push_back(std::move(v));
  }
  out = json::Value(std::move(items));
  return true;
}

bool unsupported(std::string_view name, PyObject* value) {
  raise_type_error(text::cat("parameter `", name, "` has unsupported type ", type_name_of(value)));
  return false;
}

// Returns false with a Python exception set. The order of the type tests matters, since some
// Python types are subclasses of others.
bool convert(std::string_view name, PyObject* value, json::Value& out, int depth) {
  if (depth > kMaxValueDepth) {
    raise_tarnvelde_error(
        text::cat("parameter `", name, "` nests lists or tuples more than ", kMaxValueDepth, " levels deep"));
    return false;
  }
  if (value == Py_None) {
    out = json::Value(nullptr);
    return true;
  }
  // bool is a subclass of int, so this test must come before the integer one, or True would be
  // stored as a number.
  if (PyBool_Check(value)) {
    out = json::Value(value == Py_True);
    return true;
  }
  if (PyLong_Check(value)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is also a valid value, so only a pending exception makes it a failure. An out-of-range
    // integer returns -1 too, but sets `overflow` and no exception.
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow == 0) {
      out = json::Value(static_cast<std::int64_t>(v));  // u64 when not negative
      return true;
    }
    // Values from 2^63 to 2^64 - 1 get a second try as unsigned: 9223372036854775808 overflows the
    // signed read and is kept here. 2^64 raises OverflowError, which is cleared for the message
    // below, and anything under -2^63 goes straight to that message.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(value);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = json::Value(static_cast<std::uint64_t>(u));
        return true;
      }
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
      PyErr_Clear();
    }
    std::string shown;
    if (!str_of(value, shown)) return false;
    raise_tarnvelde_error(text::cat("parameter `", name, "`: ", shown, " does not fit in 64 bits"));
    return false;
  }
  // Subclasses of float, such as NumPy's float64, are taken here and never reach the `tolist`
  // road.
  if (PyFloat_Check(value)) {
    const double d = PyFloat_AS_DOUBLE(value);
    if (!std::isfinite(d)) {
      raise_tarnvelde_error(text::cat("parameter `", name, "` must be finite, got ", text::format_f64(d)));
      return false;
    }
    out = json::Value(d);
    return true;
  }
  if (PyUnicode_Check(value)) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(value, &n);
    if (!u) return false;
    // The explicit length keeps any NUL characters inside the string.
    out = json::Value(std::string(u, static_cast<std::size_t>(n)));
    return true;
  }
  if (PyList_Check(value)) return convert_items(name, value, true, out, depth);
  if (PyTuple_Check(value)) return convert_items(name, value, false, out, depth);
  // NumPy arrays and scalars come in through `tolist`, which turns them into plain lists and
  // numbers.
  Ref tolist = Ref::steal(PyObject_GetAttrString(value, "tolist"));
  if (!tolist) {
    // Only a missing attribute means an unsupported type; an error raised by the lookup itself
    // passes through to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return unsupported(name, value);
  }
  Ref plain = Ref::steal(PyObject_CallNoArgs(tolist.get()));
  if (!plain) return false;
  // An object whose `tolist` returns itself would make no progress. One that returns a new object
  // each time is ended by the depth limit, as each conversion counts as a level.
  if (plain.get() == value) return unsupported(name, value);
  return convert(name, plain.get(), out, depth + 1);
}

// isinstance(obj, collections.abc.Mapping); a failing test is reported as
// unraisable and counts as no mapping.
bool is_mapping(PyObject* obj) {
  if (PyDict_Check(obj)) return true;
  if (!g_mapping_abc) {
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref mapping = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping")) : nullptr;
    // The global stays null after a failure, so the next non-dict argument tries the import again.
    if (!mapping) {
      PyErr_WriteUnraisable(obj);
      return false;
    }
    // The import can run Python code and let another thread fill the global first; the check keeps
    // that reference instead of overwriting and leaking it.
    if (!g_mapping_abc) g_mapping_abc = mapping.release();
  }
  const int r = PyObject_IsInstance(obj, g_mapping_abc);
  if (r < 0) {
    PyErr_WriteUnraisable(obj);
    return false;
  }
  return r == 1;
}

void params_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<PyParams*>(self)->params.~TrainingParams();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  // An instance of a heap type holds a reference to its type, given up last because `free_fn` was
  // looked up through it.
  Py_DECREF(tp);
}

PyObject* params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!kNewDesc.extract_tuple_dict(args, kwargs, a)) return nullptr;
  PyObject* mapping = a[0];
  if (!is_mapping(mapping)) {
    raise_type_error(text::cat("params must be a mapping, got ", type_name_of(mapping)));
    return note_while_processing("params");
  }
  // This list is a snapshot, so `n` stays right even if a value's `tolist` changes the mapping
  // during the loop.
  Ref items = Ref::steal(PyMapping_Items(mapping));
  if (!items) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  std::vector<config::ParamPair> pairs;
  pairs.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    // A mapping that is not a dict may yield items that are not pairs, and the unchecked tuple
    // reads below rely on the length.
    if (!check_tuple_len(item, 2)) return note_while_processing("params");
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    Py_ssize_t len = 0;
    const char* u = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
    if (!u) {
      PyErr_Clear();  // a str that does not encode as UTF-8 is refused like any other name
      return raise_type_error(text::cat("parameter names must be str, got ", repr_of(key)));
    }
    std::string name(u, static_cast<std::size_t>(len));
    // The refusal comes when the loop reaches the name, so a bad value earlier in the mapping is
    // reported first.
    if (name == "missing") {
      return raise_tarnvelde_error(
          "`missing` is not a training parameter: pass it to DMatrix(data, missing=...)");
    }
    json::Value v;
    if (!param_value_from_py(name, value, v)) return nullptr;
    pairs.emplace_back(std::move(name), std::move(v));
  }
  auto built = run_locked([&] { return config::params_from_pairs(std::move(pairs)); });
  if (!built) return built.error().raise();
  // The object is allocated only after the settings are accepted. A failure before this point
  // leaves no object whose dealloc would destroy a record that was never built.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (!obj) return nullptr;
  // Placement new is needed because the memory holds no TrainingParams yet; assigning would treat
  // raw bytes as a live object.
  new (&reinterpret_cast<PyParams*>(obj)->params) config::TrainingParams(std::move(*built));
  return obj;
}

PyObject* params_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // No output array is needed, as the method has no parameters; the call still refuses any
  // argument.
  if (!kToDictDesc.extract_fastcall(args, nargs, kwnames, nullptr)) return nullptr;
  auto exported = run_locked([&] { return reinterpret_cast<PyParams*>(self)->params.to_xgboost(); });
  if (!exported) return exported.error().raise();
  return param_value_to_py(json::Value(std::move(*exported))).release();
}

PyMethodDef params_methods[] = {
    {"to_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(params_to_dict)),
     METH_FASTCALL | METH_KEYWORDS,
     "to_dict($self)\n--\n\n"
     "Every setting under its canonical XGBoost name, as\n"
     "`TrainingParams::to_xgboost` gives it."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot params_slots[] = {
    {Py_tp_doc, const_cast<char*>("Params(params)\n--\n\nValidated training parameters.")},
    {Py_tp_new, reinterpret_cast<void*>(params_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(params_dealloc)},
    {Py_tp_methods, params_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, so the type check in params_arg
// admits only Params itself.
PyType_Spec params_type_def = {
    "tarnvelde._tarnvelde.Params",
    sizeof(PyParams),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    params_slots,
};

}  // namespace params_local
}  // namespace

bool param_value_from_py(std::string_view name, PyObject* value, json::Value& out) {
  return params_local::convert(name, value, out, 0);
}

// Arrays always come back as lists, so a tuple (1, 2) taken in by param_value_from_py returns as
// [1, 2].
Ref param_value_to_py(const json::Value& value) {
  using T = json::Value::Type;
  switch (value.type()) {
    case T::Null: return Ref::borrow(Py_None);
    case T::Bool: return Ref::borrow(value.as_bool() ? Py_True : Py_False);
    case T::U64: return Ref::steal(PyLong_FromUnsignedLongLong(value.as_u64()));
    case T::I64: return Ref::steal(PyLong_FromLongLong(value.as_i64()));
    case T::F64: return Ref::steal(PyFloat_FromDouble(value.as_f64()));
    case T::String: return str(value.as_string());
    case T::Array: {
      const json::Array& items = value.as_array();
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < items.size(); ++i) {
        Ref v = param_value_to_py(items[i]);
        if (!v) return nullptr;
        // PyList_SET_ITEM takes over the reference, hence the release. On an early return the list
        // is dropped with its unfilled slots null, which its dealloc allows.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v.release());
      }
      return list;
    }
    case T::Object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [k, v] : value.as_object()) {
        Ref key = str(k);
        Ref item = param_value_to_py(v);
        // PyDict_SetItem takes its own references, so `key` and `item` still drop theirs at the
        // end of each pass.
        if (!key || !item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
      }
      return dict;
    }
  }
  return nullptr;
}

PyObject* params_type() noexcept { return params_local::g_params_type; }

// The result is borrowed from `obj`: the caller must keep that object alive while using it. Null
// means an exception is set.
const config::TrainingParams* params_arg(PyObject* obj, std::string_view name) {
  if (!params_local::g_params_type || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(params_local::g_params_type))) {
    raise_downcast_error(obj, "Params");
    note_while_processing(name);
    return nullptr;
  }
  return &reinterpret_cast<params_local::PyParams*>(obj)->params;
}

int add_params(PyObject* module) { return add_class(module, params_local::g_params_type, params_local::params_type_def, "Params"); }

}  // namespace tarnvelde::py
