/*
 * Tests the checks and cached statistics behind in-place model updates. check_update_settings
 * judges the parameters and data, OnlineModel::from_model then judges a trained model against
 * them, and OnlineCache::build works out the gradient sums and histograms of the nodes in its
 * trees. from_model fills the cache when its boolean argument is true and leaves it empty
 * otherwise. Errors are mostly compared as complete text, with "<ok>" standing for success, so a
 * change of wording has to be repeated here.
 */
#include "training/online/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "training/api.hpp"
#include "training/online/cache.hpp"
#include "support/stop_after.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::training::online {
namespace {

using config::ParamPair;
using testing::error_of;
using testing::params_of;
using testing::regression_set;

// Builds the expected text through the same Error type as the library, leaving just the parameter
// name and the requirement to the table.
std::string needs(const char* name, const char* requirement) {
  return Error::invalid_parameter(name, std::string("in-place updates need ") + requirement).to_string();
}

data::DMatrix with_weights(data::DMatrix m) {
  std::vector<float> w(m.n_rows(), 2.0f);
  return *data::DMatrix::set_weights(std::move(m), w);
}

// Replaces column 0 with the codes 0, 1 and 2 in turn and marks it categorical. The matrix is
// built anew from copied values, so the labels have to be carried over by hand; without them the
// label check would reject it first.
data::DMatrix with_categorical(data::DMatrix m) {
  std::vector<float> v(m.dense_values().begin(), m.dense_values().end());
  for (std::size_t r = 0; r < m.n_rows(); ++r) v[r * m.n_cols()] = static_cast<float>(r % 3);
  const auto labels = *m.labels();
  auto d = *data::DMatrix::from_vec(std::move(v), m.n_rows(), m.n_cols());
  d = *data::DMatrix::set_labels(std::move(d), labels, 1);
  std::vector<std::uint8_t> types(m.n_cols(), data::kNumericFeature);
  types[0] = data::kCategoricalFeature;
  return *data::DMatrix::set_feature_types(std::move(d), types);
}

TEST(OnlineSettings, EachStepNamesItsRequirement) {
  const data::DMatrix plain = regression_set(64, 4, 1);
  const data::DMatrix weighted = with_weights(plain);
  const data::DMatrix categorical = with_categorical(plain);
  // Built from the values alone, so it has the same rows as `plain` but no labels.
  auto unlabelled = *data::DMatrix::from_vec(std::vector<float>(plain.dense_values().begin(), plain.dense_values().end()),
                                             plain.n_rows(), plain.n_cols());
  const char* sampling = "no row or column sampling (a retrain would draw different samples)";
  const char* depthwise =
      "depth-wise growth with a max_depth and no max_leaves (a node's subtree must depend on its rows only)";
  const char* builtin =
      "a built-in objective with per-row gradients and Newton-step leaves (not ranking, survival:cox, "
      "reg:absoluteerror, reg:quantileerror, or a custom loss)";
  const char* no_extras = "no extra_trees, path_smooth, linear_tree, quantized gradients, or reuse penalties";
  // Start of the message for settings that must stay at their defaults; the names follow in one
  // list. In the case "three" they come out as langevin, neg_bagging_fraction, posterior_sampling,
  // although neg_bagging_fraction was set first.
  const std::string reason = "invalid parameter `params`: in-place updates support only the settings they are proven "
                             "sound for; leave ";
  // `data` is a reference, so the matrices declared above must outlive the table. `approximate` is
  // the mode asked for, and `want` is the whole error text or "<ok>".
  struct Case {
    const char* what;
    std::vector<ParamPair> pairs;
    const data::DMatrix& data;
    bool approximate;
    std::string want;
  };
  // Related settings share one check, so the parameter named in the error need not be the one that
  // was set: max_leaves = 8 is reported under grow_policy and colsample_bynode under subsample.
  // The binary:logistic cases use labels that objective rejects, yet they expect the settings
  // error, which fixes the order of the checks.
  const std::vector<Case> cases = {
      {"hist", {{"tree_method", "hist"}}, plain, true, "<ok>"},
      {"auto", {{"tree_method", "auto"}}, plain, true, "<ok>"},
      {"dart", {{"booster", "dart"}}, plain, false, needs("booster", "booster = gbtree")},
      {"approx", {{"tree_method", "approx"}}, plain, false, needs("tree_method", "tree_method = hist")},
      {"exact", {{"tree_method", "exact"}}, plain, false, needs("tree_method", "tree_method = hist")},
      {"lossguide", {{"grow_policy", "lossguide"}}, plain, false, needs("grow_policy", depthwise)},
      {"max_leaves", {{"max_leaves", 8}}, plain, false, needs("grow_policy", depthwise)},
      {"max_depth 0", {{"max_depth", 0}}, plain, false, needs("grow_policy", depthwise)},
      {"subsample", {{"subsample", 0.5}}, plain, false, needs("subsample", sampling)},
      {"colsample_bynode", {{"colsample_bynode", 0.5}}, plain, false, needs("subsample", sampling)},
      {"num_parallel_tree", {{"num_parallel_tree", 2}}, plain, false, needs("num_parallel_tree", "num_parallel_tree = 1")},
      {"process_type", {{"process_type", "update"}}, plain, false, needs("process_type", "process_type = default")},
      {"monotone", {{"monotone_constraints", "(1,0,0,0)"}}, plain, false,
       needs("monotone_constraints", "no monotone or interaction constraints")},
      {"interaction", {{"interaction_constraints", "[[0,1]]"}}, plain, false,
       needs("monotone_constraints", "no monotone or interaction constraints")},
      {"extra_trees", {{"extra_trees", true}}, plain, false, needs("extra_trees", no_extras)},
      {"path_smooth", {{"path_smooth", 0.5}}, plain, false, needs("extra_trees", no_extras)},
      {"quantized", {{"use_quantized_grad", true}}, plain, false, needs("extra_trees", no_extras)},
      {"device", {{"device", "gpu"}}, plain, false, needs("device", "device = cpu")},
      {"bagging", {{"objective", "binary:logistic"}, {"neg_bagging_fraction", 0.5}}, plain, false, reason + "`neg_bagging_fraction` at the default"},
      {"three", {{"objective", "binary:logistic"}, {"neg_bagging_fraction", 0.5}, {"langevin", true}, {"posterior_sampling", true}}, plain, false,
       reason + "`langevin`, `neg_bagging_fraction`, `posterior_sampling` at the default"},
      {"absolute", {{"objective", "reg:absoluteerror"}}, plain, false, needs("objective", builtin)},
      {"ndcg", {{"objective", "rank:ndcg"}}, plain, false, needs("objective", builtin)},
      {"cox", {{"objective", "survival:cox"}}, plain, false, needs("objective", builtin)},
      {"softprob", {{"objective", "multi:softprob"}, {"num_class", 3}}, plain, false,
       needs("objective", "a single-output objective")},
      {"unlabelled", {}, unlabelled, false,
       Error::invalid_data("data", "in-place updates need one label per row").to_string()},
      {"weights", {}, weighted, false,
       Error::invalid_data("data",
                           "in-place updates do not support weights, base margins, groups, label bounds, or "
                           "feature weights")
           .to_string()},
      {"categorical exact", {}, categorical, false, "<ok>"},
      {"categorical approximate", {}, categorical, true,
       needs("data", "numerical features in the approximate mode (the exact mode accepts categorical ones)")},
  };
  for (const Case& c : cases) {
    const config::TrainingParams p = params_of(c.pairs);
    EXPECT_EQ(error_of(check_update_settings(p, c.data, c.approximate)), c.want) << c.what;
  }
  // The last step: the request's own checks (labels outside [0, 1]).
  const config::TrainingParams logistic = params_of({{"objective", "binary:logistic"}});
  EXPECT_EQ(error_of(check_update_settings(logistic, plain, false)),
            error_of(Trainer::validate(logistic, plain)));
  // Without this, the comparison above would also hold if both calls accepted the labels.
  EXPECT_NE(error_of(Trainer::validate(logistic, plain)), "<ok>");
}

// Trains without evaluation data in mind and hands over just the model. EXPECT is used because the
// ASSERT macros work only in functions that return void.
model::BoostedModel trained(const std::vector<ParamPair>& pairs, const data::DMatrix& d, std::uint64_t rounds) {
  auto r = testing::train_with(pairs, d, rounds, 0);
  EXPECT_TRUE(r.has_value()) << error_of(r);
  return std::move(r->model);
}

// First come models that do not match the parameters, then an early-stopped one, and last a model
// that is accepted with and without a cache.
TEST(OnlineState, EligibilityAndEarlyStopping) {
  const data::DMatrix d = regression_set(200, 4, 2);
  const config::TrainingParams p6 = params_of({{"max_depth", 6}});
  const config::TrainingParams p4 = params_of({{"max_depth", 4}});
  model::BoostedModel m = trained({{"max_depth", 6}}, d, 5);
  // A precondition for the first rejection: the max_depth = 4 parameters contradict the model only
  // if one of its trees really is deeper than 4.
  ASSERT_TRUE(tree::any_tree_deeper_than(m.trees(), 4));
  const std::string ineligible =
      Error::incompatible_model("model",
                                "not a single-output, unweighted, unshrunk, numeric gbtree model (not Boulevard or "
                                "EBM) with constant leaves of these parameters and data")
          .to_string();
  EXPECT_EQ(error_of(OnlineModel::from_model(m, p4, d, false, 1.0)), ineligible);
  model::BoostedModel weighted = m;
  // A single tree with weight 0.5 is enough to make the whole model ineligible, even though it is
  // just one leaf of value 0.
  weighted.push_tree(tree::RegTree::single_leaf(0.0f), 0.5f);
  EXPECT_EQ(error_of(OnlineModel::from_model(weighted, p6, d, false, 1.0)), ineligible);
  const config::TrainingParams logistic_like = params_of({{"objective", "reg:pseudohubererror"}});
  EXPECT_EQ(error_of(OnlineModel::from_model(m, logistic_like, d, false, 1.0)), ineligible);

  model::BoostedModel stopped = trained({{"max_depth", 6}}, d, 20);
  // best_iteration counts from 0, so 9 means the first 10 of the 20 iterations are the best ones,
  // which is why the message suggests slice(..10, 1).
  stopped.best_iteration = 9;
  EXPECT_EQ(error_of(OnlineModel::from_model(stopped, p6, d, true, 1.0)),
            Error::incompatible_model("model",
                                      "an early-stopped model (best_iteration 9 of 20 iterations) is not updatable: "
                                      "slice it to its best iterations first (`slice(..10, 1)`)")
                .to_string());

  auto state = OnlineModel::from_model(m, p6, d, true, 0.5);
  ASSERT_TRUE(state.has_value()) << error_of(state);
  ASSERT_TRUE(state->cache.has_value());
  EXPECT_EQ(state->cache->trees.size(), m.trees().size());
  EXPECT_TRUE(state->cache->all_present);
  // The last argument of from_model reaches the cache unchanged as its tolerance.
  EXPECT_EQ(state->cache->tolerance, 0.5);
  EXPECT_FALSE(OnlineModel::from_model(m, p6, d, false, 1.0)->cache.has_value());
}

// Rebuilds the statistics of a trained model and compares them with what the trees themselves
// store. The data has missing values, as all_present shows, so rows that follow a default
// direction are covered too.
TEST(OnlineCache, StatisticsReplayTheTrees) {
  const data::DMatrix d = regression_set(300, 4, 3, true);
  const config::TrainingParams p = params_of({{"max_depth", 3}});
  const model::BoostedModel m = trained({{"max_depth", 3}}, d, 4);
  auto cache = OnlineCache::build(m, p, d, 1.0);
  ASSERT_TRUE(cache.has_value()) << error_of(cache);
  EXPECT_FALSE(cache->all_present);
  for (std::size_t t = 0; t < m.trees().size(); ++t) {
    const tree::RegTree& tree = m.trees()[t];
    const CachedTree& c = cache->trees[t];
    ASSERT_EQ(c.node_stats.size(), tree.nodes.size());
    ASSERT_EQ(cache->row_gradients(t).size(), d.n_rows());
    // Squared error with unit weights: the hessian sum is the row count,
    // which the builder stored as the cover; the histogram of a split holds
    // each of its rows once per present feature.
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      // The cache sums in f64 while the tree stores f32, so the sum is narrowed before the
      // comparison.
      EXPECT_EQ(static_cast<float>(c.node_stats[i].hess_sum), tree.nodes[i].sum_hess) << t << "/" << i;
      EXPECT_EQ(c.node_stats[i].has_histogram(), !tree.nodes[i].is_leaf());
      // Leaves carry no histogram, so there is nothing to add up for them.
      if (!c.node_stats[i].has_histogram()) continue;
      double h = 0.0;
      const auto hist = c.node_stats[i].histogram();
      // Each bin takes two entries, the second being its hessian sum: bin 3 is read at index 7.
      // The first two feature offsets enclose the bins of feature 0.
      for (std::size_t b = cache->cuts.feature_offsets[0]; b < cache->cuts.feature_offsets[1]; ++b) h += hist[2 * b + 1];
      // Exact equality is justified because unit hessians make these whole numbers, which f64 adds
      // without rounding.
      EXPECT_EQ(h, c.node_stats[i].hess_sum);  // feature 0 is never missing
    }
  }
  // A model without trees gives an empty cache and not an error.
  const model::BoostedModel empty = m.with_trees({});
  EXPECT_TRUE(OnlineCache::build(empty, p, d, 1.0)->trees.empty());
}

TEST(OnlineCache, StopEndsTheBuildBetweenTrees) {
  const data::DMatrix d = regression_set(200, 4, 3);
  const config::TrainingParams p = params_of({{"max_depth", 3}});
  const model::BoostedModel m = trained({{"max_depth", 3}}, d, 4);
  // Two polls pass and the third one stops the build, so it ends before all four trees are done;
  // the count of 3 also shows that nothing polls again after the stop.
  tarnvelde::testing::StopAfter stop(2);
  EXPECT_EQ(error_of(OnlineCache::build(m, p, d, 1.0, stop.signal())), tarnvelde::testing::stopped_text());
  EXPECT_EQ(stop.polls(), 3u);
  // Stops at the first poll, and goes through from_model to show that the signal is handed on and
  // the error comes back unchanged.
  tarnvelde::testing::StopAfter again(0);
  EXPECT_EQ(error_of(OnlineModel::from_model(m, p, d, true, 1.0, again.signal())), tarnvelde::testing::stopped_text());
}

TEST(OnlineCache, LeafCheck) {
  const data::DMatrix d = regression_set(200, 4, 4);
  const model::BoostedModel m = trained({{"max_depth", 3}}, d, 2);
  EXPECT_TRUE(OnlineCache::build(m, params_of({{"max_depth", 3}}), d, 1.0).has_value());
  // Differs from the accepted call just above in eta alone, so the leaves expected from the data
  // are scaled differently from those stored in the model.
  const std::string halved = error_of(OnlineCache::build(m, params_of({{"max_depth", 3}, {"eta", 0.15}}), d, 1.0));
  // The first leaf in node order.
  std::size_t first_leaf = 0;
  while (!m.trees()[0].nodes[first_leaf].is_leaf()) ++first_leaf;
  // The text is matched up to the leaf's number because the values after it depend on the training
  // data. The leaf reported must be the first in node order.
  EXPECT_NE(halved.find("incompatible model for `model`: leaf " + std::to_string(first_leaf) + " of the first tree holds "),
            std::string::npos)
      << halved;

  // An expected value of 2.0 (G = -2, H = 1, no regularisation): 0.002 off
  // passes, 0.004 off fails.
  const config::TrainingParams p = params_of({{"eta", 1.0}, {"lambda", 0.0}, {"min_child_weight", 0.0}});
  // One node is enough, since the tree below is a single leaf. With lambda 0 and eta 1 the
  // expected value is -(-2) / (1 + 0) * 1 = 2.
  std::vector<NodeStats> stats(1);
  stats[0].grad_sum = -2.0;
  stats[0].hess_sum = 1.0;
  tree::RegTree t = tree::RegTree::single_leaf(1.0f);
  t.nodes[0].leaf_value = 2.002f;
  EXPECT_EQ(error_of(check_first_tree_leaves(t, stats, p)), "<ok>");
  t.nodes[0].leaf_value = 2.004f;
  EXPECT_EQ(error_of(check_first_tree_leaves(t, stats, p)),
            "incompatible model for `model`: leaf 0 of the first tree holds 2.004, but these parameters give 2 on "
            "this data: the approximate mode updates only models trained with these parameters on this data (not, "
            "for example, an imported LightGBM model, whose first tree carries the label average)");
  // The leaf still holds the rejected 2.004, so passing now is due to the zero hessian sum alone.
  stats[0].hess_sum = 0.0;  // a leaf no row reaches is not checked
  EXPECT_EQ(error_of(check_first_tree_leaves(t, stats, p)), "<ok>");
}

}  // namespace
}  // namespace tarnvelde::training::online
