/*
 * Computes listwise ranking gradients by comparing the softmax of each query group's scores with
 * targets drawn at random around the labels. The public gradient methods all funnel into
 * gradient_round, which zeroes the output, splits the rows into groups and hands each group's
 * slices to xendcg_group, on the pool when the input is large enough. Draws come from a key hashed
 * from seed, round and group number rather than from a running generator, so they do not depend on
 * which thread handles a group or in what order.
 */
#include "objective/xendcg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/internal.hpp"
#include "objective/common.hpp"
#include "objective/query.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"

namespace tarnvelde::objective {

namespace {

// Output size from which groups may be spread over the pool; smaller inputs stay on the calling
// thread.
constexpr std::size_t kXendcgParallelPairs = 4096;
// "xendcg" read as a big-endian number.
constexpr std::uint64_t kXendcgTag = 0x78656E646367ULL;
// Below this complement the third-order form loses precision.
constexpr double kFallbackQ = 1.1920928955078125e-7;

// Fills g for one group from slices of equal length. The buffers in sc are resized and overwritten
// here, so nothing carries over between groups, but two concurrent calls must not share one.
void xendcg_group(std::span<const float> s, std::span<const float> y, std::optional<std::span<const float>> w,
                  std::span<GradientPair> g, std::uint64_t key, XendcgScratch& sc) {
  const std::size_t n = s.size();
  if (n == 0) return;
  // The softmax of a single row is 1 whatever its score, so there is nothing to fit.
  if (n == 1) {
    g[0] = {0.0f, 0.0f};
    return;
  }
  // Subtracting the largest score makes the greatest exponent 0, so large finite scores cannot
  // overflow and total is at least 1.
  float m = -std::numeric_limits<float>::infinity();
  for (float v : s) {
    if (v > m) m = v;
  }
  sc.rho.resize(n);
  sc.q.resize(n);
  sc.phi.resize(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sc.rho[i] = std::exp(static_cast<double>(s[i]) - static_cast<double>(m));
    total += sc.rho[i];
  }
  std::size_t dom = 0;
  std::size_t n_max = 0;
  bool found = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == m) {
      if (!found) dom = i;
      found = true;
      ++n_max;
    }
  }
  // A unique maximum gets its complement by summing the other rows, because subtraction would
  // cancel. With scores 0 and -40, total rounds to 1 and total - rho gives 0, while the sum keeps
  // about 4.2e-18.
  for (std::size_t i = 0; i < n; ++i) {
    if (n_max == 1 && i == dom) {
      double rest = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        if (j != dom) rest += sc.rho[j];
      }
      sc.q[i] = rest / total;
    } else {
      sc.q[i] = (total - sc.rho[i]) / total;
    }
  }
  // Normalising has to wait until here, as the complements above need the raw exponentials.
  for (std::size_t i = 0; i < n; ++i) sc.rho[i] = sc.rho[i] / total;

  double phi_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float u = xendcg_draw(key, i);
    // The draw u lies in [0, 1), so label 0 gives a value in (0, 1] and label 2 one in (3, 4];
    // rows with different whole labels never swap order.
    sc.phi[i] = std::exp2(static_cast<double>(y[i])) + static_cast<double>(-u);
    phi_sum += sc.phi[i];
  }
  // Written as a negation so that a NaN sum also takes the floor.
  if (!(phi_sum >= 1e-15)) phi_sum = 1e-15;
  const double inv = 1.0 / phi_sum;

  bool fallback = false;
  // One tiny complement switches the whole group, since s1 and s2 add up quotients by q over all
  // rows.
  for (std::size_t i = 0; i < n; ++i) {
    if (sc.q[i] < kFallbackQ) {
      fallback = true;
      break;
    }
  }
  if (fallback) {
    for (std::size_t i = 0; i < n; ++i) {
      g[i].grad = static_cast<float>(sc.rho[i] - sc.phi[i] * inv);
      g[i].hess = static_cast<float>(sc.rho[i] * sc.q[i]);
    }
  } else {
    // Pass 1; phi becomes L1 / q.
    double s1 = 0.0;
    // Each pass needs the previous pass's complete sum, so the loops cannot be merged. Two rows
    // with equal scores and normalised targets 0.75 and 0.25 get first terms -0.25 and 0.25,
    // second terms 0.25 and -0.25, third terms -0.25 and 0.25, hence gradients -0.25 and 0.25.
    for (std::size_t i = 0; i < n; ++i) {
      const double l1 = sc.rho[i] - sc.phi[i] * inv;
      g[i].grad = static_cast<float>(l1);
      sc.phi[i] = l1 / sc.q[i];
      s1 += sc.phi[i];
    }
    // Pass 2; phi becomes L2 / q.
    double s2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double l2 = (s1 - sc.phi[i]) * sc.rho[i];
      g[i].grad = static_cast<float>(l2) + g[i].grad;
      sc.phi[i] = l2 / sc.q[i];
      s2 += sc.phi[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double l3 = (s2 - sc.phi[i]) * sc.rho[i];
      g[i].grad = static_cast<float>(l3) + g[i].grad;
      g[i].hess = static_cast<float>(sc.rho[i] * sc.q[i]);
    }
  }
  // Weights scale the finished pairs only; they do not affect the softmax or the targets.
  if (w) {
    for (std::size_t i = 0; i < n; ++i) {
      g[i].grad *= (*w)[i];
      g[i].hess *= (*w)[i];
    }
  }
}

}  // namespace

// Hashing between the xors makes the position of each input matter, so exchanging round and group
// does not simply yield the same key.
std::uint64_t xendcg_stream_key(std::uint64_t seed, std::uint64_t round, std::uint64_t group) noexcept {
  return rng::splitmix64(rng::splitmix64(rng::splitmix64(rng::splitmix64(seed) ^ kXendcgTag) ^ round) ^ group);
}

float xendcg_draw(std::uint64_t key, std::uint64_t i) noexcept {
  return rng::unit_f32(rng::splitmix64_nth(key, i + 1));
}

void XendcgObjective::gradient_round(std::span<const float> margins, std::span<const float> labels,
                                     std::optional<std::span<const float>> weights,
                                     std::optional<std::span<const std::uint64_t>> groups,
                                     std::span<GradientPair> out, std::uint64_t round) const {
  const std::size_t n = margins.size();
  TARNVELDE_ASSERT(labels.size() >= n && out.size() >= n, "xendcg: labels or output shorter than the margins");
  TARNVELDE_ASSERT(!weights || weights->size() >= n, "xendcg: fewer weights than rows");
  // Clears the whole output, including entries past the n rows that no group writes.
  std::fill(out.begin(), out.end(), GradientPair{0.0f, 0.0f});
  const std::vector<RowRange> ranges = query_group_ranges(n, groups);
  auto run_group = [&](std::size_t r, XendcgScratch& sc) {
    const RowRange rg = ranges[r];
    const std::size_t len = rg.end - rg.start;
    std::optional<std::span<const float>> w;
    if (weights) w = weights->subspan(rg.start, len);
    xendcg_group(margins.subspan(rg.start, len), labels.subspan(rg.start, len), w, out.subspan(rg.start, len),
                 xendcg_stream_key(seed_, round, r), sc);
  };
  // Both branches key the draws by the group index r, so the choice does not alter the targets.
  if (out.size() >= kXendcgParallelPairs && ranges.size() >= 2 && pool::current_num_threads() > 1) {
    pool::for_range(0, ranges.size(), 1, [&](std::size_t lo, std::size_t hi) {
      // One scratch per chunk lets its groups reuse the buffers without sharing them with other
      // tasks.
      XendcgScratch sc;
      for (std::size_t r = lo; r < hi; ++r) run_group(r, sc);
    });
  } else {
    XendcgScratch sc;
    for (std::size_t r = 0; r < ranges.size(); ++r) run_group(r, sc);
  }
}

// Without group bounds or a round, passes no groups and round 0, so repeated calls draw the same
// targets.
void XendcgObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                               std::optional<std::span<const float>> weights, std::span<GradientPair> out) const {
  gradient_round(margins, labels, weights, std::nullopt, out, 0);
}

void XendcgObjective::gradient_grouped(std::span<const float> margins, std::span<const float> labels,
                                       std::optional<std::span<const float>> weights,
                                       std::optional<std::span<const std::uint64_t>> groups,
                                       std::span<GradientPair> out) const {
  gradient_round(margins, labels, weights, groups, out, 0);
}

void XendcgObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                    std::span<GradientPair> out) const {
  gradient_round(margins, labels_or_empty(info), info.weights, info.group_ptr, out, 0);
}

// Passing the real round gives the same group a different key, and so new draws, in each round.
void XendcgObjective::gradient_at_round(std::span<const float> margins, const InfoView& info,
                                        std::span<GradientPair> out, std::uint64_t round) const {
  gradient_round(margins, labels_or_empty(info), info.weights, info.group_ptr, out, round);
}

// Takes one Newton step from all-zero scores, using the draws of round 0. Bad or missing labels
// return a single NaN before gradient_round could assert on their length.
std::vector<float> XendcgObjective::initial_margins(const InfoView& info) const {
  if (!check_label_lengths(info)) return {std::nanf("")};
  const std::span<const float> labels = labels_or_empty(info);
  if (labels.size() < info.n_rows) return {std::nanf("")};
  const std::vector<float> zeros(info.n_rows, 0.0f);
  std::vector<GradientPair> g(info.n_rows);
  gradient_round(zeros, labels, info.weights, info.group_ptr, g, 0);
  return newton_intercept(g, 1);
}

Status XendcgObjective::check_labels(const InfoView& info) const {
  if (auto st = check_label_lengths(info); !st) return st;
  if (auto st = check_one_ranking_label_column(info); !st) return st;
  if (info.labels) {
    for (float y : *info.labels) {
      // NaN fails the comparisons and is refused along with fractions, negatives and values above
      // 31.
      if (!(y >= 0.0f && y <= 31.0f && std::trunc(y) == y)) {
        return std::unexpected(Error::invalid_data("labels", "outside the objective's valid domain"));
      }
    }
  }
  return check_query_groups(info);
}

metric::MetricKind XendcgObjective::default_metric() const {
  return metric::MetricKind::ranking(metric::MetricId::Ndcg, 0);
}

ObjectivePtr make_xendcg(const ObjectiveSpec& spec, std::uint64_t seed) {
  TARNVELDE_ASSERT(spec.id() == ObjectiveId::RankXendcg, "make_xendcg: not rank:xendcg");
  return std::make_shared<const XendcgObjective>(seed);
}

}  // namespace tarnvelde::objective
