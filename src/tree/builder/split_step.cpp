#include "tree/builder/split_step.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "tree/builder/feature_list.hpp"
#include "tree/builder/partition.hpp"
#include "tree/builder/search.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/side_rows.hpp"
#include "tree/hist/dense_rows.hpp"
#include "tree/hist/feature_build.hpp"

namespace tarnvelde::tree::builder {

namespace {

using hist::QuantizedHistogram;

// Frees a vector's storage now rather than when its owner goes.
template <class T, class A>
void release_vector(std::vector<T, A>& v) noexcept {
  std::vector<T, A>().swap(v);
}

// Every bin of `h` unpacked and repacked at the width of To, which is wider.
template <class To>
QuantizedHistogram widen_to(const QuantizedHistogram& h) {
  return std::visit(
      [](const auto& bins) -> QuantizedHistogram {
        using From = typename std::decay_t<decltype(bins)>::value_type;
        if constexpr (sizeof(From) >= sizeof(To)) {
          error::internal_failure("a quantized histogram is widened to a width it already has");
        } else {
          std::vector<To> out(bins.size());
          for (std::size_t k = 0; k < bins.size(); ++k)
            out[k] = hist::convert_quantized_element<To>(bins[k]);
          return QuantizedHistogram(QuantizedHistogram::Bins(std::move(out)));
        }
      },
      h.bins());
}

QuantizedHistogram widen(const QuantizedHistogram& h, hist::QuantWidth to) {
  switch (to) {
    case hist::QuantWidth::I64:
      return widen_to<std::int64_t>(h);
    case hist::QuantWidth::I128:
      return widen_to<hist::i128>(h);
    case hist::QuantWidth::I32:
      break;
  }
  error::internal_failure("a quantized histogram is widened to a width it already has");
}

// The context of one child's search: its sums and weight come from the
// parent's split, its bounds from the applied split.
NodeContext child_context(double grad, double hess, const WeightBounds& bounds,
                          std::uint64_t node_id, std::size_t rows, double weight,
                          std::uint64_t tree_seed) noexcept {
  NodeContext c;
  c.grad = grad;
  c.hess = hess;
  c.lower = bounds.lower;
  c.upper = bounds.upper;
  c.node_id = node_id;
  c.rows = rows;
  c.weight = weight;
  c.tree_seed = tree_seed;
  return c;
}

// The bins of `features` over `rows` into `out`, from the rows' own
// gradient pairs in row order when `pairs` carries them.
void build_held_features(const data::BinnedIndex& binned, std::span<const objective::GradientPair> gradients,
                         std::span<const std::uint32_t> rows, std::span<const objective::GradientPair> pairs,
                         std::span<const std::uint32_t> features, hist::Histogram& out) {
  const bool with_pairs = !pairs.empty() && pairs.size() == rows.size();
  hist::build_feature_histograms(binned, rows, gradients,
                                 with_pairs ? pairs : std::span<const objective::GradientPair>(), features,
                                 out, false);
}

// The histogram of the child of `rows` (its gradient pairs in row order
// when `pairs` carries them), in a buffer from `pool` when there is one.
hist::Histogram build_smaller_child_histogram(const hist::HistogramBackend& backend,
                                              const data::BinnedIndex& binned,
                                              std::span<const objective::GradientPair> gradients,
                                              std::span<const std::uint32_t> rows,
                                              std::span<const objective::GradientPair> pairs,
                                              std::size_t n_bins, HistogramPool* pool,
                                              std::span<const std::uint32_t> features) {
  // build_histogram overwrites every bin, so a reused buffer's old sums
  // never reach the result.
  hist::Histogram built = pool ? pool->take(n_bins) : hist::Histogram(n_bins);
  if (!features.empty()) {
    build_held_features(binned, gradients, rows, pairs, features, built);
  } else if (!pairs.empty() && pairs.size() == rows.size()) {
    backend.build_histogram_ordered(binned, rows, gradients, pairs, built);
  } else {
    backend.build_histogram(binned, rows, gradients, built);
  }
  return built;
}

// The bins of `feature` in the child on the `left` side of a split that
// sends each of the feature's bins whole to one side, bin k to the left when
// goes_left(k), from the parent's: a bin on the child's side keeps the
// parent's sums, any other is zero (the rest of the buffer is left
// unspecified). Nothing when a parent bin is not finite: a bin the parent
// holds no row of is then not zero (it was formed as x - x), so it is no sum
// of the child's.
template <class GoesLeft>
std::optional<hist::Histogram> child_bins_from_parent(const data::QuantileCuts& cuts,
                                                      std::span<const hist::HistogramBin> parent,
                                                      std::uint32_t feature, bool left, HistogramPool* pool,
                                                      GoesLeft goes_left) {
  error::check_index(std::size_t{feature} + 1, cuts.feature_offsets.size());
  const std::uint64_t lo = cuts.feature_offsets[feature];
  const std::uint64_t hi = cuts.feature_offsets[feature + 1];
  TARNVELDE_ASSERT(lo <= hi && hi <= parent.size(), "a feature's bins lie beyond the histogram");
  for (std::uint64_t k = lo; k < hi; ++k)
    if (!std::isfinite(parent[k].grad_sum) || !std::isfinite(parent[k].hess_sum)) return std::nullopt;
  hist::Histogram out = pool ? pool->take(parent.size()) : hist::Histogram(parent.size());
  for (std::uint64_t k = lo; k < hi; ++k) out[k] = goes_left(k, lo) == left ? parent[k] : hist::HistogramBin{};
  return out;
}

// A numeric split on `feature`: bins up to the threshold bin go left, none
// for missing-only.
std::optional<hist::Histogram> child_from_parent(const data::QuantileCuts& cuts,
                                                 std::span<const hist::HistogramBin> parent,
                                                 std::uint32_t feature, const NumericRule& rule, bool left,
                                                 HistogramPool* pool) {
  const bool threshold = rule.kind == NumericKind::BinThreshold;
  return child_bins_from_parent(cuts, parent, feature, left, pool, [&](std::uint64_t k, std::uint64_t) {
    return threshold && k <= rule.position;
  });
}

// A category set split on categorical `feature`: a bin goes to the side of
// its category (every row of it went there).
std::optional<hist::Histogram> child_from_parent_categories(const data::QuantileCuts& cuts,
                                                            std::span<const hist::HistogramBin> parent,
                                                            std::uint32_t feature,
                                                            std::span<const std::uint32_t> categories, bool left,
                                                            HistogramPool* pool) {
  error::check_index(std::size_t{feature} + 1, cuts.feature_offsets.size());
  const std::vector<std::uint8_t> goes_left = category_bins_left(cuts, feature, categories);
  return child_bins_from_parent(cuts, parent, feature, left, pool, [&](std::uint64_t k, std::uint64_t lo) {
    return goes_left[k - lo] != 0;
  });
}

}  // namespace

std::pair<hist::Histogram, hist::Histogram> build_child_histogram(
    const hist::HistogramBackend& backend, const data::BinnedIndex& binned,
    std::span<const objective::GradientPair> gradients, std::span<const std::uint32_t> left_rows,
    std::span<const std::uint32_t> right_rows, hist::Histogram parent, HistogramPool* pool,
    std::span<const objective::GradientPair> left_pairs,
    std::span<const objective::GradientPair> right_pairs) {
  const bool left_built = left_rows.size() <= right_rows.size();
  hist::Histogram built = build_smaller_child_histogram(
      backend, binned, gradients, left_built ? left_rows : right_rows,
      left_built ? left_pairs : right_pairs, parent.size(), pool, {});
  hist::subtract_histogram(parent, built);
  if (left_built) return {std::move(built), std::move(parent)};
  return {std::move(parent), std::move(built)};
}

QuantizedHistogram subtract_quantized_sibling(QuantizedHistogram parent,
                                              const QuantizedHistogram& child) {
  if (parent.size() != child.size())
    error::internal_failure(text::cat("sibling quantized histograms differ in length: ",
                                      parent.size(), " and ", child.size()));
  if (parent.width() < child.width()) parent = widen(parent, child.width());
  return QuantizedHistogram::subtract(std::move(parent), child);
}

std::optional<InteractionState> child_interaction_state(
    const std::optional<std::vector<std::vector<std::uint32_t>>>& sets,
    const InteractionState* parent, std::uint32_t feature) {
  if (!sets) return std::nullopt;
  InteractionState s;
  if (parent != nullptr) s.path = parent->path;
  const auto at = std::lower_bound(s.path.begin(), s.path.end(), feature);
  if (at == s.path.end() || *at != feature) s.path.insert(at, feature);

  // Every set is ascending, so "contains the whole path" is an inclusion
  // test of two sorted lists; an empty set never contains the path, which
  // holds at least the split feature.
  std::vector<std::uint32_t> allowed = s.path;
  for (const std::vector<std::uint32_t>& set : *sets) {
    if (std::includes(set.begin(), set.end(), s.path.begin(), s.path.end()))
      allowed.insert(allowed.end(), set.begin(), set.end());
  }
  s.allowed = sorted_feature_list(allowed);
  return s;
}

std::pair<OpenNode, OpenNode> HistTreeBuilder::split_node(
    const data::BinnedIndex& binned, std::span<const objective::GradientPair> gradients,
    PendingSplit pending) const {
  OpenNode& parent = pending.node;
  const NodeSplit& split = parent.split;

  OpenNode left;
  OpenNode right;
  const bool final_children = pending.children_final != 0;
  // The float build of a child reads its rows' gradient pairs in sequence
  // when the partition carries them along (from the parent's, or gathered
  // once from the round's). A larger child of a third of the round's rows
  // or more receives none: its pairs would be read only once more, by its
  // own partition, which gathers them from the round's instead. That costs
  // about what writing and reading them here costs, and the pairs of the
  // longest lists are then never held (a tree's peak memory on 800,000 rows
  // falls by about 15 MB).
  const bool carry = !final_children && !parent.quantized && backend != nullptr &&
                     hist::detail::reads_ordered_pairs(binned) &&
                     (parent.pairs.empty() || parent.pairs.size() == parent.row_list().size());
  // Depth-wise children one level above the depth limit have final
  // children, whose partition carries no pairs: the larger child's pairs
  // would never be read (its histogram comes from the parent's), so only
  // the smaller child receives its own.
  const std::size_t larger_kept_below = pending.children_split_last != 0 ? 0 : gradients.size() / 3;
  // The smaller child's rows alone, when no later step reads the
  // children's rows but its histogram's: a held-feature tree's partition on
  // this thread.
  std::optional<SmallerSide> one_side;
  if (!parent.rowless && pending.children_rows_unread != 0 && !final_children && !parent.quantized &&
      !hist_features.empty() && parent.pairs.empty() &&
      (parent.row_list().size() < kPartitionParallelRows || pool::current_num_threads() < 2))
    one_side = smaller_side_rows(binned, parent.row_list(), split.rule, split.feature, split.default_left,
                                 parent.depth == 0 ? root_counts : std::span<const std::uint32_t>{});
  // Final leaves whose rows only the margins' update reads: the parent's
  // list stays whole with the split's side test, and nothing is partitioned.
  std::optional<LeafSides> sides;
  if (final_children && pending.leaf_sides != 0 && !parent.rowless && parent.borrowed.empty())
    sides = side_test(binned, split.rule, split.feature, split.default_left);
  if (parent.rowless) {
    // Neither child needs its rows: both histograms come from this one.
    left.rowless = right.rowless = true;
  } else if (sides) {
    left.rows = std::move(parent.rows);
    left.leaf_sides = std::move(sides);
    left.sibling_leaf = pending.right_id;
    right.listed_by_sibling = true;
  } else if (one_side) {
    // The larger child is left without its rows: a step that would need
    // them fails (it builds no histogram from a node without rows).
    OpenNode& listed = one_side->left_listed() ? left : right;
    listed.rows = std::move(one_side->rows);
    (one_side->left_listed() ? right : left).rowless = true;
  } else {
    RowPartition parts =
        carry ? partition_rows(binned, parent.row_list(), split.rule, split.feature, split.default_left,
                               GradientCarry{parent.pairs, gradients, &left.pairs, &right.pairs,
                                             larger_kept_below})
              : partition_rows(binned, parent.row_list(), split.rule, split.feature, split.default_left);
    left.rows = std::move(parts.left_rows);
    right.rows = std::move(parts.right_rows);
  }
  release_vector(parent.rows);
  parent.borrowed = {};
  release_vector(parent.pairs);
  // The children's row counts, listed or not.
  const std::size_t left_rows = one_side ? one_side->left : left.rows.size();
  const std::size_t right_rows = one_side ? one_side->right : right.rows.size();
  const std::size_t parent_rows = left_rows + right_rows;
  // 1 or 2: the left or right child's histogram still holds the parent's
  // sums, to be formed by its search.
  int sibling_pending = 0;

  if (final_children) {
    if (pending.hist_pool) pending.hist_pool->give(std::move(parent.hist));
    release_vector(parent.hist);
    parent.quantized.reset();
  } else if (!parent.quantized) {
    // The smaller child is built; the larger one takes the parent's sums,
    // and its search subtracts the built child's from them as it goes.
    TARNVELDE_ASSERT(backend != nullptr, "the tree builder has no histogram backend");
    const bool left_built = left_rows <= right_rows;
    OpenNode& small = left_built ? left : right;
    OpenNode& large = left_built ? right : left;
    const NumericKind kind = split.rule.numeric.kind;
    std::optional<hist::Histogram> taken;
    // The split feature's bins come from the parent's when they are its
    // rows' sums in list order: with one held feature at every node (a
    // sibling formed by subtraction then holds x - x = 0 or x - 0 = x in
    // each bin, the same sums), with several only at the root, as a
    // subtracted sibling's other features hold differences. The other held
    // features are walked over the child's rows, each on its own as the
    // whole build would.
    // A category set split on a categorical feature sends each bin whole
    // to one side too.
    const bool by_categories = split.rule.categorical && split.feature < binned.cuts.categorical.size() &&
                               binned.cuts.categorical[split.feature] == data::kCategoricalFeature;
    const bool whole_bins = (by_categories || (!split.rule.categorical && (kind == NumericKind::BinThreshold ||
                                                                           kind == NumericKind::MissingOnly))) &&
                            std::ranges::find(hist_features, split.feature) != hist_features.end();
    if (children_from_parent && whole_bins && (hist_features.size() == 1 || parent.depth == 0)) {
      taken = by_categories ? child_from_parent_categories(binned.cuts, parent.hist, split.feature,
                                                           split.rule.categories, left_built, pending.hist_pool)
                            : child_from_parent(binned.cuts, parent.hist, split.feature, split.rule.numeric,
                                                left_built, pending.hist_pool);
      if (taken && hist_features.size() >= 2) {
        std::vector<std::uint32_t> rest;
        rest.reserve(hist_features.size() - 1);
        for (const std::uint32_t f : hist_features)
          if (f != split.feature) rest.push_back(f);
        build_held_features(binned, gradients, small.rows, small.pairs, rest, *taken);
      }
    }
    TARNVELDE_ASSERT(taken.has_value() || !parent.rowless, "a node without rows cannot build a child histogram");
    if (taken) {
      small.hist = std::move(*taken);
    } else {
      small.hist = build_smaller_child_histogram(*backend, binned, gradients, small.rows, small.pairs,
                                                 parent.hist.size(), pending.hist_pool, hist_features);
    }
    large.hist = std::move(parent.hist);
    sibling_pending = left_built ? 2 : 1;
  } else {
    QuantizedNodeHistogram& pq = *parent.quantized;
    TARNVELDE_ASSERT(pq.gradients != nullptr, "a quantized node lost its quantized gradients");
    const hist::QuantizedGradients& q = *pq.gradients;
    const bool left_built = left_rows <= right_rows;
    QuantizedHistogram built =
        QuantizedHistogram::build(q, binned, left_built ? left.rows : right.rows);
    QuantizedHistogram sibling = subtract_quantized_sibling(std::move(pq.hist), built);
    hist::Histogram built_float;
    QuantizedHistogram::dequantize(q.grad_scale, q.hess_scale, built, built_float);
    hist::Histogram sibling_float = std::move(parent.hist);
    QuantizedHistogram::dequantize(q.grad_scale, q.hess_scale, sibling, sibling_float);

    OpenNode& small = left_built ? left : right;
    OpenNode& large = left_built ? right : left;
    small.hist = std::move(built_float);
    small.quantized = QuantizedNodeHistogram{std::move(built), pq.gradients};
    large.hist = std::move(sibling_float);
    large.quantized = QuantizedNodeHistogram{std::move(sibling), std::move(pq.gradients)};
    parent.quantized.reset();
  }

  right.interaction = child_interaction_state(
      constraints.interaction_sets, parent.interaction ? &*parent.interaction : nullptr,
      split.feature);
  left.interaction = right.interaction;

  left.node_id = pending.left_id;
  right.node_id = pending.right_id;
  left.depth = right.depth = parent.depth + 1;
  left.lower = pending.left_bounds.lower;
  left.upper = pending.left_bounds.upper;
  right.lower = pending.right_bounds.lower;
  right.upper = pending.right_bounds.upper;
  left.tree_seed = right.tree_seed = parent.tree_seed;

  if (!final_children) {
    const NodeContext left_context =
        child_context(split.left_grad, split.left_hess, pending.left_bounds, pending.left_id,
                      left_rows, split.left_weight, parent.tree_seed);
    const NodeContext right_context =
        child_context(split.right_grad, split.right_hess, pending.right_bounds, pending.right_id,
                      right_rows, split.right_weight, parent.tree_seed);
    auto search = [&](OpenNode& child, const OpenNode& sibling, std::span<const std::uint32_t> ids,
                      const NodeContext& context, bool formed_here) {
      const InteractionState* interaction = child.interaction ? &*child.interaction : nullptr;
      if (formed_here) {
        find_best_splits_of_sibling(child.split, *this, binned, child.hist, sibling.hist, ids,
                                    interaction, context);
      } else {
        find_best_splits(child.split, *this, binned, child.hist, ids, interaction, context);
      }
    };
    auto search_left = [&] {
      search(left, right, pending.left_features.ids(), left_context, sibling_pending == 1);
    };
    auto search_right = [&] {
      search(right, left, pending.right_features.ids(), right_context, sibling_pending == 2);
    };
    if (parent_rows >= kParallelChildSearchRows && pool::current_num_threads() >= 2) {
      pool::join(search_left, search_right);
    } else {
      search_left();
      search_right();
    }
    // A depth-wise child one level above the depth limit has final children:
    // its split was just searched and its histogram is read no more, so the
    // buffer goes back now rather than when the child's own split is applied.
    if (pending.children_split_last != 0 && !left.quantized) {
      for (OpenNode* child : {&left, &right}) {
        if (pending.hist_pool) pending.hist_pool->give(std::move(child->hist));
        release_vector(child->hist);
        release_vector(child->pairs);
      }
    }
  }
  // left.split and right.split are NodeSplit::initial() for final children.
  return {std::move(left), std::move(right)};
}

}  // namespace tarnvelde::tree::builder
