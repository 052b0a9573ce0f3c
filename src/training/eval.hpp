#pragma once
// Evaluation of a training run: the metric list checked against the
// evaluation sets, the per-round scores kept as the run's history, early
// stopping on the last metric of the last set, the user's round hook, and
// the run result built when training ends.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/meta.hpp"
#include "error/error.hpp"
#include "metric/metric.hpp"
#include "model/model.hpp"
#include "objective/objective.hpp"
#include "training/context.hpp"

namespace tarnvelde::training {

// The scores of a run: every round appends (sets x metrics) values, set-major
// (set 0 metric 0, set 0 metric 1, ..., set 1 metric 0, ...).
struct EvalHistory {
  std::vector<std::string> eval_names;    // evaluation set names, in set order
  std::vector<std::string> metric_names;  // Metric::name of each metric, in metric order
  std::vector<double> scores;             // round-major, then set, then metric
  std::uint64_t first_round = 0;          // global index of the first recorded round

  // Scores recorded per round (sets x metrics).
  std::size_t per_round() const noexcept { return eval_names.size() * metric_names.size(); }
  // Whole rounds recorded.
  std::size_t recorded_rounds() const noexcept {
    const std::size_t k = per_round();
    return k == 0 ? 0 : scores.size() / k;
  }
};

// The user's per-round callback: (the round's scores, set-major; the global
// round index; the history whose names label the scores, or null). Returns
// true to stop training. Without evaluation scores it receives an empty
// span and a null history.
using RoundHook = std::function<bool(std::span<const double> scores, std::uint64_t round,
                                     const EvalHistory* history)>;

// What setup_evaluation builds once per run.
struct EvalSetup {
  std::vector<data::InfoView> views;                     // one per evaluation set, in order
  std::vector<std::shared_ptr<const metric::Metric>> metrics;  // custom metric last
  std::vector<float> predictions;                        // scratch: one set's transformed margins
  std::vector<double> round_scores;                      // scratch: one round's scores
  objective::ObjectivePtr objective;                     // for eval_transform
  std::vector<EvalSet> eval_sets;                        // matrices (borrowed) and names
};

// Early-stopping direction.
enum class StopMode : std::uint8_t { Minimize = 0, Maximize = 1, Off = 2 };

// The evaluation state of one training run.
struct EvalState {
  EvalHistory history;
  std::optional<EvalSetup> setup;
  std::uint64_t patience = 0;  // early_stopping_rounds; 0 = none
  double best_score = 0.0;
  std::uint64_t best_round = 0;
  std::uint64_t since_best = 0;
  StopMode mode = StopMode::Off;
  RoundHook round_hook;  // empty when the run has none

  EvalState() = default;
  explicit EvalState(RoundHook hook) : round_hook(std::move(hook)) {}

  // Initialises early stopping and the history from `setup` (dropped when it
  // has no evaluation sets). `patience` 0 means no early stopping;
  // `first_round` is the number of rounds the model held before this run.
  void init(EvalSetup setup, std::uint64_t patience, std::uint64_t first_round);

  // The state of a run: `hook` installed, then init as above.
  static EvalState create(RoundHook hook, EvalSetup setup, std::uint64_t patience,
                          std::uint64_t first_round);

  // Scores round `round` (global index) from one margins vector per
  // evaluation set (set order), updates early stopping and calls the hook.
  // Returns whether training stops.
  bool after_round(std::uint64_t round, std::span<const std::vector<float>> margins);
};

// out <- the objective's eval_transform of a copy of `margins` (rows x
// n_outputs); on the pool in pieces of whole rows when the transform works
// row by row and the set is large, which gives every value the transform
// one call over all of them gives it.
void transformed_copy(const objective::Objective& objective, std::span<const float> margins,
                      std::vector<float>& out);

// What a training run returns.
struct TrainResult {
  model::BoostedModel model;
  std::optional<double> best_score;  // only when early stopping ran and its best round was recorded
  EvalHistory history;
};

// Builds and checks the run's metrics against the model's outputs and every
// evaluation set. Takes over the context's custom metric (appended last).
Result<EvalSetup> setup_evaluation(TrainContext& context);

// The run result: best_score and best_iteration from early stopping, a
// shrunk model cut to its best round + 1 rounds. Consumes both arguments.
TrainResult finish_training(EvalState eval_state, model::BoostedModel model);

}  // namespace tarnvelde::training
