#pragma once
// The linear booster: one linear function per output (intercept + bias +
// sum of weight x feature value), fitted by cyclic coordinate descent.

#include <cstdint>
#include <optional>
#include <span>

#include "config/params.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "objective/objective.hpp"
#include "training/context.hpp"
#include "training/eval.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::training {

// Trains `model` (fresh or continued) for up to `num_boost_round` rounds of
// coordinate descent over `dtrain`. Evaluation sets and early stopping are
// refused. The hook is called after every round with the round index (from
// 0 in this run) and no scores; a true answer ends training after that
// round. The result has no best_score and an empty history.
Result<TrainResult> train_gblinear(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                   std::span<const EvalSet> evals,
                                   std::optional<std::uint64_t> early_stopping_rounds,
                                   std::uint64_t num_boost_round, RoundHook round_hook,
                                   const objective::Objective& objective, model::BoostedModel model);

}  // namespace tarnvelde::training
