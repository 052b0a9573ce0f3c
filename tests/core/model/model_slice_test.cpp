/*
 * Checks how a model is cut down to some of its boosting rounds, and which requests are refused
 * with which message. A stump's value equals its tree's index in the source model, so the values
 * read back from a slice show which trees it kept and in what order. slice_text turns refusals
 * into strings for exact comparison, and ids_of_rounds computes the expected values. The tests
 * also pin what a slice carries over, what it drops, and which complaint wins when a request
 * breaks several rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/model_fixtures.hpp"

namespace tarnvelde::model {
namespace {

using testing::scalar_model;
using testing::stump_value;

std::string slice_text(const BoostedModel& m, std::uint64_t b, std::uint64_t e, std::uint64_t s) {
  auto r = m.slice(b, e, s);
  return r ? std::string("<ok>") : r.error().to_string();
}

// The stump values (= source tree indices) of a model's trees.
std::vector<float> tree_ids(const BoostedModel& m) {
  std::vector<float> ids;
  for (const tree::RegTree& t : m.trees()) ids.push_back(stump_value(t));
  return ids;
}

// Rounds own consecutive blocks of trees: rounds {1, 3} with 6 trees per round give 6 to 11 and
// then 18 to 23.
std::vector<float> ids_of_rounds(std::initializer_list<std::size_t> rounds, std::size_t per_round) {
  std::vector<float> ids;
  for (std::size_t r : rounds)
    for (std::size_t j = 0; j < per_round; ++j) ids.push_back(static_cast<float>(r * per_round + j));
  return ids;
}

// Ten rounds of one tree, every weight distinct, best iteration 7.
BoostedModel ten_rounds() {
  BoostedModel m = scalar_model(10);
  m.tree_weights.emplace();
  // The weights run from 0.5 to 1.625 in steps of an eighth, which float holds exactly, so they
  // can be compared with plain equality.
  for (int i = 0; i < 10; ++i) m.tree_weights->push_back(0.5f + 0.125f * static_cast<float>(i));
  m.best_iteration = 7;
  return m;
}

TEST(ModelSlice, SelectsEveryStepthRound) {
  const BoostedModel m = ten_rounds();
  struct Case {
    std::uint64_t begin, end, step;
    std::vector<float> ids;
  };
  // The end is exclusive and the last step may overshoot it: 2..9 step 3 stops at round 8. In the
  // final case, adding the largest 64-bit step to 1 would wrap to 0, so the selection has to stop
  // after round 1 without being misled by that sum.
  const Case cases[] = {
      {0, 10, 1, ids_of_rounds({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1)},
      {0, 10, 3, ids_of_rounds({0, 3, 6, 9}, 1)},
      {2, 9, 3, ids_of_rounds({2, 5, 8}, 1)},
      {4, 5, 1, ids_of_rounds({4}, 1)},
      {1, 10, std::numeric_limits<std::uint64_t>::max(), ids_of_rounds({1}, 1)},
  };
  for (const Case& c : cases) {
    auto s = m.slice(c.begin, c.end, c.step);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(tree_ids(*s), c.ids) << c.begin << ".." << c.end << " step " << c.step;
    std::vector<float> weights;
    for (float id : c.ids) weights.push_back((*m.tree_weights)[static_cast<std::size_t>(id)]);
    EXPECT_EQ(s->tree_weights, weights);
    // Even the full slice 0..10 drops best_iteration, although round 7 is in it.
    EXPECT_FALSE(s->best_iteration.has_value());
    EXPECT_EQ(s->base_score, m.base_score);
    EXPECT_EQ(s->n_features, m.n_features);
    EXPECT_TRUE(s->validate().has_value()) << s->validate().error().to_string();
  }
  EXPECT_EQ(m.trees().size(), 10u);
  EXPECT_EQ(m.best_iteration, std::optional<std::uint64_t>(7));
}

TEST(ModelSlice, Refusals) {
  const BoostedModel m = ten_rounds();
  EXPECT_EQ(slice_text(m, 2, 2, 1), "invalid parameter `slice`: empty slice 2..2 is not allowed");
  EXPECT_EQ(slice_text(m, 0, 11, 1),
            "incompatible model for `slice`: 0..11 is out of range for a model with 10 iterations");
  EXPECT_EQ(slice_text(m, 5, 3, 1), "invalid parameter `slice`: 5..3 is an inverted range");
  // A zero step is reported ahead of a range past the end and ahead of an empty one.
  EXPECT_EQ(slice_text(m, 0, 11, 0), "invalid parameter `slice`: step must be at least 1");
  EXPECT_EQ(slice_text(m, 2, 2, 0), "invalid parameter `slice`: step must be at least 1");
  const std::string gblinear = "incompatible model for `slice`: gblinear models have no boosting iterations to slice";
  EXPECT_EQ(slice_text(testing::linear_model(), 0, 1, 1), gblinear);
  // This request also has a zero step and an empty range, but the kind of booster is checked
  // first.
  EXPECT_EQ(slice_text(testing::linear_model(), 0, 0, 0), gblinear);
}

TEST(ModelSlice, RoundsOfMultiOutputAndVectorLeafModels) {
  const BoostedModel scalar = scalar_model(24, 3, 2);  // 6 trees per round, 4 rounds
  auto s = scalar.slice(1, 4, 2);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(tree_ids(*s), ids_of_rounds({1, 3}, 6));
  EXPECT_FALSE(s->tree_weights.has_value());
  EXPECT_EQ(s->num_parallel_tree, 2u);
  EXPECT_EQ(s->n_outputs, 3u);

  // A vector leaf covers the three outputs at once, so a round is just the 2 parallel trees, not 3
  // x 2.
  BoostedModel vector = scalar_model(0, 3, 2);  // 2 trees per round, 3 rounds
  std::vector<tree::RegTree> trees;
  for (int i = 0; i < 6; ++i) {
    tree::RegTree t = testing::vector_leaf(3);
    t.leaf_vectors[0] = static_cast<float>(i);
    trees.push_back(std::move(t));
  }
  vector.set_trees(std::move(trees));
  ASSERT_TRUE(vector.validate().has_value()) << vector.validate().error().to_string();
  auto v = vector.slice(1, 3, 1);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  ASSERT_EQ(v->trees().size(), 4u);
  // Skipping round 0 drops two trees, so tree i of the slice is source tree i + 2.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(v->trees()[i].leaf_vectors[0], static_cast<float>(i + 2));
}

TEST(ModelSlice, CarriesABuiltTransformOnly) {
  const BoostedModel fresh = ten_rounds();
  auto cold = fresh.slice(0, 5, 1);
  ASSERT_TRUE(cold.has_value());
  EXPECT_FALSE(cold->output_transform_built());

  const BoostedModel warm = ten_rounds();
  (void)warm.output_transform();
  (void)warm.compact_forest();
  auto hot = warm.slice(0, 5, 1);
  ASSERT_TRUE(hot.has_value());
  EXPECT_TRUE(hot->output_transform_built());
  // Comparing addresses proves that the slice shares the very same transform object. The compact
  // forest depends on the trees, so the slice must report its own 5, not the source's 10.
  EXPECT_EQ(&hot->output_transform(), &warm.output_transform());
  EXPECT_EQ(hot->compact_forest().n_trees(), 5u);
}

TEST(ModelSlice, ShrunkModelsSliceToPrefixesOnly) {
  BoostedModel m = scalar_model(3);
  m.shrinkage = Shrinkage{{1.0, 0.5, 0.5}, {2.0f}};
  m.tree_weights = std::vector<float>{0.25f, 0.5f, 1.0f};
  m.base_score = {0.5f};
  ASSERT_TRUE(m.validate().has_value());

  auto prefix = m.slice(0, 2, 1);
  ASSERT_TRUE(prefix.has_value()) << prefix.error().to_string();
  EXPECT_EQ(tree_ids(*prefix), ids_of_rounds({0, 1}, 1));
  // Without round 2 its factor 0.5 no longer applies: the weights double from 0.25 and 0.5 to 0.5
  // and 1.0, and the intercept becomes 2.0 x 1.0 x 0.5 = 1.0.
  EXPECT_EQ(prefix->tree_weights, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(prefix->base_score, (std::vector<float>{1.0f}));
  EXPECT_EQ(prefix->shrinkage->factors, (std::vector<double>{1.0, 0.5}));
  EXPECT_TRUE(prefix->validate().has_value());

  const std::string refusal =
      "incompatible model for `slice`: a model trained with model shrinkage slices to prefixes only (`..k`, step 1)";
  EXPECT_EQ(slice_text(m, 1, 2, 1), refusal);
  // Step 2 over 0..2 would pick round 0 alone, itself a prefix, but the step is what is judged.
  EXPECT_EQ(slice_text(m, 0, 2, 2), refusal);
  // Range errors come first.
  EXPECT_EQ(slice_text(m, 1, 4, 1),
            "incompatible model for `slice`: 1..4 is out of range for a model with 3 iterations");
}

TEST(ModelSlice, EbmAndBoulevardModelsAreNotSliced) {
  const std::string ebm =
      "incompatible model for `slice`: an EBM's trees are ordered by bag, stage, and term, so its iteration "
      "prefixes are not the models of fewer rounds";
  const std::string boulevard =
      "incompatible model for `slice`: a Boulevard model's leaves carry its average over every round, so its "
      "iteration prefixes are not the models of fewer rounds; its variance comes from "
      "`inference::BoulevardInference`";
  BoostedModel with_ebm = ten_rounds();
  with_ebm.ebm = ebm::EbmInfo{};
  BoostedModel with_boulevard = ten_rounds();
  with_boulevard.boulevard = BoulevardInfo{};
  // With both records set, the EBM refusal is the one reported.
  BoostedModel with_both = with_boulevard;
  with_both.ebm = ebm::EbmInfo{};

  EXPECT_EQ(slice_text(with_ebm, 0, 10, 1), ebm);
  EXPECT_EQ(slice_text(with_boulevard, 0, 10, 1), boulevard);
  EXPECT_EQ(slice_text(with_both, 0, 10, 1), ebm);
  // Before the range checks, after the step check.
  EXPECT_EQ(slice_text(with_boulevard, 5, 3, 1), boulevard);
  EXPECT_EQ(slice_text(with_ebm, 2, 2, 1), ebm);
  EXPECT_EQ(slice_text(with_ebm, 0, 10, 0), "invalid parameter `slice`: step must be at least 1");
}

}  // namespace
}  // namespace tarnvelde::model
