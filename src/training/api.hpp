#pragma once
// The training entry: a Trainer is one training request (the data sets, the
// parameters, the model to continue from, the round hook), consumed by
// Trainer::train, which builds the run's objective, runs train_model in the
// pool `nthread` asks for and checks the finished model.
//
// The stop signal is polled inside the rounds of the tree boosters (the
// sketch and binning of the data, every tree, every level of a tree), where
// a round may take seconds on a large matrix; the round hook is called
// between rounds only. Once it is set the run returns stopped_error().

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "error/error.hpp"
#include "metric/metric.hpp"
#include "model/model.hpp"
#include "objective/objective.hpp"
#include "training/context.hpp"
#include "training/eval.hpp"
#include "util/stop.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::training {

// One training request. Owns its evaluation list, the custom metric and the
// round hook; the parameters, the data sets and the initial model are
// borrowed and outlive the call.
struct Trainer {
  std::vector<EvalSet> evals;  // in the caller's order; may be empty
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;
  std::uint64_t num_boost_round = 0;
  std::optional<std::uint64_t> early_stopping_rounds;  // positive when present
  metric::MetricPtr custom_metric;                     // null: none
  const model::BoostedModel* init_model = nullptr;     // null: a fresh model
  RoundHook round_hook;                                // empty: none
  util::StopSignal stop;                               // never set: none

  // Runs the request: objective, pool, train_model, model check.
  static Result<TrainResult> train(Trainer trainer);

  // The checks of a request without training: the objective as train builds
  // it, then validate_training without evaluation sets or early stopping.
  static Status validate(const config::TrainingParams& params, const data::DMatrix& dtrain);

  // Installs `hook` as the round hook, releasing any earlier one. The first
  // form takes a closure over one captured reference, the second one over
  // two; both box it the same way.
  template <class F>
  static Trainer on_round(Trainer trainer, F&& hook) {
    trainer.round_hook = RoundHook(std::forward<F>(hook));
    return trainer;
  }
  template <class F>
  static Trainer on_round_fn(Trainer trainer, F&& hook) {
    trainer.round_hook = RoundHook(std::forward<F>(hook));
    return trainer;
  }
};

// The body of every training run, executed inside the run's pool.
Result<TrainResult> train_model(Trainer trainer, const objective::ObjectivePtr& objective);

// ModelFormat "training produced an invalid model: {}" when `model` fails
// validation.
Status check_trained_model(const model::BoostedModel& model);

// The max_delta_step a run stores and hands the objective: the bound, 0
// without one, and when unset 0.7 for count:poisson, 0 otherwise.
double resolved_max_delta_step(const config::TrainingParams& params);

}  // namespace tarnvelde::training
