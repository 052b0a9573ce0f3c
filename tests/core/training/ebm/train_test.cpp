/*
 * Trains small explainable boosting models on synthetic regression data and checks the finished
 * model together with its term record. Most runs go through train_with, whose last two arguments
 * are the round count and the pool size; tests that need a round hook build a Trainer instead. The
 * expected tree counts follow from the layout: bags x rounds x terms for the classic mode, rounds
 * x terms for boulevard. One test skips training and feeds a hand-made EbmBuild to
 * finish_ebm_record.
 */
#include "training/ebm/train.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "ebm/record.hpp"
#include "training/api.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::training::ebm {
namespace {

using config::ParamPair;
using testing::error_of;
using testing::params_of;
using testing::regression_set;
using testing::train_with;

// Base parameters of the bagged mode. The entries of `extra` are appended after the defaults and
// replace nothing here, so a key given in both places ends up in the list twice.
std::vector<ParamPair> classic(std::vector<ParamPair> extra = {}, std::uint64_t bags = 3) {
  std::vector<ParamPair> p = {{"booster", "ebm"}, {"ebm_outer_bags", bags}, {"ebm_bag_fraction", 0.8},
                              {"ebm_interactions", 2}, {"max_depth", 2}, {"eta", 0.2}};
  p.insert(p.end(), extra.begin(), extra.end());
  return p;
}

// Margins of every row: base score plus every tree.
std::vector<double> margins(const model::BoostedModel& m, const data::DMatrix& d) {
  // Reads base_score[0] alone and adds the tree values without tree weights, so it fits
  // single-output models whose trees count in full.
  std::vector<double> out(d.n_rows(), static_cast<double>(m.base_score[0]));
  for (const tree::RegTree& t : m.trees())
    for (std::size_t r = 0; r < d.n_rows(); ++r) out[r] += t.predict_row(d, r);
  return out;
}

TEST(EbmTraining, ClassicModelIsTermwiseAndItsShapesSumToTheMargin) {
  const data::DMatrix d = regression_set(300, 4, 11);
  auto r = train_with(classic(), d, 5, 2);
  // ASSERT rather than EXPECT: the lines below dereference the result, which holds no model after
  // an error.
  ASSERT_TRUE(r.has_value()) << error_of(r);
  const model::BoostedModel& m = r->model;
  ASSERT_TRUE(m.ebm.has_value());
  const tarnvelde::ebm::EbmInfo& info = *m.ebm;
  EXPECT_TRUE(info.validate(m).has_value());
  ASSERT_EQ(info.terms.size(), 6u);  // 4 main terms, 2 pairs
  // 3 bags x 5 rounds x 6 terms = 90 trees; pair terms get as many rounds as main terms.
  EXPECT_EQ(m.trees().size(), 3u * 5u * 6u);
  // tree_terms runs parallel to trees(): entry t is the index into `terms` of the term that tree t
  // belongs to. The loop below relies on equal lengths.
  ASSERT_EQ(info.tree_terms.size(), m.trees().size());
  for (std::size_t t = 0; t < m.trees().size(); ++t) {
    // A tree may split on the features of its own term and on no others. Without this the model
    // could not be broken up into one shape per term.
    const std::vector<std::uint32_t>& features = info.terms[info.tree_terms[t]];
    for (const tree::Node& n : m.trees()[t].nodes)
      if (!n.is_leaf())
        EXPECT_NE(std::find(features.begin(), features.end(), n.split_feature), features.end());
  }
  // Main trees come before pair trees (rounds ascending).
  EXPECT_LT(info.tree_terms[0], 4u);
  // Terms 0 to 3 are the main effects and 4 and 5 the pairs, so the last tree must carry an index
  // of at least 4.
  EXPECT_GE(info.tree_terms.back(), 4u);
  auto shapes = tarnvelde::ebm::shape_functions_of(m);
  ASSERT_TRUE(shapes.has_value()) << error_of(shapes);
  const std::vector<double> want = margins(m, d);
  for (std::size_t row = 0; row < 40; ++row) {
    // Rebuilds the margin from the shapes: the intercept plus one cell value per term. It must
    // match the sum over the trees, within a tolerance for the different order of additions and
    // roundings.
    double sum = shapes->intercept;
    for (const tarnvelde::ebm::TermShape& s : shapes->shapes) {
      std::vector<float> x;
      // A missing entry goes in as NaN, so cell_of has to find a cell for missing values too.
      for (std::uint32_t f : s.features) x.push_back(d.is_present(row, f).value_or(std::nanf("")));
      auto cell = s.cell_of(x);
      ASSERT_TRUE(cell.has_value());
      sum += s.values[*cell];
    }
    EXPECT_NEAR(sum, want[row], 1e-4) << row;
  }
}

TEST(EbmTraining, PairBoundAndPairCounts) {
  // One feature cannot form a pair, so asking for one interaction must be refused with an error
  // and not lowered to zero.
  const data::DMatrix one = regression_set(50, 1, 3);
  EXPECT_EQ(error_of(train_with({{"booster", "ebm"}, {"ebm_interactions", 1}}, one, 2, 1)),
            "invalid parameter `ebm_interactions`: 1 features have 0 pairs, got 1");
  const data::DMatrix d = regression_set(80, 3, 3);
  auto none = train_with({{"booster", "ebm"}, {"ebm_interactions", 0}}, d, 2, 1);
  ASSERT_TRUE(none.has_value()) << error_of(none);
  EXPECT_EQ(none->model.ebm->terms.size(), 3u);
  // Three features form 3 pairs, so 3 is the largest count allowed here: 3 main terms + 3 pairs =
  // 6.
  auto every = train_with({{"booster", "ebm"}, {"ebm_interactions", 3}}, d, 2, 1);
  ASSERT_TRUE(every.has_value()) << error_of(every);
  EXPECT_EQ(every->model.ebm->terms.size(), 6u);
  // Zero rounds is valid input and yields a model without trees, not an error.
  auto zero = train_with({{"booster", "ebm"}, {"ebm_interactions", 2}}, d, 0, 1);
  ASSERT_TRUE(zero.has_value()) << error_of(zero);
  EXPECT_TRUE(zero->model.trees().empty());
}

TEST(EbmTraining, BestRoundInTheMainStageDropsThePairs) {
  const data::DMatrix d = regression_set(60, 3, 5);
  model::BoostedModel m = model::BoostedModel::for_training(params_of({{"booster", "ebm"}}),
                                                            *objective::build_objective(
                                                                 params_of({}).objective,
                                                                 objective::settings_from_params(params_of({}), 1))
                                                                 .value(),
                                                            1, 3, {0.5f});
  // A hand-made build of four rounds with one tree each: rounds 0 and 1 belong to main terms 0 and
  // 1, rounds 2 and 3 to term 3. Pair terms are numbered after the three main terms, which makes 3
  // the index of the pair {0, 1}.
  EbmBuild build;
  build.main_terms = {{0}, {1}, {2}};
  build.pair_terms = {{0, 1}};
  build.first_pair_round = 2;
  for (std::uint64_t round = 0; round < 4; ++round)
    build.trees.push_back(TermTree{tree::RegTree::single_leaf(1.0f), round, static_cast<std::uint32_t>(round < 2 ? round : 3)});
  finish_ebm_record(build, m, d, 1);
  ASSERT_TRUE(m.ebm.has_value());
  // The trees of rounds 0 and 1 remain and the pair term goes with its trees. Main term 2 stays
  // listed although no tree refers to it.
  EXPECT_EQ(m.ebm->terms.size(), 3u);
  EXPECT_EQ(m.ebm->tree_terms, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(m.trees().size(), 2u);
}

TEST(EbmTraining, PerBagEarlyStoppingKeepsAValidModel) {
  const data::DMatrix d = regression_set(300, 3, 8);
  auto r = train_with(classic({{"ebm_early_stopping_rounds", 1}, {"ebm_early_stopping_tolerance", 0.0}}), d, 60, 2);
  ASSERT_TRUE(r.has_value()) << error_of(r);
  // The full budget would be 3 bags x 60 rounds x 5 terms (3 main, 2 pairs) = 900 trees.
  EXPECT_LT(r->model.trees().size(), 3u * 60u * 5u);  // the bags stopped early
  EXPECT_GT(r->model.trees().size(), 0u);
}

TEST(EbmTraining, BoulevardLayoutCentringAndStop) {
  const data::DMatrix d = regression_set(200, 3, 9);
  const std::vector<ParamPair> pairs = {{"booster", "ebm"}, {"ebm_boulevard", true}, {"ebm_interactions", 1},
                                        {"max_depth", 2}, {"eta", 0.5}, {"subsample", 0.7}};
  auto r = train_with(pairs, d, 4, 2);
  ASSERT_TRUE(r.has_value()) << error_of(r);
  const model::BoostedModel& m = r->model;
  ASSERT_TRUE(m.ebm && m.ebm->boulevard);
  EXPECT_TRUE(m.ebm->check_boulevard_layout().has_value());
  // There is no bag factor in this mode: 4 rounds over 3 main terms and then 4 rounds over 1 pair
  // give 16 trees.
  EXPECT_EQ(m.trees().size(), 4u * 3u + 4u * 1u);
  for (const tree::RegTree& t : m.trees()) {
    double sum = 0.0;
    // The mean runs over all training rows, although subsample is 0.7: a tree must be centred on
    // the full set, not just on rows drawn for it.
    for (std::size_t row = 0; row < d.n_rows(); ++row) sum += t.predict_row(d, row);
    EXPECT_NEAR(sum / static_cast<double>(d.n_rows()), 0.0, 1e-5);
  }
  // A stop after 2 main rounds: 2 x 3 trees, no pair stage.
  const config::TrainingParams params = params_of(pairs);
  // The hook answers true at round 1, counted from 0, so two main rounds are complete when
  // training stops.
  Trainer t = Trainer::on_round(testing::trainer_of(params, d, 4),
                                [](std::span<const double>, std::uint64_t round, const EvalHistory*) {
                                  return round == 1;
                                });
  // EvalSet stores the address of this matrix, so it has to live until train returns.
  data::DMatrix eval = regression_set(50, 3, 10);
  t.evals.push_back(EvalSet{&eval, "eval"});
  auto stopped = Trainer::train(std::move(t));
  ASSERT_TRUE(stopped.has_value()) << error_of(stopped);
  EXPECT_EQ(stopped->model.trees().size(), 6u);
  EXPECT_EQ(stopped->model.ebm->terms.size(), 3u);
  // Scaled by (1 + 0.5) / 2 against the 4-round run's (1 + 0.5) / 4 in round 0.
}

TEST(EbmTraining, ResultsDoNotDependOnThePoolSize) {
  const data::DMatrix d = regression_set(600, 4, 12);
  // Both modes are run with pools of 1 and 8. The serialised bytes and the term record must be
  // equal, so floating-point sums may not depend on how the work was split.
  for (const bool boulevard : {false, true}) {
    std::vector<ParamPair> pairs = boulevard ? std::vector<ParamPair>{{"booster", "ebm"},
                                                                      {"ebm_boulevard", true},
                                                                      {"ebm_interactions", 2},
                                                                      {"subsample", 0.8}}
                                             : classic({}, 4);
    auto one = train_with(pairs, d, 3, 1);
    auto eight = train_with(pairs, d, 3, 8);
    ASSERT_TRUE(one.has_value() && eight.has_value()) << error_of(one) << error_of(eight);
    EXPECT_EQ(testing::model_bytes(one->model), testing::model_bytes(eight->model)) << boulevard;
    EXPECT_EQ(one->model.ebm, eight->model.ebm);
  }
}

// Without evaluation sets and with a worker per bag, the bags run their
// rounds apart. The round hook must still see each round once, in order,
// and a stop at round r must leave every bag after round r; per-bag
// early stopping makes the bags end at different rounds, and the hook's
// rounds must end where the last bag does. On 20,000 rows the bags left
// after others stopped share their row passes with the idle workers (3
// workers: round by round, 8: apart).
TEST(EbmTraining, BagsRunningApartReportEveryRoundOnceAndStopWhereTold) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::vector<ParamPair> pairs;
    std::uint64_t stop_at;  // rounds past the budget: no stop
  };
  const std::vector<ParamPair> early = {{"ebm_early_stopping_rounds", 1}, {"ebm_early_stopping_tolerance", 0.0}};
  const Case cases[] = {
      {"the hook stops at round 2", 400, classic({}, 5), 2},
      {"bags stop early on their own", 400, classic(early, 5), 1000},
      {"bags stop early on their own, 20,000 rows", 20000, classic(early, 5), 1000},
      {"the hook stops at round 7, 20,000 rows", 20000, classic(early, 5), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const data::DMatrix d = regression_set(c.rows, 4, 13);
    std::vector<std::vector<std::uint64_t>> seen;
    std::vector<std::string> bytes;
    // One worker gives the reference run; the larger counts cover fewer workers than the 5 bags as
    // well as more.
    for (const std::uint64_t workers : {1u, 2u, 3u, 8u}) {
      std::vector<ParamPair> pairs = c.pairs;
      pairs.emplace_back("nthread", json::Value(workers));
      std::vector<std::uint64_t> rounds;
      const config::TrainingParams params = params_of(pairs);  // the trainer keeps a reference
      Trainer t = Trainer::on_round(testing::trainer_of(params, d, 40),
                                    [&rounds, &c](std::span<const double>, std::uint64_t round, const EvalHistory*) {
                                      rounds.push_back(round);
                                      return round == c.stop_at;
                                    });
      auto r = Trainer::train(std::move(t));
      ASSERT_TRUE(r.has_value()) << error_of(r);
      // Comparing each entry with its position catches skipped, repeated and reordered rounds at
      // once.
      for (std::size_t i = 0; i < rounds.size(); ++i) ASSERT_EQ(rounds[i], i) << workers;
      // The stopping round is reported too: a stop at round 2 means rounds 0, 1 and 2, three
      // calls.
      if (c.stop_at < 40) EXPECT_EQ(rounds.size(), c.stop_at + 1) << workers;
      seen.push_back(std::move(rounds));
      bytes.push_back(testing::model_bytes(r->model));
    }
    // Equal bytes show that bags which had run ahead of the stop left no extra trees behind.
    for (std::size_t w = 1; w < seen.size(); ++w) {
      EXPECT_EQ(seen[0], seen[w]) << w;
      EXPECT_EQ(bytes[0], bytes[w]) << w;
    }
  }
}

}  // namespace
}  // namespace tarnvelde::training::ebm
