// HistTreeBuilder::grow: one histogram tree from a round's gradient pairs.
// Prepares (and optionally quantizes) the gradients, builds the root's
// histogram and split, hands the open nodes to depth-wise or loss-guided
// growth and gives every leaf its value.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "tree/builder/grow.hpp"
#include "tree/builder/grow_loops.hpp"
#include "tree/builder/partition.hpp"
#include "tree/builder/search.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/symmetric.hpp"
#include "tree/hist/feature_build.hpp"
#include "tree/hist/quantized.hpp"

namespace tarnvelde::tree::builder {

namespace {

// The root's weight: 0 without hessian, else the regularised optimum,
// limited in magnitude by max_delta_step. No min_child_weight test.
double root_weight(const SplitParams& params, const NodeTotals& totals) noexcept {
  if (totals.hess <= 0.0) return 0.0;
  return raw_weight(params, totals.grad, totals.hess);
}

}  // namespace

std::pair<RegTree, std::vector<LeafRows>> HistTreeBuilder::grow(
    const data::BinnedIndex& binned, std::span<const objective::GradientPair> gradients,
    std::span<const std::uint32_t> rows, ColumnSampler& sampler, bool keep_leaf_rows) const {
  TARNVELDE_ASSERT(backend != nullptr, "the tree builder has no histogram backend");
  TARNVELDE_ASSERT(constraints.params != nullptr, "the tree builder has no training parameters");
  const config::TrainingParams& params = *constraints.params;
  const SplitParams& split_params = constraints.split_params;

  backend->prepare_gradients(binned, gradients);
  if (params.grow_policy == config::GrowPolicy::Symmetric) {
    // grow_symmetric has the backend take the gradients once more itself.
    return grow_symmetric(*this, binned, gradients, rows, sampler, keep_leaf_rows);
  }

  const std::optional<config::QuantizedGrad>& quant = params.use_quantized_grad;
  const bool renew_leaves = quant && quant->quant_train_renew_leaf;
  const std::size_t n_bins = binned.total_bins();

  GrowthState state;
  if (hist_pool) state.hist_pool = hist_pool;

  OpenNode root;
  NodeTotals totals;
  // The root's histogram and its own copy of the rows, side by side on the
  // pool for a long list: the copy then fills the workers the histogram
  // leaves idle instead of adding a serial stretch before the first level.
  auto build_root = [&] {
    if (quant) {
      auto q = std::make_shared<const hist::QuantizedGradients>(hist::QuantizedGradients::build(
          gradients, static_cast<int>(quant->num_grad_quant_bins), quant->stochastic_rounding,
          rounding_seed));
      hist::QuantizedHistogram qh = hist::QuantizedHistogram::build(*q, binned, rows);
      const auto [g, h] = q->sum_rows(rows);
      totals = NodeTotals{g, h};
      hist::QuantizedHistogram::dequantize(q->grad_scale, q->hess_scale, qh, root.hist);
      root.quantized = QuantizedNodeHistogram{std::move(qh), std::move(q)};
    } else if (root_hist != nullptr) {
      TARNVELDE_ASSERT(root_hist->size() == n_bins, "a caller's root histogram of another length");
      root.hist = std::move(*root_hist);
      totals = NodeTotals{root_totals.grad_sum, root_totals.hess_sum};
    } else {
      // build_histogram overwrites every bin of a reused buffer; its totals
      // are sum_gradients' sums.
      root.hist = state.hist_pool->take(n_bins);
      const hist::HistogramBin sums =
          hist_features.empty()
              ? backend->build_histogram_and_totals(binned, rows, gradients, root.hist)
              : hist::build_feature_histograms(binned, rows, gradients, {}, hist_features,
                                               root.hist, true);
      totals = NodeTotals{sums.grad_sum, sums.hess_sum};
    }
  };
  const bool parallel_rows =
      rows.size() >= kPartitionParallelRows && pool::current_num_threads() >= 2;
  auto copy_rows = [&] {
    // The root reads the caller's list in place: a leaf that keeps its rows
    // copies them as it closes (GrowthState::close_leaf), and every other
    // node's rows are its own.
    if (!renew_leaves) {
      root.borrowed = rows;
      return;
    }
    root.rows.resize(rows.size());
    if (parallel_rows) {
      pool::for_each_chunk(0, rows.size(), kPartitionChunkRows,
                           [&](std::size_t lo, std::size_t hi) {
                             std::copy(rows.begin() + lo, rows.begin() + hi,
                                       root.rows.begin() + lo);
                           });
    } else {
      std::copy(rows.begin(), rows.end(), root.rows.begin());
    }
  };
  // One feature whose children all come from their parents (its splits,
  // numeric or by categories, send each bin whole to one side), and no
  // leaf keeping its rows or reading row counts: no node needs its rows
  // listed, provided the root's bins are finite (then every node's are).
  const bool maybe_rowless = children_from_parent && hist_features.size() == 1 && !keep_leaf_rows &&
                             !renew_leaves && !quant && search_mode.kind == SearchMode::Kind::Standard &&
                             path_smooth == 0.0 && hist_features[0] < binned.cuts.categorical.size();
  if (maybe_rowless) {
    build_root();
    const std::uint32_t f = hist_features[0];
    error::check_index(std::size_t{f} + 1, binned.cuts.feature_offsets.size());
    bool finite = true;
    for (std::uint64_t k = binned.cuts.feature_offsets[f]; k < binned.cuts.feature_offsets[f + 1]; ++k)
      finite = finite && std::isfinite(root.hist[k].grad_sum) && std::isfinite(root.hist[k].hess_sum);
    if (finite) {
      root.rowless = true;
    } else {
      copy_rows();
    }
  } else if (parallel_rows) {
    pool::join(build_root, copy_rows);
  } else {
    build_root();
    copy_rows();
  }

  const NodeFeatures root_features = sampler.node_features(0);
  const double weight0 = root_weight(split_params, totals);
  NodeContext context;
  context.grad = totals.grad;
  context.hess = totals.hess;
  context.node_id = 0;
  context.rows = rows.size();
  context.weight = weight0;
  context.tree_seed = sampler.seed();
  find_best_splits(root.split, *this, binned, root.hist, root_features.ids(), nullptr, context);

  root.node_id = 0;
  root.depth = 0;
  root.tree_seed = context.tree_seed;

  RegTree tree = RegTree::single_leaf(static_cast<float>(totals.hess));
  state.node_totals.push_back(totals);
  state.node_bounds.push_back(WeightBounds{});
  if (keep_leaf_rows || renew_leaves) state.leaf_rows.emplace();
  state.leaf_sides = leaf_sides && keep_leaf_rows && !renew_leaves && !quant;

  GrowthRun run{*this,
                binned,
                gradients,
                tree,
                state,
                sampler,
                split_params,
                params.gamma,
                params.max_depth,
                params.max_leaves,
                quant.has_value()};
  switch (params.grow_policy) {
    case config::GrowPolicy::Depthwise:
      grow_depthwise(run, std::move(root));
      break;
    case config::GrowPolicy::Lossguide:
      grow_lossguide(run, std::move(root));
      break;
    case config::GrowPolicy::Symmetric:
      error::unreachable("symmetric trees return above");
  }

  if (renew_leaves) {
    // The leaves' sums from the unquantized gradients; the nodes' sum_hess
    // keep the quantized values they were made with.
    for (const LeafRows& leaf : *state.leaf_rows) {
      error::check_index(leaf.node_id, state.node_totals.size());
      state.node_totals[leaf.node_id] = sum_gradients(gradients, leaf.rows);
    }
  }

  const bool path_smoothing = search_mode.kind != SearchMode::Kind::Standard && path_smooth > 0.0;
  if (path_smoothing) {
    // The leaves keep the smoothed child weights expand_node gave them.
    if (tree.nodes[0].is_leaf()) tree.nodes[0].leaf_value = static_cast<float>(weight0);
  } else {
    leaf_weights(tree, state.node_totals, state.node_bounds, split_params);
  }

  state.hist_pool->end_tree();

  std::vector<LeafRows> leaves;
  if (keep_leaf_rows && state.leaf_rows) leaves = std::move(*state.leaf_rows);
  return {std::move(tree), std::move(leaves)};
}

}  // namespace tarnvelde::tree::builder
