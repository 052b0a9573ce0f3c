/*
 * Recomputes the statistics of trees whose splits are fixed. `validate_refresh` first refuses
 * models and parameters the update cannot honour. Each `refresh_round` then computes gradients at
 * the current margins, and for each of its trees sends the rows down to sum gradients and hessians
 * per node, rewrites the node values from those sums and adds the tree to the margins. The next
 * round's gradients read those margins, so rounds must run in order. `RefreshScalars` carries the
 * regularisation terms and leaf scaling that turn sums into weights and scores.
 */
#include "training/refresh.hpp"

#include <algorithm>
#include <cmath>

#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "training/context.hpp"
#include "training/margins.hpp"

namespace tarnvelde::training {

namespace {

using config::TrainingParams;

// max_delta_step as the refresh clamps with it: the bound rounded to f32, 0
// without a bound, and count:poisson's own 0.7 when unset.
double refresh_max_delta_step(const TrainingParams& params) {
  switch (params.max_delta_step.state) {
    // Rounded to f32 and widened again, so an explicit 0.7 gives exactly the same bound as the
    // count:poisson default below. An explicit 0 means no clamp, like Unbounded.
    case config::MaxDeltaStep::State::Value:
      return static_cast<double>(static_cast<float>(params.max_delta_step.value));
    case config::MaxDeltaStep::State::Unbounded:
      return 0.0;
    case config::MaxDeltaStep::State::Unset:
      break;
  }
  return params.objective.name() == "count:poisson" ? static_cast<double>(0.7f) : 0.0;
}

// The parameters a refresh runs with: every sampling, growth and split-search
// option that cannot apply to fixed splits at its neutral value.
TrainingParams refresh_form(const TrainingParams& params) {
  // Serves as a yardstick: `validate_refresh` compares it with the user's parameters, so a field
  // neutralised here is one the user may not set to something else. An option added to training
  // that has no meaning for fixed splits belongs in this list too.
  TrainingParams form = params;
  form.subsample = 1.0;
  form.colsample_bytree = 1.0;
  form.colsample_bylevel = 1.0;
  form.colsample_bynode = 1.0;
  form.sampling_method = config::SamplingMethod::Uniform;
  form.balanced_bagging.reset();
  form.bagging_by_query.reset();
  form.extra_trees.reset();
  form.linear_tree.reset();
  form.langevin.reset();
  form.posterior_sampling = false;
  form.model_shrink.reset();
  form.use_quantized_grad.reset();
  form.path_smooth = 0.0;
  form.toad_penalty_feature = 0.0;
  form.toad_penalty_threshold = 0.0;
  // The other grow policies are left as they are, so they pass the comparison; Symmetric is the
  // one refused.
  if (form.grow_policy == config::GrowPolicy::Symmetric) form.grow_policy = config::GrowPolicy::Depthwise;
  return form;
}

}  // namespace

// The f32 round trip changes the doubles slightly: an alpha of 0.1 becomes about 0.1000000015. The
// leaf scale shares eta among the parallel trees, so eta 0.3 with 4 trees gives 0.075.
RefreshScalars RefreshScalars::from_params(const TrainingParams& params) {
  RefreshScalars s;
  s.alpha = static_cast<double>(static_cast<float>(params.alpha));
  s.lambda = static_cast<double>(static_cast<float>(params.lambda));
  s.max_delta_step = refresh_max_delta_step(params);
  s.leaf_scale = static_cast<float>(params.eta) / static_cast<float>(params.num_parallel_tree);
  return s;
}

namespace {

// Pulls g towards zero by alpha: with alpha 1, 5 becomes 4, -5 becomes -4, and anything from -1 to
// 1 becomes 0.
double soft_threshold(double g, double alpha) noexcept {
  if (g > alpha) return g - alpha;
  if (g < -alpha) return g + alpha;
  return 0.0;
}

}  // namespace

// Optimal leaf value before `leaf_scale`. With g 5, h 3, alpha 1 and lambda 1 it is -4 / 4 = -1,
// and a `max_delta_step` of 0.7 clamps that to -0.7. A node no row reached has h 0 and gets 0,
// which also avoids 0 / 0 when lambda is 0.
double RefreshScalars::weight(double g, double h) const noexcept {
  if (h <= 0.0) return 0.0;
  double w = -soft_threshold(g, alpha) / (h + lambda);
  if (max_delta_step > 0.0) w = std::clamp(w, -max_delta_step, max_delta_step);
  return w;
}

// Loss reduction of a node taken as a leaf, without the factor one half. For the same g 5, h 3,
// alpha 1 and lambda 1 the short form gives 16 / 4 = 4.
double RefreshScalars::score(double g, double h) const noexcept {
  if (h <= 0.0) return 0.0;
  const double t = soft_threshold(g, alpha);
  if (max_delta_step == 0.0) return (t * t) / (h + lambda);
  // A clamped weight is no longer the optimum, so the short form would overstate the score. With
  // the weight held at -0.7 the full form gives -(4 * 0.49 - 8 * 0.7) = 3.64. When the clamp does
  // not bite, both forms agree.
  const double w = weight(g, h);
  return -((h + lambda) * (w * w) + (2.0 * t) * w);
}

Status validate_refresh(const model::BoostedModel& model, const TrainingParams& params,
                        std::uint64_t num_boost_round) {
  if (params.booster.kind() != config::BoosterKind::Gbtree)
    return fail(Error::invalid_parameter("process_type",
                                         "`update` refreshes gbtree models only (booster=gbtree)"));
  const auto& trees = model.trees();
  // Looks at the first tree alone, so it relies on all trees of a model sharing one leaf size.
  if (!trees.empty() && trees.front().size_leaf_vector > 1)
    return fail(Error::incompatible_model(
        "process_type", "`update` cannot refresh vector-leaf trees (`multi_output_tree`)"));
  if (model.tree_weights) {
    const std::vector<float>& w = *model.tree_weights;
    const std::size_t n = std::min(w.size(), trees.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Written as a negated equality so that a NaN weight is refused as well.
      if (!(w[i] == 1.0f))
        return fail(Error::incompatible_model(
            "process_type", "`update` cannot refresh a model with DART tree weights"));
    }
  }
  if (params.has_monotone_constraint())
    return fail(Error::invalid_parameter(
        "monotone_constraints", "are not supported by the refresh updater (`process_type=update`)"));
  for (const tree::RegTree& t : trees) {
    if (t.linear)
      return fail(Error::incompatible_model(
          "process_type", "`update` cannot refresh linear-leaf trees (`linear_tree`)"));
  }
  const TrainingParams form = refresh_form(params);
  // Any difference from the neutral form is reported as an error instead of being silently
  // ignored.
  if (auto same = TrainingParams::require_same(
          params, form, "process_type",
          "`update` keeps the existing splits and refreshes them from every row, so it applies no "
          "sampling, growth, or split-search options");
      !same)
    return same;
  const std::uint64_t per_round = model.num_parallel_tree * model.n_outputs;
  // Whole rounds only: 7 trees at 2 per round count as 3. The bound matters because
  // `refresh_round` indexes the old trees by round and would otherwise run past the list.
  const std::uint64_t rounds = per_round == 0 ? 0 : trees.size() / per_round;
  if (rounds < num_boost_round)
    return fail(Error::incompatible_model(
        "num_boost_round", text::cat(num_boost_round, " exceeds the ", rounds,
                                     " iterations `process_type=update` can refresh")));
  return {};
}

void refresh_node_sums(std::size_t chunk, const tree::RegTree& tree,
                       std::span<const objective::GradientPair> pairs, const data::DMatrix& dtrain,
                       std::vector<NodeSum>& out) {
  const std::size_t n_nodes = tree.nodes.size();
  // Clears what an earlier batch left behind, as the caller reuses these lists.
  out.assign(n_nodes, NodeSum{});
  const std::size_t rows = dtrain.n_rows();
  const std::size_t begin = chunk * kRefreshChunkRows;
  const std::size_t end = std::min(rows, begin + kRefreshChunkRows);
  TARNVELDE_ASSERT(pairs.size() >= end, "refresh gradients shorter than the training rows");
  TARNVELDE_ASSERT(n_nodes > 0, "refreshed tree without nodes");
  for (std::size_t r = begin; r < end; ++r) {
    const double g = static_cast<double>(pairs[r].grad);
    const double h = static_cast<double>(pairs[r].hess);
    // Every row counts at the root and again at each node on its path, so an inner node's sums
    // cover all rows below it without a later pass from the leaves up.
    std::size_t id = 0;
    out[0].grad += g;
    out[0].hess += h;
    for (std::size_t steps = 0; !tree.nodes[id].is_leaf(); ++steps) {
      // A path without cycles visits fewer steps than there are nodes; a malformed tree with a
      // loop trips this instead of spinning forever.
      TARNVELDE_ASSERT(steps < n_nodes, "tree walk does not reach a leaf");
      const tree::Node& nd = tree.nodes[id];
      const bool left = tree::Node::goes_left(tree.categories, nd, dtrain.is_present(r, nd.split_feature));
      const std::int32_t next = left ? nd.left : nd.right;
      // Going through the unsigned type turns a negative child such as -1 into 4294967295, which
      // the index check then catches.
      id = static_cast<std::size_t>(static_cast<std::uint32_t>(next));
      error::check_index(id, n_nodes);
      out[id].grad += g;
      out[id].hess += h;
    }
  }
}

std::vector<NodeSum> refresh_tree_sums(const tree::RegTree& tree,
                                       std::span<const objective::GradientPair> pairs,
                                       const data::DMatrix& dtrain) {
  const std::size_t n_nodes = tree.nodes.size();
  std::vector<NodeSum> totals(n_nodes);
  const std::size_t rows = dtrain.n_rows();
  // Must come before the chunk count, where `rows - 1` would wrap around for zero rows.
  if (rows == 0) return totals;
  // Rounds up: 4096 rows make 1 chunk and 5000 make 2.
  const std::size_t n_chunks = (rows - 1) / kRefreshChunkRows + 1;
  const std::size_t threads = std::max<std::size_t>(pool::current_num_threads(), 1);
  // Caps how many node lists are held at once: 8 threads hold at most 32, however many rows there
  // are.
  const std::size_t batch = std::min(n_chunks, kRefreshBatchPerThread * threads);
  // One node-sum list per chunk of a batch, reused by every batch.
  std::vector<std::vector<NodeSum>> lists(batch);
  for (std::size_t first = 0; first < n_chunks; first += batch) {
    const std::size_t count = std::min(batch, n_chunks - first);
    if (count > 1) {
      pool::for_each_index(0, count, [&](std::size_t i) {
        refresh_node_sums(first + i, tree, pairs, dtrain, lists[i]);
      });
    } else {
      refresh_node_sums(first, tree, pairs, dtrain, lists[0]);
    }
    // Runs on the calling thread after the whole batch is done. Floating-point sums depend on
    // their order, so adding lists as they finish, or merging them per batch before the totals,
    // would make the result vary with the thread count.
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t n = 0; n < n_nodes; ++n) {
        totals[n].grad += lists[i][n].grad;
        totals[n].hess += lists[i][n].hess;
      }
    }
  }
  return totals;
}

// Hessian sums and gains are rewritten in either mode; without `refresh_leaf` just the leaf values
// stay, so predictions do not change. `leaf_rows` or split conditions are not involved: `sums`
// must be indexed by the tree's own node ids.
void apply_refresh(tree::RegTree& tree, std::span<const NodeSum> sums, const RefreshScalars& scalars,
                   bool refresh_leaf) {
  TARNVELDE_ASSERT(sums.size() == tree.nodes.size(), "node sums do not match the tree");
  auto score_of = [&](std::size_t n) { return scalars.score(sums[n].grad, sums[n].hess); };
  for (std::size_t n = 0; n < tree.nodes.size(); ++n) {
    tree::Node& node = tree.nodes[n];
    node.sum_hess = static_cast<float>(sums[n].hess);
    if (!node.is_leaf()) {
      const auto l = static_cast<std::size_t>(static_cast<std::uint32_t>(node.left));
      const auto r = static_cast<std::size_t>(static_cast<std::uint32_t>(node.right));
      error::check_index(l, sums.size());
      error::check_index(r, sums.size());
      // Children's scores minus the parent's. It can turn out negative, since the split was chosen
      // on other gradients, and the split is kept all the same.
      node.split_gain = static_cast<float>((score_of(l) + score_of(r)) - score_of(n));
    } else if (refresh_leaf) {
      // The weight is rounded to f32 before the scaling, so the product is f32 arithmetic;
      // reordering the two can change the last bit.
      node.leaf_value = static_cast<float>(scalars.weight(sums[n].grad, sums[n].hess)) * scalars.leaf_scale;
    }
  }
}

Status refresh_round(const TrainContext& context, model::BoostedModel& model,
                     std::vector<tree::RegTree>& refresh_list, bool refresh_leaf,
                     std::uint64_t round, TrainingMargins& margins,
                     std::span<objective::GradientPair> gradients,
                     std::span<objective::GradientPair> column) {
  const objective::Objective& objective = *context.objective;
  const TrainingParams& params = context.params;
  const std::size_t g = objective.n_outputs();
  const std::size_t p = static_cast<std::size_t>(params.num_parallel_tree);
  const std::size_t rows = context.dtrain.n_rows();
  // Computed once for the whole round, so trees of one round do not see each other's refreshed
  // values.
  objective.gradient_at_round(margins.train, context.info, gradients, round);
  if (objective.split_gradient(round, gradients))
    return fail(Error::invalid_parameter(
        "objective",
        "reduced split gradients require `multi_strategy=multi_output_tree` with more than one "
        "output"));
  const RefreshScalars scalars = RefreshScalars::from_params(params);
  for (std::size_t j = 0; j < g * p; ++j) {
    // Trees are ordered by output, then by parallel index: with 3 outputs and 2 parallel trees, j
    // 0 to 5 gives groups 0, 0, 1, 1, 2, 2.
    const std::size_t group = j / p;
    std::span<const objective::GradientPair> pairs = gradients;
    if (g > 1) {
      TARNVELDE_ASSERT(column.size() >= rows, "column scratch shorter than the training rows");
      // Gathers one output's pairs out of the row-major gradients, since the node sums expect one
      // pair per row.
      for (std::size_t r = 0; r < rows; ++r) column[r] = gradients[r * g + group];
      pairs = column.first(rows);
    }
    const std::size_t index = static_cast<std::size_t>(round) * g * p + j;
    error::check_index(index, refresh_list.size());
    // Empties the slot, so a given round can be refreshed just once per list.
    tree::RegTree tree = std::move(refresh_list[index]);
    const std::vector<NodeSum> sums = refresh_tree_sums(tree, pairs, context.dtrain);
    apply_refresh(tree, sums, scalars, refresh_leaf);
    // Has to precede the push, which moves the tree away. It also applies when leaf values were
    // kept, as the next round's gradients need this tree's contribution.
    add_tree_to_margins(margins, tree, false, group);
    model.push_tree(std::move(tree), 1.0f);
  }
  return {};
}

}  // namespace tarnvelde::training
