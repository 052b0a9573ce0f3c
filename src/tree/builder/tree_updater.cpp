/*
 * Fixes how trees are grown when it is created, then grows each tree that way. Creation checks
 * parameter combinations and stores sorted columns, a binned matrix with its backend, or just what
 * is needed to bin later; growth dispatches on which of the three is held. The two binned forms
 * meet in one routine that fills a builder for the tree and runs it. A reuse record, when given,
 * is read during growth and extended afterwards, so trees that share one must be grown in
 * sequence.
 */
#include "tree/builder/tree_updater.hpp"

#include <algorithm>
#include <cmath>

#include "backend/histogram.hpp"
#include "data/quantile.hpp"
#include "error/internal.hpp"
#include "tree/builder/constraints.hpp"
#include "tree/builder/settings.hpp"
#include "tree/hist/feature_build.hpp"

namespace tarnvelde::tree::builder {

namespace {

using config::Device;
using config::GrowPolicy;
using config::TreeMethod;

// Any nonzero type code counts as categorical; a matrix without type codes has no such column.
bool has_categorical_column(const data::DMatrix& matrix) noexcept {
  for (std::uint8_t t : matrix.feature_types())
    if (t != 0) return true;
  return false;
}

// A binned matrix whose cuts are sketched with the call's hessians. Only a
// total bin count beyond the 32-bit offsets can fail, which the cuts of a
// validated matrix never reach.
data::BinnedIndex bin_with_hessians(const config::TrainingParams& params,
                                    const data::DMatrix& matrix,
                                    std::span<const objective::GradientPair> gradients,
                                    bool constant_hessian) {
  auto binned = data::BinnedIndex::from_dmatrix(params.max_bin, matrix, gradients, constant_hessian);
  if (!binned) error::internal_failure(binned.error().to_string());
  return std::move(*binned);
}

// Extra trees take precedence when path smoothing is also set; grow_hist still passes the
// smoothing strength to the builder separately.
SearchMode search_mode_of(const config::TrainingParams& params) noexcept {
  if (params.extra_trees) return SearchMode::extra_trees(*params.extra_trees);
  if (params.path_smooth > 0.0) return SearchMode::path_smoothing_only();
  return SearchMode::standard();
}

// The features whose bins a tree's float histograms need, when the tree may
// split on fewer than all: its sampled feature set. Empty (every bin) on
// the other backends, with quantized gradients or a reuse record, and for
// an index without the feature-major copy that the partial build reads.
std::vector<std::uint32_t> held_features(const config::TrainingParams& params,
                                         const data::BinnedIndex& binned,
                                         const hist::HistogramBackend& backend,
                                         const ReuseState* reuse, const ColumnSampler& sampler) {
  // Symmetric growth is excluded because it builds its root histogram over the full width and
  // reads node histograms by global bin.
  if (reuse != nullptr || params.use_quantized_grad || params.grow_policy == GrowPolicy::Symmetric ||
      dynamic_cast<const hist::CpuHistogramBackend*>(&backend) == nullptr ||
      !hist::can_build_features(binned))
    return {};
  const FeatureSet& set = sampler.tree_features();
  // A sampled set that covers every feature would save nothing, so it is treated like no sampling.
  if (!set || set->size() >= binned.n_features) return {};
  std::vector<std::uint32_t> out(set->begin(), set->end());
  // Sorting comes first because unique drops only neighbouring duplicates: {7, 2, 7} becomes {2,
  // 7}. The strictly ascending form is also what takes_root_bins demands of a caller's list, and
  // grow_hist compares the two element by element.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// Unsupported combinations are returned as errors before the costly step of their branch, be it
// sorting columns or building cuts.
Result<TreeUpdater> TreeUpdater::create(const config::TrainingParams& params,
                                        const data::DMatrix& matrix,
                                        const objective::Objective& objective,
                                        data::RowIdForm row_ids, const util::StopSignal& stop) {
  const bool constant_hessian = objective.constant_hessian();
  if (params.tree_method == TreeMethod::Exact) {
    // With subsample at 1.0 or above the gradient-based setting is let through.
    if (params.sampling_method == config::SamplingMethod::GradientBased && params.subsample < 1.0)
      return fail(Error::invalid_parameter(
          "sampling_method",
          "`gradient_based` sampling requires `tree_method=hist` or `approx`; `exact` supports "
          "only `uniform`"));
    if (params.grow_policy == GrowPolicy::Lossguide)
      return fail(Error::invalid_parameter("grow_policy",
                                           "`lossguide` growth requires `tree_method=hist`"));
    if (params.grow_policy == GrowPolicy::Symmetric)
      return fail(Error::invalid_parameter(
          "grow_policy", "`symmetric` growth requires `tree_method=hist` or `approx`"));
    return TreeUpdater(Exact{SortedColumns::from_index(matrix.column_index())});
  }
  // Placed after the exact branch and before the approx one, so that it covers both methods that
  // allow symmetric growth.
  if (params.grow_policy == GrowPolicy::Symmetric && has_categorical_column(matrix))
    return fail(Error::invalid_parameter("grow_policy",
                                         "`symmetric` growth does not support categorical features"));
  // No cuts are built here, because this method sketches them with hessians that arrive with each
  // tree. The constant_hessian flag is kept so that growth can tell whether one binning serves
  // later trees too.
  if (params.tree_method == TreeMethod::Approx)
    return TreeUpdater(Approx{std::make_unique<BinnedCell>(), constant_hessian});

  auto cuts = data::QuantileCuts::build(matrix, params.max_bin, stop);
  if (!cuts) return fail(std::move(cuts.error()));
  // The caller's choice of row id form is honoured on the CPU; other devices get global ids. An
  // empty result is reported as a stop.
  std::optional<data::BinnedIndex> made = data::BinnedIndex::build(
      matrix, std::move(*cuts), params.device == Device::Cpu ? row_ids : data::RowIdForm::Global, stop);
  if (!made) return fail(util::stopped_error());
  data::BinnedIndex binned = std::move(*made);
  std::unique_ptr<hist::HistogramBackend> backend;
  switch (params.device) {
    case Device::Cpu:
      backend = std::make_unique<hist::CpuHistogramBackend>();
      break;
    case Device::Gpu: {
      auto gpu = backend::create_gpu_histogram_backend(binned);
      if (!gpu) return fail(std::move(gpu.error()));
      backend = std::move(*gpu);
      break;
    }
    case Device::Metal:
      return fail(Error::invalid_parameter(
          "device", "`metal` requires building with the `metal` feature on macOS"));
  }
  return TreeUpdater(Hist{std::move(binned), std::move(backend)});
}

// Fills a new builder for each tree, so no per-tree setting carries over; what is shared between
// trees comes in through the backend and the histogram pool.
std::pair<RegTree, std::vector<LeafRows>> TreeUpdater::grow_hist(
    const config::TrainingParams& params, const TreeInputs& inputs,
    const data::BinnedIndex& binned, hist::HistogramBackend& backend, const ReuseState* reuse,
    ColumnSampler& sampler, std::uint64_t rounding_seed, bool keep_leaf_rows,
    std::shared_ptr<HistogramPool> hist_pool) {
  HistTreeBuilder builder;
  builder.constraints = SplitConstraints::from_params(params);
  builder.search_mode = search_mode_of(params);
  builder.path_smooth = params.path_smooth;
  // The record is only read here; grow adds the finished tree to it.
  if (reuse) builder.reuse = std::make_unique<BinReuseState>(*reuse, binned.cuts);
  builder.backend = &backend;
  builder.rounding_seed = rounding_seed;
  builder.hist_pool = std::move(hist_pool);
  builder.stop = inputs.stop;
  builder.leaf_sides = inputs.leaf_sides;
  builder.hist_features = held_features(params, binned, backend, reuse, sampler);
  // Has to follow the assignment of hist_features, whose being non-empty is part of the condition.
  builder.children_from_parent = !builder.hist_features.empty() && hist::sums_in_list_order(binned, inputs.rows);
  if (inputs.root_hist != nullptr) {
    // A caller's root histogram must cover exactly the features this tree holds, in the same
    // ascending order, with rows whose sums follow the list order. takes_root_bins tells the
    // caller beforehand whether a tree qualifies.
    TARNVELDE_ASSERT(!params.use_quantized_grad && hist::sums_in_list_order(binned, inputs.rows) &&
                         !builder.hist_features.empty() &&
                         std::ranges::equal(builder.hist_features, inputs.root_features),
                     "a caller's root histogram for a tree that builds its own");
    builder.root_hist = inputs.root_hist;
    builder.root_totals = inputs.root_totals;
  }
  // Counts are taken only with one entry per bin; any other length, empty included, leaves the
  // builder without them.
  if (inputs.root_counts.size() == binned.total_bins()) builder.root_counts = inputs.root_counts;
  auto out = builder.grow(binned, inputs.gradients, inputs.rows, sampler, keep_leaf_rows);
  if (!keep_leaf_rows) out.second.clear();
  return out;
}

// Mirrors the conditions of held_features and of the assertion in grow_hist, and answers false for
// the exact and approx forms. No reuse record is passed in, yet a tree with one does not qualify,
// so the caller has to rule that case out itself.
bool TreeUpdater::takes_root_bins(const config::TrainingParams& params, std::span<const std::uint32_t> features,
                                  std::span<const std::uint32_t> rows, const data::BinnedIndex* bins) const {
  const Hist* h = std::get_if<Hist>(&variant_);
  if (h == nullptr) return false;
  const data::BinnedIndex& binned = bins != nullptr ? *bins : h->binned;
  // The list must be strictly ascending and shorter than the full feature set: {2, 5, 9} passes
  // for ten features, while {2, 2, 9} and {5, 2, 9} do not.
  if (params.device != Device::Cpu || params.use_quantized_grad ||
      params.grow_policy == GrowPolicy::Symmetric || features.empty() ||
      features.size() >= binned.n_features || !std::ranges::is_sorted(features) ||
      std::ranges::adjacent_find(features) != features.end() ||
      dynamic_cast<const hist::CpuHistogramBackend*>(h->backend.get()) == nullptr ||
      !hist::can_build_features(binned))
    return false;
  return hist::sums_in_list_order(binned, rows);
}

std::pair<RegTree, std::vector<LeafRows>> TreeUpdater::grow(
    const config::TrainingParams& params, const data::DMatrix& matrix, const TreeInputs& inputs,
    ColumnSampler& sampler, ReuseState* reuse, std::uint64_t rounding_seed,
    bool keep_leaf_rows) const {
  std::pair<RegTree, std::vector<LeafRows>> out;
  if (const Exact* exact = std::get_if<Exact>(&variant_)) {
    const SplitConstraints constraints = SplitConstraints::from_params(params);
    // The exact builder gets its own copy of the record; the caller's is changed only after the
    // tree is finished.
    std::optional<ReuseState> copy;
    if (reuse) copy = *reuse;
    out = ExactTreeBuilder::grow(ExactSettings{constraints, std::move(copy), inputs.stop}, exact->columns,
                                 matrix, inputs.gradients, inputs.rows, sampler, keep_leaf_rows);
    if (!keep_leaf_rows) out.second.clear();
  } else if (const Hist* h = std::get_if<Hist>(&variant_)) {
    // A tree's own view replaces the bins alone. The backend stays the updater's, and so may the
    // histogram pool, hence the demand for an equal total bin count.
    TARNVELDE_ASSERT(inputs.bins == nullptr || (params.device == Device::Cpu &&
                                                 inputs.bins->cuts.total_bins() == h->binned.total_bins()),
                     "a tree's own binned view needs the CPU and the updater's cuts");
    out = grow_hist(params, inputs, inputs.bins != nullptr ? *inputs.bins : h->binned, *h->backend, reuse, sampler,
                    rounding_seed,
                    keep_leaf_rows, inputs.hist_pool ? inputs.hist_pool : h->hist_pool);
  } else {
    const Approx& a = std::get<Approx>(variant_);
    hist::CpuHistogramBackend cpu;
    // With constant hessians the updater's own cell is used, so a binning made for one tree can
    // serve the next. Otherwise the caller may supply a cell to share among trees, and without one
    // the matrix is binned for this tree alone.
    BinnedCell* cell = a.constant_hessian ? a.cell.get() : inputs.approx_bins;
    if (cell) {
      const data::BinnedIndex& binned = cell->get_or_fill(
          [&] { return bin_with_hessians(params, matrix, inputs.gradients, a.constant_hessian); });
      out = grow_hist(params, inputs, binned, cpu, reuse, sampler, rounding_seed, keep_leaf_rows);
    } else {
      const data::BinnedIndex binned = bin_with_hessians(params, matrix, inputs.gradients, false);
      out = grow_hist(params, inputs, binned, cpu, reuse, sampler, rounding_seed, keep_leaf_rows);
    }
  }
  // Comes after growth, so that the tree is grown against the record of earlier trees and the next
  // one sees this tree's splits.
  if (reuse) reuse->add_tree(out.first);
  return out;
}

}  // namespace tarnvelde::tree::builder
