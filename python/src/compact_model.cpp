// The CompactModel class: decoding, copying the bytes out and predicting run
// with the lock released (decoding and predicting on the process pool, a
// long prediction on the training thread so that Ctrl-C stops it); the
// getters read the immutable record with the lock held.

#include "compact_model.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "booster_args.hpp"
#include "data.hpp"
#include "interruptible.hpp"
#include "data/dmatrix.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/road.hpp"

namespace tarnvelde::py {

namespace {
namespace compact_model_local {

using model::compact::CompactModel;
using ModelPtr = std::shared_ptr<const CompactModel>;

// The interpreter allocates this struct as raw memory, so `model` is constructed by placement new
// in wrap_compact_model and destroyed by hand in compact_dealloc. PyObject_HEAD must stay first
// for the casts to and from PyObject to hold.
struct PyCompactModel {
  PyObject_HEAD
  ModelPtr model;
};

// Handed to add_class at registration; until it is set, wrap_compact_model refuses to build an
// object.
PyObject* g_compact_type = nullptr;

const CompactModel& model_of(PyObject* self) { return *reinterpret_cast<PyCompactModel*>(self)->model; }

void compact_dealloc(PyObject* self) {
  // The type is read up front because `self` is gone by the time the type's reference is dropped.
  PyTypeObject* tp = Py_TYPE(self);
  // The free function returns raw memory without running C++ destructors; without this call the
  // shared count would never fall and the model would leak.
  reinterpret_cast<PyCompactModel*>(self)->model.~ModelPtr();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  // Instances of a heap type hold a reference to it. It is released last, since the free function
  // was looked up through the type.
  Py_DECREF(tp);
}

const char* const kLoadParams[] = {"data"};
const FunctionDescription kLoadDesc{"CompactModel", "load", kLoadParams, 0, 1, {}, 0};
const char* const kPredictParams[] = {"data", "margin"};
const FunctionDescription kPredictDesc{"CompactModel", "predict", kPredictParams, 0, 2, {}, 0};

PyObject* compact_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kLoadDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  if (!PyBytes_Check(a[0])) {
    raise_downcast_error(a[0], "PyBytes");
    note_while_processing("data");
    return nullptr;
  }
  // `a[0]` is borrowed from the call's arguments, so the buffer stays put
  // for the whole call; bytes objects are immutable.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])),
                                            static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
  // Decoding yields the model by value; wrap_compact_model moves it into shared ownership after
  // the pool has returned, with the lock held.
  auto decoded = run_in_process_pool([&] { return CompactModel::decode(bytes); });
  if (!decoded) return decoded.error().raise();
  return wrap_compact_model(std::move(*decoded)).release();
}

PyObject* compact_save(PyObject* self, PyObject*) {
  const std::span<const std::uint8_t> bytes = model_of(self).bytes();
  // A null source asks for a bytes object with uninitialised contents, so the model's bytes are
  // copied once, directly into the result.
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes.size())));
  if (!out) return nullptr;
  char* dst = PyBytes_AS_STRING(out.get());
  {
    // Writing without the lock works because no other code has a reference to the new object yet.
    // The inner braces end the unlocked stretch before release() hands it out.
    AllowThreads nogil;
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
  }
  return out.release();
}

PyObject* compact_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kPredictDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  bool margin = false;
  if (!extract_bool(a[1], "margin", margin)) return nullptr;
  const CompactModel& m = model_of(self);
  // Rows times trees sizes the job for choosing how to run it. Both branches of the lambda take
  // `stop`, so margins and transformed predictions can be interrupted alike.
  auto out = run_interruptible_from(tree_walks(data->n_rows(), m.num_trees()), [&](const util::StopSignal& stop) {
    return margin ? m.predict_margins(*data, stop) : m.predict(*data, stop);
  });
  if (!out) return out.error().raise();
  const std::size_t rows = out->n_rows;
  const std::size_t width = out->width;
  return shape_of(std::move(out->values), rows, width).release();
}

// ---- getters ----

PyObject* get_objective(PyObject* self, void*) { return str(model_of(self).objective_name()).release(); }
PyObject* get_num_trees(PyObject* self, void*) { return PyLong_FromSize_t(model_of(self).num_trees()); }
PyObject* get_num_features(PyObject* self, void*) { return PyLong_FromSize_t(model_of(self).num_features()); }
PyObject* get_num_outputs(PyObject* self, void*) { return PyLong_FromSize_t(model_of(self).num_outputs()); }
PyObject* get_size_bytes(PyObject* self, void*) { return PyLong_FromSize_t(model_of(self).size_bytes()); }
PyObject* get_num_thresholds(PyObject* self, void*) { return PyLong_FromSize_t(model_of(self).num_thresholds()); }
PyObject* get_num_leaf_values(PyObject* self, void*) {
  return PyLong_FromSize_t(model_of(self).num_leaf_values());
}
// Builds a new Python list on each access, so a caller that changes it does not affect the model.
// A failed integer returns early, and the Ref frees the partly filled list.
PyObject* get_used_features(PyObject* self, void*) {
  auto features = run_locked([&] { return model_of(self).used_features(); });
  if (!features) return features.error().raise();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(features->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < features->size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong((*features)[i]);
    if (!v) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

// In each doc string the text before "--" is parsed by CPython as the call signature, so it must
// keep matching the parameter names above. The null row ends the table.
PyMethodDef compact_methods[] = {
    {"load", fastcall<compact_load>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(data)\n--\n\nDecodes a compact model's bytes."},
    {"save", compact_save, METH_NOARGS, "save($self)\n--\n\nThe serialized model, copied out without the GIL."},
    {"predict", fastcall<compact_predict>(), METH_FASTCALL | METH_KEYWORDS,
     "predict($self, data, margin)\n--\n\n"
     "Predictions (`margin`: raw margins), `(rows,)` or `(rows, width)`."},
    {nullptr, nullptr, 0, nullptr},
};

// The null in the setter place makes each attribute read-only.
PyGetSetDef compact_getset[] = {
    {"objective", get_objective, nullptr, nullptr, nullptr},
    {"num_trees", get_num_trees, nullptr, nullptr, nullptr},
    {"num_features", get_num_features, nullptr, nullptr, nullptr},
    {"num_outputs", get_num_outputs, nullptr, nullptr, nullptr},
    {"size_bytes", get_size_bytes, nullptr, nullptr, nullptr},
    {"used_features", get_used_features, nullptr, nullptr, nullptr},
    {"num_thresholds", get_num_thresholds, nullptr, nullptr, nullptr},
    {"num_leaf_values", get_num_leaf_values, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot compact_slots[] = {
    {Py_tp_doc, const_cast<char*>("A tree ensemble in the bit-packed compact layout.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(compact_dealloc)},
    {Py_tp_methods, compact_methods},
    {Py_tp_getset, compact_getset},
    {0, nullptr},
};

// Instantiation from Python is disallowed, so objects come from wrap_compact_model and model_of
// can dereference the pointer without a null test. With no base-type flag the class cannot be
// subclassed either.
PyType_Spec compact_type_def = {
    "tarnvelde._tarnvelde.CompactModel",
    sizeof(PyCompactModel),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    compact_slots,
};

}  // namespace compact_model_local
}  // namespace

// Takes over the model and returns a new CompactModel object, or an empty Ref with a Python
// exception set.
Ref wrap_compact_model(model::compact::CompactModel&& model) {
  if (!compact_model_local::g_compact_type) {
    PyErr_SetString(PyExc_RuntimeError, "the CompactModel class is not initialised");
    return nullptr;
  }
  compact_model_local::ModelPtr shared;
  try {
    // The shared pointer is made before the Python object, so running out of memory here leaves no
    // object whose `model` was never constructed.
    shared = std::make_shared<const model::compact::CompactModel>(std::move(model));
  } catch (const std::bad_alloc&) {
    return Ref::steal(PyErr_NoMemory());
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(compact_model_local::g_compact_type);
  // The type's allocator sets the reference count to 1 and takes the type reference that
  // compact_dealloc gives back.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  // The memory holds no live shared pointer yet, so it must be constructed in place; a plain
  // assignment would treat raw bytes as an existing object.
  new (&reinterpret_cast<compact_model_local::PyCompactModel*>(obj)->model) compact_model_local::ModelPtr(std::move(shared));
  return Ref::steal(obj);
}

int add_compact_model(PyObject* module) {
  return add_class(module, compact_model_local::g_compact_type, compact_model_local::compact_type_def, "CompactModel");
}

}  // namespace tarnvelde::py
