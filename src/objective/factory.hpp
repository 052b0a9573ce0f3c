#pragma once
// The objective factory (build_objective), the stored form of a model's
// objective (StoredObjectiveParams with ObjectiveSpec::to_saved / from_saved)
// and a model's cached margin-to-prediction step (OutputTransform).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "json/reader.hpp"
#include "objective/objective.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::config {
struct TrainingParams;
}

namespace tarnvelde::objective {

// The run-time inputs of the factory besides the choice.
struct ObjectiveSettings {
  bool multi_output_tree = false;  // trees grow vector leaves
  std::uint64_t seed = 0;          // the run's seed (distributional split direction)
  std::size_t n_targets = 1;       // label columns of the training data
  double max_delta_step = 0.0;     // count:poisson
  std::uint64_t xendcg_seed = 0;   // the run's seed again (rank:xendcg)
};

// Builds the objective of `choice` (never id 255). Ids 3 and 22 handle any
// target count themselves; with two or more targets ids 0, 2, 6 and 7 are
// wrapped in a MultiTargetObjective and every other id is refused with
// Error::InvalidData for "labels". An id whose objective is not part of this
// build fails with Error::Unknown of kind "objective".
Result<ObjectivePtr> build_objective(const ObjectiveSpec& spec, const ObjectiveSettings& settings);

// The factory settings of a training run: its multi-output-tree flag, its
// seed (twice), `n_targets`, and max_delta_step (the value when set, 0 for no
// bound, when unset 0.7 for count:poisson and 0 otherwise).
ObjectiveSettings settings_from_params(const config::TrainingParams& params, std::size_t n_targets);
Result<ObjectivePtr> build_objective_from_params(const config::TrainingParams& params, std::size_t n_targets);

// Bit i set: objective id i is refused with two or more targets.
inline constexpr std::uint32_t kSingleTargetOnlyIds = 0x3FFF3A;

// The parameter record a model stores beside its objective name, in the
// order the model formats store the fields. `distribution` is the family
// code 0..4 of a "dist:*" name, 255 for any other name.
struct StoredObjectiveParams {
  double scale_pos_weight = 1.0;
  double max_delta_step = 0.0;
  double tweedie_variance_power = 1.5;
  double huber_slope = 1.0;
  std::uint64_t lambdarank_num_pair_per_sample = 32;
  std::vector<double> quantile_alpha;
  std::vector<double> expectile_alpha;
  std::uint8_t aft_loss_distribution = 0;
  double aft_loss_distribution_scale = 1.0;
  std::uint8_t dist_gradient = 0;
  std::uint8_t dist_split_direction = 0;
  std::uint8_t distribution = 255;

  friend bool operator==(const StoredObjectiveParams&, const StoredObjectiveParams&) = default;
};

// What a model reader found: every field optional, completed with the
// defaults above.
struct PartialStoredObjectiveParams {
  std::optional<double> scale_pos_weight;
  std::optional<double> max_delta_step;
  std::optional<double> tweedie_variance_power;
  std::optional<double> huber_slope;
  std::optional<std::uint64_t> lambdarank_num_pair_per_sample;
  std::optional<std::vector<double>> quantile_alpha;
  std::optional<std::vector<double>> expectile_alpha;
  std::optional<std::uint8_t> aft_loss_distribution;
  std::optional<double> aft_loss_distribution_scale;
  std::optional<std::uint8_t> dist_gradient;
  std::optional<std::uint8_t> dist_split_direction;
  std::optional<std::uint8_t> distribution;

  StoredObjectiveParams complete() const;

  // Reads the own JSON document's `objective_params` record (object form,
  // or an array of up to twelve values in stored order); every field may be
  // left out, and a `distribution` of null is an explicit none (255).
  static json::JsonResult<PartialStoredObjectiveParams> deserialize(json::Reader& reader);
  // The stored values over default_objective_params(name) instead of the
  // plain record defaults.
  StoredObjectiveParams complete_for(std::string_view name) const;
};

// Every stored parameter at its default for objective `name`: max_delta_step
// 0.7 for "count:poisson" and 0 otherwise, `distribution` the family code of
// a "dist:*" name (255 for any other), every other field at the record's
// defaults. Cannot fail.
StoredObjectiveParams default_objective_params(std::string_view name);

// The family code of a "dist:*" objective name, 255 for any other name.
std::uint8_t distribution_code_of(std::string_view name) noexcept;

// A model's margin-to-prediction step: identity, the objective's element-wise
// transform, or the row-wise argmax of multi:softmax.
class OutputTransform {
 public:
  enum class Kind : std::uint8_t { Identity, Elementwise, Argmax };

  static OutputTransform identity() { return OutputTransform(Kind::Identity, nullptr); }
  static OutputTransform argmax() { return OutputTransform(Kind::Argmax, nullptr); }
  static OutputTransform elementwise(ObjectivePtr objective) {
    return OutputTransform(Kind::Elementwise, std::move(objective));
  }

  // The transform of a model with this objective, target count and stored
  // max_delta_step: argmax for multi:softmax, identity for a stored name or
  // an objective that cannot be rebuilt, else element-wise.
  static OutputTransform build(const ObjectiveSpec& spec, std::size_t n_targets, double max_delta_step);

  Kind kind() const noexcept { return kind_; }
  const ObjectivePtr& objective() const noexcept { return objective_; }

  // Applies the step to n rows x k values (row-major) in place; returns the
  // output width (k, or 1 for argmax, whose results are packed at the front).
  std::size_t apply(std::span<float> values, std::size_t k) const;

 private:
  OutputTransform(Kind kind, ObjectivePtr objective) : kind_(kind), objective_(std::move(objective)) {}
  Kind kind_;
  ObjectivePtr objective_;
};

}  // namespace tarnvelde::objective
