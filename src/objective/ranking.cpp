/*
 * Computes gradients that push more relevant rows above less relevant ones inside a query group.
 * The gradient entry points all end in gradient_grouped, which splits the rows into ranges, runs
 * the pair loop on each range's slices, and then applies the group weight and a common normaliser.
 * The starting margin comes from the same path, run at all-zero margins. Labels and groups should
 * pass check_labels before training, since the gradient code itself asserts lengths but not label
 * values or group offsets.
 */
#include "objective/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "error/internal.hpp"
#include "objective/argsort.hpp"
#include "objective/common.hpp"
#include "objective/query.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::objective {

namespace {

// Pair work is spread over groups only from this many output pairs.
constexpr std::size_t kGroupParallelPairs = 4096;

// gain(y) = 2^c - 1, c the label saturated to u32 and taken modulo 32.
double ndcg_gain(float y) noexcept {
  // The saturating branch is needed because converting a float of 2^32 or more to uint32 is
  // undefined. Fractions truncate, so 2.7 gives c = 2 and gain 3; zero, negative and NaN labels
  // leave c at 0 and gain 0.
  std::uint32_t c = 0;
  if (y >= 4294967296.0f) {
    c = 0xffffffffu;
  } else if (y > 0.0f) {
    c = static_cast<std::uint32_t>(y);
  }
  c %= 32;
  return static_cast<double>((std::uint32_t{1} << c) - 1u);
}

}  // namespace

// A top_k of 0 would make the pair loop visit nothing and leave the gradients at zero.
LambdaRankObjective::LambdaRankObjective(std::uint64_t top_k, LambdaRankKind kind) : top_k_(top_k), kind_(kind) {
  TARNVELDE_ASSERT(top_k >= 1, "lambdarank top_k must be at least 1");
}

std::string_view LambdaRankObjective::name() const {
  switch (kind_) {
    case LambdaRankKind::Pairwise:
      return "rank:pairwise";
    case LambdaRankKind::Ndcg:
      return "rank:ndcg";
    case LambdaRankKind::Map:
      return "rank:map";
  }
  error::unreachable("lambdarank kind");
}

// Works in group-local indices. The slice g must arrive zeroed, because pairs accumulate into it
// and the closing rescale multiplies whatever it holds. A group of fewer than two rows has no
// pairs and is left untouched.
void lambdarank_group_gradients(LambdaRankKind kind, std::uint64_t top_k, std::span<const float> s,
                                std::span<const float> y, std::span<GradientPair> g) {
  const std::size_t n = s.size();
  if (n < 2) return;
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, n));
  const std::vector<std::size_t> order = argsort_by_score(s);
  // pos inverts order: order maps a rank to a row, pos maps a row to its rank.
  std::vector<std::size_t> pos(n);
  for (std::size_t i = 0; i < n; ++i) pos[order[i]] = i;
  const float best = s[order[0]];
  const float worst = s[order[n - 1]];
  const bool scale_by_diff = !(best == worst);

  std::vector<double> disc;
  double inv_idcg = 0.0;
  std::vector<double> nrel;
  std::vector<double> acc;
  if (kind == LambdaRankKind::Ndcg) {
    disc.resize(n);
    // Ranks 0, 1 and 2 get discounts 1, 0.631 and 0.5. The table covers all n ranks, not just k,
    // because the second row of a pair may rank below the cut.
    for (std::size_t i = 0; i < n; ++i) disc[i] = 1.0 / std::log2(static_cast<double>(i) + 2.0);
    std::vector<std::size_t> ideal(n);
    std::iota(ideal.begin(), ideal.end(), std::size_t{0});
    std::stable_sort(ideal.begin(), ideal.end(),
                     [&](std::size_t a, std::size_t b) { return total_order_key(y[a]) > total_order_key(y[b]); });
    double idcg = 0.0;
    for (std::size_t i = 0; i < k; ++i) idcg += ndcg_gain(y[ideal[i]]) * disc[i];
    // A group whose ideal gain is zero gets a zero factor instead of a division by zero, which
    // zeroes its pair weights.
    inv_idcg = idcg != 0.0 ? 1.0 / idcg : 0.0;
  } else if (kind == LambdaRankKind::Map) {
    nrel.resize(n);
    acc.resize(n);
    double r = 0.0;
    double a = 0.0;
    // Running totals in score order: nrel[i] is the label sum through rank i, and acc[i] sums
    // label / (rank + 1). They let the swap change below be found without rescanning the ranks
    // between the pair.
    for (std::size_t i = 0; i < n; ++i) {
      const double yi = static_cast<double>(y[order[i]]);
      r += yi;
      a += yi / static_cast<double>(i + 1);
      nrel[i] = r;
      acc[i] = a;
    }
  }

  double lambda_sum = 0.0;
  // Taking j after i visits a pair once and requires its better-ranked row to lie in the top k.
  // With n = 5 and k = 2 that is 4 + 3 = 7 candidate pairs.
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::size_t a = order[i];
      const std::size_t b = order[j];
      if (y[a] == y[b]) continue;
      std::size_t hi = a, lo = b;
      if (y[b] > y[a]) {
        hi = b;
        lo = a;
      }
      const float diff = s[hi] - s[lo];
      const float neg = -diff;
      // Caps the exponent just below the point where a float exp overflows, so z stays finite and
      // p stays above zero.
      const float zarg = neg < 88.7f ? neg : 88.7f;
      const float z = std::exp(zarg);
      const double p = static_cast<double>(1.0f / (z + 1.0f));
      double delta = 1.0;
      if (kind == LambdaRankKind::Ndcg) {
        const double gh = ndcg_gain(y[hi]);
        const double gl = ndcg_gain(y[lo]);
        const double dh = disc[pos[hi]];
        const double dl = disc[pos[lo]];
        // Expands (gh - gl) * (dh - dl), the DCG change of the swap. Gains 3 and 0 at ranks 0 and
        // 1 with an ideal DCG of 3 give 3 * 0.369 / 3 = 0.369.
        delta = ((gl * dl + gh * dh) - (gh * dl + gl * dh)) * inv_idcg;
      } else if (kind == LambdaRankKind::Map) {
        const std::size_t u = std::min(pos[hi], pos[lo]);
        const std::size_t v = std::max(pos[hi], pos[lo]);
        // Sums the label terms strictly between the two ranks, whose precision shifts when the
        // pair is swapped. Since u < v, v - 1 is a valid index.
        const double bsum = acc[v - 1] - acc[u];
        const double total = nrel[n - 1];
        const double du = static_cast<double>(u) + 1.0;
        const double dv = static_cast<double>(v) + 1.0;
        if (y[order[v]] > y[order[u]]) {
          // For labels 0, 1, 1 in score order, swapping ranks 0 and 2 gives bsum = 0.5 and (2/3 -
          // 1 - 0.5) / 2 = -0.417, the rise in average precision from 0.583 to 1 with its sign
          // reversed. The sign is dropped below.
          delta = (nrel[v] / dv - (nrel[u] + 1.0) / du - bsum) / total;
        } else {
          delta = (nrel[u] / du - nrel[v] / dv + bsum) / total;
        }
      }
      delta = std::fabs(delta);
      // Close scores count more. When all scores in the group are equal the step is skipped, as it
      // would just multiply every pair by 100.
      if (scale_by_diff) delta = delta / (static_cast<double>(std::fabs(diff)) + 0.01);
      double pq = p * (1.0 - p);
      // p can round to exactly 1, which would leave the pair without curvature.
      if (pq < 1e-16) pq = 1e-16;
      const float lambda = static_cast<float>((p - 1.0) * delta);
      const float mu = static_cast<float>(2.0 * (pq * delta));
      // lambda is at most zero, so the more relevant row gets the negative gradient and the other
      // its mirror image, while both receive the same hessian. At equal scores p = 0.5, so lambda
      // is -0.5 * delta and mu is 0.5 * delta.
      g[hi].grad += lambda;
      g[hi].hess += mu;
      g[lo].grad -= lambda;
      g[lo].hess += mu;
      lambda_sum += -2.0 * static_cast<double>(lambda);
    }
  }
  if (lambda_sum > 0.0) {
    // Dampens groups with a large total: a lambda_sum of 3 scales by log2(4) / 3 = 0.667, and a
    // sum of 1 leaves the values unchanged.
    const double f = std::log2(lambda_sum + 1.0) / lambda_sum;
    if (!(f == 1.0)) {
      const float ff = static_cast<float>(f);
      for (auto& p : g) {
        p.grad *= ff;
        p.hess *= ff;
      }
    }
  }
}

void LambdaRankObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                                   std::optional<std::span<const float>> weights,
                                   std::span<GradientPair> out) const {
  gradient_grouped(margins, labels, weights, std::nullopt, out);
}

void LambdaRankObjective::gradient_grouped(std::span<const float> margins, std::span<const float> labels,
                                           std::optional<std::span<const float>> weights,
                                           std::optional<std::span<const std::uint64_t>> groups,
                                           std::span<GradientPair> out) const {
  const std::size_t n = margins.size();
  TARNVELDE_ASSERT(labels.size() >= n && out.size() >= n, "lambdarank: labels or output shorter than the margins");
  std::fill(out.begin(), out.end(), GradientPair{0.0f, 0.0f});
  const std::vector<RowRange> ranges = query_group_ranges(n, groups);
  std::vector<float> wg(ranges.size(), 1.0f);
  if (weights) {
    TARNVELDE_ASSERT(weights->size() >= n, "lambdarank: fewer weights than rows");
    // The group's first row supplies its weight, which relies on check_query_groups having found
    // the weights constant within a group.
    for (std::size_t r = 0; r < ranges.size(); ++r) wg[r] = (*weights)[ranges[r].start];
  }
  double total = 0.0;
  for (float w : wg) total += static_cast<double>(w);
  // Makes the group weights average 1: weights 1 and 3 give norm 0.5, hence effective weights 0.5
  // and 1.5. A zero total gives zero gradients rather than a division by zero.
  const float norm = total != 0.0 ? static_cast<float>(static_cast<double>(ranges.size()) / total) : 0.0f;

  auto run = [&](std::size_t r) {
    const RowRange rg = ranges[r];
    const std::size_t len = rg.end - rg.start;
    auto g = out.subspan(rg.start, len);
    lambdarank_group_gradients(kind_, top_k_, margins.subspan(rg.start, len), labels.subspan(rg.start, len), g);
    const float w = wg[r];
    for (auto& p : g) {
      p.grad *= w;
      p.hess *= w;
      p.grad *= norm;
      p.hess *= norm;
    }
  };
  // Ranges do not overlap, so concurrent runs write separate slices of out and need no lock.
  if (out.size() >= kGroupParallelPairs && ranges.size() >= 2 && pool::current_num_threads() >= 2) {
    pool::for_each_index(0, ranges.size(), run);
  } else {
    for (std::size_t r = 0; r < ranges.size(); ++r) run(r);
  }
}

void LambdaRankObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                        std::span<GradientPair> out) const {
  gradient_grouped(margins, labels_or_empty(info), info.weights, info.group_ptr, out);
}

// Returns a single NaN when the label lengths are inconsistent or labels are missing for existing
// rows. Otherwise it takes the Newton intercept of the gradients at zero margins.
std::vector<float> LambdaRankObjective::initial_margins(const InfoView& info) const {
  if (!check_label_lengths(info)) return {std::nanf("")};
  const std::vector<float> zeros(info.n_rows, 0.0f);
  std::vector<GradientPair> g(info.n_rows);
  std::span<const float> labels = labels_or_empty(info);
  if (labels.size() < info.n_rows) return {std::nanf("")};
  gradient_grouped(zeros, labels, info.weights, info.group_ptr, g);
  return newton_intercept(g, 1);
}

Status LambdaRankObjective::check_labels(const InfoView& info) const {
  // Lengths go first because check_query_groups stops its weight scan quietly when weights are too
  // short.
  if (auto st = check_label_lengths(info); !st) return st;
  if (auto st = check_one_ranking_label_column(info); !st) return st;
  if (info.labels) {
    for (float y : *info.labels) {
      // The upper limit of 31 keeps the NDCG gain clear of its modulo 32 wrap. A NaN fails both
      // NDCG comparisons and is rejected.
      const bool ok = kind_ == LambdaRankKind::Ndcg ? (y >= 0.0f && y <= 31.0f) : !(y < 0.0f);
      if (!ok) return std::unexpected(Error::invalid_data("labels", "outside the objective's valid domain"));
    }
  }
  return check_query_groups(info);
}

metric::MetricKind LambdaRankObjective::default_metric() const {
  const metric::MetricId id = kind_ == LambdaRankKind::Map ? metric::MetricId::Map : metric::MetricId::Ndcg;
  return metric::MetricKind::ranking(id, top_k_);
}

ObjectivePtr make_lambdarank(const ObjectiveSpec& spec) {
  LambdaRankKind kind = LambdaRankKind::Pairwise;
  switch (spec.id()) {
    case ObjectiveId::RankPairwise:
      kind = LambdaRankKind::Pairwise;
      break;
    case ObjectiveId::RankNdcg:
      kind = LambdaRankKind::Ndcg;
      break;
    case ObjectiveId::RankMap:
      kind = LambdaRankKind::Map;
      break;
    default:
      error::internal_failure("make_lambdarank: not a lambdarank objective");
  }
  // Without a configured value, 32 rows per group serve as the cut; smaller groups clamp it to
  // their size.
  const std::uint64_t k = spec.lambdarank_num_pair_per_sample().value_or(32);
  return std::make_shared<const LambdaRankObjective>(k, kind);
}

}  // namespace tarnvelde::objective
