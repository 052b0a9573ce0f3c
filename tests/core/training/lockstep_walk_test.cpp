/*
 * Checks that add_tree_lockstep adds a tree's predictions to one output of a margin vector with
 * exactly the bits of a plain per-row walk, and that it returns false for inputs it declines.
 * Trees, rows and starting margins come from seeded generators, so a failing case can be repeated.
 * Accepted cases go through expect_same_at_1_and_8 and are then compared as bytes with
 * walked_row_by_row, which serves as the reference.
 */
#include "training/lockstep_walk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "rng/rng.hpp"
#include "support/matrices.hpp"
#include "support/model_fixtures.hpp"
#include "support/float_values.hpp"
#include "support/test_support.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::training {
namespace {

constexpr std::size_t kWalkFeatures = 8;
using testing::kNaN;

std::vector<float> start_margins(std::size_t n, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(g.next_f64() * 3.0 - 1.5);
  return v;
}

// The node-by-node walk, row by row.
std::vector<float> walked_row_by_row(const tree::RegTree& tree, const data::DMatrix& m, std::vector<float> margins,
                                     std::size_t k, std::size_t group) {
  // Margins are row-major with k outputs per row: for k = 3 and group = 2, row 4 adds to index 14.
  for (std::size_t r = 0; r < m.n_rows(); ++r) margins[r * k + group] += tree.predict_row(m, r);
  return margins;
}

// Grid-valued rows hit thresholds and markers exactly; the deep trees take
// the row-by-row form past depth 16, trees past depth 12 the scalar lockstep
// form, the others (where the processor has AVX2) the vector walk over the
// heap form, and the row counts leave short groups at the ends of the
// pool's pieces.
TEST(LockstepWalk, ReachesTheLeavesOfTheNodeWalkBitForBit) {
  // The tree comes from depth and expand, marker is the value the dense matrix is told to treat as
  // missing, and k and group pick the output column that is updated.
  struct Case {
    std::string name;
    std::uint32_t depth;
    double expand;
    float marker;
    std::size_t rows;
    std::size_t k;
    std::size_t group;
  };
  const Case cases[] = {
      {"depth 8, NaN missing, tail rows only", 8, 0.9, kNaN, 13, 1, 0},
      {"depth 8, NaN missing, parallel", 8, 0.9, kNaN, 20011, 1, 0},
      {"depth 8, marker 0.5 (present NaN impossible)", 8, 0.7, 0.5f, 9001, 3, 2},
      {"depth 8, marker -0 also takes +0", 8, 0.7, -0.0f, 9001, 2, 1},
      {"depth 12, the deepest heap form", 12, 0.8, kNaN, 20011, 1, 0},
      {"depth 13, scalar lockstep", 13, 0.7, 0.5f, 9001, 2, 0},
      {"depth 3, fewer rows than one vector group", 3, 1.0, kNaN, 40, 1, 0},
      {"lopsided depth 24", 24, 0.3, kNaN, 20011, 1, 0},
      {"single leaf", 0, 0.0, kNaN, 5000, 1, 0},
  };
  // Incremented before use, so the first case runs with 41. Inserting a case in the middle gives
  // all later ones different trees and rows.
  std::uint64_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rng::Rng g = rng::Rng::seed_from_u64(++seed);
    const tree::RegTree tree = testing::random_tree(g, testing::TreeShape{.depth = c.depth, .expand = c.expand});
    const data::DMatrix m = testing::dense_matrix(testing::random_rows(g, c.rows, kWalkFeatures, 0.15), kWalkFeatures,
                                                  c.marker);
    const std::vector<float> start = start_margins(c.rows * c.k, seed);
    const std::vector<float> fast = testing::expect_same_at_1_and_8([&] {
      // The walk adds in place, so each run needs a fresh copy of the start; a second run on the
      // same vector would add the tree twice.
      std::vector<float> v = start;
      EXPECT_TRUE(add_tree_lockstep(tree, m, v, c.k, c.group, 4096, 1024));
      return v;
    });
    // Comparing bytes tells -0 from +0 and lets equal NaN patterns match, neither of which float
    // equality does.
    EXPECT_EQ(testing::bytes_of(fast), testing::bytes_of(walked_row_by_row(tree, m, start, c.k, c.group)));
    if (c.depth > 0) {
      EXPECT_NE(testing::bytes_of(fast), testing::bytes_of(start));
    }
  }
}

// Trees and matrices the flattened walk does not cover are left to the
// generic walk, with the margins untouched.
TEST(LockstepWalk, DeclinesWhatItDoesNotCover) {
  rng::Rng g = rng::Rng::seed_from_u64(3);
  const std::vector<float> rows = testing::random_rows(g, 100, kWalkFeatures);
  const data::DMatrix dense = testing::dense_matrix(rows, kWalkFeatures, kNaN);
  const data::DMatrix csr = testing::csr_matrix(rows, kWalkFeatures);
  const tree::RegTree numeric = testing::random_tree(g, testing::TreeShape{.depth = 4});
  tree::RegTree past_columns = numeric;
  // Columns run from 0 to 7, so 8 is the first index past them.
  past_columns.nodes[0].split_feature = kWalkFeatures;
  tree::RegTree cyclic = numeric;
  // With both links of the root's left child set to node 0, a row that goes left at the root would
  // come back to it and never reach a leaf.
  cyclic.nodes[cyclic.nodes[0].left].left = 0;
  cyclic.nodes[cyclic.nodes[0].left].right = 0;
  struct Case {
    const char* name;
    tree::RegTree tree;
    const data::DMatrix* matrix;
  };
  const Case cases[] = {
      {"csr rows", numeric, &csr},
      {"categorical split", testing::random_tree(g, testing::TreeShape{.depth = 4, .categorical = 1.0}), &dense},
      {"linear leaves", testing::random_tree(g, testing::TreeShape{.depth = 4, .linear = true}), &dense},
      {"leaf vectors", testing::random_tree(g, testing::TreeShape{.depth = 4, .vector_size = 2}), &dense},
      {"split feature past the columns", past_columns, &dense},
      {"child pointing back at the root", cyclic, &dense},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Margins that start at 1 show whether anything was added before the tree was declined.
    std::vector<float> v(100, 1.0f);
    EXPECT_FALSE(add_tree_lockstep(c.tree, *c.matrix, v, 1, 0, 4096, 1024));
    EXPECT_EQ(v, std::vector<float>(100, 1.0f));
  }
}

}  // namespace
}  // namespace tarnvelde::training
