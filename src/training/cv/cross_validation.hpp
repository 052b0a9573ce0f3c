#pragma once
// Cross-validation: one training per fold of a caller-given fold list, every
// round of every fold scored on the fold's held-out rows, the fold scores
// reduced to a mean and a population standard deviation per metric and
// round, with optional early stopping on the fold means; and the refit that
// trains once on every row for the round count cross-validation chose.
//
// Folds always train with one evaluation set, "test"; booster gblinear
// refuses evaluation sets, so it cannot be cross-validated here.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/target_stats.hpp"
#include "error/error.hpp"
#include "metric/metric.hpp"
#include "model/model.hpp"
#include "training/cv/fold.hpp"
#include "training/eval.hpp"

namespace tarnvelde::training::cv {

// Ordered target statistics of a run: the encoder settings and the columns
// it encodes.
struct CvTargetStats {
  data::OrderedTargetStats config;
  std::vector<std::uint64_t> columns;
};

// One cross-validation request. The shared values are read, never changed.
struct CvSettings {
  std::shared_ptr<const config::TrainingParams> params;
  std::shared_ptr<const data::DMatrix> dtrain;
  std::uint64_t num_boost_round = 0;
  FoldList folds;                                        // in the order given
  std::uint64_t early_stopping_rounds = 0;               // 0: none
  std::optional<CvTargetStats> target_stats;
  std::optional<std::vector<float>> target_stats_label;  // one per row of dtrain
  std::shared_ptr<const model::BoostedModel> init_model; // null: fresh models
};

// One metric's (mean, standard deviation) per round, round 0 first.
struct CvMetricSeries {
  std::string name;
  std::vector<std::pair<double, double>> rounds;
};

// One series per metric of the run, in metric order; all of equal length.
struct CvHistory {
  std::vector<CvMetricSeries> series;
};

struct CvRefitResult {
  TrainResult train;
  CvHistory history;
  std::optional<data::FittedTargetStats> fitted;  // present exactly with target_stats
  std::uint64_t rounds = 0;
};

// For every metric, for every round, the fold values of that round in fold
// order (one per fold that reached the round).
using FoldScores = std::vector<std::vector<std::vector<double>>>;

Result<CvHistory> cross_validate(const CvSettings& settings);

// Trains every fold in order and collects its held-out scores.
Result<FoldScores> run_folds(const CvSettings& settings, std::size_t n_metrics);

// Per-round mean and population standard deviation of every metric.
CvHistory fold_summary(std::span<const metric::MetricPtr> metrics, const FoldScores& scores);

// Cuts every series after the best round of the last series' means:
// patience `rounds`, lower is better unless `higher_is_better`.
void cut_at_best_round(CvHistory& history, std::uint64_t rounds, bool higher_is_better);

Result<CvRefitResult> cv_refit(const CvSettings& settings);

}  // namespace tarnvelde::training::cv
