/*
 * Checks that honest_refit keeps the trees of a Boulevard model but recomputes leaf values, node
 * weights and the base score from the rows it is given, without changing its input. Models come
 * from real training through boulevard, or are put together by hand in boulevard_ebm so that term
 * order and leaf values are known. Each goes into honest_refit with a data matrix, and the result
 * is judged by predictions, node fields, serialised bytes or the text of the refusal.
 */
#include "inference/refit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/predict_values.hpp"
#include "rng/rng.hpp"
#include "support/test_support.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::inference {
namespace {

using tarnvelde::testing::error_text;
using training::testing::model_bytes;
using training::testing::regression_set;
using training::testing::train_with;

// Trains a depth 3 Boulevard model, 6 rounds unless told otherwise. Extra parameters are appended
// after the two fixed ones, and the model is moved out of the training result.
model::BoostedModel boulevard(const data::DMatrix& d, std::vector<config::ParamPair> extra, std::uint64_t rounds = 6) {
  std::vector<config::ParamPair> pairs{{"booster", "boulevard"}, {"max_depth", json::Value(std::uint64_t{3})}};
  for (auto& p : extra) pairs.push_back(std::move(p));
  auto r = train_with(std::move(pairs), d, rounds, 2);
  EXPECT_TRUE(r.has_value()) << error_text(r);
  return std::move(r->model);
}

// Keeps the feature rows and replaces the labels, so leaf ids predicted on d still hold for the
// relabelled matrix.
data::DMatrix relabel(const data::DMatrix& d, std::vector<float> y) { return *data::DMatrix::set_labels(d, y, 1); }

TEST(HonestRefit, Refusals) {
  const data::DMatrix d = regression_set(60, 3, 1);
  // No parameters means the default booster, which has no Boulevard state to refit.
  auto gb = train_with({}, d, 2, 2);
  EXPECT_EQ(error_text(honest_refit(gb->model, d)),
            "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard` (or `booster = "
            "ebm` with `ebm_boulevard`)");
  const model::BoostedModel m = boulevard(d, {});
  EXPECT_EQ(error_text(honest_refit(m, regression_set(10, 2, 2))), "dimension mismatch: values (expected 3, got 2)");
  // (A NaN label cannot reach the refit: matrices refuse non-finite labels when they are attached.)
  // +3.4e38 on the rows of one leaf of the first tree, -3.4e38 elsewhere: that
  // leaf's residuals (about 6.8e38) leave the f32 range.
  auto ids = m.predict_leaf(d);
  std::vector<float> huge(60);
  // Leaf ids are stored row by row, so i * n_trees is row i in the first tree, and ids[0] is the
  // leaf that row 0 reaches. Each label alone is a finite f32, so the labels attach and the
  // refusal has to come from the refit.
  for (std::size_t i = 0; i < 60; ++i)
    huge[i] = ids->ids[i * ids->n_trees] == ids->ids[0] ? 3.4e38f : -3.4e38f;
  EXPECT_EQ(error_text(honest_refit(m, relabel(d, huge))), "invalid values: the refitted leaves overflow f32");
}

TEST(HonestRefit, OnTheTrainingRowsReproducesTheFit) {
  const data::DMatrix d = regression_set(200, 3, 3);
  const model::BoostedModel m = boulevard(d, {{"eta", json::Value(0.7)}});
  auto r = honest_refit(m, d);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  // The base score and the node weights must match exactly; predictions get a tolerance of 1e-4.
  EXPECT_EQ(m.base_score, r->base_score);
  auto a = model::predict_values(m, d);
  auto b = model::predict_values(*r, d);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_NEAR(a->values[i], b->values[i], 1e-4) << i;
  for (std::size_t t = 0; t < m.trees().size(); ++t)
    for (std::size_t j = 0; j < m.trees()[t].nodes.size(); ++j)
      EXPECT_EQ(m.trees()[t].nodes[j].sum_hess, r->trees()[t].nodes[j].sum_hess);
}

TEST(HonestRefit, InterceptFromLabelsAndDrawFreeReplays) {
  const data::DMatrix d = regression_set(120, 3, 4);
  const data::DMatrix other = regression_set(90, 3, 5);
  const model::BoostedModel a = boulevard(d, {{"seed", json::Value(std::uint64_t{1})}});
  model::BoostedModel b = a;
  b.boulevard->seed = 99;  // subsample 1 and dropout 0: the refit draws nothing
  auto ra = honest_refit(a, other);
  auto rb = honest_refit(b, other);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(model_bytes(*ra), model_bytes(*rb));
  // -0.0 is the true neutral start of a sum: -0.0 + y is y for each y, even for -0.0. The sum runs
  // in double and is rounded to f32 once, after the division.
  double s = -0.0;
  const std::span<const float> lab = *other.labels();
  for (float y : lab) s += y;
  EXPECT_EQ(ra->base_score, std::vector<float>{static_cast<float>(s / 90.0)});
  EXPECT_EQ(ra->boulevard, a.boulevard);
  // The two inputs carry seeds 1 and 99 yet are expected to serialise alike, so this check relies
  // on model_bytes not depending on the seed.
  EXPECT_EQ(model_bytes(a), model_bytes(b)) << "the input model is untouched";
  // With a row subsample the seed enters.
  const model::BoostedModel c = boulevard(d, {{"subsample", json::Value(0.5)}});
  model::BoostedModel e = c;
  e.boulevard->seed = 99;
  EXPECT_NE(model_bytes(*honest_refit(c, other)), model_bytes(*honest_refit(e, other)));
}

TEST(HonestRefit, RowMasksAndLeafValues) {
  rng::Rng g = rng::Rng::seed_from_u64(1);
  // A copy of the generator state shows afterwards whether any number was drawn.
  const rng::Rng before = g;
  EXPECT_EQ(refit_row_mask(5, 1.0, g), std::vector<std::uint8_t>(5, 1));
  EXPECT_TRUE(g == before) << "subsample 1 draws nothing";
  // At a rate of 1e-300 practically no row is selected, so the count of one comes from the
  // fallback.
  const auto one = refit_row_mask(3, 1e-300, g);
  EXPECT_EQ(std::count(one.begin(), one.end(), 1), 1) << "an empty sample keeps one drawn row";
  tree::RegTree t = tree::RegTree::single_leaf(2.0f);
  t.expand_node(0, tree::SplitRule::numeric(0, 0.5f, true), 0.0f, 1.0f, 0.0f, 1.0f);
  // One sum and one count per node: node 0 is the split, nodes 1 and 2 its leaves. The split
  // yields 0 despite its sum of 9. Leaf 1 gives 6 / (2 + 1) = 2 with the last argument 1, and 6 /
  // 2 = 3 with 0. The empty leaf 2 gives 0 in both cases, so 0 / 0 does not arise.
  const std::vector<double> sums = {9.0, 6.0, 0.0};
  const std::vector<std::uint64_t> counts = {9, 2, 0};
  EXPECT_EQ(refit_leaf_values(sums, counts, t.nodes, 1.0), (std::vector<double>{0.0, 2.0, 0.0}));
  EXPECT_EQ(refit_leaf_values(sums, counts, t.nodes, 0.0), (std::vector<double>{0.0, 3.0, 0.0}));
}

// A Boulevard EBM by hand: main terms [0] and [1], two rounds of one stump
// per term, then no pairs.
model::BoostedModel boulevard_ebm() {
  model::BoostedModel m(objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::SquaredError, 1.0), 0.0);
  m.n_features = 3;
  m.base_score = {0.0f};
  // Rounds are the outer loop and features the inner one, so the trees split on features 0, 1, 0,
  // 1; tree_terms below has to list the same order.
  for (int r = 0; r < 2; ++r)
    for (std::uint32_t f = 0; f < 2; ++f) {
      tree::RegTree t = tree::RegTree::single_leaf(1.0f);
      t.expand_node(0, tree::SplitRule::numeric(f, 0.5f, true), 0.1f, 1.0f, -0.1f, 1.0f);
      m.push_tree(std::move(t), 1.0f);
    }
  ebm::EbmInfo e;
  e.terms = {{0}, {1}};
  e.tree_terms = {0, 1, 0, 1};
  e.term_means = {0.0, 0.0};
  e.boulevard = ebm::EbmBoulevard{0.5, 1.0, 0.0};
  m.ebm = std::move(e);
  return m;
}

TEST(HonestRefit, BoulevardEbmTermsAreCentredAndTheirMeansRecomputed) {
  const model::BoostedModel m = boulevard_ebm();
  ASSERT_TRUE(m.ebm->check_boulevard_layout().has_value());
  const data::DMatrix d = regression_set(64, 3, 7);
  model::BoostedModel classic = m;
  // Dropping this one field turns the model into an ordinary EBM, which must be refused with the
  // same text as other boosters.
  classic.ebm->boulevard.reset();
  EXPECT_EQ(error_text(honest_refit(classic, d)),
            "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard` (or `booster = "
            "ebm` with `ebm_boulevard`)");
  auto r = honest_refit(m, d);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  double s = -0.0;
  const std::span<const float> lab = *d.labels();
  for (float y : lab) s += y;
  EXPECT_EQ(r->base_score, std::vector<float>{static_cast<float>(s / 64.0)});
  auto ids = r->predict_leaf(d);
  for (std::size_t t = 0; t < 4; ++t) {
    double mean = 0.0;
    // Averaging the leaf value each row reaches checks the centring on the refit rows. The result
    // is zero only up to 1e-6 because leaf values are stored as f32.
    for (std::size_t i = 0; i < 64; ++i) mean += r->trees()[t].nodes[ids->ids[i * 4 + t]].leaf_value;
    EXPECT_NEAR(mean / 64.0, 0.0, 1e-6) << "tree " << t;
    EXPECT_EQ(r->trees()[t].nodes[0].sum_hess, 64.0f);
  }
  // The means are compared exactly with a new computation on the returned trees, so they must come
  // from the final leaves and not from earlier ones.
  auto means = r->ebm->compute_term_means(r->trees(), d);
  EXPECT_EQ(r->ebm->term_means, *means);
  EXPECT_EQ(m.ebm->term_means, (std::vector<double>{0.0, 0.0})) << "the input model is untouched";
  // The hand-set 0.1 must be gone, which shows that the leaf was really refitted.
  EXPECT_EQ(r->trees()[0].nodes[1].leaf_value == 0.1f, false);
}

}  // namespace
}  // namespace tarnvelde::inference
