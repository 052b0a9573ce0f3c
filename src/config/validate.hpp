#pragma once
// The cross-field validation of a finished TrainingParams record. The tests
// run strictly in order and the first failure is the result;
// TrainingParams::validate (declared with the record) runs the scalar tests
// and then the rule groups below, each of which is exposed for callers that
// hold a record already known to pass the tests before it.

#include "config/params.hpp"
#include "error/error.hpp"

namespace tarnvelde::config {

// The ordered scalar, device, base-score, objective and forest-size tests.
Status check_scalar_rules(const TrainingParams& p);

// The rule groups, in the order validation runs them.
Status check_gblinear_rules(const TrainingParams& p);  // booster gblinear only
Status check_growth_rules(const TrainingParams& p);
Status check_multi_output_and_quantized(const TrainingParams& p);
Status check_query_bagging(const TrainingParams& p);
Status check_balanced_bagging(const TrainingParams& p);
Status check_split_extras(const TrainingParams& p);
Status check_langevin_and_shrinkage(const TrainingParams& p);
Status check_boulevard_rules(const TrainingParams& p);  // booster boulevard only
Status check_ebm_rules(const TrainingParams& p);        // booster ebm only

// The leaf rules that Boulevard inference needs (booster boulevard and the
// Boulevard EBM).
Status check_boulevard_leaves(const TrainingParams& p);

// The refusal of class-balanced bagging under Boulevard training.
Error refuse_balanced_bagging();

// The noise scale of Langevin boosting, sqrt(2 / (T * eta)) in f64.
double langevin_noise_scale(double eta, double temperature) noexcept;

}  // namespace tarnvelde::config
