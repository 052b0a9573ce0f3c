#pragma once
// Constructors of each metric family, called by build_metric with a kind of
// the family's ids (another id is an internal failure).

#include <cstdint>

#include "metric/metric.hpp"

namespace tarnvelde::metric {

// rmse, rmsle, mae, mape, mphe (elementwise.cpp); poisson-nloglik,
// gamma-nloglik, tweedie-nloglik (count.cpp).
MetricPtr make_regression_metric(const MetricKind& kind);
MetricPtr make_count_metric(const MetricKind& kind);
// logloss, error, mlogloss, merror (classification.cpp); n_outputs already
// checked for the multiclass pair.
MetricPtr make_classification_metric(const MetricKind& kind, std::uint64_t n_outputs);
// quantile, expectile (quantile.cpp).
MetricPtr make_quantile_metric(const MetricKind& kind);
// auc, aucpr (curve.cpp).
MetricPtr make_curve_metric(const MetricKind& kind);
// ndcg, map, pre (ranking.cpp).
MetricPtr make_ranking_metric(const MetricKind& kind);
// cox-nloglik, aft-nloglik, interval-regression-accuracy (survival.cpp).
MetricPtr make_survival_metric(const MetricKind& kind);
// nll, crps (distributional.cpp).
MetricPtr make_distributional_metric(const MetricKind& kind);

}  // namespace tarnvelde::metric
