/*
 * Trains whole boulevard models through the public trainer and compares them with models whose
 * trees are known by other means. Most tests rest on one relation: a boulevard tree is fitted raw
 * and its leaves are scaled once at the end, so a plain boosted tree with eta 1, rescaled by the
 * right factor, must have the same bytes. The helpers support this by training both kinds with
 * equal depth and lambda and by serializing single trees. The remaining tests cover truncation,
 * agreement between training scores and later predictions, and what the entry point refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "training/api.hpp"
#include "training/boulevard/train.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::training::boulevard {
namespace {

using config::ParamPair;
using testing::error_of;
using testing::params_of;
using testing::regression_set;
using testing::train_with;

// The base is taken by value, so extending `kDeterministic` leaves the shared list unchanged.
std::vector<ParamPair> with(std::vector<ParamPair> base, const std::vector<ParamPair>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// No sampling anywhere, so the trees are those of the offsets alone.
const std::vector<ParamPair> kDeterministic{{"booster", "boulevard"}, {"max_depth", 3}, {"lambda", 1.0}};

model::BoostedModel trained(const std::vector<ParamPair>& pairs, const data::DMatrix& d, std::uint64_t rounds,
                            std::uint64_t nthread = 1) {
  auto r = train_with(pairs, d, rounds, nthread);
  EXPECT_TRUE(r.has_value()) << error_of(r);
  // A failed run has already been recorded above; the empty model merely gives the caller
  // something valid to look at.
  return r ? std::move(r->model) : model::BoostedModel(testing::params_of({}).objective.for_model(), 0.0);
}

// Eta 1 keeps the leaves at full step, and depth and lambda match `kDeterministic`, so these trees
// can stand for raw boulevard trees.
model::BoostedModel gbtree(const data::DMatrix& d, std::uint64_t rounds) {
  return trained({{"max_depth", 3}, {"lambda", 1.0}, {"eta", 1.0}}, d, rounds);
}

// Works on its own copy, leaving the model's tree unscaled.
tree::RegTree scaled(tree::RegTree t, float f) {
  t.scale_leaves(f);
  return t;
}

// Wraps the tree in an otherwise identical empty model, so two results differ only if the trees
// do.
std::string tree_bytes(const tree::RegTree& t) {
  model::BoostedModel m(testing::params_of({}).objective.for_model(), 0.0);
  m.set_trees({t});
  return testing::model_bytes(m);
}

// With one chain, eta 1 and no dropout the factor is (1 + 1) / m: the first tree's leaves are
// doubled after one round and multiplied by 2/3 after three.
TEST(BoulevardTraining, OneChainScalesRawLeavesByTwoOverRounds) {
  const data::DMatrix d = regression_set(200, 3, 11);
  const model::BoostedModel g = gbtree(d, 1);  // the raw tree fitted at the intercept
  for (std::uint64_t m : {1u, 3u}) {
    const model::BoostedModel b = trained(with(kDeterministic, {{"eta", 1.0}}), d, m);
    ASSERT_EQ(b.trees().size(), m);
    EXPECT_EQ(b.num_parallel_tree, 1u);
    EXPECT_EQ(tree_bytes(b.trees()[0]), tree_bytes(scaled(g.trees()[0], static_cast<float>(2.0 / m)))) << m;
    ASSERT_TRUE(b.boulevard.has_value());
    EXPECT_EQ(*b.boulevard, (model::BoulevardInfo{0.0, 1.0, 1.0, 1.0, std::nullopt, 0, true}));
  }
  // The scale factor itself.
  EXPECT_EQ(boulevard_scale(0.5, 0.2, 1, 4), (1.0 + 0.5 * 0.8) / 4.0);
  // A count of zero rounds yields 1 rather than a division by zero.
  EXPECT_EQ(boulevard_scale(1.0, 0.0, 3, 0), 1.0);
}

// With no trees there is nothing to scale, but the dropout, eta, subsample, truncation and seed
// given must still reach the model's record, and the given intercept its base score.
TEST(BoulevardTraining, ZeroRoundsStillWritesTheRecord) {
  const data::DMatrix d = regression_set(50, 2, 12);
  const model::BoostedModel b = trained(with(kDeterministic, {{"boulevard_dropout", 0.25}, {"subsample", 0.5},
                                                              {"boulevard_truncation", 2.0}, {"seed", 9},
                                                              {"base_score", 1.5}, {"eta", 0.75}}),
                                        d, 0);
  EXPECT_TRUE(b.trees().empty());
  ASSERT_TRUE(b.boulevard.has_value());
  EXPECT_EQ(*b.boulevard, (model::BoulevardInfo{0.25, 0.75, 0.5, 1.0, 2.0, 9, false}));
  EXPECT_EQ(b.base_score, std::vector<float>{1.5f});
}

// With several chains, each tree is fitted against the outputs of the other chains only, and
// within a round a later chain already sees the earlier chain's new tree.
TEST(BoulevardTraining, ChainsFitSequentiallyThenLeaveOneOut) {
  const data::DMatrix d = regression_set(200, 3, 13);
  const std::vector<ParamPair> two = with(kDeterministic, {{"num_parallel_tree", 2}, {"eta", 1.0}});
  // Round 1: chain 1 is fitted against chain 0's output, as gbtree's second
  // round with eta 1 is; a = 1 and m = 1 leave the leaves raw.
  const model::BoostedModel one = trained(two, d, 1);
  const model::BoostedModel g = gbtree(d, 2);
  ASSERT_EQ(one.trees().size(), 2u);
  EXPECT_EQ(tree_bytes(one.trees()[0]), tree_bytes(g.trees()[0]));
  EXPECT_EQ(tree_bytes(one.trees()[1]), tree_bytes(g.trees()[1]));
  // Round 2: chain 1 again sees chain 0's sum (only its round-1 tree), so
  // it repeats its round-1 tree; chain 0 sees chain 1's and differs.
  const model::BoostedModel b = trained(two, d, 2);
  ASSERT_EQ(b.trees().size(), 4u);
  EXPECT_EQ(b.num_parallel_tree, 2u);
  // Trees are stored round by round, so 2 and 3 are chains 0 and 1 of round 2. Both trees compared
  // here carry the same factor, so equal bytes mean equal raw trees.
  EXPECT_EQ(tree_bytes(b.trees()[3]), tree_bytes(b.trees()[1]));
  EXPECT_NE(tree_bytes(b.trees()[2]), tree_bytes(b.trees()[0]));
  // After two rounds the factor for several chains is 1 / 2, without the extra term that a single
  // chain has.
  EXPECT_EQ(tree_bytes(b.trees()[0]), tree_bytes(scaled(g.trees()[0], 0.5f)));
}

// Ten rounds are requested but the hook stops after the second. The model keeps 2 * 3 = 6 trees,
// and its factor must use the two rounds done, not the ten asked for.
TEST(BoulevardTraining, HookStopKeepsWholeRoundsScaledByTheirCount) {
  const data::DMatrix d = regression_set(150, 3, 14);
  const config::TrainingParams params =
      params_of(with(kDeterministic, {{"num_parallel_tree", 3}, {"eta", 1.0}, {"nthread", 2}}));
  std::vector<std::uint64_t> rounds_seen;
  Trainer t = Trainer::on_round(testing::trainer_of(params, d, 10),
                                [&](std::span<const double>, std::uint64_t round, const EvalHistory*) {
                                  rounds_seen.push_back(round);
                                  // True ends training once this round is complete.
                                  return round == 1;
                                });
  auto r = Trainer::train(std::move(t));
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(rounds_seen, (std::vector<std::uint64_t>{0, 1}));
  ASSERT_EQ(r->model.trees().size(), 6u);
  const model::BoostedModel g = gbtree(d, 1);
  EXPECT_EQ(tree_bytes(r->model.trees()[0]), tree_bytes(scaled(g.trees()[0], 0.5f)));  // a / k = 1 / 2
}

TEST(BoulevardTraining, TruncationClampsOffsetsNotMargins) {
  const data::DMatrix d = regression_set(200, 3, 15);
  // Offsets within [-1e-30, 1e-30] leave every round's margins at the
  // intercept, so every round fits the same tree.
  const model::BoostedModel b = trained(with(kDeterministic, {{"boulevard_truncation", 1e-30}}), d, 4);
  // The factor is common to the whole model, so trees fitted alike remain byte-equal after
  // scaling.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(tree_bytes(b.trees()[i]), tree_bytes(b.trees()[0])) << i;
  // The same run without truncation is the control: its later trees must differ, or the equality
  // above would prove nothing.
  const model::BoostedModel free = trained(kDeterministic, d, 4);
  EXPECT_NE(tree_bytes(free.trees()[3]), tree_bytes(free.trees()[0]));
  // The model itself is not clamped: predictions move far from the intercept.
  const std::vector<float> m = b.accumulate_margins(data::RowSource::of(d), 0, 4);
  float spread = 0.0f;
  // Distance from the intercept, the only value the margins would show if the model were clamped
  // as well.
  for (float v : m) spread = std::max(spread, std::fabs(v - b.base_score[0]));
  EXPECT_GT(spread, 0.5f);
}

TEST(BoulevardTraining, PredictionsMatchTheTrainingMarginsAndPoolsAgree) {
  const data::DMatrix d = regression_set(400, 4, 16, true);
  const data::DMatrix holdout = regression_set(100, 4, 17, true);
  struct Case {
    const char* name;
    std::vector<ParamPair> pairs;
  };
  // Between them the cases cover dropout, row and column sampling, several chains, truncation, and
  // tree methods other than the default.
  const Case cases[] = {
      {"dropout", {{"boulevard_dropout", 0.3}, {"subsample", 0.8}, {"colsample_bynode", 0.5}, {"eta", 0.6}}},
      {"chains", {{"num_parallel_tree", 3}, {"eta", 1.0}, {"subsample", 0.7}, {"boulevard_truncation", 0.5}}},
      {"approx", {{"tree_method", "approx"}, {"boulevard_dropout", 0.1}}},
      {"exact", {{"tree_method", "exact"}, {"num_parallel_tree", 2}, {"eta", 1.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed is fixed because several cases sample, and rmse is named because it is compared
    // with `margin_rmse` below.
    const std::vector<ParamPair> pairs = with(with(kDeterministic, c.pairs), {{"seed", 5}, {"eval_metric", "rmse"}});
    std::vector<std::string> bytes;
    double last_rmse = 0.0;
    for (std::uint64_t nthread : {1u, 8u}) {
      const config::TrainingParams params = params_of(with(pairs, {{"nthread", nthread}}));
      Trainer t = testing::trainer_of(params, d, 6);
      t.evals.push_back(EvalSet{&holdout, "holdout"});
      auto r = Trainer::train(std::move(t));
      ASSERT_TRUE(r.has_value()) << error_of(r);
      bytes.push_back(testing::model_bytes(r->model));
      // The last entry is the score after the final round, the only one that describes the
      // finished model.
      last_rmse = r->history.scores.back();
      // The model's plain prediction is intercept + f * (sum of raw
      // outputs), the margins the last round was scored on.
      EXPECT_NEAR(testing::margin_rmse(r->model, holdout, true), last_rmse, 1e-5);
    }
    // Bytes must agree between 1 and 8 workers even with sampling and missing cells.
    EXPECT_EQ(bytes[0], bytes[1]);
    EXPECT_GT(last_rmse, 0.0);
  }
}

// Continuation is refused in both directions with the same text: boulevard on top of a boosted
// model, and boosting on top of a boulevard model.
TEST(BoulevardTraining, EntryRefusals) {
  const data::DMatrix d = regression_set(60, 3, 18);
  const model::BoostedModel init = trained(kDeterministic, d, 1);
  const model::BoostedModel g = gbtree(d, 1);
  const std::string continued =
      Error::incompatible_model("init_model",
                                "Boulevard models average every round of one run and cannot be trained further, "
                                "and `booster = boulevard` cannot continue another model")
          .to_string();
  EXPECT_EQ(error_of(train_with(kDeterministic, d, 1, 1, &g)), continued);
  EXPECT_EQ(error_of(train_with({{"max_depth", 2}}, d, 1, 1, &init)), continued);
  const config::TrainingParams params = params_of(kDeterministic);
  Trainer t = testing::trainer_of(params, d, 3);
  // An evaluation set is supplied, so the refusal concerns the booster and not a lack of data to
  // watch.
  t.evals.push_back(EvalSet{&d, "train"});
  t.early_stopping_rounds = 2;
  EXPECT_EQ(error_of(Trainer::train(std::move(t))),
            Error::invalid_parameter("early_stopping_rounds",
                                     "`booster = boulevard`: the model averages every round, so it cannot stop at "
                                     "a best iteration")
                .to_string());
}

}  // namespace
}  // namespace tarnvelde::training::boulevard
