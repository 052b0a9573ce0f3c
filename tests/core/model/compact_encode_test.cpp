/*
 * Checks the conversion of a BoostedModel into the compact form: the choice of threshold types,
 * the shared threshold and leaf tables, the layout picked per tree, the cut at best_iteration, the
 * metadata and the refusals. Small builders make trees and models, `encoded` gives the bytes and
 * `decoded` the CompactModel, and the tests compare these with hand-computed values, with each
 * other or with the source model's predictions. Floats are mostly compared by bit pattern, because
 * the encoding must be lossless down to the sign of zero. The last test checks that the size
 * report agrees with what the encoder and the native format really produce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "data/rows.hpp"
#include "model/compact/compact_model.hpp"
#include "model/compact/encode_layout.hpp"
#include "model/compact/encode_values.hpp"
#include "model/compact/size_report.hpp"
#include "model/format.hpp"
#include "model/model_fixtures.hpp"
#include "support/matrices.hpp"
#include "support/model_fixtures.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::model::compact {
namespace {

using testing::error_text;
using Bytes = std::vector<std::uint8_t>;

using ::tarnvelde::testing::kNaN;

// Tells 0.0 from -0.0, which compare equal as floats.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// A squared-error model of `n_features` features and one output holding `trees`.
BoostedModel model_of(std::vector<tree::RegTree> trees, std::uint64_t n_features = 4) {
  // The second constructor argument is max_delta_step, here at its default of 0. The base score
  // 0.25 is looked up again in the raw stream by ModelWithoutTreesHasTheEmptyHeader.
  BoostedModel m(testing::squared_error(), 0.0);
  m.n_features = n_features;
  m.base_score = {0.25f};
  m.set_trees(std::move(trees));
  return m;
}

// A stump splitting `feature` at `threshold` with leaves -1 and 1.
tree::RegTree numeric_stump(std::uint32_t feature, float threshold, bool default_left = true) {
  // The root's own value 2.0 disappears when the node is split, so a stump adds two values to the
  // leaf table. Node 1 is the left child and node 2 the right one; several tests overwrite their
  // leaf values through these indices.
  tree::RegTree t = tree::RegTree::single_leaf(2.0f);
  t.expand_node(0, tree::SplitRule::numeric(feature, threshold, default_left), -1.0f, 1.0f, 1.0f, 1.0f);
  return t;
}

// The categorical counterpart of numeric_stump. The left set may be unsorted and contain repeats,
// which CategorySetsAreNormalisedAndShared relies on.
tree::RegTree category_stump(std::uint32_t feature, std::vector<std::uint32_t> left) {
  tree::RegTree t = tree::RegTree::single_leaf(2.0f);
  t.expand_node(0, tree::SplitRule::categorical(feature, std::move(left), true), -1.0f, 1.0f, 1.0f, 1.0f);
  return t;
}

// A tree whose leaves hang off a left spine of `depth` splits; the deepest
// leaf is at `depth`, every right child is a leaf.
tree::RegTree spine(std::uint32_t depth) {
  // Gives depth splits, depth + 1 leaves and 2 * depth + 1 nodes. Split d uses feature d % 3 and
  // threshold d, so spine(3) has the thresholds 0, 1 and 2 on features 0, 1 and 2. The right
  // leaves hold -0.5 and the deepest one 0.5; a depth of 0 leaves the single leaf 1.0.
  tree::RegTree t = tree::RegTree::single_leaf(1.0f);
  std::size_t node = 0;
  for (std::uint32_t d = 0; d < depth; ++d) {
    const auto [l, r] =
        t.expand_node(node, tree::SplitRule::numeric(d % 3, static_cast<float>(d), true), 0.5f, 1.0f, -0.5f, 1.0f);
    (void)r;
    // Growing continues in the left child, whose value 0.5 is replaced by the next split, so 0.5
    // remains in the last left leaf alone.
    node = l;
  }
  return t;
}

// Goes through from_model and not through decode. EncodingIsStableAndDecodesToItsOwnBytes ties the
// two routes together.
CompactModel decoded(const BoostedModel& m) {
  auto c = CompactModel::from_model(m);
  EXPECT_TRUE(c) << error_text(c);
  return std::move(*c);
}

// ASSERT macros need a void function, so a failed encode is recorded with EXPECT and the caller
// gets an empty vector.
Bytes encoded(const BoostedModel& m) {
  auto b = CompactModel::encode(m);
  EXPECT_TRUE(b) << error_text(b);
  return b ? std::move(*b) : Bytes{};
}

// The metadata block starts right after the byte header, and its first four bytes are the number
// of sections. memcpy is used because that position need not be aligned for a 32-bit read. The
// input must hold at least kByteHeaderSize + 4 bytes.
std::uint32_t section_count(const Bytes& b) {
  std::uint32_t n = 0;
  std::memcpy(&n, b.data() + kByteHeaderSize, 4);
  return n;
}

// ---- numeric types ----

TEST(CompactEncoder, NumericTypeIsTheNarrowestExactOne) {
  // Width code c stands for 1 << c bits. 200 fits 8 bits, code 3, while -200 needs 9 bits in two's
  // complement and so takes 16, code 4. One non-integral threshold, which includes -0.0, turns the
  // whole dictionary into Float.
  struct Case {
    std::vector<float> thresholds;
    NumericType type;
    std::uint32_t width_code;
  };
  // Half of this value is below what binary16 can represent, so the row using it must fall back to
  // 32 bits.
  const float tiny = std::ldexp(1.0f, -24);  // the smallest binary16 subnormal
  const Case cases[] = {
      {{0.0f, 1.0f}, NumericType::Unsigned, 0},
      {{-1.0f, 0.0f}, NumericType::Signed, 0},
      {{3.0f, 200.0f}, NumericType::Unsigned, 3},
      {{-200.0f, 3.0f}, NumericType::Signed, 4},
      {{0.5f, 2.25f}, NumericType::Float, 4},
      {{-0.0f, 1.0f}, NumericType::Float, 4},
      {{0.1f}, NumericType::Float, 5},
      {{65535.0f}, NumericType::Unsigned, 4},
      {{65536.0f}, NumericType::Unsigned, 5},  // integral, too wide for binary16
      {{-32768.0f, 32767.0f}, NumericType::Signed, 4},
      {{4294967296.0f}, NumericType::Float, 5},  // 2^32: integral but no 32-bit integer
      {{tiny, 3.0f * tiny, 65504.0f}, NumericType::Float, 4},
      {{tiny * 0.5f}, NumericType::Float, 5},
      {{std::ldexp(1.0f, -130)}, NumericType::Float, 5},  // an f32 subnormal
  };
  for (const Case& c : cases) {
    const detail::NumericChoice got = detail::choose_numeric_type(c.thresholds);
    EXPECT_EQ(got.type, c.type) << c.thresholds[0];
    EXPECT_EQ(got.width_code, c.width_code) << c.thresholds[0];
    // Choosing the 16-bit float is valid if it loses nothing, so each threshold is converted there
    // and back and compared by bits.
    if (got.type == NumericType::Float && got.width_code == 4) {
      for (float t : c.thresholds) {
        EXPECT_EQ(bits(detail::binary16_value(detail::binary16_bits(t))), bits(t)) << t;
      }
    }
  }
}

// -0.0 fails because the integer 0 converts back to +0.0, whose sign bit differs. -2^63 passes, as
// it is the smallest 64-bit integer.
TEST(CompactEncoder, IntegralMeansABitExactTripThroughI64) {
  EXPECT_TRUE(detail::is_integral(3.0f));
  EXPECT_TRUE(detail::is_integral(-9223372036854775808.0f));
  EXPECT_FALSE(detail::is_integral(-0.0f));
  EXPECT_FALSE(detail::is_integral(0.5f));
  EXPECT_FALSE(detail::is_integral(kNaN));
  EXPECT_FALSE(detail::is_integral(std::numeric_limits<float>::infinity()));
  // 2^63 saturates to 2^63 - 1, which rounds back to 2^63; 2^64 does not.
  EXPECT_TRUE(detail::is_integral(9223372036854775808.0f));
  EXPECT_FALSE(detail::is_integral(18446744073709551616.0f));
}

TEST(CompactEncoder, DictionariesHoldEveryThresholdExactlyInTotalOrder) {
  // Thresholds of every type, each on its own feature, decoded back bit for bit.
  const std::vector<std::vector<float>> per_feature = {
      {1.0f, 0.0f}, {0.0f, -1.0f}, {200.0f, 3.0f}, {3.0f, -200.0f}, {2.25f, 0.5f}, {0.1f},
      {0.0f, -0.0f}, {1e30f, -1e-30f, 7.0f},
  };
  std::vector<tree::RegTree> trees;
  for (std::uint32_t f = 0; f < per_feature.size(); ++f) {
    // One stump per threshold, most lists being given in descending order, so the dictionaries
    // come out right only if the encoder sorts them.
    for (float t : per_feature[f]) trees.push_back(numeric_stump(f, t));
  }
  const CompactModel c = decoded(model_of(std::move(trees), per_feature.size()));
  ASSERT_EQ(c.dictionaries().size(), per_feature.size());
  for (std::size_t f = 0; f < per_feature.size(); ++f) {
    std::vector<float> want = per_feature[f];
    // Plain < treats -0.0 and 0.0 as equal and would leave their order open. The key made from the
    // bits puts -0.0 first.
    std::sort(want.begin(), want.end(), [](float a, float b) {
      return detail::total_order_key(bits(a)) < detail::total_order_key(bits(b));
    });
    const auto& got = c.dictionaries()[f].thresholds;
    ASSERT_EQ(got.size(), want.size()) << f;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(bits(got[i]), bits(want[i])) << f << " " << i;
  }
  // {0.0, -0.0}: two entries, -0.0 first.
  const auto& zeros = c.dictionaries()[6].thresholds;
  EXPECT_TRUE(std::signbit(zeros[0]));
  EXPECT_FALSE(std::signbit(zeros[1]));
}

TEST(CompactEncoder, CategorySetsAreNormalisedAndShared) {
  // After sorting and removing the repeated 3, the first two stumps share one set, so four splits
  // need three entries. These are ordered lexicographically: the empty set, then {1, 3}, then {2}.
  // The dictionary list has one member because feature 1 is the one feature in use.
  const CompactModel c = decoded(model_of({category_stump(1, {3, 1, 3}), category_stump(1, {1, 3}),
                                           category_stump(1, {2}), category_stump(1, {})}));
  ASSERT_EQ(c.dictionaries().size(), 1u);
  const FeatureDictionary& d = c.dictionaries()[0];
  EXPECT_EQ(d.type, NumericType::Categorical);
  const std::vector<std::vector<std::uint32_t>> want{{}, {1, 3}, {2}};
  ASSERT_EQ(d.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    const auto set = d.category_set(k);
    EXPECT_EQ(std::vector<std::uint32_t>(set.begin(), set.end()), want[k]) << k;
  }
  EXPECT_EQ(c.num_thresholds(), 3u);
}

// Tree a contributes 0.0 and -0.0, and tree b adds 3.0 and reuses entry 0 for its 0.0. Comparing
// by value would merge the two zeros and leave two entries; sorting would put -0.0 first.
TEST(CompactEncoder, LeafTableKeepsFirstAppearanceByBitPattern) {
  tree::RegTree a = numeric_stump(0, 1.0f);
  a.nodes[1].leaf_value = 0.0f;
  a.nodes[2].leaf_value = -0.0f;
  tree::RegTree b = numeric_stump(0, 2.0f);
  b.nodes[1].leaf_value = 3.0f;
  b.nodes[2].leaf_value = 0.0f;
  const CompactModel c = decoded(model_of({a, b}));
  ASSERT_EQ(c.leaf_values().size(), 3u);
  EXPECT_EQ(bits(c.leaf_values()[0]), bits(0.0f));
  EXPECT_EQ(bits(c.leaf_values()[1]), bits(-0.0f));
  EXPECT_EQ(c.leaf_values()[2], 3.0f);
}

// ---- mode and layouts ----

TEST(CompactEncoder, DefaultDirectionModeFollowsTheSplits) {
  // A default bit is spent on the splits only when their directions differ. Models without splits,
  // with no trees or with leaves alone, count as AllLeft.
  struct Case {
    std::vector<tree::RegTree> trees;
    DefaultDirectionMode mode;
  };
  tree::RegTree leaf = tree::RegTree::single_leaf(1.0f);
  Case cases[] = {
      {{}, DefaultDirectionMode::AllLeft},
      {{leaf}, DefaultDirectionMode::AllLeft},
      {{numeric_stump(0, 1.0f, true), numeric_stump(1, 1.0f, true)}, DefaultDirectionMode::AllLeft},
      {{numeric_stump(0, 1.0f, false), numeric_stump(1, 1.0f, false)}, DefaultDirectionMode::AllRight},
      {{numeric_stump(0, 1.0f, true), numeric_stump(1, 1.0f, false)}, DefaultDirectionMode::PerSplit},
  };
  for (Case& c : cases) {
    const CompactModel m = decoded(model_of(std::move(c.trees)));
    EXPECT_EQ(m.mode(), c.mode);
    EXPECT_EQ(m.widths().default_bit, c.mode == DefaultDirectionMode::PerSplit ? 1u : 0u);
  }
}

TEST(CompactEncoder, HeapWinsEqualSizesAndDeepTreesArePreorder) {
  // 11 nodes, deepest leaf 4, shallowest 1; S = 2, leaf index 2 bits:
  // preorder 11 x (1 + max(2 + 4, 2)) = 77, heap (1 + 2) x 15 + 2 x 16 = 77.
  const detail::TreeShape tie{11, 4, 1};
  const detail::TreeLayoutChoice equal = detail::choose_layout(tie, 2, 2);
  EXPECT_EQ(equal.layout, TreeLayout::Heap);
  EXPECT_EQ(equal.bits, 77u);
  // The heap is incomplete because the shallowest leaf, at depth 1, is above the deepest, at depth
  // 4.
  EXPECT_FALSE(equal.complete);
  // One payload bit more: preorder 88 against heap 92.
  EXPECT_EQ(detail::choose_layout(tie, 3, 2).layout, TreeLayout::Preorder);
  // A complete tree with zero-width payloads and leaves takes no node bits.
  const detail::TreeLayoutChoice full = detail::choose_layout({7, 2, 2}, 0, 0);
  EXPECT_EQ(full.layout, TreeLayout::Heap);
  EXPECT_TRUE(full.complete);
  EXPECT_EQ(full.bits, 0u);
  // Depth 25 is preorder however small the heap would be.
  EXPECT_EQ(detail::choose_layout({51, 25, 1}, 0, 0).layout, TreeLayout::Preorder);
  // A complete tree of depth 24 has 2^25 - 1 nodes, and this is the deepest heap the decoder
  // accepts. The limits on the two sides have to stay equal, or the encoder could write trees that
  // decode refuses.
  EXPECT_EQ(detail::choose_layout({(std::uint64_t{1} << 25) - 1, 24, 24}, 0, 0).layout, TreeLayout::Heap);

  // Through the encoder: a depth-25 spine is preorder, a single leaf and a
  // stump are heaps.
  const CompactModel c = decoded(model_of({spine(25), tree::RegTree::single_leaf(1.0f), numeric_stump(0, 0.5f)}));
  ASSERT_EQ(c.trees().size(), 3u);
  EXPECT_EQ(c.trees()[0].layout, TreeLayout::Preorder);
  // 25 splits and 26 leaves.
  EXPECT_EQ(c.trees()[0].node_count, 51u);
  EXPECT_EQ(c.trees()[1].layout, TreeLayout::Heap);
  EXPECT_EQ(c.trees()[1].depth, 0u);
  EXPECT_EQ(c.trees()[2].layout, TreeLayout::Heap);
  EXPECT_TRUE(c.trees()[2].complete);
}

// ---- the whole encoding ----

// Models covering both layouts, complete and incomplete heaps, categorical
// splits, several outputs and parallel trees, and tree weights.
std::vector<BoostedModel> assorted_models() {
  // The fixed seed makes repeated calls return the same models, so a failure in one of the tests
  // using them can be reproduced.
  std::vector<BoostedModel> out;
  rng::Rng g = rng::Rng::seed_from_u64(7);
  for (int variant = 0; variant < 4; ++variant) {
    testing::TreeShape shape;
    // The depths are 3, 5, 7 and 26. The last is above the heap limit of 24, so a tree that grows
    // past that limit has to be stored in preorder.
    shape.depth = variant == 3 ? 26 : 3 + 2 * variant;
    shape.categorical = variant == 1 ? 0.4 : 0.0;
    shape.oblivious = variant == 2;
    shape.expand = variant == 3 ? 0.05 : 0.6;
    BoostedModel m(testing::squared_error(), 0.0);
    m.n_features = 8;
    m.n_outputs = variant == 1 ? 3 : 1;
    m.n_targets = m.n_outputs;
    m.num_parallel_tree = variant == 2 ? 2 : 1;
    m.base_score.assign(m.n_outputs, -0.5f);
    std::vector<tree::RegTree> trees;
    // Six iterations: 6 trees for variants 0 and 3, 18 for the three outputs of variant 1, 12 for
    // the two parallel trees of variant 2. The count has to be a multiple of the trees per
    // iteration.
    const std::size_t n = 6 * m.n_outputs * m.num_parallel_tree;
    for (std::size_t i = 0; i < n; ++i) trees.push_back(testing::random_tree(g, shape));
    if (variant == 1) {
      // A feature used only by categorical splits: move every categorical
      // split to feature 7 and keep numeric splits below it.
      for (tree::RegTree& t : trees) {
        for (tree::Node& node : t.nodes) {
          // The encoder refuses a feature that has both kinds of split, and random trees could mix
          // them. Taking numeric features modulo 7 keeps them in 0 to 6, apart from the
          // categorical feature 7.
          if (!node.is_leaf()) node.split_feature = node.is_categorical ? 7 : node.split_feature % 7;
        }
      }
    }
    m.set_trees(std::move(trees));
    if (variant == 2) {
      m.tree_weights.emplace();
      // Gives 1.0, 0.625, 0.75, 1.0 and so on. Weights other than 1.0 force the encoder to write
      // the weight table.
      for (std::size_t i = 0; i < n; ++i) m.tree_weights->push_back(i % 3 == 0 ? 1.0f : 0.5f + 0.125f * i);
    }
    out.push_back(std::move(m));
  }
  {
    // One threshold, one leaf value, no default bit: a complete heap tree
    // whose slots all take zero bits.
    tree::RegTree t = tree::RegTree::single_leaf(1.0f);
    // Both children are split again, which gives 7 nodes with the four leaves on one level. With a
    // single feature, threshold and leaf value, the references need no bits.
    const auto [l, r] = t.expand_node(0, tree::SplitRule::numeric(2, 0.5f, true), 1.5f, 1.0f, 1.5f, 1.0f);
    t.expand_node(l, tree::SplitRule::numeric(2, 0.5f, true), 1.5f, 1.0f, 1.5f, 1.0f);
    t.expand_node(r, tree::SplitRule::numeric(2, 0.5f, true), 1.5f, 1.0f, 1.5f, 1.0f);
    out.push_back(model_of({t, t}, 8));
  }
  return out;
}

// Encoding twice, saving after decode and saving after from_model must all give the same bytes. An
// encoder that depended on the iteration order of an unordered container, for example, could fail
// here.
TEST(CompactEncoder, EncodingIsStableAndDecodesToItsOwnBytes) {
  for (const BoostedModel& m : assorted_models()) {
    const Bytes first = encoded(m);
    EXPECT_EQ(encoded(m), first);
    auto c = CompactModel::decode(first);
    ASSERT_TRUE(c) << error_text(c);
    EXPECT_EQ(c->save(), first);
    auto again = CompactModel::from_model(m);
    ASSERT_TRUE(again) << error_text(again);
    EXPECT_EQ(again->save(), first);
    EXPECT_EQ(c->num_trees(), m.trees().size());
  }
}

// The margins have to agree bit for bit, not within a tolerance, so the compact model must hold
// the exact thresholds and leaf values and add up the trees with the same rounding as the source
// model.
TEST(CompactEncoder, PredictsWhatTheModelPredicts) {
  rng::Rng g = rng::Rng::seed_from_u64(11);
  for (const BoostedModel& m : assorted_models()) {
    const CompactModel c = decoded(m);
    const std::vector<float> values = testing::random_rows(g, 64, 8, 0.2);
    const data::DMatrix dm = testing::dense_matrix(values, 8, kNaN);
    auto want = m.predict_margins(data::RowSource::of(dm), std::nullopt);
    ASSERT_TRUE(want) << error_text(want);
    auto got = c.predict_margins(dm);
    ASSERT_TRUE(got) << error_text(got);
    ASSERT_EQ(got->values.size(), want->values.size());
    for (std::size_t i = 0; i < want->values.size(); ++i) EXPECT_EQ(bits(got->values[i]), bits(want->values[i])) << i;
  }
}

TEST(CompactEncoder, ModelWithoutTreesHasTheEmptyHeader) {
  const BoostedModel m = model_of({});
  const Bytes b = encoded(m);
  const CompactModel c = decoded(m);
  EXPECT_EQ(c.num_trees(), 0u);
  EXPECT_EQ(c.mode(), DefaultDirectionMode::AllLeft);
  EXPECT_EQ(c.dictionaries().size(), 0u);
  EXPECT_EQ(c.num_leaf_values(), 0u);
  // Stream: n_features, n_outputs, one base score, T (32 bits each), the
  // weight flag, the mode, U, D, L and the two field widths: 239 bits.
  std::uint32_t meta = 0;
  // The metadata length lies at offset 5, after the four magic bytes and the version byte. The bit
  // stream starts behind the metadata, and its first four fields, of 32 bits each, fall on byte
  // boundaries.
  std::memcpy(&meta, b.data() + 5, 4);
  ASSERT_EQ(b.size(), kByteHeaderSize + meta + 30);
  const std::uint8_t* s = b.data() + kByteHeaderSize + meta;
  std::uint32_t field = 0;
  std::memcpy(&field, s, 4);
  EXPECT_EQ(field, 4u);  // n_features
  std::memcpy(&field, s + 8, 4);
  EXPECT_EQ(field, bits(0.25f));
  // Everything after the base score is zero.
  for (std::size_t i = 12; i < 30; ++i) EXPECT_EQ(s[i], 0u) << i;
}

TEST(CompactEncoder, KeepsTheTreesUpToBestIteration) {
  // best_iteration 4, three outputs: trees 0..14 stay. Trees 15 and later
  // hold a threshold and a leaf value that no earlier tree has.
  BoostedModel m(testing::squared_error(), 0.0);
  m.n_features = 2;
  m.n_outputs = 3;
  m.n_targets = 3;
  m.base_score = {0.0f, 0.0f, 0.0f};
  std::vector<tree::RegTree> trees;
  for (int i = 0; i < 18; ++i) {
    // Iterations count from 0, so best_iteration 4 keeps 5 rounds of 3 trees, 15 in total. The
    // last round gets a different threshold and leaf value, which would show up in the tables if
    // the cut came after they were built.
    tree::RegTree t = numeric_stump(0, i < 15 ? 1.0f : 9.0f);
    if (i >= 15) t.nodes[2].leaf_value = 42.0f;
    trees.push_back(t);
  }
  m.set_trees(std::move(trees));
  m.tree_weights = std::vector<float>(18, 1.0f);
  (*m.tree_weights)[16] = 0.5f;  // a weight only a dropped tree has
  m.best_iteration = 4;
  const CompactModel c = decoded(m);
  EXPECT_EQ(c.num_trees(), 15u);
  // The 15 weights that stay are all 1.0, so no weight table is written. The 0.5 at index 16 must
  // not influence that choice.
  EXPECT_FALSE(c.tree_weights().has_value());
  ASSERT_EQ(c.dictionaries().size(), 1u);
  EXPECT_EQ(c.dictionaries()[0].thresholds, std::vector<float>{1.0f});
  // The leaf values are -1 and 1; the 42 of the dropped trees is absent.
  EXPECT_EQ(c.num_leaf_values(), 2u);
}

// A one-output model of 4 rounds trained with shrinkage factors 1, 0.5,
// 0.25, 0.5: weights and base score folded for all four rounds.
BoostedModel shrunk_model() {
  BoostedModel m = testing::scalar_model(4);
  m.shrinkage = Shrinkage{{1.0, 0.5, 0.25, 0.5}, {2.0f}};
  // Weights and base score are taken from the record itself, because a model whose values do not
  // match its record is refused.
  Shrinkage::Folded folded = m.shrinkage->effective_weights(4, 1);
  m.tree_weights = folded.weights;
  m.base_score = folded.intercepts;
  return m;
}

TEST(CompactEncoder, ShrunkModelCutAtBestIterationRefoldsItsRecord) {
  BoostedModel m = shrunk_model();
  m.best_iteration = 1;
  const CompactModel c = decoded(m);
  ASSERT_TRUE(c.metadata().shrinkage.has_value());
  EXPECT_EQ(c.metadata().shrinkage->factors, (std::vector<double>{1.0, 0.5}));
  // The expected values come from folding the record again for two rounds. Cutting the four-round
  // weights to their first two would keep values folded for the wrong number of rounds.
  const Shrinkage::Folded two = m.shrinkage->effective_weights(2, 1);
  ASSERT_TRUE(c.tree_weights().has_value());
  EXPECT_EQ(*c.tree_weights(), two.weights);
  EXPECT_EQ(std::vector<float>(c.base_scores().begin(), c.base_scores().end()), two.intercepts);
  // The same bytes as the model sliced to its first two rounds.
  EXPECT_EQ(encoded(m), encoded(Shrinkage::slice(m, 2)));

  // Without the cut the whole record goes in, with six metadata sections.
  m.best_iteration = 3;
  const Bytes whole = encoded(m);
  EXPECT_EQ(section_count(whole), 6u);
  EXPECT_EQ(decoded(m).metadata().shrinkage->factors, m.shrinkage->factors);
}

TEST(CompactEncoder, ObjectiveParametersAreWrittenOnlyWhenNotDefault) {
  BoostedModel m = model_of({numeric_stump(0, 1.0f)});
  EXPECT_EQ(section_count(encoded(m)), 4u);
  // One parameter off its default brings in the whole group of parameter sections, 11 of them, on
  // top of the usual four.
  BoostedModel bounded(testing::squared_error(), 0.7);  // max_delta_step off its default
  bounded.n_features = 4;
  bounded.base_score = {0.0f};
  const Bytes b = encoded(bounded);
  EXPECT_EQ(section_count(b), 4u + 11u);  // the group without "objective.distribution"
  EXPECT_EQ(decoded(bounded).metadata().params.max_delta_step, 0.7);
}

// from_model and size_report must refuse the same models with the same text, so the loop asks
// both.
TEST(CompactEncoder, RefusesModelsItCannotHold) {
  const std::string prefix = "model format error: compact model: ";
  struct Case {
    BoostedModel model;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({testing::linear_model(), "gblinear models have no trees to store; use the native format"});
  {
    // Linear leaves after best_iteration still refuse the model.
    rng::Rng g = rng::Rng::seed_from_u64(3);
    testing::TreeShape linear;
    linear.linear = true;
    linear.depth = 2;
    BoostedModel m = model_of({numeric_stump(0, 1.0f), testing::random_tree(g, linear)}, 8);
    // The cut keeps the plain stump alone, yet the model is refused: the check for linear leaves
    // looks at the trees before the cut.
    m.best_iteration = 0;
    cases.push_back({std::move(m), "linear-leaf trees (`linear_tree`) have no compact encoding; use the native format"});
  }
  {
    BoostedModel m = model_of({testing::vector_leaf(2)});
    m.n_outputs = 2;
    cases.push_back(
        {std::move(m), "vector-leaf trees (`multi_output_tree`) have no compact encoding; use the native format"});
  }
  // This case and the next mix the two kinds of split in either order, since the conflict must be
  // found whichever kind comes first.
  cases.push_back({model_of({numeric_stump(3, 1.0f), category_stump(3, {1})}),
                   "feature 3 has both numeric and categorical splits"});
  cases.push_back({model_of({category_stump(2, {1}), numeric_stump(2, 1.0f)}),
                   "feature 2 has both numeric and categorical splits"});
  // 2^32 is the first count that a 32-bit field cannot hold.
  cases.push_back({model_of({numeric_stump(0, 1.0f)}, std::uint64_t{1} << 32), "model too large for 32-bit counts"});
  {
    // The output count is a 32-bit field too.
    BoostedModel m = model_of({});
    m.n_outputs = std::uint64_t{1} << 32;
    cases.push_back({std::move(m), "model too large for 32-bit counts"});
  }
  {
    BoostedModel m = model_of({});
    m.n_targets = 0;
    cases.push_back({std::move(m), "n_targets must be positive"});
  }
  for (const Case& c : cases) {
    auto got = CompactModel::from_model(c.model);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().to_string(), prefix + c.text);
    auto report = c.model.size_report();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().to_string(), prefix + c.text);
  }
}

// ---- size report ----

TEST(CompactSizeReport, CountsTheCompactTreesAndTheNativeBytes) {
  // The stump has 1 split and 2 leaves, spine(3) has 3 splits and 4 leaves. Together they use
  // features 0, 1 and 2 with the thresholds {0, 1}, {1} and {2}, which makes 4, and the leaf
  // values -1, 1, 0.5 and -0.5, again 4.
  BoostedModel m = model_of({numeric_stump(0, 1.0f), spine(3), numeric_stump(1, 1.0f), spine(4)});
  m.tree_weights = std::vector<float>(4, 1.0f);
  m.best_iteration = 1;  // trees 0 and 1 stay
  auto r = m.size_report();
  ASSERT_TRUE(r) << error_text(r);
  // The native size is that of the full model with its four trees, while the compact size and the
  // counts describe the two trees kept by the cut.
  auto native = m.save(ModelFormat::Binary);
  ASSERT_TRUE(native);
  const CompactModel c = decoded(m);
  const SizeReport want{native->size(), c.size_bytes(), 2, 1 + 3, 2 + 4, 3, 4, 4};
  EXPECT_EQ(*r, want);

  auto empty = model_of({}).size_report();
  ASSERT_TRUE(empty) << error_text(empty);
  // None of these counts can be negative, so a sum of 0 means that each one is 0.
  EXPECT_EQ(empty->trees + empty->splits + empty->leaves + empty->used_features + empty->thresholds +
                empty->leaf_values,
            0u);
  EXPECT_EQ(empty->compact_bytes, decoded(model_of({})).size_bytes());

  // Single leaves only.
  tree::RegTree a = tree::RegTree::single_leaf(1.0f);
  tree::RegTree b = a;
  b.nodes[0].leaf_value = 2.0f;
  // Three trees give three leaves but two distinct values, because the repeated tree shares its
  // table entry.
  auto leaves = model_of({a, b, a}).size_report();
  ASSERT_TRUE(leaves);
  EXPECT_EQ(leaves->splits, 0u);
  EXPECT_EQ(leaves->leaves, 3u);
  EXPECT_EQ(leaves->used_features, 0u);
  EXPECT_EQ(leaves->leaf_values, 2u);
}

}  // namespace
}  // namespace tarnvelde::model::compact
