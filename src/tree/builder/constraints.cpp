#include "tree/builder/constraints.hpp"

#include "tree/builder/feature_list.hpp"

namespace tarnvelde::tree::builder {

namespace {

// The value rounded to single precision and widened back. Kept out of line:
// g++ 12 at -O2 pairs adjacent f64 -> f32 -> f64 round trips into vector
// conversions and then folds the pair away, leaving the values unrounded.
[[gnu::noinline]] double as_f32(double v) noexcept {
  return static_cast<double>(static_cast<float>(v));
}

}  // namespace

SplitConstraints SplitConstraints::from_params(const config::TrainingParams& params) {
  SplitConstraints c;
  c.params = &params;
  if (!params.interaction_constraints.empty()) {
    std::vector<std::vector<std::uint32_t>> sets;
    sets.reserve(params.interaction_constraints.size());
    for (const auto& set : params.interaction_constraints) sets.push_back(sorted_feature_list(set));
    c.interaction_sets = std::move(sets);
  }
  double mds = 0.0;
  switch (params.max_delta_step.state) {
    case config::MaxDeltaStep::State::Unset:
      mds = params.objective.id() == objective::ObjectiveId::CountPoisson ? as_f32(0.7) : 0.0;
      break;
    case config::MaxDeltaStep::State::Unbounded:
      mds = 0.0;
      break;
    case config::MaxDeltaStep::State::Value:
      mds = as_f32(params.max_delta_step.value);
      break;
  }
  c.split_params = SplitParams{as_f32(params.lambda), as_f32(params.alpha), mds,
                               as_f32(params.min_child_weight)};
  c.monotone.reserve(params.monotone_constraints.size());
  for (config::MonotoneDirection d : params.monotone_constraints) {
    c.monotone.push_back(d == config::MonotoneDirection::Increasing   ? std::int8_t{1}
                         : d == config::MonotoneDirection::Decreasing ? std::int8_t{-1}
                                                                      : std::int8_t{0});
  }
  return c;
}

bool SplitConstraints::any_monotone() const noexcept {
  for (std::int8_t m : monotone)
    if (m != 0) return true;
  return false;
}

}  // namespace tarnvelde::tree::builder
