#pragma once
// The starting margins of a training run and the empty model it fills
// (BoostedModel::for_training, declared with the model).

#include <cstddef>
#include <vector>

#include "config/params.hpp"
#include "data/meta.hpp"
#include "error/error.hpp"
#include "objective/objective.hpp"

namespace tarnvelde::training {

// One finite f32 margin per output: the user's `base_score` through the
// objective (checked, repeated per output, then turned into margins), or the
// objective's estimate from the labels, weights and label bounds of `info`.
Result<std::vector<float>> estimate_intercept(const config::TrainingParams& params,
                                              const objective::Objective& objective,
                                              const data::InfoView& info, std::size_t n_outputs);

}  // namespace tarnvelde::training
