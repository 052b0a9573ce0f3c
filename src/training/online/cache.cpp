#include "training/online/cache.hpp"

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <numeric>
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

namespace tarnvelde::training::online {

namespace {

using tree::Node;
using tree::RegTree;
using tree::builder::online::Regularization;

// Nodes whose row lists are at least this long are partitioned in their own
// task.
constexpr std::size_t kParallelNodeRows = 4096;
// A node with at least this many rows fills its histogram in feature blocks,
// one task each (every bin still sums its rows in row order).
constexpr std::size_t kParallelHistogramRows = 16384;
constexpr std::uint64_t kHistogramFeatureBlock = 4;

// The rows of `rows` (ascending) that go left and right at split `node`,
// each side keeping the order.
void partition(const RegTree& tree, const Node& node, const data::DMatrix& data,
               const std::vector<std::uint32_t>& rows, std::vector<std::uint32_t>& left,
               std::vector<std::uint32_t>& right) {
  if (data.is_dense() && node.split_feature < data.n_cols()) {
    const float* v = data.dense_values().data();
    const std::size_t w = data.n_cols();
    const data::MissingRule rule = data.missing_rule();
    for (std::uint32_t r : rows) {
      const float x = v[static_cast<std::size_t>(r) * w + node.split_feature];
      const std::optional<float> value = rule.is_missing(x) ? std::nullopt : std::optional<float>(x);
      (Node::goes_left(tree.categories, node, value) ? left : right).push_back(r);
    }
    return;
  }
  for (std::uint32_t r : rows) {
    const bool l = Node::goes_left(tree.categories, node, data.is_present(r, node.split_feature));
    (l ? left : right).push_back(r);
  }
}

// The sums (and, at a split, the histogram) of a node from its rows, added
// in row order.
void fill_stats(const Node& node, const data::BinnedIndex& binned,
                std::span<const objective::GradientPair> gradients,
                const std::vector<std::uint32_t>& rows, NodeStats& stats) {
  double g = 0.0;
  double h = 0.0;
  for (std::uint32_t r : rows) {
    g += static_cast<double>(gradients[r].grad);
    h += static_cast<double>(gradients[r].hess);
  }
  stats.grad_sum = g;
  stats.hess_sum = h;
  if (node.is_leaf() || rows.empty()) return;
  double* hist = stats.histogram_mut(binned.total_bins()).data();
  if (binned.all_rows_full && rows.size() >= kParallelHistogramRows && pool::current_num_threads() > 1) {
    // Row r's entry f is its bin of feature f.
    const std::uint64_t n_features = binned.n_features;
    const std::size_t blocks = static_cast<std::size_t>((n_features + kHistogramFeatureBlock - 1) / kHistogramFeatureBlock);
    binned.global_bins().visit([&](const auto* ids, std::size_t) {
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

// Replays one tree: node statistics from the rows reaching each node, and
// every row's leaf value added to its margin.
std::vector<NodeStats> replay_tree(const RegTree& tree, const data::DMatrix& data,
                                   const data::BinnedIndex& binned,
                                   std::span<const objective::GradientPair> gradients,
                                   std::span<float> margins) {
  const std::size_t n_nodes = tree.nodes.size();
  std::vector<NodeStats> stats(n_nodes);
  std::vector<std::vector<std::uint32_t>> lists(n_nodes);
  lists[0].resize(data.n_rows());
  for (std::size_t r = 0; r < data.n_rows(); ++r) lists[0][r] = static_cast<std::uint32_t>(r);
  std::vector<std::uint32_t> frontier{0};
  while (!frontier.empty()) {
    auto one = [&](std::size_t i) {
      const std::uint32_t id = frontier[i];
      const Node& node = tree.nodes[id];
      fill_stats(node, binned, gradients, lists[id], stats[id]);
      if (node.is_leaf()) {
        for (std::uint32_t r : lists[id]) margins[r] += node.leaf_value;
      } else {
        error::check_index(static_cast<std::size_t>(node.right), n_nodes);
        partition(tree, node, data, lists[id], lists[static_cast<std::size_t>(node.left)],
                  lists[static_cast<std::size_t>(node.right)]);
      }
      std::vector<std::uint32_t>().swap(lists[id]);
    };
    std::size_t rows = 0;
    for (std::uint32_t id : frontier) rows += lists[id].size();
    if (frontier.size() > 1 && rows >= kParallelNodeRows && pool::current_num_threads() > 1) {
      pool::for_each_index(0, frontier.size(), one);
    } else {
      for (std::size_t i = 0; i < frontier.size(); ++i) one(i);
    }
    std::vector<std::uint32_t> next;
    for (std::uint32_t id : frontier) {
      const Node& node = tree.nodes[id];
      if (node.is_leaf()) continue;
      next.push_back(static_cast<std::uint32_t>(node.left));
      next.push_back(static_cast<std::uint32_t>(node.right));
    }
    frontier = std::move(next);
  }
  return stats;
}

}  // namespace

Result<objective::ObjectivePtr> online_objective(const config::TrainingParams& params) {
  objective::ObjectiveSettings settings = objective::settings_from_params(params, 1);
  settings.max_delta_step = resolved_max_delta_step(params);
  return objective::build_objective(params.objective, settings);
}

Status check_first_tree_leaves(const RegTree& tree, std::span<const NodeStats> stats,
                               const config::TrainingParams& params) {
  const Regularization reg = Regularization::from_params(params);
  for (std::size_t id = 0; id < tree.nodes.size() && id < stats.size(); ++id) {
    const Node& node = tree.nodes[id];
    const double h = stats[id].hess_sum;
    if (!node.is_leaf() || !(h > 0.0)) continue;
    float w = 0.0f;
    if (!(reg.min_child_weight > h)) w = reg.newton_weight(stats[id].grad_sum, h);
    const float expected = reg.eta * w;
    const float v = node.leaf_value;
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
  auto slots = std::make_shared<std::vector<std::uint32_t>>(n);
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
    cached.node_stats = replay_tree(tree, data, binned, gradients, margins);
    cached.gradients = GradientColumn(gradients);
    if (t == 0) {
      if (auto ok = check_first_tree_leaves(tree, cached.node_stats, params); !ok)
        return fail(std::move(ok.error()));
    }
    cache.trees.push_back(std::move(cached));
  }
  cache.keep_binned(std::move(binned_owner));
  return cache;
}

void OnlineCache::keep_binned(std::shared_ptr<const data::BinnedIndex> index) {
  auto rows = std::make_shared<std::vector<std::uint32_t>>(index->n_rows);
  std::iota(rows->begin(), rows->end(), std::uint32_t{0});
  binned = std::move(index);
  binned_rows = std::move(rows);
}

CacheMemory OnlineCache::memory() const {
  CacheMemory m;
  for (const CachedTree& t : trees) {
    m.gradients += t.gradients.bytes();
    m.node_sums += t.node_stats.size() * sizeof(NodeStats);
    for (const NodeStats& s : t.node_stats) {
      m.histograms += s.histogram().size() * sizeof(double);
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
  out.trees.resize(trees.size());
  pool::for_each_index(0, trees.size(), [&](std::size_t t) { out.trees[t] = trees[t]; });
  return out;
}

void OnlineCache::release() {
  pool::for_each_index(0, trees.size(), [&](std::size_t t) { trees[t] = CachedTree{}; });
  trees.clear();
}

std::vector<objective::GradientPair> OnlineCache::row_gradients(std::size_t t) const {
  const std::vector<std::uint32_t>& slots = *row_slots;
  std::vector<objective::GradientPair> out(slots.size());
  for (std::size_t r = 0; r < slots.size(); ++r) out[r] = trees[t].gradients.at(slots[r]);
  return out;
}

}  // namespace tarnvelde::training::online
