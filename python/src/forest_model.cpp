// The ForestModel class: fitting, decoding, encoding, sampling and
// imputation convert their arguments with the lock held and run the core
// operation on the process pool (fitting, sampling and imputation on the
// training thread, so that Ctrl-C stops them); results go to NumPy without
// a copy. The getters read the immutable record with the lock held.

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "classes.hpp"
#include "data.hpp"
#include "diffusion/forest/codec.hpp"
#include "diffusion/forest/model.hpp"
#include "forest_params.hpp"
#include "generative_format.hpp"
#include "interruptible.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/road.hpp"

namespace tarnvelde::py {

namespace {
namespace forest_model_local {

using diffusion::forest::ForestModel;
using ModelPtr = std::shared_ptr<const ForestModel>;

// The pointee is const and each method here only reads it, so a model never changes once wrap has
// stored it. The shared pointer is a C++ member inside a C struct: Python neither constructs nor
// destroys it, so wrap and forest_model_dealloc do both by hand.
struct PyForestModel {
  PyObject_HEAD
  ModelPtr model;
};

// Starts null and is handed to add_class at registration; wrap allocates its objects from this
// type.
PyObject* g_forest_model_type = nullptr;

// The reference is borrowed from the object, so it holds only while `self` is alive. The caller of
// a method keeps `self` alive for the whole call, including the part that runs in the pool.
const ForestModel& model_of(PyObject* self) { return *reinterpret_cast<PyForestModel*>(self)->model; }

// The order matters. The type is fetched first because `self` can't be read once freed, the
// pointer is destroyed while its memory still exists, and the type is released last, since an
// instance of a heap type owns a reference to its type.
void forest_model_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<PyForestModel*>(self)->model.~ModelPtr();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Moves a model into a new Python object. The shared pointer is made before the object is
// allocated, so a failed allocation on either side leaves no half-built object for the dealloc to
// run on; it only sees objects whose pointer was constructed.
Ref wrap(ForestModel&& m) {
  ModelPtr shared;
  try {
    shared = std::make_shared<const ForestModel>(std::move(m));
  } catch (const std::bad_alloc&) {
    return Ref::steal(PyErr_NoMemory());
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(g_forest_model_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  // The allocator returns zeroed memory in which no C++ constructor has run, so the pointer is
  // constructed in place; plain assignment would treat those bytes as a live shared_ptr.
  new (&reinterpret_cast<PyForestModel*>(obj)->model) ModelPtr(std::move(shared));
  return Ref::steal(obj);
}

// (rows, labels): float32 (n, columns) and float32 (n,) or None.
Ref to_arrays(diffusion::forest::SyntheticTable&& table) {
  const std::size_t cols = table.n_columns;
  // The row count is derived from the flat value vector: 12 values in 3 columns give 4 rows, so
  // labels of shape (4,) and rows of shape (4, 3). It is taken before the vector is moved away,
  // and a table without columns counts as 0 rows instead of dividing by zero.
  const std::size_t n = cols == 0 ? 0 : table.values.size() / cols;
  Ref labels;
  if (table.labels) {
    const npy_intp d1[1] = {static_cast<npy_intp>(n)};
    labels = vector_to_array(std::move(*table.labels), std::span<const npy_intp>(d1, 1));
    if (!labels) return nullptr;
  } else {
    labels = Ref::borrow(Py_None);
  }
  const npy_intp d2[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(cols)};
  Ref rows = vector_to_array(std::move(table.values), std::span<const npy_intp>(d2, 2));
  if (!rows) return nullptr;
  // PyTuple_Pack takes its own references, so both Refs still drop theirs on return. If it fails,
  // the null result passes through to the caller with the error set.
  return Ref::steal(PyTuple_Pack(2, rows.get(), labels.get()));
}

const char* const kFitParams[] = {"params", "data"};
const FunctionDescription kFitDesc{"ForestModel", "fit", kFitParams, 0, 2, {}, 0};
const char* const kDecodeParams[] = {"data", "format"};
const FunctionDescription kDecodeDesc{"ForestModel", "decode", kDecodeParams, 0, 2, {}, 0};
const char* const kEncodeParams[] = {"format"};
const FunctionDescription kEncodeDesc{"ForestModel", "encode", kEncodeParams, 0, 1, {}, 0};
const char* const kImputeParams[] = {"data", "n_imputations", "repaint", "seed"};
const FunctionDescription kImputeDesc{"ForestModel", "impute", kImputeParams, 0, 4, {}, 0};
const char* const kSampleParams[] = {"n_rows", "seed"};
const FunctionDescription kSampleDesc{"ForestModel", "sample", kSampleParams, 0, 2, {}, 0};
const char* const kForLabelsParams[] = {"labels", "seed"};
const FunctionDescription kForLabelsDesc{"ForestModel", "sample_for_labels", kForLabelsParams, 0, 2, {}, 0};

// Static, so the first parameter carries no object. The arguments are checked in order: when both
// are wrong, the error is about `params`. The two records are borrowed from the argument objects,
// which the caller holds until the fit returns.
PyObject* forest_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kFitDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const diffusion::forest::ForestParams* params = forest_params_arg(a[0], "params");
  if (!params) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[1], "data");
  if (!data) return nullptr;
  auto fitted = run_interruptible([&](const util::StopSignal& stop) { return ForestModel::fit(*params, *data, stop); });
  if (!fitted) return fitted.error().raise();
  return wrap(std::move(*fitted)).release();
}

// The bytes must be taken before the format, because decode_format_arg looks into them when the
// format is "auto". After that the core decoder gets a definite format.
PyObject* forest_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kDecodeDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::span<const std::uint8_t> bytes;
  if (!bytes_arg(a[0], "data", bytes)) return nullptr;
  diffusion::GenerativeFormat format;
  if (!decode_format_arg(a[1], "format", bytes, format)) return nullptr;
  auto decoded = run_in_process_pool([&] { return diffusion::forest::decode(bytes, format); });
  if (!decoded) return decoded.error().raise();
  return wrap(std::move(*decoded)).release();
}

PyObject* forest_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kEncodeDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  diffusion::GenerativeFormat format;
  // "auto" is refused here, as there are no bytes to tell the format from.
  if (!parse_generative_format(a[0], "format", format)) return nullptr;
  const ForestModel& m = model_of(self);
  auto bytes = run_in_process_pool([&] { return diffusion::forest::encode(m, format); });
  if (!bytes) return bytes.error().raise();
  // Unlike the array results, this one is copied: a bytes object owns its storage, and the
  // encoder's vector is freed on return.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                   static_cast<Py_ssize_t>(bytes->size()));
}

PyObject* forest_impute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!kImputeDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  std::uint64_t n_imputations = 0;
  if (!extract_u64(a[1], "n_imputations", n_imputations)) return nullptr;
  // Stays empty when the argument is None, which is how the core call is told that no repaint was
  // asked for. Otherwise a two-item tuple such as (5, 0.2) becomes resample = 5 and jump = 0.2.
  std::optional<diffusion::forest::Repaint> repaint;
  if (a[2] != Py_None) {
    // This has to pass first: PyTuple_GET_ITEM below checks neither the type nor the length.
    if (!check_tuple_len(a[2], 2)) return note_while_processing("repaint");
    diffusion::forest::Repaint r;
    if (!extract_u64(PyTuple_GET_ITEM(a[2], 0), "repaint", r.resample)) return nullptr;
    if (!extract_f64(PyTuple_GET_ITEM(a[2], 1), "repaint", r.jump)) return nullptr;
    repaint = r;
  }
  std::uint64_t seed = 0;
  if (!extract_u64(a[3], "seed", seed)) return nullptr;
  // Runs after all conversions, so a seed of the wrong type is reported before a resample of 0.
  // Without a repaint there is nothing to check.
  if (repaint && !require_at_least_one("repaint.resample", repaint->resample)) return nullptr;
  const ForestModel& m = model_of(self);
  auto out = run_interruptible(
      [&](const util::StopSignal& stop) { return m.impute(*data, n_imputations, repaint, seed, stop); });
  if (!out) return out.error().raise();
  // One filled table per imputation along the first axis: 5 imputations of a 100 by 4 matrix give
  // shape (5, 100, 4), which is 2000 values.
  const npy_intp dims[3] = {static_cast<npy_intp>(out->n_imputations), static_cast<npy_intp>(out->n_rows),
                            static_cast<npy_intp>(out->n_columns)};
  return vector_to_array(std::move(out->values), std::span<const npy_intp>(dims, 3)).release();
}

PyObject* forest_sample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kSampleDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::uint64_t n_rows = 0, seed = 0;
  // The short circuit stops at the first bad argument, so only one Python error is ever set.
  if (!extract_u64(a[0], "n_rows", n_rows) || !extract_u64(a[1], "seed", seed)) return nullptr;
  const ForestModel& m = model_of(self);
  auto out = run_interruptible([&](const util::StopSignal& stop) { return m.sample(n_rows, seed, stop); });
  if (!out) return out.error().raise();
  return to_arrays(std::move(*out)).release();
}

PyObject* forest_sample_for_labels(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kForLabelsDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  // Declared outside the block below so that the result outlives the borrowed label array.
  diffusion::forest::SyntheticTable table;
  {
    ReadArray labels;
    if (!read_array(a[0], Elem::F32, 1, "labels", labels)) return nullptr;
    std::uint64_t seed = 0;
    if (!extract_u64(a[1], "seed", seed)) return nullptr;
    // The view points into the array held by `labels`, so that holder must stay in scope until the
    // run has finished.
    std::span<const float> view;
    if (!f32_array_slice(labels, "labels", view)) return nullptr;
    const ForestModel& m = model_of(self);
    auto out = run_interruptible([&](const util::StopSignal& stop) { return m.sample_for_labels(view, seed, stop); });
    if (!out) return out.error().raise();
    table = std::move(*out);
  }  // the labels borrow ends before the result is built
  return to_arrays(std::move(table)).release();
}

// The JSON text is written anew on each access; nothing is cached on the object.
PyObject* get_method(PyObject* self, void*) {
  return str(diffusion::forest::write_forest_method_json(model_of(self).method)).release();
}
PyObject* get_n_t(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(model_of(self).n_t); }
PyObject* get_n_columns(PyObject* self, void*) { return PyLong_FromSize_t(model_of(self).columns.size()); }
PyObject* get_classes(PyObject* self, void*) {
  const auto& c = model_of(self).classes;
  const npy_intp dims[1] = {static_cast<npy_intp>(c.size())};
  // The labels are copied into a fresh vector that the array takes over, so writing to the array
  // in Python can't reach the shared const model. A model without classes gives shape (0,).
  return vector_to_array(std::vector<double>(c.begin(), c.end()), std::span<const npy_intp>(dims, 1)).release();
}

// fit and decode are static because they create the object; the others need a `self`. The part of
// each docstring before the "--" line is the signature that Python's inspection tools show, so it
// must be kept in step with the parameter lists above.
PyMethodDef forest_model_methods[] = {
    {"fit", fastcall<forest_fit>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "fit(params, data)\n--\n\nFits a model of the rows of `data` (per class when it has labels)."},
    {"decode", fastcall<forest_decode>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "decode(data, format)\n--\n\nReads a model from bytes: format \"auto\", \"binary\" or \"json\"."},
    {"encode", fastcall<forest_encode>(), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, format)\n--\n\nThe model's bytes: format \"binary\" or \"json\"."},
    {"impute", fastcall<forest_impute>(), METH_FASTCALL | METH_KEYWORDS,
     "impute($self, data, n_imputations, repaint, seed)\n--\n\n"
     "Fills the missing entries of `data`: float32 (n_imputations, rows, columns)."},
    {"sample", fastcall<forest_sample>(), METH_FASTCALL | METH_KEYWORDS,
     "sample($self, n_rows, seed)\n--\n\nSynthetic rows and their labels (None without classes)."},
    {"sample_for_labels", fastcall<forest_sample_for_labels>(), METH_FASTCALL | METH_KEYWORDS,
     "sample_for_labels($self, labels, seed)\n--\n\nOne synthetic row per given class label."},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so assigning to one of these attributes raises AttributeError.
PyGetSetDef forest_model_getset[] = {
    {"method", get_method, nullptr, const_cast<char*>("The JSON of the model's [`ForestMethod`]."), nullptr},
    {"n_t", get_n_t, nullptr, nullptr, nullptr},
    {"n_columns", get_n_columns, nullptr, nullptr, nullptr},
    {"classes", get_classes, nullptr,
     const_cast<char*>("The sorted class labels (empty for an unconditional model)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot forest_model_slots[] = {
    {Py_tp_doc, const_cast<char*>("A fitted ForestFlow / ForestDiffusion model.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(forest_model_dealloc)},
    {Py_tp_methods, forest_model_methods},
    {Py_tp_getset, forest_model_getset},
    {0, nullptr},
};

// Instantiation is disallowed because an object made by calling the class would hold a null model,
// which model_of dereferences. wrap isn't affected, as it calls the type's allocator directly.
// Without the base-type flag Python code can't subclass it either.
PyType_Spec forest_model_type_def = {
    "tarnvelde._tarnvelde.ForestModel",
    sizeof(PyForestModel),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    forest_model_slots,
};

}  // namespace forest_model_local
}  // namespace

// Must run before the first model is wrapped, which holds for fit and decode since they are
// reached through this very class.
int add_forest_model(PyObject* module) {
  return add_class(module, forest_model_local::g_forest_model_type, forest_model_local::forest_model_type_def, "ForestModel");
}

}  // namespace tarnvelde::py
