#pragma once
// What restricts and scores the splits of one tree: the monotone direction of
// every listed feature, the interaction-constraint sets, the run's
// parameters, and the regularisation every split evaluation reads.

#include <cstdint>
#include <optional>
#include <vector>

#include "config/params.hpp"
#include "tree/builder/split.hpp"

namespace tarnvelde::tree::builder {

struct SplitConstraints {
  // +1 increasing, -1 decreasing, 0 none; one entry per listed feature (the
  // list may be shorter than the feature count: a missing entry is 0).
  std::vector<std::int8_t> monotone;
  // Absent when no set is configured; else every set ascending, repeats once.
  std::optional<std::vector<std::vector<std::uint32_t>>> interaction_sets;
  const config::TrainingParams* params = nullptr;
  SplitParams split_params;

  static SplitConstraints from_params(const config::TrainingParams& params);

  std::int8_t monotone_of(std::uint32_t feature) const noexcept {
    return feature < monotone.size() ? monotone[feature] : std::int8_t{0};
  }
  // Whether some feature has a monotone direction.
  bool any_monotone() const noexcept;
};

}  // namespace tarnvelde::tree::builder
