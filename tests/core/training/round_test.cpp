/*
 * Trains small models end to end and checks the results, next to direct checks of the per-round
 * shrink factor. Exact claims compare model_bytes of two runs, so one differing bit fails them;
 * quality claims compare the RMSE of the fitted margins with that of the intercept alone. Training
 * returns a result that may hold an error, so the tests assert has_value before they read the
 * model. Where the loop keeps state of its own, such as weights, factors and evaluation scores,
 * that state is checked against the finished model.
 */
#include "training/round.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "training/api.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::training {
namespace {

using testing::model_bytes;
using testing::regression_set;
using testing::train_with;
using config::ParamPair;

TEST(TrainingRoundShrink, FactorPerModeAndRound) {
  // Constant mode multiplies the first two numbers, so the factor is 1 - 0.1 * 0.3 = 0.97 from
  // round 1 on. Decreasing mode leaves the 0.3 out and divides the first number by the round: 0.5
  // at round 1, 1 - 0.5 / 4 = 0.875 at round 4. Round 0 gives 1 in both modes, which also keeps
  // that division away from zero.
  const ModelShrinkSettings constant{0.1, 0.3, config::ShrinkMode::Constant};
  const ModelShrinkSettings decreasing{0.5, 0.3, config::ShrinkMode::Decreasing};
  EXPECT_EQ(shrink_factor(constant, 0), 1.0);
  EXPECT_EQ(shrink_factor(decreasing, 0), 1.0);
  EXPECT_EQ(shrink_factor(constant, 1), 1.0 - 0.1 * 0.3);
  EXPECT_EQ(shrink_factor(constant, 7), 1.0 - 0.1 * 0.3);
  EXPECT_EQ(shrink_factor(decreasing, 1), 0.5);
  EXPECT_EQ(shrink_factor(decreasing, 4), 1.0 - 0.5 / 4.0);
}

struct EndToEndCase {
  const char* name;
  std::vector<ParamPair> pairs;
};

// The gblinear entry is spelled out without the lambda, so it gets neither max_depth nor the
// shared seed.
std::vector<EndToEndCase> end_to_end_cases() {
  const auto with = [](std::vector<ParamPair> extra) {
    std::vector<ParamPair> p{{"objective", "reg:squarederror"}, {"max_depth", 3}, {"seed", 7}};
    // The vector was taken by value, so its elements can be moved out; they land after the three
    // shared pairs.
    for (auto& e : extra) p.push_back(std::move(e));
    return p;
  };
  return {
      {"hist depthwise", with({{"tree_method", "hist"}})},
      {"hist lossguide", with({{"tree_method", "hist"}, {"grow_policy", "lossguide"}, {"max_leaves", 6}})},
      {"hist symmetric", with({{"tree_method", "hist"}, {"grow_policy", "symmetric"}})},
      {"approx", with({{"tree_method", "approx"}})},
      {"approx symmetric", with({{"tree_method", "approx"}, {"grow_policy", "symmetric"}})},
      {"exact", with({{"tree_method", "exact"}})},
      {"hist sampled parallel trees",
       with({{"tree_method", "hist"}, {"subsample", 0.7}, {"colsample_bynode", 0.6},
             {"num_parallel_tree", 3}})},
      {"approx parallel trees", with({{"tree_method", "approx"}, {"num_parallel_tree", 2}})},
      {"hist langevin", with({{"tree_method", "hist"}, {"langevin", true}})},
      {"hist reuse penalty", with({{"tree_method", "hist"}, {"toad_penalty_feature", 0.5}})},
      {"hist gradient sampling",
       with({{"tree_method", "hist"}, {"sampling_method", "gradient_based"}, {"subsample", 0.5}})},
      {"dart with drops",
       with({{"booster", "dart"}, {"tree_method", "hist"}, {"rate_drop", 0.5}, {"one_drop", true}})},
      {"gblinear", {{"booster", "gblinear"}, {"objective", "reg:squarederror"}}},
  };
}

// Every road gives the same model bit for bit on one worker and on eight.
// The set is small enough that no histogram is built in row chunks, so the
// trees themselves cannot depend on the thread count.
TEST(TrainingRoundEndToEnd, SameModelAtOneAndEightThreads) {
  const data::DMatrix d = regression_set(300, 4, 11, true);
  for (const EndToEndCase& c : end_to_end_cases()) {
    SCOPED_TRACE(c.name);
    // The last two arguments are the rounds and the threads. Pairs, data and the five rounds are
    // the same in both runs, so only the thread count can explain a difference in the bytes.
    auto one = train_with(c.pairs, d, 5, 1);
    auto eight = train_with(c.pairs, d, 5, 8);
    ASSERT_TRUE(one.has_value()) << testing::error_of(one);
    ASSERT_TRUE(eight.has_value()) << testing::error_of(eight);
    EXPECT_EQ(model_bytes(one->model), model_bytes(eight->model));
    // A mismatch here reads more easily than a difference between two byte strings.
    EXPECT_EQ(one->model.trees().size(), eight->model.trees().size());
    // A fitted model predicts the training labels better than its intercept.
    EXPECT_LT(testing::margin_rmse(one->model, d, true), testing::margin_rmse(one->model, d, false));
    EXPECT_TRUE(one->model.validate().has_value());
  }
}

TEST(TrainingRoundEndToEnd, TreeCountsFollowOutputsAndParallelTrees) {
  const data::DMatrix d = regression_set(120, 3, 5);
  auto r = train_with({{"num_parallel_tree", 3}, {"max_depth", 2}}, d, 4, 2);
  ASSERT_TRUE(r.has_value()) << testing::error_of(r);
  // Four rounds of three parallel trees for a single output make 4 * 3 = 12 trees, with one weight
  // per tree.
  EXPECT_EQ(r->model.trees().size(), 12u);
  ASSERT_TRUE(r->model.tree_weights.has_value());
  EXPECT_EQ(r->model.tree_weights->size(), 12u);
  // Without drops or model shrinkage nothing rescales a tree, so the weights stay at exactly 1.
  for (float w : *r->model.tree_weights) EXPECT_EQ(w, 1.0f);
}

TEST(TrainingRoundEndToEnd, DartDropsReweightTrees) {
  const data::DMatrix d = regression_set(200, 4, 3);
  auto r = train_with({{"booster", "dart"}, {"rate_drop", 1.0}, {"max_depth", 2}}, d, 4, 2);
  ASSERT_TRUE(r.has_value()) << testing::error_of(r);
  ASSERT_TRUE(r->model.tree_weights.has_value());
  // rate_drop 1 drops every earlier tree, so only round 0 keeps weight 1 at
  // first; later trees start at 1 / (eta + k).
  const std::vector<float>& w = *r->model.tree_weights;
  ASSERT_EQ(w.size(), 4u);
  // Only a difference from 1 is asked for, because a tree that is dropped again in a later round
  // gets its weight changed once more.
  EXPECT_NE(w[1], 1.0f);
  EXPECT_NE(w[3], 1.0f);
  // The margins the loop kept equal the margins the model predicts.
  EXPECT_TRUE(r->model.validate().has_value());
}

// dart with neutral settings draws nothing and equals gbtree.
TEST(TrainingRoundEndToEnd, NeutralDartEqualsGbtree) {
  const data::DMatrix d = regression_set(150, 3, 9);
  // Subsampling makes both runs depend on the random stream. If dart took even one extra draw, the
  // later row samples would shift and the bytes would differ.
  auto gbtree = train_with({{"max_depth", 3}, {"subsample", 0.8}}, d, 3, 2);
  auto dart = train_with({{"booster", "dart"}, {"max_depth", 3}, {"subsample", 0.8}}, d, 3, 2);
  ASSERT_TRUE(gbtree.has_value() && dart.has_value());
  EXPECT_EQ(model_bytes(gbtree->model), model_bytes(dart->model));
}

// On a set large enough for chunked histograms and parallel margin updates
// a fixed thread count still repeats exactly.
TEST(TrainingRoundEndToEnd, RepeatableAtFixedThreadCountOnLargerSet) {
  const data::DMatrix d = regression_set(20000, 4, 21, true);
  const std::vector<ParamPair> pairs{{"max_depth", 4}, {"subsample", 0.8}, {"num_parallel_tree", 2}};
  // Both runs use four threads. The claim is weaker than the one for the small set: repeatable at
  // one thread count, not equal across thread counts.
  auto a = train_with(pairs, d, 3, 4);
  auto b = train_with(pairs, d, 3, 4);
  ASSERT_TRUE(a.has_value() && b.has_value()) << testing::error_of(a);
  EXPECT_EQ(model_bytes(a->model), model_bytes(b->model));
  EXPECT_LT(testing::margin_rmse(a->model, d, true), testing::margin_rmse(a->model, d, false));
}

TEST(TrainingRoundShrink, OneFactorPerRoundFoldedIntoWeights) {
  const data::DMatrix d = regression_set(100, 3, 4);
  auto r = train_with({{"model_shrink_rate", 0.2}, {"max_depth", 2}}, d, 4, 2);
  ASSERT_TRUE(r.has_value()) << testing::error_of(r);
  const model::BoostedModel& m = r->model;
  ASSERT_TRUE(m.shrinkage.has_value());
  ASSERT_EQ(m.shrinkage->factors.size(), 4u);
  EXPECT_EQ(m.shrinkage->factors[0], 1.0);
  // The model is trained with the default learning rate, which enters here as 0.3, so f = 0.94.
  // The comparison with the stored factors is exact, so the expression has to be evaluated in
  // double in this form.
  const double f = 1.0 - 0.2 * 0.3;
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(m.shrinkage->factors[i], f);
  ASSERT_TRUE(m.tree_weights.has_value());
  ASSERT_EQ(m.tree_weights->size(), 4u);
  // A round's factor applies to the trees built before it, so the newest tree keeps weight 1. The
  // first tree has been through rounds 1 to 3 and ends near 0.94 * 0.94 * 0.94 = 0.83.
  EXPECT_EQ(m.tree_weights->back(), 1.0f);
  EXPECT_LT(m.tree_weights->front(), m.tree_weights->back());
  EXPECT_TRUE(m.validate().has_value());
  EXPECT_TRUE(m.validate_shrinkage().has_value());
}

TEST(TrainingRoundShrink, EarlyStopKeepsOneFactorPerRoundRun) {
  const data::DMatrix d = regression_set(100, 3, 4);
  const config::TrainingParams params =
      testing::params_of({{"model_shrink_rate", 0.1}, {"max_depth", 2}, {"nthread", 1}});
  // The callback holds this counter by reference, so it must outlive the call to train.
  std::uint64_t calls = 0;
  Trainer t = Trainer::on_round(testing::trainer_of(params, d, 10),
                                [&calls](std::span<const double>, std::uint64_t, const EvalHistory*) {
                                  // Returning true ends training. The first two calls return false
                                  // and the third stops the loop, so 3 of the 10 allowed rounds
                                  // leave a tree and a factor behind.
                                  return ++calls == 3;
                                });
  auto r = Trainer::train(std::move(t));
  ASSERT_TRUE(r.has_value()) << testing::error_of(r);
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(r->model.trees().size(), 3u);
  ASSERT_TRUE(r->model.shrinkage.has_value());
  EXPECT_EQ(r->model.shrinkage->factors.size(), 3u);
}

// The evaluation-set margins the loop keeps (tree by tree, rebuilt after
// DART drops, rescaled by model shrinkage) score like the finished model.
TEST(TrainingRoundEndToEnd, EvaluationMarginsFollowTheModel) {
  const data::DMatrix d = regression_set(200, 3, 14);
  const data::DMatrix valid = regression_set(90, 3, 15, true);
  const std::vector<std::vector<ParamPair>> cases{
      {{"max_depth", 3}},
      {{"booster", "dart"}, {"rate_drop", 0.4}, {"max_depth", 3}},
      {{"model_shrink_rate", 0.3}, {"max_depth", 3}},
      {{"max_depth", 3}, {"num_parallel_tree", 2}, {"subsample", 0.6}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto pairs = cases[i];
    // The pairs were copied out of the const table, so the thread count can be added per case.
    pairs.emplace_back("nthread", json::Value(2));
    const config::TrainingParams params = testing::params_of(pairs);
    Trainer t = testing::trainer_of(params, d, 4);
    // The evaluation set is passed by address, so the matrix has to stay alive until training
    // ends.
    t.evals.push_back(EvalSet{&valid, "valid"});
    auto r = Trainer::train(std::move(t));
    ASSERT_TRUE(r.has_value()) << testing::error_of(r);
    // One evaluation set and one score per round give four scores, the last of which belongs to
    // the finished model.
    ASSERT_EQ(r->history.scores.size(), 4u);
    EXPECT_EQ(r->history.first_round, 0u);
    // The loop adds up margins step by step while margin_rmse predicts afresh, so rounding may
    // differ slightly and a tolerance replaces equality.
    EXPECT_NEAR(r->history.scores.back(), testing::margin_rmse(r->model, valid, true), 1e-5);
  }
}

TEST(TrainingRoundEndToEnd, ZeroRoundsKeepsTheModelEmpty) {
  const data::DMatrix d = regression_set(50, 2, 1);
  // Zero rounds is valid input: training succeeds and returns a model without trees.
  auto r = train_with({}, d, 0, 1);
  ASSERT_TRUE(r.has_value()) << testing::error_of(r);
  EXPECT_TRUE(r->model.trees().empty());
}

}  // namespace
}  // namespace tarnvelde::training
