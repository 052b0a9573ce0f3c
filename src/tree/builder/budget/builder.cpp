/*
 * Grows one tree best-first until no open node is left, the node limit is reached or the realized
 * gain passes its target. Each node owns a contiguous range of a single row order, and a split
 * rearranges only its own range, so leaves can be stored as ranges and later added to the margins
 * without walking the tree. Open nodes wait in a heap and are searched only when popped. Gradient
 * statistics are kept per fold, and a child takes its statistics from the split that made it.
 */
#include "tree/builder/budget/builder.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "tree/builder/budget/node_search.hpp"
#include "tree/builder/budget/split_search.hpp"
#include "tree/builder/partition.hpp"
#include "tree/builder/split.hpp"
#include "tree/node.hpp"

namespace tarnvelde::tree::builder::budget {

namespace {

// An expandable node.
struct OpenNode {
  std::uint64_t node = 0;
  // Half-open range of the node's rows within the tree's row order, not a range of row ids.
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t depth = 0;
  // The set_score of stats, fixed when the node is made.
  double priority = 0.0;
  FoldStats stats;
};

// Heap order: greater priority under the total order of f64; among equal
// priorities the smaller node id is greater.
bool heap_less(const OpenNode& a, const OpenNode& b) noexcept {
  // Integer keys give even a NaN priority a definite place. A plain comparison of doubles would
  // not be a valid heap order with NaN present.
  const std::int64_t ka = total_order_key(a.priority);
  const std::int64_t kb = total_order_key(b.priority);
  if (ka != kb) return ka < kb;
  return a.node > b.node;
}

// f32(clamped -G / (H + 1e-8)) x learning rate in f32. A NaN weight stays
// NaN through the clamp.
float leaf_value(double g, double h, const BudgetTreeSettings& s) noexcept {
  double w = unclamped_weight(g, h);
  // A max_delta_step of 0 turns clamping off. With G = -3, H = 1, a step of 0.7 and a learning
  // rate of 0.3, the weight of about 3 is cut to 0.7 and the leaf value is about 0.21.
  if (s.max_delta_step > 0.0) {
    if (w < -s.max_delta_step) w = -s.max_delta_step;
    if (w > s.max_delta_step) w = s.max_delta_step;
  }
  return static_cast<float>(w) * s.learning_rate;
}

bool use_pool(std::uint64_t rows) { return rows >= kParallelNodeRows && pool::current_num_threads() > 1; }

// The realized gains of a new child's rows, written to the gain table;
// returns the change of their sum (in row order).
double update_gain_table(std::span<const std::uint32_t> rows, float value, const RowGain& row_gain,
                         std::span<double> table, std::vector<double>& scratch) {
  double sum = 0.0;
  if (use_pool(rows.size())) {
    scratch.resize(rows.size());
    // Only the gains are computed in parallel, each into its own slot by position. The sum is then
    // taken serially in row order, because floating-point addition depends on order and the result
    // must match the serial path below. The callback must therefore allow concurrent calls.
    pool::for_each_chunk(0, rows.size(), kParallelNodeRows, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) scratch[i] = row_gain(rows[i], value);
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint32_t r = rows[i];
      sum = sum + (scratch[i] - table[r]);
      table[r] = scratch[i];
    }
    return sum;
  }
  for (const std::uint32_t r : rows) {
    const double g = row_gain(r, value);
    // Subtracting the old entry counts only the change: a row going from 0.5 to 0.8 adds 0.3.
    sum = sum + (g - table[r]);
    table[r] = g;
  }
  return sum;
}

}  // namespace

void BudgetTree::add_leaf_outputs(std::span<float> margins) const {
  for (const LeafRange& leaf : leaves) {
    error::check_index(static_cast<std::size_t>(leaf.node), tree.nodes.size());
    const float v = tree.nodes[static_cast<std::size_t>(leaf.node)].leaf_value;
    TARNVELDE_ASSERT(leaf.begin <= leaf.end && leaf.end <= row_order.size(), "budget tree: a leaf range lies outside the row order");
    for (std::uint64_t i = leaf.begin; i < leaf.end; ++i) {
      // Leaf ranges hold positions, so the row id has to be looked up before the margins are
      // touched.
      const std::uint32_t r = row_order[static_cast<std::size_t>(i)];
      error::check_index(r, margins.size());
      margins[r] = margins[r] + v;
    }
  }
}

// The Hessian is tested as f32 because the tree stores it so: 1e39 is finite as a double but not
// as a float.
bool RootTotals::finite() const noexcept { return std::isfinite(static_cast<float>(hess)) && std::isfinite(value); }

RootTotals root_totals(std::span<const objective::GradientPair> gradients, const BudgetTreeSettings& settings) {
  RootTotals out;
  // Rows are added in index order, and the fold depends only on the row id, so the totals are
  // reproducible.
  for (std::size_t r = 0; r < gradients.size(); ++r)
    out.stats.add_row(fold_of(static_cast<std::uint32_t>(r)), gradients[r].grad, gradients[r].hess);
  out.grad = out.stats.grad_total();
  out.hess = out.stats.hess_total();
  out.value = leaf_value(out.grad, out.hess, settings);
  return out;
}

Result<BudgetTree> build_budget_tree(const data::BinnedIndex& binned,
                                     std::span<const objective::GradientPair> gradients,
                                     const BudgetTreeSettings& settings) {
  const std::uint64_t n = binned.n_rows;
  TARNVELDE_ASSERT(gradients.size() == n, "budget tree: one gradient pair per row");
  TARNVELDE_ASSERT(n <= 0xFFFFFFFFull, "budget tree: row ids are 32-bit");
  const bool with_target = settings.gain_target.has_value();
  TARNVELDE_ASSERT(!with_target || static_cast<bool>(settings.row_gain), "budget tree: a gain target needs row gains");

  const RootTotals root = root_totals(gradients, settings);
  const double h0 = root.hess;
  const float root_value = root.value;
  // Stops before any tree is built, since the root's values would be stored in the model.
  if (!root.finite())
    return fail(Error::model_format(
        "training produced an invalid model: the root's Hessian sum or leaf value is not a finite f32 "
        "(extreme labels or sample weights)"));

  BudgetTree out;
  out.tree = RegTree::single_leaf(static_cast<float>(h0));
  out.tree.nodes[0].leaf_value = root_value;
  out.row_order.resize(static_cast<std::size_t>(n));
  // The order starts as the identity, with the root owning all of it. The vector is not resized
  // afterwards, so spans into it stay valid while nodes are split.
  std::iota(out.row_order.begin(), out.row_order.end(), std::uint32_t{0});

  std::vector<double> gain_table;
  // Entries start at 0 and are replaced whenever a row moves to a new child, so realized stays the
  // mean of the table over all n rows, apart from rounding. An unsplit root counts as 0.
  if (with_target) gain_table.assign(static_cast<std::size_t>(n), 0.0);
  std::vector<double> gain_scratch;
  double realized = 0.0;
  const double n_f64 = static_cast<double>(n);

  // The histogram and occupancy buffers, reused by every node. A node is
  // searched when it is popped: searching children when they are made
  // (two side by side) costs the searches of the nodes still open when the
  // tree stops and, at these node sizes, gains less from the pool than the
  // waking of its workers costs.
  BudgetNodeSearch search(binned);
  auto open_node = [&](std::uint64_t id, std::uint64_t begin, std::uint64_t end, std::uint64_t depth,
                       const FoldStats& stats) {
    return OpenNode{id, begin, end, depth, set_score(stats), stats};
  };
  std::vector<OpenNode> heap;
  // A single element is already a heap, so no push_heap is needed.
  heap.push_back(open_node(0, 0, n, 0, root.stats));

  for (;;) {
    // By now every leaf has been recorded by the branch for nodes without a split.
    if (heap.empty()) {
      out.stop = BudgetTreeStop::Exhausted;
      break;
    }
    const bool full = out.tree.nodes.size() >= kMaxNodes;
    // Tested before a node is popped, so all open nodes are still in the heap and can be recorded
    // as leaves; a popped node would be lost. The target must be exceeded, not just met, and the
    // node limit takes precedence as the stop reason.
    if (full || (with_target && realized > *settings.gain_target)) {
      for (const OpenNode& o : heap) out.leaves.push_back({o.node, o.begin, o.end});
      out.stop = full ? BudgetTreeStop::NodeLimit : BudgetTreeStop::GainTarget;
      break;
    }
    std::pop_heap(heap.begin(), heap.end(), heap_less);
    const OpenNode open = std::move(heap.back());
    heap.pop_back();
    const std::span<std::uint32_t> rows =
        std::span<std::uint32_t>(out.row_order).subspan(open.begin, open.end - open.begin);
    const std::optional<BudgetSplit> found =
        search.run(gradients, rows,
                   BudgetNodeContext{settings.max_delta_step, settings.learning_rate, open.depth, rows.size(),
                                     open.priority, open.stats, open.node == 0});

    if (!found) {
      // A node without a split is final, and the loop goes on with the other open nodes.
      out.leaves.push_back({open.node, open.begin, open.end});
      continue;
    }
    const BudgetSplit& split = *found;
    const data::QuantileCuts& cuts = binned.cuts;

    // The split in the tree's terms and in the partition's.
    tree::SplitRule tree_rule;
    // The two rules describe the same split: the partition compares bins or categories in the
    // binned data, while the tree stores cut values or categories.
    SplitRule partition_rule;
    if (!split.categories.empty()) {
      std::vector<std::uint32_t> cats;
      cats.reserve(split.categories.size());
      for (const std::uint32_t b : split.categories) {
        error::check_index(b, cuts.cut_values.size());
        // The split names categories by bin, so each is translated through its cut value.
        cats.push_back(Node::category_of(cuts.cut_values[b]));
      }
      std::sort(cats.begin(), cats.end());
      // Built before the next line, which moves cats away.
      partition_rule = SplitRule::category_set(cats);
      tree_rule = tree::SplitRule::categorical(split.feature, std::move(cats), split.default_left != 0);
    } else {
      error::check_index(static_cast<std::size_t>(split.bin), cuts.cut_values.size());
      partition_rule = SplitRule::of(NumericRule::bin_threshold(split.bin));
      tree_rule = tree::SplitRule::numeric(split.feature, cuts.cut_values[split.bin], split.default_left != 0);
    }

    RowPartition parts = partition_rows(binned, rows, partition_rule, split.feature, split.default_left);
    TARNVELDE_ASSERT(parts.left_rows.size() + parts.right_rows.size() == rows.size(),
                     "budget tree: the partition must cover the node's rows exactly");
    const std::uint64_t nl = parts.left_rows.size();
    // The count from the histogram search and the count from the actual partition must agree, or
    // the child statistics would belong to other rows.
    TARNVELDE_ASSERT(nl == split.left.count_total(), "budget tree: the partition disagrees with the histogram");
    // Left rows go to the front of the node's range. A node owning 10 to 18 with 3 left rows gives
    // children 10 to 13 and 13 to 18, ends excluded.
    std::copy(parts.left_rows.begin(), parts.left_rows.end(), rows.begin());
    std::copy(parts.right_rows.begin(), parts.right_rows.end(), rows.begin() + static_cast<std::ptrdiff_t>(nl));

    const double gl = split.left.grad_total();
    const double hl = split.left.hess_total();
    const double gr = split.right.grad_total();
    const double hr = split.right.hess_total();
    const float left_value = leaf_value(gl, hl, settings);
    const float right_value = leaf_value(gr, hr, settings);
    const auto [left_id, right_id] =
        out.tree.expand_node(static_cast<std::size_t>(open.node), tree_rule, left_value, static_cast<float>(hl),
                             right_value, static_cast<float>(hr));
    out.tree.nodes[static_cast<std::size_t>(open.node)].split_gain = static_cast<float>(split.gain);

    struct Child {
      std::uint32_t id;
      std::uint64_t begin, end;
      float value;
      const FoldStats* stats;
      const std::array<double, kFolds>* weights;
    };
    const Child kids[2] = {
        {left_id, open.begin, open.begin + nl, left_value, &split.left, &split.left_weights},
        {right_id, open.begin + nl, open.end, right_value, &split.right, &split.right_weights},
    };
    for (const Child& k : kids) {
      const std::span<const std::uint32_t> kid_rows =
          std::span<const std::uint32_t>(out.row_order).subspan(k.begin, k.end - k.begin);
      // Must run after the rows are copied back, since it reads the child's range. With n = 4, two
      // rows rising from 0 to 0.2 and 0.4 add 0.15.
      if (with_target) realized += update_gain_table(kid_rows, k.value, settings.row_gain, gain_table, gain_scratch) / n_f64;
      // Two entries are added per split, left before right, in the order of the splits.
      out.children.push_back({split.fold_ratio, *k.weights, k.end - k.begin});
    }
    // The statistics are copied into the nodes, because the split they come from ends with this
    // iteration.
    const OpenNode made[2] = {open_node(kids[0].id, kids[0].begin, kids[0].end, open.depth + 1, *kids[0].stats),
                              open_node(kids[1].id, kids[1].begin, kids[1].end, open.depth + 1, *kids[1].stats)};
    for (const OpenNode& o : made) {
      heap.push_back(o);
      std::push_heap(heap.begin(), heap.end(), heap_less);
    }
  }
  // Without a gain target nothing is accumulated and this stays 0.
  out.realized_gain = realized;
  return out;
}

}  // namespace tarnvelde::tree::builder::budget
