#pragma once
// The gbtree/DART round loop: set-up of the run's shared buffers, the rounds
// (model shrinkage, the round's trees, evaluation) and the shrinkage record
// folded into the model when the loop ends. Also refreshes existing gbtree
// models (`process_type=update`).

#include <cstdint>

#include "error/error.hpp"
#include "model/model.hpp"
#include "training/context.hpp"
#include "training/eval.hpp"

namespace tarnvelde::training {

// The shrink factor of global round `round`: 1 in round 0, else 1 - rate / t
// (decreasing) or 1 - rate * eta (constant).
double shrink_factor(const ModelShrinkSettings& settings, std::uint64_t round) noexcept;

// Trains (or refreshes) `model` with the run's context; `eval_state` holds
// the request's round hook and nothing else.
Result<TrainResult> boost_gbtree(model::BoostedModel model, TrainContext& context,
                                 EvalState eval_state);

}  // namespace tarnvelde::training
