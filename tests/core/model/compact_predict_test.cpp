/*
 * Checks the predictions of the compact model in two ways. Small models written as (value, bit
 * width) pairs are decoded and their margins compared with numbers worked out by hand. Random
 * BoostedModels are encoded with from_model, and their results must match the source model, or a
 * second walk over the packed bits, in each bit. The same rows go in as dense and CSR matrices,
 * with row counts picked to reach both grouped and leftover rows. The random models come from
 * fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/rows.hpp"
#include "model/compact/compact_model.hpp"
#include "model/model.hpp"
#include "pool/sized.hpp"
#include "support/compact_bits.hpp"
#include "support/matrices.hpp"
#include "support/model_fixtures.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::model::compact {
namespace {

using testing::HandModel;
using testing::error_text;

using ::tarnvelde::testing::kNaN;

using testing::f32_bits;
using testing::stump_model;

CompactModel decoded(const HandModel& s) {
  auto m = CompactModel::decode(s.bytes());
  EXPECT_TRUE(m.has_value()) << error_text(m);
  return std::move(*m);
}

// A failed prediction is reported here and gives an empty vector, so the caller's comparison fails
// as well and the test goes on without reading a missing result.
std::vector<float> margins_of(const CompactModel& m, const data::DMatrix& x) {
  auto r = m.predict_margins(x);
  EXPECT_TRUE(r.has_value()) << error_text(r);
  return r ? r->values : std::vector<float>{};
}

TEST(CompactPredict, StumpOnDenseAndCsrRows) {
  const CompactModel m = decoded(stump_model());
  // Four rows of two columns; the split reads column 1 against 0.5. 0.2 goes left, 0.7 right, a
  // missing value left, and 0.5 itself right because the test is strictly less than. The NaN in
  // column 0 of the last row must not matter.
  const std::vector<float> rows = {9.0f, 0.2f, 9.0f, 0.7f, 9.0f, kNaN, kNaN, 0.5f};
  const std::vector<float> want = {-0.5f, 2.5f, -0.5f, 2.5f};
  EXPECT_EQ(margins_of(m, testing::dense_matrix(rows, 2, kNaN)), want);
  // Here -999 is the missing marker, yet the NaN cells must still count as missing and give the
  // same margins.
  EXPECT_EQ(margins_of(m, testing::dense_matrix(rows, 2, -999.0f)), want);
  EXPECT_EQ(margins_of(m, testing::csr_matrix(rows, 2)), want);
}

TEST(CompactPredict, EveryWalkGivesTheSameLeaves) {
  // The stump as a complete heap, as a preorder tree, and with a declared
  // dictionary maximum too large for the split table; 70 rows make a whole
  // group of rows and a rest.
  HandModel preorder = stump_model();
  preorder.heap_depth_bits = 0;
  preorder.preorder_count_bits = 2;
  // Reads as layout bit 1, the node count less one (2, so 3 nodes), then three nodes of 3 bits: a
  // split whose right child is 2 nodes on, leaf 0 and leaf 1. The leaves end in a zero bit that
  // fills them up to the node width.
  preorder.trees = {{1, 1}, {2, 2}, {0, 1}, {2, 2}, {1, 1}, {0, 1}, {0, 1}, {1, 1}, {1, 1}, {0, 1}};
  HandModel wide = stump_model();
  wide.max_dictionary = 1024;
  // A maximum of 1024 makes the dictionary fields 10 bits wide, here in the feature map and again
  // in the split of the tree below. Both hold 0, as the dictionary still has a single threshold.
  wide.feature_map = {{1, 1}, {2, 2}, {5, 3}, {0, 10}};
  wide.trees = {{0, 1}, {1, 1}, {1, 1}, {0, 10}, {0, 1}, {1, 1}};
  std::vector<float> rows;
  std::vector<float> want;
  for (int r = 0; r < 70; ++r) {
    // Missing in rows 0, 7, 14 and so on, otherwise one of 0, 0.25, 0.5, 0.75 and 1, so the
    // threshold 0.5 itself is among the values. Row 2 has 0.5 and expects 2.5; row 7 is missing
    // and expects -0.5.
    const float x = r % 7 == 0 ? kNaN : static_cast<float>(r % 5) * 0.25f;
    rows.push_back(1.0f);
    rows.push_back(x);
    want.push_back(std::isnan(x) || x < 0.5f ? -0.5f : 2.5f);
  }
  for (const HandModel& s : {stump_model(), preorder, wide}) {
    const CompactModel m = decoded(s);
    EXPECT_EQ(margins_of(m, testing::dense_matrix(rows, 2, kNaN)), want);
    EXPECT_EQ(margins_of(m, testing::csr_matrix(rows, 2)), want);
  }
}

TEST(CompactPredict, DimensionChecks) {
  const CompactModel m = decoded(stump_model());
  EXPECT_EQ(error_text(m.predict_margins(testing::dense_matrix({1, 2, 3}, 3, kNaN))),
            "dimension mismatch: prediction feature count (expected 2, got 3)");

  // A base margin of n_rows values; any other length than n_rows or
  // n_rows x n_outputs is refused.
  const data::DMatrix x = testing::dense_matrix({0, 0, 0, 1}, 2, kNaN);
  auto with_margin = data::DMatrix::set_base_margin(x, std::vector<float>{10.0f, 20.0f});
  ASSERT_TRUE(with_margin.has_value());
  // A base margin takes the place of the base score and is not added to it. The stump's leaves are
  // -1 and 2 with base score 0.5, so the rows give 10 - 1 = 9 and 20 + 2 = 22, not 9.5 and 22.5.
  EXPECT_EQ(margins_of(m, *with_margin), (std::vector<float>{9.0f, 22.0f}));
  // Six values for two rows are accepted by the matrix, which knows nothing of the model's
  // outputs. The refusal has to come from predict_margins, where the model has one output.
  auto bad = data::DMatrix::set_base_margin(x, std::vector<float>{1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(bad.has_value()) << error_text(bad);
  EXPECT_EQ(error_text(m.predict_margins(*bad)),
            "dimension mismatch: prediction base_margin length (expected 2, got 6)");
}

TEST(CompactPredict, CategoriesAndDefaults) {
  // Column 0 categorical: set {0, 7} goes left to leaf 10, else leaf 20.
  // PerSplit mode with default right.
  HandModel s;
  s.n_trees = 1;
  s.used_features = 1;
  s.max_dictionary = 1;
  s.mode = 2;
  s.base_scores = {0.0f};
  s.leaves = {10.0f, 20.0f};
  s.heap_depth_bits = 1;
  s.feature_map = {{3, 2}, {3, 3}, {2, 6}};  // column 0 (0-bit index), Categorical, 8-bit values, 2-bit lengths
  // The set length 2 in two bits, then the categories 0 and 7 in eight bits each, matching the
  // widths declared in the feature map.
  s.dictionaries = {{2, 2}, {0, 8}, {7, 8}};
  s.trees = {{0, 1}, {1, 1}, {1, 1}, {0, 1}, {0, 1}, {1, 1}};  // internal slot: the default bit 0
  const CompactModel m = decoded(s);
  // Values are cut to whole categories first: -3.5 counts as 0 and 7.9 as 7, so both go left to
  // 10. The missing value takes the default side, right. 1 and the huge 5e9 are not in the set and
  // also give 20.
  const std::vector<float> x = {-3.5f, 7.9f, kNaN, 1.0f, 5e9f, 0.0f};
  EXPECT_EQ(margins_of(m, testing::dense_matrix(x, 1, kNaN)),
            (std::vector<float>{10.0f, 10.0f, 20.0f, 20.0f, 20.0f, 10.0f}));
}

TEST(CompactPredict, NoTreesPredictTheBaseScores) {
  HandModel s;
  s.n_features = 3;
  s.objective = "multi:softprob";
  s.num_class = 2;
  s.n_outputs = 2;
  s.base_scores = {0.25f, -1.0f};
  const CompactModel m = decoded(s);
  // Two rows of three columns with two outputs: the base scores repeat once per row, and the
  // feature values have no effect.
  EXPECT_EQ(margins_of(m, testing::dense_matrix({1, 2, 3, 4, 5, 6}, 3, kNaN)),
            (std::vector<float>{0.25f, -1.0f, 0.25f, -1.0f}));
}

TEST(CompactPredict, ShrinkageRescalesBeforeEachRound) {
  // Two single-leaf rounds (leaves 1 and 3): factors 1 and 0.5, intercept 2.
  // Margin: (2 + 1) x 0.5 + 3 = 4.5; the stored weights {0.5, 1} and base
  // score 1 are the record's effective values.
  HandModel s;
  s.n_trees = 2;
  s.leaves = {1.0f, 3.0f};
  s.shrinkage_factors = std::vector<double>{1.0, 0.5};
  s.shrinkage_base_score = std::vector<float>{2.0f};
  // Folding the factors gives the same sum without rescaling: the first tree and the intercept are
  // both halved by the second round, so 2 x 0.5 = 1 is the base score and 1 + 1 x 0.5 + 3 x 1 =
  // 4.5.
  s.tree_weights = std::vector<float>{0.5f, 1.0f};
  s.base_scores = {1.0f};
  // Three bits per tree: heap layout, complete, and the leaf index, which is 0 for the first tree
  // and 1 for the second.
  s.trees = {{0, 1}, {1, 1}, {0, 1}, {0, 1}, {1, 1}, {1, 1}};
  const CompactModel m = decoded(s);
  const data::DMatrix x = testing::dense_matrix({0.0f}, 1, kNaN);
  EXPECT_EQ(margins_of(m, x), (std::vector<float>{4.5f}));
  // A base margin: zeros through the rounds, the base margin added last.
  auto with_margin = data::DMatrix::set_base_margin(x, std::vector<float>{10.0f});
  ASSERT_TRUE(with_margin.has_value());
  // The intercept 2 drops out and the 10 is not rescaled, which gives 13.5. Starting the rounds
  // from 10 would give (10 + 1) x 0.5 + 3 = 8.5.
  EXPECT_EQ(margins_of(m, *with_margin), (std::vector<float>{(1.0f * 0.5f + 3.0f) + 10.0f}));
}

// ---- agreement with BoostedModel, through the encoder ----

struct Case {
  const char* name;
  BoostedModel model;
};

// Builds a model that depends only on its arguments. All random draws come from one generator in a
// fixed order, so adding or moving a draw changes each tree that follows.
BoostedModel random_model(objective::ObjectiveSpec spec, std::uint64_t n_outputs, std::uint64_t npt,
                          std::size_t rounds, bool weights, std::uint64_t seed, double categorical = 0.25) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  BoostedModel m(std::move(spec), 0.0);
  m.n_features = 8;
  m.n_outputs = n_outputs;
  m.num_class = n_outputs > 1 ? n_outputs : 0;
  m.num_parallel_tree = npt;
  // The constructor may leave a base score behind; the list must end up with exactly one entry per
  // output.
  m.base_score.clear();
  for (std::uint64_t o = 0; o < n_outputs; ++o) m.base_score.push_back(static_cast<float>(g.next_f64() - 0.5));
  testing::TreeShape shape;
  shape.depth = 6;
  shape.categorical = categorical;
  std::vector<tree::RegTree> trees;
  std::vector<float> w;
  const std::size_t n_trees = rounds * n_outputs * npt;
  for (std::size_t t = 0; t < n_trees; ++t) {
    // Depths run from 2 to 7, drawn anew for each tree, so that one model mixes small and large
    // trees.
    shape.depth = 2 + static_cast<std::uint32_t>(g.below(6));
    tree::RegTree tree = testing::random_tree(g, shape);
    // A feature is numeric or categorical in one model: columns 6 and 7 are
    // the categorical ones.
    for (tree::Node& n : tree.nodes) {
      if (n.is_leaf()) continue;
      // Numeric splits are folded onto columns 0 to 5 and categorical ones onto 6 and 7: a numeric
      // split on column 7 moves to 1, a categorical one on 5 moves to 7.
      n.split_feature = n.is_categorical ? 6 + n.split_feature % 2 : n.split_feature % 6;
    }
    trees.push_back(std::move(tree));
    // Drawn even when weights is false, so the flag does not shift the generator and a seed gives
    // the same trees either way.
    w.push_back(static_cast<float>(0.25 + g.next_f64()));
  }
  m.set_trees(std::move(trees));
  if (weights) m.tree_weights = std::move(w);
  return m;
}

std::vector<Case> agreement_models() {
  using objective::ObjectiveId;
  using objective::ObjectiveSpec;
  std::vector<Case> out;
  out.push_back({"single output, weights",
                 random_model(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0), 1, 1, 40, true, 1)});
  // Numeric splits only: the walk through the split table (and its vector
  // form on processors that have one).
  out.push_back({"numeric single output",
                 random_model(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), 1, 1, 40, true, 6,
                              0.0)});
  out.push_back({"softprob, two parallel trees",
                 random_model(ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3), 3, 2, 8, true, 2)});
  out.push_back(
      {"softmax", random_model(ObjectiveSpec::multiclass(ObjectiveId::MultiSoftmax, 4), 4, 1, 10, true, 3)});
  {
    BoostedModel m = random_model(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), 1, 1, 30,
                                  false, 4);
    std::vector<double> factors{1.0};
    // Rounds divisible by 3 keep the margin as it is; the others shrink it by 0.71 in round 1 up
    // to 0.99 in round 29.
    for (int r = 1; r < 30; ++r) factors.push_back(r % 3 == 0 ? 1.0 : 0.7 + 0.01 * r);
    Shrinkage record{factors, {0.3f}};
    // The weights and base scores stored beside a shrinkage record must be the ones the record
    // folds to, so those from random_model are replaced.
    const Shrinkage::Folded folded = record.effective_weights(30, 1);
    m.tree_weights = folded.weights;
    m.base_score = folded.intercepts;
    m.shrinkage = record;
    out.push_back({"shrinkage record", std::move(m)});
  }
  return out;
}

// Compares floats by their bytes: 0.0 and -0.0 differ here, and a NaN equals a NaN with the same
// bits, neither of which holds for ==. The empty check keeps memcpy away from a possibly null
// pointer.
std::string bits_of(const std::vector<float>& v) {
  std::string s(v.size() * 4, '\0');
  if (!v.empty()) std::memcpy(s.data(), v.data(), s.size());
  return s;
}

TEST(CompactPredict, EqualsBoostedModelBitForBit) {
  rng::Rng g = rng::Rng::seed_from_u64(99);
  const std::vector<float> all = testing::random_rows(g, 512, 8, 0.15);
  std::size_t layouts[3] = {0, 0, 0};  // preorder, heap, complete heap
  for (Case& c : agreement_models()) {
    ASSERT_TRUE(c.model.validate().has_value()) << c.name << ": " << c.model.validate().error().to_string();
    auto compact = CompactModel::from_model(c.model);
    ASSERT_TRUE(compact.has_value()) << c.name << ": " << error_text(compact);
    for (const CompactTreeEntry& t : compact->trees()) {
      // Counts trees by layout. Without the checks on these counts at the end, agreement could
      // pass while some layout never occurred.
      ++layouts[t.layout == TreeLayout::Preorder ? 0 : (t.complete ? 2 : 1)];
    }
    // 512 rows divide evenly into groups of 16, while 511 leave a rest of 15.
    for (std::size_t n : {511u, 512u}) {
      const std::vector<float> rows(all.begin(), all.begin() + n * 8);
      const data::DMatrix x = testing::dense_matrix(rows, 8, kNaN);
      const data::DMatrix csr = testing::csr_matrix(rows, 8, true);
      auto want_margins = c.model.predict_margins(data::RowSource::of(x), std::nullopt);
      ASSERT_TRUE(want_margins.has_value()) << c.name;
      const PredictionMatrix want_values = c.model.transform_margins(*want_margins);
      // Splitting the rows over threads must not change the order of additions within a row, so 1
      // and 8 threads have to give identical bits.
      for (std::size_t threads : {1u, 8u}) {
        auto got = pool::run_with_nthread(threads, [&]() -> Result<CompactPredictions> {
          return compact->predict_margins(x);
        });
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(got->width, want_margins->width) << c.name;
        EXPECT_EQ(bits_of(got->values), bits_of(want_margins->values)) << c.name << " margins, " << n << " rows, "
                                                                        << threads << " threads";
        auto values = pool::run_with_nthread(threads, [&]() -> Result<CompactPredictions> {
          return compact->predict(x);
        });
        ASSERT_TRUE(values.has_value()) << c.name;
        EXPECT_EQ(values->width, want_values.width) << c.name;
        EXPECT_EQ(bits_of(values->values), bits_of(want_values.values)) << c.name << " values, " << n << " rows, "
                                                                         << threads << " threads";
      }
      auto from_csr = compact->predict_margins(csr);
      ASSERT_TRUE(from_csr.has_value());
      EXPECT_EQ(bits_of(from_csr->values), bits_of(want_margins->values)) << c.name << " CSR";
    }
  }
  // The models walk every layout.
  EXPECT_GT(layouts[0], 0u);
  EXPECT_GT(layouts[1], 0u);
  EXPECT_GT(layouts[2], 0u);
}

TEST(CompactPredict, BaseMarginsAgreeWithBoostedModel) {
  rng::Rng g = rng::Rng::seed_from_u64(5);
  const std::vector<float> rows = testing::random_rows(g, 40, 8, 0.1);
  for (Case& c : agreement_models()) {
    auto compact = CompactModel::from_model(c.model);
    ASSERT_TRUE(compact.has_value()) << c.name << ": " << error_text(compact);
    const std::size_t k = c.model.n_outputs;
    // One margin per row is shared by the outputs, k per row gives each output its own. For
    // single-output models both are 1 and the loop repeats with fresh margins.
    for (std::size_t per_row : {std::size_t{1}, k}) {
      std::vector<float> margin(40 * per_row);
      for (float& v : margin) v = static_cast<float>(g.next_f64() * 4 - 2);
      auto x = data::DMatrix::set_base_margin(testing::dense_matrix(rows, 8, kNaN), margin);
      ASSERT_TRUE(x.has_value());
      auto want = c.model.predict_margins(data::RowSource::of(*x), std::nullopt);
      auto got = compact->predict_margins(*x);
      ASSERT_TRUE(want.has_value() && got.has_value()) << c.name;
      EXPECT_EQ(bits_of(got->values), bits_of(want->values)) << c.name << " base margin of " << per_row;
    }
  }
}

// ---- the unpacked forest against the packed walk ----

// Margins by the packed walk alone, from the start margins predict_margins
// uses without a base margin.
std::vector<float> packed_margins(const CompactModel& m, const data::DMatrix& x) {
  const std::size_t n = x.n_rows();
  const std::size_t k = m.num_outputs();
  // With a shrinkage record the walk starts from the record's own intercept, since the rounds
  // rescale the running margin. The folded base scores already contain those factors and would
  // apply them twice.
  const std::span<const float> start =
      m.metadata().shrinkage ? std::span<const float>(m.metadata().shrinkage->base_score) : m.base_scores();
  std::vector<float> out(n * k);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = start[i % k];
  // Adds the trees onto what out already holds, so the start margins must be filled in first.
  m.predict_block(0, n, out, data::RowSource::of(x));
  return out;
}

// Values at the edges of the split rules: signed zeros, subnormals, the
// largest finite values, category saturation (matrices hold no infinities).
constexpr float kEdgeValues[] = {kNaN,
                                 -std::numeric_limits<float>::max(),
                                 -1e30f,
                                 -4.0f,
                                 -0.5f,
                                 -std::numeric_limits<float>::denorm_min(),
                                 -0.0f,
                                 0.0f,
                                 std::numeric_limits<float>::denorm_min(),
                                 0.5f,
                                 3.9f,
                                 4.0f,
                                 5.0f,
                                 1e30f,
                                 std::numeric_limits<float>::max(),
                                 4294967040.0f,
                                 5e9f};

TEST(CompactPredict, UnpackedForestEqualsPackedWalk) {
  // The agreement models, and one whose numeric thresholds sit on the same
  // edges as the row values.
  std::vector<Case> cases = agreement_models();
  {
    BoostedModel m = random_model(objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::SquaredError, 1.0),
                                  1, 1, 40, true, 8);
    const float edges[] = {-0.0f, 0.0f, std::numeric_limits<float>::denorm_min(),
                           -std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                           -std::numeric_limits<float>::max(), 1e30f, -4.0f, 4.0f};
    std::size_t i = 0;
    for (tree::RegTree& t : m.trees_mut()) {
      for (tree::Node& n : t.nodes) {
        // The counter moves only on numeric splits, and every second one gets an edge threshold.
        // Count 2 takes edges[1], count 4 edges[2], and count 18 wraps round to edges[0].
        if (!n.is_leaf() && !n.is_categorical && ++i % 2 == 0) n.split_cond = edges[i / 2 % std::size(edges)];
      }
    }
    cases.push_back({"edge thresholds", std::move(m)});
  }
  rng::Rng g = rng::Rng::seed_from_u64(17);
  std::vector<float> all(300 * 8);
  // About a third of the cells are ordinary grid values; the rest are edge values, including
  // missing ones.
  for (float& v : all) v = g.below(3) == 0 ? testing::grid_value(g) : kEdgeValues[g.below(std::size(kEdgeValues))];
  for (Case& c : cases) {
    auto compact = CompactModel::from_model(c.model);
    ASSERT_TRUE(compact.has_value()) << c.name << ": " << error_text(compact);
    // If the forest had not been unpacked, both sides below would walk the packed bits and their
    // agreement would prove nothing.
    EXPECT_NE(compact->unpacked_forest(), nullptr) << c.name;
    // Below 16 rows one row at a time; else 16-row groups and a tail.
    for (std::size_t n : {13u, 300u}) {
      const std::vector<float> rows(all.begin(), all.begin() + n * 8);
      for (const data::DMatrix& x : {testing::dense_matrix(rows, 8, kNaN), testing::dense_matrix(rows, 8, -999.0f),
                                     testing::csr_matrix(rows, 8, true)}) {
        EXPECT_EQ(bits_of(margins_of(*compact, x)), bits_of(packed_margins(*compact, x))) << c.name << ", " << n
                                                                                          << " rows";
      }
    }
  }
}

TEST(CompactPredict, ModelsTheUnpackingRefusesWalkThePackedBits) {
  // A preorder tree of 41 nodes whose splits 0..38 (x0 < 0.5) go to i + 1 and
  // i + 2: the paths into the last nodes are too many to unpack. Left all the
  // way reaches leaf 39 (value 1), right all the way leaf 40 (value 2).
  HandModel dag;
  dag.n_trees = 1;
  dag.used_features = 1;
  dag.max_dictionary = 1;
  dag.leaves = {1.0f, 2.0f};
  dag.preorder_count_bits = 6;
  dag.feature_map = {{2, 2}, {5, 3}};
  dag.dictionaries = {{f32_bits(0.5f), 32}};
  dag.trees = {{1, 1}, {40, 6}};
  // The lowest of the 7 bits marks a leaf, and the six above it hold the right offset or the leaf
  // index. Paths to a node add up like Fibonacci numbers, so leaf 39 alone is reached by
  // 102,334,155 of them.
  for (int i = 0; i < 39; ++i) dag.trees.push_back({0b100, 7});  // split, right offset 2
  dag.trees.push_back({0b001, 7});                              // leaf 0
  dag.trees.push_back({0b011, 7});                              // leaf 1

  // A complete heap tree of depth 24 on one threshold: its splits take no
  // bits, so its 2^25 - 1 nodes far outnumber the bits it is stored in. All
  // leaf slots hold leaf 0 but the last, leaf 1.
  HandModel deep = dag;
  deep.preorder_count_bits = 0;
  deep.heap_depth_bits = 5;
  deep.trees = {{0, 1}, {24, 5}, {1, 1}};
  // One bit per leaf slot, 2^24 in all: 524,287 words of 32 zeros, then 31 zeros and the final 1.
  for (int i = 0; i < (1 << 24) / 32 - 1; ++i) deep.trees.push_back({0, 32});
  deep.trees.push_back({0, 31});
  deep.trees.push_back({1, 1});

  for (const HandModel* s : {&dag, &deep}) {
    const CompactModel m = decoded(*s);
    // A refused unpacking is not an error: the model still decodes and must predict through the
    // packed bits.
    EXPECT_EQ(m.unpacked_forest(), nullptr);
    std::vector<float> rows;
    std::vector<float> want;
    for (int r = 0; r < 70; ++r) {
      const float x = r % 5 == 0 ? kNaN : (r % 2 ? 0.2f : 0.7f);
      rows.push_back(x);
      // Every split has the same test, so a row goes left all the way or right all the way. Leaves
      // 1 and 2 plus the base score 0.5 give 1.5 and 2.5; a NaN fails x > 0.5 and so expects the
      // left result.
      want.push_back(x > 0.5f ? 2.5f : 1.5f);
    }
    EXPECT_EQ(margins_of(m, testing::dense_matrix(rows, 1, kNaN)), want);
    EXPECT_EQ(margins_of(m, testing::csr_matrix(rows, 1)), want);
  }
}

}  // namespace
}  // namespace tarnvelde::model::compact
