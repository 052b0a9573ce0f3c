/*
 * Checks split conformal calibration: how a miscoverage level picks a score from a calibration
 * set, and how that score turns predictions into intervals. Small models are trained on synthetic
 * regression sets and handed to the calibrators as shared const models; the half width or
 * correction that comes back is compared with one recomputed here from sorted scores. The rule is
 * k = floor((n + 1) x alpha) and the score at sorted index n - k, or infinity when k is 0.
 * Refusals are compared by their whole text, often with inputs wrong in several ways, which fixes
 * the order of the checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "conformal/calibrate.hpp"
#include "conformal/quantile.hpp"
#include "model/predict_values.hpp"
#include "training/train_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::conformal {
namespace {

using training::testing::error_of;
using training::testing::regression_set;
using training::testing::train_with;

using ::tarnvelde::testing::kInf;

// Appends the depth limit to the caller's parameters, so a case lists only the objective settings
// it needs. The result is a shared const model, the form the calibrators take.
ModelRef train(std::vector<config::ParamPair> pairs, const data::DMatrix& d, std::uint64_t rounds = 5) {
  pairs.emplace_back("max_depth", json::Value(std::uint64_t{3}));
  auto r = train_with(std::move(pairs), d, rounds, 2);
  EXPECT_TRUE(r.has_value()) << error_of(r);
  return std::make_shared<const model::BoostedModel>(std::move(r->model));
}

data::DMatrix with_labels(const data::DMatrix& d, std::vector<float> labels, std::size_t targets) {
  auto m = data::DMatrix::set_labels(d, labels, targets);
  EXPECT_TRUE(m.has_value()) << error_of(m);
  return std::move(*m);
}

data::DMatrix with_weights(const data::DMatrix& d, std::vector<float> w) {
  auto m = data::DMatrix::set_weights(d, w);
  EXPECT_TRUE(m.has_value()) << error_of(m);
  return std::move(*m);
}

TEST(ConformalQuantile, SelectsTheRankOfTheLevel) {
  std::vector<double> scores;
  for (int i = 19; i >= 1; --i) scores.push_back(i);  // 1 .. 19, reversed
  EXPECT_EQ(conformal_quantile(scores, 0.1), 18.0);   // k = 2: rank 17, the 18th smallest
  // floor(9 x 0.1) = 0, so not even the largest of eight scores is enough and the answer is
  // infinity; the empty list gets there with floor(1 x 0.5) = 0.
  std::vector<double> eight(8, 1.0);
  EXPECT_EQ(conformal_quantile(eight, 0.1), std::numeric_limits<double>::infinity());
  EXPECT_EQ(conformal_quantile(std::span<double>(), 0.5), std::numeric_limits<double>::infinity());
  // Total order: NaN above +inf, -0 below +0.
  std::vector<double> odd = {std::nan(""), 1.0, std::numeric_limits<double>::infinity(), -0.0, 0.0};
  EXPECT_TRUE(std::isnan(conformal_quantile(odd, 0.17)));  // k = 1: rank 4, the NaN
  EXPECT_EQ(conformal_quantile(odd, 0.34), std::numeric_limits<double>::infinity());  // k = 2: rank 3
}

TEST(ConformalRounding, NeverInward) {
  // 1e-30 - (-1e30): the exact sum lies above the rounded one.
  const double up = upward_difference(1e-30f, -1e30f);
  // 1e-30 is far below the spacing of doubles near 1e30, so a plain subtraction returns 1e30f
  // itself; only a step to the next double keeps the score from coming out too small.
  EXPECT_GT(up, static_cast<double>(1e30f));
  EXPECT_EQ(upward_difference(1e30f, 1e-30f), static_cast<double>(1e30f));  // exact lies below: no step
  EXPECT_EQ(upward_difference(2.5f, 1.0f), 1.5);
  // The float nearest to 0.1 is slightly above it, so the lower bound has to step one float down
  // while the upper bound may keep the nearest.
  EXPECT_LE(static_cast<double>(outward_lower(0.1)), 0.1);
  EXPECT_GE(static_cast<double>(outward_upper(0.1)), 0.1);
  EXPECT_EQ(outward_lower(0.0), 0.0f);
  EXPECT_FALSE(std::signbit(outward_lower(0.0)));
  // -1e-300 would round to a float zero, which lies inward; the next float outward is the negative
  // subnormal closest to zero.
  EXPECT_EQ(outward_lower(-1e-300), -std::numeric_limits<float>::denorm_min());
  // 1e39 is beyond the float range: outward means infinity for an upper bound but the largest
  // finite float for a lower one.
  EXPECT_EQ(outward_upper(1e39), kInf);
  EXPECT_EQ(outward_lower(1e39), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(outward_upper(std::nan(""))));
}

TEST(SplitConformal, HalfWidthIsTheResidualQuantile) {
  const data::DMatrix d = regression_set(40, 3, 1);
  const ModelRef m = train({}, d);
  auto sc = SplitConformal::calibrate(m, d, 0.2);
  ASSERT_TRUE(sc.has_value()) << error_of(sc);
  auto p = model::predict_values(*m, d);
  // Both floats widen to double before the subtraction, so the sorted residuals can be compared
  // with the half width by exact equality.
  std::vector<double> res;
  for (std::size_t i = 0; i < 40; ++i)
    res.push_back(std::abs(static_cast<double>((*d.labels())[i]) - static_cast<double>(p->values[i])));
  std::sort(res.begin(), res.end());
  EXPECT_EQ(sc->half_width(), res[40 - 8]);  // k = floor(41 x 0.2) = 8
  EXPECT_EQ(sc->n_calibration(), 40u);
  auto iv = sc->predict_interval(d);
  ASSERT_TRUE(iv.has_value());
  for (std::size_t i = 0; i < 40; ++i) {
    // Bounds are floats stored as lower, upper for each row; comparing in double shows that
    // narrowing to float never moved a bound inward.
    EXPECT_LE(static_cast<double>(iv->bounds[2 * i]), p->values[i] - sc->half_width());
    EXPECT_GE(static_cast<double>(iv->bounds[2 * i + 1]), p->values[i] + sc->half_width());
  }
}

// The order fixed here is alpha, missing labels, label columns, weights, number of outputs,
// feature count. The calls that fail on data or alpha ahead of the output count also pass the
// three-output model, so their messages show that those checks come before the model's.
TEST(SplitConformal, ChecksInOrder) {
  const data::DMatrix d = regression_set(30, 3, 2);
  const ModelRef m = train({}, d);
  const ModelRef multi = train({{"objective", "multi:softprob"}, {"num_class", json::Value(std::uint64_t{3})}},
                               with_labels(d, std::vector<float>(30, 1.0f), 1));
  auto unlabelled = data::DMatrix::from_dense(d.dense_values(), 30, 3, std::nanf(""));
  std::vector<float> two(60, 1.0f);
  const struct {
    const data::DMatrix* data;
    const ModelRef* model;
    double alpha;
    const char* text;
  } cases[] = {
      {&*unlabelled, &multi, 1.5, "invalid parameter `alpha`: miscoverage level must be in (0, 1), got 1.5"},
      {&*unlabelled, &multi, std::nan(""), "invalid parameter `alpha`: miscoverage level must be in (0, 1), got NaN"},
      {&*unlabelled, &multi, 0.1, "empty dataset: conformal calibration set has no labels"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(SplitConformal::calibrate(*c.model, *c.data, c.alpha)), c.text);
  EXPECT_EQ(error_of(SplitConformal::calibrate(multi, with_labels(d, two, 2), 0.1)),
            "invalid labels: conformal calibration needs one label per row, got a 2-column label matrix");
  // Equal weights are accepted whatever their value; changing a single one to 2.5 below is enough
  // for a refusal.
  std::vector<float> w(30, 2.0f);
  EXPECT_TRUE(SplitConformal::calibrate(m, with_weights(d, w), 0.1).has_value()) << "uniform weights";
  w[7] = 2.5f;
  EXPECT_EQ(error_of(SplitConformal::calibrate(multi, with_weights(d, w), 0.1)),
            "invalid weights: conformal calibration does not support non-uniform instance weights");
  EXPECT_EQ(error_of(SplitConformal::calibrate(multi, d, 0.1)),
            "incompatible model for `model`: expected a single-output model, got 3 outputs");
  const data::DMatrix narrow = regression_set(30, 2, 2);
  EXPECT_EQ(error_of(SplitConformal::calibrate(m, narrow, 0.1)),
            "dimension mismatch: prediction feature count (expected 3, got 2)");
}

TEST(SplitConformal, NonFinitePredictionsAreRefused) {
  const data::DMatrix d = regression_set(20, 3, 7);
  // The copy is needed because train hands out a const model. With one round, tree 0 is the tree
  // to replace, and its -inf leaf makes the very first row's prediction the one that is named.
  model::BoostedModel m = *train({}, d, 1);
  tree::RegTree t = tree::RegTree::single_leaf(20.0f);
  t.nodes[0].leaf_value = -std::numeric_limits<float>::infinity();
  m.trees_mut()[0] = std::move(t);
  EXPECT_EQ(error_of(SplitConformal::calibrate(std::make_shared<const model::BoostedModel>(std::move(m)), d, 0.1)),
            "incompatible model for `model`: prediction 0 is not finite (-inf)");
}

TEST(SplitConformal, TooFewRowsGiveTheWholeLine) {
  const data::DMatrix d = regression_set(8, 3, 3);
  // floor(9 x 0.1) = 0: with eight rows calibration still succeeds, but the width is infinite.
  auto sc = SplitConformal::calibrate(train({}, d), d, 0.1);
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->half_width(), std::numeric_limits<double>::infinity());
  auto iv = sc->predict_interval(d);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(iv->bounds[2 * i], -kInf);
    EXPECT_EQ(iv->bounds[2 * i + 1], kInf);
  }
}

TEST(ConformalizedQuantile, OutputBandsAndTheirChecks) {
  const data::DMatrix d = regression_set(60, 3, 4);
  const ModelRef q = train({{"objective", "reg:quantileerror"},
                            {"quantile_alpha", json::Value(json::Array{json::Value(0.1), json::Value(0.9)})}},
                           d, 10);
  ASSERT_EQ(q->n_outputs, 2u);
  // The level 1.5 is invalid too, so these two messages show that the output indexes are checked
  // before alpha.
  EXPECT_EQ(error_of(ConformalizedQuantile::calibrate_outputs(q, 0, 5, d, 1.5)),
            "incompatible model for `upper_output`: output index 5 is out of range for a model with 2 outputs");
  EXPECT_EQ(error_of(ConformalizedQuantile::calibrate_outputs(q, 2, 0, d, 1.5)),
            "incompatible model for `lower_output`: output index 2 is out of range for a model with 2 outputs");
  EXPECT_EQ(error_of(ConformalizedQuantile::calibrate_outputs(q, 1, 1, d, 0.1)),
            "invalid parameter `upper_output`: must differ from lower_output");
  auto cq = ConformalizedQuantile::calibrate_outputs(q, 0, 1, d, 0.2);
  ASSERT_TRUE(cq.has_value()) << error_of(cq);
  auto p = model::predict_values(*q, d);
  std::vector<double> s;
  for (std::size_t i = 0; i < 60; ++i) {
    // The score is how far the label lies outside the band and is negative inside it: a band from
    // 1 to 3 gives -1 for y = 2 and 0.5 for y = 3.5.
    const double y = (*d.labels())[i];
    s.push_back(std::max(p->values[2 * i] - y, y - p->values[2 * i + 1]));
  }
  std::sort(s.begin(), s.end());
  // k = floor(61 x 0.2) = 12, so the correction is at index 48 of the 60 sorted scores.
  EXPECT_EQ(cq->correction(), s[60 - 12]);
  auto swapped = ConformalizedQuantile::calibrate_outputs(q, 1, 0, d, 0.2);
  EXPECT_TRUE(swapped.has_value()) << "the lower output need not be the smaller index";

  // multi:softmax predicts one class per row although the model has three outputs, so there are no
  // separate output columns to form a band from.
  const ModelRef cls = train({{"objective", "multi:softmax"}, {"num_class", json::Value(std::uint64_t{3})}},
                             with_labels(d, std::vector<float>(60, 2.0f), 1));
  EXPECT_EQ(error_of(ConformalizedQuantile::calibrate_outputs(cls, 0, 2, d, 0.2)),
            "incompatible model for `model`: predictions must have one value per output (3), got 1 per row");
  // Eight rows at 0.1: no prediction is needed, yet the band's checks run.
  const data::DMatrix eight = regression_set(8, 3, 5);
  EXPECT_EQ(error_of(ConformalizedQuantile::calibrate_outputs(cls, 0, 2, eight, 0.1)),
            "incompatible model for `model`: predictions must have one value per output (3), got 1 per row");
  auto inf = ConformalizedQuantile::calibrate_outputs(q, 0, 1, eight, 0.1);
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(inf->correction(), std::numeric_limits<double>::infinity());
  auto iv = inf->predict_interval(d);
  EXPECT_EQ(iv->bounds[0], -kInf);
  EXPECT_EQ(iv->bounds[1], kInf);
}

TEST(ConformalizedQuantile, TwoModelBandsNeedSingleOutputs) {
  const data::DMatrix d = regression_set(40, 3, 6);
  const ModelRef lo = train({{"objective", "reg:quantileerror"}, {"quantile_alpha", json::Value(0.1)}}, d);
  const ModelRef hi = train({{"objective", "reg:quantileerror"}, {"quantile_alpha", json::Value(0.9)}}, d);
  const ModelRef two = train({{"objective", "reg:quantileerror"},
                              {"quantile_alpha", json::Value(json::Array{json::Value(0.1), json::Value(0.9)})}},
                             d);
  // Only the upper model is at fault here, so a check of the lower one alone would miss it.
  EXPECT_EQ(error_of(ConformalizedQuantile::calibrate(QuantileBand(TwoModels{lo, two}), d, 0.1)),
            "incompatible model for `model`: expected a single-output model, got 2 outputs");
  auto cq = ConformalizedQuantile::calibrate(QuantileBand(TwoModels{lo, hi}), d, 0.1);
  ASSERT_TRUE(cq.has_value()) << error_of(cq);
  // This model has a single output, so it is refused for its objective and not for its shape.
  EXPECT_EQ(error_of(ConformalizedQuantile::calibrate(QuantileBand(Distribution::from_alpha(lo, 0.1)), d, 0.1)),
            "incompatible model for `objective`: `reg:quantileerror` does not predict distributions; train with a "
            "`dist:*` objective");
}

}  // namespace
}  // namespace tarnvelde::conformal
