// The DiffusionModel class: fit, decode, encode and sample convert their
// arguments with the lock held and run the core on the process pool with
// the lock released (fit and sample on the training thread, so that Ctrl-C
// stops them); the getters read the immutable record.

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "classes.hpp"
#include "data.hpp"
#include "diffusion_params.hpp"
#include "generative_format.hpp"
#include "interruptible.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/road.hpp"

namespace tarnvelde::py {

namespace {
namespace diffusion_model_local {

using diffusion::DiffusionModel;
using ModelPtr = std::shared_ptr<const DiffusionModel>;

// The interpreter allocates this struct as raw memory, so the C++ member is constructed in `wrap`
// and destroyed in `dealloc` by hand. The record is const: methods may read it with the lock
// released because nothing changes it after `wrap`.
struct PyDiffusionModel {
  PyObject_HEAD
  ModelPtr model;
};

// Handed to add_class when the class is registered. `wrap` uses it unchecked, so registration has
// to come before the first fit or decode.
PyObject* g_type = nullptr;

// Makes no type check: `self` must be an instance built by `wrap`. The reference is good only
// while `self` is alive.
const DiffusionModel& model_of(PyObject* self) { return *reinterpret_cast<PyDiffusionModel*>(self)->model; }

// The type is read first because the object is gone after `free_fn`. Instances of a heap type own
// a reference to it, which is dropped last: releasing it earlier could destroy the type while its
// free slot is still needed.
void dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<PyDiffusionModel*>(self)->model.~ModelPtr();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Moves a fitted or decoded model into a new Python object. The shared record is allocated first,
// so no Python object ever exists with an unconstructed `model` for `dealloc` to destroy. If the
// object allocation fails, `shared` frees the record on return.
PyObject* wrap(DiffusionModel&& model) {
  ModelPtr shared;
  try {
    shared = std::make_shared<const DiffusionModel>(std::move(model));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(g_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  // tp_alloc returns zeroed memory, not a live shared_ptr, so the member is constructed in place
  // instead of assigned. Moving a shared_ptr cannot throw, so `obj` cannot leak here.
  new (&reinterpret_cast<PyDiffusionModel*>(obj)->model) ModelPtr(std::move(shared));
  return obj;
}

const char* const kFitParams[] = {"params", "data"};
const FunctionDescription kFitDesc{"DiffusionModel", "fit", kFitParams, 0, 2, {}, 0};
const char* const kDecodeParams[] = {"data", "format"};
const FunctionDescription kDecodeDesc{"DiffusionModel", "decode", kDecodeParams, 0, 2, {}, 0};
const char* const kEncodeParams[] = {"format"};
const FunctionDescription kEncodeDesc{"DiffusionModel", "encode", kEncodeParams, 0, 1, {}, 0};
const char* const kSampleParams[] = {"data", "n_samples", "seed", "n_steps"};
// Four names but a 3 where the other descriptions give their full length: `n_steps` may be left
// out, and `sample` then finds a null in a[3].
const FunctionDescription kSampleDesc{"DiffusionModel", "sample", kSampleParams, 0, 3, {}, 0};

// `params` and `data` point into the argument objects, which the caller keeps alive for the whole
// call. That is why the core can read them without the lock, and why both must be checked and
// unpacked before the run starts. A core error, or the stop request, comes back as a failed result
// and is raised here.
PyObject* fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kFitDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const diffusion::DiffusionParams* params = diffusion_params_arg(a[0], "params");
  if (!params) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[1], "data");
  if (!data) return nullptr;
  auto fitted = run_interruptible([&](const util::StopSignal& stop) { return DiffusionModel::fit(*params, *data, stop); });
  if (!fitted) return fitted.error().raise();
  return wrap(std::move(*fitted));
}

PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kDecodeDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  // The span owns nothing: the argument behind it must outlive the pool call below.
  std::span<const std::uint8_t> bytes;
  if (!bytes_arg(a[0], "data", bytes)) return nullptr;
  diffusion::GenerativeFormat format{};
  // Unlike `encode`, this also passes the bytes, so that "auto" can be settled from the content
  // before the lock is released. The core then gets a definite format.
  if (!decode_format_arg(a[1], "format", bytes, format)) return nullptr;
  auto decoded = run_in_process_pool([&] { return DiffusionModel::decode(bytes, format); });
  if (!decoded) return decoded.error().raise();
  return wrap(std::move(*decoded));
}

PyObject* encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kEncodeDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  diffusion::GenerativeFormat format{};
  if (!parse_generative_format(a[0], "format", format)) return nullptr;
  // Looked up while the lock is held, so the worker touches only the C++ record and no Python
  // object. The caller's reference to `self` keeps that record alive.
  const DiffusionModel& m = model_of(self);
  auto bytes = run_in_process_pool([&] { return m.encode(format); });
  if (!bytes) return bytes.error().raise();
  // Copies the buffer into a new bytes object; the vector is freed on return.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), static_cast<Py_ssize_t>(bytes->size()));
}

// Draws label samples for the rows of `data`. All arguments become plain C++ values or pointers
// before the interruptible run, which must not touch Python objects. Only `n_steps` has a lower
// bound checked here; `n_samples` and `seed` go to the core as given.
PyObject* sample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!kSampleDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  std::uint64_t n_samples = 0;
  std::uint64_t seed = 0;
  if (!extract_u64(a[1], "n_samples", n_samples) || !extract_u64(a[2], "seed", seed)) return nullptr;
  std::optional<std::uint64_t> n_steps;
  // Omitted and None both leave `n_steps` empty, which tells the core to use the model's own
  // count. An explicit 0 is an error and does not mean the default.
  if (a[3] && a[3] != Py_None) {
    std::uint64_t v = 0;
    if (!extract_u64(a[3], "n_steps", v)) return nullptr;
    if (!require_at_least_one("n_steps", v)) return nullptr;
    n_steps = v;
  }
  const DiffusionModel& m = model_of(self);
  auto draws = run_interruptible([&](const util::StopSignal& stop) { return m.sample(*data, n_samples, seed, n_steps, stop); });
  if (!draws) return draws.error().raise();
  // The shape must account for every element of `draws`: 100 rows, 50 samples and 2 outputs give
  // (100, 50, 2), which is 10,000 values. The vector is moved into the array helper, so `draws`
  // must not be read afterwards.
  const npy_intp dims[3] = {static_cast<npy_intp>(data->n_rows()), static_cast<npy_intp>(n_samples),
                            static_cast<npy_intp>(m.n_outputs)};
  return vector_to_array(std::move(*draws), std::span<const npy_intp>(dims, 3)).release();
}

// Writes the JSON anew on each access, with the same writer that `DiffusionParams.preset` uses for
// its "method" item. It stays on the calling thread with the lock held, and a failure becomes a
// Python exception.
PyObject* get_method(PyObject* self, void*) {
  auto text = run_locked([&] { return diffusion::write_method_json(model_of(self).method); });
  if (!text) return text.error().raise();
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}
// The counts are read straight from the record, with no core call that could fail.
PyObject* get_n_steps(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(model_of(self).n_steps); }
PyObject* get_n_features(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(model_of(self).n_features); }
PyObject* get_n_outputs(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(model_of(self).n_outputs); }
PyObject* get_is_residualized(PyObject* self, void*) { return PyBool_FromLong(model_of(self).residualizer.has_value()); }

// The METH_STATIC entries get no instance, which is why `fit` and `decode` ignore their first
// parameter. The text before the "--" line is the signature Python shows, so it must be kept in
// step with the parameter names above.
PyMethodDef methods[] = {
    {"fit", fastcall<fit>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "fit(params, data)\n--\n\nFits p(labels | features) on a labelled DMatrix."},
    {"decode", fastcall<decode>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "decode(data, format)\n--\n\nA model from its bytes; `format` is \"auto\", \"binary\" or \"json\"."},
    {"encode", fastcall<encode>(), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, format)\n--\n\nThe model's bytes in \"binary\" or \"json\" form."},
    {"sample", fastcall<sample>(), METH_FASTCALL | METH_KEYWORDS,
     "sample($self, data, n_samples, seed, n_steps=None)\n--\n\n"
     "`n_samples` draws of the labels for every row of `data`, float32\n"
     "`(rows, n_samples, outputs)`; `n_steps` None uses the model's own."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make each attribute read-only.
PyGetSetDef getset[] = {
    {"method", get_method, nullptr, "The JSON of the model's [`Method`].", nullptr},
    {"n_steps", get_n_steps, nullptr, "Sampling steps used when `sample` gets no `n_steps`.", nullptr},
    {"n_features", get_n_features, nullptr, "The feature count the model was fitted on.", nullptr},
    {"n_outputs", get_n_outputs, nullptr, "The number of label outputs modelled.", nullptr},
    {"is_residualized", get_is_residualized, nullptr, "Whether the model carries a residualizer.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_new entry: instances come only from `wrap`.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("A fitted conditional diffusion or flow-matching model.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Instantiation from Python is disallowed because an object made that way would hold a null
// `model`, which `model_of` dereferences. Without the base-type flag the class cannot be
// subclassed either, so the size given here is the full instance layout.
PyType_Spec type_def = {
    "tarnvelde._tarnvelde.DiffusionModel",
    sizeof(PyDiffusionModel),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace diffusion_model_local
}  // namespace

int add_diffusion_model(PyObject* module) { return add_class(module, diffusion_model_local::g_type, diffusion_model_local::type_def, "DiffusionModel"); }

}  // namespace tarnvelde::py
