/*
 * Checks how CompactForest::build turns RegTrees into one array of four-word nodes, and that
 * next_node routes values as the source trees do. Hand-built trees pin the exact words; random
 * trees compare whole walks, through walk() and node_ids, with leaf_of_values. Numeric splits rest
 * on one rule: go to z, plus one when the key of the value, negated if the split says so, exceeds
 * y. Missing has key 0 and so lands on z, where the build puts the default child. Later tests
 * cover the per-level table of symmetric trees and the largest offsets that fit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tree/compact/compact_support.hpp"
#include "tree/compact/layout.hpp"
#include "tree/regtree.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::compact {
namespace {

using testing::internal_text;
using testing::kNaN;
using testing::leaf_tree;
using testing::stump;

using ::tarnvelde::testing::kInf;

// Compares by representation, so -0.0 and +0.0 differ and a leaf value can be checked as the raw
// word w.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// A forest of one tree has its root at node 0 and its category and leaf vector offsets unshifted.
CompactForest build_one(const RegTree& t) { return CompactForest::build(std::span(&t, 1)); }

// A leaf points to itself through z, and its y is the key of +infinity. No float's key exceeds
// that, so a numeric step from a leaf stays there.
CompactNode leaf_word(std::uint32_t self, float value) {
  return CompactNode{0, kLeafKey, self, bits(value)};
}

// The compact leaf reached from `root` by the node rule, one value per feature.
std::uint32_t walk(const CompactForest& f, std::uint32_t root, std::span<const float> row) {
  // Ends at a node that is its own z. The row must cover every split feature on the path, since
  // row[] is unchecked, while at() throws on a bad node index.
  std::uint32_t n = root;
  while (f.nodes.at(n).z != n) n = next_node(f.categories, f.nodes[n], row[f.nodes[n].feature()]);
  return n;
}

TEST(CompactLayoutKey, FixedPoints) {
  // A positive float gets its sign bit set and a negative one has all bits inverted, so unsigned
  // key order is numeric order: 0x3f800000 becomes 0xbf800000, and -1.0, 0xbf800000, becomes
  // 0x407fffff.
  EXPECT_EQ(key(1.0f), 0xbf800000u);
  EXPECT_EQ(key(-1.0f), 0x407fffffu);
  EXPECT_EQ(key(0.0f), 0x80000000u);
  // Plain inversion would give -0.0 the key 0x7fffffff and rank it below +0.0, though the two
  // compare equal.
  EXPECT_EQ(key(-0.0f), 0x80000000u);
  // Nothing unsigned is below 0, so missing cannot exceed any y.
  EXPECT_EQ(key(kNaN), 0u);
  EXPECT_EQ(key(-kInf), 0x007fffffu);
  EXPECT_EQ(key(kInf), kLeafKey);
  EXPECT_EQ(negated_key(1.0f), 0x407fffffu);
  EXPECT_EQ(negated_key(kNaN), 0u);
  // Adding 0.0f keeps these values and would turn -0.0 into +0.0, the zero that the shared key
  // decodes to.
  for (float v : {-3.5f, -1.4e-45f, 0.0f, 1.4e-45f, 2.0f, kInf, -kInf})
    EXPECT_EQ(bits(value_of_key(key(v))), bits(v + 0.0f)) << v;
  EXPECT_TRUE(std::isnan(value_of_key(0)));
}

TEST(CompactLayoutNodes, SingleLeafTree) {
  const CompactForest f = build_one(leaf_tree(1.25f));
  ASSERT_EQ(f.nodes.size(), 1u);
  EXPECT_EQ(f.nodes[0], leaf_word(0, 1.25f));
  EXPECT_EQ(f.node_ids, std::vector<std::uint32_t>{0});
  ASSERT_EQ(f.trees.size(), 1u);
  // The fields are root, depth, largest split feature and whether a categorical split occurs; a
  // lone leaf reports feature 0.
  EXPECT_EQ(f.trees[0], (CompactTree{0, 0, 0, false}));
  // There is an entry per tree even without a table, so oblivious can be indexed by tree number.
  ASSERT_EQ(f.oblivious.size(), 1u);
  EXPECT_FALSE(f.oblivious[0].has_value());
  EXPECT_TRUE(f.categories.empty());
  EXPECT_TRUE(f.leaf_vectors.empty());
}

TEST(CompactLayoutNodes, EmptyForest) {
  const CompactForest f = CompactForest::build({});
  EXPECT_TRUE(f.nodes.empty());
  EXPECT_TRUE(f.trees.empty());
  EXPECT_TRUE(f.oblivious.empty());
  EXPECT_EQ(f.n_trees(), 0u);
}

TEST(CompactLayoutNodes, ThresholdOneMissingLeft) {
  const CompactForest f = build_one(stump(3, 1.0f, true));
  ASSERT_EQ(f.nodes.size(), 3u);
  // x is the feature times 32. Values below 1.0 go left, but the compact test is a strict "greater
  // than" for the second child, so y is the key of 0.99999994. The key of 1.0, 0xbf800000, is one
  // more than y and goes to z + 1.
  EXPECT_EQ(f.nodes[0], (CompactNode{3 * 32, 0xbf7fffffu, 1, 0}));
  EXPECT_EQ(f.nodes[1], leaf_word(1, -1.0f));
  EXPECT_EQ(f.nodes[2], leaf_word(2, 2.0f));
  EXPECT_EQ(f.node_ids, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(f.trees[0], (CompactTree{0, 1, 3, false}));
  EXPECT_EQ(next_node(f.categories, f.nodes[0], 1.0f), 2u);          // right
  EXPECT_EQ(next_node(f.categories, f.nodes[0], 0.99999994f), 1u);   // left
  EXPECT_EQ(next_node(f.categories, f.nodes[0], kNaN), 1u);          // default left
  EXPECT_FALSE(f.oblivious[0].has_value());                          // a stump has one level
}

TEST(CompactLayoutNodes, ThresholdOneMissingRight) {
  const CompactForest f = build_one(stump(0, 1.0f, false));
  ASSERT_EQ(f.nodes.size(), 3u);
  // Missing must reach z, so the right child goes first and the 16 in x asks for a negated value.
  // -v > -1.0 means v < 1.0, which picks z + 1, the left child. The strict test already fits, so y
  // is key(-1.0) with no step down.
  EXPECT_EQ(f.nodes[0], (CompactNode{16, 0x407fffffu, 1, 0}));
  // The right child comes first.
  EXPECT_EQ(f.nodes[1], leaf_word(1, 2.0f));
  EXPECT_EQ(f.nodes[2], leaf_word(2, -1.0f));
  EXPECT_EQ(f.node_ids, (std::vector<std::uint32_t>{0, 2, 1}));
  EXPECT_EQ(next_node(f.categories, f.nodes[0], 0.5f), 2u);  // z + 1: left
  EXPECT_EQ(next_node(f.categories, f.nodes[0], 1.0f), 1u);  // z: right
  EXPECT_EQ(next_node(f.categories, f.nodes[0], kNaN), 1u);  // z: right
  EXPECT_EQ(next_node(f.categories, f.nodes[0], 0.99999994f), 2u);
}

TEST(CompactLayoutNodes, ThresholdZeroAndNegative) {
  const CompactForest zero = build_one(stump(0, 0.0f, true));
  // Just below zero lies the smallest negative denormal, bits 0x80000001, which inverts to
  // 0x7ffffffe. No float has the key 0x7fffffff, because -0.0 shares the key of +0.0.
  EXPECT_EQ(zero.nodes[0].y, 0x7ffffffeu);
  EXPECT_EQ(next_node(zero.categories, zero.nodes[0], -0.0f), 2u);
  EXPECT_EQ(next_node(zero.categories, zero.nodes[0], 0.0f), 2u);
  EXPECT_EQ(next_node(zero.categories, zero.nodes[0], -1.4e-45f), 1u);

  const CompactForest neg_zero = build_one(stump(0, -0.0f, true));
  EXPECT_EQ(neg_zero.nodes[0].y, 0x7ffffffeu);

  const CompactForest zero_right = build_one(stump(0, 0.0f, false));
  // Negating the threshold gives -0.0, whose key is still 0x80000000. Either zero as a value
  // equals y and stays at z.
  EXPECT_EQ(zero_right.nodes[0], (CompactNode{16, 0x80000000u, 1, 0}));
  EXPECT_EQ(next_node(zero_right.categories, zero_right.nodes[0], -0.0f), 1u);  // right
  EXPECT_EQ(next_node(zero_right.categories, zero_right.nodes[0], 0.0f), 1u);
  EXPECT_EQ(next_node(zero_right.categories, zero_right.nodes[0], -1.4e-45f), 2u);  // left

  const CompactForest neg = build_one(stump(0, -2.0f, true));
  // Adding 1 to a negative float's bits moves it away from zero, so 0xc0000001 is the float just
  // below -2.0 and inverts to 0x3ffffffe.
  EXPECT_EQ(neg.nodes[0].y, key(std::bit_cast<float>(bits(-2.0f) + 1)));
  EXPECT_EQ(neg.nodes[0].y, 0x3ffffffeu);
  EXPECT_EQ(next_node(neg.categories, neg.nodes[0], -2.0f), 2u);
  EXPECT_EQ(next_node(neg.categories, neg.nodes[0], std::nextafter(-2.0f, -kInf)), 1u);
}

TEST(CompactLayoutNodes, BreadthFirstWithMixedOrientation) {
  RegTree t = RegTree::single_leaf(1.0f);
  t.expand_node(0, SplitRule::numeric(0, 0.0f, false), 10, 1, 20, 1);  // 1 left, 2 right
  t.expand_node(1, SplitRule::numeric(1, 1.0f, true), 30, 1, 40, 1);   // 3, 4
  t.expand_node(2, SplitRule::numeric(2, 2.0f, false), 50, 1, 60, 1);  // 5, 6
  const CompactForest f = build_one(t);
  // Each pair is ordered by its parent's own default. The root sends missing right, so 2 precedes
  // 1; node 2 does the same, giving 6, 5, while node 1 defaults left and keeps 3, 4.
  EXPECT_EQ(f.node_ids, (std::vector<std::uint32_t>{0, 2, 1, 6, 5, 3, 4}));
  EXPECT_EQ(f.nodes[0], (CompactNode{16, negated_key(0.0f), 1, 0}));
  EXPECT_EQ(f.nodes[1], (CompactNode{2 * 32 + 16, negated_key(2.0f), 3, 0}));
  EXPECT_EQ(f.nodes[2], (CompactNode{1 * 32, 0xbf7fffffu, 5, 0}));
  EXPECT_EQ(f.nodes[3], leaf_word(3, 60));
  EXPECT_EQ(f.nodes[4], leaf_word(4, 50));
  EXPECT_EQ(f.nodes[5], leaf_word(5, 30));
  EXPECT_EQ(f.nodes[6], leaf_word(6, 40));
  EXPECT_EQ(f.trees[0], (CompactTree{0, 2, 2, false}));
}

TEST(CompactLayoutNodes, CategoricalSplit) {
  RegTree t = RegTree::single_leaf(1.0f);
  t.expand_node(0, SplitRule::categorical(4, {2, 0xffffffffu, 0}, false), 1, 1, 2, 1);
  const CompactForest f = build_one(t);
  EXPECT_EQ(f.categories, (std::vector<std::uint32_t>{2, 0xffffffffu, 0}));
  // For a categorical split y is where the run starts in categories, and w packs the run's end
  // times 4, plus 2 if missing goes to the first child, plus 1 as the categorical mark: 3 * 4 + 0
  // + 1 = 13.
  EXPECT_EQ(f.nodes[0], (CompactNode{4 * 32, 0, 1, 3 * 4 + 0 + 1}));
  EXPECT_TRUE(f.nodes[0].is_categorical());
  // Members go left to z whatever the default is, so the children are not swapped and missing
  // needs its own bit.
  EXPECT_FALSE(f.nodes[0].negated());
  EXPECT_EQ(f.node_ids, (std::vector<std::uint32_t>{0, 1, 2}));  // left first
  EXPECT_EQ(f.trees[0], (CompactTree{0, 1, 4, true}));
  const auto& cats = f.categories;
  // Values are truncated and clamped to the 32-bit range before the lookup, so 2.7 counts as 2 and
  // negative values as 0.
  EXPECT_EQ(next_node(cats, f.nodes[0], -3.0f), 1u);  // category 0
  EXPECT_EQ(next_node(cats, f.nodes[0], -0.0f), 1u);
  EXPECT_EQ(next_node(cats, f.nodes[0], 5e9f), 1u);   // category 0xffffffff
  EXPECT_EQ(next_node(cats, f.nodes[0], kInf), 1u);
  EXPECT_EQ(next_node(cats, f.nodes[0], 2.7f), 1u);   // category 2
  EXPECT_EQ(next_node(cats, f.nodes[0], 3.0f), 2u);
  EXPECT_EQ(next_node(cats, f.nodes[0], 1.0f), 2u);
  EXPECT_EQ(next_node(cats, f.nodes[0], kNaN), 2u);   // missing goes right

  RegTree left = RegTree::single_leaf(1.0f);
  left.expand_node(0, SplitRule::categorical(0, {5}, true), 1, 1, 2, 1);
  const CompactForest g = build_one(left);
  EXPECT_EQ(g.nodes[0].w, 1u * 4 + 2 + 1);
  EXPECT_TRUE(g.nodes[0].missing_to_first());
  EXPECT_EQ(next_node(g.categories, g.nodes[0], kNaN), 1u);
  EXPECT_EQ(next_node(g.categories, g.nodes[0], 5.9f), 1u);
  EXPECT_EQ(next_node(g.categories, g.nodes[0], 6.0f), 2u);
}

TEST(CompactLayoutNodes, VectorLeaves) {
  RegTree a = RegTree::single_leaf(1.0f, 2);
  a.expand_node(0, SplitRule::numeric(1, 0.5f, false), 0, 1, 0, 1);
  // Two floats for each RegTree node in node order: an unused pair for the root, 10, 11 for the
  // left leaf and 20, 21 for the right.
  a.leaf_vectors = {0, 0, 10, 11, 20, 21};
  RegTree b = RegTree::single_leaf(1.0f, 2);
  b.leaf_vectors = {5, 6};
  const std::vector<RegTree> trees{a, b};
  const CompactForest f = CompactForest::build(trees);
  // Runs in compact order: a's right leaf (RegTree node 2) first.
  EXPECT_EQ(f.leaf_vectors, (std::vector<float>{20, 21, 10, 11, 5, 6}));
  // With vector leaves w is an offset in floats into leaf_vectors instead of value bits: 0 and 2
  // in the first tree, then 4 for the second.
  EXPECT_EQ(f.nodes[1], (CompactNode{0, kLeafKey, 1, 0}));
  EXPECT_EQ(f.nodes[2], (CompactNode{0, kLeafKey, 2, 2}));
  EXPECT_EQ(f.nodes[3], (CompactNode{0, kLeafKey, 3, 4}));
  EXPECT_EQ(f.trees[1].root, 3u);

  // A leaf vector size of 1 is a scalar tree.
  RegTree one = RegTree::single_leaf(1.0f, 1);
  one.nodes[0].leaf_value = 3.0f;
  const CompactForest g = build_one(one);
  EXPECT_EQ(g.nodes[0].w, bits(3.0f));
  EXPECT_TRUE(g.leaf_vectors.empty());
}

TEST(CompactLayoutNodes, SecondTreeShiftsRootAndCategories) {
  RegTree a = RegTree::single_leaf(1.0f);
  a.expand_node(0, SplitRule::categorical(1, {4, 9}, true), 1, 1, 2, 1);
  RegTree b = RegTree::single_leaf(1.0f);
  b.expand_node(0, SplitRule::numeric(0, 0.5f, true), 1, 1, 2, 1);
  b.expand_node(1, SplitRule::categorical(2, {1, 2, 3}, false), 3, 1, 4, 1);
  const std::vector<RegTree> trees{a, b};
  const CompactForest f = CompactForest::build(trees);
  EXPECT_EQ(f.categories, (std::vector<std::uint32_t>{4, 9, 1, 2, 3}));
  ASSERT_EQ(f.nodes.size(), 8u);
  EXPECT_EQ(f.nodes[0], (CompactNode{32, 0, 1, 2 * 4 + 2 + 1}));
  // The first tree takes nodes 0 to 2, so this root is 3. Child links index the whole forest and
  // are not relative to the root.
  EXPECT_EQ(f.trees[1], (CompactTree{3, 2, 2, true}));
  EXPECT_EQ(f.nodes[3], (CompactNode{0, key(std::bit_cast<float>(bits(0.5f) - 1)), 4, 0}));
  // The run {1, 2, 3} follows the first tree's two categories, so it starts at 2 and ends at 5.
  EXPECT_EQ(f.nodes[4], (CompactNode{64, 2, 6, 5 * 4 + 0 + 1}));
  EXPECT_EQ(f.nodes[5], leaf_word(5, 2));
  EXPECT_EQ(f.nodes[6], leaf_word(6, 3));
  EXPECT_EQ(f.nodes[7], leaf_word(7, 4));
  // Ids restart at 0 with each tree, so an id has meaning only together with its tree.
  EXPECT_EQ(f.node_ids, (std::vector<std::uint32_t>{0, 1, 2, 0, 1, 2, 3, 4}));
  const float row[] = {0.0f, 0.0f, 2.0f};
  EXPECT_EQ(walk(f, 3, row), 6u);
  // Category 4 is in the first tree's run. A run start left unshifted would find it there and send
  // this row to 6.
  const float row2[] = {0.0f, 0.0f, 4.0f};
  EXPECT_EQ(walk(f, 3, row2), 7u);
}

TEST(CompactLayoutNodes, WalksMatchRegTreeOnRandomTrees) {
  std::mt19937 rng(7);
  std::vector<RegTree> trees;
  for (int i = 0; i < 40; ++i)
    trees.push_back(testing::random_tree(rng, {6, 7, 0.7, i % 3 == 0 ? 0.3 : 0.0}));
  const CompactForest f = CompactForest::build(trees);
  ASSERT_EQ(f.trees.size(), trees.size());
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const CompactTree& ct = f.trees[t];
    // Trees lie back to back, so one ends where the next root begins, and the last at the end of
    // the array.
    const std::size_t end = t + 1 < trees.size() ? f.trees[t + 1].root : f.nodes.size();
    EXPECT_EQ(end - ct.root, trees[t].nodes.size());
    for (std::size_t n = ct.root; n < end; ++n) {
      const CompactNode& c = f.nodes[n];
      if (c.z == n) continue;
      // Forward links also make walk() finite: the index grows with each step until it meets a
      // leaf.
      EXPECT_GT(c.z, n);  // breadth-first: children after their parent
      EXPECT_LT(c.z + 1, end);
      // The feature starts at bit 5 and bit 4 is the negate flag, which leaves the low four bits
      // zero.
      EXPECT_EQ(c.x & 15u, 0u);
    }
  }
  // Compact order differs from RegTree order, so the leaf found goes through node_ids before the
  // two answers are compared.
  for (int r = 0; r < 300; ++r) {
    const std::vector<float> row = testing::random_row(rng, 6);
    for (std::size_t t = 0; t < trees.size(); ++t)
      EXPECT_EQ(f.node_ids[walk(f, f.trees[t].root, row)], trees[t].leaf_of_values(row));
  }
}

// ---- symmetric trees ----

// Root (feature 0) and both children (feature 1) split; the second level's
// default directions are given.
RegTree complete_two(bool left_default, bool right_default, float right_threshold = 1.5f) {
  RegTree t = RegTree::single_leaf(1.0f);
  t.expand_node(0, SplitRule::numeric(0, 0.5f, true), 0, 1, 0, 1);
  // Leaf values 3 to 6 equal the RegTree node ids, so a payload tells which leaf it came from.
  t.expand_node(1, SplitRule::numeric(1, 1.5f, left_default), 3, 1, 4, 1);
  t.expand_node(2, SplitRule::numeric(1, right_threshold, right_default), 5, 1, 6, 1);
  return t;
}

TEST(CompactLayoutSymmetric, SingleLeafAndStumpAreNot) {
  EXPECT_FALSE(build_one(leaf_tree(1.0f)).oblivious[0].has_value());
  EXPECT_FALSE(build_one(stump(0, 1.0f, true)).oblivious[0].has_value());
  EXPECT_FALSE(build_one(stump(0, 1.0f, false)).oblivious[0].has_value());
}

TEST(CompactLayoutSymmetric, CompleteDepthTwoSameSplit) {
  const CompactForest f = build_one(complete_two(true, true));
  ASSERT_TRUE(f.oblivious[0].has_value());
  const ObliviousTree& o = *f.oblivious[0];
  EXPECT_EQ(o.levels, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                          {0, f.nodes[0].y}, {32, f.nodes[1].y}}));
  EXPECT_EQ(f.nodes[1].y, f.nodes[2].y);
  // A slot number is the row of decisions read as bits, root first, with 1 for the second child.
  // Slot 2 is binary 10: second child, then first child, which is compact node 5.
  EXPECT_EQ(o.leaf_nodes, (std::vector<std::uint32_t>{3, 4, 5, 6}));
  EXPECT_EQ(o.leaf_payloads, (std::vector<std::uint32_t>{bits(3), bits(4), bits(5), bits(6)}));

  // Negated levels are symmetric as well.
  const CompactForest g = build_one(complete_two(false, false));
  ASSERT_TRUE(g.oblivious[0].has_value());
  EXPECT_EQ(g.oblivious[0]->levels[1].first, 32u + 16u);
  // Only level two sends missing right, so the leaves swap within each pair while the pairs keep
  // their order.
  EXPECT_EQ(g.oblivious[0]->leaf_payloads,
            (std::vector<std::uint32_t>{bits(4), bits(3), bits(6), bits(5)}));
}

TEST(CompactLayoutSymmetric, DifferentSecondLevelSplitsAreNot) {
  // Opposite defaults change both the negate bit and y, although feature and threshold agree, so
  // no single test serves the level.
  EXPECT_FALSE(build_one(complete_two(true, false)).oblivious[0].has_value());
  EXPECT_FALSE(build_one(complete_two(false, true)).oblivious[0].has_value());
  // Here y alone differs; in the next case it is the feature in x.
  EXPECT_FALSE(build_one(complete_two(true, true, 1.75f)).oblivious[0].has_value());
  RegTree other_feature = complete_two(true, true);
  other_feature.nodes[2].split_feature = 2;
  EXPECT_FALSE(build_one(other_feature).oblivious[0].has_value());
}

TEST(CompactLayoutSymmetric, CategoricalTreeIsNot) {
  RegTree t = RegTree::single_leaf(1.0f);
  t.expand_node(0, SplitRule::numeric(0, 0.5f, true), 0, 1, 0, 1);
  // Both splits of this level have the same feature, set and default, so no difference between the
  // rules explains the missing table.
  t.expand_node(1, SplitRule::categorical(1, {1}, true), 3, 1, 4, 1);
  t.expand_node(2, SplitRule::categorical(1, {1}, true), 5, 1, 6, 1);
  EXPECT_FALSE(build_one(t).oblivious[0].has_value());
}

TEST(CompactLayoutSymmetric, EarlyLeafCoversItsPrefix) {
  RegTree t = RegTree::single_leaf(1.0f);
  t.expand_node(0, SplitRule::numeric(0, 0.5f, true), 0, 1, 9, 1);
  t.expand_node(1, SplitRule::numeric(1, 1.5f, true), 3, 1, 4, 1);
  const CompactForest f = build_one(t);
  ASSERT_TRUE(f.oblivious[0].has_value());
  // The root's right child is a leaf one level early. It fills both slots whose first bit is 1,
  // and the second decision has no effect there.
  EXPECT_EQ(f.oblivious[0]->leaf_nodes, (std::vector<std::uint32_t>{3, 4, 2, 2}));
  EXPECT_EQ(f.oblivious[0]->leaf_payloads,
            (std::vector<std::uint32_t>{bits(3), bits(4), bits(9), bits(9)}));
}

// A chain of `splits` splits, all missing-left, continuing under the right
// child, so the compact second child carries the chain.
RegTree right_chain(std::size_t splits) {
  RegTree t = RegTree::single_leaf(1.0f);
  std::size_t at = 0;
  // The new right child is the next node to split, so split s tests feature s and leaves one leaf
  // on its left.
  for (std::size_t s = 0; s < splits; ++s)
    at = t.expand_node(at, SplitRule::numeric(static_cast<std::uint32_t>(s), 1.0f, true),
                       static_cast<float>(s), 1, 100.0f + static_cast<float>(s), 1)
             .second;
  return t;
}

TEST(CompactLayoutSymmetric, ChainOfFourIsButChainOfFiveIsNot) {
  const CompactForest f = build_one(right_chain(4));
  ASSERT_TRUE(f.oblivious[0].has_value());
  const ObliviousTree& o = *f.oblivious[0];
  ASSERT_EQ(o.levels.size(), 4u);
  for (std::uint32_t l = 0; l < 4; ++l) EXPECT_EQ(o.levels[l], std::make_pair(l * 32, 0xbf7fffffu));
  std::vector<std::uint32_t> want;
  // The leaves sit at nodes 1, 3, 5, 7 and 8. One at depth d fills 16 >> d slots: 8, 4, 2, 1 and
  // 1.
  for (std::uint32_t i = 0; i < 16; ++i)
    want.push_back(i < 8 ? 1 : i < 12 ? 3 : i < 14 ? 5 : i == 14 ? 7 : 8);
  EXPECT_EQ(o.leaf_nodes, want);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(o.leaf_payloads[i], f.nodes[want[i]].w);

  // A fifth split would double the table to 32 slots for only six leaves.
  EXPECT_FALSE(build_one(right_chain(5)).oblivious[0].has_value());
  EXPECT_TRUE(build_one(testing::chain_tree(4)).oblivious[0].has_value());
  EXPECT_FALSE(build_one(testing::chain_tree(5)).oblivious[0].has_value());
}

// A complete tree of `depth` levels, every split of level l on feature l.
RegTree complete_tree(std::uint32_t depth) {
  RegTree t = RegTree::single_leaf(1.0f);
  const std::size_t splits = (std::size_t{1} << depth) - 1;
  t.nodes.reserve(2 * splits + 1);
  for (std::size_t i = 0; i < splits; ++i) {
    // Splitting in index order gives node i the children 2i + 1 and 2i + 2, so the level is the
    // position of the top bit of i + 1: node 0 is level 0, nodes 1 and 2 level 1, nodes 3 to 6
    // level 2.
    const auto level = static_cast<std::uint32_t>(std::bit_width(i + 1) - 1);
    // Odd levels send missing right, so plain and negated levels alternate. Within a level all
    // splits agree, as the table requires.
    t.expand_node(i, SplitRule::numeric(level, 0.5f * static_cast<float>(level), level % 2 == 0),
                  static_cast<float>(2 * i + 1), 1, static_cast<float>(2 * i + 2), 1);
  }
  return t;
}

TEST(CompactLayoutSymmetric, SixteenLevelsAtMost) {
  const RegTree t16 = complete_tree(16);
  const CompactForest f = build_one(t16);
  ASSERT_TRUE(f.oblivious[0].has_value());
  const ObliviousTree& o = *f.oblivious[0];
  ASSERT_EQ(o.levels.size(), 16u);
  ASSERT_EQ(o.leaf_nodes.size(), 65536u);
  // The level decisions index the leaf the walk reaches.
  std::mt19937 rng(3);
  for (int r = 0; r < 200; ++r) {
    const std::vector<float> row = testing::random_row(rng, 16);
    std::uint32_t i = 0;
    for (const auto& [x, y] : o.levels) {
      const float v = row[x >> 5];
      // NaN stays NaN under negation, so missing still gives key 0 and picks the first child.
      const float u = (x & kNegateBit) ? -v : v;
      // Doubling moves earlier decisions up, leaving the root as the highest bit: decisions 1, 0,
      // 1 give 1, 2, 5.
      i = 2 * i + static_cast<std::uint32_t>(key(u) > y);
    }
    const std::uint32_t leaf = walk(f, 0, row);
    EXPECT_EQ(o.leaf_nodes[i], leaf);
    EXPECT_EQ(o.leaf_payloads[i], f.nodes[leaf].w);
    EXPECT_EQ(f.node_ids[leaf], t16.leaf_of_values(row));
  }
  // Another level would need 131072 slots, and none are made although the tree is just as regular.
  EXPECT_FALSE(build_one(complete_tree(17)).oblivious[0].has_value());
}

// ---- limits ----

TEST(CompactLayoutLimits, SplitFeature) {
  // Five low bits of x leave 27 for the feature. (2^27 - 1) * 32 is 0xffffffe0, and one feature
  // more would wrap x to 0.
  const CompactForest ok = build_one(stump(kMaxFeature - 1, 1.0f, true));
  EXPECT_EQ(ok.nodes[0].x, 0xffffffe0u);
  EXPECT_EQ(ok.trees[0].max_feature, kMaxFeature - 1);
  EXPECT_EQ(internal_text([] { build_one(stump(kMaxFeature, 1.0f, true)); }),
            "feature index 134217728 does not fit the compact split encoding");
  // The text names the tree's largest split feature.
  RegTree t = stump(1u << 28, 1.0f, false);
  // This later split has a small feature, so a message naming the last split seen would give 5
  // instead of the root's feature.
  t.expand_node(1, SplitRule::numeric(5, 1.0f, true), 0, 1, 0, 1);
  const std::vector<RegTree> trees{leaf_tree(1.0f), t};
  EXPECT_EQ(internal_text([&] { CompactForest::build(trees); }),
            "feature index 268435456 does not fit the compact split encoding");
}

TEST(CompactLayoutLimits, CategoryRunEnd) {
  // Only the run's end is encoded; the run itself is not read by the build.
  RegTree t = RegTree::single_leaf(1.0f);
  t.expand_node(0, SplitRule::categorical(0, {1}, true), 0, 1, 0, 1);
  // The run now claims more categories than are stored, so these forests may be inspected but not
  // walked.
  t.nodes[0].cat_end = kMaxCategoryEnd - 1;
  const CompactForest ok = build_one(t);
  EXPECT_EQ(ok.nodes[0].category_end(), kMaxCategoryEnd - 1);
  EXPECT_TRUE(ok.nodes[0].missing_to_first());
  t.nodes[0].cat_end = kMaxCategoryEnd;
  EXPECT_EQ(internal_text([&] { build_one(t); }),
            "categorical set range does not fit the compact encoding");

  // The shift by earlier trees' categories counts.
  RegTree first = RegTree::single_leaf(1.0f);
  first.expand_node(0, SplitRule::categorical(0, {1, 2, 3}, true), 0, 1, 0, 1);
  // Three categories come before this run, so its end becomes kMaxCategoryEnd - 4 + 3, the largest
  // value accepted. One more reaches the exclusive limit.
  t.nodes[0].cat_end = kMaxCategoryEnd - 4;
  EXPECT_NO_THROW(CompactForest::build(std::vector<RegTree>{first, t}));
  t.nodes[0].cat_end = kMaxCategoryEnd - 3;
  EXPECT_EQ(internal_text([&] { CompactForest::build(std::vector<RegTree>{first, t}); }),
            "categorical set range does not fit the compact encoding");
}

TEST(CompactLayoutLimits, LeafVectorOffset) {
  // The conversion is called directly because reaching its limit through a build would take 2^32
  // floats, 16 GiB of leaf vectors.
  EXPECT_EQ(detail::leaf_vector_word(0), 0u);
  EXPECT_EQ(detail::leaf_vector_word(0xffffffffu), 0xffffffffu);
  EXPECT_EQ(internal_text([] { detail::leaf_vector_word(std::size_t{1} << 32); }),
            "leaf vectors exceed the compact encoding");
}

}  // namespace
}  // namespace tarnvelde::tree::compact
