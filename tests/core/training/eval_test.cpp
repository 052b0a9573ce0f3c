/*
 * Checks evaluation during training, from the choice of metrics to the finished result.
 * setup_evaluation turns a run's parameters, objective and sets into an EvalSetup, which
 * EvalState::create takes over together with the round hook, the patience and the first round.
 * after_round then appends scores to the history, updates the best round and answers whether to
 * stop, and finish_training moves the outcome into a TrainResult. Scripted metrics return preset
 * scores, so that stopping rounds can be worked out by hand. Round numbers are global: a continued
 * run starts at its first_round, not at 0.
 */
#include "training/eval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "metric/kind.hpp"
#include "metric/metric.hpp"
#include "model/model.hpp"
#include "model/shrinkage.hpp"
#include "objective/choice.hpp"
#include "objective/factory.hpp"
#include "support/matrices.hpp"
#include "support/test_support.hpp"
#include "tree/regtree.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::training {
namespace {

using metric::MetricId;
using metric::MetricKind;
using objective::ObjectiveId;
using objective::ObjectiveSpec;

using ::tarnvelde::testing::kNaN64;

// `n_targets` is the number of label columns the objective is built for. A test with multi-target
// labels must pass the same count here and to labelled().
objective::ObjectivePtr make_objective(const ObjectiveSpec& spec, std::size_t n_targets = 1) {
  objective::ObjectiveSettings settings;
  settings.n_targets = n_targets;
  auto obj = objective::build_objective(spec, settings);
  EXPECT_TRUE(obj.has_value()) << testing::error_text(obj);
  return std::move(*obj);
}

// A one-column matrix of `n_rows` rows; labels (n_rows x n_targets) when given.
data::DMatrix labelled(std::size_t n_rows, std::vector<float> labels, std::size_t n_targets = 1) {
  data::DMatrix m = testing::dense_matrix(std::vector<float>(n_rows, 1.0f), 1, std::nanf(""));
  // An empty list leaves the matrix without labels, which is how the error cases make a set whose
  // labels are missing.
  if (labels.empty()) return m;
  auto r = data::DMatrix::set_labels(std::move(m), labels, n_targets);
  EXPECT_TRUE(r.has_value()) << testing::error_text(r);
  return std::move(*r);
}

// The pieces of a run that setup_evaluation reads.
struct EvalRun {
  config::TrainingParams params;
  // Defaults that give a valid run: two labelled rows, squared error and no evaluation sets. Tests
  // overwrite just the pieces they are about.
  data::DMatrix dtrain = labelled(2, {0.0f, 1.0f});
  objective::ObjectivePtr objective = make_objective(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0));
  std::vector<EvalSet> evals;
  metric::MetricPtr custom;

  // The custom metric is moved into the context, so it serves a single call; a second setup() on
  // the same run would go without it.
  Result<EvalSetup> setup() {
    TrainContext ctx{.params = params,
                     .dtrain = dtrain,
                     .info = dtrain.info_view(),
                     .objective = objective,
                     .evals = evals,
                     .custom_metric = std::move(custom)};
    return setup_evaluation(ctx);
  }
};

// A custom metric that hands out scripted scores, one per call, and records
// the predictions it was given.
struct Script {
  std::vector<double> scores;
  // Index of the next score to hand out; shared by every metric built on this script.
  std::size_t next = 0;
  // One copy per call, since the span passed to the metric need not outlive that call.
  std::vector<std::vector<float>> seen;
};

// The metric's function holds the script by shared pointer, so a test can read `seen` after the
// metric has been moved away. Once the scores run out it returns 0.0, still recording the
// predictions.
metric::MetricPtr scripted(std::string name, bool maximize, std::shared_ptr<Script> script) {
  return std::make_unique<metric::CustomMetric>(
      std::move(name),
      [script](std::span<const float> p, std::span<const float>, metric::Weights) {
        script->seen.emplace_back(p.begin(), p.end());
        return script->next < script->scores.size() ? script->scores[script->next++] : 0.0;
      },
      maximize);
}

TEST(TrainingEvalSetup, MetricsComeInOrderWithTheCustomLastAndTheNamesFillTheHistory) {
  EvalRun run;
  // Neither alphabetical nor the default: mae before rmse shows that the order of the list is
  // kept.
  run.params.eval_metric = {MetricKind::plain(MetricId::Mae), MetricKind::plain(MetricId::Rmse)};
  data::DMatrix a = labelled(2, {0.0f, 0.0f});
  data::DMatrix b = labelled(2, {0.0f, 0.0f});
  run.evals = {{&a, "a"}, {&b, "b"}};
  run.custom = scripted("mine", false, std::make_shared<Script>());
  auto setup = run.setup();
  ASSERT_TRUE(setup.has_value()) << testing::error_text(setup);
  ASSERT_EQ(setup->metrics.size(), 3u);
  EXPECT_EQ(setup->metrics[2]->name(), "mine");
  EXPECT_EQ(run.custom, nullptr) << "the custom metric is taken over";

  // No hook, patience 0 and first round 7. Patience 0 turns early stopping off, and the first
  // round is stored in the history even before a round has run.
  EvalState state = EvalState::create({}, std::move(*setup), 0, 7);
  EXPECT_EQ(state.history.eval_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(state.history.metric_names, (std::vector<std::string>{"mae", "rmse", "mine"}));
  EXPECT_EQ(state.history.first_round, 7u);
  EXPECT_TRUE(state.history.scores.empty());
  EXPECT_EQ(state.mode, StopMode::Off);
}

TEST(TrainingEvalSetup, DefaultMetricServesAnEmptyList) {
  EvalRun run;
  data::DMatrix a = labelled(2, {0.0f, 1.0f});
  // eval_metric stays empty, so the metric must come from the objective: squared error gives rmse.
  run.evals = {{&a, "a"}};
  auto setup = run.setup();
  ASSERT_TRUE(setup.has_value()) << testing::error_text(setup);
  ASSERT_EQ(setup->metrics.size(), 1u);
  EXPECT_EQ(setup->metrics[0]->name(), "rmse");
}

TEST(TrainingEvalSetup, Errors) {
  struct Case {
    const char* what;
    ObjectiveSpec objective;
    // Label columns of the training set; the objective is built for the same number.
    std::size_t train_targets;
    std::vector<MetricKind> metrics;
    bool custom;
    // Evaluation sets: labels (empty: none) and their label columns.
    std::vector<std::pair<std::vector<float>, std::size_t>> sets;
    std::string error;
  };
  // Each case fails in one expected way. The first two have no evaluation sets, so metrics are
  // checked even when nothing would be scored. "labels before widths" breaks two rules at once,
  // missing labels and a one-prediction metric on 3 outputs, and pins which is reported. In the
  // last case 3 outputs cannot be shared evenly between 2 label columns.
  const std::vector<Case> cases = {
      {"build error as is", ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), 1, {MetricKind::plain(MetricId::Mlogloss)},
       false, {}, "invalid parameter `eval_metric`: `mlogloss` scores one probability per class and needs a "
                  "multiclass model, got 1 output(s)"},
      {"multi-target without evaluation sets", ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), 2,
       {MetricKind::plain(MetricId::Rmse), MetricKind::ranking(MetricId::Ndcg, 0)}, false, {},
       "invalid parameter `eval_metric`: metric `ndcg` does not support multi-target labels"},
      {"missing labels name the set", ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), 1,
       {MetricKind::plain(MetricId::Rmse)}, false, {{{0.0f, 1.0f}, 1}, {{}, 1}},
       "invalid labels in dataset `second`: missing; metric `rmse` needs labels"},
      {"labels before widths", ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3), 1,
       {MetricKind::plain(MetricId::Rmse)}, false, {{{}, 1}},
       "invalid labels in dataset `first`: missing; metric `rmse` needs labels"},
      {"prediction width", ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3), 1,
       {MetricKind::plain(MetricId::Mlogloss), MetricKind::plain(MetricId::Rmse)}, false, {{{0.0f, 2.0f}, 1}},
       "invalid parameter `eval_metric`: metric `rmse` reads 1 prediction(s) per row of dataset `first`, but the "
       "model has 3 outputs"},
      {"whole outputs per label column", ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3), 1,
       {MetricKind::plain(MetricId::Mlogloss)}, true, {{{0.0f, 1.0f, 2.0f, 1.0f}, 2}},
       "invalid parameter `eval_metric`: metric `c` needs a whole number of the model's 3 outputs per label column "
       "of dataset `first` (2 columns)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EvalRun run;
    run.params.eval_metric = c.metrics;
    // Two rows times the number of label columns.
    std::vector<float> train_labels(2 * c.train_targets, 1.0f);
    run.dtrain = labelled(2, train_labels, c.train_targets);
    run.objective = make_objective(c.objective, c.train_targets);
    // The matrices are all built before their addresses are taken in the next loop. Taking
    // &mats[i] while the vector still grows would leave pointers to moved elements.
    std::vector<data::DMatrix> mats;
    for (const auto& [labels, cols] : c.sets) mats.push_back(labelled(2, labels, cols));
    const char* names[] = {"first", "second"};
    for (std::size_t i = 0; i < mats.size(); ++i) run.evals.push_back({&mats[i], names[i]});
    if (c.custom) run.custom = scripted("c", false, std::make_shared<Script>());
    auto setup = run.setup();
    EXPECT_EQ(testing::error_text(setup), c.error);
  }
}

// One evaluation set of two rows with `metrics` scripted metrics. Every
// metric reads its scores from the same script.
struct ScriptedRun {
  // Shared with the metric inside `state`, so run_all can read the number of scores.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // A member and not a local of the constructor: its address goes into run.evals and must stay
  // valid while later rounds are scored.
  data::DMatrix set = labelled(2, {0.0f, 1.0f});
  EvalState state;

  ScriptedRun(std::vector<double> scores, bool maximize, std::uint64_t patience, std::uint64_t first_round,
              RoundHook hook = {}) {
    script->scores = std::move(scores);
    EvalRun run;
    // Rmse is there to get a valid setup for one set; its place in the list is then taken by the
    // scripted metric.
    run.params.eval_metric = {MetricKind::plain(MetricId::Rmse)};
    run.evals = {{&set, "valid"}};
    auto setup = run.setup();
    EXPECT_TRUE(setup.has_value()) << testing::error_text(setup);
    // The scripted metric replaces rmse, so the scores are fully scripted.
    setup->metrics.assign(1, std::shared_ptr<const metric::Metric>(scripted("s", maximize, script)));
    state = EvalState::create(std::move(hook), std::move(*setup), patience, first_round);
  }

  // Runs rounds until a stop; returns the index of the round that stopped, or
  // none when every scripted score was used.
  std::optional<std::uint64_t> run_all() {
    // One vector for the one set, with one margin per row. The values do not affect the scores,
    // which come from the script.
    const std::vector<std::vector<float>> margins{{0.0f, 1.0f}};
    const std::uint64_t first = state.history.first_round;
    // One set and one metric use one score per round, so this bound ends the run before the script
    // falls back to 0.0.
    for (std::uint64_t t = first; t < first + script->scores.size(); ++t) {
      if (state.after_round(t, margins)) return t;
    }
    return std::nullopt;
  }
};

TEST(TrainingEvalEarlyStopping, StrictImprovementOnly) {
  struct Case {
    const char* what;
    std::vector<double> scores;
    bool maximize;
    std::uint64_t patience;
    std::optional<std::uint64_t> stop;  // round (from 0) that stops
    std::uint64_t best_round;
    double best_score;
  };
  // Trace of the first case: round 0 sets the best to 5 and round 1 to 4. Rounds 2, 3 and 4 only
  // tie, which makes three rounds without improvement, so round 4 stops and the final 1 is not
  // read. In "NaN first" the NaN of round 0 leaves the starting value in place, the 3 of round 1
  // beats it, and rounds 2 and 3 use up the patience of 2.
  const std::vector<Case> cases = {
      {"three ties after an improvement", {5, 4, 4, 4, 4, 1}, false, 3, 4, 1, 4},
      {"a tie does not reset, a better score does", {5, 5, 4, 4, 4, 4}, false, 3, 5, 2, 4},
      {"NaN never improves", {5, kNaN64, kNaN64, kNaN64}, false, 3, 3, 0, 5},
      {"NaN first: the first real score improves", {kNaN64, 3, kNaN64, 3}, false, 2, 3, 1, 3},
      {"maximise", {1, 2, 2, 1, 3, 3}, true, 2, 3, 1, 2},
      {"maximise keeps improving", {1, 2, 3, 4}, true, 1, std::nullopt, 3, 4},
      {"patience one", {2, 3}, false, 1, 1, 0, 2},
      {"minimise: -inf is the best", {1, -std::numeric_limits<double>::infinity(), -1}, false, 1, 2, 1,
       -std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRun run(c.scores, c.maximize, c.patience, 0);
    EXPECT_EQ(run.run_all(), c.stop);
    EXPECT_EQ(run.state.best_round, c.best_round);
    EXPECT_EQ(run.state.best_score, c.best_score);
    // Stop rounds count from 0, so a stop at round 4 leaves five recorded rounds. A run without a
    // stop records one score for each in the script.
    const std::size_t rounds = c.stop ? *c.stop + 1 : c.scores.size();
    ASSERT_EQ(run.state.history.scores.size(), rounds);

    model::BoostedModel model(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), 0.0);
    TrainResult result = finish_training(std::move(run.state), std::move(model));
    // The best score is reported whether or not the run was stopped early, as "maximise keeps
    // improving" shows.
    ASSERT_TRUE(result.best_score.has_value());
    EXPECT_EQ(*result.best_score, c.best_score);
    EXPECT_EQ(result.model.best_iteration, c.best_round);
    EXPECT_EQ(result.history.scores.size(), rounds);
  }
}

TEST(TrainingEvalEarlyStopping, DirectionFollowsTheLastMetric) {
  const ObjectiveSpec logistic = ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0);
  struct Case {
    std::vector<MetricKind> metrics;
    std::uint64_t patience;
    StopMode mode;
    double best;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Swapping rmse and auc flips the direction, so the last metric decides and not the first. The
  // best score starts at the worst possible value, -inf when maximising and inf when minimising,
  // so that a first finite score counts as an improvement.
  const std::vector<Case> cases = {
      {{MetricKind::plain(MetricId::Rmse), MetricKind::plain(MetricId::Auc)}, 2, StopMode::Maximize, -inf},
      {{MetricKind::plain(MetricId::Auc), MetricKind::plain(MetricId::Rmse)}, 2, StopMode::Minimize, inf},
      {{MetricKind::plain(MetricId::Auc)}, 0, StopMode::Off, 0.0},
  };
  for (const Case& c : cases) {
    EvalRun run;
    run.params.eval_metric = c.metrics;
    // The labels are 0 and 1 and auc is a ranking of binary outcomes, hence a binary objective
    // instead of the default.
    run.objective = make_objective(logistic);
    data::DMatrix set = labelled(2, {0.0f, 1.0f});
    run.evals = {{&set, "valid"}};
    auto setup = run.setup();
    ASSERT_TRUE(setup.has_value()) << testing::error_text(setup);
    EvalState state = EvalState::create({}, std::move(*setup), c.patience, 3);
    EXPECT_EQ(state.mode, c.mode);
    // With stopping off the best score carries no meaning and is left unchecked.
    if (c.mode != StopMode::Off) EXPECT_EQ(state.best_score, c.best);
    // The best round starts at the first round of the run, here 3, not at 0.
    EXPECT_EQ(state.best_round, 3u);
  }
}

TEST(TrainingEvalRounds, HistoryIsSetMajorAndMetricsReadTransformedCopies) {
  // binary:logistic transforms margins for evaluation: the metrics must see
  // transformed values, the caller's margins must stay as they were.
  EvalRun run;
  run.params.eval_metric = {MetricKind::plain(MetricId::Rmse)};
  run.objective = make_objective(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0));
  data::DMatrix a = labelled(2, {0.0f, 1.0f});
  data::DMatrix b = labelled(2, {1.0f, 1.0f});
  run.evals = {{&a, "a"}, {&b, "b"}};
  auto script = std::make_shared<Script>();
  // The custom metric is called once per set and round: 11 and 12 go to sets a and b in the first
  // round, 13 and 14 in the second.
  script->scores = {11, 12, 13, 14};
  run.custom = scripted("c", false, script);
  auto setup = run.setup();
  ASSERT_TRUE(setup.has_value()) << testing::error_text(setup);

  struct Call {
    std::vector<double> scores;
    std::uint64_t round;
    // Kept as a pointer to check which history the hook is given, not just what it contains.
    const EvalHistory* history;
  };
  std::vector<Call> calls;
  EvalState state = EvalState::create(
      [&calls](std::span<const double> s, std::uint64_t round, const EvalHistory* h) {
        // The scores are copied out of the span, as the test compares them after the hook has
        // returned.
        calls.push_back({std::vector<double>(s.begin(), s.end()), round, h});
        return false;
      },
      std::move(*setup), 0, 10);

  // One vector of margins per evaluation set, in the order of run.evals.
  std::vector<std::vector<float>> margins{{-1.0f, 2.0f}, {0.5f, 0.0f}};
  const std::vector<std::vector<float>> before = margins;
  EXPECT_FALSE(state.after_round(10, margins));
  EXPECT_EQ(margins, before);

  ASSERT_EQ(script->seen.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    std::vector<float> expected = margins[i];
    run.objective->eval_transform(expected);
    // Guards the next check: if the transform changed nothing, a metric that read raw margins
    // would pass as well.
    EXPECT_NE(expected, margins[i]);
    EXPECT_EQ(script->seen[i], expected);
  }

  // (a, rmse), (a, c), (b, rmse), (b, c).
  const std::vector<double>& h = state.history.scores;
  // 2 sets x 2 metrics per round. The custom metric is last within each set, so its scores sit at
  // positions 1 and 3.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[1], 11.0);
  EXPECT_EQ(h[3], 12.0);
  auto pa = script->seen[0];
  // Rmse by hand against labels 0 and 1. Margins -1 and 2 become probabilities of about 0.269 and
  // 0.881, which gives roughly 0.208; raw margins would give 1.0.
  const double rmse_a = std::sqrt((double(pa[0]) * pa[0] + (double(pa[1]) - 1.0) * (pa[1] - 1.0)) / 2.0);
  EXPECT_NEAR(h[0], rmse_a, 1e-6);
  EXPECT_NE(h[0], h[2]);

  // In a first round the hook's scores equal the whole history. The second round below tells the
  // two apart: the hook then gets the new four, while the history has grown to eight.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].scores, h);
  EXPECT_EQ(calls[0].round, 10u);
  // The address must be that of the state's own history, not of a copy.
  EXPECT_EQ(calls[0].history, &state.history);

  EXPECT_FALSE(state.after_round(11, margins));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].round, 11u);
  ASSERT_EQ(state.history.scores.size(), 8u);
  // The second round fills positions 4 to 7, with the custom scores at 5 and 7.
  EXPECT_EQ(calls[1].scores, std::vector<double>(state.history.scores.begin() + 4, state.history.scores.end()));
  EXPECT_EQ(state.history.scores[5], 13.0);
  EXPECT_EQ(state.history.scores[7], 14.0);
}

// The copy-and-transform of a large set runs in pieces of whole rows on
// the pool for the row-wise transforms; every value must be what one call
// over the whole copy gives it, at any worker count, with short last rows.
TEST(TrainingEvalRounds, TransformedCopyMatchesOneCallOverTheWholeSet) {
  const struct {
    const char* name;
    ObjectiveSpec spec;
    bool by_rows;
  } cases[] = {
      {"binary:logistic", ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0), true},
      {"binary:hinge", ObjectiveSpec::plain(ObjectiveId::BinaryHinge), true},
      {"count:poisson", ObjectiveSpec::plain(ObjectiveId::CountPoisson), true},
      {"multi:softprob, 3 classes", ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3), true},
      {"reg:squarederror", ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const objective::ObjectivePtr obj = make_objective(c.spec);
    // Squared error is the one case here that is not marked as row-wise, so both answers of this
    // flag are covered.
    EXPECT_EQ(obj->eval_transform_by_rows(), c.by_rows);
    const std::size_t width = obj->n_outputs();
    // Past the parallel threshold, and not a whole number of pieces.
    std::vector<float> margins(width * 40'001);
    // A repeating ramp from -6.5 to about 6.45, which covers both signs. Its period of 997 is no
    // multiple of 3, so with three classes the columns do not keep getting the same values.
    for (std::size_t i = 0; i < margins.size(); ++i) margins[i] = static_cast<float>(i % 997) * 0.013f - 6.5f;
    std::vector<float> expected = margins;
    // The reference is a single call over the whole buffer, made outside the pool helper.
    obj->eval_transform(expected);
    const std::vector<float> got = testing::expect_same_at_1_and_8([&] {
      std::vector<float> out;
      transformed_copy(*obj, margins, out);
      return out;
    });
    // Bytes are compared, not floats, so the results must agree bit for bit, down to the sign of a
    // zero.
    EXPECT_EQ(testing::bytes_of(got), testing::bytes_of(expected));
  }
}

TEST(TrainingEvalRounds, HookRunsAfterAStopAndCanStopItself) {
  // Early stopping fires at round 1; the hook still sees that round.
  std::vector<std::uint64_t> rounds;
  ScriptedRun stopped({1, 2}, false, 1, 0, [&rounds](std::span<const double> s, std::uint64_t r, const EvalHistory*) {
    EXPECT_EQ(s.size(), 1u);
    rounds.push_back(r);
    return false;
  });
  // Score 2 is worse than 1 and patience is 1, so round 1 stops. The hook's false for that round
  // does not cancel the stop.
  EXPECT_EQ(stopped.run_all(), 1u);
  EXPECT_EQ(rounds, (std::vector<std::uint64_t>{0, 1}));

  // A hook answering true stops a run without early stopping.
  ScriptedRun by_hook({1, 2, 3}, false, 0, 4, [](std::span<const double>, std::uint64_t r, const EvalHistory*) {
    return r == 5;
  });
  // Three scores from round 4 on would allow rounds 4, 5 and 6; the hook's true ends the run at 5
  // although patience 0 has early stopping off.
  EXPECT_EQ(by_hook.run_all(), 5u);

  // Without evaluation sets: no scores, no history, the round as given.
  EvalRun run;
  auto setup = run.setup();
  ASSERT_TRUE(setup.has_value());
  std::vector<std::uint64_t> seen;
  // The hook is still called when there is nothing to score. It gets an empty span and a null
  // history, so a hook must test the pointer before using it.
  EvalState bare = EvalState::create(
      [&seen](std::span<const double> s, std::uint64_t r, const EvalHistory* h) {
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(h, nullptr);
        seen.push_back(r);
        return r == 8;
      },
      std::move(*setup), 3, 7);
  // Without sets the state drops the setup, and after_round accepts an empty list of margins.
  EXPECT_FALSE(bare.setup.has_value());
  EXPECT_FALSE(bare.after_round(7, {}));
  EXPECT_TRUE(bare.after_round(8, {}));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{7, 8}));
  EXPECT_TRUE(bare.history.scores.empty());
  EXPECT_TRUE(bare.history.eval_names.empty());

  // With early stopping but nothing recorded there is no best score.
  TrainResult result =
      finish_training(std::move(bare), model::BoostedModel(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), 0.0));
  // Patience was 3, yet no score was recorded. The result leaves both best fields empty instead of
  // exposing the starting value as a score.
  EXPECT_FALSE(result.best_score.has_value());
  EXPECT_FALSE(result.model.best_iteration.has_value());
}

// A model of `rounds` single-leaf rounds, shrunk by 0.5 every round after the
// first when `shrunk`.
model::BoostedModel rounds_model(std::size_t rounds, bool shrunk) {
  model::BoostedModel m(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), 0.0);
  m.base_score = {0.5f};
  m.n_features = 1;
  // Leaf values 1, 2, 3 and so on make the rounds distinguishable.
  for (std::size_t r = 0; r < rounds; ++r) m.push_tree(tree::RegTree::single_leaf(static_cast<float>(r + 1)), 1.0f);
  if (shrunk) {
    // One factor per round, with 1.0 for the first. For three rounds that is {1.0, 0.5, 0.5}.
    std::vector<double> factors(rounds, 0.5);
    factors[0] = 1.0;
    m.shrinkage = model::Shrinkage{factors, {0.5f}};
    // Tree weights and base score are folded from the factors, so the three agree when the
    // finishing test calls validate().
    const auto folded = m.shrinkage->effective_weights(rounds, 1);
    m.tree_weights = folded.weights;
    m.base_score = folded.intercepts;
  }
  return m;
}

TEST(TrainingEvalFinish, SlicesShrunkModelsAndSetsBestIteration) {
  struct Case {
    const char* what;
    bool shrunk;
    std::vector<double> scores;  // one per round, minimised, patience 2
    std::uint64_t first_round;
    std::uint64_t best;
    std::size_t trees;
  };
  // Scores 3, 2, 2, 2 with patience 2 have their best at the second round and stop at the fourth.
  // A shrunk model is then cut to rounds 0 and 1, two trees, while an unshrunk one keeps its four
  // and just records the best round. When continued from round 2, the same scores put the best at
  // global round 3, and rounds 0 to 3 leave four trees.
  const std::vector<Case> cases = {
      {"shrunk keeps best + 1 rounds", true, {3, 2, 2, 2}, 0, 1, 2},
      {"shrunk best at the end keeps all", true, {3, 2, 1}, 0, 2, 3},
      {"unshrunk keeps every tree", false, {3, 2, 2, 2}, 0, 1, 4},
      {"continued rounds are global", true, {3, 2, 2, 2}, 2, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRun run(c.scores, false, 2, c.first_round);
    run.run_all();
    // The model also holds the rounds from before this run: 2 earlier + 4 recorded = 6 in the
    // continued case.
    const std::size_t model_rounds = c.first_round + run.state.history.scores.size();
    model::BoostedModel m = rounds_model(model_rounds, c.shrunk);
    // `m` is passed without a move because the comparison below slices the same full model.
    TrainResult result = finish_training(std::move(run.state), m);
    // `best` is a global round, while the scores are indexed from the start of this run.
    EXPECT_EQ(result.best_score, std::optional<double>(c.scores[c.best - c.first_round]));
    EXPECT_EQ(result.model.best_iteration, std::optional<std::uint64_t>(c.best));
    EXPECT_EQ(result.model.trees().size(), c.trees);
    // Weights and base score are compared as well as the factors: dropping trees is not enough,
    // the folded values must fit the shortened model.
    if (c.shrunk && c.trees < model_rounds) {
      const model::BoostedModel expected = model::Shrinkage::slice(m, c.trees);
      EXPECT_EQ(result.model.shrinkage, expected.shrinkage);
      EXPECT_EQ(result.model.tree_weights, expected.tree_weights);
      EXPECT_EQ(result.model.base_score, expected.base_score);
      EXPECT_EQ(result.model.shrinkage->factors.size(), c.trees);
    }
    // The shrunk model must also be consistent when nothing was cut.
    if (c.shrunk) {
      EXPECT_TRUE(result.model.validate().has_value()) << testing::error_text(result.model.validate());
    }
  }
}

TEST(TrainingEvalFinish, WithoutEarlyStoppingNothingIsSet) {
  // Patience 0 turns stopping off. The lowest score is in the middle, so keeping all three shrunk
  // trees shows that no cut to the best round takes place.
  ScriptedRun run({3, 1, 2}, false, 0, 0);
  EXPECT_EQ(run.run_all(), std::nullopt);
  TrainResult result = finish_training(std::move(run.state), rounds_model(3, true));
  EXPECT_FALSE(result.best_score.has_value());
  EXPECT_FALSE(result.model.best_iteration.has_value());
  EXPECT_EQ(result.model.trees().size(), 3u);
  // The history still reaches the result in full, with its names, when early stopping is off.
  EXPECT_EQ(result.history.scores, (std::vector<double>{3, 1, 2}));
  EXPECT_EQ(result.history.eval_names, (std::vector<std::string>{"valid"}));
}

}  // namespace
}  // namespace tarnvelde::training
