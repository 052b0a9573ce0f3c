// The extension module tarnvelde._tarnvelde: one exported initialiser, a
// static definition with a single execution step, no per-module state.

#include "backend/gpu/context.hpp"
#include "classes.hpp"
#include "pool/process.hpp"
#include "py/numpy.hpp"
#include "py/ref.hpp"
#include "tree/hist/mod.hpp"
#include "util/block_cache.hpp"

namespace {

using tarnvelde::py::Ref;

// Runs in the child right after fork, on its only thread. Any lock of the
// parent's process-wide state may be held there by a thread that does not
// exist here, and what it guards may be half changed: the child leaves each
// such state alone for good and makes its own at the next use. States of one
// object (an OnlineModel's) are taken over at that object's next use
// instead.
PyObject* after_fork(PyObject*, PyObject*) {
  tarnvelde::pool::advance_fork_generation();
  // The child also leaves the parent's GPU context alone: the parent's device
  // is unusable here, so a used GPU context becomes a kept failure of the
  // child.
  tarnvelde::backend::gpu::mark_gpu_unavailable_in_forked_child();
  tarnvelde::util::forget_block_cache_in_forked_child();
  tarnvelde::tree::hist::forget_partial_buffers_in_forked_child();
  tarnvelde::py::forget_borrows_in_forked_child();
  tarnvelde::py::forget_deferred_decrefs_in_forked_child();
  Py_RETURN_NONE;
}

PyMethodDef after_fork_def = {
    "after_fork", after_fork, METH_NOARGS,
    "after_fork()\n--\n\n"
    "`os.register_at_fork`'s `after_in_child` hook: a forked child moves to\n"
    "a slot of its own."};

// Registers after_fork as the after_in_child hook where os.register_at_fork
// exists (it does not on every platform).
int install_fork_hook(PyObject* module) {
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!os) return -1;
  Ref reg = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!reg) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return 0;
    }
    return -1;
  }
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  Ref hook = Ref::steal(PyCFunction_NewEx(&after_fork_def, module, name.get()));
  if (!hook) return -1;
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "after_in_child", hook.get()) < 0) return -1;
  reg = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!reg) return -1;
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return -1;
  Ref res = Ref::steal(PyObject_Call(reg.get(), empty.get(), kwargs.get()));
  return res ? 0 : -1;
}

// What the execution step adds, in registration order (`__all__` lists the
// names in this order). The full order is: DMatrix, Params, Booster,
// CompactModel, Distributions, GpuModel, SplitConformal,
// ConformalizedQuantile, OnlineModel, OnlineParams, BoulevardInference,
// honest_refit, TermShape, EbmInference, shape_functions, DiffusionParams,
// DiffusionModel, ForestParams, ForestModel, OrderedTargetEncoder,
// FittedTargetEncoder, train, train_with_budget, cv, cv_refit, k_fold,
// forward_chaining, purged_forward, samples_mean, samples_quantiles,
// samples_crps; each adder goes in its place in this table.
using Adder = int (*)(PyObject*);
constexpr Adder kRegistration[] = {
    tarnvelde::py::add_dmatrix,
    tarnvelde::py::add_params,
    tarnvelde::py::add_booster,
    tarnvelde::py::add_compact_model,
    tarnvelde::py::add_distributions,
    tarnvelde::py::add_gpu_model,
    tarnvelde::py::add_split_conformal,
    tarnvelde::py::add_conformalized_quantile,
    tarnvelde::py::add_online_model,
    tarnvelde::py::add_online_params,
    tarnvelde::py::add_boulevard_inference,
    tarnvelde::py::add_honest_refit,
    tarnvelde::py::add_term_shape,
    tarnvelde::py::add_ebm_inference,
    tarnvelde::py::add_shape_functions,
    tarnvelde::py::add_diffusion_params,
    tarnvelde::py::add_diffusion_model,
    tarnvelde::py::add_forest_params,
    tarnvelde::py::add_forest_model,
    tarnvelde::py::add_ordered_target_encoder,
    tarnvelde::py::add_fitted_target_encoder,
    tarnvelde::py::add_train,
    tarnvelde::py::add_train_with_budget,
    tarnvelde::py::add_cv,
    tarnvelde::py::add_cv_refit,
    tarnvelde::py::add_k_fold,
    tarnvelde::py::add_forward_chaining,
    tarnvelde::py::add_purged_forward,
    tarnvelde::py::add_sample_summaries,
};

int module_exec(PyObject* module) {
  if (install_fork_hook(module) != 0) return -1;
  for (Adder add : kRegistration)
    if (add(module) < 0) return -1;
  return tarnvelde::py::add_test_hooks(module);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tarnvelde",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tarnvelde(void) {
  return PyModuleDef_Init(&module_def);
}
