// Evaluation, early stopping and the run result of a training run.

#include "training/eval.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <vector>
#include <utility>

#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "model/shrinkage.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"

namespace tarnvelde::training {

namespace {

// Runs one metric's label and width checks against one evaluation set.
Status check_metric_on_set(const metric::Metric& m, const data::InfoView& view,
                           const std::string& set_name, std::size_t n_outputs) {
  // Labels are checked before widths, so a set with bad labels reports that first.
  if (auto st = m.check_labels(view); !st) {
    Error e = std::move(st.error());
    // `d` points into `e`, so the set's name is filled in place before the error is returned. A
    // name already there is kept.
    if (auto* d = e.get_if<Error::InvalidData>(); d != nullptr && !d->dataset)
      d->dataset = set_name;
    return fail(std::move(e));
  }
  // A metric that states its column count must match the model exactly. Otherwise the outputs must
  // split evenly over the label columns: 6 outputs over 2 columns pass with 3 each, 6 over 4 fail.
  if (const std::optional<std::size_t> c = m.expected_columns(view)) {
    if (*c != n_outputs)
      return fail(Error::invalid_parameter(
          "eval_metric", text::cat("metric `", m.name(), "` reads ", *c, " prediction(s) per row of dataset `",
                                   set_name, "`, but the model has ", n_outputs, " outputs")));
  } else {
    // At least 1, so the remainder below never divides by zero for a set without label columns.
    const std::size_t l = std::max<std::size_t>(metric::label_columns(view), 1);
    if (n_outputs % l != 0)
      return fail(Error::invalid_parameter(
          "eval_metric", text::cat("metric `", m.name(), "` needs a whole number of the model's ", n_outputs,
                                   " outputs per label column of dataset `", set_name, "` (", l,
                                   " columns)")));
  }
  return {};
}

}  // namespace

// Builds the metrics and checks them against the training labels' width and then against every
// evaluation set, so a mismatch comes back as an error before a caller starts its rounds.
Result<EvalSetup> setup_evaluation(TrainContext& context) {
  TARNVELDE_ASSERT(context.objective != nullptr, "setup_evaluation needs an objective");
  const objective::Objective& obj = *context.objective;
  const std::size_t n_outputs = obj.n_outputs();

  auto built = metric::build_metrics(context.params.eval_metric, obj);
  if (!built) return fail(std::move(built.error()));

  EvalSetup setup;
  setup.metrics.reserve(built->size() + 1);
  for (metric::MetricPtr& m : *built) setup.metrics.emplace_back(std::move(m));
  // Added last, which makes it the metric early stopping follows. It is moved out of the context,
  // so the setup now owns it.
  if (context.custom_metric) setup.metrics.emplace_back(std::move(context.custom_metric));

  // A multi-target training set needs metrics that score every label column,
  // whether or not there is anything to evaluate.
  if (context.info.n_targets > 1) {
    for (const auto& m : setup.metrics) {
      if (!m->supports_multi_target())
        return fail(Error::invalid_parameter(
            "eval_metric", text::cat("metric `", m->name(), "` does not support multi-target labels")));
    }
  }

  // Views are pushed in the order of `context.evals`; after_round relies on view i belonging to
  // set i.
  setup.views.reserve(context.evals.size());
  for (const EvalSet& set : context.evals) {
    TARNVELDE_ASSERT(set.matrix != nullptr, "evaluation set without a matrix");
    setup.views.push_back(set.matrix->info_view());
  }

  for (std::size_t i = 0; i < context.evals.size(); ++i) {
    for (const auto& m : setup.metrics) {
      if (auto st = check_metric_on_set(*m, setup.views[i], context.evals[i].name, n_outputs); !st)
        return fail(std::move(st.error()));
    }
  }

  setup.objective = context.objective;
  setup.eval_sets = context.evals;
  return setup;
}

// From this many values, with more than one worker, a transform that works
// row by row copies and transforms pieces of at least kTransformPieceValues
// values (whole rows) on the pool.
constexpr std::size_t kParallelTransformValues = 32768;
constexpr std::size_t kTransformPieceValues = 8192;

// Fills `out` with the transformed margins and leaves the source untouched. `out` is overwritten
// whole, so a caller can reuse one buffer across sets and rounds.
void transformed_copy(const objective::Objective& objective, std::span<const float> margins,
                      std::vector<float>& out) {
  const std::size_t n = margins.size();
  const std::size_t width = std::max<std::size_t>(objective.n_outputs(), 1);
  // A transform that does not work row by row must see all values in one call, and a length that
  // is not a whole number of rows cannot be split, so these cases take the serial path whatever
  // the size.
  if (n < kParallelTransformValues || n % width != 0 || pool::current_num_threads() <= 1 ||
      !objective.eval_transform_by_rows()) {
    out.assign(margins.begin(), margins.end());
    objective.eval_transform(out);
    return;
  }
  // Sized before the pool starts, so the storage stays put while the pieces write to their own
  // separate ranges.
  out.resize(n);
  // The piece size is in rows: width 4 gives 2048. A width above 8192 divides to 0, and the
  // maximum raises that to one row.
  const std::size_t piece_rows = std::max<std::size_t>(kTransformPieceValues / width, 1);
  pool::for_range(0, n / width, piece_rows, [&](std::size_t lo, std::size_t hi) {
    // Row bounds become value bounds: rows 2048 to 4096 at width 4 are the values 8192 to 16384,
    // so no row is split between workers.
    const std::span<const float> from = margins.subspan(lo * width, (hi - lo) * width);
    const std::span<float> to(out.data() + lo * width, from.size());
    std::copy(from.begin(), from.end(), to.begin());
    objective.eval_transform(to);
  });
}

// Sets the stopping state and, when there are sets to evaluate, starts a new history. A patience
// of 0 turns early stopping off.
void EvalState::init(EvalSetup new_setup, std::uint64_t new_patience, std::uint64_t first_round) {
  if (new_patience > 0) {
    const bool maximize = !new_setup.metrics.empty() && new_setup.metrics.back()->higher_is_better();
    mode = maximize ? StopMode::Maximize : StopMode::Minimize;
    // Starts at the worst possible value, so the first finite score counts as an improvement.
    best_score = maximize ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  } else {
    mode = StopMode::Off;
  }
  patience = new_patience;
  // Stays at the first round if no score ever improves, for instance when all of them are NaN.
  best_round = first_round;
  since_best = 0;

  if (new_setup.eval_sets.empty()) return;  // nothing to record; the setup is dropped

  history.eval_names.clear();
  history.eval_names.reserve(new_setup.eval_sets.size());
  for (const EvalSet& set : new_setup.eval_sets) history.eval_names.push_back(set.name);
  history.metric_names.clear();
  history.metric_names.reserve(new_setup.metrics.size());
  for (const auto& m : new_setup.metrics) history.metric_names.emplace_back(m->name());
  history.scores.clear();
  history.first_round = first_round;
  // Moved last, because the loops above still read the set and metric names from it.
  setup = std::move(new_setup);
}

EvalState EvalState::create(RoundHook hook, EvalSetup new_setup, std::uint64_t new_patience,
                            std::uint64_t first_round) {
  EvalState state(std::move(hook));
  state.init(std::move(new_setup), new_patience, first_round);
  return state;
}

// Scores every set, appends the scores to the history, updates early stopping and then asks the
// hook. Returns true when either wants training to stop.
bool EvalState::after_round(std::uint64_t round, std::span<const std::vector<float>> margins) {
  bool stop = false;
  if (setup) {
    EvalSetup& s = *setup;
    TARNVELDE_ASSERT(margins.size() >= s.eval_sets.size(), "one margins vector per evaluation set");
    // Scores are laid out set by set, and metric by metric within a set. Two sets with two metrics
    // give four per round, the fourth being the last metric on the last set; code that looks up
    // the best score in the history counts on this order.
    s.round_scores.clear();
    for (std::size_t i = 0; i < s.eval_sets.size(); ++i) {
      // The metrics read transformed values; the caller's margins stay as they are.
      transformed_copy(*s.objective, margins[i], s.predictions);
      for (const auto& m : s.metrics) s.round_scores.push_back(m->evaluate_info(s.predictions, s.views[i]));
    }
    history.scores.insert(history.scores.end(), s.round_scores.begin(), s.round_scores.end());

    // Early stopping watches the last metric on the last set. A tie or a
    // NaN fails both comparisons and so never counts as an improvement.
    const double x = s.round_scores.empty() ? 0.0 : s.round_scores.back();
    if (mode != StopMode::Off) {
      const bool improved = mode == StopMode::Minimize ? x < best_score : x > best_score;
      if (improved) {
        best_score = x;
        best_round = round;
        since_best = 0;
      } else {
        // Counts rounds in a row without improvement: with patience 3 and the best at round 10,
        // the stop comes after round 13.
        since_best += 1;
        stop = since_best >= patience;
      }
    }
  }

  if (!round_hook) return stop;
  // The hook runs even when early stopping has just fired.
  const std::size_t k = history.per_round();
  bool hook_stop = false;
  // The hook gets the newest round's scores as a view into the history, so the span is valid only
  // until the history grows again.
  if (k > 0 && history.scores.size() >= k) {
    const std::span<const double> last(history.scores.data() + (history.scores.size() - k), k);
    // The round is worked out from the history, which already holds this round: a first round of
    // 10 with 5 recorded rounds gives 14.
    const std::uint64_t global = history.first_round + history.recorded_rounds() - 1;
    hook_stop = round_hook(last, global, &history);
  } else {
    // With nothing recorded the hook still runs, on an empty span, the caller's own round number
    // and a null history.
    hook_stop = round_hook(std::span<const double>{}, round, nullptr);
  }
  return stop || hook_stop;
}

TrainResult finish_training(EvalState eval_state, model::BoostedModel model) {
  std::optional<double> best_score;
  const EvalHistory& h = eval_state.history;
  const std::size_t k = h.per_round();
  const std::uint64_t r = eval_state.best_round;
  const std::uint64_t f = h.first_round;
  // `r >= f` is tested first because the unsigned difference would wrap, and `k > 0` guards the
  // division.
  if (eval_state.mode != StopMode::Off && r >= f && k > 0 && r - f < h.scores.size() / k) {
    best_score = h.scores[static_cast<std::size_t>(r - f) * k + k - 1];
    // A model with shrinkage is cut to its first r + 1 rounds: best round 9 of 20 keeps 10. Other
    // models keep all their trees, and the best iteration alone marks the round.
    if (model.shrinkage) {
      const std::uint64_t per_round = model.trees_per_round();
      // A model reporting no trees per round counts as zero rounds, which avoids a division by
      // zero and skips the cut.
      const std::uint64_t rounds = per_round == 0 ? 0 : model.trees().size() / per_round;
      if (r + 1 < rounds) model = model::Shrinkage::slice(model, static_cast<std::size_t>(r + 1));
    }
    model.best_iteration = r;
  }
  // The setup (metrics, views, borrowed sets) and the hook go with eval_state.
  return TrainResult{std::move(model), best_score, std::move(eval_state.history)};
}

}  // namespace tarnvelde::training
