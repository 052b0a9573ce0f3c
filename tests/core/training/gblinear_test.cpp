/*
 * Tests train_gblinear, which fits a linear model by one bias step and then one step per feature
 * in each round. Hand-computed cases pin down the step formulas, the soft threshold and the
 * skipping of features; later tests cover zero rounds, refused settings, the round hook, continued
 * training, storage formats and worker counts. Each test builds a labelled matrix, adjusts the
 * fields of a Train, then passes a fresh or continued model through run, fit or fit_fresh. Many
 * float comparisons are exact, so a change in rounding or in the order of steps can fail a test
 * even if the model is as good.
 */
#include "training/gblinear.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/rows.hpp"
#include "model/model.hpp"
#include "objective/choice.hpp"
#include "objective/custom.hpp"
#include "objective/factory.hpp"
#include "support/matrices.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::training::gblinear_test {
namespace {

using objective::GradientPair;
using objective::ObjectiveId;
using objective::ObjectiveSpec;

using ::tarnvelde::testing::kNaN;

ObjectiveSpec squared_spec() { return ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0); }

objective::ObjectivePtr make_objective(const ObjectiveSpec& spec) {
  auto obj = objective::build_objective(spec, objective::ObjectiveSettings{});
  EXPECT_TRUE(obj.has_value()) << testing::error_text(obj);
  return std::move(*obj);
}

// Takes the matrix by value and returns the labelled one, so a caller can build it inline or move
// an existing one in.
data::DMatrix with_labels(data::DMatrix m, const std::vector<float>& labels) {
  auto r = data::DMatrix::set_labels(std::move(m), labels, 1);
  EXPECT_TRUE(r.has_value()) << testing::error_text(r);
  return std::move(*r);
}

// Sets only the booster, the step size and the two penalties; the other parameters keep their
// defaults.
config::TrainingParams linear_params(double eta, double lambda, double alpha) {
  config::TrainingParams p;
  p.booster = config::Booster::gblinear();
  p.eta = eta;
  p.lambda = lambda;
  p.alpha = alpha;
  return p;
}

// A fresh model with zero intercepts for `dtrain`.
model::BoostedModel fresh_model(const config::TrainingParams& params, const objective::Objective& obj,
                                const data::DMatrix& dtrain) {
  // One zero intercept per output makes the first gradients those at margin 0. Expected values
  // such as the bias of 1.5 in BiasStep rest on that.
  return model::BoostedModel::for_training(params, obj, 1, dtrain.n_cols(),
                                           std::vector<float>(obj.n_outputs(), 0.0f));
}

// Holds the arguments of one training call, by default squared error with eta 0.5, no penalties,
// no evaluation sets and no early stopping. Set params and objective before building a model:
// fresh_model reads both, and run passes the same two to the trainer. The instance can be reused,
// since run moves only the model it was given.
struct Train {
  config::TrainingParams params = linear_params(0.5, 0.0, 0.0);
  objective::ObjectivePtr objective = make_objective(squared_spec());
  std::vector<EvalSet> evals;
  std::optional<std::uint64_t> early_stopping_rounds;
  RoundHook hook;

  Result<TrainResult> run(const data::DMatrix& dtrain, model::BoostedModel model, std::uint64_t rounds) {
    return train_gblinear(params, dtrain, evals, early_stopping_rounds, rounds, hook, *objective, std::move(model));
  }
  // For tests that expect success and need only the linear part. An ASSERT macro cannot be used in
  // a function that returns a value, so a failure is recorded with EXPECT and an empty model is
  // returned instead of reading an absent result.
  model::LinearModel fit(const data::DMatrix& dtrain, model::BoostedModel model, std::uint64_t rounds) {
    auto r = run(dtrain, std::move(model), rounds);
    EXPECT_TRUE(r.has_value()) << testing::error_text(r);
    if (!r || !r->model.linear) return {};
    return *r->model.linear;
  }
  model::LinearModel fit_fresh(const data::DMatrix& dtrain, std::uint64_t rounds) {
    return fit(dtrain, fresh_model(params, *objective, dtrain), rounds);
  }
};

TEST(GblinearSteps, NewtonStepWithoutPenalties) {
  // With lambda = alpha = 0 and eta = 1 a feature step is -Sg / Sh. The
  // labels sum to zero so the bias step before it is zero.
  const std::vector<float> x{1.0f, 2.0f, 3.0f, 4.0f};
  // Negating the labels negates the gradients and keeps the hessians, so the weight must come out
  // mirrored.
  for (const float sign : {1.0f, -1.0f}) {
    SCOPED_TRACE(sign);
    const std::vector<float> labels{sign * 1.0f, sign * -1.0f, sign * 2.0f, sign * -2.0f};
    data::DMatrix d = with_labels(testing::dense_matrix(x, 1, kNaN), labels);
    Train t;
    t.params = linear_params(1.0, 0.0, 0.0);

    // The sums from the objective's own gradients at the zero margins.
    std::vector<GradientPair> g(4);
    // The bias step is zero, so the margins are still zero when the feature step is taken and
    // these gradients are the ones the trainer sees.
    t.objective->gradient_info(std::vector<float>(4, 0.0f), d.info_view(), g);
    double sum_g = 0.0, sg = 0.0, sh = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
      sum_g += g[i].grad;
      sg += double(g[i].grad) * double(x[i]);
      sh += (double(g[i].hess) * double(x[i])) * double(x[i]);
    }
    // Guards the premise: with a non-zero sum the bias would move first and shift the margins, and
    // sg would no longer match the trainer's sum.
    ASSERT_EQ(sum_g, 0.0);

    const model::LinearModel m = t.fit_fresh(d, 1);
    ASSERT_EQ(m.weights.size(), 1u);
    // For sign 1 the gradients are -1, 1, -2 and 2, so sg = -1 + 2 - 6 + 8 = 3 and sh = 1 + 4 + 9
    // + 16 = 30, which gives -0.1.
    EXPECT_EQ(m.weights[0], static_cast<float>(-sg / sh));
    EXPECT_EQ(m.weights[0], sign * -0.1f);
    EXPECT_EQ(m.bias, std::vector<float>{0.0f});
  }
}

TEST(GblinearSteps, BiasStep) {
  // One feature of zeros: only the bias moves, by -G / H x eta per round.
  struct Case {
    const char* what;
    std::vector<float> row_weights;  // empty: none
    double eta;
    std::uint64_t rounds;
    float bias;
  };
  // The first round adds 12 / 4 x 0.5 = 1.5. At margins of 1.5 the gradient sum is 6 - 12 = -6, so
  // the second adds 6 / 4 x 0.5 = 0.75. In the last case the row weights shrink the hessian sum to
  // 4e-6, and the bias stays at 0 although -G / H alone would be 3.
  const std::vector<Case> cases = {
      {"one round", {}, 0.5, 1, 1.5f},    // G = -12, H = 4
      {"two rounds", {}, 0.5, 2, 2.25f},  // then G = -6
      {"hessian below 1e-5", {1e-6f, 1e-6f, 1e-6f, 1e-6f}, 1.0, 3, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    data::DMatrix d = with_labels(testing::dense_matrix({0.0f, 0.0f, 0.0f, 0.0f}, 1, kNaN), {1.0f, 2.0f, 3.0f, 6.0f});
    if (!c.row_weights.empty()) d = std::move(*data::DMatrix::set_weights(std::move(d), c.row_weights));
    Train t;
    t.params = linear_params(c.eta, 0.0, 0.0);
    const model::LinearModel m = t.fit_fresh(d, c.rounds);
    EXPECT_EQ(m.bias, std::vector<float>{c.bias});
    EXPECT_EQ(m.weights, std::vector<float>{0.0f});
  }
}

// A model of `dtrain`'s shape with the given linear part.
model::BoostedModel continued_model(const Train& t, const data::DMatrix& dtrain, model::LinearModel linear) {
  model::BoostedModel m = fresh_model(t.params, *t.objective, dtrain);
  m.linear = std::move(linear);
  return m;
}

TEST(GblinearSteps, SoftThresholdAndSkippedFeatures) {
  // Features: an ordinary one, a column of zeros, a column whose sum of
  // h x^2 stays below 1e-5. With a huge alpha the ordinary weight moves by
  // exactly -w x eta; the other two never move.
  const std::vector<float> values{1.0f, 0.0f, 1e-3f, 2.0f, 0.0f, 1e-3f, -1.0f, 0.0f, 1e-3f, 3.0f, 0.0f, 1e-3f};
  data::DMatrix d = with_labels(testing::dense_matrix(values, 3, kNaN), {1.0f, 0.0f, 2.0f, -1.0f});
  struct Case {
    double eta;
    float weight;
  };
  // An alpha of 1e6 dwarfs the gradient sums, so the step is held at -w and cannot carry the
  // weight past zero: 0.5 - 0.5 x 1.0 = 0 and 0.5 - 0.5 x 0.5 = 0.25.
  for (const Case& c : {Case{1.0, 0.0f}, Case{0.5, 0.25f}}) {
    SCOPED_TRACE(c.eta);
    Train t;
    t.params = linear_params(c.eta, 0.0, 1e6);
    // All weights start at 0.5, so a skipped feature shows as an unchanged weight; if it were
    // processed, this alpha would shrink it too.
    const model::LinearModel m = t.fit(d, continued_model(t, d, {{0.5f, 0.5f, 0.5f}, {0.25f}}), 1);
    EXPECT_EQ(m.weights, (std::vector<float>{c.weight, 0.5f, 0.5f}));
  }
  // With lambda = 1 the third column still must not move. Its sum of h x^2 is 4 x 1e-6 = 4e-6, and
  // the limit applies to that sum before lambda is added, since 1.000004 would pass it.
  Train t;
  t.params = linear_params(0.5, 1.0, 0.0);
  const model::LinearModel m = t.fit_fresh(d, 3);
  EXPECT_NE(m.weights[0], 0.0f);
  EXPECT_EQ(m.weights[1], 0.0f);
  EXPECT_EQ(m.weights[2], 0.0f);
}

TEST(GblinearRun, ZeroRoundsKeepTheModel) {
  data::DMatrix d = with_labels(testing::dense_matrix({1.0f, 2.0f, 3.0f, 4.0f}, 2, kNaN), {1.0f, 0.0f});
  Train t;
  // Uses run because the score, the best iteration and the history are checked too, and fit drops
  // them.
  auto fresh = t.run(d, fresh_model(t.params, *t.objective, d), 0);
  ASSERT_TRUE(fresh.has_value()) << testing::error_text(fresh);
  ASSERT_TRUE(fresh->model.linear.has_value());
  EXPECT_EQ(fresh->model.linear->weights, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(fresh->model.linear->bias, std::vector<float>{0.0f});
  EXPECT_FALSE(fresh->best_score.has_value());
  EXPECT_FALSE(fresh->model.best_iteration.has_value());
  EXPECT_TRUE(fresh->history.scores.empty());
  EXPECT_TRUE(fresh->history.eval_names.empty());

  // Non-zero values show that a continued model comes back as it was given, not reset to zeros.
  const model::LinearModel before{{0.5f, -1.5f}, {2.0f}};
  EXPECT_EQ(t.fit(d, continued_model(t, d, before), 0), before);
}

TEST(GblinearRun, Refusals) {
  data::DMatrix d = with_labels(testing::dense_matrix({1.0f, 2.0f}, 1, kNaN), {1.0f, 0.0f});
  // Evaluation sets and early stopping share one message. Each block below starts from a new
  // Train, so just one unsupported setting is present at a time.
  const std::string eval_text =
      "invalid parameter `booster`: gblinear does not yet support evaluation sets or early stopping";
  {
    Train t;
    t.evals = {{&d, "valid"}};
    EXPECT_EQ(testing::error_text(t.run(d, fresh_model(t.params, *t.objective, d), 3)), eval_text);
  }
  {
    Train t;
    t.early_stopping_rounds = 2;
    EXPECT_EQ(testing::error_text(t.run(d, fresh_model(t.params, *t.objective, d), 3)), eval_text);
  }
  {
    // An objective with replacement split gradients.
    objective::custom::CustomObjectiveConfig cfg;
    cfg.hook = [](std::span<const float>, std::span<const float>, std::optional<std::span<const float>>,
                  std::span<GradientPair> out) {
      for (auto& p : out) p = {0.5f, 1.0f};
    };
    // Returns the gradients as they came, so it is the presence of replacement split gradients
    // that is refused, not their values.
    cfg.split_hook = [](std::uint64_t, std::span<const GradientPair> g) {
      return std::optional<objective::SplitGradient>(
          objective::SplitGradient{std::vector<GradientPair>(g.begin(), g.end()), 1});
    };
    Train t;
    t.objective = objective::custom::make_custom(cfg);
    EXPECT_EQ(testing::error_text(t.run(d, fresh_model(t.params, *t.objective, d), 3)),
              "invalid parameter `objective`: reduced split gradients require "
              "`multi_strategy=multi_output_tree` with more than one output");
  }
}

// Rows of three features with zeros and missing cells, and labels.
std::vector<float> mixed_values(std::size_t n_rows) {
  std::vector<float> v(n_rows * 3);
  for (std::size_t r = 0; r < n_rows; ++r) {
    // The cast to int comes before the subtraction because r is unsigned and would wrap below 3.
    // As an example, row 5 is {1.0, NaN, 1.0} and row 3 is {0, 0.75, 0}.
    v[r * 3 + 0] = static_cast<float>(static_cast<int>(r % 7) - 3) * 0.5f;           // zeros every 7th
    v[r * 3 + 1] = r % 5 == 0 ? kNaN : static_cast<float>(r % 4) * 0.25f;           // NaN and zeros
    // The zero test wins over the NaN test: row 33 is divisible by both 3 and 11 and holds 0,
    // while row 11 holds NaN.
    v[r * 3 + 2] = r % 3 == 0 ? 0.0f : (r % 11 == 0 ? kNaN : static_cast<float>(r % 9) - 4.0f);
  }
  return v;
}
std::vector<float> mixed_labels(std::size_t n_rows) {
  std::vector<float> y(n_rows);
  // r / 3 is an integer division that breaks up the plain period of 5. Row 0 gives 0 and label 1,
  // row 3 gives 22 % 5 = 2 and label 0, row 5 gives 36 % 5 = 1 and label 1.
  for (std::size_t r = 0; r < n_rows; ++r) y[r] = (r * 7 + r / 3) % 5 < 2 ? 1.0f : 0.0f;
  return y;
}

TEST(GblinearRun, HookStopsAfterRoundZero) {
  const std::size_t n = 40;
  data::DMatrix d = with_labels(testing::dense_matrix(mixed_values(n), 3, kNaN), mixed_labels(n));
  Train t;
  std::vector<std::uint64_t> rounds;
  // Without evaluation sets the hook gets no scores and a null history. Returning true ends
  // training after the round just reported.
  t.hook = [&rounds](std::span<const double> scores, std::uint64_t r, const EvalHistory* h) {
    EXPECT_TRUE(scores.empty());
    EXPECT_EQ(h, nullptr);
    rounds.push_back(r);
    return true;
  };
  const model::LinearModel stopped = t.fit_fresh(d, 5);
  EXPECT_EQ(rounds, std::vector<std::uint64_t>{0});

  Train plain;
  // The round after which the hook stops is kept, so the result equals a one-round fit. The
  // comparison with two rounds proves that another round would have changed the model.
  EXPECT_EQ(stopped, plain.fit_fresh(d, 1));
  EXPECT_NE(stopped, plain.fit_fresh(d, 2));

  // Rounds are counted from 0 when continuing too.
  rounds.clear();
  t.hook = [&rounds](std::span<const double>, std::uint64_t r, const EvalHistory*) {
    rounds.push_back(r);
    return false;
  };
  t.fit(d, continued_model(t, d, stopped), 3);
  EXPECT_EQ(rounds, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(GblinearRun, ContinuesFromWeightsAndMargins) {
  // Without penalties a step does not depend on the weight it starts from,
  // only on the margins. Continuing model A therefore adds the same steps as a
  // fresh fit whose base margins are A's margins.
  const std::size_t n = 30;
  Train t;
  t.params = linear_params(0.7, 0.0, 0.0);
  t.objective = make_objective(ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3));
  std::vector<float> labels(n);
  for (std::size_t r = 0; r < n; ++r) labels[r] = static_cast<float>((r * 5 + r / 4) % 3);
  data::DMatrix d = with_labels(testing::dense_matrix(mixed_values(n), 3, kNaN), labels);

  const model::LinearModel a = t.fit_fresh(d, 2);
  const model::BoostedModel model_a = continued_model(t, d, a);
  // The model parameter is taken by value, so model_a is copied here and can still supply the
  // margins below.
  const model::LinearModel b = t.fit(d, model_a, 1);

  const std::vector<float> margins_a = model_a.accumulate_margins(data::RowSource::of(d), 0, 0);
  auto shifted = data::DMatrix::set_base_margin(d, margins_a);
  ASSERT_TRUE(shifted.has_value()) << testing::error_text(shifted);
  const model::LinearModel c = t.fit_fresh(*shifted, 1);

  ASSERT_EQ(b.weights.size(), 9u);
  ASSERT_EQ(b.bias.size(), 3u);
  // c starts from zero weights and so consists of the step alone, which makes a + c the expected
  // result of continuing. There are 3 features x 3 outputs = 9 weights and one bias per output.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(b.weights[i], a.weights[i] + c.weights[i]) << i;
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(b.bias[j], a.bias[j] + c.bias[j]) << j;
  // Rules out a zero step, with which the sums above would hold without testing anything.
  EXPECT_NE(b, a);
}

TEST(GblinearColumns, ZerosAndMissingValuesNeverEnter) {
  // Zeros change nothing and missing cells are skipped: every storage and
  // every marker below describes the same present non-zero values.
  const std::size_t n = 50;
  const std::vector<float> values = mixed_values(n);
  std::vector<float> zeros_missing = values;
  for (float& v : zeros_missing)
    if (v == 0.0f) v = kNaN;
  const std::vector<float> labels = mixed_labels(n);

  struct Variant {
    const char* what;
    data::DMatrix matrix;
  };
  std::vector<Variant> variants;
  variants.push_back({"dense, NaN marker, zeros present", testing::dense_matrix(values, 3, kNaN)});
  variants.push_back({"dense, zero marker", testing::dense_matrix(values, 3, 0.0f)});
  // The values of mixed_values lie between -4 and 4, so a marker of 7 cannot match a real cell.
  variants.push_back({"dense, marker 7 in the zero cells", testing::dense_matrix(zeros_missing, 3, 7.0f)});
  variants.push_back({"csr, zeros stored", testing::csr_matrix(values, 3)});
  variants.push_back({"csr, zeros absent", testing::csr_matrix(zeros_missing, 3, true)});

  Train t;
  t.params = linear_params(0.5, 0.5, 0.1);
  t.objective = make_objective(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0));
  std::optional<model::LinearModel> reference;
  for (Variant& v : variants) {
    SCOPED_TRACE(v.what);
    data::DMatrix d = with_labels(std::move(v.matrix), labels);
    const model::LinearModel m = t.fit_fresh(d, 3);
    // The first variant becomes the reference for the rest. Its weights must differ from zero, or
    // models that learned nothing would agree trivially.
    if (!reference) {
      reference = m;
      EXPECT_NE(m.weights, std::vector<float>(3, 0.0f));
    } else {
      // Comparing bytes is stricter than comparing floats, where 0.0 and -0.0 count as equal.
      EXPECT_EQ(testing::bytes_of(m.weights), testing::bytes_of(reference->weights));
      EXPECT_EQ(testing::bytes_of(m.bias), testing::bytes_of(reference->bias));
    }
  }
}

TEST(GblinearRun, SameModelAtOneAndEightWorkers) {
  // Enough rows for the objective to compute gradients in parallel chunks.
  const std::size_t n = 40000;
  data::DMatrix d = with_labels(testing::dense_matrix(mixed_values(n), 3, kNaN), mixed_labels(n));
  // The matrix is shared, but each call builds its own Train and a fresh model, so nothing learned
  // in one run reaches the next.
  testing::expect_same_at_1_and_8([&]() {
    Train t;
    t.params = linear_params(0.3, 1.0, 0.05);
    t.objective = make_objective(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0));
    model::LinearModel m = t.fit_fresh(d, 3);
    // Weights and biases are joined into one vector so that a difference in either shows up.
    std::vector<float> out = m.weights;
    out.insert(out.end(), m.bias.begin(), m.bias.end());
    return out;
  });
}

}  // namespace
}  // namespace tarnvelde::training::gblinear_test
