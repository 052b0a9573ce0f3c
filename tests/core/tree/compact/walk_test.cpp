/*
 * Checks that walks over a CompactForest end in the same leaves as the RegTrees it was built from.
 * The tests compare three routes: walk_tree on one tree, walk_row_trees over a range of trees, and
 * predict_row_leaves over a loaded RowBlock. The first two report positions in the forest's node
 * array, which node_ids turns into RegTree node ids, while the last writes RegTree ids directly.
 * Sixteen trees walk in lockstep as a block unless one is categorical or deeper than 16, and many
 * cases sit on the edges of that rule. Failures are matched by their exact text, so rewording a
 * message breaks tests here.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "support/test_support.hpp"
#include "tree/compact/compact_support.hpp"
#include "tree/compact/kernels.hpp"
#include "tree/compact/layout.hpp"
#include "tree/compact/row_block.hpp"
#include "tree/compact/walk.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::tree::compact {
namespace {

using testing::internal_text;
using testing::kNaN;
using testing::stump;

using Emitted = std::vector<std::pair<std::size_t, std::uint32_t>>;

// The reference walk: the callback checks each feature index against the row, so a short row fails
// only when the path taken really reads past its end. The result indexes f.nodes and is not a
// RegTree node id.
std::uint32_t single(const CompactForest& f, std::size_t t, std::span<const float> row) {
  return walk_tree(f, t, [&](std::uint32_t feature) {
    error::check_index(feature, row.size());
    return row[feature];
  });
}

// Keeps the pairs in the order the callback receives them, so comparing with singles also catches
// a tree that is skipped, repeated or out of order.
Emitted walk_rows(const CompactForest& f, std::span<const float> row, std::size_t t0,
                  std::size_t t1) {
  Emitted out;
  walk_row_trees(f, row, t0, t1, [&](std::size_t t, std::uint32_t leaf) {
    out.emplace_back(t, leaf);
  });
  return out;
}

Emitted singles(const CompactForest& f, std::span<const float> row, std::size_t t0,
                std::size_t t1) {
  Emitted out;
  for (std::size_t t = t0; t < t1; ++t) out.emplace_back(t, single(f, t, row));
  return out;
}

// The f32 sum of the leaf values of `leaves`, in order.
float leaf_sum(const CompactForest& f, const Emitted& leaves) {
  float s = 0.0f;
  // A leaf keeps its value in w as raw f32 bits, hence the bit_cast. Float addition depends on
  // order, so this sum matches another bit for bit only if both add the trees in the same order.
  for (const auto& [t, leaf] : leaves) s += std::bit_cast<float>(f.nodes[leaf].w);
  return s;
}

// Advances the caller's generator, so the rows a test draws afterwards depend on how many trees
// were drawn here and on their shape.
std::vector<RegTree> random_forest(std::mt19937& rng, std::size_t n,
                                   const testing::RandomTreeShape& shape) {
  std::vector<RegTree> trees;
  for (std::size_t i = 0; i < n; ++i) trees.push_back(testing::random_tree(rng, shape));
  return trees;
}

// Walks every row with every method and checks they agree with the RegTrees.
void expect_walks_agree(const std::vector<RegTree>& trees, std::size_t n_features,
                        std::mt19937& rng, int rows) {
  const CompactForest f = CompactForest::build(trees);
  for (int r = 0; r < rows; ++r) {
    const std::vector<float> row = testing::random_row(rng, n_features);
    const Emitted one = singles(f, row, 0, trees.size());
    const Emitted many = walk_rows(f, row, 0, trees.size());
    ASSERT_EQ(many, one) << "row " << r;
    float want = 0.0f;
    for (std::size_t t = 0; t < trees.size(); ++t) {
      EXPECT_EQ(f.node_ids[one[t].second], trees[t].leaf_of_values(row)) << "tree " << t;
      want += trees[t].predict_values(row);
    }
    // Compared as bits because == would accept -0.0 for 0.0. Both sums start at 0.0f and add in
    // ascending tree order.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(leaf_sum(f, many)), std::bit_cast<std::uint32_t>(want));
  }
}

// ---- single-tree walk ----

TEST(CompactWalkTree, MatchesRegTreeWithCategoricalSplits) {
  std::mt19937 rng(11);
  const auto trees = random_forest(rng, 30, {8, 9, 0.7, 0.4});
  const CompactForest f = CompactForest::build(trees);
  for (int r = 0; r < 300; ++r) {
    const std::vector<float> row = testing::random_row(rng, 8);
    for (std::size_t t = 0; t < trees.size(); ++t) {
      const std::uint32_t leaf = single(f, t, row);
      // A leaf's z is its own index, so following z from a leaf stays on that leaf.
      EXPECT_EQ(f.nodes[leaf].z, leaf);
      EXPECT_EQ(f.node_ids[leaf], trees[t].leaf_of_values(row));
      EXPECT_EQ(f.nodes[leaf].w, std::bit_cast<std::uint32_t>(trees[t].predict_values(row)));
    }
  }
}

TEST(CompactWalkTree, ChecksIndices) {
  const std::vector<RegTree> trees{stump(3, 1.0f, true)};
  CompactForest f = CompactForest::build(trees);
  const std::vector<float> row{0.0f, 0.0f};
  // One tree makes 0 the only valid tree index.
  EXPECT_EQ(internal_text([&] { single(f, 1, row); }),
            "index out of bounds: the len is 1 but the index is 1");
  // The stump splits on feature 3 and the row has two values, so the callback's own check fails.
  EXPECT_EQ(internal_text([&] { single(f, 0, row); }),
            "index out of bounds: the len is 2 but the index is 3");
  // A broken child index and a broken category run are index failures too.
  f.nodes[0].z = 7;
  // Four values make feature 3 readable, so the walk gets past the row check and fails on the
  // child: z is 7, and a stump has only nodes 0 to 2.
  EXPECT_EQ(internal_text([&] { single(f, 0, std::vector<float>(4, 0.0f)); }),
            "index out of bounds: the len is 3 but the index is 7");
  // The last field becomes 5 * 4 + 1 = 21, and the index reported is 21 / 4 = 5. A forest built
  // from one numeric stump holds no category data, hence the length of 0.
  f.nodes[0] = CompactNode{0, 0, 1, 5 * 4 + 1};
  EXPECT_EQ(internal_text([&] { single(f, 0, std::vector<float>(4, 2.0f)); }),
            "index out of bounds: the len is 0 but the index is 5");
  f.trees[0].root = 3;
  // The root is checked before any feature is read: this two-value row would fail on feature 3,
  // yet the message names node 3 of 3.
  EXPECT_EQ(internal_text([&] { single(f, 0, row); }),
            "index out of bounds: the len is 3 but the index is 3");
}

TEST(CompactWalkTree, NaNFollowsDefaultAndSignedZerosAgree) {
  for (const bool default_left : {true, false}) {
    for (const float t : {0.0f, -0.0f, 1.0f, -1.0f}) {
      const std::vector<RegTree> trees{stump(0, t, default_left)};
      const CompactForest f = CompactForest::build(trees);
      const std::uint32_t nan_leaf = single(f, 0, std::vector<float>{kNaN});
      // A stump's left child is node 1 and its right child node 2, so the id shows which way NaN
      // went whatever the threshold.
      EXPECT_EQ(f.node_ids[nan_leaf], default_left ? 1u : 2u);
      EXPECT_EQ(single(f, 0, std::vector<float>{-0.0f}), single(f, 0, std::vector<float>{0.0f}));
    }
  }
}

// ---- row walks over tree ranges ----

TEST(CompactWalkRow, TwentyTreesLockstepAndSinglesAgree) {
  std::mt19937 rng(1);
  // Twenty trees give one block of sixteen and four trees left over, so a single call covers both
  // paths.
  expect_walks_agree(random_forest(rng, 20, {10, 8, 0.75, 0.0}), 10, rng, 300);
}

TEST(CompactWalkRow, EmitsEveryTreeOnceAscending) {
  std::mt19937 rng(2);
  const auto trees = random_forest(rng, 45, {6, 6, 0.7, 0.0});
  const CompactForest f = CompactForest::build(trees);
  const std::vector<float> row = testing::random_row(rng, 6);
  // The lengths matter here: 45 is two sixteens and 13 over, 37 is two and 5 over, {13, 29} is
  // exactly sixteen from an uneven start, and {0, 15} is one short of a block.
  for (const auto& [t0, t1] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 45}, {3, 40}, {13, 29}, {29, 45}, {0, 16}, {0, 15}, {44, 45}}) {
    const Emitted many = walk_rows(f, row, t0, t1);
    ASSERT_EQ(many.size(), t1 - t0);
    EXPECT_EQ(many, singles(f, row, t0, t1)) << t0 << ".." << t1;
  }
  EXPECT_TRUE(walk_rows(f, row, 7, 7).empty());
  // A reversed range is empty too. The bounds are unsigned, so a length taken as 7 - 9 would wrap
  // to a huge count.
  EXPECT_TRUE(walk_rows(f, row, 9, 7).empty());
}

TEST(CompactWalkRow, RangeBeyondTheForest) {
  const std::vector<RegTree> trees(3, testing::leaf_tree(1.0f));
  const CompactForest f = CompactForest::build(trees);
  const std::vector<float> row{0.0f};
  // The end is exclusive, so 3 is the largest one allowed for three trees. An end of 4 fails the
  // range as a whole.
  EXPECT_EQ(internal_text([&] { walk_rows(f, row, 0, 4); }),
            "assertion failed: trees.end <= self.trees.len()");
  EXPECT_EQ(walk_rows(f, row, 0, 3).size(), 3u);
}

TEST(CompactWalkRow, DeepOrCategoricalTreeInABlock) {
  std::mt19937 rng(5);
  auto trees = random_forest(rng, 20, {10, 8, 0.75, 0.0});
  // Depth exactly 16 still walks in lockstep.
  trees[4] = testing::chain_tree(16, 3);
  expect_walks_agree(trees, 10, rng, 200);
  trees[9] = testing::chain_tree(17, 2);  // depth 17
  // One level past the limit, the block can no longer run in lockstep, but the leaves must stay
  // the same.
  expect_walks_agree(trees, 10, rng, 200);
  trees[9] = testing::random_tree(rng, {10, 6, 0.8, 0.5});
  // The tree is drawn at random, so this confirms it really has a categorical split; without one
  // the next call would only repeat the numeric case.
  ASSERT_TRUE(CompactForest::build(trees).trees[9].has_categorical);
  expect_walks_agree(trees, 10, rng, 200);
}

// 16 scalar trees; tree 2's split on feature 5 sits under the root's right
// child, which a row with feature 0 below 0.5 never enters.
std::vector<RegTree> hidden_feature_forest(std::size_t n) {
  std::vector<RegTree> trees;
  for (std::size_t t = 0; t < n; ++t) trees.push_back(stump(t % 3, 0.5f, t % 2 == 0));
  RegTree hidden = stump(0, 0.5f, true);
  // Node 2 is the root's right child, and its own children become nodes 3 and 4. The other trees
  // split on features 0 to 2, so a three-value row covers everything but this node. The forest
  // needs at least three trees for the slot written below.
  hidden.expand_node(2, SplitRule::numeric(5, 1.0f, false), 3, 1, 4, 1);
  trees[2] = hidden;
  return trees;
}

TEST(CompactWalkRow, LockstepRequiresTheRowToCoverEverySplit) {
  const std::vector<float> row{0.0f, 0.0f, 0.0f};
  auto trees = hidden_feature_forest(16);
  const CompactForest f = CompactForest::build(trees);
  // Feature 0 is 0.0, so tree 2 goes left and would never read feature 5. The block still fails,
  // because lockstep demands that the row cover every split and not just those on the path.
  EXPECT_EQ(internal_text([&] { walk_rows(f, row, 0, 16); }),
            "row has 3 features but the tree splits on feature 5");
  // Fifteen trees make no block: each walks alone and never reads feature 5.
  EXPECT_EQ(walk_rows(f, row, 0, 15), singles(f, row, 0, 15));
  // Trees 1 to 15 are again only fifteen and still include tree 2, so it is the length of the
  // range that avoids the block.
  EXPECT_EQ(walk_rows(f, row, 1, 16), singles(f, row, 1, 16));
  // A single-tree walk that does read past the row is an index failure.
  const std::vector<float> right{1.0f, 0.0f, 0.0f};
  // Feature 0 is now 1.0, which sends tree 2 right to the split on feature 5.
  EXPECT_EQ(internal_text([&] { walk_rows(f, right, 0, 15); }),
            "index out of bounds: the len is 3 but the index is 5");

  // A categorical or 17-level tree sends the whole block tree by tree.
  trees[11] = RegTree::single_leaf(1.0f);
  trees[11].expand_node(0, SplitRule::categorical(1, {0}, true), 1, 1, 2, 1);
  const CompactForest g = CompactForest::build(trees);
  // Without lockstep the coverage rule no longer applies, so the row that failed above now passes.
  EXPECT_EQ(walk_rows(g, row, 0, 16), singles(g, row, 0, 16));
  trees[11] = testing::chain_tree(17, 1);
  const CompactForest h = CompactForest::build(trees);
  EXPECT_EQ(walk_rows(h, row, 0, 16), singles(h, row, 0, 16));
  trees[11] = testing::chain_tree(16, 1);
  const CompactForest d16 = CompactForest::build(trees);
  // Depth 16 is back within the limit, so the block forms and the coverage failure returns.
  EXPECT_EQ(internal_text([&] { walk_rows(d16, row, 0, 16); }),
            "row has 3 features but the tree splits on feature 5");
}

TEST(CompactWalkRow, KeyTableRowsAndDirectKeyRows) {
  // 127, 128 and 129 bracket a width of 128, with 1 and 2 as the narrowest rows. The width also
  // seeds the generator, so each case draws the same data whatever the others do.
  for (const std::size_t n : {1u, 2u, 127u, 128u, 129u, 300u}) {
    std::mt19937 rng(static_cast<unsigned>(n));
    auto trees = random_forest(rng, 36, {static_cast<std::uint32_t>(n), 10, 0.7, 0.0});
    // Splits on the last feature, in both orientations.
    trees[0] = stump(static_cast<std::uint32_t>(n - 1), 0.5f, true);
    trees[1] = stump(static_cast<std::uint32_t>(n - 1), 0.5f, false);
    // Tree 17 lies beyond the first sixteen, so the second block also gets a split on the last
    // column, this time with a negative zero threshold.
    trees[17] = stump(static_cast<std::uint32_t>(n - 1), -0.0f, false);
    SCOPED_TRACE(n);
    expect_walks_agree(trees, n, rng, 60);
  }
}

TEST(CompactWalkRow, NaNAndSignedZeroInLockstep) {
  for (const std::size_t n : {4u, 200u}) {
    std::vector<RegTree> trees;
    // Thresholds repeat every four trees and the default side every two, so 0.0 and 1.0 go with
    // default left, -0.0 and -1.0 with default right. The splits use the row's last four features.
    const float thresholds[] = {0.0f, -0.0f, 1.0f, -1.0f};
    for (std::size_t t = 0; t < 16; ++t)
      trees.push_back(stump(static_cast<std::uint32_t>(n - 1 - t % 4), thresholds[t % 4], t % 2 == 0));
    const CompactForest f = CompactForest::build(trees);
    std::vector<float> row(n, kNaN);
    const Emitted nan = walk_rows(f, row, 0, 16);
    for (std::size_t t = 0; t < 16; ++t)
      EXPECT_EQ(f.node_ids[nan[t].second], t % 2 == 0 ? 1u : 2u) << "tree " << t;
    std::fill(row.begin(), row.end(), -0.0f);
    const Emitted neg = walk_rows(f, row, 0, 16);
    std::fill(row.begin(), row.end(), 0.0f);
    const Emitted pos = walk_rows(f, row, 0, 16);
    // A split must not tell the two zeros apart, even where its threshold is itself a zero of
    // either sign.
    EXPECT_EQ(neg, pos);
    EXPECT_EQ(pos, singles(f, row, 0, 16));
    for (std::size_t t = 0; t < 16; ++t)
      EXPECT_EQ(f.node_ids[pos[t].second], trees[t].leaf_of_values(row)) << "tree " << t;
  }
}

// ---- predict_row_leaves ----

TEST(CompactWalkRowLeaves, DenseRowsMatchRegTree) {
  std::mt19937 rng(21);
  const auto trees = random_forest(rng, 20, {10, 8, 0.75, 0.1});
  const CompactForest f = CompactForest::build(trees);
  std::vector<float> values;
  for (int r = 0; r < 5; ++r) {
    const auto row = testing::random_row(rng, 10);
    values.insert(values.end(), row.begin(), row.end());
  }
  RowBlock block = RowBlock::borrowed(values, 10);
  // Rows must be loaded before prediction, and the block borrows values, so that vector has to
  // outlive it.
  block.load(0, 5);
  // In turn: a block and four single trees, exactly a block, one tree short of a block, and no
  // trees at all.
  for (const std::size_t count : {20u, 16u, 15u, 0u}) {
    for (std::size_t i = 0; i < 5; ++i) {
      // The filler is far larger than any node id in these trees, so a slot left unwritten shows
      // up as a mismatch.
      std::vector<std::uint32_t> out(count, 0xdeadbeefu);
      predict_row_leaves(f, block, i, out, count);
      const std::span<const float> row(values.data() + 10 * i, 10);
      for (std::size_t t = 0; t < count; ++t)
        EXPECT_EQ(out[t], trees[t].leaf_of_values(row)) << "row " << i << " tree " << t;
    }
  }
}

TEST(CompactWalkRowLeaves, TwentyTreesMakeABlockFifteenDoNot) {
  const auto trees = hidden_feature_forest(20);
  const CompactForest f = CompactForest::build(trees);
  const std::vector<float> values{0.0f, 0.0f, 0.0f};
  RowBlock block = RowBlock::borrowed(values, 3);
  block.load(0, 1);
  std::vector<std::uint32_t> out(20);
  // Twenty trees contain a full block, so the coverage rule applies through this entry point too.
  EXPECT_EQ(internal_text([&] { predict_row_leaves(f, block, 0, out, 20); }),
            "row has 3 features but the tree splits on feature 5");
  std::vector<std::uint32_t> fifteen(15);
  predict_row_leaves(f, block, 0, fifteen, 15);
  for (std::size_t t = 0; t < 15; ++t) EXPECT_EQ(fifteen[t], trees[t].leaf_of_values(values));
  std::vector<std::uint32_t> more(21);
  // The output has 21 slots, so only the tree count is wrong. The range message appears rather
  // than the one about feature 5, so the range is checked first.
  EXPECT_EQ(internal_text([&] { predict_row_leaves(f, block, 0, more, 21); }),
            "assertion failed: trees.end <= self.trees.len()");
}

TEST(CompactWalkRowLeaves, WideBlockMatchesDenseRows) {
  std::mt19937 rng(8);
  constexpr std::size_t kCols = 5000;
  auto trees = random_forest(rng, 20, {12, 8, 0.75, 0.2});
  trees[3] = stump(4999, 0.5f, false);
  const CompactForest f = CompactForest::build(trees);
  // Three rows; a present value for features 0..11 and 4999, some missing.
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> csr_values;
  std::vector<std::vector<float>> dense;
  for (int r = 0; r < 3; ++r) {
    std::vector<float> row = testing::random_row(rng, 12);
    // Columns 12 to 4999 start as missing; the next line then sets the last one for rows 0 and 1.
    row.resize(kCols, kNaN);
    // Against the stump's threshold of 0.5 with default right, 0.25 goes left, 0.75 goes right,
    // and the missing value goes right by default.
    row[4999] = r == 0 ? 0.25f : r == 1 ? 0.75f : kNaN;
    for (std::uint32_t c = 0; c < kCols; ++c) {
      // A missing value is stored as an absent entry, while the dense copy keeps its NaN for the
      // RegTree to read.
      if (std::isnan(row[c])) continue;
      indices.push_back(c);
      csr_values.push_back(row[c]);
    }
    indptr.push_back(indices.size());
    dense.push_back(row);
  }
  auto m = data::DMatrix::from_csr(indptr, indices, csr_values, kCols);
  ASSERT_TRUE(m.has_value()) << tarnvelde::testing::error_text(m);
  RowBlock block = RowBlock::for_rows(data::RowSource::of(*m));
  // Guards the purpose of the test: in another form the block would pass without exercising the
  // wide path.
  ASSERT_EQ(block.form(), RowBlock::Form::Wide);
  block.load(0, 3);
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<std::uint32_t> out(20);
    predict_row_leaves(f, block, i, out, 20);
    for (std::size_t t = 0; t < 20; ++t)
      EXPECT_EQ(out[t], trees[t].leaf_of_values(dense[i])) << "row " << i << " tree " << t;
  }
  std::vector<std::uint32_t> more(21);
  EXPECT_EQ(internal_text([&] { predict_row_leaves(f, block, 0, more, 21); }),
            "assertion failed: trees.end <= self.trees.len()");
}

}  // namespace
}  // namespace tarnvelde::tree::compact

namespace tarnvelde::tree::compact {
namespace {

TEST(CompactWalkKeys, IntegerKeysEqualTheKeyFunction) {
  // Both signs of zero, the smallest subnormal, infinity, several NaN payloads, one and the
  // largest finite value; random patterns then fill in the rest.
  std::vector<std::uint32_t> patterns{0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u,
                                      0x7f800000u, 0xff800000u, 0x7f800001u, 0xff800001u,
                                      0x7fc00000u, 0xffc00000u, 0x7fffffffu, 0xffffffffu,
                                      0x3f800000u, 0xbf800000u, 0x7f7fffffu, 0xff7fffffu};
  std::mt19937 rng(4);
  for (int i = 0; i < 100000; ++i) patterns.push_back(static_cast<std::uint32_t>(rng()));
  for (const std::uint32_t b : patterns) {
    const float v = std::bit_cast<float>(b);
    EXPECT_EQ(walk_detail::key_of_bits(b), key(v)) << std::hex << b;
    // The second argument carries a multiple of 32 plus an optional negate bit. The multiple must
    // not affect the key, while the bit must switch the result from key to negated_key.
    EXPECT_EQ(walk_detail::slot_key(b, 7 * 32), key(v)) << std::hex << b;
    EXPECT_EQ(walk_detail::slot_key(b, 7 * 32 + kNegateBit), negated_key(v)) << std::hex << b;
  }
}

}  // namespace
}  // namespace tarnvelde::tree::compact
