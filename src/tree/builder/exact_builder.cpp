/*
 * Grows a regression tree level by level, scanning each value-sorted column once per level for all
 * open nodes together. The sorted columns are built beforehand and only read during growth. At
 * each level the rows' node positions become slots, every open node gets a score, the sampled
 * features are searched, and the splits that pass the limits are written to the tree. Sums, weight
 * bounds and interaction states sit in tables indexed by node id, which must grow in step with the
 * tree's nodes. Rows move to the children after all of a level's splits are written, and the leaf
 * weights come last, from the same tables.
 */
#include "tree/builder/exact_builder.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>
#include <shared_mutex>

#include "data/sort.hpp"
#include "data/storage.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "tree/builder/grow.hpp"
#include "tree/builder/search.hpp"
#include "tree/builder/split_step.hpp"
#include "tree/walk.hpp"

namespace tarnvelde::tree::builder {

namespace {

// A weight magnitude above which the sum of two weights may overflow.
constexpr double kHalfLargestF64 = 8.988465674311579e307;

}  // namespace

// ---- the sorted column index ----

void sort_column_entries(const data::ColumnIndex& index, std::size_t column,
                         std::span<std::uint32_t> rows_out, std::span<float> values_out) {
  error::check_index(column, index.n_cols);
  const std::span<const std::uint32_t> rows = index.column_rows(column);
  const std::span<const float> values = index.column_values(column);
  const std::size_t n = rows.size();
  TARNVELDE_ASSERT(values.size() == n && rows_out.size() == n && values_out.size() == n,
                   "a sorted column run differs in length from its column");
  // Positions ordered by value; the input is in ascending row order, so a
  // stable order keeps equal values in row order. Present values are
  // finite, so `<` is a strict weak order.
  std::vector<std::uint32_t> order(n);
  // Sorting positions instead of values keeps each row paired with its value. For values 3, 1, 2
  // in rows 0, 4, 7 the order becomes 1, 2, 0, and the output is rows 4, 7, 0 with values 1, 2, 3.
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  const auto by_value = [&](std::uint32_t a, std::uint32_t b) { return values[a] < values[b]; };
  if (n <= data::kInsertionSortMax) {
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint32_t x = order[i];
      std::size_t j = i;
      // The strict comparison stops at an equal value, so this branch is as stable as the
      // std::stable_sort below and both give the same order.
      while (j > 0 && by_value(x, order[j - 1])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = x;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), by_value);
  }
  for (std::size_t i = 0; i < n; ++i) {
    rows_out[i] = rows[order[i]];
    values_out[i] = values[order[i]];
  }
}

SortedColumns SortedColumns::from_index(const data::ColumnIndex& index) {
  SortedColumns out;
  // The offsets are taken over unchanged: sorting permutes entries within a column, so column c
  // covers the same range in the index and in the result.
  out.offsets = index.offsets;
  out.n_rows = index.n_rows;
  const std::uint64_t entries = index.offsets.empty() ? 0 : index.offsets.back();
  out.rows.assign(entries, 0);
  out.values.assign(entries, 0.0f);
  const std::size_t n_cols = index.n_cols;
  TARNVELDE_ASSERT(index.offsets.size() == n_cols + 1, "a column index without its offsets");
  // Each call writes only its own column's range of arrays that already have their final size, so
  // columns can be sorted concurrently without a lock and the result is the same on either path
  // below.
  auto one = [&](std::size_t c) {
    const std::uint64_t lo = out.offsets[c];
    const std::uint64_t len = out.offsets[c + 1] - lo;
    sort_column_entries(index, c, std::span<std::uint32_t>(out.rows).subspan(lo, len),
                        std::span<float>(out.values).subspan(lo, len));
  };
  if (entries > kSerialColumnSortMaxEntries && pool::current_num_threads() >= 2) {
    pool::for_each_index(0, n_cols, one);
  } else {
    for (std::size_t c = 0; c < n_cols; ++c) one(c);
  }
  return out;
}

// ---- the per-feature scan ----

namespace {

// A node without a state may split on any feature. Otherwise the binary search needs `allowed` in
// ascending order.
bool node_allows(const std::optional<InteractionState>& state, std::uint32_t feature) {
  if (!state) return true;
  return std::binary_search(state->allowed.begin(), state->allowed.end(), feature);
}

// Equal categories are adjacent in the sorted column, so one pass builds both the list of distinct
// categories and each node's gradient sums per category. Every permitted node is then handed the
// full category list, in the same order.
void scan_categorical(const ExactLevel& level, std::uint32_t feature, std::span<NodeSplit> best,
                      ExactScratch& scratch) {
  const std::span<const std::uint32_t> rows = level.columns->column_rows(feature);
  const std::span<const float> values = level.columns->column_values(feature);
  const std::size_t n_open = level.open.size();
  std::vector<std::uint32_t>& cats = scratch.categories;
  cats.clear();
  scratch.category_sums.resize(n_open);
  // The scratch still holds the sums of the previous categorical feature; clearing drops them but
  // keeps the inner vectors' memory.
  for (std::size_t k = 0; k < n_open; ++k) scratch.category_sums[k].clear();

  const std::size_t n_rows = level.row_slots.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t c = Node::category_of(values[i]);
    // A category is listed before its row's slot is looked at, so rows outside the open nodes
    // count too and the list is the same for every node.
    if (cats.empty() || cats.back() != c) cats.push_back(c);
    const std::uint32_t r = rows[i];
    error::check_index(r, n_rows);
    const std::int32_t slot = level.row_slots[r];
    // The row was not sampled or already rests in a closed leaf.
    if (slot == -1) continue;
    TARNVELDE_ASSERT(slot >= 0 && static_cast<std::size_t>(slot) < n_open,
                     "a row slot names no open node");
    const auto k = static_cast<std::size_t>(slot);
    if (!scratch.allowed[k]) continue;
    std::vector<NodeTotals>& sums = scratch.category_sums[k];
    // A node's sums grow only when one of its rows turns up. If its first row falls in the third
    // category, the vector jumps to three entries and the first two stay zero.
    if (sums.size() < cats.size()) sums.resize(cats.size());
    error::check_index(r, level.gradients.size());
    NodeTotals& t = sums[cats.size() - 1];
    t.grad += static_cast<double>(level.gradients[r].grad);
    t.hess += static_cast<double>(level.gradients[r].hess);
  }

  const std::optional<CategoryPenalty> penalty =
      level.reuse ? std::optional<CategoryPenalty>(CategoryPenalty(*level.reuse)) : std::nullopt;
  for (std::size_t k = 0; k < n_open; ++k) {
    if (!scratch.allowed[k]) continue;
    const std::vector<NodeTotals>& sums = scratch.category_sums[k];
    scratch.entries.clear();
    for (std::size_t j = 0; j < cats.size(); ++j) {
      // A node with no rows in the last categories has a shorter vector; those categories enter
      // with zero sums.
      const NodeTotals t = j < sums.size() ? sums[j] : NodeTotals{};
      scratch.entries.push_back(CategoryEntry{cats[j], t.grad, t.hess});
    }
    // The totals are the node's own and not the sum of the entries, because rows without a value
    // for this feature appear in no entry.
    const NodeTotals& node = level.node_sums[level.open[k]];
    categorical_split(best[k], scratch.entries, node.grad, node.hess, scratch.contexts[k], feature,
                      penalty ? &*penalty : nullptr);
  }
}

}  // namespace

// Reads the level and writes only `best` and `scratch`, so calls may run concurrently when each
// thread brings its own pair. `best` carries over from feature to feature, so a call improves on
// what earlier calls found.
void ExactTreeBuilder::scan_feature(const ExactLevel& level, std::uint32_t feature,
                                    std::span<NodeSplit> best, ExactScratch& scratch) {
  const SplitConstraints& constraints = *level.constraints;
  const SplitParams& params = constraints.split_params;
  const std::size_t n_open = level.open.size();
  TARNVELDE_ASSERT(best.size() == n_open && level.scores.size() == n_open,
                   "the level's splits and scores do not cover its open nodes");
  const std::int8_t monotone = constraints.monotone_of(feature);

  // Contexts and permissions are filled before the feature type is checked, since the categorical
  // and the numeric scan both read them.
  scratch.contexts.resize(n_open);
  scratch.allowed.resize(n_open);
  for (std::size_t k = 0; k < n_open; ++k) {
    const std::uint32_t id = level.open[k];
    error::check_index(id, level.node_bounds.size());
    error::check_index(id, level.interaction.size());
    const WeightBounds& b = level.node_bounds[id];
    scratch.contexts[k] = EvaluationContext{params, b.lower, b.upper, level.scores[k], monotone};
    scratch.allowed[k] = node_allows(level.interaction[id], feature) ? 1 : 0;
  }

  if (feature < level.feature_types.size() &&
      level.feature_types[feature] == data::kCategoricalFeature) {
    scan_categorical(level, feature, best, scratch);
    return;
  }

  // The pruning bound holds only for the plain gain: no penalties, no L1
  // term, no weight limits and no monotone direction.
  const bool plain_gain = level.reuse == nullptr && monotone == 0 && params.reg_alpha == 0.0 &&
                          params.max_delta_step == 0.0 &&
                          params.reg_lambda + params.min_child_weight >= 0.001;
  scratch.accumulators.resize(n_open);
  for (std::size_t k = 0; k < n_open; ++k) {
    const std::uint32_t id = level.open[k];
    error::check_index(id, level.node_sums.size());
    const WeightBounds& b = level.node_bounds[id];
    const NodeTotals& sums = level.node_sums[id];
    const double score = static_cast<double>(level.scores[k]);
    ScanAccumulator& acc = scratch.accumulators[k];
    // The accumulator is reset because the scratch comes from another feature. Pruning is decided
    // per node: a node with a weight bound, or with a score that is not finite, is scanned in full
    // even where its neighbours are pruned.
    acc = ScanAccumulator{};
    acc.pruning = plain_gain && b.lower == kNoLowerBound && b.upper == kNoUpperBound &&
                  std::isfinite(score);
    acc.lambda = params.reg_lambda;
    acc.parent_score = score;
    acc.total_grad = sums.grad;
    acc.total_hess = sums.hess;
    acc.active = scratch.allowed[k];
    acc.refresh_bound(best[k], feature);
  }

  const std::span<const std::uint32_t> rows = level.columns->column_rows(feature);
  const std::span<const float> values = level.columns->column_values(feature);
  const ExactScanInputs inputs{level.row_slots, params.min_child_weight, level.gradients, rows,
                               values, scratch.contexts, best, feature, level.reuse};
  // The ascending pass only helps when some row misses a value (it sends
  // them right) and the values are not all equal.
  if (!values.empty() && values.front() != values.back() && values.size() < level.n_rows)
    exact_scan_with_reuse(inputs, kScanAscending, scratch.accumulators);
  // This pass runs for every numeric feature. It is the only one when all 10 of 10 rows have a
  // value, or when the column holds just 4, 4, 4; for values 1, 2, 3 in a 5-row matrix it follows
  // the ascending pass.
  exact_scan_with_reuse(inputs, kScanDescending, scratch.accumulators);
}

// ---- growth ----

std::pair<WeightBounds, WeightBounds> exact_child_bounds(const WeightBounds& parent,
                                                         const NodeSplit& s, std::int8_t d) {
  if (d == 0) return {parent, parent};
  const double lw = s.left_weight;
  const double rw = s.right_weight;
  // Large weights are halved before they are added: 1.2e308 + 1.2e308 overflows to infinity, while
  // 0.6e308 + 0.6e308 gives the right midpoint.
  const double mid = (std::fabs(lw) > kHalfLargestF64 || std::fabs(rw) > kHalfLargestF64)
                         ? lw * 0.5 + rw * 0.5
                         : (lw + rw) * 0.5;
  const WeightBounds below{parent.lower, mid};
  const WeightBounds above{mid, parent.upper};
  // A category split sends its set left, and the set is the upper side.
  const bool left_below = (d > 0) != s.rule.categorical;
  // With direction +1 and weights 0.2 left and 0.6 right, the midpoint is 0.4: a numeric split
  // caps the left child at 0.4 and makes 0.4 the floor of the right one. Direction -1 or a
  // category split swaps the two, and both together cancel out.
  return left_below ? std::pair{below, above} : std::pair{above, below};
}

namespace {

// The level's splits, searched serially or in feature chunks on the pool.
void search_level(const ExactLevel& level, std::span<const std::uint32_t> features,
                  std::vector<NodeSplit>& best) {
  const std::size_t n_features = features.size();
  const std::size_t threads = pool::current_num_threads();
  if (level.n_rows < kExactParallelMinRows || n_features < 2 || threads <= 1) {
    ExactScratch scratch;
    for (const std::uint32_t f : features) ExactTreeBuilder::scan_feature(level, f, best, scratch);
    return;
  }
  // Both divisions round up. Ten features on 4 threads give chunks of 3, and (10 - 1) / 3 + 1 = 4
  // chunks, the last holding one feature.
  const std::size_t chunk = std::max<std::size_t>(1, (n_features + threads - 1) / threads);
  const std::size_t n_chunks = (n_features - 1) / chunk + 1;
  // Each chunk stores its result in its own element, so no lock is needed, and merging afterwards
  // in chunk order keeps the outcome independent of which thread finishes first.
  std::vector<std::vector<NodeSplit>> found(n_chunks);
  pool::for_each_chunk(0, n_features, chunk, [&](std::size_t lo, std::size_t hi) {
    std::vector<NodeSplit> mine(best.size(), NodeSplit::initial());
    ExactScratch scratch;
    for (std::size_t i = lo; i < hi; ++i)
      ExactTreeBuilder::scan_feature(level, features[i], mine, scratch);
    found[lo / chunk] = std::move(mine);
  });
  for (std::vector<NodeSplit>& part : found) {
    for (std::size_t k = 0; k < best.size(); ++k) {
      NodeSplit& s = part[k];
      // Gains are compared in single precision, so two that differ only beyond it count as equal.
      // A gain that is finite as a double but overflows to infinity as a float is dropped.
      const float gain = static_cast<float>(s.gain);
      if (s.gain > 0.0 && std::isfinite(gain) &&
          replaces(gain, s.feature, static_cast<float>(best[k].gain), best[k].feature))
        best[k] = std::move(s);
    }
  }
}

// The gain must exceed kMinSplitGain but may equal `min_split_loss`. The separate tests for a
// positive hessian matter when `min_child_weight` is 0, as a child with hessian 0 would pass 0 >=
// 0.
bool expands(const NodeSplit& s, const SplitParams& params, double min_split_loss) noexcept {
  return s.gain > kMinSplitGain && s.gain >= min_split_loss &&
         s.right_hess >= params.min_child_weight && s.left_hess >= params.min_child_weight &&
         s.left_hess > 0.0 && s.right_hess > 0.0;
}

// Moves each row at most one level down, so it must run once after every level that made splits.
// Rows at -1 stay unsampled, and rows whose node did not split stay in their leaf.
void move_rows(const RegTree& tree, const data::DMatrix& matrix, std::span<std::int32_t> positions) {
  if (positions.size() >= kExactParallelMinRows && pool::current_num_threads() > 1) {
    update_row_positions(tree, matrix, positions);
    return;
  }
  for (std::size_t r = 0; r < positions.size(); ++r) {
    const std::int32_t pos = positions[r];
    if (pos < 0) continue;
    const Node& node = tree.nodes[static_cast<std::size_t>(pos)];
    if (node.is_leaf()) continue;
    const bool left = Node::goes_left(tree.categories, node, matrix.is_present(r, node.split_feature));
    positions[r] = left ? node.left : node.right;
  }
}

}  // namespace

// `settings` is taken by value, so marking splits in its reuse record changes only this call's
// copy. Every entry of `rows` must be below the matrix's row count.
std::pair<RegTree, std::vector<LeafRows>> ExactTreeBuilder::grow(
    ExactSettings settings, const SortedColumns& columns, const data::DMatrix& matrix,
    std::span<const objective::GradientPair> gradients, std::span<const std::uint32_t> rows,
    ColumnSampler& sampler, bool keep_leaf_rows) {
  const SplitConstraints& constraints = settings.constraints;
  TARNVELDE_ASSERT(constraints.params != nullptr, "split constraints without their parameters");
  const config::TrainingParams& run = *constraints.params;
  const SplitParams& params = constraints.split_params;
  const std::size_t n_rows = static_cast<std::size_t>(columns.n_rows);
  std::optional<ReuseState>& reuse = settings.reuse;
  // The tree's reuse copy: read by the level searches, marked by expansions.
  std::shared_mutex reuse_lock;

  // A position is the id of the node a row currently sits in. Rows that were not sampled keep -1
  // for the whole tree and never enter a scan or a leaf record.
  std::vector<std::int32_t> positions(n_rows, -1);
  for (const std::uint32_t r : rows) {
    error::check_index(r, n_rows);
    positions[r] = 0;
  }
  const NodeTotals root = sum_gradients(gradients, rows);
  RegTree tree = RegTree::single_leaf(static_cast<float>(root.hess));
  // Entry 0 of each table belongs to the root. The sums stay in double precision here, while the
  // tree stores its hessians as floats.
  std::vector<NodeTotals> node_sums{root};
  std::vector<WeightBounds> node_bounds{WeightBounds{}};
  std::vector<std::optional<InteractionState>> interaction(1);
  std::vector<std::uint32_t> open{0};
  std::vector<std::int32_t> slots(n_rows, -1);
  std::vector<std::int32_t> slot_of_node;

  // A `max_depth` of 0 means no limit; with 1 only the root can split. Nodes still open when the
  // loop ends simply remain leaves.
  for (std::uint64_t depth = 0;
       (run.max_depth == 0 || depth < run.max_depth) && !open.empty() && !settings.stop.requested(); ++depth) {
    // Features are drawn once per level, so all its open nodes choose from the same set.
    const NodeFeatures level_features = sampler.node_features(static_cast<std::size_t>(depth));

    // If node 1 is closed and node 2 was split into 3 and 4, `open` is {3, 4} and the map reads
    // -1, -1, -1, 0, 1. Rows resting in node 1 thus get slot -1 and are skipped by the scans.
    slot_of_node.assign(tree.nodes.size(), -1);
    for (std::size_t k = 0; k < open.size(); ++k)
      slot_of_node[open[k]] = static_cast<std::int32_t>(k);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::int32_t pos = positions[r];
      slots[r] = pos < 0 ? -1 : slot_of_node[static_cast<std::size_t>(pos)];
    }

    std::vector<NodeSplit> best(open.size(), NodeSplit::initial());
    std::vector<float> scores(open.size());
    for (std::size_t k = 0; k < open.size(); ++k) {
      const NodeTotals& s = node_sums[open[k]];
      const WeightBounds& b = node_bounds[open[k]];
      // The score of the node left unsplit, under its own weight bounds; the scans take it as the
      // parent score.
      scores[k] = node_gain(params, s.grad, s.hess, b.lower, b.upper);
    }

    {
      // The shared lock must end with this block: the expansions below lock the same mutex
      // exclusively on this thread, which must not happen while it still holds it shared.
      std::shared_lock read(reuse_lock);
      // The level holds views into the node tables. They are valid only inside this block, because
      // the tables grow below and may move in memory.
      const ExactLevel level{&constraints, &columns,   matrix.feature_types(), gradients,
                             slots,        interaction, node_sums,             node_bounds,
                             scores,       open,        columns.n_rows,
                             reuse ? &*reuse : nullptr};
      search_level(level, level_features.ids(), best);
    }

    std::vector<std::uint32_t> next_open;
    for (std::size_t k = 0; k < open.size(); ++k) {
      const std::uint32_t id = open[k];
      const NodeSplit& s = best[k];
      // A rejected node is not added to `next_open`, so it stays a leaf and is not searched again.
      if (!expands(s, params, run.gamma)) continue;
      const std::int8_t d = constraints.monotone_of(s.feature);
      const auto [left_bounds, right_bounds] = exact_child_bounds(node_bounds[id], s, d);

      tree::SplitRule rule;
      if (s.rule.categorical) {
        rule = tree::SplitRule::categorical(s.feature, s.rule.categories, s.default_left != 0);
      } else {
        if (s.rule.numeric.kind != NumericKind::ValueThreshold)
          error::internal_failure("exact search records value-space thresholds");
        rule = tree::SplitRule::numeric(s.feature, s.rule.numeric.value, s.default_left != 0);
      }
      const auto [left, right] = tree.expand_node(
          id, rule, static_cast<float>(s.left_weight), static_cast<float>(s.left_hess),
          static_cast<float>(s.right_weight), static_cast<float>(s.right_hess));
      tree.nodes[id].split_gain = static_cast<float>(s.gain);

      // The level's search is already over, so a feature or threshold marked here affects the
      // penalties from the next level on, not the other nodes of this one.
      if (reuse) {
        std::unique_lock write(reuse_lock);
        if (s.rule.categorical) {
          reuse->add_categorical_split(s.feature, s.rule.categories);
        } else {
          reuse->add_numeric_split(s.feature, s.rule.numeric.value);
        }
      }

      // The tables are indexed by node id, so the left child's entry must be pushed first and the
      // right one's directly after it, at the ids the tree has just handed out.
      TARNVELDE_ASSERT(node_sums.size() == left && right == left + 1,
                       "child ids out of step with the node tables");
      node_sums.push_back(NodeTotals{s.left_grad, s.left_hess});
      node_sums.push_back(NodeTotals{s.right_grad, s.right_hess});
      node_bounds.push_back(left_bounds);
      node_bounds.push_back(right_bounds);
      std::optional<InteractionState> child = child_interaction_state(
          constraints.interaction_sets, interaction[id] ? &*interaction[id] : nullptr, s.feature);
      // Both children have the same interaction state. The copy has to come before the move, which
      // leaves `child` unusable.
      interaction.push_back(child);
      interaction.push_back(std::move(child));
      next_open.push_back(left);
      next_open.push_back(right);
    }

    // The rows move even after the last permitted level, so the positions name final leaves when
    // the leaf rows are collected. If nothing was split they are already right.
    if (!next_open.empty()) move_rows(tree, matrix, positions);
    open = std::move(next_open);
  }

  // Needs sums and bounds for every node, so it runs after the last level and also covers leaves
  // left open by the depth limit or a stop.
  leaf_weights(tree, node_sums, node_bounds, params);

  std::vector<LeafRows> leaves;
  if (keep_leaf_rows) {
    // Maps a node id to its place in `leaves`, or -1 before its first row. Positions 4, 3, -1, 4
    // give a first record for leaf 4 with rows 0 and 3, then one for leaf 3 with row 1.
    std::vector<std::int64_t> record_of(tree.nodes.size(), -1);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::int32_t pos = positions[r];
      if (pos < 0) continue;
      const auto id = static_cast<std::size_t>(pos);
      if (record_of[id] < 0) {
        record_of[id] = static_cast<std::int64_t>(leaves.size());
        leaves.push_back(LeafRows{RowList{}, id});
      }
      leaves[static_cast<std::size_t>(record_of[id])].rows.push_back(static_cast<std::uint32_t>(r));
    }
  }
  return {std::move(tree), std::move(leaves)};
}

}  // namespace tarnvelde::tree::builder
