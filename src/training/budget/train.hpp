#pragma once
// Budget-mode training: a single-output gbtree model trained from one
// number. From the budget the driver derives the learning rate, the round
// cap, the early-stopping patience and, round by round, a target for how
// much each tree must lower the mean training loss; the trees come from the
// budget tree builder, which stops a tree once it has met its target.
// Larger budgets give smaller learning rates, more rounds and more patience.

#include <cstdint>
#include <functional>
#include <optional>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "training/budget/settings.hpp"
#include "tree/builder/budget/builder.hpp"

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

// What one round did, for callers that watch the loop (diagnostics and
// tests); the counters are those after the round's updates.
struct BudgetRoundRecord {
  std::uint64_t round = 0;                 // 0 for the first
  std::uint64_t nodes = 0;                 // the round's tree
  tree::builder::budget::BudgetTreeStop tree_stop = tree::builder::budget::BudgetTreeStop::Exhausted;
  std::optional<double> gain_target;       // absent: the round had none
  double realized_gain = 0.0;              // the tree's realized mean gain (0 without a target)
  double quality = 0.0;
  std::uint64_t since_target = 0;          // S
  std::uint64_t weak_rounds = 0;           // W
  std::uint64_t stale_rounds = 0;          // N
  bool weak = false;
  double mean_loss = 0.0;                  // after the round
};
using BudgetRoundObserver = std::function<void(const BudgetRoundRecord&)>;

// The entry: runs run_budget_training in a dedicated pool of `nthread`
// workers (the current pool when 0), then checks the finished model.
// `observer`, when set, sees every round's record; it changes nothing.
Result<BudgetTrainResult> train_with_budget(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                            const BudgetSettings& settings,
                                            const BudgetRoundObserver& observer = {});

// The body, inside the chosen pool.
Result<BudgetTrainResult> run_budget_training(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                              const BudgetSettings& settings,
                                              const BudgetRoundObserver& observer = {});

// Refuses every parameter budget mode derives itself: all must stay at
// their defaults except the objective with its parameters, base_score,
// max_bin, nthread and, for count:poisson, max_delta_step.
Status check_budget_params(const config::TrainingParams& params);

}  // namespace tarnvelde::training::budget
