/*
 * Recomputes the statistics of a tree's nodes by sending rows down from a chosen root, one level
 * at a time. Each node on the frontier first sums its own row list, then either adds its leaf
 * value to the margins or divides the list between its two children, whose lists make up the next
 * level. Nodes of one level touch separate lists and statistics, so they can run as parallel
 * tasks. Lists stay in ascending row order throughout, which keeps the floating-point sums the
 * same whatever the thread count.
 */
#include "tree/builder/online/replay.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "error/internal.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::tree::builder::online {

namespace {

// Levels whose row lists hold at least this many rows run their nodes side
// by side.
constexpr std::size_t kParallelNodeRows = 4096;
// A node with at least this many rows fills its histogram in feature blocks,
// one task each (every bin still sums its rows in row order).
constexpr std::size_t kParallelHistogramRows = 16384;
constexpr std::uint64_t kHistogramFeatureBlock = 4;

// The replay rows of `rows` (ascending) that go left and right at split
// `node`, each side keeping the order.
void partition(const RegTree& tree, const Node& node, const ReplayRows& in, const std::vector<std::uint32_t>& rows,
               std::vector<std::uint32_t>& left, std::vector<std::uint32_t>& right) {
  const data::DMatrix& data = *in.data;
  // The map applies to `data` alone; gradients, bins and margins are indexed by the replay row
  // itself.
  const bool mapped = !in.data_rows.empty();
  auto data_row = [&](std::uint32_t i) -> std::size_t { return mapped ? in.data_rows[i] : i; };
  // The column test keeps the direct index inside its row: with 3 columns, feature 3 of row 0
  // would read cell 3, the first cell of row 1.
  if (data.is_dense() && node.split_feature < data.n_cols()) {
    const float* v = data.dense_values().data();
    const std::size_t w = data.n_cols();
    const data::MissingRule rule = data.missing_rule();
    for (std::uint32_t i : rows) {
      const float x = v[data_row(i) * w + node.split_feature];
      const std::optional<float> value = rule.is_missing(x) ? std::nullopt : std::optional<float>(x);
      (Node::goes_left(tree.categories, node, value) ? left : right).push_back(i);
    }
    return;
  }
  for (std::uint32_t i : rows) {
    const bool l = Node::goes_left(tree.categories, node, data.is_present(data_row(i), node.split_feature));
    (l ? left : right).push_back(i);
  }
}

// The sums (and, at a split, the histogram) of a node from its rows, added
// in row order.
void fill_stats(const Node& node, const ReplayRows& in, const std::vector<std::uint32_t>& rows, NodeStats& stats) {
  const data::BinnedIndex& binned = *in.binned;
  const std::span<const objective::GradientPair> gradients = in.gradients;
  double g = 0.0;
  double h = 0.0;
  // Floating-point addition depends on order, so another row order could change the last bits of
  // these sums.
  for (std::uint32_t r : rows) {
    g += static_cast<double>(gradients[r].grad);
    h += static_cast<double>(gradients[r].hess);
  }
  // Resetting first lets go of any old histogram and deferred additions, so histogram_mut below
  // starts from a new zeroed buffer and its assertion holds.
  stats = NodeStats{};
  stats.grad_sum = g;
  stats.hess_sum = h;
  if (node.is_leaf() || rows.empty()) return;
  double* hist = stats.histogram_mut(binned.total_bins()).data();
  if (binned.all_rows_full && rows.size() >= kParallelHistogramRows && pool::current_num_threads() > 1) {
    // Row r's entry f is its bin of feature f.
    const std::uint64_t n_features = binned.n_features;
    // Rounded up so the last block may be short: 10 features give (10 + 3) / 4 = 3 blocks,
    // covering features 0-3, 4-7 and 8-9.
    const std::size_t blocks =
        static_cast<std::size_t>((n_features + kHistogramFeatureBlock - 1) / kHistogramFeatureBlock);
    binned.global_bins().visit([&](const auto* ids, std::size_t) {
      // Each feature has its own range of global bins, so the tasks write to separate entries of
      // `hist` and need no locking.
      pool::for_each_index(0, blocks, [&](std::size_t k) {
        const std::uint64_t f0 = k * kHistogramFeatureBlock;
        const std::uint64_t f1 = std::min(n_features, f0 + kHistogramFeatureBlock);
        for (std::uint32_t r : rows) {
          const double gr = static_cast<double>(gradients[r].grad);
          const double hr = static_cast<double>(gradients[r].hess);
          const auto* row = ids + static_cast<std::size_t>(r) * n_features;
          for (std::uint64_t f = f0; f < f1; ++f) {
            const std::size_t b = static_cast<std::size_t>(row[f]);
            hist[2 * b] += gr;
            hist[2 * b + 1] += hr;
          }
        }
      });
    });
    return;
  }
  binned.global_bins().visit([&](const auto* ids, std::size_t) {
    for (std::uint32_t r : rows) {
      const double gr = static_cast<double>(gradients[r].grad);
      const double hr = static_cast<double>(gradients[r].hess);
      const std::uint64_t b0 = binned.row_begin(r);
      const std::uint64_t b1 = binned.row_end(r);
      for (std::uint64_t k = b0; k < b1; ++k) {
        const std::size_t b = static_cast<std::size_t>(ids[k]);
        hist[2 * b] += gr;
        hist[2 * b + 1] += hr;
      }
    }
  });
}

}  // namespace

void replay_subtree(const RegTree& tree, std::uint32_t root, const ReplayRows& rows, std::span<NodeStats> stats,
                    std::span<float> margins) {
  const std::size_t n_nodes = tree.nodes.size();
  error::check_index(root, n_nodes);
  TARNVELDE_ASSERT(stats.size() >= n_nodes, "node statistics for fewer nodes than the tree holds");
  TARNVELDE_ASSERT(rows.data_rows.empty() || rows.data_rows.size() == rows.n_rows, "a row map of another length");
  TARNVELDE_ASSERT(rows.gradients.size() >= rows.n_rows, "fewer gradient pairs than replay rows");
  // Sized for the whole tree up front, so the outer vector never reallocates while tasks append to
  // their children's lists.
  std::vector<std::vector<std::uint32_t>> lists(n_nodes);
  lists[root].resize(static_cast<std::size_t>(rows.n_rows));
  for (std::size_t i = 0; i < lists[root].size(); ++i) lists[root][i] = static_cast<std::uint32_t>(i);
  std::vector<std::uint32_t> frontier{root};
  while (!frontier.empty()) {
    auto one = [&](std::size_t k) {
      const std::uint32_t id = frontier[k];
      const Node& node = tree.nodes[id];
      fill_stats(node, rows, lists[id], stats[id]);
      if (node.is_leaf()) {
        // A row is in one list per level, so leaves running side by side write to different
        // margins. The value is added to what the margin already holds.
        if (!margins.empty())
          for (std::uint32_t r : lists[id]) margins[r] += node.leaf_value;
      } else {
        error::check_index(static_cast<std::size_t>(node.left), n_nodes);
        error::check_index(static_cast<std::size_t>(node.right), n_nodes);
        partition(tree, node, rows, lists[id], lists[static_cast<std::size_t>(node.left)],
                  lists[static_cast<std::size_t>(node.right)]);
      }
      // Swapping with an empty vector releases the memory, which clear() would keep; the rows now
      // live in the children's lists.
      std::vector<std::uint32_t>().swap(lists[id]);
    };
    std::size_t level_rows = 0;
    for (std::uint32_t id : frontier) level_rows += lists[id].size();
    // A lone node runs on this thread and can still split its histogram by feature blocks. Two
    // nodes of 3000 and 1500 rows total 4500, enough to run in parallel.
    if (frontier.size() > 1 && level_rows >= kParallelNodeRows && pool::current_num_threads() > 1) {
      pool::for_each_index(0, frontier.size(), one);
    } else {
      for (std::size_t k = 0; k < frontier.size(); ++k) one(k);
    }
    std::vector<std::uint32_t> next;
    // Children that no row reached are queued too, so their old statistics are replaced with zero
    // sums. A level made up of leaves queues nothing and ends the loop.
    for (std::uint32_t id : frontier) {
      const Node& node = tree.nodes[id];
      if (node.is_leaf()) continue;
      next.push_back(static_cast<std::uint32_t>(node.left));
      next.push_back(static_cast<std::uint32_t>(node.right));
    }
    frontier = std::move(next);
  }
}

}  // namespace tarnvelde::tree::builder::online
