// The heap form of compact trees and its walk: which trees get one, and
// that every form of the walk (scalar steps only, AVX2 levels first) reaches
// the leaves the lockstep and per-lane paths reach, on trees of every depth
// up to the limit, unbalanced ones, missing values on both sides, and block
// sizes with and without tail rows.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "simd/mod.hpp"
#include "support/matrices.hpp"
#include "tree/compact/compact_support.hpp"
#include "tree/compact/heap_walk.hpp"
#include "tree/compact/kernels.hpp"
#include "tree/compact/layout.hpp"
#include "tree/compact/row_block.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::tree::compact {
namespace {

using testing::chain_tree;
using testing::kNaN;
using testing::leaf_tree;
using testing::random_row;
using testing::random_tree;
using testing::stump;

std::vector<float> random_rows(std::mt19937& rng, std::size_t n_rows, std::size_t n_cols) {
  std::vector<float> values;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::vector<float> row = random_row(rng, n_cols);
    values.insert(values.end(), row.begin(), row.end());
  }
  return values;
}

// Trees of every depth from 0 to the heap limit: single leaves, stumps with
// missing values either way, random unbalanced trees (some levels sparse),
// and complete ones.
std::vector<RegTree> heap_trees(std::mt19937& rng, std::uint32_t n_features) {
  std::vector<RegTree> trees;
  trees.push_back(leaf_tree(0.75f));
  trees.push_back(stump(0, 0.0f, true));
  trees.push_back(stump(n_features - 1, 0.5f, false));
  for (std::uint32_t depth = 2; depth <= kHeapMaxDepth; ++depth) {
    trees.push_back(random_tree(rng, {.n_features = n_features, .max_depth = depth, .split_probability = 0.6}));
    trees.push_back(random_tree(rng, {.n_features = n_features, .max_depth = depth, .split_probability = 1.0}));
  }
  trees.push_back(chain_tree(5, 1));  // a one-sided tree shallow enough for a heap form
  return trees;
}

// The same forest without heap forms: the kernels take the lockstep path.
CompactForest without_heaps(CompactForest f) {
  f.heaps.assign(f.heaps.size(), std::nullopt);
  return f;
}

TEST(CompactHeapForm, WhichTreesGetOne) {
  std::mt19937 rng(3);
  struct Case {
    const char* name;
    RegTree tree;
    bool heap;
  };
  const Case cases[] = {
      {"single leaf", leaf_tree(1.0f), true},
      {"stump", stump(2, 1.5f, false), true},
      {"chain of 6 (depth 6, any sparsity)", chain_tree(6), true},
      {"chain of 7 (128 bottom slots for 8 leaves)", chain_tree(7), false},
      {"complete depth 10", random_tree(rng, {.max_depth = 10, .split_probability = 1.0}), true},
      {"complete depth 11", random_tree(rng, {.max_depth = 11, .split_probability = 1.0}), false},
      {"categorical", random_tree(rng, {.max_depth = 4, .split_probability = 1.0, .categorical_probability = 0.5}),
       false},
  };
  for (const Case& c : cases) {
    const CompactForest f = CompactForest::build(std::span(&c.tree, 1));
    ASSERT_EQ(f.heaps.size(), 1u);
    EXPECT_EQ(f.heaps[0].has_value(), c.heap) << c.name;
    if (!f.heaps[0]) continue;
    const HeapTree& h = *f.heaps[0];
    EXPECT_EQ(h.depth, f.trees[0].depth) << c.name;
    ASSERT_EQ(h.slots.size(), std::size_t{2} << h.depth) << c.name;
    // Every bottom slot names a leaf of the tree, with its payload.
    for (std::size_t s = std::size_t{1} << h.depth; s < h.slots.size(); ++s) {
      const std::uint32_t leaf = static_cast<std::uint32_t>(h.slots[s] >> 32);
      ASSERT_LT(leaf, f.nodes.size()) << c.name;
      EXPECT_EQ(f.nodes[leaf].z, leaf) << c.name << " slot " << s;
      EXPECT_EQ(static_cast<std::uint32_t>(h.slots[s]), f.nodes[leaf].w) << c.name << " slot " << s;
    }
  }
}

// Rows whose values sit on the forest's thresholds: each one a threshold of
// its feature, the float just below or above it, a zero of either sign or
// missing, so that every comparison meets its boundary.
std::vector<float> threshold_rows(std::mt19937& rng, const std::vector<RegTree>& trees, std::size_t n_rows,
                                  std::size_t n_cols) {
  std::vector<std::vector<float>> cuts(n_cols);
  for (const RegTree& t : trees) {
    for (const Node& n : t.nodes) {
      if (!n.is_leaf() && n.split_feature < n_cols) cuts[n.split_feature].push_back(n.split_cond);
    }
  }
  std::vector<float> values(n_rows * n_cols);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < n_cols; ++f) {
      const unsigned pick = rng() % 8;
      float v = pick == 6 ? -0.0f : pick == 7 ? kNaN : 0.0f;
      if (pick < 6 && !cuts[f].empty()) {
        v = cuts[f][rng() % cuts[f].size()];
        if (pick == 4) v = std::nextafter(v, -INFINITY);
        if (pick == 5) v = std::nextafter(v, INFINITY);
      }
      values[r * n_cols + f] = v;
    }
  }
  return values;
}

// The heap walk's forms, called directly: the leaves of each lane equal the
// row walk of the RegTree; the margins output adds the same products. Random
// rows, and rows on the thresholds.
TEST(CompactHeapWalk, ScalarAndVectorFormsReachTheTreesLeaves) {
  constexpr std::size_t kCols = 7, kGroups = 5;
  std::mt19937 rng(11);
  const std::vector<RegTree> trees = heap_trees(rng, kCols);
  const CompactForest forest = CompactForest::build(trees);
  for (bool on_thresholds : {false, true}) {
    SCOPED_TRACE(on_thresholds ? "rows on the thresholds" : "random rows");
    const std::vector<float> values = on_thresholds ? threshold_rows(rng, trees, kGroups * kLanes, kCols)
                                                    : random_rows(rng, kGroups * kLanes, kCols);
    RowBlock block = RowBlock::borrowed(values, kCols);
    block.load(0, kGroups * kLanes);
    const std::size_t words = kWordsPerFeature * kCols;
    using Walk = void (*)(const HeapTree&, const std::uint32_t*, std::size_t, std::size_t, const HeapOutput&) noexcept;
    std::vector<std::pair<const char*, Walk>> walks{{"scalar", &detail::heap_walk_scalar}};
    if (simd::cpu_has_avx2_fma()) walks.emplace_back("avx2", &detail::heap_walk_avx2);
    std::size_t walked = 0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
      if (!forest.heaps[t]) continue;  // a sparse deep random tree
      ++walked;
      const HeapTree& h = *forest.heaps[t];
      for (const auto& [name, walk] : walks) {
        SCOPED_TRACE(std::string(name) + ", tree " + std::to_string(t) + ", depth " + std::to_string(h.depth));
        std::vector<std::uint32_t> leaves(kGroups * kLanes, 0xdeadbeefu);
        walk(h, block.lanes().data(), words, kGroups, HeapOutput{leaves.data()});
        std::vector<float> cells(kGroups * kLanes * 3, 0.5f);
        walk(h, block.lanes().data(), words, kGroups, HeapOutput{nullptr, cells.data(), 3, 0.375f});
        for (std::size_t r = 0; r < kGroups * kLanes; ++r) {
          const std::uint32_t want =
              trees[t].leaf_of_values(std::span<const float>(values).subspan(r * kCols, kCols));
          ASSERT_LT(leaves[r], forest.node_ids.size());
          ASSERT_EQ(forest.node_ids[leaves[r]], want) << "row " << r;
          const float p = trees[t].nodes[want].leaf_value * 0.375f;
          const float sum = 0.5f + p;
          ASSERT_EQ(std::bit_cast<std::uint32_t>(cells[r * 3]), std::bit_cast<std::uint32_t>(sum)) << "row " << r;
          ASSERT_EQ(std::bit_cast<std::uint32_t>(cells[r * 3 + 1]), std::bit_cast<std::uint32_t>(0.5f)) << "row " << r;
        }
      }
    }
    EXPECT_GE(walked, trees.size() - 3);
  }
}

// Through the block kernels: the heap path gives the margins, vectors and
// leaves of the lockstep path bit for bit, for blocks of 0 to 257 rows (tail
// rows on the row path) from every block form, with weights 1 and 0.3.
TEST(CompactHeapWalk, BlockKernelsMatchTheLockstepPath) {
  constexpr std::size_t kCols = 9, kRows = 300, kStart = 3;
  std::mt19937 rng(29);
  const std::vector<RegTree> trees = heap_trees(rng, kCols);
  const CompactForest heap = CompactForest::build(trees);
  const CompactForest lockstep = without_heaps(heap);
  std::vector<float> values = random_rows(rng, kRows, kCols);
  for (std::size_t i = 0; i < values.size(); i += 5) values[i] = kNaN;  // many missing values
  const data::DMatrix csr = ::tarnvelde::testing::csr_matrix(values, kCols);
  const data::DMatrix marker = ::tarnvelde::testing::dense_matrix(values, kCols, -999.0f);
  struct Form {
    const char* name;
    RowBlock block;
  };
  Form forms[] = {{"caller rows", RowBlock::borrowed(values, kCols)},
                  {"csr", RowBlock::for_rows(data::RowSource::of(csr))},
                  {"dense -999 marker", RowBlock::for_rows(data::RowSource::of(marker))}};
  const std::size_t n_trees = trees.size();
  for (Form& form : forms) {
    for (std::size_t rows : {0, 1, 15, 16, 17, 31, 48, 257}) {
      form.block.load(kStart, rows);
      for (float weight : {1.0f, 0.3f}) {
        SCOPED_TRACE(std::string(form.name) + ", rows " + std::to_string(rows) + ", weight " + std::to_string(weight));
        auto run = [&](const CompactForest& f) {
          std::vector<float> margins(rows * 2 + 1, 0.25f), vectors(rows * 2, -0.5f);
          std::vector<std::uint32_t> leaves(rows * n_trees + 1, 7u);
          for (std::size_t t = 0; t < n_trees; ++t) {
            predict_block_margins(f, form.block, t, rows, weight, std::span<float>(margins).subspan(t % 2), 2);
            predict_block_leaves(f, form.block, t, rows, std::span<std::uint32_t>(leaves).subspan(t), n_trees);
          }
          std::vector<std::uint32_t> bits;
          for (float m : margins) bits.push_back(std::bit_cast<std::uint32_t>(m));
          bits.insert(bits.end(), leaves.begin(), leaves.end());
          return bits;
        };
        ASSERT_EQ(run(heap), run(lockstep));
      }
    }
  }
}

// Vector leaves take the heap path's leaf output: the same vectors as the
// lockstep path.
TEST(CompactHeapWalk, VectorLeavesMatchTheLockstepPath) {
  constexpr std::size_t kCols = 5, kRows = 70, kK = 3;
  std::mt19937 rng(41);
  std::vector<RegTree> trees;
  for (std::uint32_t depth : {1u, 3u, 6u}) {
    // Random splits, then a vector of kK values per node.
    RegTree t = random_tree(rng, {.n_features = kCols, .max_depth = depth, .split_probability = 0.7});
    t.size_leaf_vector = kK;
    t.leaf_vectors.clear();
    for (std::size_t n = 0; n < t.nodes.size(); ++n) {
      for (std::size_t j = 0; j < kK; ++j) t.leaf_vectors.push_back(static_cast<float>(n) * 0.25f - static_cast<float>(j));
    }
    trees.push_back(std::move(t));
  }
  const CompactForest heap = CompactForest::build(trees);
  for (std::size_t t = 0; t < trees.size(); ++t) ASSERT_TRUE(heap.heaps[t].has_value());
  const CompactForest lockstep = without_heaps(heap);
  const std::vector<float> values = random_rows(rng, kRows, kCols);
  RowBlock block = RowBlock::borrowed(values, kCols);
  block.load(0, kRows);
  auto run = [&](const CompactForest& f) {
    std::vector<float> out(kRows * kK, 0.125f);
    for (std::size_t t = 0; t < trees.size(); ++t) predict_block_vectors(f, block, t, kRows, 0.5f, out, kK);
    std::vector<std::uint32_t> bits;
    for (float v : out) bits.push_back(std::bit_cast<std::uint32_t>(v));
    return bits;
  };
  EXPECT_EQ(run(heap), run(lockstep));
}

}  // namespace
}  // namespace tarnvelde::tree::compact
