/*
 * Rebuilds, from a finished model and a data set, the per-tree statistics that later approximate
 * updates start from. The build bins the rows once, then goes through the trees in order:
 * gradients come from the running margins, the replay turns them into node sums and advances the
 * margins, and both results are stored. That order ties every tree to the ones before it, so the
 * loop over trees is sequential. The remaining methods handle a finished cache tree by tree, and
 * copying, releasing and folding run in parallel because each task touches one tree.
 */
#include "training/online/cache.hpp"

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "data/ghist.hpp"
#include "error/internal.hpp"
#include "objective/factory.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"
#include "training/api.hpp"
#include "tree/builder/online/regularization.hpp"
#include "tree/builder/online/replay.hpp"

namespace tarnvelde::training::online {

namespace {

using tree::Node;
using tree::RegTree;
using tree::builder::online::Regularization;

// Replays one tree: node statistics from the rows reaching each node, and
// every row's leaf value added to its margin.
std::vector<NodeStats> replay_tree(const RegTree& tree, const data::DMatrix& data,
                                   const data::BinnedIndex& binned,
                                   std::span<const objective::GradientPair> gradients,
                                   std::span<float> margins) {
  // One entry per node, so a node id indexes both the tree and its statistics.
  std::vector<NodeStats> stats(tree.nodes.size());
  tree::builder::online::ReplayRows rows;
  rows.data = &data;
  rows.binned = &binned;
  rows.gradients = gradients;
  rows.n_rows = data.n_rows();
  tree::builder::online::replay_subtree(tree, 0, rows, stats, margins);
  return stats;
}

}  // namespace

Result<objective::ObjectivePtr> online_objective(const config::TrainingParams& params) {
  objective::ObjectiveSettings settings = objective::settings_from_params(params, 1);
  // Assigned after the settings are filled from the parameters, so the resolved value is the one
  // the objective sees.
  settings.max_delta_step = resolved_max_delta_step(params);
  return objective::build_objective(params.objective, settings);
}

// Recomputes each leaf from the replayed sums and compares it with the stored value, stopping at
// the first mismatch.
Status check_first_tree_leaves(const RegTree& tree, std::span<const NodeStats> stats,
                               const config::TrainingParams& params) {
  const Regularization reg = Regularization::from_params(params);
  for (std::size_t id = 0; id < tree.nodes.size() && id < stats.size(); ++id) {
    const Node& node = tree.nodes[id];
    const double h = stats[id].hess_sum;
    // The negated test also skips a leaf whose hessian sum is NaN, as well as one no weight
    // reached.
    if (!node.is_leaf() || !(h > 0.0)) continue;
    float w = 0.0f;
    // Below min_child_weight the expected weight stays 0, so such a leaf must itself be close to
    // 0.
    if (!(reg.min_child_weight > h)) w = reg.newton_weight(stats[id].grad_sum, h);
    const float expected = reg.eta * w;
    const float v = node.leaf_value;
    // The tolerance is 0.001 absolute plus 0.001 relative: for an expected 0.5 it is 0.0015, so
    // 0.501 passes and 0.502 fails. Written as a negated >=, the test also rejects a NaN leaf.
    if (!((std::fabs(expected) + 1.0f) * 0.001f >= std::fabs(v - expected))) {
      return fail(Error::incompatible_model(
          "model",
          text::cat("leaf ", id, " of the first tree holds ", text::format_f32(v),
                    ", but these parameters give ", text::format_f32(expected),
                    " on this data: the approximate mode updates only models trained with these "
                    "parameters on this data (not, for example, an imported LightGBM model, whose "
                    "first tree carries the label average)")));
    }
  }
  return {};
}

Result<OnlineCache> OnlineCache::build(const model::BoostedModel& model,
                                       const config::TrainingParams& params,
                                       const data::DMatrix& data, double tolerance,
                                       const util::StopSignal& stop) {
  auto cuts = data::QuantileCuts::build(data, params.max_bin);
  if (!cuts) return fail(std::move(cuts.error()));
  OnlineCache cache;
  // Copied here because the index build below moves the cuts away.
  cache.cuts = *cuts;
  cache.tolerance = tolerance;
  auto binned_owner = std::make_shared<const data::BinnedIndex>(data::BinnedIndex::build(data, std::move(*cuts)));
  const data::BinnedIndex& binned = *binned_owner;
  cache.all_present = binned.all_rows_full;
  auto objective = online_objective(params);
  if (!objective) return fail(std::move(objective.error()));
  TARNVELDE_ASSERT(!model.base_score.empty(), "an online model without a base score");

  const std::size_t n = data.n_rows();
  std::vector<float> margins(n, model.base_score[0]);
  const data::InfoView info = data.info_view();
  // Slots start as the identity: row r owns slot r, matching the order in which each gradient
  // column is filled.
  auto slots = std::make_shared<RowList>(n);
  for (std::size_t r = 0; r < n; ++r) (*slots)[r] = static_cast<std::uint32_t>(r);
  cache.row_slots = std::move(slots);
  cache.slot_count = n;
  cache.trees.reserve(model.trees().size());
  std::vector<objective::GradientPair> gradients(n);
  for (std::size_t t = 0; t < model.trees().size(); ++t) {
    if (stop.requested()) return fail(util::stopped_error());
    const RegTree& tree = model.trees()[t];
    CachedTree cached;
    (*objective)->gradient_info(margins, info, gradients);
    // Must follow the gradient call: it adds this tree's leaf values to the margins. With a base
    // score of 0.5 and a leaf of 0.1, a row's gradient is taken at 0.5 for this tree and at 0.6
    // for the next.
    cached.node_stats = replay_tree(tree, data, binned, gradients, margins);
    cached.gradients = GradientColumn(gradients);
    // Checked as soon as the first tree is replayed, so a mismatch ends the build before the
    // others cost anything.
    if (t == 0) {
      if (auto ok = check_first_tree_leaves(tree, cached.node_stats, params); !ok)
        return fail(std::move(ok.error()));
    }
    cache.trees.push_back(std::move(cached));
  }
  cache.keep_binned(std::move(binned_owner));
  return cache;
}

// The index must not be null, and its row count is read before the pointer is moved. Fresh objects
// replace the old ones, so copies holding those are unaffected.
void OnlineCache::keep_binned(std::shared_ptr<const data::BinnedIndex> index) {
  auto rows = std::make_shared<RowList>(index->n_rows);
  for (std::size_t r = 0; r < rows->size(); ++r) (*rows)[r] = static_cast<std::uint32_t>(r);
  binned = std::move(index);
  binned_rows = std::move(rows);
}

// Shared storage is counted in full by every cache that holds it, so the totals of two copies can
// exceed the memory really used. Gradient bytes are whole blocks: 1025 slots count as 2048 pairs.
CacheMemory OnlineCache::memory() const {
  CacheMemory m;
  for (const CachedTree& t : trees) {
    m.gradients += t.gradients.bytes();
    m.node_sums += t.node_stats.size() * sizeof(NodeStats);
    for (const NodeStats& s : t.node_stats) {
      m.histograms += s.shared_histogram().size() * sizeof(double);
    }
  }
  if (row_slots) m.slots = row_slots->size() * sizeof(std::uint32_t);
  if (binned) m.binned = binned->bytes();
  if (binned_rows) m.binned += binned_rows->size() * sizeof(std::uint32_t);
  return m;
}

OnlineCache OnlineCache::copy() const {
  OnlineCache out;
  out.cuts = cuts;
  out.tolerance = tolerance;
  out.all_present = all_present;
  out.row_slots = row_slots;
  out.slot_count = slot_count;
  out.binned = binned;
  out.binned_rows = binned_rows;
  // Sized beforehand so that each parallel task assigns its own element and the vector never
  // reallocates.
  out.trees.resize(trees.size());
  pool::for_each_index(0, trees.size(), [&](std::size_t t) { out.trees[t] = trees[t]; });
  return out;
}

void OnlineCache::release() {
  // Overwriting each tree with an empty one does the freeing inside the tasks, leaving little for
  // the clear. The cuts, slots and binned rows stay.
  pool::for_each_index(0, trees.size(), [&](std::size_t t) { trees[t] = CachedTree{}; });
  trees.clear();
}

void OnlineCache::fold() {
  pool::for_each_index(0, trees.size(), [&](std::size_t t) {
    for (NodeStats& s : trees[t].node_stats) s.fold();
  });
}

std::vector<objective::GradientPair> OnlineCache::row_gradients(std::size_t t) const {
  const RowList& slots = *row_slots;
  std::vector<objective::GradientPair> out(slots.size());
  // Goes through the slot map because slots and rows part ways after deletions: with slots {0, 2,
  // 3}, row 1 reads slot 2.
  for (std::size_t r = 0; r < slots.size(); ++r) out[r] = trees[t].gradients.at(slots[r]);
  return out;
}

}  // namespace tarnvelde::training::online
