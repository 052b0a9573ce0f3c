#pragma once
// The tree-growing engine of one training run, chosen by `tree_method`:
// exact (sorted columns, the exact greedy builder), approx (histograms over
// a binned matrix sketched with the round's hessians) or hist (one binned
// matrix made at construction, histograms on the CPU or the GPU). Made once
// per run; grows one tree per call. Shared by concurrent calls: only the
// approx cells are written, each filled once while late callers wait.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "error/error.hpp"
#include "objective/gradient.hpp"
#include "objective/objective.hpp"
#include "tree/builder/exact_builder.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/hist/mod.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"
#include "util/stop.hpp"

namespace tarnvelde::tree::builder {

// A binned matrix made once by the first call that needs it; later callers
// wait for it and read the same one.
class BinnedCell {
 public:
  // The cell's matrix, made by `make` when the cell is still empty.
  template <class Make>
  const data::BinnedIndex& get_or_fill(Make&& make) {
    std::call_once(once_, [&] { value_.emplace(make()); });
    return *value_;
  }
  bool filled() const noexcept { return value_.has_value(); }

 private:
  std::once_flag once_;
  std::optional<data::BinnedIndex> value_;
};

// The per-call inputs of a tree.
struct TreeInputs {
  std::span<const objective::GradientPair> gradients;  // the output group's pairs, by row
  std::span<const std::uint32_t> rows;                 // sampled rows, caller's order
  BinnedCell* approx_bins = nullptr;                   // per output group and round (approx)
  // Polled by the growth; once set, the tree is cut short (see
  // HistTreeBuilder) and the caller drops it.
  util::StopSignal stop;
  // Spare histogram buffers of the caller's own (null: the updater's, which
  // every concurrent call shares).
  std::shared_ptr<HistogramPool> hist_pool;
  // The root's histogram formed by the caller, only where takes_root_bins
  // accepts the tree: the bins of `root_features` hold `rows`' sums in list
  // order from zero (as build_feature_histograms forms them), and
  // `root_totals` the rows' pairs summed in list order. Taken over by the
  // growth; one bin per global bin id.
  hist::Histogram* root_hist = nullptr;
  std::span<const std::uint32_t> root_features;
  hist::HistogramBin root_totals;
  // When not empty: per global bin, how many of `rows` lie in it (as
  // rows_per_bin counts them), read while the tree grows; the root's split
  // then lists its smaller side in one pass.
  std::span<const std::uint32_t> root_counts;
  // The kept leaf rows serve only the training margins' update
  // (training/margins.hpp): two final sibling leaves may come as their
  // parent's rows with a side test over the updater's binned matrix
  // (LeafRows::sides), read while the updater lives.
  bool leaf_sides = false;
  // The hist method on the CPU: the binned view `rows` and `gradients` index
  // in place of the updater's matrix (null: the updater's). Its cuts are the
  // updater's; its rows may be some of the training rows in another order.
  const data::BinnedIndex* bins = nullptr;
};

class TreeUpdater {
 public:
  struct Exact {
    SortedColumns columns;
  };
  struct Approx {
    std::unique_ptr<BinnedCell> cell;
    bool constant_hessian = false;
  };
  struct Hist {
    data::BinnedIndex binned;
    std::unique_ptr<hist::HistogramBackend> backend;
    // The float histogram buffers of one tree handed on to the next.
    std::shared_ptr<HistogramPool> hist_pool = std::make_shared<HistogramPool>();
  };
  using Variant = std::variant<Exact, Approx, Hist>;

  // Refuses the parameter combinations no builder supports, in a fixed
  // order, and reports a GPU backend that cannot be made.
  // `row_ids` is the form of the hist index's row-major ids the caller's
  // growth reads (on the CPU; a GPU index keeps global ids).
  // The hist matrix's sketch and binning poll `stop`: stopped_error() once
  // it is set.
  static Result<TreeUpdater> create(const config::TrainingParams& params,
                                    const data::DMatrix& matrix,
                                    const objective::Objective& objective,
                                    data::RowIdForm row_ids = data::RowIdForm::Global,
                                    const util::StopSignal& stop = {});

  // One tree from the call's gradients and rows; the leaf row lists only when
  // `keep_leaf_rows` is set. `reuse`, when given, records the new tree.
  std::pair<RegTree, std::vector<LeafRows>> grow(const config::TrainingParams& params,
                                                 const data::DMatrix& matrix,
                                                 const TreeInputs& inputs, ColumnSampler& sampler,
                                                 ReuseState* reuse, std::uint64_t rounding_seed,
                                                 bool keep_leaf_rows) const;

  // The histogram path shared by approx and hist.
  static std::pair<RegTree, std::vector<LeafRows>> grow_hist(
      const config::TrainingParams& params, const TreeInputs& inputs,
      const data::BinnedIndex& binned, hist::HistogramBackend& backend, const ReuseState* reuse,
      ColumnSampler& sampler, std::uint64_t rounding_seed, bool keep_leaf_rows,
      std::shared_ptr<HistogramPool> hist_pool = nullptr);

  // Whether a tree that may split on `features` only (ascending, no
  // repeats), grown with a sampler that draws no columns, over `rows`, takes
  // a root histogram its caller formed (TreeInputs::root_hist): the CPU hist
  // method without quantized gradients or symmetric growth, holding fewer
  // than all features, whose root sums every bin in list order.
  // `bins`: the binned view of `rows` the tree grows on (TreeInputs::bins).
  bool takes_root_bins(const config::TrainingParams& params, std::span<const std::uint32_t> features,
                       std::span<const std::uint32_t> rows, const data::BinnedIndex* bins = nullptr) const;

  const Variant& variant() const noexcept { return variant_; }

 private:
  explicit TreeUpdater(Variant v) : variant_(std::move(v)) {}
  Variant variant_;
};

}  // namespace tarnvelde::tree::builder
