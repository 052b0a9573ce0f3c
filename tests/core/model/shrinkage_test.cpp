/*
 * Tests a shrinkage record, which keeps one factor per boosting round plus the unshrunk intercept
 * of each output. Folding the record yields a weight per tree and scaled intercepts: each round is
 * multiplied by the factors of all later rounds, and the intercepts by all factors used.
 * Validation checks the record against the model's round and output counts, and slicing cuts a
 * model to its first rounds by folding the record again. The model tests store the folded values
 * in the model first, since slices are compared with both the record and those stored values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "error/internal.hpp"
#include "model/model_fixtures.hpp"

namespace tarnvelde::model::shrinkage_test {
namespace {

using testing::scalar_model;
using testing::stump_value;

// Success becomes a fixed text, so a table of cases can compare passes and failures alike as
// strings.
std::string status_text(const Status& s) { return s ? std::string("<ok>") : s.error().to_string(); }

TEST(Shrinkage, EffectiveWeightsFoldTheLaterRoundsFactors) {
  const Shrinkage record{{1.0, 0.5, 0.5}, {2.0f}};
  // The last round keeps weight 1, the middle one gets 0.5 and the first 0.5 x 0.5 = 0.25. A
  // round's own factor does not touch its own trees. The intercept takes all three factors: 2 x
  // 0.25 = 0.5.
  const Shrinkage::Folded one = record.effective_weights(3, 1);
  EXPECT_EQ(one.weights, (std::vector<float>{0.25f, 0.5f, 1.0f}));
  EXPECT_EQ(one.intercepts, (std::vector<float>{0.5f}));

  // The second argument is the number of trees per round; each round's weight is repeated that
  // many times.
  const Shrinkage::Folded two = record.effective_weights(3, 2);
  EXPECT_EQ(two.weights, (std::vector<float>{0.25f, 0.25f, 0.5f, 0.5f, 1.0f, 1.0f}));

  // Fewer rounds than factors: only the first rounds' factors count.
  const Shrinkage::Folded prefix = record.effective_weights(2, 1);
  // Only the factors 1.0 and 0.5 apply, so the weights are 0.5 and 1 and the intercept is 2 x 0.5
  // = 1.
  EXPECT_EQ(prefix.weights, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(prefix.intercepts, (std::vector<float>{1.0f}));
}

TEST(Shrinkage, ZeroRoundsKeepTheRecordsIntercepts) {
  const Shrinkage record{{}, {2.0f, -0.0f, 0.1f}};
  const Shrinkage::Folded folded = record.effective_weights(0, 3);
  EXPECT_TRUE(folded.weights.empty());
  ASSERT_EQ(folded.intercepts.size(), 3u);
  EXPECT_EQ(folded.intercepts[0], 2.0f);
  // An equality check would accept 0.0 in place of -0.0, so the sign bit is tested directly.
  EXPECT_TRUE(std::signbit(folded.intercepts[1]));
  EXPECT_EQ(folded.intercepts[2], 0.1f);
}

TEST(Shrinkage, ProductsAreFormedInF64FromTheLastRound) {
  const double f[] = {1.0, 0.1, 0.3, 0.7};
  const Shrinkage record{{f[0], f[1], f[2], f[3]}, {0.3f}};
  const Shrinkage::Folded folded = record.effective_weights(4, 1);
  // The expected values repeat the running product step by step from the last round. Multiplying
  // in another order or in f32 could change the last bit, and the comparisons below are exact.
  const double x3 = 1.0;
  const double x2 = x3 * f[3];
  const double x1 = x2 * f[2];
  const double x0 = x1 * f[1];
  EXPECT_EQ(folded.weights, (std::vector<float>{static_cast<float>(x0), static_cast<float>(x1),
                                                static_cast<float>(x2), static_cast<float>(x3)}));
  EXPECT_EQ(folded.intercepts[0], static_cast<float>(static_cast<double>(0.3f) * (x0 * f[0])));
}

TEST(Shrinkage, EffectiveWeightsPreconditionsAreInternal) {
  const Shrinkage record{{1.0, 0.5}, {1.0f}};
  // Three rounds need three factors but the record has two; the next line asks for zero trees per
  // round. Both throw instead of returning a status, as they are errors of the caller and not of
  // the model data.
  EXPECT_THROW((void)record.effective_weights(3, 1), error::InternalError);
  EXPECT_THROW((void)record.effective_weights(1, 0), error::InternalError);
}

TEST(Shrinkage, ValidateInOrder) {
  // All factor failures share this text, whether the first is not 1, a later one is outside (0,
  // 1], or one is NaN. A later factor of exactly 1 is valid, as the first case shows.
  const std::string factors = "model format error: shrinkage coefficients must be in (0, 1], the first one 1";
  struct Case {
    Shrinkage record;
    std::size_t rounds;
    std::size_t outputs;
    std::string want;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {{{1.0, 0.5, 1.0}, {2.0f}}, 3, 1, "<ok>"},
      {{{}, {2.0f, 1.0f}}, 0, 2, "<ok>"},
      {{{1.0, 0.5, 0.5, 0.5}, {2.0f}}, 5, 1,
       "model format error: the shrinkage record holds 4 coefficients for 5 iterations"},
      {{{0.9, 0.5}, {2.0f}}, 2, 1, factors},
      {{{1.0, 1.5}, {2.0f}}, 2, 1, factors},
      {{{1.0, 0.0}, {2.0f}}, 2, 1, factors},
      {{{1.0, nan}, {2.0f}}, 2, 1, factors},
      {{{nan}, {2.0f}}, 1, 1, factors},
      {{{1.0, -0.5}, {2.0f}}, 2, 1, factors},
      // The count is checked before the factors, the factors before the intercepts.
      {{{0.9}, {}}, 2, 1, "model format error: the shrinkage record holds 1 coefficients for 2 iterations"},
      {{{0.9}, {}}, 1, 1, factors},
      {{{1.0}, {2.0f}}, 1, 3,
       "model format error: the shrinkage record must hold one finite intercept per output (3 outputs, got [2.0])"},
      {{{1.0}, {std::numeric_limits<float>::infinity()}}, 1, 1,
       "model format error: the shrinkage record must hold one finite intercept per output (1 outputs, got [inf])"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(c.record.validate(c.rounds, c.outputs)), c.want);
}

// Three rounds of 3 outputs x npt 1 with the record folded in.
BoostedModel shrunk_model() {
  BoostedModel m = scalar_model(9, 3);
  m.shrinkage = Shrinkage{{1.0, 0.5, 0.25}, {2.0f, 4.0f, -8.0f}};
  // Three rounds of three trees give the weights 0.125, 0.25 and 1, each three times, and the
  // intercepts 0.5, 1 and -2 scaled once more by 0.5 to 0.25, 0.5 and -1.
  const Shrinkage::Folded folded = m.shrinkage->effective_weights(3, 3);
  m.tree_weights = folded.weights;
  m.base_score = folded.intercepts;
  m.best_iteration = 2;
  return m;
}

TEST(Shrinkage, SliceOfEveryRoundIsTheSourceWithoutBestIteration) {
  const BoostedModel source = shrunk_model();
  ASSERT_TRUE(source.validate().has_value()) << source.validate().error().to_string();
  (void)source.output_transform();
  const BoostedModel whole = Shrinkage::slice(source, 3);
  ASSERT_EQ(whole.trees().size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(stump_value(whole.trees()[i]), stump_value(source.trees()[i]));
  EXPECT_EQ(whole.tree_weights, source.tree_weights);
  EXPECT_EQ(whole.base_score, source.base_score);
  EXPECT_EQ(whole.shrinkage, source.shrinkage);
  EXPECT_FALSE(whole.best_iteration.has_value());
  EXPECT_EQ(whole.n_outputs, 3u);
  EXPECT_EQ(whole.n_targets, 3u);
  EXPECT_EQ(whole.n_features, 2u);
  EXPECT_EQ(whole.objective(), source.objective());
  EXPECT_TRUE(whole.output_transform_built());
  // The addresses match, so the slice shares the transform built on the source above instead of
  // building an equal one.
  EXPECT_EQ(&whole.output_transform(), &source.output_transform());
  EXPECT_TRUE(whole.validate().has_value());
}

TEST(Shrinkage, SliceOfAPrefixRefoldsTheRecord) {
  BoostedModel source = shrunk_model();
  source.boulevard = BoulevardInfo{};
  source.ebm = ebm::EbmInfo{};
  const BoostedModel two = Shrinkage::slice(source, 2);
  ASSERT_EQ(two.trees().size(), 6u);
  // The weights are folded anew from the factors 1.0 and 0.5. Merely cutting the source's list
  // would leave 0.125 and 0.25, which still contain the dropped round's factor. The intercepts
  // follow suit: {2, 4, -8} x 0.5.
  EXPECT_EQ(two.tree_weights, (std::vector<float>{0.5f, 0.5f, 0.5f, 1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(two.base_score, (std::vector<float>{1.0f, 2.0f, -4.0f}));
  EXPECT_EQ(two.shrinkage->factors, (std::vector<double>{1.0, 0.5}));
  // The record keeps the unshrunk intercepts, so a slice can itself be folded again.
  EXPECT_EQ(two.shrinkage->base_score, source.shrinkage->base_score);
  EXPECT_FALSE(two.boulevard.has_value());
  EXPECT_FALSE(two.ebm.has_value());
  EXPECT_FALSE(two.output_transform_built());
  EXPECT_TRUE(two.validate_shrinkage().has_value());

  const BoostedModel none = Shrinkage::slice(source, 0);
  EXPECT_TRUE(none.trees().empty());
  // With no rounds left the weights are absent, not an empty list, and the intercepts return to
  // the record's unshrunk values.
  EXPECT_FALSE(none.tree_weights.has_value());
  EXPECT_EQ(none.base_score, source.shrinkage->base_score);
  EXPECT_TRUE(none.shrinkage->factors.empty());
  EXPECT_TRUE(none.validate().has_value()) << none.validate().error().to_string();
}

}  // namespace
}  // namespace tarnvelde::model::shrinkage_test
