/*
 * Checks DART boosting rounds exactly: which random stream a round uses, which trees it drops,
 * which margins its gradients see, and how weights and margins are rebuilt afterwards. Small
 * random models go through round_gradients with an objective that hands the margins back as
 * gradients, so they can be compared with a reference sum over the kept trees. The random stream
 * is replayed by hand next to each call, which makes the number and order of draws part of what is
 * tested. A full round takes the drops first, pushes the new tree with a weight computed from the
 * drop count, and normalizes last.
 */
#include "training/dart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "objective/choice.hpp"
#include "objective/objective.hpp"
#include "rng/rng.hpp"
#include "support/matrices.hpp"
#include "support/model_fixtures.hpp"
#include "support/test_support.hpp"
#include "training/context.hpp"
#include "training/margins.hpp"
#include "tree/regtree.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::training {
namespace {

using objective::GradientPair;
using tree::RegTree;

// Shared by the random rows and the random trees: a tree may split on any of these features, so
// both sides must use the same width.
constexpr std::size_t kFeatures = 4;
constexpr std::uint64_t kSeed = 0x1234567;
using ::tarnvelde::testing::kNaN;

// Writes each margin as the gradient and the round as the hessian, so a test
// can read which margins and which round the gradients were taken at.
class EchoObjective final : public objective::Objective {
 public:
  std::string_view name() const override { return "echo"; }
  // The hessian of -1 marks the entry points that get no round. A round number is never negative,
  // so a check such as hess == 3 fails if the gradients came through here or through
  // gradient_info.
  void gradient(std::span<const float> margins, std::span<const float>,
                std::optional<std::span<const float>>, std::span<GradientPair> out) const override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {margins[i], -1.0f};
  }
  void gradient_info(std::span<const float> margins, const objective::InfoView&,
                     std::span<GradientPair> out) const override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {margins[i], -1.0f};
  }
  void gradient_at_round(std::span<const float> margins, const objective::InfoView&,
                         std::span<GradientPair> out, std::uint64_t round) const override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {margins[i], static_cast<float>(round)};
  }
  std::vector<float> initial_margins(const objective::InfoView&) const override { return {0.0f}; }
  metric::MetricKind default_metric() const override {
    return metric::MetricKind::plain(metric::MetricId::Rmse);
  }
};

config::TrainingParams params_with(config::Booster booster) {
  config::TrainingParams p;
  p.booster = booster;
  p.seed = kSeed;
  // The tests write this value again as 0.3f in their expected weights, so changing it here means
  // changing those too.
  p.eta = 0.3;
  return p;
}

config::Booster dart(double rate_drop, double skip_drop, bool one_drop) {
  return config::Booster::dart(config::DartSettings{rate_drop, skip_drop, one_drop});
}

model::BoostedModel model_with(std::size_t n_trees, std::uint64_t seed) {
  model::BoostedModel m(
      objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::SquaredError, 1.0), 0.0);
  m.n_features = kFeatures;
  // The training matrix has base margins, and these replace the base score: the tests that leave
  // no tree expect d.base exactly, so a 0.25 added on top would show.
  m.base_score = {0.25f};
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<RegTree> trees;
  for (std::size_t i = 0; i < n_trees; ++i) {
    trees.push_back(testing::random_tree(g, testing::TreeShape{.depth = 4, .n_features = kFeatures}));
  }
  // Leaves the model without a tree_weights list; tests that need unequal weights assign one
  // afterwards.
  m.set_trees(std::move(trees));
  return m;
}

// The training rows, with a base margin per row so that the starting margins
// of the gradients are visibly the matrix's own.
struct Data {
  std::vector<float> rows;
  std::vector<float> base;
  data::DMatrix dtrain;
  data::DMatrix deval;
  std::vector<float> eval_rows;
};

// The row count is also the seed, so a given size gives the same data every time. The evaluation
// rows continue the same generator, so they depend on the training rows being drawn first.
Data make_data(std::size_t n) {
  rng::Rng g = rng::Rng::seed_from_u64(n);
  std::vector<float> rows = testing::random_rows(g, n, kFeatures);
  std::vector<float> base(n);
  // Repeats every seven rows, from -0.3 at row 0 up to 0.45 at row 6, then -0.3 again at row 7.
  for (std::size_t r = 0; r < n; ++r) base[r] = static_cast<float>(r % 7) * 0.125f - 0.3f;
  auto dtrain = data::DMatrix::set_base_margin(testing::dense_matrix(rows, kFeatures, kNaN), base);
  // EXPECT rather than ASSERT, because a fatal assertion returns void and this helper returns a
  // value.
  EXPECT_TRUE(dtrain.has_value());
  std::vector<float> eval_rows = testing::random_rows(g, 23, kFeatures);
  data::DMatrix deval = testing::dense_matrix(eval_rows, kFeatures, kNaN);
  return Data{rows, base, std::move(*dtrain), std::move(deval), eval_rows};
}

TrainContext context_of(const config::TrainingParams& params, const data::DMatrix& dtrain) {
  return TrainContext{.params = params,
                      .dtrain = dtrain,
                      .info = dtrain.info_view(),
                      .objective = std::make_shared<EchoObjective>()};
}

std::vector<float> gradients_of(std::span<const GradientPair> pairs) {
  std::vector<float> g;
  for (const GradientPair& p : pairs) g.push_back(p.grad);
  return g;
}

// The next outputs of two streams agree (they are in the same state).
void expect_same_stream(rng::Rng a, rng::Rng b) {
  // Both streams are copies, so the caller's own are not advanced. One draw too many or too few in
  // the tested code shifts every later output and shows up here.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.next_u64(), b.next_u64()) << "output " << i;
}

// Counts draws in whole 64-bit outputs. The expected states below therefore hold only while each
// uniform double drawn for a tree or for a skip takes exactly one output.
rng::Rng advanced(std::uint64_t seed, std::size_t draws) {
  rng::Rng r = rng::Rng::seed_from_u64(seed);
  for (std::size_t i = 0; i < draws; ++i) r.next_u64();
  return r;
}

TEST(DartRoundStream, ActiveOnlyWithANonNeutralDartSetting) {
  struct Case {
    const char* name;
    config::Booster booster;
    bool active;
  };
  // NaN must count as a non-neutral setting. NaN != 0.0 is true but NaN > 0.0 is false, so an
  // activity check written with > would fail the two NaN cases.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"gbtree", config::Booster::gbtree(), false},
      {"dart neutral", dart(0.0, 0.0, false), false},
      {"rate_drop", dart(0.1, 0.0, false), true},
      {"skip_drop", dart(0.0, 0.5, false), true},
      {"one_drop", dart(0.0, 0.0, true), true},
      {"rate_drop NaN", dart(nan, 0.0, false), true},
      {"skip_drop NaN", dart(0.0, nan, false), true},
      {"gblinear", config::Booster::gblinear(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::TrainingParams p = params_with(c.booster);
    EXPECT_EQ(dart_active(p), c.active);
    for (const std::uint64_t t : {0ULL, 1ULL, 77ULL}) {
      // Written out instead of calling round_stream_seed, so the formula is checked independently.
      // In round 0 the product vanishes and only the DART constant separates the two kinds of
      // stream.
      const std::uint64_t expected = kSeed ^ (t * 0x9E3779B9ULL) ^ (c.active ? 0xDA27ULL : 0ULL);
      expect_same_stream(round_stream(p, t), rng::Rng::seed_from_u64(expected));
    }
  }
}

TEST(DartRoundStream, SeedUsesTheWrapping32BitMultiplier) {
  EXPECT_EQ(round_stream_seed(kSeed, 0, false), kSeed);
  // Only the low 16 bits change: 0x1234567 ^ 0xDA27 = 0x1239F40.
  EXPECT_EQ(round_stream_seed(kSeed, 0, true), kSeed ^ 0xDA27ULL);
  EXPECT_EQ(round_stream_seed(0, 1, false), 0x9E3779B9ULL);
  // (2^40 x 0x9E3779B9) mod 2^64 keeps the low 24 bits of the multiplier.
  EXPECT_EQ(round_stream_seed(0, 1ULL << 40, false), 0x3779B90000000000ULL);
  // All three parts together: 3 x 0x9E3779B9 = 0x1DAA66D2B, which already needs more than 32 bits;
  // xor 5 gives 0x1DAA66D2E, and xor 0xDA27 gives 0x1DAA6B709.
  EXPECT_EQ(round_stream_seed(5, 3, true), 5ULL ^ (3ULL * 0x9E3779B9ULL) ^ 0xDA27ULL);
}

// The training margins a run would hold: the model's full prediction.
std::vector<float> full_margins(const model::BoostedModel& m, const Data& d) {
  // The tree range excludes its end. For a model without trees it is empty, and the result is just
  // the starting margins.
  return m.accumulate_margins(data::RowSource::of(d.dtrain), 0, m.trees().size());
}

// The starting margins plus every tree not dropped, each with its weight.
std::vector<float> kept_margins(const model::BoostedModel& m, const Data& d,
                                const std::vector<std::uint8_t>& dropped) {
  // A dropped tree stays in the range with weight 0. Trees past the end of the list count as kept:
  // with {0, 1} and three trees, only tree 1 is silenced.
  return testing::reference_margins(m, d.rows, d.base, 0, m.trees().size(), [&](std::size_t t) {
    return t < dropped.size() && dropped[t] != 0 ? 0.0f : m.tree_weight(t);
  });
}

TEST(DartRoundGradients, WithoutDropsGradientsComeFromTheTrainingMargins) {
  const Data d = make_data(40);
  const model::BoostedModel m = model_with(5, 1);
  const std::vector<float> margins = full_margins(m, d);
  struct Case {
    const char* name;
    config::Booster booster;
    std::uint64_t seed_xor;
    // Outputs the round takes before returning. Skipping is decided first, so skip_drop 1 costs
    // one draw even with rate_drop 1 and one_drop set. A NaN skip_drop activates the DART stream
    // but takes no draw of its own: the five draws are the five trees.
    std::size_t draws;
  };
  const Case cases[] = {
      {"gbtree", config::Booster::gbtree(), 0, 0},
      {"dart neutral", dart(0.0, 0.0, false), 0, 0},
      // u < 1 always: one draw, then the round is skipped.
      {"skip_drop 1", dart(1.0, 1.0, true), 0xDA27, 1},
      // Every tree draws and none is dropped.
      {"rate_drop 0 with skip_drop NaN", dart(0.0, std::numeric_limits<double>::quiet_NaN(), false),
       0xDA27, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::TrainingParams p = params_with(c.booster);
    const TrainContext ctx = context_of(p, d.dtrain);
    std::vector<GradientPair> gradients(40);
    RoundGradients out = round_gradients(ctx, m, 3, margins, gradients);
    EXPECT_FALSE(out.drops.has_value());
    EXPECT_EQ(gradients_of(gradients), margins);
    // The hessian is the round passed in, which shows that the objective was asked through
    // gradient_at_round.
    EXPECT_EQ(gradients[0].hess, 3.0f);
    expect_same_stream(out.stream, advanced(kSeed ^ (3 * 0x9E3779B9ULL) ^ c.seed_xor, c.draws));
  }
}

TEST(DartRoundGradients, RateDropOneDropsEveryTree) {
  const Data d = make_data(40);
  const model::BoostedModel m = model_with(6, 2);
  const config::TrainingParams p = params_with(dart(1.0, 0.0, false));
  const TrainContext ctx = context_of(p, d.dtrain);
  std::vector<GradientPair> gradients(40);
  RoundGradients out = round_gradients(ctx, m, 0, full_margins(m, d), gradients);
  ASSERT_TRUE(out.drops.has_value());
  EXPECT_EQ(out.drops->k, 6u);
  EXPECT_EQ(out.drops->dropped, std::vector<std::uint8_t>(6, 1));
  // Nothing is left but the starting margins: the matrix's base margins.
  EXPECT_EQ(gradients_of(gradients), d.base);
  // Six trees, six draws: a skip_drop of 0 takes none, and neither does one_drop when it is off.
  expect_same_stream(out.stream, advanced(kSeed ^ 0xDA27ULL, 6));
  // The new tree's weight is 1 / (eta + k), here 1 / 6.3 or about 0.159. The comparison is exact,
  // so eta has to be narrowed to float before the sum.
  EXPECT_EQ(dart_new_tree_weight(0.3, 6), 1.0f / (0.3f + 6.0f));
}

TEST(DartRoundGradients, OneDropDropsExactlyOneTreeByABoundedDraw) {
  const Data d = make_data(60);
  const model::BoostedModel m = model_with(7, 3);
  const config::TrainingParams p = params_with(dart(0.0, 0.0, true));
  const TrainContext ctx = context_of(p, d.dtrain);
  std::vector<GradientPair> gradients(60);
  std::vector<std::size_t> chosen;
  for (std::uint64_t t = 1; t < 9; ++t) {
    RoundGradients out = round_gradients(ctx, m, t, full_margins(m, d), gradients);
    ASSERT_TRUE(out.drops.has_value());
    EXPECT_EQ(out.drops->k, 1u);
    // At rate 0 the seven trees still draw and none is dropped; only then does the bounded draw
    // pick one. Picking before the per-tree draws would choose another tree.
    rng::Rng expected = advanced(kSeed ^ (t * 0x9E3779B9ULL) ^ 0xDA27ULL, 7);
    const std::size_t i = static_cast<std::size_t>(expected.below(7));
    std::vector<std::uint8_t> bytes(7, 0);
    bytes[i] = 1;
    EXPECT_EQ(out.drops->dropped, bytes);
    EXPECT_EQ(gradients_of(gradients), kept_margins(m, d, bytes));
    expect_same_stream(out.stream, expected);
    chosen.push_back(i);
  }
  // Eight rounds ran on the same unchanged model, so a count of 8 would mean that the round number
  // never influenced the choice.
  EXPECT_NE(std::count(chosen.begin(), chosen.end(), chosen[0]), 8) << "the same tree every round";
}

TEST(DartRoundGradients, RateDropFollowsOneDrawPerTreeAndKeepsWeights) {
  const Data d = make_data(50);
  model::BoostedModel m = model_with(24, 4);
  std::vector<float> weights(24);
  // Distinct weights from 0.5 to 1.9375, all exact in float, so pairing a tree with another tree's
  // weight changes the margins.
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 0.5f + static_cast<float>(i) * 0.0625f;
  m.tree_weights = weights;
  const config::TrainingParams p = params_with(dart(0.4, 0.0, false));
  const TrainContext ctx = context_of(p, d.dtrain);
  std::vector<GradientPair> gradients(50);
  const std::uint64_t t = 5;
  rng::Rng expected = rng::Rng::seed_from_u64(kSeed ^ (t * 0x9E3779B9ULL) ^ 0xDA27ULL);
  std::vector<std::uint8_t> bytes(24, 0);
  std::size_t k = 0;
  for (std::uint8_t& b : bytes) {
    // The comparison is strict, so a rate of 0 drops nothing even when the draw is exactly 0.
    if (0.4 > expected.next_f64()) {
      b = 1;
      ++k;
    }
  }
  // With no tree or every tree dropped, the round would not show that the right ones were
  // selected. A new seed or rate has to keep k strictly between 0 and 24.
  ASSERT_GT(k, 0u);
  ASSERT_LT(k, 24u);
  const std::vector<float> train = full_margins(m, d);
  std::optional<DartDrops> drops;
  const std::vector<float> grads = testing::expect_same_at_1_and_8([&] {
    RoundGradients out = round_gradients(ctx, m, t, train, gradients);
    drops = out.drops;
    expect_same_stream(out.stream, expected);
    return gradients_of(gradients);
  });
  ASSERT_TRUE(drops.has_value());
  EXPECT_EQ(drops->dropped, bytes);
  EXPECT_EQ(drops->k, k);
  // Equal bytes demand the same rounding as adding up the kept trees. Subtracting the dropped
  // trees from the full margins could differ in the last bits.
  EXPECT_EQ(testing::bytes_of(grads), testing::bytes_of(kept_margins(m, d, bytes)));
  // Dropping only affects the gradients of the round; stored weights change later, in
  // dart_normalize.
  EXPECT_EQ(m.tree_weights, weights);
}

TEST(DartRoundGradients, FirstRoundOfAFreshRunDrawsNothing) {
  const Data d = make_data(30);
  const model::BoostedModel m = model_with(0, 5);
  const config::TrainingParams p = params_with(dart(1.0, 1.0, true));
  const TrainContext ctx = context_of(p, d.dtrain);
  std::vector<GradientPair> gradients(30);
  const std::vector<float> train = full_margins(m, d);
  RoundGradients out = round_gradients(ctx, m, 0, train, gradients);
  EXPECT_FALSE(out.drops.has_value());
  EXPECT_EQ(gradients_of(gradients), d.base);
  // With no trees the round ends before any draw, even the one for skip_drop, which a model with
  // trees does take. The stream is still the DART one.
  expect_same_stream(out.stream, rng::Rng::seed_from_u64(kSeed ^ 0xDA27ULL));
}

TrainingMargins margins_of(const model::BoostedModel& m, const Data& d,
                           const std::vector<EvalSet>& evals) {
  return init_model_margins(m, d.dtrain, evals);
}

TEST(DartNormalize, ScalesDroppedTreesAndRebuildsEveryMargin) {
  const Data d = make_data(5000);
  model::BoostedModel m = model_with(4, 6);
  m.tree_weights = std::vector<float>{1.0f, 0.5f, 0.75f, 2.0f};
  const std::vector<EvalSet> evals{{&d.deval, "eval"}};
  // Trees 0 and 3 are dropped. The list covers the four trees from before the round, so the tree
  // pushed later has no entry and must keep its weight w.
  const DartDrops drops{{1, 0, 0, 1}, 2};
  const double eta = 0.3;
  const float w = dart_new_tree_weight(eta, 2);
  EXPECT_EQ(w, 1.0f / (0.3f + 2.0f));
  rng::Rng g = rng::Rng::seed_from_u64(99);
  const RegTree new_tree = testing::random_tree(g, testing::TreeShape{.depth = 3, .n_features = kFeatures});

  model::BoostedModel result = m;
  const std::vector<float> train = testing::expect_same_at_1_and_8([&] {
    // Normalizing scales the weights in place, so each run starts from a new copy; reusing one
    // would apply the factor twice.
    model::BoostedModel copy = m;
    copy.push_tree(new_tree, w);
    TrainingMargins margins = margins_of(m, d, evals);  // the margins before the round
    dart_normalize(copy, eta, drops, margins);
    EXPECT_EQ(margins.evals.size(), 1u);
    EXPECT_EQ(testing::bytes_of(margins.evals[0]),
              testing::bytes_of(copy.accumulate_margins(data::RowSource::of(d.deval), 0, 5)));
    result = copy;
    return margins.train;
  });
  // The factor is k / (eta + k) = 2 / 2.3, about 0.870. Weights 1 and 2 become about 0.870 and
  // 1.739, the new tree gets about 0.435, and 0.5 and 0.75 stay as they are.
  const float f = 2.0f / (0.3f + 2.0f);
  EXPECT_EQ(result.tree_weights, (std::vector<float>{1.0f * f, 0.5f, 0.75f, 2.0f * f, w}));
  EXPECT_EQ(testing::bytes_of(train),
            testing::bytes_of(testing::reference_margins(result, d.rows, d.base, 0, 5, [&](std::size_t t) {
              return result.tree_weight(t);
            })));

  // Dropped again in a later round: the factors multiply.
  TrainingMargins margins = margins_of(result, d, evals);
  dart_normalize(result, eta, DartDrops{{1, 0, 0, 0, 0}, 1}, margins);
  // A single drop gives the factor 1 / 1.3, so tree 0 goes from about 0.870 to about 0.669. The
  // brackets keep the order of the float multiplications, which the exact comparison depends on.
  EXPECT_EQ((*result.tree_weights)[0], (1.0f * f) * (1.0f / (0.3f + 1.0f)));
}

TEST(DartNormalize, RateDropOneRoundGivesKOverEtaPlusK) {
  const Data d = make_data(40);
  model::BoostedModel m = model_with(3, 7);
  const config::TrainingParams p = params_with(dart(1.0, 0.0, false));
  const TrainContext ctx = context_of(p, d.dtrain);
  const std::vector<EvalSet> evals{{&d.deval, "a"}, {&d.deval, "b"}};
  TrainingMargins margins = margins_of(m, d, evals);
  margins.evals.pop_back();  // only the first evaluation set keeps margins
  std::vector<GradientPair> gradients(40);
  RoundGradients out = round_gradients(ctx, m, 1, margins.train, gradients);
  ASSERT_TRUE(out.drops.has_value());
  ASSERT_EQ(out.drops->k, 3u);
  const float w = dart_new_tree_weight(p.eta, out.drops->k);
  rng::Rng g = rng::Rng::seed_from_u64(17);
  // The new tree has to be in the model before normalizing, because the rebuilt margins include
  // it.
  m.push_tree(testing::random_tree(g, testing::TreeShape{.depth = 3, .n_features = kFeatures}), w);
  dart_normalize(m, p.eta, *out.drops, margins);
  const float f = 3.0f / (0.3f + 3.0f);
  // The model started without a weight list, so the old trees count as weight 1 and end at 3 /
  // 3.3, about 0.909, next to about 0.303 for the new tree.
  EXPECT_EQ(m.tree_weights, (std::vector<float>{f, f, f, 1.0f / (0.3f + 3.0f)}));
  EXPECT_EQ(margins.train, full_margins(m, d));
  ASSERT_EQ(margins.evals.size(), 1u);
  EXPECT_EQ(margins.evals[0], m.accumulate_margins(data::RowSource::of(d.deval), 0, 4));
}

TEST(DartNormalize, ModelWithoutWeightListOnlyRebuildsMargins) {
  const Data d = make_data(20);
  model::BoostedModel m = model_with(2, 8);
  TrainingMargins margins = margins_of(m, d, {});
  // Overwrites the margins with a wrong value, so the check below passes only if they are rebuilt
  // from the model and not adjusted in place.
  std::fill(margins.train.begin(), margins.train.end(), 9.0f);
  dart_normalize(m, 0.3, DartDrops{{1, 0}, 1}, margins);
  // Tree 0 is marked as dropped, yet no list is created and no tree is scaled.
  EXPECT_FALSE(m.tree_weights.has_value());
  EXPECT_EQ(margins.train, full_margins(m, d));
  EXPECT_TRUE(margins.evals.empty());
}

}  // namespace
}  // namespace tarnvelde::training
