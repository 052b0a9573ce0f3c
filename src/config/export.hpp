#pragma once
// The export of a TrainingParams record under XGBoost's canonical names
// (TrainingParams::to_xgboost, declared with the record) and the metric
// names it writes under "eval_metric".

#include <span>
#include <string>
#include <vector>

#include "config/params.hpp"
#include "metric/kind.hpp"

namespace tarnvelde::config {

// One name per metric, in order: MetricKind::name, except that
// tweedie-nloglik is "tweedie-nloglik@" followed by its rho in the shortest
// never-exponent form.
std::vector<std::string> eval_metric_names(std::span<const metric::MetricKind> metrics);

}  // namespace tarnvelde::config
