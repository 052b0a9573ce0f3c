#include "tree/builder/search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"
#include "tree/builder/categorical.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/hist/feature_build.hpp"
#include "tree/hist/mod.hpp"
#include "tree/node.hpp"

namespace tarnvelde::tree::builder {

namespace {

// Whether a finite f32 gain `gain` of `feature` replaces `best`.
inline bool wins(float gain, std::uint32_t feature, const NodeSplit& best) noexcept {
  return std::isfinite(gain) &&
         replaces(gain, feature, static_cast<float>(best.gain), best.feature);
}

// The bins of one listed feature: its slice of the node histogram and the
// global index of its first bin.
struct FeatureBins {
  std::span<const HistogramBin> bins;
  std::uint64_t first = 0;
};

inline FeatureBins feature_bins(const data::QuantileCuts& cuts,
                                std::span<const HistogramBin> histogram, std::uint32_t f) noexcept {
  const std::uint64_t lo = cuts.feature_offsets[f];
  const std::uint64_t hi = cuts.feature_offsets[f + 1];
  return {histogram.subspan(lo, hi - lo), lo};
}

// Every listed feature has a bin range in the cuts that lies inside the
// histogram, a categorical flag and cut values. Returns the bins the listed
// features own together.
std::uint64_t check_features(const data::QuantileCuts& cuts, std::size_t histogram_len,
                             std::span<const std::uint32_t> features) {
  const std::size_t n_features = cuts.feature_offsets.empty() ? 0 : cuts.feature_offsets.size() - 1;
  std::uint64_t total = 0;
  for (const std::uint32_t f : features) {
    error::check_index(f, n_features);
    error::check_index(f, cuts.categorical.size());
    const std::uint64_t lo = cuts.feature_offsets[f];
    const std::uint64_t hi = cuts.feature_offsets[f + 1];
    TARNVELDE_ASSERT(lo <= hi, "feature offsets decrease");
    TARNVELDE_ASSERT(hi <= histogram_len, "a feature's bins lie beyond the node histogram");
    TARNVELDE_ASSERT(hi <= cuts.cut_values.size(), "a feature's bins lie beyond the cut values");
    total += hi - lo;
  }
  return total;
}

// The listed features that the interaction state allows, in list order.
std::span<const std::uint32_t> allowed_features(std::span<const std::uint32_t> features,
                                                const InteractionState* interaction,
                                                std::vector<std::uint32_t>& storage) {
  if (interaction == nullptr) return features;
  const std::vector<std::uint32_t>& allowed = interaction->allowed;
  storage.clear();
  if (allowed.empty()) return {};
  storage.reserve(features.size());
  for (const std::uint32_t f : features)
    if (std::binary_search(allowed.begin(), allowed.end(), f)) storage.push_back(f);
  return storage;
}

// The exact scan of one numeric feature. Forward candidates (bins first..b
// left, missing right) go to `forward`; unless the matrix has no missing
// value or the bins hold the node's sums exactly, backward candidates (bins
// b+1..last right, missing left; last of all the missing values alone on the
// left) go to `backward`. Sums accumulate one bin at a time, forward from the
// first bin and backward from the last, as the bin scan kernels form them.
template <class Forward, class Backward>
void exact_scan(const FeatureBins& fb, double node_grad, double node_hess, bool no_missing,
                Forward&& forward, Backward&& backward) {
  const std::size_t n = fb.bins.size();
  double lg = 0.0;
  double lh = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    lg += fb.bins[k].grad_sum;
    lh += fb.bins[k].hess_sum;
    forward(NumericRule::bin_threshold(fb.first + k),
            ChildSums{lg, lh, node_grad - lg, node_hess - lh});
  }
  if (no_missing || (lg == node_grad && lh == node_hess)) return;
  double rg = 0.0;
  double rh = 0.0;
  for (std::size_t j = n; j-- > 1;) {
    rg += fb.bins[j].grad_sum;
    rh += fb.bins[j].hess_sum;
    backward(NumericRule::bin_threshold(fb.first + j - 1),
             ChildSums{node_grad - rg, node_hess - rh, rg, rh});
  }
  if (n == 0) return;
  rg += fb.bins[0].grad_sum;
  rh += fb.bins[0].hess_sum;
  backward(NumericRule::missing_only(fb.first), ChildSums{node_grad - rg, node_hess - rh, rg, rh});
}

// Per-thread buffers of the categorical searches, reused across calls. Never
// held across a pool wait, so a stolen search on the same thread cannot meet
// them in use.
struct CategoryBuffers {
  std::vector<CategoryEntry> entries;
  std::vector<std::pair<std::int64_t, std::uint32_t>> order;  // (total-order key, entry)
};

CategoryBuffers& category_buffers() {
  thread_local CategoryBuffers buffers;
  return buffers;
}

// A signed key whose integer order is the IEEE total order of f64: negative
// NaN lowest, then -inf .. -0, +0 .. +inf, positive NaN highest.
inline std::int64_t total_order_key(double v) noexcept {
  const std::int64_t bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Clamp of a weight to the node's bounds; the bounds must be ordered.
inline double clamp_to_bounds(double w, double lower, double upper) {
  if (!(lower <= upper)) [[unlikely]]
    error::internal_failure(text::cat("min > max, or either was NaN. min = ",
                                      text::format_f64(lower), ", max = ", text::format_f64(upper)));
  if (w < lower) return lower;
  if (w > upper) return upper;
  return w;
}

// The closed-form child score of the sequential categorical search.
struct CategoryScorer {
  const SplitParams& params;
  double lower;
  double upper;

  double weight(double g, double h) const noexcept {
    double w = -soft_threshold(g, params.reg_alpha) / (h + params.reg_lambda);
    if (params.max_delta_step > 0.0 && std::fabs(w) > params.max_delta_step)
      w = std::copysign(params.max_delta_step, w);
    return w;
  }
  double term(double g, double h, double w) const noexcept {
    const double soft = soft_threshold(g, params.reg_alpha);
    return -((2.0 * soft) * w + (h + params.reg_lambda) * (w * w));
  }
  double score_unconstrained(double g, double h) const noexcept {
    if (h <= 0.0) return 0.0;
    if (params.max_delta_step == 0.0) {
      const double soft = soft_threshold(g, params.reg_alpha);
      return soft * soft / (h + params.reg_lambda);
    }
    return term(g, h, weight(g, h));
  }
  double bounded_weight(double g, double h) const {
    if (h <= 0.0) return 0.0;
    return clamp_to_bounds(weight(g, h), lower, upper);
  }
};

// The sequential branch's categorical search over the feature's non-empty
// bins, ordered by G/(H + lambda): every prefix of the order (extra trees:
// one drawn prefix) goes left, everything else (empty bins, missing values)
// right. A candidate wins when it beats the best by more than 1e-6.
void sequential_categorical(NodeSplit& best, const data::QuantileCuts& cuts, const FeatureBins& fb,
                            std::uint32_t feature, const NodeContext& node,
                            const SplitParams& params, const std::optional<SmoothingContext>& smoothing,
                            bool monotone_anywhere, std::int8_t monotone, float parent_gain,
                            rng::Rng* stream) {
  CategoryBuffers& buf = category_buffers();
  std::vector<CategoryEntry>& entries = buf.entries;
  entries.clear();
  for (std::size_t k = 0; k < fb.bins.size(); ++k) {
    const HistogramBin& bin = fb.bins[k];
    if (bin.hess_sum > 0.0)
      entries.push_back({Node::category_of(cuts.cut_values[fb.first + k]), bin.grad_sum,
                         bin.hess_sum});
  }
  const std::size_t count = entries.size();
  if (count < 2) return;

  // Stable ascending order by the f64 ratio: ties keep the bin order.
  auto& order = buf.order;
  order.clear();
  for (std::size_t i = 0; i < count; ++i)
    order.emplace_back(total_order_key(entries[i].grad / (entries[i].hess + params.reg_lambda)),
                       static_cast<std::uint32_t>(i));
  std::sort(order.begin(), order.end());

  std::size_t only = 0;  // extra trees: the one prefix length tried
  if (stream != nullptr) only = 1 + static_cast<std::size_t>(stream->below(count - 1));

  const CategoryScorer scorer{params, node.lower, node.upper};
  const double node_gain_f64 = static_cast<double>(parent_gain);
  double lg = 0.0;
  double lh = 0.0;
  std::size_t winner = 0;  // prefix length of the last winner
  for (std::size_t k = 1; k < count; ++k) {
    const CategoryEntry& e = entries[order[k - 1].second];
    lg += e.grad;
    lh += e.hess;
    if (only != 0 && k != only) continue;
    const double rg = node.grad - lg;
    const double rh = node.hess - lh;
    double gain = 0.0;
    double wl = 0.0;
    double wr = 0.0;
    if (smoothing) {
      const SmoothedEvaluation s = evaluate_split_smoothed(*smoothing, lg, lh, rg, rh, params,
                                                           node.lower, node.upper, monotone);
      if (!s.valid) continue;
      gain = s.gain;
      wl = s.left_weight;
      wr = s.right_weight;
    } else {
      if (!(lh >= params.min_child_weight) || !(rh >= params.min_child_weight)) continue;
      if (!monotone_anywhere) {
        gain = scorer.score_unconstrained(lg, lh) + scorer.score_unconstrained(rg, rh) -
               node_gain_f64;
      } else {
        wl = scorer.bounded_weight(lg, lh);
        wr = scorer.bounded_weight(rg, rh);
        if (monotone > 0 && !(wl <= wr)) continue;
        if (monotone < 0 && !(wl >= wr)) continue;
        const double sl = lh <= 0.0 ? 0.0 : scorer.term(lg, lh, wl);
        const double sr = rh <= 0.0 ? 0.0 : scorer.term(rg, rh, wr);
        gain = sl + sr - node_gain_f64;
      }
    }
    if (!(gain > best.gain + 1e-6) || !std::isfinite(static_cast<float>(gain))) continue;
    best.gain = gain;
    best.left_grad = lg;
    best.left_hess = lh;
    best.right_grad = rg;
    best.right_hess = rh;
    best.left_weight = wl;
    best.right_weight = wr;
    best.feature = feature;
    best.default_left = 0;
    best.monotone_flipped = 0;
    winner = k;
  }
  if (winner == 0) return;
  std::vector<std::uint32_t> set;
  set.reserve(winner);
  for (std::size_t i = 0; i < winner; ++i) set.push_back(entries[order[i].second].category);
  std::sort(set.begin(), set.end());
  best.rule = SplitRule::category_set(std::move(set));
}

// Categorical features of the standard branch: every bin an entry, empty
// ones included, handed to categorical_split.
void standard_categorical(NodeSplit& best, const data::QuantileCuts& cuts, const FeatureBins& fb,
                          std::uint32_t feature, const NodeContext& node,
                          const EvaluationContext& context, const CategoryPenalty* penalty) {
  std::vector<CategoryEntry>& entries = category_buffers().entries;
  entries.clear();
  for (std::size_t k = 0; k < fb.bins.size(); ++k)
    entries.push_back({Node::category_of(cuts.cut_values[fb.first + k]), fb.bins[k].grad_sum,
                       fb.bins[k].hess_sum});
  categorical_split(best, entries, node.grad, node.hess, context, feature, penalty);
}

// Scans `features` into `slots` (one per feature, status -1 before the scan)
// on the calling thread's scratch.
void scan_features_into(const NodeScanInputs& inputs, std::span<const std::uint32_t> features,
                        std::span<SplitCandidate> slots) {
  ScanScratchLease scratch;
  scan_feature_pairs(features, inputs, *scratch, slots);
}

// A slot's outcome for feature f: a status-1 candidate is confirmed with
// evaluate_split; status 2 (a NaN gain somewhere) is rescanned exactly.
void consume_slot(NodeSplit& best, const SplitCandidate& slot, const FeatureBins& fb,
                  std::uint32_t feature, const NodeScanInputs& inputs,
                  const EvaluationContext& context) {
  if (slot.status == 1) {
    if (!wins(slot.gain, feature, best)) return;
    const ChildSums sums = slot.sums();
    const SplitEvaluation e = evaluate_split(context, sums);
    if (!e.valid || !wins(e.gain, feature, best)) return;
    NumericRule rule = slot.rule;
    // The position of a missing-only rule carries no meaning; keep the
    // feature's first bin there, whichever kernel found it.
    if (rule.kind == NumericKind::MissingOnly) rule = NumericRule::missing_only(fb.first);
    store_numeric_split(best, rule, sums, slot.default_left, e.gain, e.left_weight, e.right_weight,
                  feature);
  } else if (slot.status == 2) {
    auto offer = [&](std::uint8_t default_left) {
      return [&, default_left](NumericRule rule, const ChildSums& sums) {
        const SplitEvaluation e = evaluate_split(context, sums);
        if (e.valid && wins(e.gain, feature, best))
          store_numeric_split(best, rule, sums, default_left, e.gain, e.left_weight, e.right_weight,
                        feature);
      };
    };
    exact_scan(fb, inputs.node_grad, inputs.node_hess, inputs.no_missing, offer(0), offer(1));
  }
}

// The sibling's histogram still to be formed: `sums` holds the parent's
// sums, from which the built child's are taken bin by bin.
struct PendingSibling {
  std::span<HistogramBin> sums;
  std::span<const HistogramBin> built;
};

// sums -= built over the bins of `features`, adjacent features' bins in
// one run.
void subtract_features(const data::QuantileCuts& cuts, const PendingSibling& p,
                       std::span<const std::uint32_t> features) {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  auto flush = [&] {
    if (hi > lo) hist::subtract_histogram(p.sums.subspan(lo, hi - lo), p.built.subspan(lo, hi - lo));
  };
  for (const std::uint32_t f : features) {
    const std::uint64_t b = cuts.feature_offsets[f];
    const std::uint64_t e = cuts.feature_offsets[f + 1];
    if (b != hi) {
      flush();
      lo = b;
    }
    hi = e;
  }
  flush();
}

// Whether the list names each feature at most once (ascending), so that the
// scan may subtract each listed feature's bins as it reaches them.
bool strictly_ascending(std::span<const std::uint32_t> list) noexcept {
  for (std::size_t i = 1; i < list.size(); ++i)
    if (list[i] <= list[i - 1]) return false;
  return true;
}

// With `pending`, the pre-search forms the sibling's bins of each group of
// features just before scanning them, while they are in cache; the caller
// forms the unlisted features' bins afterwards. Every bin is subtracted once
// before it is read, so the sums are those of a whole subtraction first.
void standard_branch(NodeSplit& best, const HistTreeBuilder& builder,
                     const data::QuantileCuts& cuts, const NodeScanInputs& inputs,
                     std::span<const std::uint32_t> list, std::uint64_t listed_bins,
                     const NodeContext& node, const PendingSibling* pending) {
  const BinReuseState* reuse = builder.reuse.get();
  const std::size_t n = list.size();

  std::vector<SplitCandidate> slots;
  if (reuse == nullptr && n > 0) {
    slots.resize(n);
    auto scan_group = [&](std::size_t lo, std::size_t hi) {
      const auto group = list.subspan(lo, hi - lo);
      if (pending != nullptr) subtract_features(cuts, *pending, group);
      scan_features_into(inputs, group, std::span<SplitCandidate>(slots).subspan(lo, hi - lo));
    };
    const std::uint64_t g = std::max<std::uint64_t>(
        1, (kPresearchGroupBins * n + std::max<std::uint64_t>(listed_bins, 1) - 1) /
               std::max<std::uint64_t>(listed_bins, 1));
    if (pool::current_num_threads() >= 2 && listed_bins >= kPresearchParallelBins) {
      pool::for_each_chunk(0, n, static_cast<std::size_t>(g), scan_group);
    } else if (pending != nullptr) {
      for (std::size_t lo = 0; lo < n; lo += g) scan_group(lo, std::min<std::size_t>(n, lo + g));
    } else {
      scan_features_into(inputs, list, slots);
    }
  } else if (pending != nullptr) {
    subtract_features(cuts, *pending, list);
  }

  std::optional<CategoryPenalty> penalty;
  if (reuse != nullptr) penalty.emplace(*reuse);

  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t f = list[i];
    const FeatureBins fb = feature_bins(cuts, inputs.histogram, f);
    const EvaluationContext context{inputs.params, inputs.lower, inputs.upper, inputs.parent_gain,
                                    builder.constraints.monotone_of(f)};
    if (cuts.categorical[f] != 0) {
      standard_categorical(best, cuts, fb, f, node, context, penalty ? &*penalty : nullptr);
      continue;
    }
    if (fb.bins.size() < 2) continue;
    if (reuse != nullptr) {
      auto offer = [&](std::uint8_t default_left) {
        return [&, default_left](NumericRule rule, const ChildSums& sums) {
          evaluate_split_with_reuse(context, *reuse, f, best, rule, sums, default_left);
        };
      };
      exact_scan(fb, inputs.node_grad, inputs.node_hess, inputs.no_missing, offer(0), offer(1));
      continue;
    }
    const SplitCandidate& slot = slots[i];
    if (slot.status == -1) {
      ScanScratchLease scratch;
      const SplitCandidate now = scan_feature_small(inputs, f, *scratch);
      consume_slot(best, now, fb, f, inputs, context);
    } else {
      consume_slot(best, slot, fb, f, inputs, context);
    }
  }
}

void sequential_branch(NodeSplit& best, const HistTreeBuilder& builder,
                       const data::QuantileCuts& cuts, const NodeScanInputs& inputs,
                       std::span<const std::uint32_t> list, const NodeContext& node) {
  const bool extra = builder.search_mode.kind == SearchMode::Kind::ExtraTrees;
  const SplitParams& params = inputs.params;
  std::optional<SmoothingContext> smoothing;
  if (builder.path_smooth > 0.0) {
    const double rows = static_cast<double>(node.rows);
    smoothing = SmoothingContext{builder.path_smooth, rows, node.weight, rows / node.hess,
                                 smoothed_node_gain(params, node, builder.path_smooth)};
  }
  std::optional<rng::Rng> stream;
  if (extra)
    stream = rng::Rng::seed_from_u64(
        extra_trees_seed(builder.search_mode.extra_seed, node.tree_seed, node.node_id));
  const bool monotone_anywhere = builder.constraints.any_monotone();
  SplitEvaluator evaluator{params, inputs.parent_gain, inputs.node_grad, inputs.node_hess,
                           inputs.lower, inputs.upper, 0, 0};
  if (smoothing) evaluator.gain_source = *smoothing;

  for (const std::uint32_t f : list) {
    const FeatureBins fb = feature_bins(cuts, inputs.histogram, f);
    const std::size_t n = fb.bins.size();
    if (n < 2) continue;
    const std::int8_t monotone = builder.constraints.monotone_of(f);
    if (cuts.categorical[f] != 0) {
      sequential_categorical(best, cuts, fb, f, node, params, smoothing, monotone_anywhere,
                             monotone, inputs.parent_gain, stream ? &*stream : nullptr);
      continue;
    }
    evaluator.feature = f;
    evaluator.monotone = monotone;

    if (!extra) {
      auto backward = [&](NumericRule rule, const ChildSums& sums) {
        evaluator.evaluate(best, rule, sums, 1);
      };
      if (smoothing) {
        const SmoothingContext& s = *smoothing;
        exact_scan(
            fb, inputs.node_grad, inputs.node_hess, inputs.no_missing,
            [&](NumericRule rule, const ChildSums& sums) {
              const SmoothedEvaluation e =
                  evaluate_split_smoothed(s, sums.left_grad, sums.left_hess, sums.right_grad,
                                          sums.right_hess, params, inputs.lower, inputs.upper,
                                          monotone);
              if (!e.valid) return;
              const float gain = static_cast<float>(e.gain);
              if (wins(gain, f, best))
                store_numeric_split(best, rule, sums, 0, gain, static_cast<float>(e.left_weight),
                              static_cast<float>(e.right_weight), f);
            },
            backward);
      } else {
        const EvaluationContext context{params, inputs.lower, inputs.upper, inputs.parent_gain,
                                        monotone};
        exact_scan(
            fb, inputs.node_grad, inputs.node_hess, inputs.no_missing,
            [&](NumericRule rule, const ChildSums& sums) {
              const SplitEvaluation e = evaluate_split(context, sums);
              if (e.valid && wins(e.gain, f, best))
                store_numeric_split(best, rule, sums, 0, e.gain, e.left_weight, e.right_weight, f);
            },
            backward);
      }
      continue;
    }

    // Extra trees: one position between the first and the last non-empty bin.
    std::size_t k = n;
    std::size_t l = 0;
    for (std::size_t b = 0; b < n; ++b) {
      if (fb.bins[b].hess_sum > 0.0) {
        if (k == n) k = b;
        l = b;
      }
    }
    if (k == n || k == l) continue;
    const std::size_t b = k + static_cast<std::size_t>(stream->below(l - k));
    double lg = 0.0;
    double lh = 0.0;
    for (std::size_t j = 0; j <= b; ++j) {
      lg += fb.bins[j].grad_sum;
      lh += fb.bins[j].hess_sum;
    }
    const NumericRule rule = NumericRule::bin_threshold(fb.first + b);
    evaluator.evaluate(best, rule, ChildSums{lg, lh, inputs.node_grad - lg, inputs.node_hess - lh},
                       0);
    if (inputs.no_missing) continue;
    double tg = lg;
    double th = lh;
    for (std::size_t j = b + 1; j < n; ++j) {
      tg += fb.bins[j].grad_sum;
      th += fb.bins[j].hess_sum;
    }
    if (tg == inputs.node_grad && th == inputs.node_hess) continue;
    double rg = 0.0;
    double rh = 0.0;
    for (std::size_t j = n; j-- > b + 1;) {
      rg += fb.bins[j].grad_sum;
      rh += fb.bins[j].hess_sum;
    }
    evaluator.evaluate(best, rule, ChildSums{inputs.node_grad - rg, inputs.node_hess - rh, rg, rh},
                       1);
  }
}

}  // namespace

float node_gain(const SplitParams& params, double grad, double hess, double lower, double upper) {
  if (hess <= 0.0) return 0.0f;
  float w = static_cast<float>(raw_weight(params, grad, hess));
  const float lo = static_cast<float>(lower);
  const float hi = static_cast<float>(upper);
  if (w < lo) {
    w = lo;
  } else if (w > hi) {
    w = hi;
  }
  return -child_term(params, grad, hess, w);
}

double smoothed_node_gain(const SplitParams& params, const NodeContext& node, double path_smooth) {
  if (!(node.hess > 0.0) || !(node.hess >= params.min_child_weight)) return 0.0;
  const double w = raw_weight(params, node.grad, node.hess);
  const double rows = static_cast<double>(node.rows);
  const double keep = rows / (path_smooth + rows);
  const double pull = path_smooth / (path_smooth + rows);
  const double ws = w * keep + node.weight * pull;
  return -(((node.hess + params.reg_lambda) * ws) * ws +
           (2.0 * soft_threshold(node.grad, params.reg_alpha)) * ws);
}

std::uint64_t extra_trees_seed(std::uint64_t extra_seed, std::uint64_t tree_seed,
                               std::uint64_t node_id) noexcept {
  return rng::splitmix64(rng::splitmix64(rng::splitmix64(extra_seed) ^ tree_seed) ^ node_id);
}

SplitCandidate scan_feature_small(const NodeScanInputs& inputs, std::uint32_t feature,
                                  ScanScratch& scratch) {
  return scan_single_feature(inputs.feature_scan(feature), scratch.lanes[0]);
}

std::vector<SplitCandidate> search_features_serial(const NodeScanInputs& inputs,
                                                   std::span<const std::uint32_t> features) {
  std::vector<SplitCandidate> slots(features.size());
  scan_features_into(inputs, features, slots);
  return slots;
}

namespace {

void search_node(NodeSplit& best, const HistTreeBuilder& builder, const data::BinnedIndex& binned,
                 std::span<const HistogramBin> histogram, std::span<const std::uint32_t> features,
                 const InteractionState* interaction, const NodeContext& node,
                 const PendingSibling* pending) {
  best = NodeSplit::initial();
  const data::QuantileCuts& cuts = binned.cuts;

  std::vector<std::uint32_t> filtered;
  const std::span<const std::uint32_t> list = allowed_features(features, interaction, filtered);
  const std::uint64_t listed_bins = check_features(cuts, histogram.size(), list);
  if (list.empty()) return;

  const SplitParams& params = builder.constraints.split_params;
  NodeScanInputs inputs;
  inputs.cuts = &cuts;
  inputs.histogram = histogram;
  inputs.node_grad = node.grad;
  inputs.node_hess = node.hess;
  inputs.no_missing = binned.all_rows_full;
  inputs.monotone = builder.constraints.monotone;
  inputs.params = params;
  inputs.parent_gain = node_gain(params, node.grad, node.hess, node.lower, node.upper);
  inputs.lower = node.lower;
  inputs.upper = node.upper;

  if (builder.search_mode.sequential()) {
    sequential_branch(best, builder, cuts, inputs, list, node);
  } else {
    standard_branch(best, builder, cuts, inputs, list, listed_bins, node, pending);
  }
}

}  // namespace

void find_best_splits(NodeSplit& best, const HistTreeBuilder& builder,
                      const data::BinnedIndex& binned, std::span<const HistogramBin> histogram,
                      std::span<const std::uint32_t> features, const InteractionState* interaction,
                      const NodeContext& node) {
  search_node(best, builder, binned, histogram, features, interaction, node, nullptr);
}

void find_best_splits_of_sibling(NodeSplit& best, const HistTreeBuilder& builder,
                                 const data::BinnedIndex& binned,
                                 std::span<HistogramBin> parent_sums,
                                 std::span<const HistogramBin> built,
                                 std::span<const std::uint32_t> features,
                                 const InteractionState* interaction, const NodeContext& node) {
  if (parent_sums.size() != built.size())
    error::internal_failure(text::cat("sibling histograms differ in length: ", parent_sums.size(),
                                      " and ", built.size()));
  const data::QuantileCuts& cuts = binned.cuts;
  std::vector<std::uint32_t> filtered;
  const std::span<const std::uint32_t> list = allowed_features(features, interaction, filtered);
  const std::size_t n_features = cuts.feature_offsets.empty() ? 0 : cuts.feature_offsets.size() - 1;
  const bool fused = !builder.search_mode.sequential() && strictly_ascending(list) &&
                     cuts.feature_offsets.size() >= 1 &&
                     cuts.feature_offsets.back() == parent_sums.size() &&
                     (list.empty() || list.back() < n_features);
  const std::span<const std::uint32_t> held = builder.hist_features;
  if (!fused) {
    if (held.empty()) {
      hist::subtract_histogram(parent_sums, built);
    } else {
      hist::subtract_feature_bins(cuts, parent_sums, built, held);
    }
    search_node(best, builder, binned, parent_sums, features, interaction, node, nullptr);
    return;
  }
  const PendingSibling pending{parent_sums, built};
  // Only the allowed features reach the scan; it subtracts exactly those.
  search_node(best, builder, binned, parent_sums, list, nullptr, node, &pending);
  if (!held.empty()) {
    // The held features the scan did not reach; no other bin is read.
    for (const std::uint32_t f : held) {
      if (std::binary_search(list.begin(), list.end(), f)) continue;
      const std::uint32_t one[] = {f};
      hist::subtract_feature_bins(cuts, parent_sums, built, one);
    }
    return;
  }
  // The bins between the listed features' ranges.
  std::uint64_t next = 0;
  auto gap = [&](std::uint64_t to) {
    if (to > next)
      hist::subtract_histogram(parent_sums.subspan(next, to - next), built.subspan(next, to - next));
  };
  for (const std::uint32_t f : list) {
    gap(cuts.feature_offsets[f]);
    next = cuts.feature_offsets[f + 1];
  }
  gap(parent_sums.size());
}

}  // namespace tarnvelde::tree::builder
