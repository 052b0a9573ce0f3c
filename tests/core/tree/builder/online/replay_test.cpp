// The level-by-level replay of a subtree's statistics against taking each
// row down the tree alone, adding its pair at every node it passes: the same
// bits at every node (sums, histograms, which nodes have one), with gradient
// magnitudes far apart so that any change in the order of the additions
// shows; on dense, missing and CSR rows, through a row map, from an inner
// node, with nodes no row reaches, and on one worker and several.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "data/ghist.hpp"
#include "error/error.hpp"
#include "data/quantile.hpp"
#include "pool/sized.hpp"
#include "support/matrices.hpp"
#include "training/train_support.hpp"
#include "tree/builder/online/replay.hpp"

namespace tarnvelde::tree::builder::online {
namespace {


// Root splits x0; its left child x1; its right child sends every row right
// (x0 below any value), and the empty left side is a split itself; a
// default-left split on x3 (the feature with missing values) below.
RegTree test_tree() {
  RegTree t = RegTree::single_leaf(0.0f);
  const auto [a, b] = t.expand_node(0, tree::SplitRule::numeric(0, 0.5f, false), 0.1f, 0.0f, 0.2f, 0.0f);
  const auto [c, d] = t.expand_node(a, tree::SplitRule::numeric(1, 0.3f, true), 0.3f, 0.0f, 0.4f, 0.0f);
  const auto [e, f] = t.expand_node(b, tree::SplitRule::numeric(0, -1.0f, false), 0.5f, 0.0f, 0.6f, 0.0f);
  t.expand_node(e, tree::SplitRule::numeric(2, 0.5f, false), 0.7f, 0.0f, 0.8f, 0.0f);
  t.expand_node(c, tree::SplitRule::numeric(3, 0.6f, true), 0.9f, 0.0f, 1.0f, 0.0f);
  (void)d;
  (void)f;
  return t;
}

// Pairs of widely spread magnitudes (from 1e-7 to 1e5), so that sums in
// another order round differently.
std::vector<objective::GradientPair> spread_pairs(std::size_t n) {
  std::vector<objective::GradientPair> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double scale = std::pow(10.0, static_cast<double>(i * 7 % 13) - 7.0);
    out[i].grad = static_cast<float>(scale * (static_cast<double>(i * 2654435761u % 1000) / 500.0 - 1.0));
    out[i].hess = static_cast<float>(scale * (1.0 + static_cast<double>(i % 17)));
  }
  return out;
}

// Each replay row taken alone from `root` to its leaf, its pair added to the
// sums of every node it passes and, at a split, to that node's histogram.
void walk_rows_alone(const RegTree& tree, std::uint32_t root, const ReplayRows& in, std::vector<NodeStats>& stats,
                     std::vector<float>& margins) {
  const data::BinnedIndex& binned = *in.binned;
  binned.global_bins().visit([&](const auto* ids, std::size_t) {
    for (std::size_t i = 0; i < in.n_rows; ++i) {
      const std::size_t row = in.data_rows.empty() ? i : in.data_rows[i];
      const double g = static_cast<double>(in.gradients[i].grad);
      const double h = static_cast<double>(in.gradients[i].hess);
      std::size_t id = root;
      for (;;) {
        stats[id].grad_sum += g;
        stats[id].hess_sum += h;
        const Node& n = tree.nodes[id];
        if (n.is_leaf()) {
          margins[i] += n.leaf_value;
          break;
        }
        double* hist = stats[id].histogram_mut(binned.total_bins()).data();
        for (std::uint64_t k = binned.row_begin(i); k < binned.row_end(i); ++k) {
          hist[2 * static_cast<std::size_t>(ids[k])] += g;
          hist[2 * static_cast<std::size_t>(ids[k]) + 1] += h;
        }
        const bool left = Node::goes_left(tree.categories, n, in.data->is_present(row, n.split_feature));
        id = static_cast<std::size_t>(left ? n.left : n.right);
      }
    }
  });
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(OnlineReplay, LevelByLevelMatchesEachRowWalkedAlone) {
  struct Case {
    std::string name;
    std::size_t rows;
    bool missing;
    bool csr;
    bool mapped;        // replay every third row of the data through a row map
    std::uint32_t root;  // 0, or the root's left child
    std::size_t threads;
  };
  const Case cases[] = {
      // Over 16,384 rows at the root: the histogram filled in feature blocks.
      {"dense, many rows, 4 workers", 40000, false, false, false, 0, 4},
      {"dense, row map, inner node, 4 workers", 60000, false, false, true, 1, 4},
      {"dense, many rows, 1 worker", 40000, false, false, false, 0, 1},
      {"missing values, 4 workers", 30000, true, false, false, 0, 4},
      {"missing values, row map, 4 workers", 9000, true, false, true, 1, 4},
      {"CSR, row map, 4 workers", 9000, true, true, true, 0, 4},
      {"one row", 1, false, false, false, 0, 4},
  };
  const RegTree tree = test_tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const data::DMatrix dense = training::testing::regression_set(c.rows, 5, 31, c.missing);
    const data::DMatrix data = c.csr ? testing::csr_copy(dense) : dense;
    auto cuts = data::QuantileCuts::build(data, 64);
    ASSERT_TRUE(cuts.has_value());
    std::vector<std::uint32_t> data_rows;
    std::vector<std::uint64_t> picked;
    if (c.mapped) {
      for (std::uint32_t r = 0; r < data.n_rows(); r += 3) {
        data_rows.push_back(r);
        picked.push_back(r);
      }
    }
    const data::DMatrix selected = c.mapped ? *data.select_rows(picked) : data;
    const data::BinnedIndex binned = data::BinnedIndex::build(selected, *cuts);
    const std::vector<objective::GradientPair> pairs = spread_pairs(selected.n_rows());
    ReplayRows in;
    in.data = &data;
    in.data_rows = data_rows;
    in.binned = &binned;
    in.gradients = pairs;
    in.n_rows = selected.n_rows();

    std::vector<NodeStats> expected(tree.nodes.size());
    std::vector<float> expected_margins(in.n_rows, 0.25f);
    walk_rows_alone(tree, c.root, in, expected, expected_margins);
    // Statistics left over from before are replaced.
    std::vector<NodeStats> got(tree.nodes.size());
    for (NodeStats& s : got) {
      s.grad_sum = 3.0;
      s.histogram_mut(binned.total_bins())[0] = 1.0;
    }
    std::vector<float> margins(in.n_rows, 0.25f);
    const Result<bool> ran = pool::run_with_nthread(c.threads, [&]() -> Result<bool> {
      replay_subtree(tree, c.root, in, got, margins);
      return true;
    });
    ASSERT_TRUE(ran.has_value());
    std::vector<bool> inside(tree.nodes.size(), false);
    for (std::vector<std::uint32_t> stack{c.root}; !stack.empty();) {
      const std::uint32_t id = stack.back();
      stack.pop_back();
      inside[id] = true;
      if (tree.nodes[id].is_leaf()) continue;
      stack.push_back(static_cast<std::uint32_t>(tree.nodes[id].left));
      stack.push_back(static_cast<std::uint32_t>(tree.nodes[id].right));
    }
    bool some_empty_split = false;
    for (std::uint32_t id = 0; id < tree.nodes.size(); ++id) {
      if (!inside[id]) {
        // Nodes outside the subtree keep what they held.
        EXPECT_EQ(got[id].grad_sum, 3.0);
        continue;
      }
      SCOPED_TRACE("node " + std::to_string(id));
      EXPECT_TRUE(same_bits(got[id].grad_sum, expected[id].grad_sum));
      EXPECT_TRUE(same_bits(got[id].hess_sum, expected[id].hess_sum));
      ASSERT_EQ(got[id].has_histogram(), expected[id].has_histogram());
      if (!tree.nodes[id].is_leaf() && !expected[id].has_histogram()) some_empty_split = true;
      const auto a = got[id].histogram();
      const auto b = expected[id].histogram();
      ASSERT_EQ(a.size(), b.size());
      if (!a.empty()) {
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
      }
    }
    if (c.rows > 1 && c.root == 0) {
      EXPECT_TRUE(some_empty_split);
    }
    EXPECT_EQ(std::memcmp(margins.data(), expected_margins.data(), margins.size() * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace tarnvelde::tree::builder::online
