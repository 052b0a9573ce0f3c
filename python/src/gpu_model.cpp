// The GpuModel class: a model's forest uploaded to the GPU with its own copy
// of the model. Objects come only from Booster.to_gpu. Prediction converts
// its arguments with the lock held and runs in the process pool; the two
// static probes release the lock and never enter the pool.

#include "gpu_model.hpp"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "backend/gpu/context.hpp"
#include "backend/gpu/forest.hpp"
#include "backend/gpu/queries.hpp"
#include "booster.hpp"
#include "booster_args.hpp"
#include "data.hpp"
#include "json/record.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/road.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

namespace {
namespace gpu_model_local {

using backend::gpu::GpuForest;
using backend::gpu::kBackendName;
using ForestPtr = std::shared_ptr<const GpuForest>;

// Holds the uploaded forest through a counted pointer to const. As in any object with a C++
// member, the pointer is constructed in wrap_gpu_model and destroyed in the dealloc, not by
// Python.
struct PyGpuModel {
  PyObject_HEAD
  ForestPtr forest;
};

PyObject* g_gpu_model_type = nullptr;

// Borrowed from `self`, and valid only while that object is alive.
const GpuForest& forest_of(PyObject* self) { return *reinterpret_cast<PyGpuModel*>(self)->forest; }

// The pointer goes first, while its memory exists; this frees the forest if no one else shares it.
// The type is released after the object that held a reference to it.
void gpu_model_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<PyGpuModel*>(self)->forest.~ForestPtr();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

Ref wrap_gpu_model(ForestPtr forest) {
  PyObject* tp_obj = g_gpu_model_type;
  // The caller is a method of Booster, a different class, so it can't be taken for granted that
  // this type has been registered by then.
  if (!tp_obj) {
    PyErr_SetString(PyExc_RuntimeError, "the GpuModel class is not initialised");
    return nullptr;
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(tp_obj);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  // Constructed in place, since the allocator's memory holds no live pointer yet. If the
  // allocation above failed, the parameter still owns the forest and releases it on return.
  new (&reinterpret_cast<PyGpuModel*>(obj)->forest) ForestPtr(std::move(forest));
  return Ref::steal(obj);
}

// A `device` argument: None or a str, then its backend.
bool device_arg(PyObject* obj, GpuDevice& out) {
  std::optional<std::string_view> device;
  // Must be declared outside the branch: `device` is only a view into this string, and
  // parse_gpu_device reads it after the branch has ended.
  std::string text;
  if (obj != Py_None) {
    if (!extract_str(obj, "device", text)) return false;
    device = text;
  }
  return parse_gpu_device(device, out);
}

// ---- static probes ----

const char* const kDeviceParams[] = {"device"};
// Both probes take the same single argument but have their own description, so that argument
// errors name the right method.
const FunctionDescription kAvailableDesc{"GpuModel", "available", kDeviceParams, 0, 1, {}, 0};
const FunctionDescription kDeviceNameDesc{"GpuModel", "device_name", kDeviceParams, 0, 1, {}, 0};

PyObject* gpu_model_available(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kAvailableDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  GpuDevice device;
  if (!device_arg(a[0], device)) return nullptr;
  // Metal is answered at once, without a probe and without an error. booster_to_gpu, in contrast,
  // raises for the same device.
  if (device == GpuDevice::Metal) Py_RETURN_FALSE;
  auto ok = run_unlocked([] { return backend::gpu::gpu_available(); });
  if (!ok) return ok.error().raise();
  return PyBool_FromLong(*ok);
}

PyObject* gpu_model_device_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kDeviceNameDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  GpuDevice device;
  if (!device_arg(a[0], device)) return nullptr;
  if (device == GpuDevice::Metal) Py_RETURN_NONE;
  auto name = run_unlocked([] { return backend::gpu::gpu_device_name(); });
  if (!name) return name.error().raise();
  // There are two layers to take apart. A failed Result has raised above; a successful one may
  // still hold no name, which becomes None. Only after both tests does the double dereference
  // reach the string.
  if (!*name) Py_RETURN_NONE;
  return str(**name).release();
}

// ---- predict ----

const char* const kPredictParams[] = {"data", "kind", "iteration_range"};
// Three names but a count of 2: `iteration_range` may be left out, as its default in the docstring
// says.
const FunctionDescription kPredictDesc{"GpuModel", "predict", kPredictParams, 0, 2, {}, 0};

// Converts everything first, then predicts in one pool run. The checks go in the order data, type
// of `kind`, iteration range, value of `kind`, so a bad range is reported before an unknown kind.
PyObject* gpu_model_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!kPredictDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  std::string kind;
  if (!extract_str(a[1], "kind", kind)) return nullptr;
  const GpuForest& forest = forest_of(self);
  std::optional<model::IterationRange> range;
  // The range is judged against the forest's own model, so the Booster it was made from isn't
  // needed any more.
  if (!iteration_range_arg(a[2], forest.model(), std::nullopt, range)) return nullptr;
  const bool margin = kind == "margin";
  // Only the exact words "margin" and "value" pass; "Value" is refused. The check comes before the
  // pool run, so a typo costs no prediction.
  if (!margin && kind != "value") {
    return raise_value_error(text::cat("unknown prediction kind ", json::quoted_literal(kind)));
  }
  // The forest lives through `self` and the matrix through the argument.
  auto out = run_in_process_pool([&]() -> Result<model::PredictionMatrix> {
    // The forest always computes margins. They are returned as they are for "margin", and a
    // failure leaves by the same path; for "value" the model's transform is applied to the same
    // matrix, still inside the pool.
    auto margins = forest.predict(*data, range);
    if (!margins || margin) return margins;
    return forest.model().transform_margins(std::move(*margins));
  });
  if (!out) return out.error().raise();
  // Both sizes are read before the values are moved out, so nothing is taken from `out` in the
  // call that empties it.
  const std::size_t rows = out->n_rows;
  const std::size_t width = out->width;
  return shape_of(std::move(out->values), rows, width).release();
}

// Ignores the object: booster_to_gpu refuses Metal, so each GpuModel was built by the one portable
// backend.
PyObject* get_device(PyObject*, void*) { return str(kBackendName).release(); }

PyMethodDef gpu_model_methods[] = {
    {"available", fastcall<gpu_model_available>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "available(device)\n--\n\n"
     "Whether `device` (`None`: the platform's default) predicts here: for\n"
     "\"metal\", when a device has working compute pipelines (false off\n"
     "macOS); for \"gpu\", when an adapter with 64-bit shader integers passed\n"
     "the addition-order probe."},
    {"device_name", fastcall<gpu_model_device_name>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "device_name(device)\n--\n\n"
     "The name of the GPU `device` picked, if any (for diagnostics and\n"
     "benchmarks)."},
    {"predict", fastcall<gpu_model_predict>(), METH_FASTCALL | METH_KEYWORDS,
     "predict($self, data, kind, iteration_range=None)\n--\n\n"
     "Predictions of `kind` (`value`, `margin`) shaped as XGBoost's Python\n"
     "package shapes them; bit-identical to the model's."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gpu_model_getset[] = {
    {"device", get_device, nullptr, "The backend this model predicts on: \"metal\" or \"gpu\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot gpu_model_slots[] = {
    {Py_tp_doc, const_cast<char*>("A model laid out for GPU batch prediction, on Metal or through the\n"
                                  "portable GPU backend (`device=\"gpu\"`).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(gpu_model_dealloc)},
    {Py_tp_methods, gpu_model_methods},
    {Py_tp_getset, gpu_model_getset},
    {0, nullptr},
};

// Instantiation from Python is disallowed because such an object would have no forest for
// forest_of to dereference. wrap_gpu_model goes through the allocator and isn't held back by the
// flag.
PyType_Spec gpu_model_type_def = {
    "tarnvelde._tarnvelde.GpuModel",
    sizeof(PyGpuModel),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    gpu_model_slots,
};

// Kept here although it names Booster, because the method is implemented in this file next to the
// type it returns.
const char* const kToGpuParams[] = {"device"};
const FunctionDescription kToGpuDesc{"Booster", "to_gpu", kToGpuParams, 0, 1, {}, 0};

}  // namespace gpu_model_local
}  // namespace

// No device at all means the portable backend, the same as naming it. "metal" also parses, since
// it is a known name; whether it can be used is left to each caller.
bool parse_gpu_device(const std::optional<std::string_view>& device, GpuDevice& out) {
  if (!device || *device == backend::gpu::kBackendName) {
    out = GpuDevice::Portable;
    return true;
  }
  if (*device == "metal") {
    out = GpuDevice::Metal;
    return true;
  }
  raise_tarnvelde_error(text::cat("unknown GPU device ", json::quoted_literal(*device), "; expected \"metal\" or \"",
                                  backend::gpu::kBackendName, "\""));
  return false;
}

// The device is settled before the booster is looked at, so a refused device never starts an
// upload. The error for Metal names the portable backend as the way out.
PyObject* booster_to_gpu(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!gpu_model_local::kToGpuDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  GpuDevice device;
  if (!gpu_model_local::device_arg(a[0], device)) return nullptr;
  if (device == GpuDevice::Metal) {
    return raise_tarnvelde_error(text::cat("Metal GPU prediction is only available on macOS; device=\"", backend::gpu::kBackendName,
                                           "\" runs on Vulkan, Metal, or DirectX 12"));
  }
  const std::shared_ptr<const model::BoostedModel>* model = booster_arg(self, "self");
  if (!model) return nullptr;
  // Laying out and uploading the forest runs in the process pool; the Python object is made only
  // afterwards, back under the lock, and takes over the finished pointer.
  auto forest = run_in_process_pool([&] { return backend::gpu::GpuForest::from_model(*model); });
  if (!forest) return forest.error().raise();
  return gpu_model_local::wrap_gpu_model(std::move(*forest)).release();
}

// Until this has run, wrap_gpu_model answers with a RuntimeError.
int add_gpu_model(PyObject* module) {
  return add_class(module, gpu_model_local::g_gpu_model_type, gpu_model_local::gpu_model_type_def, "GpuModel");
}

}  // namespace tarnvelde::py
