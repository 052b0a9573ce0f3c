/*
 * Runs one training per fold and turns the held-out scores into a per-round summary, then can
 * train once more on the full matrix. A request is checked in full before any fold trains; the
 * scores are then gathered by metric, round and fold, reduced to mean and deviation, and cut at
 * the best round. The refit starts from that cut history, because its length is the round count to
 * train for. The first error ends the whole call, and no partial history is returned.
 */
#include "training/cv/cross_validation.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "objective/factory.hpp"
#include "text/cat.hpp"
#include "training/api.hpp"

namespace tarnvelde::training::cv {

namespace {

// The checks of one fold list (training or test) of fold `f`.
Status check_fold_rows(const data::DMatrix& dtrain, std::size_t f, std::string_view word,
                       std::span<const std::uint64_t> rows) {
  if (rows.empty())
    return fail(Error::invalid_parameter("folds", text::cat("fold ", f, " has no ", word, " rows")));
  const std::uint64_t n_rows = dtrain.n_rows();
  // The first out-of-range index in list order.
  for (const std::uint64_t r : rows)
    if (r >= n_rows)
      return fail(Error::invalid_parameter(
          "folds", text::cat("fold ", f, ": ", word, " row ", r, " is out of bounds for ", n_rows,
                             " rows")));
  // The selected groups themselves are discarded; the call is made for its error, whose text
  // completes the message.
  if (auto groups = dtrain.select_groups(rows); !groups)
    return fail(Error::invalid_parameter("folds",
                                         text::cat("fold ", f, ": its ", word, " rows ", groups.error())));
  return {};
}

// Looks at the whole request before any training, so a bad last fold does not waste the folds
// ahead of it. run_folds repeats none of these checks and relies on them, above all on the label
// length and the row bounds.
Status check_request(const CvSettings& s) {
  if (s.folds.empty()) return fail(Error::invalid_parameter("folds", "no folds"));
  const config::TrainingParams& params = *s.params;
  if (const config::EbmSettings* ebm = params.booster.ebm_settings();
      ebm != nullptr && ebm->ebm_early_stopping)
    return fail(Error::invalid_parameter(
        "ebm_early_stopping_rounds",
        "cross-validation averages the folds round by round, but stopping each fold's bags on its "
        "own held-out rows ends the folds' stages at different rounds; stop on the fold means with "
        "early_stopping_rounds instead"));
  if (s.target_stats_label) {
    if (!s.target_stats)
      return fail(Error::invalid_parameter("target_stats_label",
                                           "needs target_stats: it is the target the encoder is fitted on"));
    // run_folds reads this vector by dtrain row index, so a shorter one would be read past its
    // end.
    if (s.target_stats_label->size() != s.dtrain->n_rows())
      return fail(Error::dimension_mismatch("target_stats_label length (one per row)", s.dtrain->n_rows(),
                                            s.target_stats_label->size()));
  }
  if (s.init_model && s.target_stats)
    return fail(Error::invalid_parameter(
        "target_stats",
        "cannot be refitted per fold when continuing init_model, which was trained on its own "
        "encoding of those columns"));
  // The training list of a fold is checked before its test list, and folds in order, so the error
  // names the first bad fold.
  for (std::size_t f = 0; f < s.folds.size(); ++f) {
    if (auto ok = check_fold_rows(*s.dtrain, f, "training", s.folds[f].train); !ok) return ok;
    if (auto ok = check_fold_rows(*s.dtrain, f, "test", s.folds[f].test); !ok) return ok;
  }
  return {};
}

// Fits the encoder on `matrix` (with `labels` when given) and returns the
// encoded matrix and its table.
Result<data::TargetStatsFit> fit_target_stats(const CvTargetStats& ts, const data::DMatrix& matrix,
                                              std::optional<std::span<const float>> labels) {
  return data::check_finite_target_labels(ts.config, matrix, ts.columns, labels);
}

// The trainer gets references and a raw model pointer, not ownership, so the settings and the
// matrix passed in must outlive the training. Evaluation sets are left for the caller to add.
Trainer fold_trainer(const CvSettings& s, const data::DMatrix& dtrain, std::uint64_t rounds) {
  return Trainer{{}, *s.params, dtrain, rounds, std::nullopt, nullptr, s.init_model.get(), {}};
}

}  // namespace

// Must be called with a request that check_request accepted. Folds run one after another, and the
// matrices of one fold are released before the next is built.
Result<FoldScores> run_folds(const CvSettings& settings, std::size_t n_metrics) {
  FoldScores scores(n_metrics);
  const std::size_t n_folds = settings.folds.size();
  for (const Fold& fold : settings.folds) {
    auto train = settings.dtrain->select_rows(fold.train);
    if (!train) return fail(std::move(train.error()));
    auto test = settings.dtrain->select_rows(fold.test);
    if (!test) return fail(std::move(test.error()));
    // The encoder sees only this fold's training rows; the test rows then go through the table
    // fitted on them. Fitting on all rows would let held-out labels leak into the scores.
    if (settings.target_stats) {
      std::optional<std::vector<float>> labels;
      if (settings.target_stats_label) {
        labels.emplace();
        labels->reserve(fold.train.size());
        // Labels are picked in the order of fold.train, the list select_rows was given, so each
        // label is paired with its row.
        for (const std::uint64_t r : fold.train) labels->push_back((*settings.target_stats_label)[r]);
      }
      std::optional<std::span<const float>> label_view;
      if (labels) label_view = std::span<const float>(*labels);
      auto fit = fit_target_stats(*settings.target_stats, *train, label_view);
      if (!fit) return fail(std::move(fit.error()));
      auto encoded_test = fit->second.transform(*test);
      if (!encoded_test) return fail(std::move(encoded_test.error()));
      *train = std::move(fit->first);
      *test = std::move(*encoded_test);
    }

    Trainer trainer = fold_trainer(settings, *train, settings.num_boost_round);
    // The evaluation set points at this iteration's local matrix, which stays alive until the
    // training below has returned.
    trainer.evals.push_back(EvalSet{&*test, "test"});
    auto run = Trainer::train(std::move(trainer));
    if (!run) return fail(std::move(run.error()));

    const EvalHistory& history = run->history;
    const std::size_t per_round = history.per_round();
    const std::size_t rounds = history.recorded_rounds();
    // Guards both sides: a history with fewer metrics per round leaves the remaining series empty,
    // and extra ones are ignored.
    const std::size_t take = std::min(n_metrics, per_round);
    for (std::size_t m = 0; m < take; ++m) {
      std::vector<std::vector<double>>& series = scores[m];
      for (std::size_t r = 0; r < rounds; ++r) {
        // A round's list is created when the first fold reaches it. A fold that recorded fewer
        // rounds adds nothing to the later ones, so those lists may be shorter than the fold
        // count.
        if (series.size() <= r) {
          series.emplace_back();
          series.back().reserve(n_folds);
        }
        // The history is flat, round by round: with 2 metrics per round, metric 1 of round 3 sits
        // at index 3 * 2 + 1 = 7.
        series[r].push_back(history.scores[r * per_round + m]);
      }
    }
  }
  return scores;
}

CvHistory fold_summary(std::span<const metric::MetricPtr> metrics, const FoldScores& scores) {
  CvHistory history;
  history.series.reserve(metrics.size());
  for (std::size_t m = 0; m < metrics.size(); ++m) {
    CvMetricSeries series{std::string(metrics[m]->name()), {}};
    if (m < scores.size()) {
      series.rounds.reserve(scores[m].size());
      for (const std::vector<double>& values : scores[m]) {
        const double n = static_cast<double>(values.size());
        double sum = 0.0;
        for (const double v : values) sum += v;
        const double mean = sum / n;
        double squares = 0.0;
        for (const double v : values) squares += (v - mean) * (v - mean);
        series.rounds.emplace_back(mean, std::sqrt(squares / n));
      }
    }
    history.series.push_back(std::move(series));
  }
  return history;
}

// For lower-is-better means 0.50, 0.40, 0.45, 0.46 and patience 2, round 1 is best, rounds 2 and 3
// raise the counter to 2, and the scan stops; every series keeps 2 rounds. A later improvement
// beyond the stop is not looked at. Zero patience leaves the history uncut.
void cut_at_best_round(CvHistory& history, std::uint64_t rounds, bool higher_is_better) {
  if (rounds == 0 || history.series.empty() || history.series.back().rounds.empty()) return;
  const auto& means = history.series.back().rounds;
  double best = higher_is_better ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity();
  std::size_t best_round = 0;
  std::uint64_t since = 0;
  for (std::size_t r = 0; r < means.size(); ++r) {
    const double v = means[r].first;
    // The comparison is strict, so a tie counts against the patience and the earliest of equal
    // rounds wins.
    const bool better = higher_is_better ? v > best : v < best;  // NaN is never better
    if (better) {
      best = v;
      best_round = r;
      since = 0;
    } else if (++since >= rounds) {
      break;
    }
  }
  // The last metric alone picks the round, but all series are cut there, which keeps their lengths
  // equal.
  for (CvMetricSeries& s : history.series)
    if (s.rounds.size() > best_round + 1) s.rounds.resize(best_round + 1);
}

Result<CvHistory> cross_validate(const CvSettings& settings) {
  if (auto ok = check_request(settings); !ok) return fail(std::move(ok.error()));
  const config::TrainingParams& params = *settings.params;
  auto objective = objective::build_objective_from_params(params, settings.dtrain->n_targets());
  if (!objective) return fail(std::move(objective.error()));
  auto metrics = metric::build_metrics(params.eval_metric, **objective);
  if (!metrics) return fail(std::move(metrics.error()));
  // The direction comes from the last metric, the same one whose means cut_at_best_round reads.
  // Without metrics the value is unused, as there is no series to cut.
  const bool higher_is_better = !metrics->empty() && metrics->back()->higher_is_better();

  auto scores = run_folds(settings, metrics->size());
  if (!scores) return fail(std::move(scores.error()));
  CvHistory history = fold_summary(*metrics, *scores);
  cut_at_best_round(history, settings.early_stopping_rounds, higher_is_better);
  return history;
}

Result<CvRefitResult> cv_refit(const CvSettings& settings) {
  auto history = cross_validate(settings);
  if (!history) return fail(std::move(history.error()));
  // The series were cut to a common length, so the first one gives the round count. Without early
  // stopping it is every round recorded.
  const std::uint64_t rounds =
      history->series.empty() ? 0 : history->series.front().rounds.size();

  std::optional<data::DMatrix> encoded;
  std::optional<data::FittedTargetStats> fitted;
  // Unlike in the folds, the encoder is now fitted on every row, and its table is returned with
  // the result so that new data can be encoded the same way.
  if (settings.target_stats) {
    std::optional<std::span<const float>> labels;
    if (settings.target_stats_label) labels = std::span<const float>(*settings.target_stats_label);
    auto fit = fit_target_stats(*settings.target_stats, *settings.dtrain, labels);
    if (!fit) return fail(std::move(fit.error()));
    encoded.emplace(std::move(fit->first));
    fitted.emplace(std::move(fit->second));
  }
  // When encoded, the trainer refers to the local matrix, which therefore has to live until
  // training returns.
  const data::DMatrix& dtrain = encoded ? *encoded : *settings.dtrain;

  std::uint64_t calls = 0;
  // The callback returns true from call number `rounds` on: with 3 rounds the results are false,
  // false, true. The count is held by reference and must outlive the training. With 0 rounds the
  // trainer is given a limit of 0, since a callback that fires after a round would come too late.
  Trainer trainer = Trainer::on_round(fold_trainer(settings, dtrain, rounds == 0 ? 0 : settings.num_boost_round),
                                      [&calls, rounds](std::span<const double>, std::uint64_t,
                                               const EvalHistory*) { return ++calls >= rounds; });
  auto run = Trainer::train(std::move(trainer));
  if (!run) return fail(std::move(run.error()));
  return CvRefitResult{std::move(*run), std::move(*history), std::move(fitted), rounds};
}

}  // namespace tarnvelde::training::cv
