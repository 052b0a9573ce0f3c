#pragma once
// Budget-mode training: a single-output gbtree model trained from one
// number. From the budget the driver derives the learning rate, the round
// cap, the early-stopping patience and, round by round, a target for how
// much each tree must lower the mean training loss; the trees come from the
// budget tree builder, which stops a tree once it has met its target.
// Larger budgets give smaller learning rates, more rounds and more patience.

#include <cstdint>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "training/budget/settings.hpp"

namespace tarnvelde::training::budget {

// Why the round loop ended.
enum class BudgetStop : std::uint8_t {
  WeakStump = 0,      // a weak round grew a single leaf (kept)
  WeakRounds = 1,     // the weak rounds reached the patience
  NoImprovement = 2,  // the rounds without a better mean loss reached the patience
  RoundCap = 3,       // the round cap was reached first
  NonFiniteLoss = 4,  // the mean loss after a round was not finite (its tree dropped)
};

struct BudgetTrainResult {
  model::BoostedModel model;  // leaf values carry the learning rate
  double learning_rate = 0.0;
  BudgetStop stop = BudgetStop::RoundCap;
};

// The entry: runs run_budget_training in a dedicated pool of `nthread`
// workers (the current pool when 0), then checks the finished model.
Result<BudgetTrainResult> train_with_budget(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                            const BudgetSettings& settings);

// The body, inside the chosen pool.
Result<BudgetTrainResult> run_budget_training(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                              const BudgetSettings& settings);

// Refuses every parameter budget mode derives itself: all must stay at
// their defaults except the objective with its parameters, base_score,
// max_bin, nthread and, for count:poisson, max_delta_step.
Status check_budget_params(const config::TrainingParams& params);

}  // namespace tarnvelde::training::budget
