#include "tree/builder/split.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "error/internal.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::builder::split_test {
namespace {

using ::tarnvelde::testing::kInf64;
using ::tarnvelde::testing::kNaN64;

using ::tarnvelde::testing::bits;

SplitParams params(double lambda = 1.0, double alpha = 0.0, double max_delta_step = 0.0,
                   double min_child_weight = 0.0) {
  return SplitParams{lambda, alpha, max_delta_step, min_child_weight};
}

// The node's own gain term as the node split search forms it: the node's
// weight from its sums and bounds (0 for a non-positive hessian), its child
// term, negated.
float parent_gain_of(const SplitParams& p, double grad, double hess, double lower = -kInf64,
                     double upper = kInf64) {
  if (!(hess > 0.0)) return 0.0f;
  float w = static_cast<float>(raw_weight(p, grad, hess));
  if (w < static_cast<float>(lower)) {
    w = static_cast<float>(lower);
  } else if (w > static_cast<float>(upper)) {
    w = static_cast<float>(upper);
  }
  return -child_term(p, grad, hess, w);
}

std::string internal_failure_text(const auto& f) {
  try {
    f();
  } catch (const error::InternalError& e) {
    return e.message();
  }
  return "<no failure>";
}

TEST(EvaluateSplit, WorkedExample) {
  const SplitParams p = params();
  const float parent_gain = parent_gain_of(p, -2.0, 4.0);
  EXPECT_EQ(bits(parent_gain), bits(0.79999995f));
  const SplitEvaluation e = evaluate_split({p, -kInf64, kInf64, parent_gain, 0}, -4.0, 3.0, 2.0, 1.0);
  ASSERT_TRUE(e.valid);
  EXPECT_EQ(e.left_weight, 1.0f);
  EXPECT_EQ(e.right_weight, -1.0f);
  EXPECT_EQ(bits(e.gain), bits(5.2f));
}

TEST(EvaluateSplit, RoundingPointsOfTheChildTerm) {
  // w = 0.4f: its square rounded in f32 (0.16000001f) gives a different f64
  // term than the square taken in f64.
  const SplitParams p = params();
  const float w = 0.4f;
  const double exact_square = static_cast<double>(w) * static_cast<double>(w);
  ASSERT_NE(static_cast<double>(w * w), exact_square);
  const double expected = 5.0 * static_cast<double>(w * w) + (2.0 * -2.0) * static_cast<double>(w);
  EXPECT_EQ(bits(child_term(p, -2.0, 4.0, w)), bits(static_cast<float>(expected)));
  EXPECT_NE(static_cast<float>(expected),
            static_cast<float>(5.0 * exact_square + (2.0 * -2.0) * static_cast<double>(w)));
  // The L1 term enters through |w|.
  const SplitParams l1 = params(1.0, 0.5);
  EXPECT_EQ(child_term(l1, -2.0, 1.0, 0.75f), static_cast<float>(2.0 * 0.5625 - 4.0 * 0.75 + 0.75));
  EXPECT_EQ(child_term(l1, 2.0, 1.0, -0.75f), static_cast<float>(2.0 * 0.5625 - 4.0 * 0.75 + 0.75));
}

TEST(EvaluateSplit, WeightLimits) {
  struct Case {
    const char* what;
    SplitParams p;
    double lower, upper;
    double lg, lh, rg, rh;
    float left_weight, right_weight, gain;
  };
  const Case cases[] = {
      {"no bound", params(), -kInf64, kInf64, 4, 1, -6, 1, -2.0f, 3.0f, 26.0f},
      {"max_delta_step 0.7", params(1, 0, 0.7), -kInf64, kInf64, 4, 1, -6, 1,
       static_cast<float>(-0.7), static_cast<float>(0.7), 12.04f},
      // Clamped after rounding, the gain taken with the clamped weights.
      {"bounds [0.1, 0.2]", params(), 0.1, 0.2, -1, 1, 2, 1, static_cast<float>(0.2),
       static_cast<float>(0.1), -0.1f},
      // |G| <= alpha gives weight -0 (the negated soft threshold) and term 0.
      {"alpha", params(1, 0.5), -kInf64, kInf64, 0.5, 1, -2, 1, -0.0f, 0.75f, 1.125f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SplitEvaluation e = evaluate_split({c.p, c.lower, c.upper, 0.0f, 0}, c.lg, c.lh, c.rg, c.rh);
    ASSERT_TRUE(e.valid);
    EXPECT_EQ(bits(e.left_weight), bits(c.left_weight));
    EXPECT_EQ(bits(e.right_weight), bits(c.right_weight));
    EXPECT_FLOAT_EQ(e.gain, c.gain);
  }
  // raw_weight keeps f64: the bound itself, not its f32 rounding.
  EXPECT_EQ(raw_weight(params(1, 0, 0.7), 4, 1), -0.7);
  EXPECT_EQ(raw_weight(params(1, 0, 0.7), -6, 1), 0.7);
  EXPECT_EQ(raw_weight(params(1, 0, 0.0), -6, 1), 3.0);
  EXPECT_EQ(child_term(params(1, 0.5), 0.5, 1, 0.0f), 0.0f);
}

TEST(EvaluateSplit, ValidityTests) {
  struct Case {
    double min_child_weight, left_hess, right_hess;
    bool valid;
  };
  const Case cases[] = {
      {1, 1, 1, true},      // both exactly min_child_weight
      {1, 0.999, 2, false}, {1, 2, 0.999, false},
      {0, 0, 1, false},     // min_child_weight 0 still needs a positive hessian
      {0, 1, 0, false},     {0, -0.0, 1, false},
      {0, 1e-300, 1e-300, true},
      {0, kNaN64, 1, false},  {0, 1, kNaN64, false}, {kNaN64, 1, 1, false},
      {0, kInf64, 1, true},
  };
  for (const Case& c : cases) {
    const SplitEvaluation e = evaluate_split({params(1, 0, 0, c.min_child_weight), -kInf64, kInf64, 0.0f, 0},
                                             -1.0, c.left_hess, 1.0, c.right_hess);
    EXPECT_EQ(e.valid, c.valid) << c.min_child_weight << " " << c.left_hess << " " << c.right_hess;
  }
}

TEST(EvaluateSplit, MonotoneTestOnTheBoundedWeights) {
  struct Case {
    const char* what;
    std::int8_t monotone;
    double lower, upper;
    double lg, lh, rg, rh;
    bool valid;
  };
  const Case cases[] = {
      {"+1 equal weights", 1, -kInf64, kInf64, -1, 1, -1, 1, true},
      {"+1 left above right", 1, -kInf64, kInf64, -2, 1, 2, 1, false},
      {"+1 left below right", 1, -kInf64, kInf64, 2, 1, -2, 1, true},
      {"-1 equal weights", -1, -kInf64, kInf64, -1, 1, -1, 1, true},
      {"-1 left above right", -1, -kInf64, kInf64, -2, 1, 2, 1, true},
      {"-1 left below right", -1, -kInf64, kInf64, 2, 1, -2, 1, false},
      // Raw weights 1 and -1 both clamped to 0.3: equal after the clamp.
      {"+1 equal once clamped", 1, 0.3, 0.3, -2, 1, 2, 1, true},
      // inf / inf: a NaN weight fails either direction, passes none.
      {"+1 NaN weight", 1, -kInf64, kInf64, kInf64, kInf64, -1, 1, false},
      {"-1 NaN weight", -1, -kInf64, kInf64, kInf64, kInf64, -1, 1, false},
      {"none NaN weight", 0, -kInf64, kInf64, kInf64, kInf64, -1, 1, true},
  };
  for (const Case& c : cases) {
    const SplitEvaluation e =
        evaluate_split({params(), c.lower, c.upper, 0.0f, c.monotone}, c.lg, c.lh, c.rg, c.rh);
    EXPECT_EQ(e.valid, c.valid) << c.what;
  }
}

SmoothingContext smoothing(double count_factor, double node_rows, double parent_output = 0.0,
                           double path_smooth = 2.0, double parent_gain = 0.0) {
  return SmoothingContext{path_smooth, node_rows, parent_output, count_factor, parent_gain};
}

TEST(EvaluateSplitSmoothed, EstimatedChildCounts) {
  struct Case {
    double count_factor, left_hess, node_rows;
    double n_left, n_right;
  };
  const Case cases[] = {
      {2.5, 3, 10, 8, 2},     // 7.5 rounds up
      {0.5, 13, 10, 7, 3},    // 6.5 rounds away from zero, not to even
      {2.5, 100, 10, 10, 0},  // the estimate is limited to node_rows
      {0.1, 3, 10, 0, 10},
  };
  const double s = 2.0;
  for (const Case& c : cases) {
    // Both raw weights are 1, the parent's output 0: each smoothed weight is n/(n+s).
    const SmoothedEvaluation e =
        evaluate_split_smoothed(smoothing(c.count_factor, c.node_rows, 0.0, s), -(c.left_hess + 1),
                                c.left_hess, -2.0, 1.0, params(), -kInf64, kInf64, 0);
    ASSERT_TRUE(e.valid);
    EXPECT_EQ(e.left_weight, c.n_left / (c.n_left + s)) << c.count_factor << " " << c.left_hess;
    EXPECT_EQ(e.right_weight, c.n_right / (c.n_right + s)) << c.count_factor << " " << c.left_hess;
  }
  // With no rows estimated on the right, its weight is the parent's output.
  const SmoothedEvaluation e = evaluate_split_smoothed(smoothing(2.5, 10, 0.3), -101, 100, 10, 1,
                                                       params(), -kInf64, kInf64, 0);
  ASSERT_TRUE(e.valid);
  EXPECT_EQ(e.right_weight, 0.3);
}

TEST(EvaluateSplitSmoothed, GainStaysInDoubleWithTheL1TermInItsLinearPart) {
  // n_left = n_right = 1, s = 1. Left: raw 1 smoothed 0.5 (parent 0); the
  // gain is -((2 * w) * w + (2 * soft(G)) * w) per child.
  const SmoothedEvaluation a = evaluate_split_smoothed(smoothing(1, 2, 0.0, 1.0, 0.5), -3, 1, 3, 1,
                                                       params(1, 1), -kInf64, kInf64, 0);
  ASSERT_TRUE(a.valid);
  EXPECT_EQ(a.left_weight, 0.5);
  EXPECT_EQ(a.right_weight, -0.5);
  EXPECT_EQ(a.gain, 1.5 + 1.5 - 0.5);
  // Parent output 2 pulls the right weight to +0.5, the sign of its G: the
  // L1 term is then not |w|-based (-2.5, where the |w| form gives -4.5).
  const SmoothedEvaluation b = evaluate_split_smoothed(smoothing(1, 2, 2.0, 1.0), -3, 1, 3, 1,
                                                       params(1, 1), -kInf64, kInf64, 0);
  ASSERT_TRUE(b.valid);
  EXPECT_EQ(b.left_weight, 1.5);
  EXPECT_EQ(b.right_weight, 0.5);
  EXPECT_EQ(b.gain, 1.5 - 2.5);
}

TEST(EvaluateSplitSmoothed, BoundsMonotoneAndValidity) {
  // Smoothed weights 0.5 and -0.5, clamped to [-0.25, 0.125] in f64.
  const SmoothedEvaluation c = evaluate_split_smoothed(smoothing(1, 2, 0.0, 1.0), -3, 1, 3, 1,
                                                       params(1, 1), -0.25, 0.125, 0);
  ASSERT_TRUE(c.valid);
  EXPECT_EQ(c.left_weight, 0.125);
  EXPECT_EQ(c.right_weight, -0.25);
  EXPECT_FALSE(evaluate_split_smoothed(smoothing(1, 2, 0.0, 1.0), -3, 1, 3, 1, params(1, 1), -kInf64,
                                       kInf64, 1)
                   .valid);
  EXPECT_TRUE(evaluate_split_smoothed(smoothing(1, 2, 0.0, 1.0), -3, 1, 3, 1, params(1, 1), -kInf64,
                                      kInf64, -1)
                  .valid);
  // The validity tests come first: no clamp, so no assertion, for an invalid pair.
  EXPECT_FALSE(evaluate_split_smoothed(smoothing(1, -1), -3, 0, 3, 1, params(), 1, 0, 0).valid);
  EXPECT_FALSE(evaluate_split_smoothed(smoothing(1, 2), -3, 1, 3, 0.5, params(1, 0, 0, 1), 1, 0, 0)
                   .valid);
}

TEST(EvaluateSplitSmoothed, ClampLimitsAreAsserted) {
  struct Case {
    double node_rows, lower, upper;
    const char* text;
  };
  const Case cases[] = {
      {10, 1, 0, "min > max, or either was NaN. min = 1, max = 0"},
      {10, kNaN64, 1, "min > max, or either was NaN. min = NaN, max = 1"},
      {10, -1, kNaN64, "min > max, or either was NaN. min = -1, max = NaN"},
      // The row estimate is limited to [0, node_rows] by the same clamp.
      {-1, -kInf64, kInf64, "min > max, or either was NaN. min = 0, max = -1"},
      {kNaN64, -kInf64, kInf64, "min > max, or either was NaN. min = 0, max = NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal_failure_text([&] {
                evaluate_split_smoothed(smoothing(1, c.node_rows), -3, 1, 3, 1, params(), c.lower,
                                        c.upper, 0);
              }),
              c.text);
  }
  // Equal limits are fine.
  EXPECT_TRUE(evaluate_split_smoothed(smoothing(1, 0), -3, 1, 3, 1, params(), 0.5, 0.5, 0).valid);
}

SplitEvaluator evaluator(std::uint32_t feature, float parent_gain = 0.0f) {
  SplitEvaluator ev;
  ev.params = params();
  ev.gain_source = parent_gain;
  ev.feature = feature;
  return ev;
}

// Two child pairs with the same gain (6) under lambda 1 and parent_gain 0,
// and one with a smaller gain (1: children (-1,1), (1,1)).
constexpr ChildSums kSix{-4, 3, 2, 1};
constexpr ChildSums kSixMirrored{2, 1, -4, 3};
constexpr ChildSums kOne{-1, 1, 1, 1};
// G = 1e300: the f32 weight overflows and the child term is inf - inf.
constexpr ChildSums kNaNGain{1e300, 1, 2, 1};

TEST(SplitEvaluatorEvaluate, ReplacementRule) {
  struct Offer {
    std::uint32_t feature;
    std::uint64_t bin;
    ChildSums sums;
  };
  struct Case {
    const char* what;
    std::vector<Offer> offers;
    std::uint32_t feature;
    std::uint64_t bin;
    float gain;
  };
  const Case cases[] = {
      {"lower feature wins a tie offered second", {{5, 1, kSix}, {3, 2, kSixMirrored}}, 3, 2, 6.0f},
      {"lower feature wins a tie offered first", {{3, 2, kSix}, {5, 1, kSixMirrored}}, 3, 2, 6.0f},
      {"same feature keeps the first", {{4, 1, kSix}, {4, 2, kSixMirrored}}, 4, 1, 6.0f},
      {"a lower feature needs a gain not smaller", {{5, 1, kSix}, {3, 2, kOne}}, 5, 1, 6.0f},
      {"a higher feature wins with a greater gain", {{3, 2, kOne}, {5, 1, kSix}}, 5, 1, 6.0f},
      // Gain 0 does not beat the initial best (gain 0, feature 0).
      {"zero gain", {{0, 7, {0, 1, 0, 1}}}, 0, 0, 0.0f},
      // A NaN gain is dropped; before, it replaced any best of a higher feature.
      {"NaN gain of a lower feature", {{5, 1, kSix}, {3, 2, kNaNGain}}, 5, 1, 6.0f},
      {"NaN gain of the same feature", {{5, 1, kSix}, {5, 2, kNaNGain}}, 5, 1, 6.0f},
      {"NaN gain first", {{5, 1, kNaNGain}, {5, 2, kOne}}, 5, 2, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeSplit best = NodeSplit::initial();
    for (const Offer& o : c.offers)
      evaluator(o.feature).evaluate(best, NumericRule::bin_threshold(o.bin), o.sums, 0);
    EXPECT_EQ(best.feature, c.feature);
    if (c.gain != 0.0f) {
      EXPECT_EQ(best.rule, SplitRule::of(NumericRule::bin_threshold(c.bin)));
    }
    EXPECT_EQ(best.gain, static_cast<double>(c.gain));
  }
  const SplitEvaluation nan = evaluate_split(evaluator(0).context(), kNaNGain);
  ASSERT_TRUE(nan.valid);
  EXPECT_TRUE(std::isnan(nan.gain));
}

TEST(SplitEvaluatorEvaluate, InfiniteGainsNeverReplace) {
  // parent_gain -inf makes every gain +inf, +inf makes it -inf.
  for (float parent_gain : {-std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::infinity()}) {
    for (std::uint32_t feature : {2u, 5u, 9u}) {
      NodeSplit best = NodeSplit::initial();
      evaluator(5).evaluate(best, NumericRule::bin_threshold(1), kOne, 0);
      const NodeSplit before = best;
      evaluator(feature, parent_gain).evaluate(best, NumericRule::bin_threshold(3), kSix, 1);
      EXPECT_EQ(best, before) << parent_gain << " " << feature;
    }
  }
}

TEST(SplitEvaluatorEvaluate, WritesTheWholeSplit) {
  NodeSplit best = NodeSplit::initial();
  best.rule = SplitRule::category_set({1, 2, 3});
  best.feature = 9;
  best.monotone_flipped = 1;
  best.default_left = 1;
  SplitEvaluator ev = evaluator(4, parent_gain_of(params(), -2, 4));
  ev.evaluate(best, NumericRule::missing_only(), {-4, 3, 2, 1}, 0);
  EXPECT_EQ(best.rule, SplitRule::of(NumericRule::missing_only()));
  EXPECT_EQ(best.rule.categories.capacity(), 0u);
  EXPECT_EQ(best.gain, static_cast<double>(5.2f));
  EXPECT_EQ(best.left_grad, -4.0);
  EXPECT_EQ(best.left_hess, 3.0);
  EXPECT_EQ(best.right_grad, 2.0);
  EXPECT_EQ(best.right_hess, 1.0);
  EXPECT_EQ(best.left_weight, 1.0);
  EXPECT_EQ(best.right_weight, -1.0);
  EXPECT_EQ(best.feature, 4u);
  EXPECT_EQ(best.default_left, 0);
  EXPECT_EQ(best.monotone_flipped, 0);
}

TEST(SplitEvaluatorEvaluate, SmoothedResultsAreRoundedToSinglePrecision) {
  const SmoothingContext s = smoothing(1.0 / 3.0, 10, 0.1, 3.0, 0.7);
  const ChildSums sums{-4, 3, 2, 1};
  const SmoothedEvaluation e =
      evaluate_split_smoothed(s, sums.left_grad, sums.left_hess, sums.right_grad, sums.right_hess,
                              params(), -kInf64, kInf64, 0);
  ASSERT_TRUE(e.valid);
  ASSERT_NE(static_cast<double>(static_cast<float>(e.gain)), e.gain);
  SplitEvaluator ev = evaluator(2);
  ev.gain_source = s;
  NodeSplit best = NodeSplit::initial();
  ev.evaluate(best, NumericRule::bin_threshold(6), sums, 1);
  EXPECT_EQ(best.gain, static_cast<double>(static_cast<float>(e.gain)));
  EXPECT_EQ(best.left_weight, static_cast<double>(static_cast<float>(e.left_weight)));
  EXPECT_EQ(best.right_weight, static_cast<double>(static_cast<float>(e.right_weight)));
  EXPECT_EQ(best.default_left, 1);
  // A smoothed NaN gain is dropped as well.
  SplitEvaluator nan_ev = ev;
  nan_ev.gain_source = smoothing(1.0, 10, kNaN64);
  nan_ev.feature = 0;
  const NodeSplit before = best;
  nan_ev.evaluate(best, NumericRule::bin_threshold(1), sums, 0);
  EXPECT_EQ(best, before);
}

TEST(ChildrenWeightsFinite, EachStep) {
  constexpr double kBig = 1e39;  // beyond the f32 range
  struct Case {
    const char* what;
    double max_delta_step;
    float learning_rate;
    double gain;
    std::pair<double, double> left, right;
    bool finite;
  };
  const Case cases[] = {
      {"ordinary", 0, 0.3f, 1, {-1, 2}, {1, 2}, true},
      {"gain beyond f32", 0, 0.3f, kBig, {-1, 2}, {1, 2}, false},
      {"NaN gain", 0, 0.3f, kNaN64, {-1, 2}, {1, 2}, false},
      {"left hessian beyond f32", 0, 0.3f, 1, {-1, kBig}, {1, 2}, false},
      {"right hessian beyond f32", 0, 0.3f, 1, {-1, 2}, {1, kBig}, false},
      // w = 3e38 fits f32; 2 * w does not.
      {"scaled weight overflows", 0, 2.0f, 1, {-3e30, 0}, {1, 2}, false},
      {"the weight itself fits", 0, 1.0f, 1, {-3e30, 0}, {1, 2}, true},
      {"max_delta_step bounds it", 1, 2.0f, 1, {-3e30, 0}, {1, 2}, true},
      {"right weight overflows", 0, 2.0f, 1, {1, 2}, {-3e30, 0}, false},
      {"0 / 0 weight", 0, 1.0f, 1, {0, -1e-8}, {1, 2}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(children_weights_finite(c.max_delta_step, c.learning_rate, c.gain, c.left, c.right),
              c.finite)
        << c.what;
  }
}

}  // namespace
}  // namespace tarnvelde::tree::builder::split_test
