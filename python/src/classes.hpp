#pragma once
// What the module's execution step registers, one adder per class or
// function, in registration order.

#include "py/ref.hpp"

namespace tarnvelde::py {

int add_dmatrix(PyObject* module);
int add_params(PyObject* module);
int add_booster(PyObject* module);
int add_compact_model(PyObject* module);
int add_distributions(PyObject* module);
int add_gpu_model(PyObject* module);
int add_split_conformal(PyObject* module);
int add_conformalized_quantile(PyObject* module);
int add_online_model(PyObject* module);
int add_online_params(PyObject* module);
int add_boulevard_inference(PyObject* module);
int add_honest_refit(PyObject* module);
int add_term_shape(PyObject* module);
int add_ebm_inference(PyObject* module);
int add_shape_functions(PyObject* module);
int add_diffusion_params(PyObject* module);
int add_diffusion_model(PyObject* module);
int add_forest_params(PyObject* module);
int add_forest_model(PyObject* module);
int add_ordered_target_encoder(PyObject* module);
int add_fitted_target_encoder(PyObject* module);
int add_train(PyObject* module);
int add_train_with_budget(PyObject* module);
int add_cv(PyObject* module);
int add_cv_refit(PyObject* module);
int add_k_fold(PyObject* module);
int add_forward_chaining(PyObject* module);
int add_purged_forward(PyObject* module);
// samples_mean, samples_quantiles, samples_crps.
int add_sample_summaries(PyObject* module);

// Private hooks for the test suite, added only when TARNVELDE_TEST_HOOKS is
// set in the environment at import.
int add_test_hooks(PyObject* module);

}  // namespace tarnvelde::py
