#pragma once
// LightGBM objective lines ("binary sigmoid:1", "multiclass num_class:3")
// mapped to the objective whose prediction transform matches.

#include <cstdint>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "model/lightgbm/header.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::model::lightgbm {

struct LightgbmObjective {
  objective::ObjectiveSpec spec;
  double max_delta_step = 0.0;  // 0 except for poisson
  std::uint64_t num_class = 0;  // the class count for multiclass, else 0
  std::uint64_t n_outputs = 1;  // outputs per row (trees per round)
  std::uint64_t n_targets = 1;  // label columns
};

// Maps the header's objective line (absent for a custom objective) given the
// header's num_class and the parameters section.
Result<LightgbmObjective> lightgbm_objective(std::optional<std::string_view> objective, std::uint64_t num_class,
                                             const LightgbmParameters& parameters);

// A parameter as a finite f64 after trimming, or `fallback` when the section
// lacks it: "invalid parameter `{}` value `{}`".
Result<double> lightgbm_param(const LightgbmParameters& parameters, std::string_view name, double fallback);

}  // namespace tarnvelde::model::lightgbm
