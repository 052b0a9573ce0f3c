#include "training/ebm/classic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "data/dmatrix.hpp"
#include "metric/metric.hpp"
#include "objective/factory.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "training/ebm/term_outputs.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::training::ebm {
namespace {

// Runs scores through a fresh stop state over a bag that gains one tree per
// step; returns the state and the bag.
struct StopRun {
  EbmBag bag;
  EbmBagStop stop;
  std::size_t stopped_after = 0;  // 0: never
};
StopRun run_scores(double start, const std::vector<double>& scores, std::uint64_t window, double tolerance,
                   bool keep_margins = true) {
  StopRun run;
  run.bag.margins = {0.0f};
  run.stop = EbmBagStop::start(run.bag, 1, window, tolerance, start, keep_margins);
  for (std::size_t i = 0; i < scores.size(); ++i) {
    run.bag.trees.push_back(TermTree{tree::RegTree::single_leaf(1.0f), i, 0});
    const std::span<const float> base = run.stop.step_base(run.bag.margins);
    run.bag.margins[0] = base[0] + 1.0f;
    run.stop.record(run.bag, scores[i]);
    if (run.stop.stopped) {
      run.stopped_after = i + 1;
      break;
    }
  }
  return run;
}

TEST(EbmBagStop, WindowRuleAndRollback) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double start;
    std::vector<double> scores;
    std::uint64_t window;
    double tolerance;
    std::size_t stopped_after;
    std::uint64_t best_trees;
  };
  const Case cases[] = {
      // The window (4, 4) against reference 5 goes on; at the 4th step the
      // reference is 4 and the bag stops, keeping the 2nd step's trees.
      {"window example", 6, {5, 4, 4, 4, 4}, 2, 0.0, 4, 2},
      // Improvements of at most 0.1 x 10 do not count.
      {"tolerance", 10, {10, 9.5, 9.2, 9.1}, 1, 0.1, 2, 2},
      // A NaN start counts as +inf like every later NaN: the later finite
      // scores become best and their trees survive the rollback.
      {"NaN at the first step only", nan, {5, 4, 3, 2}, 2, 0.0, 0, 4},
      {"every score worse than the start", 1, {2, 3, 4}, 1, 0.0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopRun run = run_scores(c.start, c.scores, c.window, c.tolerance);
    EXPECT_EQ(run.stopped_after, c.stopped_after);
    EXPECT_EQ(run.stop.best_trees, c.best_trees);
    run.bag.stop = std::move(run.stop);
    finish_bag_stop(run.bag);
    EXPECT_EQ(run.bag.trees.size(), c.best_trees);
    EXPECT_EQ(run.bag.margins, (std::vector<float>{static_cast<float>(c.best_trees)}));
    EXPECT_FALSE(run.bag.stop.has_value());
    // Without kept margins the same trees survive and the margins go.
    StopRun bare = run_scores(c.start, c.scores, c.window, c.tolerance, false);
    EXPECT_EQ(bare.stop.best_trees, c.best_trees);
    bare.bag.stop = std::move(bare.stop);
    finish_bag_stop(bare.bag);
    EXPECT_EQ(bare.bag.trees.size(), c.best_trees);
    EXPECT_TRUE(bare.bag.margins.empty());
  }
}

// The window's least score as the window slides: each step's stop and the
// best point are what the rule gives taking the least of the whole window
// at every step, for windows of one to seven steps over scores with
// repeats, both zeros, infinities and NaN (+inf), with and without
// tolerance.
TEST(EbmBagStop, SlidingLeastIsTheWholeWindowsLeast) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {5, 4, 4, 3, 6, 0.0, -0.0, inf, std::numeric_limits<double>::quiet_NaN(), 3.5, 2, 7};
  rng::Rng g = rng::Rng::seed_from_u64(11);
  for (std::uint64_t window = 1; window <= 7; ++window) {
    for (const double tolerance : {0.0, 0.05}) {
      for (int trial = 0; trial < 40; ++trial) {
        std::vector<double> scores(30);
        for (double& v : scores) v = values[g.below(std::size(values))];
        double best = 6.0, best_seen = inf, reference = inf;
        std::uint64_t best_trees = 0;
        std::size_t stopped_after = 0;
        std::vector<double> kept;
        for (std::size_t i = 0; i < scores.size() && stopped_after == 0; ++i) {
          const double j = std::isnan(scores[i]) ? inf : scores[i];
          if (best > j) {
            best = j;
            best_trees = i + 1;
          }
          const double slack = tolerance * std::min(std::fabs(best_seen), std::fabs(reference));
          best_seen = std::min(best_seen, j);
          if (kept.size() >= window) {
            reference = std::min(reference, kept.front());
            kept.erase(kept.begin());
          }
          kept.push_back(j);
          if (kept.size() == window &&
              *std::min_element(kept.begin(), kept.end()) >= reference - (std::isfinite(slack) ? slack : 0.0))
            stopped_after = i + 1;
        }
        SCOPED_TRACE("window " + std::to_string(window) + ", tolerance " + std::to_string(tolerance) + ", trial " +
                     std::to_string(trial));
        const StopRun run = run_scores(6.0, scores, window, tolerance);
        EXPECT_EQ(run.stopped_after, stopped_after);
        EXPECT_EQ(run.stop.best_trees, best_trees);
      }
    }
  }
}

TEST(ClassicEbmRound, StoredLeavesCarryEtaOverBagsAndSplitOnTheTerm) {
  const data::DMatrix d = testing::regression_set(200, 3, 4);
  const config::TrainingParams params =
      testing::params_of({{"booster", "ebm"}, {"ebm_outer_bags", 4}, {"eta", 0.3}, {"max_depth", 2}});
  auto objective = objective::build_objective(params.objective, objective::settings_from_params(params, 1));
  ASSERT_TRUE(objective.has_value());
  auto updater = tree::builder::TreeUpdater::create(params, d, **objective);
  ASSERT_TRUE(updater.has_value());
  const ClassicContext ctx{params, d, d.info_view(), **objective, *d.labels(), 0, *updater};
  auto bag = train_classic_ebm(ctx, 0.5, 0);
  ASSERT_TRUE(bag.has_value());
  const std::vector<StageTerm> terms = {{0, {0}}, {2, {2}}};
  classic_ebm_round(ctx, *bag, terms, 0, 0, 7, nullptr);
  ASSERT_EQ(bag->trees.size(), 2u);
  EXPECT_EQ(bag->steps, 2u);
  for (const TermTree& t : bag->trees) {
    EXPECT_EQ(t.round, 7u);
    for (const tree::Node& n : t.tree.nodes)
      if (!n.is_leaf()) EXPECT_EQ(n.split_feature, t.term);
  }
  // Stored trees hold (raw x eta) x 0.25; the bag's margins moved by raw x eta.
  for (std::size_t r = 0; r < d.n_rows(); ++r) {
    const float delta0 = bag->trees[0].tree.predict_row(d, r) * 4.0f;
    const float delta1 = bag->trees[1].tree.predict_row(d, r) * 4.0f;
    EXPECT_EQ(bag->margins[r], (0.5f + delta0) + delta1) << r;
  }
}

// Row passes between term steps, a round's last one carried into the next
// round's first step included, leave the bags exactly as steps that each
// walk their own trees do: over two stages of other terms, with step
// samples drawn from the round's stream, and with early stopping rolling
// bags back, on one worker and on two; steps on every row and steps on a
// bag's rows also with cells of one byte, whose roots are walked by blocks
// or read from copies of the cells in list order; and bags that leave rows
// out both in row order and in their own layout, whose margins are compared
// by training row.
TEST(ClassicEbmRound, RowPassesEqualStepsOfTheirOwn) {
  const data::DMatrix d = testing::regression_set(3000, 4, 11, true);
  struct Case {
    std::string name;
    std::vector<config::ParamPair> extra;
  };
  const std::vector<Case> cases = {
      {"bag rows", {}},
      {"bag rows, one-byte cells", {{"max_bin", 64}}},
      {"subsample", {{"subsample", 0.7}}},
      {"early stopping", {{"ebm_bag_fraction", 0.8}, {"ebm_early_stopping_rounds", 1}}},
      {"early stopping, one-byte cells",
       {{"ebm_bag_fraction", 0.8}, {"ebm_early_stopping_rounds", 1}, {"max_bin", 64}}},
      {"bag fraction, one-byte cells", {{"ebm_bag_fraction", 0.8}, {"max_bin", 64}}},
      {"early stopping, subsample",
       {{"ebm_bag_fraction", 0.8}, {"ebm_early_stopping_rounds", 1}, {"subsample", 0.7}}},
  };
  const std::vector<StageTerm> mains = {{0, {0}}, {1, {1}}, {2, {2}}, {3, {3}}};
  const std::vector<StageTerm> pairs = {{4, {0, 2}}, {5, {1, 3}}};
  auto metric = metric::build_metric(metric::MetricKind::plain(metric::MetricId::Rmse), 1);
  ASSERT_TRUE(metric.has_value());
  const EbmEarlyStop rule{std::shared_ptr<const metric::Metric>(std::move(*metric)), 1.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<config::ParamPair> pairs_of = {{"booster", "ebm"}, {"ebm_outer_bags", 2},        {"eta", 0.4},
                                               {"max_leaves", 3},   {"grow_policy", "lossguide"}, {"max_depth", 0}};
    pairs_of.insert(pairs_of.end(), c.extra.begin(), c.extra.end());
    const config::TrainingParams params = testing::params_of(pairs_of);
    const config::EbmSettings* settings = params.booster.ebm_settings();
    ASSERT_NE(settings, nullptr);
    const EbmEarlyStop* stop = settings->ebm_early_stopping ? &rule : nullptr;
    auto objective = objective::build_objective(params.objective, objective::settings_from_params(params, 1));
    ASSERT_TRUE(objective.has_value());
    auto updater = tree::builder::TreeUpdater::create(params, d, **objective);
    ASSERT_TRUE(updater.has_value());
    const auto* hist = std::get_if<tree::builder::TreeUpdater::Hist>(&updater->variant());
    ASSERT_NE(hist, nullptr);
    const TermOutputs outputs = TermOutputs::build(d, &hist->binned);
    auto run = [&](const TermOutputs* with, std::size_t workers, bool layout) {
      const ClassicContext ctx{params, d, d.info_view(), **objective, *d.labels(), 0, *updater, with};
      auto pool = pool::ThreadPool::build(workers);
      EXPECT_TRUE(pool.has_value());
      return (*pool)->install([&] {
        std::vector<EbmBag> bags;
        for (std::uint64_t b = 0; b < 2; ++b) {
          bags.push_back(std::move(*train_classic_ebm(ctx, 0.5, b, layout)));
          // Bags that leave rows out keep their own layout when asked to.
          EXPECT_EQ(bags.back().layout != nullptr, layout && with != nullptr && bags.back().rows.size() < d.n_rows());
        }
        RoundEvaluator evaluator;
        run_classic_ebm_terms(ctx, bags, mains, 0, 5, stop, evaluator);
        run_classic_ebm_terms(ctx, bags, pairs, 1, 4, stop, evaluator);
        return bags;
      });
    };
    const std::vector<EbmBag> walked = run(nullptr, 1, true);
    // Bags in row order and bags in their own layout (rows first, held-out
    // rows last).
    for (const auto& [workers, layout] : {std::pair<std::size_t, bool>{1, false}, {2, false}, {1, true}, {2, true}}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, layout " << layout);
      const std::vector<EbmBag> passed = run(&outputs, workers, layout);
      for (std::size_t b = 0; b < walked.size(); ++b) {
        ASSERT_EQ(passed[b].trees.size(), walked[b].trees.size());
        for (std::size_t t = 0; t < walked[b].trees.size(); ++t) {
          EXPECT_EQ(passed[b].trees[t].term, walked[b].trees[t].term);
          for (std::size_t r = 0; r < d.n_rows(); ++r)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(passed[b].trees[t].tree.predict_row(d, r)),
                      std::bit_cast<std::uint32_t>(walked[b].trees[t].tree.predict_row(d, r)))
                << "bag " << b << " tree " << t << " row " << r;
        }
        const std::vector<float> margins = row_order_margins(passed[b]);
        ASSERT_EQ(margins.size(), walked[b].margins.size());
        for (std::size_t r = 0; r < walked[b].margins.size(); ++r)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(margins[r]), std::bit_cast<std::uint32_t>(walked[b].margins[r]))
              << "bag " << b << " row " << r;
      }
    }
  }
}

TEST(ClassicEbmBags, RowsAndTheHoldoutCheck) {
  const data::DMatrix d = testing::regression_set(20, 2, 4);
  const config::TrainingParams all = testing::params_of(
      {{"booster", "ebm"}, {"ebm_bag_fraction", 0.9999999}, {"ebm_early_stopping_rounds", 2}});
  const config::TrainingParams tiny = testing::params_of({{"booster", "ebm"}, {"ebm_bag_fraction", 1e-9}});
  auto objective = objective::build_objective(all.objective, objective::settings_from_params(all, 1));
  ASSERT_TRUE(objective.has_value());
  auto updater = tree::builder::TreeUpdater::create(all, d, **objective);
  ASSERT_TRUE(updater.has_value());
  const ClassicContext ctx{all, d, d.info_view(), **objective, *d.labels(), 0, *updater};
  EXPECT_EQ(testing::error_of(train_classic_ebm(ctx, 0.0, 3)),
            "invalid parameter `ebm_early_stopping_rounds`: outer bag 3 holds out no rows to stop on; lower "
            "`ebm_bag_fraction`");
  const ClassicContext tiny_ctx{tiny, d, d.info_view(), **objective, *d.labels(), 0, *updater};
  auto bag = train_classic_ebm(tiny_ctx, 0.0, 0);
  ASSERT_TRUE(bag.has_value());
  EXPECT_EQ(bag->rows.size(), 1u);  // one bounded draw
  EXPECT_FALSE(bag->holdout.has_value());
}

}  // namespace
}  // namespace tarnvelde::training::ebm
