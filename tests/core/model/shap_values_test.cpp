// SHAP contributions and interactions against exact Shapley values, the
// margins, each other, and the group/row paths; linear boosters, deep
// trees, request errors and an output too large to allocate.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <bit>
#include <new>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "model/shap/predict.hpp"
#include "rng/rng.hpp"
#include "support/matrices.hpp"
#include "support/model_fixtures.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::shap_values_test {
namespace {

using model::BoostedModel;
using model::IterationRange;
using model::shap::predict_contributions;
using model::shap::predict_interactions;
using testing::TreeShape;

using ::tarnvelde::testing::kNaN;

// Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 count as different, while
// two NaNs with the same bits count as equal. A failed ASSERT leaves only this helper, not the
// calling test.
void expect_same_bits(std::span<const float> a, std::span<const float> b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << i;
}

// The same seed gives the same model, with base scores -0.125, 0.125, 0.375 and so on per output
// and tree weights cycling through 1, 0.5 and 0.25. Covers are drawn for each node on its own and
// are at least 1, so a parent's cover need not be the sum of its children's and the two fractions
// of a split need not add up to 1.
BoostedModel forest(std::uint64_t seed, std::size_t n_trees, TreeShape shape, std::size_t k = 1,
                    std::size_t npt = 1) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  BoostedModel m(objective::ObjectiveSpec::stored("test"), 0.0);
  m.n_features = shape.n_features;
  m.n_outputs = k;
  m.num_parallel_tree = npt;
  for (std::size_t j = 0; j < k; ++j) m.base_score.push_back(0.25f * static_cast<float>(j) - 0.125f);
  const float cycle[] = {1.0f, 0.5f, 0.25f};
  for (std::size_t t = 0; t < n_trees; ++t) {
    tree::RegTree tr = testing::random_tree(g, shape);
    // Uneven covers, so that fractions differ from 0.5.
    for (auto& nd : tr.nodes) nd.sum_hess = static_cast<float>(1 + g.below(9));
    m.push_tree(std::move(tr), cycle[t % 3]);
  }
  return m;
}

// The path-dependent expectation of a tree's output when only the features
// in `mask` are known (others averaged by cover), in f64.
double expectation(const tree::RegTree& t, std::size_t node, std::span<const float> row, unsigned mask, long slot) {
  const tree::Node& nd = t.nodes[node];
  // A negative slot reads the scalar leaf value; any other slot picks one entry of the node's leaf
  // vector.
  if (nd.is_leaf()) return slot < 0 ? nd.leaf_value : t.leaf_vectors[node * t.size_leaf_vector + slot];
  const auto l = static_cast<std::size_t>(nd.left);
  const auto r = static_cast<std::size_t>(nd.right);
  // The mask holds one bit per feature, so split features must stay below the bit width of
  // unsigned. A known feature follows one branch; an unknown one is averaged over both.
  if (mask & (1u << nd.split_feature)) {
    const float x = row[nd.split_feature];
    // NaN is handed over as an absent value, so the split's default direction decides the branch.
    const bool left = tree::Node::goes_left(t.categories, nd, std::isnan(x) ? std::nullopt : std::optional<float>(x));
    return expectation(t, left ? l : r, row, mask, slot);
  }
  const double c = nd.sum_hess;
  // The ratio is rounded to f32 before the floor of 1e-12 is applied, and zero cover gives one
  // half to each side. These are the rules the SHAP tables follow; a different rounding or floor
  // here would make the reference values describe another game.
  const double fl = c == 0 ? 0.5 : std::max(1e-12, double(float(t.nodes[l].sum_hess / nd.sum_hess)));
  const double fr = c == 0 ? 0.5 : std::max(1e-12, double(float(t.nodes[r].sum_hess / nd.sum_hess)));
  // The two fractions are used as they are, not normalised, even when they do not add up to 1.
  return fl * expectation(t, l, row, mask, slot) + fr * expectation(t, r, row, mask, slot);
}

// Exact Shapley values of output `o` of a scalar-leaf model for one row.
std::vector<double> exact_shapley(const BoostedModel& m, std::span<const float> row, std::size_t o) {
  const std::size_t f = m.n_features;
  std::vector<double> phi(f, 0.0);
  std::vector<double> fact(f + 1, 1.0);
  // The table runs up to f!, the divisor of the Shapley weight.
  for (std::size_t i = 1; i <= f; ++i) fact[i] = fact[i - 1] * double(i);
  for (std::size_t h = 0; h < m.trees().size(); ++h) {
    if (m.output_of_tree(h) != o) continue;
    const double w = m.tree_weight(h);
    // For each feature the loop visits all 2^f subsets and walks the tree twice for each subset
    // without that feature. The cost doubles with every added feature, so this reference is meant
    // for small f, such as the 6 used below.
    for (std::size_t i = 0; i < f; ++i)
      for (unsigned s = 0; s < (1u << f); ++s) {
        if (s & (1u << i)) continue;
        const std::size_t size = std::popcount(s);
        // This is the weight |S|! (f - |S| - 1)! / f!. With f = 6 and two known features it is 2 x
        // 6 / 720 = 1/60.
        const double coef = fact[size] * fact[f - size - 1] / fact[f];
        // The gain from also knowing feature i, scaled by the tree's weight. Slot -1 reads scalar
        // leaves, so models with leaf vectors cannot be checked this way.
        phi[i] += w * coef * (expectation(m.trees()[h], 0, row, s | (1u << i), -1) - expectation(m.trees()[h], 0, row, s, -1));
      }
  }
  return phi;
}

TEST(ShapContributions, MatchExactShapleyValues) {
  // Numeric and categorical splits (right child first), NaN rows following
  // default_left, category conversions of -3.5 and 5e9.
  const TreeShape shape{.depth = 5, .n_features = 6, .expand = 0.7, .categorical = 0.3};
  const BoostedModel m = forest(3, 12, shape, 2, 2);
  rng::Rng g = rng::Rng::seed_from_u64(7);
  std::vector<float> rows = testing::random_rows(g, 11, 6, 0.2);
  // These overwrite features 0 and 1 of the first row. One value is negative with a fraction and
  // the other exceeds the unsigned 32-bit range, so neither is an ordinary category number.
  rows[0] = -3.5f;
  rows[1] = 5e9f;
  const auto d = testing::dense_matrix(rows, 6, kNaN);
  auto c = predict_contributions(m, d, std::nullopt);
  ASSERT_TRUE(c) << testing::error_text(c);
  // The last axis has 7 entries: one for each of the 6 features and then the bias.
  EXPECT_EQ(c->shape, (std::vector<std::size_t>{11, 2, 7}));
  for (std::size_t r = 0; r < 11; ++r)
    for (std::size_t o = 0; o < 2; ++o) {
      // The reference covers the features only, so the bias at index 6 is not compared in this
      // test.
      const auto phi = exact_shapley(m, std::span<const float>(rows).subspan(r * 6, 6), o);
      for (std::size_t f = 0; f < 6; ++f)
        EXPECT_NEAR(c->values[(r * 2 + o) * 7 + f], phi[f], 1e-5) << r << " " << o << " " << f;
    }
}

TEST(ShapContributions, AddUpToTheMarginAcrossStorages) {
  struct Case {
    TreeShape shape;
    std::size_t k, npt;
  };
  const Case cases[] = {
      {{.depth = 8, .n_features = 8, .categorical = 0.2}, 1, 1},
      {{.depth = 6, .n_features = 5}, 3, 1},
      {{.depth = 5, .n_features = 6, .vector_size = 3}, 3, 2},
  };
  // The cases cover one output, several outputs with scalar leaves, and leaf vectors with two
  // parallel trees. The exact reference above cannot handle the last kind, so the sum against the
  // margin is what checks it.
  for (const Case& cs : cases) {
    const BoostedModel m = forest(11, 30, cs.shape, cs.k, cs.npt);
    rng::Rng g = rng::Rng::seed_from_u64(5);
    const std::size_t f = cs.shape.n_features;
    const std::vector<float> rows = testing::random_rows(g, 37, f, 0.15);
    const auto dense = testing::dense_matrix(rows, f, kNaN);
    auto c = predict_contributions(m, dense, std::nullopt);
    ASSERT_TRUE(c) << testing::error_text(c);
    auto margins = m.predict_margins(data::RowSource::of(dense), std::nullopt);
    ASSERT_TRUE(margins);
    for (std::size_t r = 0; r < 37; ++r)
      for (std::size_t o = 0; o < cs.k; ++o) {
        double sum = 0.0;
        // The loop includes j = f, the bias. Without it the sum would miss the margin by the base
        // score and the trees' expected values.
        for (std::size_t j = 0; j <= f; ++j) sum += c->values[(r * cs.k + o) * (f + 1) + j];
        EXPECT_NEAR(sum, margins->values[r * cs.k + o], 2e-5) << r << " " << o;
      }
    // Other storages and markers give the same bits.
    for (const auto& other : {testing::dense_matrix(rows, f, -999.0f), testing::csr_matrix(rows, f)}) {
      auto c2 = predict_contributions(m, other, std::nullopt);
      ASSERT_TRUE(c2);
      // Exact bits are required here, since the way a matrix stores its values and marks missing
      // ones should not alter any arithmetic.
      expect_same_bits(c2->values, c->values);
    }
  }
}

TEST(ShapContributions, GroupPathEqualsRowPathBitwise) {
  const BoostedModel m = forest(21, 25, TreeShape{.depth = 7, .n_features = 9, .categorical = 0.2}, 2);
  rng::Rng g = rng::Rng::seed_from_u64(9);
  const std::vector<float> rows = testing::random_rows(g, 9, 9, 0.2);
  auto all = predict_contributions(m, testing::dense_matrix(rows, 9, kNaN), std::nullopt);
  ASSERT_TRUE(all);
  // Values per row: 2 outputs times 9 features plus the bias. Row r therefore starts at r * 20 in
  // the joint result.
  const std::size_t w = 2 * 10;
  for (std::size_t r = 0; r < 9; ++r) {
    // Each row is predicted again in a matrix of its own, so a result that depended on
    // neighbouring rows or on the position in a batch would show up as differing bits.
    std::vector<float> one(rows.begin() + r * 9, rows.begin() + (r + 1) * 9);
    auto single = predict_contributions(m, testing::dense_matrix(one, 9, kNaN), std::nullopt);
    ASSERT_TRUE(single);
    expect_same_bits(single->values, std::span<const float>(all->values).subspan(r * w, w));
  }
}

TEST(ShapInteractions, SymmetricAndConsistentWithContributions) {
  const BoostedModel m = forest(31, 20, TreeShape{.depth = 6, .n_features = 5, .categorical = 0.2}, 3);
  rng::Rng g = rng::Rng::seed_from_u64(4);
  const std::vector<float> rows = testing::random_rows(g, 6, 5, 0.2);
  const auto d = testing::csr_matrix(rows, 5);
  auto in = predict_interactions(m, d, std::nullopt);
  auto c = predict_contributions(m, d, std::nullopt);
  ASSERT_TRUE(in) << testing::error_text(in);
  ASSERT_TRUE(c);
  EXPECT_EQ(in->shape, (std::vector<std::size_t>{6, 3, 6, 6}));
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t o = 0; o < 3; ++o) {
      // Each row and output owns a 6 x 6 block of interactions and a run of 6 contributions, both
      // with the bias at index 5.
      const float* phi = in->values.data() + (r * 3 + o) * 36;
      const float* con = c->values.data() + (r * 3 + o) * 6;
      for (std::size_t i = 0; i < 6; ++i) {
        double row_sum = 0.0;
        for (std::size_t j = 0; j < 6; ++j) {
          EXPECT_EQ(std::bit_cast<std::uint32_t>(phi[i * 6 + j]), std::bit_cast<std::uint32_t>(phi[j * 6 + i]));
          // The bias does not interact with features: its row and column are zero except for the
          // corner.
          if ((i == 5 || j == 5) && i != j) EXPECT_EQ(phi[i * 6 + j], 0.0f);
          row_sum += phi[i * 6 + j];
        }
        // Summing a feature's row, diagonal included, gives back its contribution. The tolerance
        // allows for f32 rounding across the cells.
        EXPECT_NEAR(row_sum, con[i], 2e-5) << r << " " << o << " " << i;
      }
      // Index 35 is cell (5, 5), the corner that holds the bias. It must match exactly, not just
      // within a tolerance.
      EXPECT_EQ(phi[35], con[5]);
    }
}

TEST(ShapInteractions, StumpsHaveNoOffDiagonalTerms) {
  // At depth 1 a tree splits on at most one feature, so no pair of features can interact and each
  // contribution lies wholly on the diagonal.
  const BoostedModel m = forest(41, 10, TreeShape{.depth = 1, .n_features = 4});
  rng::Rng g = rng::Rng::seed_from_u64(4);
  const std::vector<float> rows = testing::random_rows(g, 3, 4, 0.2);
  const auto d = testing::dense_matrix(rows, 4, kNaN);
  auto in = predict_interactions(m, d, std::nullopt);
  auto c = predict_contributions(m, d, std::nullopt);
  ASSERT_TRUE(in && c);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t i = 0; i < 5; ++i)
      for (std::size_t j = 0; j < 5; ++j) {
        // A model with one output has no output axis, so each row owns a 5 x 5 block here and 5
        // contributions below.
        const float v = in->values[r * 25 + i * 5 + j];
        if (i != j) EXPECT_EQ(v, 0.0f);
        else EXPECT_NEAR(v, c->values[r * 5 + i], 1e-6);  // weight per edge vs per tree
      }
}

TEST(ShapLinear, WeightTimesValueOnTheDiagonal) {
  BoostedModel m(objective::ObjectiveSpec::stored("test"), 0.0);
  m.n_features = 3;
  m.n_outputs = 2;
  m.base_score = {0.5f, -1.0f};
  // The weights are grouped by feature with one entry per output, so feature j and output o meet
  // at j * 2 + o. The second list holds one bias per output, which is added to the base score.
  m.linear = model::LinearModel{{1.0f, 2.0f, -3.0f, 0.5f, 4.0f, 0.25f}, {0.125f, 10.0f}};
  const auto d = testing::csr_matrix({2.0f, kNaN, 1.0f, kNaN, 4.0f, kNaN}, 3);
  auto c = predict_contributions(m, d, std::nullopt);
  ASSERT_TRUE(c) << testing::error_text(c);
  // Row 0 is {2, missing, 1}. Output 0 gets 1 x 2 = 2, 0 for the missing value, 4 x 1 = 4 and the
  // bias 0.5 + 0.125 = 0.625. Output 1 gets 2 x 2 = 4, 0, 0.25 and -1 + 10 = 9. In row 1 only
  // feature 1 is present, with value 4, giving -3 x 4 = -12 and 0.5 x 4 = 2.
  const std::vector<float> expected{2.0f, 0.0f, 4.0f, 0.625f, 4.0f, 0.0f, 0.25f, 9.0f,
                                    0.0f, -12.0f, 0.0f, 0.625f, 0.0f, 2.0f, 0.0f, 9.0f};
  EXPECT_EQ(c->values, expected);
  auto in = predict_interactions(m, d, std::nullopt);
  ASSERT_TRUE(in);
  // A linear model has no feature pairs, so each block is diagonal and repeats the contributions.
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t o = 0; o < 2; ++o)
      for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j)
          EXPECT_EQ(in->values[((r * 2 + o) * 4 + i) * 4 + j], i == j ? expected[(r * 2 + o) * 4 + i] : 0.0f);
}

// A chain `depth` splits deep along the left spine.
BoostedModel chain(int depth) {
  BoostedModel m(objective::ObjectiveSpec::stored("test"), 0.0);
  m.n_features = 2;
  m.base_score = {0.0f};
  tree::RegTree t = tree::RegTree::single_leaf(1.0f);
  std::size_t node = 0;
  for (int i = 0; i < depth; ++i) {
    // Features 0 and 1 alternate, so however deep the chain is, a path holds just two distinct
    // features. Thresholds fall by one per level and stay far above the values used below, so
    // those rows go left at each split. The left child has all the cover and the right child none.
    const auto [l, r] = t.expand_node(node, tree::SplitRule::numeric(i % 2, 1e6f - float(i), true), 0.0f, 1.0f, 1.0f, 0.0f);
    t.nodes[node].sum_hess = 1.0f;
    node = l;
  }
  // The bottom of the chain gets its value only now, because the loop gives each new left child 0.
  // Rows that go left all the way reach this 2.
  t.nodes[node].leaf_value = 2.0f;
  m.push_tree(std::move(t), 1.0f);
  return m;
}

TEST(ShapDeepTrees, ExplicitStackHandlesAVeryDeepChain) {
  // A recursive walk of such a tree would exhaust a worker's stack.
  const BoostedModel m = chain(200000);
  const auto d = testing::dense_matrix({0.0f, 0.0f, kNaN, 5.0f}, 2, kNaN);
  auto c = predict_contributions(m, d, std::nullopt);
  ASSERT_TRUE(c) << testing::error_text(c);
  auto margins = m.predict_margins(data::RowSource::of(d), std::nullopt);
  // Each row has three values, two features and the bias, and together they must equal the margin.
  for (std::size_t r = 0; r < 2; ++r)
    EXPECT_NEAR(c->values[r * 3] + c->values[r * 3 + 1] + c->values[r * 3 + 2], margins->values[r], 1e-5);
  // Crediting an edge costs one step per distinct path feature, not one per
  // edge above it, so interactions of the same chain stay linear too.
  const auto d2 = testing::dense_matrix({kNaN, 5.0f}, 2, kNaN);
  auto c2 = predict_contributions(m, d2, std::nullopt);
  auto in = predict_interactions(m, d2, std::nullopt);
  ASSERT_TRUE(in && c2) << testing::error_text(in);
  // Index 8 is the corner of the 3 x 3 block, the bias cell.
  EXPECT_EQ(in->values[8], c2->values[2]);
  // The first row of the block, bias column included, sums to the contribution of feature 0.
  EXPECT_NEAR(in->values[0] + in->values[1] + in->values[2], c2->values[0], 1e-5);
}

TEST(ShapRequests, ErrorsAndShapes) {
  BoostedModel m = forest(51, 6, TreeShape{.depth = 3, .n_features = 4});
  const auto d = testing::dense_matrix(std::vector<float>(8, 0.5f), 4, kNaN);
  auto c = predict_contributions(m, d, std::nullopt);
  ASSERT_TRUE(c);
  // The output axis is left out for a model with one output, so the shape is rows by features plus
  // one. Models with several outputs keep it, as in the tests above.
  EXPECT_EQ(c->shape, (std::vector<std::size_t>{2, 5}));
  auto in = predict_interactions(m, d, std::nullopt);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->shape, (std::vector<std::size_t>{2, 5, 5}));
  // The range covers rounds that exist, but its start at 1 is enough to have it refused.
  auto shifted = predict_contributions(m, d, IterationRange::rounds(1, 3));
  ASSERT_FALSE(shifted);
  EXPECT_EQ(shifted.error().to_string(),
            "invalid parameter `iterations`: contribution prediction supports only ranges starting at iteration 0; "
            "slice the model instead");
  auto wide = predict_interactions(m, testing::dense_matrix(std::vector<float>(5, 0.5f), 5, kNaN), std::nullopt);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().to_string(), "dimension mismatch: prediction feature count (expected 4, got 5)");
  // A prefix of rounds explains the prefix model.
  auto prefix = predict_contributions(m, d, IterationRange::rounds(0, 2));
  auto sliced = m.slice(0, 2, 1);
  ASSERT_TRUE(prefix && sliced);
  // Restricting the rounds in the request and slicing the model first must give the same bits,
  // bias included.
  expect_same_bits(prefix->values, predict_contributions(*sliced, d, std::nullopt)->values);
  BoostedModel lin = forest(52, 2, TreeShape{.depth = 2, .n_features = 4, .linear = true});
  auto refused = predict_contributions(lin, d, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "incompatible model for `linear_tree`: SHAP contributions and interactions are not defined for models "
            "with linear leaves");
}

TEST(ShapRequests, OutputTooLargeIsAnAllocationFailure) {
  // 2^22 rows x 5001^2 cells of f32 is about 4e14 bytes.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts on impossible allocations instead of throwing";
#endif
  BoostedModel m(objective::ObjectiveSpec::stored("test"), 0.0);
  m.n_features = 5000;
  m.base_score = {0.0f};
  tree::RegTree t = tree::RegTree::single_leaf(2.0f);
  t.expand_node(0, tree::SplitRule::numeric(4999, 0.0f, true), -1.0f, 1.0f, 1.0f, 1.0f);
  m.push_tree(std::move(t), 1.0f);
  // The row count is chosen so that the output cannot be allocated while the input stays small:
  // all row offsets are zero, so no row stores an entry and the offsets take about 32 MiB.
  const std::size_t n = std::size_t{1} << 22;
  auto d = data::DMatrix::from_csr(std::vector<std::uint64_t>(n + 1, 0), {}, {}, 5000);
  ASSERT_TRUE(d) << testing::error_text(d);
  // Exhausted memory surfaces as std::bad_alloc, unlike the request errors above, which come back
  // in the result object.
  EXPECT_THROW((void)predict_interactions(m, *d, std::nullopt), std::bad_alloc);
}

}  // namespace
}  // namespace tarnvelde::shap_values_test
