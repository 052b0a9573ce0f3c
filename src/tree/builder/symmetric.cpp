/*
 * Grows a tree level by level, with one rule shared by the nodes of a level. Each round scores the
 * sampled features on the histograms of the open nodes, takes one candidate, works out each node's
 * child sums under it, closes the nodes that gain too little and partitions the others into the
 * next level. The search and the later evaluation add bins in the same order, so that rounding
 * cannot make them disagree on whether a node splits. Node totals and bounds are appended in the
 * order the nodes are created, and the closing pass over leaf weights reads them beside the tree.
 */
#include "tree/builder/symmetric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "tree/builder/grow.hpp"
#include "tree/builder/partition.hpp"
#include "tree/builder/search.hpp"
#include "tree/builder/split_step.hpp"

namespace tarnvelde::tree::builder {

namespace {

using hist::HistogramBin;

// Frees a vector's storage now rather than when its owner goes.
template <class T, class A>
void free_vector(std::vector<T, A>& v) noexcept {
  // The empty temporary takes over the old buffer and releases it at the end of the statement;
  // clear() would keep the capacity allocated.
  std::vector<T, A>().swap(v);
}

// A gain adds to a level rule when it is finite, above kMinSplitGain and at
// least min_split_loss (NaN fails every test).
inline bool gain_counts(float gain, double min_split_loss) noexcept {
  // The gain is widened so that the comparison with min_split_loss happens in double. A gain equal
  // to min_split_loss passes, one equal to kMinSplitGain does not, and infinity, which would pass
  // both comparisons, is stopped by isfinite.
  const double g = static_cast<double>(gain);
  return std::isfinite(gain) && g > kMinSplitGain && g >= min_split_loss;
}

// Feature f's global bins [first, end).
struct LevelBins {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const noexcept { return end - first; }
};

// The offsets hold one entry more than there are features, so checking feature + 1 covers both
// reads. With offsets {0, 4, 9}, feature 1 gets [4, 9), five bins. The cast comes before the
// addition, so that the largest feature number does not wrap to 0.
LevelBins level_feature_bins(const data::BinnedIndex& binned, std::uint32_t feature) {
  const auto& offsets = binned.cuts.feature_offsets;
  error::check_index(static_cast<std::size_t>(feature) + 1, offsets.size());
  const LevelBins r{offsets[feature], offsets[feature + 1]};
  TARNVELDE_ASSERT(r.end >= r.first, "feature bin ranges must be ordered");
  return r;
}

// The bins of `range` in `node`'s histogram.
const HistogramBin* node_bins(const LevelNode& node, LevelBins range) {
  // Checking the end is enough, since level_feature_bins has asserted that first does not exceed
  // it. A node whose histogram was left empty fails here instead of being read out of bounds.
  if (node.hist.size() < range.end)
    error::internal_failure(text::cat("a level node's histogram holds ", node.hist.size(),
                                      " bins but the feature's range ends at ", range.end));
  return node.hist.data() + range.first;
}

// Shared by the search and by evaluate_level_rule, so that a node is judged with the same bounds,
// parent gain and direction both times.
EvaluationContext node_context(const LevelParams& params, const LevelNode& node,
                               std::int8_t monotone) noexcept {
  return EvaluationContext{params.split, node.bounds.lower, node.bounds.upper, node.parent_gain,
                           monotone};
}

// Whether the node holds missing values of the feature: the ascending sum of
// the feature's bins differs from the node's sums (in either part).
bool holds_missing(const HistogramBin* bins, std::uint64_t n, const NodeTotals& totals) noexcept {
  // The comparison is exact, without a tolerance, because the search decides the same way from the
  // final lg and lh of its forward pass. Both must take the same branch for a node, and the
  // negated form sends NaN sums to the missing branch in both.
  double g = 0.0;
  double h = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    g += bins[i].grad_sum;
    h += bins[i].hess_sum;
  }
  return !(g == totals.grad && h == totals.hess);
}

// The count is kept beside the sum because a sum of 0 is a real result: a gain equal to
// min_split_loss counts and adds 0. A count of 0 means that no node would split at this offset.
struct Accumulator {
  double sum = 0.0;
  std::uint32_t count = 0;
};

// One node's forward result at one offset, kept until the same node's missing-left entries are
// filled in, then overwritten by the next node.
struct ScratchEntry {
  bool valid = false;
  double value = 0.0;
};

// How one level node fares under the level's rule.
struct NodeOutcome {
  // The sums and the evaluation are to be read only when split is true; the early return for an
  // empty left side leaves both at their defaults.
  bool split = false;
  ChildSums sums;
  SplitEvaluation evaluation;
};

// The children's sums of `node` under the rule (direction, offset k) of a
// feature with bins `range`, accumulated exactly as the level search did,
// and whether the node is split by it.
NodeOutcome evaluate_level_rule(const LevelParams& params, const LevelNode& node, LevelBins range,
                                const LevelSplitCandidate& rule, bool no_missing) {
  const std::uint64_t n = range.size();
  const std::uint64_t k = rule.offset;
  if (k >= n)
    error::internal_failure(
        text::cat("a level rule's offset ", k, " lies beyond the feature's ", n, " bins"));
  const HistogramBin* bins = node_bins(node, range);
  const NodeTotals& t = node.totals;
  NodeOutcome out;
  // Sums bins 0 to last inclusive as the left child and derives the right child from the totals,
  // which puts any missing values on the right.
  auto left_prefix = [&](std::uint64_t last) {
    double g = 0.0;
    double h = 0.0;
    for (std::uint64_t i = 0; i <= last; ++i) {
      g += bins[i].grad_sum;
      h += bins[i].hess_sum;
    }
    out.sums = ChildSums{g, h, t.grad - g, t.hess - h};
  };
  if (rule.direction == kMissingRight) {
    left_prefix(k);
  } else {
    TARNVELDE_ASSERT(rule.direction == kMissingLeft, "a level rule needs a direction");
    // With missing values present, the right child is the suffix from bin k, summed downwards as
    // in the search, and the left child is the rest, missing values included. For n = 5 and k = 3
    // the loop adds bins 4 and 3 and stops before m could wrap below 0.
    if (!no_missing && holds_missing(bins, n, t)) {
      double g = 0.0;
      double h = 0.0;
      for (std::uint64_t m = n; m-- > k;) {
        g += bins[m].grad_sum;
        h += bins[m].hess_sum;
      }
      out.sums = ChildSums{t.grad - g, t.hess - h, g, h};
    } else if (k == 0) {
      return out;  // only missing values would go left, and the node has none
    } else {
      // Without missing values, bins k and up going right is the same split as the prefix that
      // ends at k - 1. Using the prefix sums, not a suffix, repeats the arithmetic behind the
      // scratch value that the search added for this node.
      left_prefix(k - 1);
    }
  }
  out.evaluation =
      evaluate_split(node_context(params, node, params.monotone_of(rule.feature)), out.sums);
  // The same test as in the search, applied to one node: a rule can win on the level's sum and
  // still fail here for some of its nodes.
  out.split = out.evaluation.valid && gain_counts(out.evaluation.gain, params.min_split_loss);
  return out;
}

// The children's bounds of a node in [lower, upper] split with weights
// (wl, wr) on a feature of monotone direction `monotone`.
std::pair<WeightBounds, WeightBounds> split_bounds(WeightBounds node, float wl, float wr,
                                                   std::int8_t monotone) noexcept {
  // With a monotone direction the midpoint of the child weights separates the two subtrees. For
  // weights 0.2 and 0.6 and a positive direction, the left child is held to [lower, 0.4] and the
  // right to [0.4, upper], so no later split can reverse their order.
  if (monotone == 0) return {node, node};
  const double l = static_cast<double>(wl);
  const double r = static_cast<double>(wr);
  constexpr double kHalfMax = std::numeric_limits<double>::max() / 2.0;
  const double mid =
      (std::fabs(l) > kHalfMax || std::fabs(r) > kHalfMax) ? l / 2.0 + r / 2.0 : (l + r) / 2.0;
  if (monotone > 0) return {{node.lower, mid}, {mid, node.upper}};
  return {{mid, node.upper}, {node.lower, mid}};
}

// The level rule as a bin rule of the partition and its default_left.
std::pair<SplitRule, std::uint8_t> partition_rule(const LevelSplitCandidate& c, LevelBins range) {
  // Turns an offset within the feature into a global bin, the last one that goes left. With first
  // = 10 and offset 2, missing right gives threshold bin 12. Missing left gives bin 11, because
  // there the offset names the first bin of the right side.
  if (c.direction == kMissingRight)
    return {SplitRule::of(NumericRule::bin_threshold(range.first + c.offset)), 0};
  if (c.offset >= 1)
    return {SplitRule::of(NumericRule::bin_threshold(range.first + c.offset - 1)), 1};
  // At offset 0 every bin goes right and there is no bin before it to serve as a threshold, so the
  // rule moves the missing values alone.
  return {SplitRule::of(NumericRule::missing_only()), 1};
}

// One candidate per listed feature, in list order.
std::vector<LevelSplitCandidate> search_level(const LevelParams& params,
                                              const data::BinnedIndex& binned,
                                              std::span<const LevelNode> level,
                                              std::span<const std::uint32_t> features) {
  // Sized up front so that each task writes its own slot. The list order is thus kept whichever
  // task ends first, and the tie rule of choose_level_rule depends on it.
  std::vector<LevelSplitCandidate> out(features.size());
  auto one = [&](std::size_t i) {
    out[i] = symmetric_level_split(params, binned, level, features[i]);
  };
  // An estimate that counts the bins of the whole matrix, not just those of the listed features:
  // 256 bins and 32 nodes give 8192, which reaches the limit.
  const std::uint64_t work = binned.total_bins() * static_cast<std::uint64_t>(level.size());
  if (work >= kSymmetricParallelWork && pool::current_num_threads() >= 2) {
    pool::for_each_index(0, features.size(), one);
  } else {
    for (std::size_t i = 0; i < features.size(); ++i) one(i);
  }
  return out;
}

// The level's rule: the candidate of largest gain sum, the earliest on ties;
// none when no feature has one.
std::optional<LevelSplitCandidate> choose_level_rule(
    std::span<const LevelSplitCandidate> candidates) {
  std::optional<LevelSplitCandidate> best;
  for (const LevelSplitCandidate& c : candidates) {
    if (c.direction == kNoLevelSplit) continue;
    // The strict comparison keeps the earlier feature when sums are equal.
    if (!best || c.gain_sum > best->gain_sum) best = c;
  }
  return best;
}

}  // namespace

LevelParams LevelParams::of(const HistTreeBuilder& builder) {
  // This check also covers grow_symmetric, which reads max_depth through the same pointer right
  // after calling here.
  TARNVELDE_ASSERT(builder.constraints.params != nullptr, "the builder has no training parameters");
  LevelParams p;
  p.split = builder.constraints.split_params;
  p.min_split_loss = builder.constraints.params->gamma;
  p.monotone = builder.constraints.monotone;
  return p;
}

// Adds up, for each offset, the gain above min_split_loss of the nodes that would split there,
// then takes the offset with the largest sum. A node that would not split adds nothing, not a
// negative amount, so it cannot outvote the others.
LevelSplitCandidate symmetric_level_split(const LevelParams& params,
                                          const data::BinnedIndex& binned,
                                          std::span<const LevelNode> nodes, std::uint32_t feature) {
  LevelSplitCandidate out;
  out.feature = feature;
  const LevelBins range = level_feature_bins(binned, feature);
  const std::uint64_t n = range.size();
  // A feature with fewer than two bins yields no candidate, and the result keeps its default
  // kNoLevelSplit direction.
  if (n < 2) return out;

  const bool no_missing = binned.all_rows_full;
  const double min_split_loss = params.min_split_loss;
  const std::int8_t monotone = params.monotone_of(feature);
  std::vector<Accumulator> forward(n);
  // Both stay empty when no row has a missing value; the checks of no_missing and any_backward
  // below keep them from being indexed in that case.
  std::vector<Accumulator> backward(no_missing ? 0 : n);
  std::vector<ScratchEntry> scratch(no_missing ? 0 : n);
  bool any_backward = false;

  for (const LevelNode& node : nodes) {
    const HistogramBin* bins = node_bins(node, range);
    const EvaluationContext context = node_context(params, node, monotone);
    const double G = node.totals.grad;
    const double H = node.totals.hess;

    // Missing values right: the left side is a prefix of the bins.
    double lg = 0.0;
    double lh = 0.0;
    // At offset i, bins 0 to i go left. The last offset, n - 1, leaves just the missing values on
    // the right, which is how a split of present against missing values is offered.
    for (std::uint64_t i = 0; i < n; ++i) {
      lg += bins[i].grad_sum;
      lh += bins[i].hess_sum;
      const SplitEvaluation e = evaluate_split(context, lg, lh, G - lg, H - lh);
      const bool counts = e.valid && gain_counts(e.gain, min_split_loss);
      const double value = static_cast<double>(e.gain) - min_split_loss;
      if (counts) {
        forward[i].sum += value;
        ++forward[i].count;
      }
      // Written for failing offsets too, so that nothing of the previous node's results remains.
      if (!no_missing) scratch[i] = ScratchEntry{counts, counts ? value : 0.0};
    }
    if (no_missing) continue;

    // After the forward pass lg and lh cover all of the feature's bins, so equality with the
    // totals means that nothing is missing. This mirrors holds_missing.
    if (lg == G && lh == H) {
      // No missing value: sending missing values left at offset m is the
      // forward split at m - 1.
      for (std::uint64_t m = 1; m < n; ++m) {
        if (!scratch[m - 1].valid) continue;
        backward[m].sum += scratch[m - 1].value;
        ++backward[m].count;
      }
    } else {
      // Missing values left: the right side is a suffix of the bins.
      any_backward = true;
      double rg = 0.0;
      double rh = 0.0;
      // Visits n - 1 down to 0. At m = 0 all bins are on the right and the missing values alone go
      // left.
      for (std::uint64_t m = n; m-- > 0;) {
        rg += bins[m].grad_sum;
        rh += bins[m].hess_sum;
        const SplitEvaluation e = evaluate_split(context, G - rg, H - rh, rg, rh);
        if (e.valid && gain_counts(e.gain, min_split_loss)) {
          backward[m].sum += static_cast<double>(e.gain) - min_split_loss;
          ++backward[m].count;
        }
      }
    }
  }

  bool found = false;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (forward[i].count == 0) continue;
    // The found flag lets a first candidate with sum 0 be taken, although gain_sum also starts at
    // 0. Equal sums keep the lower offset.
    if (!found || forward[i].sum > out.gain_sum) {
      found = true;
      out.gain_sum = forward[i].sum;
      out.offset = i;
      out.direction = kMissingRight;
    }
  }
  // If no node had missing values, the backward sums are the forward sums moved up by one offset.
  // They could at best tie, and ties keep the forward entry, so skipping them changes nothing.
  if (any_backward) {
    // Running downwards with a strict comparison is what keeps the higher offset on ties, and
    // running after the forward loop is what prefers missing values right.
    for (std::uint64_t m = n; m-- > 0;) {
      if (backward[m].count == 0) continue;
      if (!found || backward[m].sum > out.gain_sum) {
        found = true;
        out.gain_sum = backward[m].sum;
        out.offset = m;
        out.direction = kMissingLeft;
      }
    }
  }
  if (!found) {
    out.offset = 0;
    out.gain_sum = 0.0;
    out.direction = kNoLevelSplit;
  }
  return out;
}

// Owns its expansion, so calls for different expansions of a level can run at the same time. The
// parent's rows are released before the child histograms are built, to keep the peak memory down.
std::pair<LevelNode, LevelNode> partition_level(const hist::HistogramBackend& backend,
                                                const SplitParams& params,
                                                const data::BinnedIndex& binned,
                                                std::span<const objective::GradientPair> gradients,
                                                const SplitRule& rule, std::uint32_t feature,
                                                std::uint8_t default_left, bool last_level,
                                                LevelExpansion expansion) {
  LevelNode& parent = expansion.node;
  RowPartition parts = partition_rows(binned, parent.rows, rule, feature, default_left);
  free_vector(parent.rows);

  LevelNode left;
  LevelNode right;
  if (!last_level) {
    // Must come before the row lists are moved into the children below, since it still reads them.
    // The parent's histogram is handed over for the subtraction and is not to be used afterwards.
    auto [lh, rh] = build_child_histogram(backend, binned, gradients, parts.left_rows,
                                          parts.right_rows, std::move(parent.hist));
    left.hist = std::move(lh);
    right.hist = std::move(rh);
  } else {
    free_vector(parent.hist);
  }
  left.rows = std::move(parts.left_rows);
  right.rows = std::move(parts.right_rows);
  left.node_id = expansion.left_id;
  right.node_id = expansion.right_id;
  left.totals = expansion.left;
  right.totals = expansion.right;
  left.bounds = expansion.left_bounds;
  right.bounds = expansion.right_bounds;
  // The node's own gain term is computed under its new bounds, because the next level's
  // evaluations take it as their baseline.
  left.parent_gain = node_gain(params, left.totals.grad, left.totals.hess, left.bounds.lower,
                               left.bounds.upper);
  right.parent_gain = node_gain(params, right.totals.grad, right.totals.hess, right.bounds.lower,
                                right.bounds.upper);
  return {std::move(left), std::move(right)};
}

std::pair<RegTree, std::vector<LeafRows>> grow_symmetric(
    const HistTreeBuilder& builder, const data::BinnedIndex& binned,
    std::span<const objective::GradientPair> gradients, std::span<const std::uint32_t> rows,
    ColumnSampler& sampler, bool keep_leaf_rows) {
  TARNVELDE_ASSERT(builder.backend != nullptr, "the builder has no histogram backend");
  hist::HistogramBackend& backend = *builder.backend;
  backend.prepare_gradients(binned, gradients);

  const LevelParams params = LevelParams::of(builder);
  const std::uint64_t max_depth = builder.constraints.params->max_depth;
  const auto& interaction_sets = builder.constraints.interaction_sets;
  const bool no_missing = binned.all_rows_full;

  // Root: its sums and histogram over the caller's rows.
  NodeTotals root;
  hist::Histogram root_hist(binned.total_bins());
  // The two tasks read the same gradients and rows but write separate objects, so they need no
  // locking.
  if (pool::current_num_threads() >= 2) {
    pool::join([&] { root = sum_gradients(gradients, rows); },
               [&] { backend.build_histogram(binned, rows, gradients, root_hist); });
  } else {
    root = sum_gradients(gradients, rows);
    backend.build_histogram(binned, rows, gradients, root_hist);
  }

  RegTree tree = RegTree::single_leaf(static_cast<float>(root.hess));
  // Entry 0 is the root. Further entries are appended in pairs, left then right, directly after
  // each expansion, and that order has to be kept for leaf_weights.
  std::vector<NodeTotals> totals{root};
  std::vector<WeightBounds> bounds{WeightBounds{}};
  std::vector<LeafRows> leaf_rows;

  std::vector<LevelNode> level(1);
  level[0].rows.assign(rows.begin(), rows.end());
  level[0].hist = std::move(root_hist);
  level[0].node_id = 0;
  level[0].totals = root;
  level[0].parent_gain =
      node_gain(params.split, root.grad, root.hess, kNoLowerBound, kNoUpperBound);

  // Takes the node's rows or frees them, and drops the histogram either way, so a closed node must
  // not be searched or partitioned again.
  auto close_leaf = [&](LevelNode& node) {
    if (keep_leaf_rows) {
      leaf_rows.push_back(LeafRows{std::move(node.rows), node.node_id});
    } else {
      free_vector(node.rows);
    }
    free_vector(node.hist);
  };

  std::optional<InteractionState> interaction;  // none until the first split
  std::vector<std::uint32_t> allowed_features;
  // A stop closes the level's nodes as the depth limit would.
  for (std::uint64_t d = 0; d < max_depth && !builder.stop.requested(); ++d) {
    // Sampled once per level, not per node, as the nodes share one rule. The features span points
    // into this object, which must therefore live as long as the round.
    const NodeFeatures sampled = sampler.node_features(static_cast<std::size_t>(d));
    std::span<const std::uint32_t> features = sampled.ids();
    if (interaction) {
      allowed_features.clear();
      // The binary search needs the allowed list in ascending order. Filtering keeps the sampled
      // order, and with it the outcome of ties between features.
      for (const std::uint32_t f : features)
        if (std::binary_search(interaction->allowed.begin(), interaction->allowed.end(), f))
          allowed_features.push_back(f);
      features = allowed_features;
    }

    const std::vector<LevelSplitCandidate> candidates =
        search_level(params, binned, level, features);
    const std::optional<LevelSplitCandidate> chosen = choose_level_rule(candidates);
    if (!chosen) break;

    const std::uint32_t feature = chosen->feature;
    const LevelBins range = level_feature_bins(binned, feature);
    const std::pair<SplitRule, std::uint8_t> level_rule = partition_rule(*chosen, range);
    const SplitRule& rule = level_rule.first;
    const std::uint8_t default_left = level_rule.second;
    // A rule for missing values alone has no cut value to read, so the threshold stays at the
    // lowest finite float.
    float threshold = -std::numeric_limits<float>::max();
    if (rule.numeric.kind == NumericKind::BinThreshold) {
      error::check_index(rule.numeric.position, binned.cuts.cut_values.size());
      threshold = binned.cuts.cut_values[rule.numeric.position];
    }
    const tree::SplitRule tree_rule =
        tree::SplitRule::numeric(feature, threshold, default_left != 0);
    const std::int8_t monotone = params.monotone_of(feature);

    std::vector<LevelExpansion> expansions;
    expansions.reserve(level.size());
    // Runs serially in level order, so that node ids do not depend on the number of workers. At
    // least one node splits, because the chosen offset had a count above 0 and the evaluation
    // repeats the search's arithmetic.
    for (LevelNode& node : level) {
      const NodeOutcome o = evaluate_level_rule(params, node, range, *chosen, no_missing);
      if (!o.split) {
        close_leaf(node);
        continue;
      }
      const SplitEvaluation& e = o.evaluation;
      const auto [lb, rb] = split_bounds(node.bounds, e.left_weight, e.right_weight, monotone);
      const auto [left_id, right_id] = tree.expand_node(
          static_cast<std::size_t>(node.node_id), tree_rule, e.left_weight,
          static_cast<float>(o.sums.left_hess), e.right_weight,
          static_cast<float>(o.sums.right_hess));
      tree.nodes[node.node_id].split_gain = e.gain;
      const NodeTotals left{o.sums.left_grad, o.sums.left_hess};
      const NodeTotals right{o.sums.right_grad, o.sums.right_hess};
      totals.push_back(left);
      totals.push_back(right);
      bounds.push_back(lb);
      bounds.push_back(rb);
      // The node is moved away last, since its id and bounds are read above.
      expansions.push_back(LevelExpansion{std::move(node), left, right, e.gain, e.left_weight,
                                          e.right_weight, left_id, right_id, lb, rb});
    }
    // What remains are closed or moved-from nodes. They must go before the break below, or the
    // final loop would close them a second time.
    level.clear();

    if (interaction_sets)
      interaction =
          child_interaction_state(interaction_sets, interaction ? &*interaction : nullptr, feature);

    const bool last_level = d + 1 == max_depth;
    // Without kept rows the last level's children need neither rows nor
    // histograms: they stay leaves as expand_node made them.
    if (!keep_leaf_rows && last_level) break;

    std::uint64_t level_rows = 0;
    // Counted before the tasks move the expansions' rows away.
    for (const LevelExpansion& x : expansions) level_rows += x.node.rows.size();
    std::vector<LevelNode> next(2 * expansions.size());
    auto one = [&](std::size_t i) {
      auto [l, r] = partition_level(backend, params.split, binned, gradients, rule, feature,
                                    default_left, last_level, std::move(expansions[i]));
      // Expansion 3 fills slots 6 and 7, so the tasks never share a slot and the level stays
      // ordered from left to right.
      next[2 * i] = std::move(l);
      next[2 * i + 1] = std::move(r);
    };
    if (expansions.size() >= 2 && level_rows >= kSymmetricParallelRows &&
        pool::current_num_threads() >= 2) {
      pool::for_each_index(0, expansions.size(), one);
    } else {
      for (std::size_t i = 0; i < expansions.size(); ++i) one(i);
    }
    level = std::move(next);
  }

  // Closes what is still open after the depth limit, a stop request or a level without a usable
  // rule.
  for (LevelNode& node : level) close_leaf(node);
  leaf_weights(tree, totals, bounds, params.split);
  return {std::move(tree), std::move(leaf_rows)};
}

}  // namespace tarnvelde::tree::builder
