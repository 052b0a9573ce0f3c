/*
 * Exercises process_type=update, which sends the training rows through the trees of an existing
 * model again and rewrites node statistics, gains and, if asked, leaf values, while the splits
 * stay. The stages are tested one by one: validate_refresh accepts or refuses the request,
 * RefreshScalars derives the numeric settings, refresh_tree_sums totals the gradient pairs per
 * node, and apply_refresh writes the results into the tree. The last tests run the whole path
 * through train_with. Results are compared exactly across thread counts, because the order of
 * summation must not depend on the pool.
 */
#include "training/refresh.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "data/dmatrix.hpp"
#include "training/api.hpp"
#include "training/train_support.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::training {
namespace {

using config::ParamPair;
using testing::error_of;
using testing::params_of;
using testing::regression_set;
using testing::train_with;
using tree::RegTree;
using tree::SplitRule;

// Builds n single-leaf trees of weight 1; a nonzero leaf_vector gives them vector leaves.
// Afterwards tree_weights has an entry per tree, which lets a test overwrite one of them.
model::BoostedModel model_with_trees(std::size_t n, std::size_t leaf_vector = 0) {
  model::BoostedModel m(objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::SquaredError, 1.0),
                        0.0);
  m.base_score = {0.5f};
  m.n_features = 2;
  for (std::size_t i = 0; i < n; ++i) m.push_tree(RegTree::single_leaf(1.0f, leaf_vector), 1.0f);
  return m;
}

TEST(TrainingRefreshValidate, RefusalsInOrder) {
  const config::TrainingParams gbtree = params_of({{"process_type", "update"}});
  const config::TrainingParams dart = params_of({{"process_type", "update"}, {"booster", "dart"}});
  const config::TrainingParams monotone =
      params_of({{"process_type", "update"}, {"monotone_constraints", "(1,0)"}});
  const config::TrainingParams sampled = params_of({{"process_type", "update"}, {"subsample", 0.5}});

  model::BoostedModel plain = model_with_trees(3);
  model::BoostedModel vector = model_with_trees(1, 2);
  // One weight other than 1 is enough for a refusal, even when the params ask for the default
  // booster.
  model::BoostedModel weighted = model_with_trees(2);
  (*weighted.tree_weights)[1] = 0.5f;
  model::BoostedModel linear = model_with_trees(2);
  // The first tree stays plain, so a check that looked only at tree 0 would miss this one.
  linear.trees_mut()[1].linear = tree::LinearLeaves{{0, 0}, {0.0}, {}, {}};

  // model and params refer to the locals above, so the table must not outlive them. want is the
  // text error_of gives, with <ok> for acceptance.
  struct Case {
    const char* name;
    const model::BoostedModel& model;
    const config::TrainingParams& params;
    std::uint64_t rounds;
    std::string want;
  };
  // Each refusal case breaks one condition and leaves the rest acceptable. The round limit is
  // inclusive: with three trees, 3 rounds pass and 4 do not.
  const Case cases[] = {
      {"dart booster", plain, dart, 1,
       Error::invalid_parameter("process_type", "`update` refreshes gbtree models only (booster=gbtree)")
           .to_string()},
      {"vector leaves", vector, gbtree, 1,
       Error::incompatible_model("process_type",
                                 "`update` cannot refresh vector-leaf trees (`multi_output_tree`)")
           .to_string()},
      {"dart weights", weighted, gbtree, 1,
       Error::incompatible_model("process_type", "`update` cannot refresh a model with DART tree weights")
           .to_string()},
      {"monotone", plain, monotone, 1,
       Error::invalid_parameter("monotone_constraints",
                                "are not supported by the refresh updater (`process_type=update`)")
           .to_string()},
      {"linear leaves", linear, gbtree, 1,
       Error::incompatible_model("process_type", "`update` cannot refresh linear-leaf trees (`linear_tree`)")
           .to_string()},
      {"sampling option", plain, sampled, 1,
       Error::invalid_parameter("process_type",
                                "`update` keeps the existing splits and refreshes them from every row, so "
                                "it applies no sampling, growth, or split-search options; leave "
                                "`subsample` at the default")
           .to_string()},
      {"one round too many", plain, gbtree, 4,
       Error::incompatible_model("num_boost_round",
                                 "4 exceeds the 3 iterations `process_type=update` can refresh")
           .to_string()},
      {"every round", plain, gbtree, 3, "<ok>"},
      {"fewer rounds", plain, gbtree, 1, "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(validate_refresh(c.model, c.params, c.rounds)), c.want);
  }
  // DART weights that are all exactly 1 are accepted.
  model::BoostedModel ones = model_with_trees(2);
  EXPECT_EQ(error_of(validate_refresh(ones, gbtree, 2)), "<ok>");
}

TEST(TrainingRefreshScalars, MaxDeltaStepAndLeafScale) {
  const auto poisson = RefreshScalars::from_params(params_of({{"objective", "count:poisson"}}));
  // The default passes through float, so it equals 0.7f widened to double, not the double 0.7 that
  // for_training reports for the same objective.
  EXPECT_EQ(poisson.max_delta_step, static_cast<double>(0.7f));
  const auto unbounded =
      RefreshScalars::from_params(params_of({{"objective", "count:poisson"}, {"max_delta_step", 0.0}}));
  // An explicit 0.0 turns the clamp off; it does not fall back to the objective's default.
  EXPECT_EQ(unbounded.max_delta_step, 0.0);
  const auto squared = RefreshScalars::from_params(params_of({{"num_parallel_tree", 4}}));
  EXPECT_EQ(squared.max_delta_step, 0.0);
  // The default scale of 0.3 is shared among the parallel trees of an iteration, 0.075 for each of
  // four.
  EXPECT_EQ(squared.leaf_scale, 0.3f / 4.0f);
  EXPECT_EQ(squared.lambda, 1.0);
  // The clamp limits the weight and switches the score to its clamped form.
  EXPECT_EQ(poisson.weight(-10.0, 1.0), static_cast<double>(0.7f));
  // A zero hessian gives weight 0 whatever the gradient; lambda alone would have made it -5 before
  // the clamp.
  EXPECT_EQ(poisson.weight(5.0, 0.0), 0.0);
  // Without a clamp the score is grad * grad / (hess + lambda), here 9 / (2 + 1) = 3.
  EXPECT_EQ(squared.score(3.0, 2.0), 9.0 / 3.0);
  const double w = static_cast<double>(0.7f);
  // The clamped score is evaluated at w itself: about -(2 * 0.49 - 14) = 13.02, where the
  // unclamped form would give 100 / 2 = 50.
  EXPECT_EQ(poisson.score(-10.0, 1.0), -((2.0 * (w * w)) + (2.0 * -10.0) * w));
}

// Feature 0 holds r for row r; the root splits at 4 and its right child at
// 100, which no row reaches.
TEST(TrainingRefreshTree, SumsGainsAndLeaves) {
  std::vector<float> x(8);
  for (std::size_t r = 0; r < 8; ++r) x[r] = static_cast<float>(r);
  x[2] = std::nanf("");  // a missing value goes to the default side (left)
  auto d = data::DMatrix::from_dense(x, 8, 1, std::nanf(""));
  ASSERT_TRUE(d.has_value());
  RegTree t = RegTree::single_leaf(0.0f);
  // Each expansion appends a pair of children, so node 0 gets 1 and 2, then node 2 gets 3 and 4.
  // The indexes into sums below rely on this order.
  t.expand_node(0, SplitRule::numeric(0, 4.0f, true), 0.25f, 1.0f, 0.5f, 1.0f);
  t.expand_node(2, SplitRule::numeric(0, 100.0f, false), 0.75f, 1.0f, 0.125f, 1.0f);
  std::vector<objective::GradientPair> pairs(8);
  // Gradients run from -3 to 4 and each hessian is 1, so a node's hessian sum is also its row
  // count.
  for (std::size_t r = 0; r < 8; ++r) pairs[r] = {static_cast<float>(r) - 3.0f, 1.0f};

  const std::vector<NodeSum> sums = refresh_tree_sums(t, pairs, *d);
  ASSERT_EQ(sums.size(), 5u);
  // A split node's sum is the total of its children: -6 + 10 = 4 for the gradient and 4 + 4 = 8
  // for the hessian.
  EXPECT_EQ(sums[0], (NodeSum{4.0, 8.0}));
  EXPECT_EQ(sums[1], (NodeSum{-3.0 - 2.0 - 1.0 + 0.0, 4.0}));  // rows 0, 1, 2 (missing), 3
  // Rows 4 to 7 land here: a value equal to the threshold goes right, so the left branch takes
  // only values below 4.
  EXPECT_EQ(sums[2], (NodeSum{10.0, 4.0}));
  EXPECT_EQ(sums[3], (NodeSum{10.0, 4.0}));
  EXPECT_EQ(sums[4], (NodeSum{0.0, 0.0}));

  const RefreshScalars s = RefreshScalars::from_params(params_of({}));
  RegTree kept = t;
  apply_refresh(kept, sums, s, false);
  for (std::size_t n = 0; n < 5; ++n) {
    // Comparing bits also catches a change of sign on zero, which float equality would let
    // through.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(kept.nodes[n].leaf_value),
              std::bit_cast<std::uint32_t>(t.nodes[n].leaf_value));
    EXPECT_EQ(kept.nodes[n].sum_hess, static_cast<float>(sums[n].hess));
  }
  // With lambda 1 the gain is 36/5 + 100/5 - 16/9, about 25.42. It is worked out in double and
  // narrowed once at the end.
  EXPECT_EQ(kept.nodes[0].split_gain,
            static_cast<float>((s.score(-6.0, 4.0) + s.score(10.0, 4.0)) - s.score(4.0, 8.0)));

  RegTree fresh = t;
  apply_refresh(fresh, sums, s, true);
  // The weight 1.2 is narrowed to float before it is multiplied by the scale; another order could
  // change the last bit.
  EXPECT_EQ(fresh.nodes[1].leaf_value, static_cast<float>(6.0 / 5.0) * 0.3f);
  EXPECT_EQ(fresh.nodes[3].leaf_value, static_cast<float>(-10.0 / 5.0) * 0.3f);
  EXPECT_EQ(fresh.nodes[4].leaf_value, 0.0f);  // no row reaches it
  EXPECT_EQ(fresh.nodes[0].leaf_value, t.nodes[0].leaf_value);  // split nodes keep theirs
}

// Rows beyond one chunk and one batch: the totals are merged in chunk order
// and do not depend on the pool.
TEST(TrainingRefreshTree, ChunkedSumsIndependentOfThreads) {
  // Nine full chunks plus 17 rows also cover a partly filled last chunk.
  const data::DMatrix d = regression_set(kRefreshChunkRows * 9 + 17, 3, 2);
  auto trained = train_with({{"max_depth", 4}}, d, 1, 1);
  ASSERT_TRUE(trained.has_value()) << error_of(trained);
  const RegTree& t = trained->model.trees()[0];
  std::vector<objective::GradientPair> pairs(d.n_rows());
  // Mixed signs and fractional values make rounding depend on the order of addition. Small whole
  // numbers would add up exactly in any order and hide a merge that follows thread timing.
  for (std::size_t r = 0; r < pairs.size(); ++r)
    pairs[r] = {std::sin(static_cast<float>(r)) * 1e3f, 1.0f + static_cast<float>(r % 7) * 1e-3f};
  // Only the pool size differs between calls; the tree, the pairs and the data are the same.
  auto sums_at = [&](std::size_t n) {
    auto r = pool::run_with_nthread(n, [&]() -> Result<std::vector<NodeSum>> {
      return refresh_tree_sums(t, pairs, d);
    });
    return *r;
  };
  const auto one = sums_at(1);
  const auto two = sums_at(2);
  const auto eight = sums_at(8);
  EXPECT_EQ(one, two);
  EXPECT_EQ(one, eight);
}

TEST(TrainingRefreshRun, KeepsSplitsAndRepeatsAcrossThreads) {
  const data::DMatrix d = regression_set(5000, 4, 8, true);
  auto base = train_with({{"max_depth", 3}, {"subsample", 0.7}}, d, 4, 1);
  ASSERT_TRUE(base.has_value()) << error_of(base);
  const model::BoostedModel& init = base->model;

  for (bool refresh_leaf : {false, true}) {
    SCOPED_TRACE(refresh_leaf ? "refresh_leaf" : "keep leaves");
    // subsample is left out although the base run used it, because validate_refresh refuses
    // sampling options under update.
    const std::vector<ParamPair> pairs{{"max_depth", 3}, {"process_type", "update"}, {"refresh_leaf", refresh_leaf}};
    auto one = train_with(pairs, d, 4, 1, &init);
    auto eight = train_with(pairs, d, 4, 8, &init);
    ASSERT_TRUE(one.has_value()) << error_of(one);
    ASSERT_TRUE(eight.has_value()) << error_of(eight);
    EXPECT_EQ(testing::model_bytes(one->model), testing::model_bytes(eight->model));
    const auto& refreshed = one->model.trees();
    // Refreshed trees take the place of the originals: four rounds over four trees leave four, not
    // eight.
    ASSERT_EQ(refreshed.size(), init.trees().size());
    bool leaf_changed = false;
    for (std::size_t i = 0; i < refreshed.size(); ++i) {
      ASSERT_EQ(refreshed[i].nodes.size(), init.trees()[i].nodes.size());
      for (std::size_t n = 0; n < refreshed[i].nodes.size(); ++n) {
        const tree::Node& a = refreshed[i].nodes[n];
        const tree::Node& b = init.trees()[i].nodes[n];
        EXPECT_EQ(a.split_feature, b.split_feature);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(a.split_cond), std::bit_cast<std::uint32_t>(b.split_cond));
        EXPECT_EQ(a.left, b.left);
        // The structure is compared on every node, leaf values only on leaves.
        if (!a.is_leaf()) continue;
        if (!refresh_leaf) {
          EXPECT_EQ(std::bit_cast<std::uint32_t>(a.leaf_value), std::bit_cast<std::uint32_t>(b.leaf_value));
        } else if (a.leaf_value != b.leaf_value) {
          leaf_changed = true;
        }
      }
    }
    // The original trees grew on 70% of the rows, the refresh sees them all.
    if (refresh_leaf) EXPECT_TRUE(leaf_changed);
    // The params give no base_score, and the initial model's intercept is carried over instead of
    // being estimated again; the existing trees were fitted on top of it.
    EXPECT_EQ(one->model.base_score, init.base_score);
    EXPECT_TRUE(one->model.validate().has_value());
  }
}

TEST(TrainingRefreshRun, FewerRoundsDropLaterTreesAndTooManyAreRefused) {
  const data::DMatrix d = regression_set(200, 3, 6);
  auto base = train_with({{"max_depth", 2}}, d, 3, 1);
  ASSERT_TRUE(base.has_value()) << error_of(base);
  // Under update the round count says how many existing iterations to refresh and keep, not how
  // many to add.
  auto two = train_with({{"max_depth", 2}, {"process_type", "update"}}, d, 2, 1, &base->model);
  ASSERT_TRUE(two.has_value()) << error_of(two);
  EXPECT_EQ(two->model.trees().size(), 2u);
  // The refusal from validate_refresh reaches the caller of training with its text unchanged.
  auto four = train_with({{"max_depth", 2}, {"process_type", "update"}}, d, 4, 1, &base->model);
  EXPECT_EQ(error_of(four), Error::incompatible_model(
                                "num_boost_round", "4 exceeds the 3 iterations `process_type=update` can refresh")
                                .to_string());
}

}  // namespace
}  // namespace tarnvelde::training
