#pragma once
// One node of an in-place tree update: the cached statistics absorb the
// gradient changes of the rows whose contribution to the node changed; a
// leaf is re-fitted; a split is scored again against every candidate split
// of its updated histogram and kept while it ranks near the top, else the
// subtree under it is grown anew from the rows that now reach it.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "objective/gradient.hpp"
#include "tree/builder/online/regularization.hpp"
#include "tree/builder/online/stats.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::tree::builder::online {

enum class DeltaSource : std::uint8_t { Deleted, Updated };

// One row's change at one tree. Its global bins are bins[bins_begin ..
// bins_begin + bins_len) of the update's bin store.
inline constexpr std::uint32_t kNoCells = 0xFFFFFFFFu;

struct RowDelta {
  std::uint64_t bins_begin = 0;
  std::uint32_t bins_len = 0;
  DeltaSource source = DeltaSource::Updated;
  std::uint32_t row = 0;  // in the deleted-rows matrix or the updated data
  double dg = 0.0;
  double dh = 0.0;
  // The row's cells (present value or none, one per column) start at
  // cells[this] of the update's cell copy; kNoCells: read the matrix.
  std::uint32_t cells = kNoCells;
  // Bit t set: the delta goes left at depth t < kPathDepths of the old tree
  // (set only where a whole tree's deltas are routed up front).
  std::uint32_t path = 0;
};
inline constexpr std::uint32_t kPathDepths = 32;

struct NodeTask {
  std::uint32_t old_node = 0;
  std::uint32_t new_node = 0;
  std::uint32_t depth = 0;
  std::vector<RowDelta> deltas;
  // Set: the task's deltas are those the tree's lists give its old node,
  // over the root's deltas (TreeUpdateState::listed_root); `deltas` stays
  // empty.
  bool listed = false;
};

// What the node steps of one tree read.
struct TreeUpdateInputs {
  const config::TrainingParams* params = nullptr;
  Regularization reg;
  double tolerance = 1.0;
  bool all_present = false;
  const data::QuantileCuts* cuts = nullptr;
  std::shared_ptr<const std::vector<std::uint32_t>> bin_store;
  const data::DMatrix* deleted = nullptr;  // null when nothing is deleted
  const data::DMatrix* updated = nullptr;
  // Copies of the delta rows' cells, as DMatrix::is_present gives them.
  std::span<const std::optional<float>> cells;
  // The tree's new gradients of the given rows of the updated data, in order.
  std::function<std::vector<objective::GradientPair>(std::span<const std::uint32_t> rows)> gradients_of;
  // The given rows (ascending) of the updated data binned over the cached
  // cuts, row i of the index being rows[i], in the layout an index of every
  // updated row has (it may hold further rows after them).
  std::function<data::BinnedIndex(std::span<const std::uint32_t> rows)> bin_rows;
  // The rows of the updated data reaching old node `o`, ascending.
  std::function<std::vector<std::uint32_t>(std::uint32_t o)> rows_reaching;
};

// The deltas reaching each node of an old tree when every split above it is
// kept, by their index in the tree's delta list (in order), as their path
// bits send them; and the split nodes they reach, breadth first with their
// depths. Empty (`deltas` unset) when some delta reaches a split below the
// path bits.
struct DeltaLists {
  std::optional<std::size_t> deltas;    // the delta count listed, when listed
  std::vector<std::uint32_t> offsets;   // node o's deltas at index[offsets[o] .. offsets[o + 1])
  std::vector<std::uint32_t> index;
  std::vector<std::uint32_t> splits;    // split nodes with deltas, breadth first
  std::vector<std::uint32_t> depths;    // the depth of each of them
};
// Lists deltas by node from their path bits (`paths`, in delta order).
void list_deltas(const RegTree& old_tree, std::span<const std::uint32_t> paths, DeltaLists& out);

struct TreeUpdateState {
  const RegTree* old_tree = nullptr;
  // The root task's deltas by node, when listed for exactly these deltas
  // (else they are divided down the tree level by level).
  const DeltaLists* lists = nullptr;
  std::vector<NodeStats> old_stats;  // taken out of the cache
  RegTree tree;                      // the tree being built
  std::vector<NodeStats> stats;      // indexed like `tree`
  std::deque<NodeTask> queue;
  std::vector<std::uint32_t> regrown_rows;  // rows reaching regrown subtrees
  // (row, new leaf) of every updated-data delta that ends at a kept leaf.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> leaf_rows;
  std::uint64_t kept_nodes = 0;
  std::uint64_t regrown_subtrees = 0;
  // The root task's deltas before this index carry their path bits.
  std::size_t paths_set = 0;
  // The root task's deltas, which listed tasks read through `lists`.
  std::vector<RowDelta> listed_root;
};

// The part of a tree's update that needs nothing from the trees before it,
// so that it can be done beside them: the deltas of the deleted rows (their
// cached pairs negated, known before any tree changes) and the path bits of
// those and of the probes (the flagged rows' deltas, whose values are not
// known yet) down the old tree.
struct PreparedTree {
  std::vector<RowDelta> deleted;           // in order, their path bits set
  std::vector<std::uint32_t> probe_paths;  // the path bits of each probe
  DeltaLists lists;                        // the deleted rows' deltas, then the probes', by node
};
void prepare_tree(const TreeUpdateInputs& in, const RegTree& old_tree, std::vector<RowDelta> deleted,
                  std::span<RowDelta> probes, PreparedTree& out);

// Processes one task taken from the front of the queue.
void process_node_task(const TreeUpdateInputs& in, TreeUpdateState& st, NodeTask task);

// Processes the queue until it is empty, breadth first; the result equals
// taking the front task one at a time.
void process_queue(const TreeUpdateInputs& in, TreeUpdateState& st);

// The outcome of scoring a split node again.
struct SplitScore {
  bool found = false;
  float gain = 0.0f;  // the old split's new gain, when found
  bool counted = false;
  // When counted: fewer candidates beat the split (gain strictly greater)
  // than keep_limit(candidates, tolerance).
  bool near_top = false;
};

// Matches the old split `old` among the candidates of its feature on a node
// with sums (G, H) and `histogram`; when it is found with a gain of at least
// reg.gamma and `tolerance` is below 1, also ranks it among every candidate
// of every feature, counting only as far as the ranking is decided
// (`parallel`: over features on the pool, for a node scored alone).
SplitScore score_split(const Node& old, const data::QuantileCuts& cuts, std::span<const double> histogram,
                       double g, double h, bool all_present, const Regularization& reg, double tolerance,
                       bool parallel = true);

// max(1, floor(candidates x tolerance)), saturating.
std::uint64_t keep_limit(std::uint64_t candidates, double tolerance) noexcept;

// Whether a split ranks near the top (greater < keep_limit(candidates,
// tolerance), tolerance below 1) from its counts so far and `open`
// positions not counted yet, each of which may be a candidate and beat it:
// true or false when every count of the open positions decides alike,
// unset otherwise.
std::optional<bool> near_top(std::uint64_t candidates, std::uint64_t greater, std::uint64_t open,
                             double tolerance) noexcept;

}  // namespace tarnvelde::tree::builder::online
