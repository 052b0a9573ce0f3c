#pragma once
// The exact greedy tree builder: trees grown level by level over the present
// values of every feature, each column sorted by value once per training run.
// A level scans each sampled feature's sorted column once for all its open
// nodes together (exact_scan.hpp); thresholds are feature values (f32), never
// bin indices. Categorical columns go per node to categorical_split.
//
// Use by a tree updater:
//   SortedColumns columns = SortedColumns::from_index(matrix.column_index());  // once per run
//   auto [tree, leaves] = ExactTreeBuilder::grow(
//       ExactSettings{constraints, reuse_copy}, columns, matrix, gradients, rows, sampler,
//       keep_leaf_rows);                                                        // per tree
// The updater records the new tree in the training's own ReuseState itself;
// the copy handed in is the tree's own and is marked as splits are made, so
// later levels of the same tree see them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "objective/gradient.hpp"
#include "tree/builder/categorical.hpp"
#include "tree/builder/constraints.hpp"
#include "tree/builder/exact_scan.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/builder/split.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"
#include "util/stop.hpp"

namespace tarnvelde::tree::builder {

// The column index sorts its columns one after another up to this many
// entries; above it, one task per column when the pool has 2 or more workers.
inline constexpr std::uint64_t kSerialColumnSortMaxEntries = 65535;
// The level search runs in feature chunks from this many matrix rows; row
// positions move in parallel from this many rows as well.
inline constexpr std::size_t kExactParallelMinRows = 4096;

// The present entries of the training matrix, each column's run in
// ascending value order (equal values in ascending row order). Column c
// holds positions offsets[c] .. offsets[c + 1].
struct SortedColumns {
  std::vector<std::uint64_t> offsets;  // n_cols + 1, starting at 0
  std::vector<std::uint32_t> rows;
  std::vector<float> values;
  std::uint64_t n_rows = 0;

  std::size_t n_cols() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<const std::uint32_t> column_rows(std::size_t c) const noexcept {
    return std::span<const std::uint32_t>(rows).subspan(offsets[c], offsets[c + 1] - offsets[c]);
  }
  std::span<const float> column_values(std::size_t c) const noexcept {
    return std::span<const float>(values).subspan(offsets[c], offsets[c + 1] - offsets[c]);
  }

  // Sorts every column of `index` (serially, or per column in parallel
  // above kSerialColumnSortMaxEntries entries).
  static SortedColumns from_index(const data::ColumnIndex& index);

  friend bool operator==(const SortedColumns&, const SortedColumns&) = default;
};

// Writes column `column` of `index` into `rows_out` and `values_out` (the
// column's slices of the sorted index) in ascending value order, stably.
void sort_column_entries(const data::ColumnIndex& index, std::size_t column,
                         std::span<std::uint32_t> rows_out, std::span<float> values_out);

// What one tree is grown with besides the data: the tree's constraints
// (with the run's parameters, for max_depth and min_split_loss) and, when
// reuse penalties are configured, the tree's own copy of the ReuseState.
struct ExactSettings {
  const SplitConstraints& constraints;
  std::optional<ReuseState> reuse;
  util::StopSignal stop;  // polled before each level; once set, the open nodes stay leaves
};

// The level state ExactTreeBuilder::scan_feature reads. The per-node tables
// are indexed by node id; `scores` by slot (place in `open`).
struct ExactLevel {
  const SplitConstraints* constraints = nullptr;
  const SortedColumns* columns = nullptr;
  std::span<const std::uint8_t> feature_types;
  std::span<const objective::GradientPair> gradients;
  std::span<const std::int32_t> row_slots;  // per row: slot of its open node, or -1
  std::span<const std::optional<InteractionState>> interaction;  // none: unconstrained
  std::span<const NodeTotals> node_sums;
  std::span<const WeightBounds> node_bounds;
  std::span<const float> scores;
  std::span<const std::uint32_t> open;
  std::uint64_t n_rows = 0;
  const ReuseState* reuse = nullptr;
};

// Per-thread scratch of the level search, reused from feature to feature.
struct ExactScratch {
  std::vector<ScanAccumulator> accumulators;
  std::vector<EvaluationContext> contexts;
  std::vector<std::uint8_t> allowed;                  // per slot: may split on the feature
  std::vector<std::uint32_t> categories;              // the column's distinct categories
  std::vector<std::vector<NodeTotals>> category_sums;  // per slot, indexed like `categories`
  std::vector<CategoryEntry> entries;
};

// The weight bounds of the two children of `split` when its feature has
// monotone direction `direction`: both keep the parent's without one;
// otherwise the midpoint of the two child weights closes the side of each
// child that faces the other. A category split sends its set, the upper
// side, left, so its children trade places.
std::pair<WeightBounds, WeightBounds> exact_child_bounds(const WeightBounds& parent,
                                                         const NodeSplit& split,
                                                         std::int8_t direction);

class ExactTreeBuilder {
 public:
  // Grows one tree from the gradient pairs of one output group (one per
  // matrix row) over the sampled `rows`. Returns the tree (scalar leaves)
  // and, when asked for, the rows of every leaf that holds sampled rows:
  // rows ascending, records in the order of their first rows.
  static std::pair<RegTree, std::vector<LeafRows>> grow(
      ExactSettings settings, const SortedColumns& columns, const data::DMatrix& matrix,
      std::span<const objective::GradientPair> gradients, std::span<const std::uint32_t> rows,
      ColumnSampler& sampler, bool keep_leaf_rows);

  // Updates `best` (one per open node, in slot order) with the best split of
  // `feature` for every open node of the level.
  static void scan_feature(const ExactLevel& level, std::uint32_t feature,
                           std::span<NodeSplit> best, ExactScratch& scratch);
};

}  // namespace tarnvelde::tree::builder
