/*
 * Checks a boosted model record: how its tree list, weight list and cached derived objects stay in
 * step, and how a requested iteration range becomes a begin and an end. Tests build small models
 * in memory, set public fields directly where no mutator is involved, and read the derived answers
 * back. The compact forest and the output transform are built on access and dropped by different
 * mutators, so the order of calls inside those tests matters. Range tests pass through one helper
 * that turns either a resolved range or an error into text, so a single table can hold both
 * outcomes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "error/internal.hpp"
#include "model/model_fixtures.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::model {
namespace {

using testing::error_text;
using testing::linear_model;
using testing::scalar_model;
using testing::stump;
using testing::stump_value;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
using ::tarnvelde::testing::kNaN;

// ---- mutators ----------------------------------------------------------------

TEST(ModelRecord, PushTreeMakesOneWeightPerTree) {
  // `before` keeps an absent list (nullopt) apart from an empty one, because the two are different
  // states of the field.
  struct Case {
    const char* what;
    std::size_t n_trees;
    std::optional<std::vector<float>> before;
    std::vector<float> after;
  };
  const Case cases[] = {
      {"absent list on an empty model", 0, std::nullopt, {0.25f}},
      {"absent list on five trees", 5, std::nullopt, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.25f}},
      {"short list is padded with 1.0", 3, std::vector<float>{0.5f}, {0.5f, 1.0f, 1.0f, 0.25f}},
      {"long list is cut", 2, std::vector<float>{0.5f, 0.75f, 2.0f}, {0.5f, 0.75f, 0.25f}},
      {"empty list on an empty model", 0, std::vector<float>{}, {0.25f}},
  };
  for (const Case& c : cases) {
    BoostedModel m = scalar_model(c.n_trees);
    m.tree_weights = c.before;
    // The list is first fitted to the current tree count and then gets the new weight. With 3
    // trees and {0.5}, two 1.0 entries are added before 0.25; with 2 trees and three weights, the
    // trailing 2.0 is dropped.
    m.push_tree(stump(42.0f), 0.25f);
    ASSERT_EQ(m.trees().size(), c.n_trees + 1) << c.what;
    // The existing stumps hold values 0 to 4 at most, so 42 can only be the pushed tree.
    EXPECT_EQ(stump_value(m.trees().back()), 42.0f) << c.what;
    ASSERT_TRUE(m.tree_weights.has_value()) << c.what;
    EXPECT_EQ(*m.tree_weights, c.after) << c.what;
  }
}

TEST(ModelRecord, TreeMutatorsDropTheForestButKeepTheTransform) {
  BoostedModel m = scalar_model(3);
  // This call builds the forest, so the later mutators have a cached one to drop. A stale cache
  // would show up as an old tree count.
  EXPECT_EQ(m.compact_forest().n_trees(), 3u);
  const objective::OutputTransform* transform = &m.output_transform();
  m.push_tree(stump(1.0f), 1.0f);
  EXPECT_EQ(m.compact_forest().n_trees(), 4u);
  // Here the tree list changes through a mutable reference, after trees_mut() has returned, and
  // the next compact_forest() must still see three trees.
  m.trees_mut().pop_back();
  EXPECT_EQ(m.compact_forest().n_trees(), 3u);
  m.set_trees({stump(1.0f)});
  EXPECT_EQ(m.compact_forest().n_trees(), 1u);
  // Asked before output_transform() is called again, since that call would build a missing
  // transform and hide that it had been dropped.
  EXPECT_TRUE(m.output_transform_built());
  EXPECT_EQ(&m.output_transform(), transform);
}

TEST(ModelRecord, SetObjectiveRebuildsTheTransformButKeepsTheForest) {
  BoostedModel m = scalar_model(6, 3);
  m.num_class = 3;
  // The address is kept so that the end of the test can tell that the same forest object is still
  // in place.
  const tree::compact::CompactForest* forest = &m.compact_forest();
  EXPECT_EQ(m.output_transform().kind(), objective::OutputTransform::Kind::Elementwise);
  ASSERT_TRUE(m.output_transform_built());

  m.set_objective(objective::ObjectiveSpec::multiclass(objective::ObjectiveId::MultiSoftmax, 3), 0.5);
  // Must come before the next output_transform() call, which builds the transform for the new
  // objective.
  EXPECT_FALSE(m.output_transform_built());
  EXPECT_EQ(m.objective().id(), objective::ObjectiveId::MultiSoftmax);
  EXPECT_EQ(m.max_delta_step(), 0.5);
  EXPECT_EQ(m.output_transform().kind(), objective::OutputTransform::Kind::Argmax);
  EXPECT_EQ(&m.compact_forest(), forest);
}

// ---- derived counts ------------------------------------------------------------

TEST(ModelRecord, TreesPerRoundAndRounds) {
  struct Case {
    const char* what;
    BoostedModel model;
    std::uint64_t per_round;
    // Whole rounds first, then the trees left over: 31 trees at 3 per round give {10, 1}.
    std::pair<std::uint64_t, std::uint64_t> rounds;
  };
  BoostedModel vector3 = scalar_model(0, 3, 2);
  // One tree with a three-value leaf serves all three outputs, so a round is the 2 parallel trees
  // and not 3 * 2 = 6. Three such trees make one round with one left over.
  vector3.set_trees({testing::vector_leaf(3), testing::vector_leaf(3), testing::vector_leaf(3)});
  const Case cases[] = {
      {"no trees count as scalar", scalar_model(0, 3, 2), 6, {0, 0}},
      {"31 trees of 3 per round", scalar_model(31, 1, 3), 3, {10, 1}},
      {"3 outputs, npt 2", scalar_model(12, 3, 2), 6, {2, 0}},
      {"vector leaves count npt only", vector3, 2, {1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.model.trees_per_round(), c.per_round) << c.what;
    EXPECT_EQ(c.model.num_boosted_rounds(), c.rounds) << c.what;
    EXPECT_EQ(c.model.rounds_and_remainder(), c.rounds) << c.what;
  }
  EXPECT_TRUE(vector3.has_vector_leaves());
  EXPECT_FALSE(scalar_model(0, 3, 2).has_vector_leaves());
}

TEST(ModelRecord, ZeroTreesPerRoundIsAnInternalFailure) {
  BoostedModel m = scalar_model(2);
  // With no outputs a round of scalar trees has 0 trees, which cannot divide the tree count, so
  // both queries throw instead of returning a number.
  m.n_outputs = 0;
  EXPECT_THROW((void)m.num_boosted_rounds(), error::InternalError);
  EXPECT_THROW((void)m.rounds(), error::InternalError);
}

TEST(ModelRecord, TreesToBestIteration) {
  BoostedModel m = scalar_model(30, 1, 3);
  EXPECT_EQ(m.trees_to_best_iteration(), 30u);
  m.best_iteration = 4;
  // best_iteration counts from zero, so 4 means five rounds of 3 trees, or 15.
  EXPECT_EQ(m.trees_to_best_iteration(), 15u);
  m.best_iteration = 20;
  // 21 rounds would need 63 trees; the result is capped at the 30 present.
  EXPECT_EQ(m.trees_to_best_iteration(), 30u);
  m.best_iteration = kMax;  // the bound overflows: every tree
  EXPECT_EQ(m.trees_to_best_iteration(), 30u);
  EXPECT_EQ(scalar_model(0).trees_to_best_iteration(), 0u);
}

TEST(ModelRecord, TreeWeightQueries) {
  BoostedModel m = scalar_model(2);
  EXPECT_FALSE(m.has_tree_weights());
  EXPECT_FALSE(m.weights_differ_in(0, 2));
  // Without a list the weight is 1.0 even for index 7, which is past the two trees.
  EXPECT_EQ(m.tree_weight(7), 1.0f);

  m.tree_weights = std::vector<float>{1.0f, kNaN};
  EXPECT_TRUE(m.has_tree_weights());
  // NaN is not equal to 1.0, so it counts as a differing weight. The ranges are half-open: 0 to 1
  // sees just the first entry, and empty or inverted ranges see none.
  EXPECT_TRUE(m.weights_differ_in(1, 2));
  EXPECT_FALSE(m.weights_differ_in(0, 1));
  EXPECT_FALSE(m.weights_differ_in(1, 1));
  EXPECT_FALSE(m.weights_differ_in(2, 1));

  m.tree_weights = std::vector<float>{1.0f, 1.0f};
  // A list holding nothing but 1.0 is reported the same way as no list.
  EXPECT_FALSE(m.has_tree_weights());

  // Only the first tree-count entries count.
  BoostedModel one = scalar_model(1);
  one.tree_weights = std::vector<float>{1.0f, 0.5f};
  EXPECT_FALSE(one.has_tree_weights());
  BoostedModel none = scalar_model(0);
  none.tree_weights = std::vector<float>{0.5f};
  EXPECT_FALSE(none.has_tree_weights());

  m.tree_weights = std::vector<float>{0.5f};
  EXPECT_EQ(m.tree_weight(0), 0.5f);
  // A list that is present but too short throws for the second tree; the 1.0 fallback applies to
  // an absent list.
  EXPECT_THROW((void)m.tree_weight(1), error::InternalError);
}

TEST(ModelRecord, AnyLinearLeaves) {
  BoostedModel m = scalar_model(3);
  tree::LinearLeaves leaves;
  // A stump has three nodes, hence three intercepts, and the offsets have one entry more. The
  // values are all zero, so it is the presence of the linear part that counts.
  leaves.offsets = {0, 0, 0, 0};
  leaves.intercepts = {0.0, 0.0, 0.0};
  m.trees_mut()[1].linear = leaves;
  EXPECT_TRUE(m.any_linear_leaves(0, 3));
  EXPECT_TRUE(m.any_linear_leaves(1, 2));
  EXPECT_FALSE(m.any_linear_leaves(2, 3));
  EXPECT_FALSE(m.any_linear_leaves(0, 1));
  EXPECT_FALSE(m.any_linear_leaves(2, 1));
}

TEST(ModelRecord, MessageListsAndNonFiniteValues) {
  const float inf = std::numeric_limits<float>::infinity();
  // Whole values keep a ".0", and exponents carry neither a plus sign nor leading zeros.
  EXPECT_EQ(float_list(std::vector<float>{1.0f, kNaN, 1e-5f}), "[1.0, NaN, 1e-5]");
  EXPECT_EQ(float_list(std::vector<float>{-0.0f, 0.1f, 1e16f, -inf}), "[-0.0, 0.1, 1e16, -inf]");
  EXPECT_EQ(float_list(std::vector<float>{}), "[]");

  const std::vector<float> finite = {1.0f, -2.0f};
  EXPECT_FALSE(any_non_finite(finite, finite));
  EXPECT_FALSE(any_non_finite({}, {}));
  // One bad value in either list is enough, whichever list is empty or finite.
  EXPECT_TRUE(any_non_finite(finite, std::vector<float>{inf}));
  EXPECT_TRUE(any_non_finite(std::vector<float>{kNaN}, {}));
}

// ---- iteration ranges ------------------------------------------------------------

std::string range_text(const BoostedModel& m, const std::optional<IterationRange>& r) {
  auto got = m.resolve_iteration_range(r, "iterations");
  if (!got) return got.error().to_string();
  // The end is exclusive, so "0,10" covers ten iterations.
  return std::to_string(got->begin) + "," + std::to_string(got->end);
}

IterationRange make(IterationBound a, IterationBound b) { return {a, b}; }

TEST(ModelRecord, ResolveIterationRangeOnTenRounds) {
  using B = IterationBound;
  const BoostedModel m = scalar_model(10);
  struct Case {
    std::optional<IterationRange> range;
    const char* want;
  };
  // Bounds are normalised to an inclusive begin and an exclusive end by adding one where needed:
  // excluded(2) begins at 3, included(3) ends at 4. Messages print the normalised numbers, so 2 to
  // 10 inclusive reads 2..11. An empty range at the very end, 10..10, is accepted.
  const Case cases[] = {
      {std::nullopt, "0,10"},
      {IterationRange::all(), "0,10"},
      {IterationRange::rounds(2, 10), "2,10"},
      {make(B::excluded(2), B::unbounded()), "3,10"},
      {make(B::unbounded(), B::included(3)), "0,4"},
      {IterationRange::rounds(10, 10), "10,10"},
      {make(B::included(2), B::included(10)),
       "incompatible model for `iterations`: 2..11 is out of range for a model with 10 iterations"},
      {IterationRange::rounds(7, 3), "invalid parameter `iterations`: 7..3 is an inverted range"},
      // Both inverted and out of range: out of range wins.
      {IterationRange::rounds(12, 11),
       "incompatible model for `iterations`: 12..11 is out of range for a model with 10 iterations"},
      {make(B::excluded(kMax), B::unbounded()), "invalid parameter `iterations`: range bound overflows"},
      {make(B::included(0), B::included(kMax)), "invalid parameter `iterations`: range bound overflows"},
      // The start's overflow is found before the end's range.
      {make(B::excluded(kMax), B::excluded(kMax)), "invalid parameter `iterations`: range bound overflows"},
  };
  for (const Case& c : cases) EXPECT_EQ(range_text(m, c.range), c.want);
}

TEST(ModelRecord, MissingRangeEndsAfterTheBestIteration) {
  BoostedModel m = scalar_model(30, 1, 3);
  m.best_iteration = 4;
  EXPECT_EQ(range_text(m, std::nullopt), "0,5");
  EXPECT_EQ(m.trees_to_best_iteration(), 15u);
  // An explicit full range ignores best_iteration, unlike a missing one.
  EXPECT_EQ(range_text(m, IterationRange::all()), "0,10");
  EXPECT_EQ(range_text(scalar_model(0), std::nullopt), "0,0");
}

TEST(ModelRecord, LinearModelsSelectNoIterations) {
  using B = IterationBound;
  const char* refusal =
      "incompatible model for `iterations`: gblinear models have no boosting iterations to select; pass `..`";
  BoostedModel m = linear_model();
  EXPECT_EQ(range_text(m, std::nullopt), "0,0");
  EXPECT_EQ(range_text(m, IterationRange::all()), "0,0");
  // Starting at an inclusive 0 with an open end is the same as the full range, so it passes;
  // excluded(0) starts at 1 and is refused.
  EXPECT_EQ(range_text(m, make(B::included(0), B::unbounded())), "0,0");
  EXPECT_EQ(range_text(m, IterationRange::rounds(0, 1)), refusal);
  EXPECT_EQ(range_text(m, make(B::included(1), B::unbounded())), refusal);
  EXPECT_EQ(range_text(m, make(B::excluded(0), B::unbounded())), refusal);
  m.best_iteration = 0;
  // best_iteration 0 makes the missing range 0..1, which selects an iteration and is refused like
  // an explicit one.
  EXPECT_EQ(range_text(m, std::nullopt), refusal);
  EXPECT_EQ(range_text(m, IterationRange::all()), "0,0");
}

TEST(ModelRecord, EbmAndBoulevardModelsSelectOnlyTheirWholeEnsemble) {
  const std::string ebm =
      "incompatible model for `iterations`: an EBM's trees are ordered by bag, stage, and term, so its "
      "iteration prefixes are not the models of fewer rounds";
  const std::string boulevard =
      "incompatible model for `iterations`: a Boulevard model's leaves carry its average over every round, so "
      "its iteration prefixes are not the models of fewer rounds; its variance comes from "
      "`inference::BoulevardInference`";
  BoostedModel with_ebm = scalar_model(4);
  with_ebm.ebm = ebm::EbmInfo{};
  BoostedModel with_boulevard = scalar_model(4);
  with_boulevard.boulevard = BoulevardInfo{};
  // Copied after the boulevard field is set, so this model carries both records.
  BoostedModel with_both = with_boulevard;
  with_both.ebm = ebm::EbmInfo{};

  for (const BoostedModel* m : {&with_ebm, &with_boulevard, &with_both}) {
    EXPECT_EQ(range_text(*m, IterationRange::all()), "0,4");
    EXPECT_EQ(range_text(*m, IterationRange::rounds(0, 4)), "0,4");
    // The other range checks come first.
    EXPECT_EQ(range_text(*m, IterationRange::rounds(0, 5)),
              "incompatible model for `iterations`: 0..5 is out of range for a model with 4 iterations");
    EXPECT_EQ(range_text(*m, IterationRange::rounds(3, 2)), "invalid parameter `iterations`: 3..2 is an inverted range");
  }
  EXPECT_EQ(range_text(with_ebm, IterationRange::rounds(0, 3)), ebm);
  EXPECT_EQ(range_text(with_ebm, IterationRange::rounds(1, 4)), ebm);
  // 4..4 is empty and within bounds, but it is not the whole ensemble and is still refused.
  EXPECT_EQ(range_text(with_boulevard, IterationRange::rounds(4, 4)), boulevard);
  // When both records are present, the EBM message wins.
  EXPECT_EQ(range_text(with_both, IterationRange::rounds(0, 1)), ebm);
  with_boulevard.best_iteration = 1;
  // With best_iteration 1 the missing range stands for 0..2 of 4 rounds, so even a caller who
  // passes no range is refused.
  EXPECT_EQ(range_text(with_boulevard, std::nullopt), boulevard);

  // The second argument names the parameter, and the error carries it in `what`.
  auto named = with_ebm.resolve_iteration_range(IterationRange::rounds(0, 1), "slice");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().kind(), Error::Kind::IncompatibleModel);
  EXPECT_EQ(named.error().get_if<Error::IncompatibleModel>()->what, "slice");
}

}  // namespace
}  // namespace tarnvelde::model
