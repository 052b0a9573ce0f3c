#pragma once
// The inputs every non-linear booster of a training run receives, and the
// model-shrinkage settings a run may derive from its parameters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/enums.hpp"
#include "config/params.hpp"
#include "data/meta.hpp"
#include "error/error.hpp"
#include "metric/metric.hpp"
#include "objective/objective.hpp"
#include "training/sglb.hpp"
#include "util/stop.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::training {

// One evaluation set of a request: the matrix (borrowed) and its name.
struct EvalSet {
  const data::DMatrix* matrix = nullptr;
  std::string name;
};

// Model shrinkage: every margin is rescaled at the start of each round.
struct ModelShrinkSettings {
  double rate = 0.0;
  double eta = 0.3;
  config::ShrinkMode mode = config::ShrinkMode::Constant;
  friend bool operator==(const ModelShrinkSettings&, const ModelShrinkSettings&) = default;
};

// The Langevin and shrinkage settings of a run (derive_run_settings).
struct RunSettings {
  std::optional<SglbSettings> sglb;
  std::optional<ModelShrinkSettings> shrink;
};

// What a non-linear booster receives. The parameters, data sets and
// objective are borrowed for the run; the custom metric moves to the booster.
struct TrainContext {
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;
  data::InfoView info;                     // dtrain's metadata view
  objective::ObjectivePtr objective;       // shared with the run
  std::span<const float> labels;           // dtrain's labels, empty without
  std::uint64_t positive_labels = 0;       // labels == 1.0; only with balanced bagging
  std::optional<std::span<const std::uint64_t>> groups;  // query-group offsets
  std::optional<SglbSettings> sglb;
  std::vector<EvalSet> evals;
  std::optional<std::uint64_t> early_stopping_rounds;
  metric::MetricPtr custom_metric;         // may be null
  std::uint64_t num_boost_round = 0;
  std::optional<ModelShrinkSettings> shrink;
  util::StopSignal stop;                   // the request's (Trainer::stop)
};

// The Langevin and model-shrinkage settings of a run. With
// `posterior_sampling` both are derived from dtrain's row count (T = rows,
// shrink rate 1 / (2 * rows), constant mode); otherwise shrinkage follows
// `model_shrink_mode`/`model_shrink_rate` and Langevin `langevin` with its
// temperature (default 10000).
Result<RunSettings> derive_run_settings(const config::TrainingParams& params,
                                        const data::DMatrix& dtrain);

// How many of dtrain's labels are exactly 1.0; 0 unless balanced bagging
// (`pos_bagging_fraction`/`neg_bagging_fraction`) is set.
std::uint64_t count_positive_labels(const config::TrainingParams& params,
                                    const data::DMatrix& dtrain);

}  // namespace tarnvelde::training
