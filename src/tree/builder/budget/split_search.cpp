#include "tree/builder/budget/split_search.hpp"

#include <algorithm>
#include <bit>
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

// The gain D of the split (left, right) of a node of score `priority`:
// GL^2 / (HL + 1e-8) + GR^2 / (HR + 1e-8) - priority, each side's score
// formed with its unclamped weight.
// A candidate's score is at most this multiple of its gain.
double prune_factor(bool categorical) noexcept { return categorical ? 1.0346 : 1.0049; }

double split_gain(double gl, double hl, double gr, double hr, double priority) noexcept {
  return (set_score(gl, hl) + set_score(gr, hr)) - priority;
}

// The plain second-order candidate of the small-root fallback.
std::optional<SplitScore> plain_score(const BudgetNodeContext& node, const FoldStats& left,
                                      const FoldStats& right) {
  const double gl = left.grad_total();
  const double hl = left.hess_total();
  const double gr = right.grad_total();
  const double hr = right.hess_total();
  if (!(hl > 0.0) || !(hr > 0.0)) return std::nullopt;
  if (left.count_total() == 0 || right.count_total() == 0) return std::nullopt;
  const double d = split_gain(gl, hl, gr, hr, node.priority);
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

  const double d = split_gain(gl, hl, gr, hr, node.priority);
  if (!(d > 0.0)) return std::nullopt;
  // No later factor of the score can lift the candidate past `best`.
  if (best >= prune_factor(categorical) * d) return std::nullopt;
  // Below the root every fold must be valid (the test of step 5, ahead of
  // the arithmetic it guards).
  auto fold_valid = [&](std::size_t j) {
    const std::uint32_t nlj = left.count[j];
    const std::uint32_t nrj = right.count[j];
    return nrj > 0 && nlj > 0 && nlj != nl && nrj != nr;
  };
  if (!node.is_root) {
    for (std::size_t j = 0; j < kFolds; ++j)
      if (!fold_valid(j)) return std::nullopt;
  }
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
    if (!fold_valid(j)) {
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

  // The threshold is never below the floor of its kind: a smaller J fails
  // it whatever the consistency.
  if (!node.is_root && j_ratio < (categorical ? 0.984 : 0.98)) return std::nullopt;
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

namespace {

struct Candidate {
  double gain;
  std::uint32_t index;
};

// Reused buffers of the searches run on one thread.
struct SearchScratch {
  std::vector<std::uint32_t> order;
  std::vector<CategoricalBinKey> keys;
  std::vector<FoldStats> prefixes;
  std::vector<Candidate> candidates;
};

SearchScratch& search_scratch() {
  thread_local SearchScratch scratch;
  return scratch;
}

// The five fold values of(j) added in fold order.
template <class F>
double fold_total(F&& of) {
  return (((of(0) + of(1)) + of(2)) + of(3)) + of(4);
}

// The search over the bins that may hold rows: `occupied(first, end, f)`
// calls f(b) in ascending order for every bin of [first, end) that may be
// non-empty.
template <class Occupied>
std::optional<BudgetSplit> search_feature(const data::BinnedIndex& binned, std::span<const FoldStats> histogram,
                                          const BudgetNodeContext& node, std::uint32_t feature,
                                          Occupied&& occupied, double beaten) {
  const data::QuantileCuts& cuts = binned.cuts;
  error::check_index(std::size_t{feature} + 1, cuts.feature_offsets.size());
  const std::uint64_t first = cuts.feature_offsets[feature];
  const std::uint64_t end = cuts.feature_offsets[feature + 1];
  if (end <= first) return std::nullopt;
  TARNVELDE_ASSERT(end <= histogram.size(), "budget split search: the feature's bins reach past the histogram");
  const bool categorical = feature < cuts.categorical.size() && cuts.categorical[feature] != 0;
  const std::span<const FoldStats> bins = histogram.subspan(first, end - first);
  const auto n_bins = static_cast<std::uint32_t>(bins.size());

  // The non-empty bins in ascending order. Adding an empty bin (all +0)
  // changes no sum, so the sums below skip them.
  SearchScratch& scratch = search_scratch();
  std::vector<std::uint32_t>& order = scratch.order;
  order.clear();
  FoldStats total;
  occupied(first, end, [&](std::uint64_t global) {
    const auto b = static_cast<std::uint32_t>(global - first);
    if (bins[b].empty()) return;
    order.push_back(b);
    total += bins[b];
  });
  for (std::size_t j = 0; j < kFolds; ++j)
    TARNVELDE_ASSERT(total.count[j] <= node.stats.count[j], "budget split search: a feature holds more rows than its node");
  const FoldStats missing = node.stats - total;
  const bool has_missing = missing.count_total() != 0;

  // A categorical feature walks its non-empty bins by their gradient ratio.
  if (categorical && order.size() >= 2) {
    std::vector<CategoricalBinKey>& keys = scratch.keys;
    keys.clear();
    for (const std::uint32_t b : order) keys.push_back({bins[b].grad_total() / (bins[b].hess_total() + 1e-8), b});
    std::sort(keys.begin(), keys.end(), categorical_bin_order);
    for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].bin;
  }
  // The last position of the walk: a categorical feature's last non-empty
  // bin, a numeric feature's last bin (when that bin is empty it yields no
  // candidate, and the last non-empty one before it offers the same splits).
  auto is_last = [&](std::size_t pos) {
    return categorical ? pos + 1 == order.size() : order[pos] + 1 == n_bins;
  };

  // The walk: the prefix at every position and the candidates in walk order
  // (index 2 pos for candidate A, missing right; 2 pos + 1 for B, missing
  // left).
  std::vector<FoldStats>& prefixes = scratch.prefixes;
  prefixes.resize(order.size());
  auto sides = [&](std::uint32_t index) -> std::pair<FoldStats, FoldStats> {
    const FoldStats& prefix = prefixes[index / 2];
    if (index % 2 == 0) return {prefix, node.stats - prefix};
    return {prefix + missing, total - prefix};
  };
  auto has_candidate = [&](std::uint32_t index) {
    const std::size_t pos = index / 2;
    const bool last = is_last(pos);
    return index % 2 == 0 ? (!last || has_missing) : (has_missing && !last);
  };
  auto make_split = [&](const SplitScore& sc, std::uint32_t index) {
    auto [left, right] = sides(index);
    BudgetSplit c;
    c.score = sc.score;
    c.gain = sc.gain;
    c.fold_ratio = sc.fold_ratio;
    c.left_weights = sc.left_weights;
    c.right_weights = sc.right_weights;
    c.left = left;
    c.right = right;
    c.bin = first + order[index / 2];
    c.feature = feature;
    c.default_left = static_cast<std::uint8_t>(index % 2);
    if (categorical) {
      c.categories.reserve(index / 2 + 1);
      for (std::size_t pos = 0; pos <= index / 2; ++pos) c.categories.push_back(static_cast<std::uint32_t>(first + order[pos]));
    }
    return c;
  };

  // Cross-fitted scoring. The kept candidate is the first of the highest
  // score in walk order. A candidate's score never exceeds prune_factor
  // times its gain, so candidates are scored from the largest gain down,
  // and scoring stops once the best score reaches that bound for the next
  // gain: the rest could not win.
  const double factor = prune_factor(categorical);
  if (node.is_root && node.rows < kFallbackRootRows) beaten = -std::numeric_limits<double>::infinity();
  std::vector<Candidate>& candidates = scratch.candidates;
  candidates.clear();
  const std::uint64_t node_count = node.stats.count_total();
  const std::uint64_t total_count = total.count_total();
  FoldStats prefix;
  // A: the prefix left, the rest (with the missing rows) right. B: the
  // prefix and the missing rows left, the rest of the present rows right.
  // Each is kept when its gain is positive and could still beat `beaten`.
  auto candidate_a = [&](std::uint32_t pos) {
    const double gr = fold_total([&](std::size_t j) { return node.stats.grad[j] - prefix.grad[j]; });
    const double hr = fold_total([&](std::size_t j) { return node.stats.hess[j] - prefix.hess[j]; });
    const double d = split_gain(prefix.grad_total(), prefix.hess_total(), gr, hr, node.priority);
    if (d > 0.0 && beaten < factor * d) candidates.push_back({d, 2 * pos});
  };
  auto candidate_b = [&](std::uint32_t pos) {
    const double gl = fold_total([&](std::size_t j) { return prefix.grad[j] + missing.grad[j]; });
    const double hl = fold_total([&](std::size_t j) { return prefix.hess[j] + missing.hess[j]; });
    const double gr = fold_total([&](std::size_t j) { return total.grad[j] - prefix.grad[j]; });
    const double hr = fold_total([&](std::size_t j) { return total.hess[j] - prefix.hess[j]; });
    const double d = split_gain(gl, hl, gr, hr, node.priority);
    if (d > 0.0 && beaten < factor * d) candidates.push_back({d, 2 * pos + 1});
  };
  for (std::uint32_t pos = 0; pos < order.size(); ++pos) {
    prefix += bins[order[pos]];
    prefixes[pos] = prefix;
    const bool last = is_last(pos);
    if (!node.is_root) {
      // Below the root each side needs rows in every fold (which also keeps
      // one fold from holding all of a side's rows). Along the walk the
      // prefix's side only gains rows and the other only loses them, and
      // B's right side is A's less the missing rows: once A's right side
      // misses a fold, no later position has a candidate.
      bool left_a = true, right_a = true, left_b = true, right_b = true;
      for (std::size_t j = 0; j < kFolds; ++j) {
        left_a &= prefix.count[j] != 0;
        right_a &= node.stats.count[j] != prefix.count[j];
        left_b &= prefix.count[j] + missing.count[j] != 0;
        right_b &= total.count[j] != prefix.count[j];
      }
      if (!right_a) break;
      if ((!last || has_missing) && left_a) candidate_a(pos);
      if (has_missing && !last && left_b && right_b) candidate_b(pos);
      continue;
    }
    const std::uint64_t prefix_count = prefix.count_total();
    if ((!last || has_missing) && prefix_count != 0 && prefix_count != node_count) candidate_a(pos);
    if (has_missing && !last && prefix_count != total_count) candidate_b(pos);
  }
  // Max-heap by gain (total order), the earlier candidate first among equal gains.
  auto lower = [](const Candidate& a, const Candidate& b) {
    const std::int64_t ka = total_order_key(a.gain);
    const std::int64_t kb = total_order_key(b.gain);
    if (ka != kb) return ka < kb;
    return a.index > b.index;
  };
  std::make_heap(candidates.begin(), candidates.end(), lower);
  std::optional<SplitScore> best;
  std::uint32_t best_index = 0;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), lower);
    const Candidate c = candidates.back();
    candidates.pop_back();
    const double best_score = best ? std::max(best->score, beaten) : beaten;
    if (best_score >= factor * c.gain) break;
    auto [left, right] = sides(c.index);
    auto sc = score_budget_split(node, categorical, left, right, best_score);
    if (!sc) continue;
    if (!best || sc->score > best->score || (sc->score == best->score && c.index < best_index)) {
      best = *sc;
      best_index = c.index;
    }
  }

  // A root of few rows on which cross-fitting keeps nothing: plain scoring,
  // the first of the largest gains.
  if (!best && node.is_root && node.rows < kFallbackRootRows) {
    for (std::uint32_t index = 0; index < 2 * order.size(); ++index) {
      if (!has_candidate(index)) continue;
      auto [left, right] = sides(index);
      auto sc = plain_score(node, left, right);
      if (sc && (!best || sc->score > best->score)) {
        best = *sc;
        best_index = index;
      }
    }
  }
  if (!best) return std::nullopt;
  return make_split(*best, best_index);
}

}  // namespace

std::optional<BudgetSplit> budget_split_search(const data::BinnedIndex& binned,
                                               std::span<const FoldStats> histogram,
                                               const BudgetNodeContext& node, std::uint32_t feature) {
  return search_feature(binned, histogram, node, feature, [](std::uint64_t first, std::uint64_t end, auto&& f) {
    for (std::uint64_t b = first; b < end; ++b) f(b);
  }, -std::numeric_limits<double>::infinity());
}

std::optional<BudgetSplit> budget_split_search(const data::BinnedIndex& binned,
                                               std::span<const FoldStats> histogram,
                                               std::span<const std::uint64_t> occupied,
                                               const BudgetNodeContext& node, std::uint32_t feature,
                                               double beaten) {
  TARNVELDE_ASSERT(occupied.size() * 64 >= histogram.size(), "budget split search: one occupancy bit per bin");
  return search_feature(binned, histogram, node, feature, [occupied](std::uint64_t first, std::uint64_t end, auto&& f) {
    for (std::uint64_t w = first >> 6; w <= (end - 1) >> 6; ++w) {
      std::uint64_t bits = occupied[w];
      if ((w << 6) < first) bits &= ~std::uint64_t{0} << (first - (w << 6));
      if (((w + 1) << 6) > end) bits &= ~std::uint64_t{0} >> (((w + 1) << 6) - end);
      while (bits != 0) {
        f((w << 6) + static_cast<std::uint64_t>(std::countr_zero(bits)));
        bits &= bits - 1;
      }
    }
  }, beaten);
}

}  // namespace tarnvelde::tree::builder::budget
