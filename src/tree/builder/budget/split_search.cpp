#include "tree/builder/budget/split_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "error/internal.hpp"
#include "tree/builder/split.hpp"

namespace tarnvelde::tree::builder::budget {

namespace {

constexpr double kTinyWeight = 0x1p-23;

double mean_of(const std::array<double, kFolds>& v) noexcept {
  return ((((v[0] + v[1]) + v[2]) + v[3]) + v[4]) / 5.0;
}

double population_sd(const std::array<double, kFolds>& a) noexcept {
  const double m = mean_of(a);
  double ss = 0.0;
  for (const double x : a) ss += (x - m) * (x - m);
  return std::sqrt(ss / 5.0);
}

double rms(const std::array<double, kFolds>& a) noexcept {
  double ss = 0.0;
  for (const double x : a) ss += x * x;
  return std::sqrt(ss / 5.0);
}

// Where the walk is and what it has kept.
struct Walk {
  const BudgetNodeContext& node;
  std::uint64_t first = 0;
  std::uint32_t feature = 0;
  bool categorical = false;
  std::optional<BudgetSplit> best;
  std::size_t best_position = 0;  // position in the order of the kept candidate

  double best_score() const noexcept {
    return best ? best->score : -std::numeric_limits<double>::infinity();
  }

  void offer(const SplitScore& s, const FoldStats& left, const FoldStats& right, std::uint32_t local_bin,
             std::size_t position, std::uint8_t default_left) {
    const bool had = best.has_value();
    const double before = best_score();
    BudgetSplit c;
    c.score = s.score;
    c.gain = s.gain;
    c.fold_ratio = s.fold_ratio;
    c.left_weights = s.left_weights;
    c.right_weights = s.right_weights;
    c.left = left;
    c.right = right;
    c.bin = first + local_bin;
    c.feature = feature;
    c.default_left = default_left;
    BudgetSplit::offer(best, std::move(c));
    if (!had || best->score > before) best_position = position;
  }
};

// The plain second-order candidate of the small-root fallback.
std::optional<SplitScore> plain_score(const BudgetNodeContext& node, const FoldStats& left,
                                      const FoldStats& right) {
  const double gl = left.grad_total();
  const double hl = left.hess_total();
  const double gr = right.grad_total();
  const double hr = right.hess_total();
  if (!(hl > 0.0) || !(hr > 0.0)) return std::nullopt;
  if (left.count_total() == 0 || right.count_total() == 0) return std::nullopt;
  const double d = (set_score(gl, hl) + set_score(gr, hr)) - node.priority;
  if (!(d > 0.0)) return std::nullopt;
  if (!children_weights_finite(node.max_delta_step, node.learning_rate, d, {gl, hl}, {gr, hr}))
    return std::nullopt;
  SplitScore s;
  s.score = d;
  s.gain = d;
  s.fold_ratio = 1.0;
  s.left_weights.fill(unclamped_weight(gl, hl));
  s.right_weights.fill(unclamped_weight(gr, hr));
  return s;
}

}  // namespace

void BudgetSplit::offer(std::optional<BudgetSplit>& best, BudgetSplit&& candidate) {
  if (!best || candidate.score > best->score) best = std::move(candidate);
}

double weight_consistency(const std::array<double, kFolds>& a) noexcept {
  const double s = ((((std::fabs(a[1]) + std::fabs(a[0])) + std::fabs(a[2])) + std::fabs(a[3])) +
                    std::fabs(a[4])) /
                   5.0;
  if (s <= kTinyWeight) return 1.0;
  const double c = 1.0 / (population_sd(a) / (s + 1e-6) + 1.0);
  return std::min(1.0, std::max(0.5, c));
}

double fold_ratio_threshold(double consistency, bool categorical, std::uint64_t depth, std::uint64_t rows) {
  const double rt =
      std::min(1.0, std::max(0.0, 1.0 - static_cast<double>(std::min<std::uint64_t>(rows, 2048)) / 2048.0));
  const double dt = std::min(1.0, static_cast<double>(std::min<std::uint64_t>(depth, 3)) / 3.0);
  const double g = categorical ? 0.99 + 0.004 * (1.0 - consistency) : 1.0;
  const double f = categorical ? 0.006 : 0.01;
  const double e = categorical ? 0.984 : 0.98;
  const double d = std::min(1.0, std::max(0.5, consistency)) * ((0.5 + 0.5 * dt) * (f * rt));
  return std::min(1.0, std::max(e, g - d));
}

bool categorical_bin_order(const CategoricalBinKey& a, const CategoricalBinKey& b) noexcept {
  const std::int64_t ka = total_order_key(a.ratio);
  const std::int64_t kb = total_order_key(b.ratio);
  if (ka != kb) return ka < kb;
  return a.bin < b.bin;
}

std::optional<SplitScore> score_budget_split(const BudgetNodeContext& node, bool categorical,
                                             const FoldStats& left, const FoldStats& right, double best) {
  const double gl = left.grad_total();
  const double hl = left.hess_total();
  const double gr = right.grad_total();
  const double hr = right.hess_total();
  const std::uint64_t nl = left.count_total();
  const std::uint64_t nr = right.count_total();
  if (nl == 0 || nr == 0) return std::nullopt;

  const double d = (set_score(gl, hl) + set_score(gr, hr)) - node.priority;
  if (!(d > 0.0)) return std::nullopt;
  // No later factor of the score can lift the candidate past `best`.
  if (best >= (categorical ? 1.0346 : 1.0049) * d) return std::nullopt;
  if (!children_weights_finite(node.max_delta_step, node.learning_rate, d, {gl, hl}, {gr, hr}))
    return std::nullopt;

  std::array<double, kFolds> al{};
  std::array<double, kFolds> ar{};
  std::array<double, kFolds> held_out{};
  std::array<double, kFolds> fitted{};
  bool all_valid = true;
  for (std::size_t j = 0; j < kFolds; ++j) {
    const std::uint32_t nlj = left.count[j];
    const std::uint32_t nrj = right.count[j];
    if (!(nrj > 0 && nlj > 0 && nlj != nl && nrj != nr)) {
      all_valid = false;
      continue;
    }
    const double glo = gl - left.grad[j];
    const double hlo = hl - left.hess[j];
    const double gro = gr - right.grad[j];
    const double hro = hr - right.hess[j];
    const double wl = -glo / (hlo + 1e-8);
    const double wr = -gro / (hro + 1e-8);
    al[j] = wl;
    ar[j] = wr;
    const double vr = 0.5 * (right.hess[j] + 1e-8) * (wr * wr) + right.grad[j] * wr;
    const double vl = 0.5 * (left.hess[j] + 1e-8) * (wl * wl) + left.grad[j] * wl;
    held_out[j] = (vr + vl) / static_cast<double>(std::uint64_t{nlj} + nrj);
    const double tl = (hlo + 1e-8) * (wl * wl) + 2.0 * glo * wl;
    const double tr = (hro + 1e-8) * (wr * wr) + 2.0 * gro * wr;
    fitted[j] = 0.5 * (tl + tr) / static_cast<double>((nl + nr) - (std::uint64_t{nlj} + nrj));
  }
  if (!all_valid && !node.is_root) return std::nullopt;

  const double p = -0.5 * node.priority / static_cast<double>(node.rows);
  const double j_ratio = (p - mean_of(fitted)) / (p - mean_of(held_out));
  if (std::isnan(j_ratio)) return std::nullopt;

  const double z = (weight_consistency(al) + weight_consistency(ar)) / 2.0;
  if (!node.is_root && fold_ratio_threshold(z, categorical, node.depth, node.rows) > j_ratio)
    return std::nullopt;

  SplitScore out;
  if (categorical) {
    const double g = std::min(1.0, std::max(0.984, 0.99 + 0.004 * (1.0 - z)));
    const double r = std::min(1.12, std::max(g, j_ratio));
    out.score = std::pow(r, 0.3) * ((0.25 * z + 0.75) * d) / (0.02 * (rms(ar) + rms(al)) + 1.0);
  } else {
    const double r = std::min(1.05, std::max(1.0, j_ratio));
    out.score = std::pow(r, 0.1) * ((0.08 * z + 0.92) * d);
  }
  out.gain = d;
  out.fold_ratio = j_ratio;
  out.left_weights = al;
  out.right_weights = ar;
  return out;
}

std::optional<BudgetSplit> budget_split_search(const data::BinnedIndex& binned,
                                               std::span<const FoldStats> histogram,
                                               const BudgetNodeContext& node, std::uint32_t feature) {
  const data::QuantileCuts& cuts = binned.cuts;
  error::check_index(std::size_t{feature} + 1, cuts.feature_offsets.size());
  const std::uint64_t first = cuts.feature_offsets[feature];
  const std::uint64_t end = cuts.feature_offsets[feature + 1];
  if (end <= first) return std::nullopt;
  TARNVELDE_ASSERT(end <= histogram.size(), "budget split search: the feature's bins reach past the histogram");
  const bool categorical = feature < cuts.categorical.size() && cuts.categorical[feature] != 0;
  const std::span<const FoldStats> bins = histogram.subspan(first, end - first);

  FoldStats total;
  for (const FoldStats& b : bins) total += b;
  for (std::size_t j = 0; j < kFolds; ++j)
    TARNVELDE_ASSERT(total.count[j] <= node.stats.count[j], "budget split search: a feature holds more rows than its node");
  const FoldStats missing = node.stats - total;
  const bool has_missing = missing.count_total() != 0;

  // The walking order as local bins.
  std::vector<std::uint32_t> order;
  if (categorical) {
    std::vector<CategoricalBinKey> keys;
    for (std::uint32_t b = 0; b < bins.size(); ++b) {
      if (bins[b].empty()) continue;
      keys.push_back({bins[b].grad_total() / (bins[b].hess_total() + 1e-8), b});
    }
    if (keys.size() >= 2) std::sort(keys.begin(), keys.end(), categorical_bin_order);
    order.reserve(keys.size());
    for (const CategoricalBinKey& k : keys) order.push_back(k.bin);
  } else {
    order.resize(bins.size());
    for (std::uint32_t b = 0; b < bins.size(); ++b) order[b] = b;
  }

  auto walk = [&](Walk& w, auto&& score) {
    FoldStats prefix;
    for (std::size_t pos = 0; pos < order.size(); ++pos) {
      const std::uint32_t b = order[pos];
      prefix += bins[b];
      if (!categorical && bins[b].empty()) continue;
      const bool last = pos + 1 == order.size();
      if (last && !has_missing) continue;
      {
        const FoldStats right = node.stats - prefix;
        if (auto s = score(prefix, right, w.best_score())) w.offer(*s, prefix, right, b, pos, 0);
      }
      if (has_missing && !last) {
        const FoldStats left = prefix + missing;
        const FoldStats right = total - prefix;
        if (auto s = score(left, right, w.best_score())) w.offer(*s, left, right, b, pos, 1);
      }
    }
  };

  Walk w{node, first, feature, categorical, std::nullopt, 0};
  walk(w, [&](const FoldStats& l, const FoldStats& r, double best) {
    return score_budget_split(node, categorical, l, r, best);
  });
  if (!w.best && node.is_root && node.rows < kFallbackRootRows) {
    walk(w, [&](const FoldStats& l, const FoldStats& r, double) { return plain_score(node, l, r); });
  }
  if (!w.best) return std::nullopt;
  if (categorical) {
    w.best->categories.reserve(w.best_position + 1);
    for (std::size_t pos = 0; pos <= w.best_position; ++pos)
      w.best->categories.push_back(static_cast<std::uint32_t>(first + order[pos]));
  }
  return std::move(w.best);
}

}  // namespace tarnvelde::tree::builder::budget
