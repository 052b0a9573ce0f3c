// The quadrature table, the f64 unwind difference and the per-tree SHAP
// tables (fractions, first child, bias, output assignment, cover refusal).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/model.hpp"
#include "model/shap/quadrature.hpp"
#include "model/shap/tables.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::shap_tables_test {
namespace {

using model::BoostedModel;
using model::shap::prepare_tree_shap;

// The zero base scores keep the bias values expected in these tests down to what the trees alone
// contribute.
BoostedModel empty_model(std::size_t n_features, std::size_t k, std::size_t npt) {
  BoostedModel m(objective::ObjectiveSpec::stored("test"), 0.0);
  m.n_features = n_features;
  m.n_outputs = k;
  m.num_parallel_tree = npt;
  m.base_score.assign(k, 0.0f);
  return m;
}

// A stump on feature f: left leaf `lv` with cover cl, right leaf `rv` with cover cr.
tree::RegTree stump(std::uint32_t f, float lv, float cl, float rv, float cr, float cover) {
  // The root's cover is written after the split, so it need not equal cl + cr. The tests below
  // rely on this to build a root of cover 0 and roots whose cover is negative or at odds with the
  // children.
  tree::RegTree t = tree::RegTree::single_leaf(cover);
  t.expand_node(0, tree::SplitRule::numeric(f, 0.5f, true), lv, cl, rv, cr);
  t.nodes[0].sum_hess = cover;
  return t;
}

TEST(ShapQuadrature, NodesAndWeightsMatchTheRule) {
  const auto& q = model::shap::quadrature_table();
  // The reference values have about four significant digits, hence the relative tolerance of 5e-4
  // instead of an exact comparison.
  const double nodes[] = {0.0003942, 0.01034, 0.05628, 0.1667, 0.3501, 0.5818, 0.8070, 0.9607};
  const double weights[] = {0.002010, 0.02261, 0.07442, 0.1481, 0.2146, 0.2393, 0.1998, 0.09922};
  double sum = 0.0;
  for (int k = 0; k < 8; ++k) {
    EXPECT_NEAR(q.nodes[k], nodes[k], 5e-4 * nodes[k]) << k;
    EXPECT_NEAR(q.weights[k], weights[k], 5e-4 * weights[k]) << k;
    if (k > 0) EXPECT_LT(q.nodes[k - 1], q.nodes[k]);
    sum += q.weights[k];
  }
  // The rule integrates over [0, 1], not [-1, 1], so the weights add up to the interval length 1.
  EXPECT_NEAR(sum, 1.0, 1e-6);
  // Exact for every polynomial of degree <= 7 on [0, 1].
  for (int d = 0; d <= 7; ++d) {
    // The integral of x^d over [0, 1] is 1 / (d + 1), for example 0.5 for d = 1 and 0.125 for d =
    // 7. The sum runs in f64, and the tolerance of 1e-6 leaves room for rounding in the stored
    // nodes and weights.
    double integral = 0.0;
    for (int k = 0; k < 8; ++k) integral += q.weights[k] * std::pow(static_cast<double>(q.nodes[k]), d);
    EXPECT_NEAR(integral, 1.0 / (d + 1), 1e-6) << d;
  }
  // The process table is the computed one.
  const auto fresh = model::shap::gauss_legendre_8();
  EXPECT_EQ(fresh.nodes, q.nodes);
  EXPECT_EQ(fresh.weights, q.weights);
}

TEST(ShapQuadrature, LogRatioDifference) {
  const auto& q = model::shap::quadrature_table();
  const float s[8] = {1.0f, -2.0f, 0.5f, 3.0f, 1e30f, -1e30f, 0.25f, 7.0f};
  // Equal arguments must give exactly zero, even with terms as large as 1e30 in s.
  EXPECT_EQ(model::shap::quadrature_log_ratio(q.nodes, s, 2.5, 2.5), 0.0f);
  double b = 0.0;
  // For the arguments 1 and 4 the result is minus the sum of s[k] * 3 / (1 + 3 * node).
  // Accumulation stays in f64 and narrows once at the end, so the comparison can be exact. The
  // 1e30 and -1e30 terms have different denominators and do not cancel, so the result also depends
  // on how the large terms are rounded.
  for (int k = 0; k < 8; ++k) b += (static_cast<double>(s[k]) * 3.0) / (static_cast<double>(q.nodes[k]) * 3.0 + 1.0);
  EXPECT_EQ(model::shap::quadrature_log_ratio(q.nodes, s, 1.0, 4.0), static_cast<float>(-b));
}

TEST(ShapTables, FractionsFirstChildAndBias) {
  BoostedModel m = empty_model(3, 1, 1);
  m.push_tree(stump(0, 1.0f, 0.0f, 3.0f, 0.0f, 0.0f), 1.0f);    // cover 0: 0.5 / 0.5
  m.push_tree(stump(2, 1.0f, 1e-20f, 3.0f, 1.0f, 1.0f), 0.5f);  // floor 1e-12
  tree::RegTree cat = tree::RegTree::single_leaf(4.0f);
  // A categorical split puts its right child first in the table, which is why first_child is
  // compared with right below. The fractions swap along with it: 3 / 4 = 0.75 comes first and 1 /
  // 4 = 0.25 second.
  cat.expand_node(0, tree::SplitRule::categorical(1, {2, 5}, false), -1.0f, 1.0f, 2.0f, 3.0f);
  cat.nodes[0].sum_hess = 4.0f;
  m.push_tree(cat, 2.0f);
  tree::RegTree leaf = tree::RegTree::single_leaf(1.0f);
  leaf.nodes[0].leaf_value = 0.75f;
  m.push_tree(leaf, 2.0f);
  auto t = prepare_tree_shap(m, m.trees(), 1);
  ASSERT_TRUE(t) << testing::error_text(t);
  ASSERT_EQ(t->tables.size(), 4u);
  EXPECT_EQ(t->tables[0].nodes[0].first_fraction, 0.5f);
  EXPECT_EQ(t->tables[0].nodes[0].second_fraction, 0.5f);
  EXPECT_EQ(t->tables[1].nodes[0].first_fraction, 1e-12f);
  EXPECT_EQ(t->tables[1].nodes[0].second_fraction, 1.0f);
  // The feature list names the features a tree splits on, so the stump on feature 2 lists just
  // that one and the single leaf lists none.
  EXPECT_EQ(t->tables[1].features, std::vector<std::uint32_t>{2});
  const auto& c = t->tables[2].nodes[0];
  EXPECT_EQ(c.first_child, cat.nodes[0].right);
  EXPECT_EQ(c.second_child, cat.nodes[0].left);
  EXPECT_EQ(c.first_fraction, 0.75f);
  EXPECT_EQ(c.second_fraction, 0.25f);
  EXPECT_EQ(t->tables[2].categories, cat.categories);
  EXPECT_EQ(t->tables[2].nodes[c.first_child].leaf_value, 2.0f);
  EXPECT_EQ(t->tables[3].nodes.size(), 1u);
  EXPECT_TRUE(t->tables[3].features.empty());
  EXPECT_EQ(t->weights, (std::vector<float>{1.0f, 0.5f, 2.0f, 2.0f}));
  // 2 + 0.5 x (~3) + 2 x (-0.25 + 1.5) + 2 x 0.75
  const double expected = 2.0 + 0.5 * (1e-20 * 1.0 + 3.0) + 2.0 * 1.25 + 1.5;
  EXPECT_EQ(t->bias, std::vector<float>{static_cast<float>(expected)});
}

TEST(ShapTables, OutputAssignment) {
  BoostedModel m = empty_model(2, 3, 2);
  // Both leaves of tree h hold h, so its expected value is h whatever the fractions are, and the
  // bias of an output is the sum of its tree numbers.
  for (int h = 0; h < 7; ++h) m.push_tree(stump(0, float(h), 1.0f, float(h), 1.0f, 2.0f), 1.0f);
  auto t = prepare_tree_shap(m, m.trees(), 3);
  ASSERT_TRUE(t);
  // With two parallel trees and three outputs, tree h belongs to output (h / 2) % 3. Tree 6 starts
  // a second round and so returns to output 0, giving the biases 0 + 1 + 6 = 7, 2 + 3 = 5 and 4 +
  // 5 = 9.
  const std::vector<std::vector<std::size_t>> expected{{0, 1, 6}, {2, 3}, {4, 5}};
  EXPECT_EQ(t->per_output, expected);
  EXPECT_EQ(t->bias, (std::vector<float>{7.0f, 5.0f, 9.0f}));

  BoostedModel v = empty_model(2, 3, 1);
  tree::RegTree vt = tree::RegTree::single_leaf(4.0f, 3);
  vt.expand_node(0, tree::SplitRule::numeric(1, 0.0f, true), 0.0f, 1.0f, 0.0f, 3.0f);
  vt.nodes[0].sum_hess = 4.0f;
  // Three values per node in node order: zeros for the root, {4, 8, 12} for the left leaf and {0,
  // 4, -4} for the right. Preparing this one tree yields three tables, one per output, each with
  // its own slot as scalar leaf values. For output 1 the bias is 0.5 x (0.25 x 8 + 0.75 x 4) =
  // 2.5.
  vt.leaf_vectors = {0, 0, 0, 4, 8, 12, 0, 4, -4};
  v.push_tree(vt, 0.5f);
  auto vtab = prepare_tree_shap(v, v.trees(), 3);
  ASSERT_TRUE(vtab);
  ASSERT_EQ(vtab->tables.size(), 3u);
  EXPECT_EQ(vtab->per_output, (std::vector<std::vector<std::size_t>>{{0}, {1}, {2}}));
  EXPECT_EQ(vtab->tables[2].nodes[1].leaf_value, 12.0f);
  EXPECT_EQ(vtab->tables[2].nodes[2].leaf_value, -4.0f);
  // 0.5 x (0.25 x a + 0.75 x b) per output
  EXPECT_EQ(vtab->bias, (std::vector<float>{0.5f, 2.5f, 0.0f}));
}

TEST(ShapTables, NegativeOrNanCoverIsRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float node, left, right;
  };
  // The cases put the bad cover at the root, the left child and the right child in turn. NaN needs
  // its own case because it compares false with everything, so a bare "less than zero" test would
  // let it through.
  for (const Case c : {Case{-1.0f, 1.0f, 1.0f}, Case{2.0f, -0.5f, 1.0f}, Case{2.0f, 1.0f, nan}}) {
    BoostedModel m = empty_model(1, 1, 1);
    // A valid tree comes first, so the refusal must also work for a later tree and must fail the
    // whole request.
    m.push_tree(stump(0, 1.0f, 1.0f, 1.0f, 1.0f, 2.0f), 1.0f);
    m.push_tree(stump(0, 1.0f, c.left, 2.0f, c.right, c.node), 1.0f);
    auto t = prepare_tree_shap(m, m.trees(), 1);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(),
              "model format error: QuadratureTreeSHAP is undefined for trees with negative node cover");
  }
  // A single leaf's cover is not examined.
  BoostedModel m = empty_model(1, 1, 1);
  m.push_tree(tree::RegTree::single_leaf(-3.0f), 1.0f);
  EXPECT_TRUE(prepare_tree_shap(m, m.trees(), 1));
}

}  // namespace
}  // namespace tarnvelde::shap_tables_test
