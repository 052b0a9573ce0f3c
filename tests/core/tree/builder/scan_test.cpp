#include "tree/builder/scan.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "data/quantile.hpp"
#include "error/internal.hpp"
#include "rng/rng.hpp"
#include "tree/builder/split.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::builder::scan_test {
namespace {

using ::tarnvelde::testing::kInf64;
using ::tarnvelde::testing::kInf;
using ::tarnvelde::testing::kNaN64;

using Bins = std::vector<HistogramBin>;

// One feature's scan problem.
struct Problem {
  Bins bins;
  std::uint64_t first_bin = 0;
  double node_grad = 0.0;
  double node_hess = 0.0;
  bool no_missing = false;
  EvaluationContext context;

  FeatureScan scan() const {
    FeatureScan s;
    s.bins = bins;
    s.first_bin = first_bin;
    s.context = context;
    s.node_grad = node_grad;
    s.node_hess = node_hess;
    s.no_missing = no_missing;
    return s;
  }
};

EvaluationContext unconstrained(double lambda, double mcw, float parent_gain) {
  EvaluationContext c;
  c.params = SplitParams{lambda, 0.0, 0.0, mcw};
  c.parent_gain = parent_gain;
  return c;
}

// The node's sums: the bins' total, summed in bin order, plus a missing share.
void set_node(Problem& p, double missing_grad, double missing_hess) {
  double g = 0.0;
  double h = 0.0;
  for (const HistogramBin& b : p.bins) {
    g += b.grad_sum;
    h += b.hess_sum;
  }
  p.node_grad = g + missing_grad;
  p.node_hess = h + missing_hess;
}

// Every candidate through evaluate_split, in the order the scans define:
// forward k = 0..n-1, then (when the node has missing values here) backward
// j = 0..n-1; the first NaN gain gives status 2, a finite gain strictly
// above the best replaces it. `force_backward` tries the backward candidates
// whatever the totals say.
SplitCandidate reference(const Problem& p, bool force_backward = false) {
  const std::size_t n = p.bins.size();
  SplitCandidate best;
  best.status = 0;
  float best_gain = -kInf;
  bool nan = false;
  auto offer = [&](double lg, double lh, double rg, double rh, std::uint8_t dl, NumericRule r) {
    if (nan) return;
    const SplitEvaluation e = evaluate_split(p.context, lg, lh, rg, rh);
    if (!e.valid) return;
    if (std::isnan(e.gain)) {
      nan = true;
      return;
    }
    if (!std::isfinite(e.gain) || !(e.gain > best_gain)) return;
    best_gain = e.gain;
    best = SplitCandidate{1, e.gain, lg, lh, rg, rh, dl, r};
  };
  double g = 0.0;
  double h = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    g += p.bins[k].grad_sum;
    h += p.bins[k].hess_sum;
    offer(g, h, p.node_grad - g, p.node_hess - h, 0,
          NumericRule::bin_threshold(p.first_bin + k));
  }
  const bool backward =
      force_backward || (!p.no_missing && (g != p.node_grad || h != p.node_hess));
  if (backward) {
    g = 0.0;
    h = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      g += p.bins[n - 1 - j].grad_sum;
      h += p.bins[n - 1 - j].hess_sum;
      const NumericRule r = j + 1 == n ? NumericRule::missing_only(p.first_bin)
                                       : NumericRule::bin_threshold(p.first_bin + n - 2 - j);
      offer(p.node_grad - g, p.node_hess - h, g, h, 1, r);
    }
  }
  if (nan) {
    SplitCandidate s;
    s.status = 2;
    return s;
  }
  return best;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
using ::tarnvelde::testing::bits;

// Field by field, gains and sums bit for bit.
::testing::AssertionResult same(const SplitCandidate& a, const SplitCandidate& b) {
  auto fail = [&](const char* what) {
    return ::testing::AssertionFailure()
           << what << " differs: status " << a.status << " vs " << b.status << ", gain "
           << a.gain << " vs " << b.gain << ", kind " << static_cast<int>(a.rule.kind) << " vs "
           << static_cast<int>(b.rule.kind) << ", position " << a.rule.position << " vs "
           << b.rule.position << ", default_left " << int(a.default_left) << " vs "
           << int(b.default_left);
  };
  if (a.status != b.status) return fail("status");
  if (bits(a.gain) != bits(b.gain)) return fail("gain");
  if (bits(a.left_grad) != bits(b.left_grad) || bits(a.left_hess) != bits(b.left_hess) ||
      bits(a.right_grad) != bits(b.right_grad) || bits(a.right_hess) != bits(b.right_hess))
    return fail("sums");
  if (a.default_left != b.default_left) return fail("default_left");
  if (a.rule.kind != b.rule.kind) return fail("kind");
  if (a.rule.kind == NumericKind::BinThreshold && a.rule.position != b.rule.position)
    return fail("position");
  return ::testing::AssertionSuccess();
}

SplitCandidate marker_candidate() {
  SplitCandidate s;
  s.gain = 123.0f;
  return s;
}

SplitCandidate blocked(const Problem& p) {
  return scan_bins_blocked(p.bins, p.first_bin, p.node_grad, p.node_hess, p.no_missing,
                           p.context);
}

enum class Variant { Dispatched, Generic, Avx2, Avx512 };

SplitCandidate vectorised(const Problem& p, ScanLane& lane, Variant v = Variant::Dispatched) {
  const PrefixTotals totals = prefix_pass(p.bins, lane);
  switch (v) {
    case Variant::Generic:
      return detail::scan_bins_vectorised_generic(p.bins, p.first_bin, p.node_grad, p.node_hess,
                                                  p.no_missing, p.context, lane, totals);
    case Variant::Avx2:
      return detail::scan_bins_vectorised_avx2(p.bins, p.first_bin, p.node_grad, p.node_hess,
                                               p.no_missing, p.context, lane, totals);
    case Variant::Avx512:
      return detail::scan_bins_vectorised_avx512(p.bins, p.first_bin, p.node_grad, p.node_hess,
                                                 p.no_missing, p.context, lane, totals);
    case Variant::Dispatched:
      break;
  }
  return scan_bins_vectorised(p.bins, p.first_bin, p.node_grad, p.node_hess, p.no_missing,
                              p.context, lane, totals);
}

std::vector<Variant> variants() {
  std::vector<Variant> v{Variant::Generic};
  if (detail::avx2_available()) v.push_back(Variant::Avx2);
  if (detail::avx512_available()) v.push_back(Variant::Avx512);
  return v;
}

// ---------------------------------------------------------------------------
// Random histograms.

double pick(rng::Rng& g, std::initializer_list<double> values) {
  return values.begin()[g.below(values.size())];
}

Problem random_problem(std::uint64_t seed, bool constrained) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  Problem p;
  const std::size_t n = 2 + static_cast<std::size_t>(g.below(299));
  p.first_bin = g.below(1000);
  const bool integers = g.below(4) == 0;
  const double gs = pick(g, {1.0, 1e-3, 1e6, 1e-20, 1e-22, 1e15, 1.0});
  const double hs = pick(g, {1.0, 1e-2, 1e5, 1e-20, 1.0});
  p.bins.resize(n);
  for (HistogramBin& b : p.bins) {
    const std::uint64_t kind = g.below(24);
    if (integers) {
      b.grad_sum = static_cast<double>(static_cast<std::int64_t>(g.below(9)) - 4);
      b.hess_sum = static_cast<double>(g.below(4));
    } else {
      b.grad_sum = (g.next_f64() * 2.0 - 1.0) * gs;
      b.hess_sum = g.next_f64() * hs;
    }
    if (kind == 0) b = HistogramBin{0.0, 0.0};
    if (kind == 1) b.hess_sum = -b.hess_sum;
    if (kind == 2) b.hess_sum = 0.0;
  }
  // A few special values in a few problems.
  switch (g.below(16)) {
    case 0:
      p.bins[g.below(n)].grad_sum = kNaN64;
      break;
    case 1:
      p.bins[g.below(n)].hess_sum = kNaN64;
      break;
    case 2:
      p.bins[g.below(n)].grad_sum = 1e20;
      break;
    case 3:
      p.bins[g.below(n)].grad_sum = 1e38;
      break;
    case 4:
      p.bins[g.below(n)].hess_sum = 1e31;
      break;
    case 5:
      p.bins[g.below(n)].grad_sum = -kInf64;
      break;
    default:
      break;
  }
  switch (g.below(4)) {
    case 0:  // the bins hold every row of the node
      set_node(p, 0.0, 0.0);
      break;
    case 1:  // the matrix has no missing value at all
      set_node(p, 0.0, 0.0);
      p.no_missing = true;
      break;
    default:  // a missing share
      set_node(p, (g.next_f64() * 2.0 - 1.0) * gs * 20.0, g.next_f64() * hs * 20.0);
      if (g.below(8) == 0) p.no_missing = true;  // ignored by the flag
      break;
  }
  const double lambda = pick(g, {0.0, 0.001, 0.5, 1.0, 3.0, 1e-30});
  const double mcw = pick(g, {0.0, 0.0005, 0.01, 1.0, 5.0});
  // The node's own gain term, as the node search forms it, most of the time.
  float parent = 0.0f;
  if (g.below(5) != 0 && p.node_hess + lambda > 0.0) {
    parent = static_cast<float>(p.node_grad * p.node_grad / (p.node_hess + lambda));
  } else {
    parent = static_cast<float>(g.next_f64() * 4.0 - 2.0);
  }
  p.context = unconstrained(lambda, mcw, parent);
  if (constrained) {
    switch (g.below(5)) {
      case 0:
        p.context.monotone = 1;
        break;
      case 1:
        p.context.monotone = -1;
        break;
      case 2:
        p.context.lower = -0.5 * g.next_f64();
        p.context.upper = 0.5 * g.next_f64();
        break;
      case 3:
        p.context.params.reg_alpha = pick(g, {0.1, 1.0, 1e-3}) * gs;
        break;
      default:
        p.context.params.max_delta_step = pick(g, {0.7, 0.01, 5.0});
        break;
    }
    if (g.below(3) == 0) p.context.monotone = static_cast<std::int8_t>(g.below(3)) - 1;
  }
  return p;
}

TEST(ScanKernels, BlockedAndVectorisedMatchThePerBinReference) {
  ScanLane lane{};
  int qualifying = 0;
  int answered = 0;
  int found = 0;
  int nan_status = 0;
  for (std::uint64_t seed = 0; seed < 6000; ++seed) {
    const Problem p = random_problem(seed, seed % 3 == 2);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", bins " << p.bins.size());
    const SplitCandidate want = reference(p);
    ASSERT_TRUE(same(blocked(p), want));
    found += want.status == 1;
    nan_status += want.status == 2;
    ASSERT_TRUE(same(scan_single_feature(p.scan(), lane), want));
    if (!qualifies_for_vectorised(p.scan())) continue;
    ++qualifying;
    bool gave_up = true;
    for (Variant v : variants()) {
      const SplitCandidate got = vectorised(p, lane, v);
      if (got.status == -1) continue;
      gave_up = false;
      ASSERT_TRUE(same(got, want)) << "variant " << static_cast<int>(v);
    }
    answered += !gave_up;
  }
  // The comparison means something only if most qualifying features are
  // answered by the screening and most have a split.
  EXPECT_GT(qualifying, 2500);
  EXPECT_GT(answered, qualifying * 7 / 10);
  EXPECT_GT(found, 3000);
  EXPECT_GT(nan_status, 30);
}

void scan_pair(Variant v, const FeatureScan& a, ScanLane& la, const FeatureScan* b, ScanLane* lb,
               SplitCandidate* out) {
  switch (v) {
    case Variant::Avx2:
      return detail::scan_pair_avx2(a, la, b, lb, out);
    case Variant::Avx512:
      return detail::scan_pair_avx512(a, la, b, lb, out);
    default:
      return detail::scan_pair_generic(a, la, b, lb, out);
  }
}

// The kernels with their own passes, on one feature and on pairs of the
// same node: the second feature has other bins (of another length, or the
// first one's reversed, so that its totals match the node's as often).
TEST(ScanKernels, PairScansMatchThePerBinReference) {
  ScanLane la{};
  ScanLane lb{};
  int answered = 0;
  for (std::uint64_t seed = 0; seed < 3000; ++seed) {
    const Problem p = random_problem(seed, false);
    Problem q = p;
    rng::Rng g = rng::Rng::seed_from_u64(seed + 5'000'000);
    if (g.below(2) == 0) {
      q.bins = random_problem(seed + 7'000'000, false).bins;
    } else {
      q.bins.assign(p.bins.rbegin(), p.bins.rend());
    }
    q.first_bin = p.first_bin + p.bins.size();
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", bins " << p.bins.size() << " and "
                                      << q.bins.size());
    if (!qualifies_for_vectorised(p.scan()) || !qualifies_for_vectorised(q.scan())) continue;
    const SplitCandidate want_p = reference(p);
    const SplitCandidate want_q = reference(q);
    const FeatureScan sp = p.scan();
    const FeatureScan sq = q.scan();
    for (Variant v : variants()) {
      SplitCandidate out[2];
      scan_pair(v, sp, la, &sq, &lb, out);
      if (out[0].status != -1) {
        ++answered;
        ASSERT_TRUE(same(out[0], want_p)) << "first of the pair, variant " << int(v);
      }
      if (out[1].status != -1) {
        ASSERT_TRUE(same(out[1], want_q)) << "second, variant " << int(v);
      }
      SplitCandidate alone[2];
      alone[1] = marker_candidate();
      scan_pair(v, sq, lb, nullptr, nullptr, alone);
      if (alone[0].status != -1) {
        ASSERT_TRUE(same(alone[0], want_q)) << "alone, variant " << int(v);
      }
      EXPECT_EQ(alone[1].gain, 123.0f) << "a single feature writes one slot";
    }
  }
  EXPECT_GT(answered, 1500);
}

// Many exact and near ties: small integer bins, repeated and mirrored.
TEST(ScanKernels, VectorisedMatchesBlockedOnTies) {
  ScanLane lane{};
  int answered = 0;
  for (std::uint64_t seed = 0; seed < 2000; ++seed) {
    rng::Rng g = rng::Rng::seed_from_u64(seed + 1'000'000);
    Problem p;
    const std::size_t n = 2 + g.below(255);
    const std::size_t period = 1 + g.below(4);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t r = i % period == 0 ? g.below(5) : 1;
      p.bins.push_back({static_cast<double>(r) - 2.0, 1.0 + static_cast<double>(r % 2)});
    }
    if (g.below(2) == 0)
      for (std::size_t i = 0; i < n / 2; ++i) p.bins[n - 1 - i] = p.bins[i];
    set_node(p, g.below(2) == 0 ? 0.0 : 3.0, g.below(2) == 0 ? 0.0 : 2.0);
    p.context = unconstrained(pick(g, {0.0, 1.0, 0.25}), pick(g, {0.0, 1.0, 2.0}),
                              static_cast<float>(g.below(3)));
    if (p.context.params.reg_lambda + p.context.params.min_child_weight < 0.001)
      p.context.params.min_child_weight = 1.0;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const SplitCandidate want = reference(p);
    ASSERT_TRUE(same(blocked(p), want));
    for (Variant v : variants()) {
      const SplitCandidate got = vectorised(p, lane, v);
      if (got.status == -1) continue;
      ++answered;
      ASSERT_TRUE(same(got, want));
    }
  }
  EXPECT_GT(answered, 1900);
}

// Near ties: between two bins that carry the gradient, bins of zero gradient
// and tiny hessian move the gains by about one f32 unit per candidate, where
// the screening's rounding errors can reorder them.
TEST(ScanKernels, VectorisedMatchesBlockedOnNearTies) {
  ScanLane lane{};
  int answered = 0;
  for (std::uint64_t seed = 0; seed < 3000; ++seed) {
    rng::Rng g = rng::Rng::seed_from_u64(seed + 2'000'000);
    Problem p;
    const std::size_t n = 3 + g.below(254);
    const double eps = pick(g, {1e-7, 3e-8, 1e-6, 1e-9});
    p.bins.push_back({1.0 + g.next_f64(), 1.0});
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const double sign = g.below(2) == 0 ? 1.0 : -1.0;
      p.bins.push_back({g.below(3) == 0 ? sign * eps * g.next_f64() : 0.0, eps * g.next_f64()});
    }
    p.bins.push_back({-1.0 - g.next_f64(), 1.0});
    set_node(p, g.below(2) == 0 ? 0.0 : 0.5 * g.next_f64(), g.below(2) == 0 ? 0.0 : g.next_f64());
    p.context = unconstrained(pick(g, {1.0, 0.5, 0.001}), pick(g, {0.0, 1e-3}),
                              static_cast<float>(g.next_f64()));
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const SplitCandidate want = reference(p);
    ASSERT_TRUE(same(blocked(p), want));
    for (Variant v : variants()) {
      const SplitCandidate got = vectorised(p, lane, v);
      if (got.status == -1) continue;
      ++answered;
      ASSERT_TRUE(same(got, want));
    }
  }
  EXPECT_GT(answered, 2900);
}

// The AVX2 and AVX-512 screenings must leave every gain where the portable
// one does.
TEST(ScanKernels, SimdScreeningEqualsPortableScreening) {
  if (!detail::avx2_available()) GTEST_SKIP() << "no AVX2";
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    rng::Rng g = rng::Rng::seed_from_u64(seed + 77);
    const std::size_t count = g.below(kScanLaneEntries + 1);
    Bins sums(count);
    for (HistogramBin& b : sums) {
      b.grad_sum = (g.next_f64() * 2.0 - 1.0) * pick(g, {1.0, 1e-21, 1e19});
      b.hess_sum = g.next_f64() * 10.0 - 1.0;
      if (g.below(40) == 0) b.grad_sum = kNaN64;
      if (g.below(40) == 0) b.hess_sum = kNaN64;
    }
    const detail::ScreenInputs in{g.next_f64() * 4.0 - 2.0, 5.0 + g.next_f64() * 5.0,
                                  pick(g, {0.0, 1.0, 1e-3}), pick(g, {0.0, 1.0}),
                                  static_cast<float>(g.next_f64())};
    std::vector<float> a(count + 1, 7.0f);
    std::vector<float> b(count + 1, 7.0f);
    const detail::Screening sa = detail::screen_generic(sums.data(), a.data(), count, in);
    const detail::Screening sb = detail::screen_avx2(sums.data(), b.data(), count, in);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", count " << count);
    for (std::size_t i = 0; i <= count; ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << "entry " << i;
    EXPECT_EQ(sa.non_finite, sb.non_finite);
    if (!sa.non_finite) {
      EXPECT_EQ(sa.max, sb.max);
    }
    if (detail::avx512_available()) {
      std::vector<float> c(count + 1, 7.0f);
      const detail::Screening sc = detail::screen_avx512(sums.data(), c.data(), count, in);
      for (std::size_t i = 0; i <= count; ++i)
        ASSERT_EQ(bits(a[i]), bits(c[i])) << "AVX-512, entry " << i;
      EXPECT_EQ(sa.non_finite, sc.non_finite);
      if (!sa.non_finite) {
        EXPECT_EQ(sa.max, sc.max);
      }
    }
    for (float thr : {sa.max, 0.0f, -kInf, 0.5f, sa.max - 1e-3f}) {
      std::uint16_t ea[32] = {};
      std::uint16_t eb[32] = {};
      const std::uint32_t ca = detail::hot_chunks_generic(a.data(), count, thr, ea);
      EXPECT_EQ(ca, detail::hot_chunks_avx2(a.data(), count, thr, eb));
      for (std::size_t c = 0; c < 32; ++c) {
        EXPECT_EQ(ea[c], eb[c]) << "chunk " << c;
        EXPECT_EQ((ca >> c) & 1u, ea[c] != 0 ? 1u : 0u) << "chunk " << c;
        for (std::size_t j = 0; j < 16 && c * 16 + j < count; ++j)
          EXPECT_EQ((ea[c] >> j) & 1u, a[c * 16 + j] >= thr ? 1u : 0u);
      }
    }
  }
}

TEST(ScanKernels, ScreeningOfOneCandidate) {
  // x = (2, 3), node (−2, 4): children (2, 3) and (−4, 1), lambda 1.
  const HistogramBin sums[] = {{2.0, 3.0}};
  float gain = 0.0f;
  const detail::ScreenInputs in{-2.0, 4.0, 1.0, 0.0, 0.5f};
  const detail::Screening s = detail::screen_generic(sums, &gain, 1, in);
  const float want = ((-4.0f / 2.0f) * -4.0f + (2.0f / 4.0f) * 2.0f) - 0.5f;
  EXPECT_EQ(gain, want);
  EXPECT_EQ(s.max, want);
  EXPECT_FALSE(s.non_finite);
  // min_child_weight 2 makes the (−4, 1) child invalid.
  const detail::Screening none =
      detail::screen_generic(sums, &gain, 1, detail::ScreenInputs{-2.0, 4.0, 1.0, 2.0, 0.5f});
  EXPECT_EQ(gain, -kInf);
  EXPECT_FALSE(none.non_finite);
}

TEST(ScanKernels, ThresholdRoundsToTheLargestFloatNotAbove) {
  const float one_down = std::nextafter(1.0f, 0.0f);
  struct Case {
    double x;
    float want;
  };
  const Case cases[] = {
      {1.0, 1.0f},                                    // exact
      {1.0 + 0x1p-30, 1.0f},                          // rounds down already
      {1.0 - 0x1p-30, one_down},                      // rounds up: one step down
      {-1.0 - 0x1p-30, std::nextafter(-1.0f, -2.0f)}, // negative, rounds up
      {-1e-300, -std::numeric_limits<float>::denorm_min()},
      {1e-300, 0.0f},
      {0.0, 0.0f},
      {-1e300, -kInf},
  };
  for (const Case& c : cases) EXPECT_EQ(bits(detail::f32_at_or_below(c.x)), bits(c.want)) << c.x;
  EXPECT_TRUE(std::isnan(detail::f32_at_or_below(kNaN64)));
}

// ---------------------------------------------------------------------------

TEST(ScanKernels, EligibilityForTheVectorisedKernel) {
  struct Case {
    const char* what;
    std::size_t n_bins;
    double lambda;
    double mcw;
    double alpha;
    double mds;
    double lower;
    double upper;
    std::int8_t monotone;
    float parent;
    bool want;
  };
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"256 bins", 256, 1.0, 1.0, 0.0, 0.0, -kInf64, kInf64, 0, 0.0f, true},
      {"257 bins", 257, 1.0, 1.0, 0.0, 0.0, -kInf64, kInf64, 0, 0.0f, false},
      {"lambda 0, mcw 0.0005", 8, 0.0, 0.0005, 0.0, 0.0, -kInf64, kInf64, 0, 0.0f, false},
      {"lambda 0.001, mcw 0", 8, 0.001, 0.0, 0.0, 0.0, -kInf64, kInf64, 0, 0.0f, true},
      {"lambda NaN", 8, kNaN64, 1.0, 0.0, 0.0, -kInf64, kInf64, 0, 0.0f, false},
      {"increasing", 8, 1.0, 1.0, 0.0, 0.0, -kInf64, kInf64, 1, 0.0f, false},
      {"decreasing", 8, 1.0, 1.0, 0.0, 0.0, -kInf64, kInf64, -1, 0.0f, false},
      {"lower bound", 8, 1.0, 1.0, 0.0, 0.0, -3.0, kInf64, 0, 0.0f, false},
      {"upper bound", 8, 1.0, 1.0, 0.0, 0.0, -kInf64, 3.0, 0, 0.0f, false},
      {"alpha", 8, 1.0, 1.0, 1e-9, 0.0, -kInf64, kInf64, 0, 0.0f, false},
      {"max_delta_step", 8, 1.0, 1.0, 0.0, 0.7, -kInf64, kInf64, 0, 0.0f, false},
      {"alpha NaN", 8, 1.0, 1.0, kNaN64, 0.0, -kInf64, kInf64, 0, 0.0f, false},
      {"parent gain inf", 8, 1.0, 1.0, 0.0, 0.0, -kInf64, kInf64, 0, kInf, false},
      {"parent gain NaN", 8, 1.0, 1.0, 0.0, 0.0, -kInf64, kInf64, 0, nanf, false},
  };
  for (const Case& c : cases) {
    Problem p;
    p.bins.assign(c.n_bins, HistogramBin{1.0, 1.0});
    p.context.params = SplitParams{c.lambda, c.alpha, c.mds, c.mcw};
    p.context.lower = c.lower;
    p.context.upper = c.upper;
    p.context.monotone = c.monotone;
    p.context.parent_gain = c.parent;
    EXPECT_EQ(qualifies_for_vectorised(p.scan()), c.want) << c.what;
  }
}

// Hand-made histograms of the candidate order and the tie rules.
struct OrderCase {
  const char* what;
  Bins bins;
  double missing_grad;
  double missing_hess;
  bool no_missing;
  double lambda;
  double mcw;
  int want_status;
  std::uint8_t want_default_left;
  NumericKind want_kind;
  std::uint64_t want_position;  // relative to the first bin
};

TEST(ScanKernels, CandidateOrderAndTies) {
  const OrderCase cases[] = {
      // Present values all alike, missing values very different: the best
      // partition is present | missing, reachable forward (last bin, kind 1)
      // and backward (missing-only, kind 2) with equal gains.
      {"forward last beats the equal missing-only backward",
       {{1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}},
       -8.0, 4.0, false, 1.0, 0.0, 1, 0, NumericKind::BinThreshold, 3},
      // prefix[3] = (-4, 4), prefix[7] = (2, 6), node (-2, 10): the two
      // partitions are mirror images with equal gains; the lower bin wins.
      {"equal gains at bins 3 and 7 keep bin 3",
       {{-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}, {1.5, 0.5}, {1.5, 0.5}, {1.5, 0.5}, {1.5, 0.5},
        {-2, 2}, {-2, 2}, {0, 0}},
       0.0, 0.0, true, 1.0, 0.0, 1, 0, NumericKind::BinThreshold, 3},
      // Mirrored bins: backward j (last j+1 bins right) is the mirror of
      // forward j with the missing share moved; with a missing share of
      // zero gradient the best backward equals the best forward.
      {"a backward candidate equal to the best forward loses",
       {{-3, 1}, {-3, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {-3, 1}, {-3, 1}},
       0.0, 0.5, false, 1.0, 0.0, 1, 0, NumericKind::BinThreshold, 1},
      // The missing share would make "missing right of everything" the best
      // split; with no_missing set it is never tried.
      // The missing values belong with bins 0 and 1, which only a backward
      // candidate can give; with no_missing set none is tried.
      {"no_missing: no backward candidate",
       {{10, 1}, {10, 1}, {-10, 1}, {-10, 1}},
       10.0, 1.0, true, 1.0, 0.0, 1, 0, NumericKind::BinThreshold, 1},
      {"all children below min_child_weight",
       {{-2, 1}, {2, 1}, {-2, 1}, {2, 1}},
       0.0, 0.0, false, 1.0, 100.0, 0, 0, NumericKind::MissingOnly, 0},
      // Missing values alike bin 0: bin 0 and the missing values left.
      {"a backward threshold wins strictly",
       {{-4, 1}, {1, 1}, {1, 1}, {1, 1}},
       -4.0, 1.0, false, 1.0, 0.0, 1, 1, NumericKind::BinThreshold, 0},
  };
  ScanLane lane{};
  for (const OrderCase& c : cases) {
    Problem p;
    p.bins = c.bins;
    p.first_bin = 40;
    set_node(p, c.missing_grad, c.missing_hess);
    p.no_missing = c.no_missing;
    p.context = unconstrained(c.lambda, c.mcw, 0.25f);
    SCOPED_TRACE(c.what);
    const SplitCandidate want = reference(p);
    ASSERT_EQ(want.status, c.want_status);
    if (c.want_status == 1) {
      EXPECT_EQ(want.default_left, c.want_default_left);
      EXPECT_EQ(want.rule.kind, c.want_kind);
      if (c.want_kind == NumericKind::BinThreshold) {
        EXPECT_EQ(want.rule.position, 40 + c.want_position);
      }
    }
    EXPECT_TRUE(same(blocked(p), want));
    for (Variant v : variants()) {
      const SplitCandidate got = vectorised(p, lane, v);
      ASSERT_NE(got.status, -1);
      EXPECT_TRUE(same(got, want));
    }
  }
}

// The preconditions of the tie cases above: the rivals do tie, and the
// flags do hide a better candidate.
TEST(ScanKernels, TieCasesHaveRealRivals) {
  auto gain = [](const EvaluationContext& c, double lg, double lh, double ng, double nh) {
    return evaluate_split(c, lg, lh, ng - lg, nh - lh).gain;
  };
  const EvaluationContext c = unconstrained(1.0, 0.0, 0.25f);
  // forward last (4, 4 | -8, 4) against missing-only (-8, 4 | 4, 4)
  EXPECT_EQ(gain(c, 4, 4, -4, 8), gain(c, -8, 4, -4, 8));
  // bins 3 and 7 of the second case
  EXPECT_EQ(gain(c, -4, 4, -2, 10), gain(c, 2, 6, -2, 10));
  // the mirrored case: forward 1 and backward 1
  EXPECT_EQ(gain(c, -6, 2, -4, 8.5), gain(c, 2, 6.5, -4, 8.5));
  // no_missing case: forced backward finds a better split
  Problem p;
  p.bins = {{10, 1}, {10, 1}, {-10, 1}, {-10, 1}};
  set_node(p, 10.0, 1.0);
  p.context = c;
  p.no_missing = true;
  EXPECT_GT(reference(p, true).gain, reference(p).gain);
  EXPECT_EQ(reference(p, true).default_left, 1);
}

// Totals equal to the node's sums: the bins hold every row, and only the
// forward candidates count, even where the backward sums round differently
// and a backward candidate would win.
TEST(ScanKernels, ExactTotalsTryNoBackwardCandidate) {
  Problem p;
  // Forward, 1 and 3 are rounded away against 1e16 (the right child of bin
  // 1 gets H = 4); backward, the last bin alone keeps H = 3.
  p.bins = {{3.0, 1e16}, {3.0, 1.0}, {-3.0, 3.0}};
  set_node(p, 0.0, 0.0);
  p.context = unconstrained(1.0, 0.0, 0.0f);
  const SplitCandidate forced = reference(p, true);
  const SplitCandidate want = reference(p);
  ASSERT_EQ(forced.default_left, 1) << "a backward candidate would win";
  ASSERT_GT(forced.gain, want.gain);
  ASSERT_EQ(want.status, 1);
  EXPECT_EQ(want.default_left, 0);
  EXPECT_EQ(want.right_hess, 4.0);
  EXPECT_TRUE(same(blocked(p), want));
  ScanLane lane{};
  for (Variant v : variants()) {
    // No suffix sums are formed either.
    lane.prefix[3] = HistogramBin{-1.0, -1.0};
    EXPECT_TRUE(same(vectorised(p, lane, v), want));
    EXPECT_EQ(lane.prefix[3], (HistogramBin{-1.0, -1.0}));
  }
}

TEST(ScanKernels, NanGradientGivesStatusTwo) {
  Problem p;
  p.bins.assign(20, HistogramBin{0.5, 1.0});
  for (std::size_t i = 0; i < p.bins.size(); i += 3) p.bins[i].grad_sum = -1.0;
  set_node(p, 1.0, 1.0);
  p.bins[13].grad_sum = kNaN64;
  p.context = unconstrained(1.0, 1.0, 0.0f);
  ScanLane lane{};
  ASSERT_TRUE(qualifies_for_vectorised(p.scan()));
  for (Variant v : variants()) EXPECT_EQ(vectorised(p, lane, v).status, -1);
  EXPECT_EQ(blocked(p).status, 2);
  EXPECT_EQ(scan_single_feature(p.scan(), lane).status, 2);
  // A NaN hessian only invalidates the candidates it touches.
  p.bins[13] = {0.5, kNaN64};
  const SplitCandidate want = reference(p);
  EXPECT_EQ(want.status, 1);
  EXPECT_TRUE(same(blocked(p), want));
  for (Variant v : variants()) {
    const SplitCandidate got = vectorised(p, lane, v);
    EXPECT_NE(got.status, -1);
    EXPECT_TRUE(same(got, want));
  }
  // Also under a monotone constraint (another copy of the blocked kernel).
  p.bins[13] = {kNaN64, 1.0};
  p.context.monotone = -1;
  EXPECT_EQ(blocked(p).status, reference(p).status);
}

TEST(ScanKernels, HugeNodeHessianMakesTheScreeningGiveUp) {
  struct Case {
    double node_hess;
    bool gives_up;
  };
  const Case cases[] = {{1e30, true}, {5e30, true}, {9e29, false}};
  for (const Case& c : cases) {
    Problem p;
    for (int i = 0; i < 30; ++i) p.bins.push_back({i % 2 == 0 ? 1.0 : -2.0, 1.0});
    p.node_grad = 5.0;
    p.node_hess = c.node_hess;
    p.context = unconstrained(1.0, 1.0, 0.0f);
    ScanLane lane{};
    for (Variant v : variants()) {
      EXPECT_EQ(vectorised(p, lane, v).status == -1, c.gives_up) << c.node_hess;
    }
    const SplitCandidate want = reference(p);
    EXPECT_TRUE(same(blocked(p), want));
    EXPECT_TRUE(same(scan_single_feature(p.scan(), lane), want));
  }
}

TEST(ScanKernels, ConstrainedCopiesOfTheBlockedKernel) {
  // Weights alternate in sign along the bins, so that each direction
  // rejects a different set of candidates.
  Problem p;
  for (int i = 0; i < 70; ++i)
    p.bins.push_back({(i * 7) % 5 - 2.0 + (i % 3 == 0 ? 0.5 : 0.0), 1.0 + (i % 4)});
  set_node(p, 3.0, 2.0);
  for (std::int8_t mono : {std::int8_t{1}, std::int8_t{-1}, std::int8_t{0}}) {
    for (double alpha : {0.0, 0.75}) {
      for (double mds : {0.0, 0.3}) {
        p.context = unconstrained(1.0, 1.0, 0.5f);
        p.context.monotone = mono;
        p.context.params.reg_alpha = alpha;
        p.context.params.max_delta_step = mds;
        p.context.lower = mono != 0 ? -0.4 : -kInf64;
        p.context.upper = mono != 0 ? 0.25 : kInf64;
        SCOPED_TRACE(::testing::Message() << int(mono) << " " << alpha << " " << mds);
        const SplitCandidate want = reference(p);
        EXPECT_EQ(want.status, 1);
        EXPECT_TRUE(same(blocked(p), want));
      }
    }
  }
}

// Under a decreasing constraint the forward mirror of the missing-only rule
// (missing right of everything) fails the weight order, so the missing-only
// rule itself is reported.
TEST(ScanKernels, MissingOnlyRuleUnderADecreasingConstraint) {
  Problem p;
  p.bins.assign(4, HistogramBin{1.0, 1.0});
  p.first_bin = 9;
  set_node(p, -8.0, 4.0);
  p.context = unconstrained(1.0, 0.0, 0.0f);
  p.context.monotone = -1;
  const SplitCandidate want = reference(p);
  ASSERT_EQ(want.status, 1);
  EXPECT_EQ(want.rule.kind, NumericKind::MissingOnly);
  EXPECT_EQ(want.default_left, 1);
  EXPECT_EQ(want.left_grad, -8.0);
  EXPECT_EQ(want.right_hess, 4.0);
  EXPECT_TRUE(same(blocked(p), want));
  p.context.monotone = 1;
  EXPECT_EQ(blocked(p).rule.kind, NumericKind::BinThreshold);
  EXPECT_TRUE(same(blocked(p), reference(p)));
}

TEST(ScanKernels, LaneTooSmallIsAnInvariantFailure) {
  Problem p;
  p.bins.assign(257, HistogramBin{1.0, 1.0});
  set_node(p, 1.0, 1.0);
  p.context = unconstrained(1.0, 1.0, 0.0f);
  ScanLane lane{};
  const PrefixTotals totals{257.0, 257.0, true};
  EXPECT_THROW(scan_bins_vectorised(p.bins, 0, p.node_grad, p.node_hess, false, p.context, lane,
                                    totals),
               error::InternalError);
  // 256 bins fit.
  p.bins.resize(256);
  set_node(p, 1.0, 1.0);
  EXPECT_NE(vectorised(p, lane).status, 2);
}

// ---------------------------------------------------------------------------
// scan_feature_pairs

struct Node {
  data::QuantileCuts cuts;
  Bins histogram;
  std::vector<std::int8_t> monotone;
  NodeScanInputs inputs;

  // Points the inputs at this node's own tables.
  void bind() {
    inputs.cuts = &cuts;
    inputs.histogram = histogram;
    inputs.monotone = monotone;
  }
};

// Features of the given bin counts (categorical where flagged), random bins.
Node make_node(const std::vector<std::uint32_t>& bins_per_feature,
               const std::vector<std::uint8_t>& categorical, std::uint64_t seed) {
  Node n;
  n.cuts.feature_offsets.push_back(0);
  for (std::uint32_t b : bins_per_feature)
    n.cuts.feature_offsets.push_back(n.cuts.feature_offsets.back() + b);
  n.cuts.n_features = bins_per_feature.size();
  n.cuts.categorical = categorical;
  n.cuts.cut_values.assign(n.cuts.feature_offsets.back(), 0.0f);
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  double hess = 0.0;
  for (std::uint32_t i = 0; i < n.cuts.feature_offsets.back(); ++i) {
    n.histogram.push_back({g.next_f64() * 2.0 - 1.0, g.next_f64()});
  }
  // Every feature sums to the same node hessian plus a missing share.
  for (std::size_t f = 0; f < bins_per_feature.size(); ++f) {
    double h = 0.0;
    for (std::uint32_t b = n.cuts.feature_offsets[f]; b < n.cuts.feature_offsets[f + 1]; ++b)
      h += n.histogram[b].hess_sum;
    hess = std::max(hess, h);
  }
  n.inputs.node_grad = 0.25;
  n.inputs.node_hess = hess + 1.0;
  n.inputs.params = SplitParams{1.0, 0.0, 0.0, 0.1};
  n.inputs.parent_gain = 0.1f;
  return n;
}


// A pair scan's slot is the feature's own scan, or, where an earlier slot
// in the list confirmed a gain strictly above every gain of the feature, a
// skipped scan (status 0).
::testing::AssertionResult same_or_beaten(std::span<const SplitCandidate> slots, std::size_t i,
                                          const SplitCandidate& own) {
  if (same(slots[i], own)) return ::testing::AssertionSuccess();
  float above = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < i; ++j)
    if (slots[j].status == 1) above = std::max(above, slots[j].gain);
  if (slots[i].status == 0 && own.status == 1 && own.gain < above)
    return ::testing::AssertionSuccess();
  return same(slots[i], own);
}

TEST(ScanFeaturePairs, SkipsAndLaneAssignment) {
  // Feature bins: 0: 40, 1: 25 (categorical), 2: 30, 3: 1, 4: 12, 5: 0.
  Node node = make_node({40, 25, 30, 1, 12, 0}, {0, 1, 0, 0, 0, 0}, 5);
  node.bind();
  node.inputs.no_missing = true;  // no suffix sums: the lanes keep only prefix sums
  const std::vector<std::uint32_t> features = {0, 1, 2, 3, 4, 5};
  std::vector<SplitCandidate> slots(features.size(), marker_candidate());
  ScanScratch scratch{};
  scan_feature_pairs(features, node.inputs, scratch, slots);

  for (std::size_t i : {1, 3, 5}) {
    EXPECT_EQ(slots[i].status, -1) << i;
    EXPECT_EQ(slots[i].gain, 123.0f) << i;
  }
  ScanLane fresh{};
  for (std::size_t i : {0, 2, 4}) {
    const FeatureScan s = node.inputs.feature_scan(features[i]);
    EXPECT_TRUE(same_or_beaten(slots, i,
                               blocked(Problem{{s.bins.begin(), s.bins.end()}, s.first_bin,
                                               s.node_grad, s.node_hess, s.no_missing,
                                               s.context})))
        << i;
    EXPECT_TRUE(same_or_beaten(slots, i, scan_single_feature(s, fresh))) << i;
  }
  // Prefix sums of a feature's first k bins.
  auto prefix = [&](std::uint32_t f, std::size_t k) {
    HistogramBin s{};
    for (std::size_t b = 0; b <= k; ++b) {
      s.grad_sum += node.histogram[node.cuts.feature_offsets[f] + b].grad_sum;
      s.hess_sum += node.histogram[node.cuts.feature_offsets[f] + b].hess_sum;
    }
    return s;
  };
  // Feature 2 (second of the pair) in lane 2; feature 4 (alone) in lane 1,
  // over feature 0's sums beyond its 12 bins.
  for (std::size_t k = 0; k < 30; ++k) EXPECT_EQ(scratch.lanes[1].prefix[k], prefix(2, k)) << k;
  for (std::size_t k = 0; k < 12; ++k) EXPECT_EQ(scratch.lanes[0].prefix[k], prefix(4, k)) << k;
  for (std::size_t k = 12; k < 40; ++k) EXPECT_EQ(scratch.lanes[0].prefix[k], prefix(0, k)) << k;
}

SplitCandidate blocked_scan(const FeatureScan& s) {
  return scan_bins_blocked(s.bins, s.first_bin, s.node_grad, s.node_hess, s.no_missing,
                           s.context);
}

TEST(ScanFeaturePairs, MixedPairsAndResultsInListOrder) {
  // Feature 1 is monotone: its pair scans each feature by itself. Feature 3
  // has 300 bins: blocked only. The list is out of feature order.
  Node node = make_node({20, 33, 7, 300, 64, 65, 2}, {0, 0, 0, 0, 0, 0, 0}, 9);
  node.monotone = {0, 1};
  node.bind();
  const std::vector<std::uint32_t> features = {6, 1, 0, 3, 5, 4, 2};
  struct Variant {
    const char* what;
    double lower;
    double upper;
    double node_hess;  // 0: keep
  };
  const Variant variants[] = {
      {"missing values present", -kInf64, kInf64, 0.0},
      {"bounded node: nothing qualifies", -0.3, 0.3, 0.0},
      {"node hessian 1e30: the screening gives up", -kInf64, kInf64, 1e30},
  };
  for (const Variant& v : variants) {
    NodeScanInputs in = node.inputs;
    in.lower = v.lower;
    in.upper = v.upper;
    if (v.node_hess != 0.0) in.node_hess = v.node_hess;
    std::vector<SplitCandidate> slots(features.size(), marker_candidate());
    ScanScratch scratch{};
    scan_feature_pairs(features, in, scratch, slots);
    for (std::size_t i = 0; i < features.size(); ++i) {
      const FeatureScan s = in.feature_scan(features[i]);
      EXPECT_EQ(s.context.monotone, features[i] == 1 ? 1 : 0);
      EXPECT_NE(slots[i].status, -1) << v.what << ", position " << i;
      EXPECT_TRUE(same_or_beaten(slots, i, blocked_scan(s))) << v.what << ", position " << i;
    }
  }
}

// A feature whose gains all lie below a gain confirmed earlier in the list
// is skipped; one that can tie with it is scanned, whatever its index.
TEST(ScanFeaturePairs, SkipsOnlyFeaturesThatCannotReachAnEarlierGain) {
  // Features 0 and 3 share one strong histogram, 1, 2 and 4 are weak.
  Node node = make_node({64, 64, 64, 64, 64}, {0, 0, 0, 0, 0}, 21);
  const std::uint32_t w = 64;
  for (std::uint32_t b = 0; b < w; ++b) {
    const double g = b < w / 2 ? 1.5 : -1.5;
    node.histogram[b] = {g, 0.5};
    node.histogram[3 * w + b] = {g, 0.5};
    for (const std::uint32_t f : {1u, 2u, 4u})
      node.histogram[f * w + b] = {node.histogram[f * w + b].grad_sum * 0.01, 0.5};
  }
  node.inputs.node_grad = 0.0;
  node.inputs.node_hess = 0.5 * w + 1.0;
  node.bind();
  for (const bool no_missing : {true, false}) {
    node.inputs.no_missing = no_missing;
    const std::vector<std::uint32_t> features = {3, 1, 2, 0, 4};
    std::vector<SplitCandidate> slots(features.size(), marker_candidate());
    ScanScratch scratch{};
    scan_feature_pairs(features, node.inputs, scratch, slots);
    std::vector<SplitCandidate> own;
    for (const std::uint32_t f : features) own.push_back(blocked_scan(node.inputs.feature_scan(f)));
    ASSERT_EQ(own[0].status, 1);
    EXPECT_TRUE(same(slots[0], own[0]));
    // Feature 0 ties with feature 3 and has the lower index: it is scanned.
    EXPECT_EQ(own[3].gain, own[0].gain);
    EXPECT_TRUE(same(slots[3], own[3]));
    for (const std::size_t i : {1u, 2u, 4u}) {
      ASSERT_EQ(own[i].status, 1) << i;
      EXPECT_LT(own[i].gain, own[0].gain) << i;
      EXPECT_EQ(slots[i].status, 0) << i << (no_missing ? "" : ", missing values present");
    }
  }
}

TEST(ScanFeaturePairs, InvariantFailures) {
  Node node = make_node({4, 4}, {0, 0}, 1);
  node.bind();
  std::vector<SplitCandidate> slots(2);
  ScanScratch scratch{};
  // A feature beyond the cuts.
  const std::vector<std::uint32_t> beyond = {0, 2};
  EXPECT_THROW(scan_feature_pairs(beyond, node.inputs, scratch, slots), error::InternalError);
  // Fewer slots than features.
  const std::vector<std::uint32_t> both = {0, 1};
  std::vector<SplitCandidate> one(1);
  EXPECT_THROW(scan_feature_pairs(both, node.inputs, scratch, one), error::InternalError);
  // Bins beyond the histogram.
  Node short_hist = make_node({4, 4}, {0, 0}, 1);
  short_hist.histogram.resize(6);
  short_hist.bind();
  EXPECT_THROW(scan_feature_pairs(both, short_hist.inputs, scratch, slots),
               error::InternalError);
  // Decreasing offsets.
  Node bad = make_node({4, 4}, {0, 0}, 1);
  bad.cuts.feature_offsets = {0, 5, 3};
  bad.bind();
  EXPECT_THROW(scan_feature_pairs(both, bad.inputs, scratch, slots), error::InternalError);
}

// ---------------------------------------------------------------------------

TEST(ScanScratchLease, NestedLeasesOnOneThreadGetFreshScratch) {
  ScanScratch* own = nullptr;
  {
    ScanScratchLease outer;
    EXPECT_FALSE(outer.is_fresh());
    own = &*outer;
    {
      ScanScratchLease inner;
      EXPECT_TRUE(inner.is_fresh());
      EXPECT_NE(&*inner, own);
      EXPECT_EQ(inner->lanes[1].prefix[511], HistogramBin{});
      EXPECT_EQ(inner->lanes[0].gains[0], 0.0f);
    }
    EXPECT_EQ(&*outer, own);
  }
  // Given back: the next lease on this thread reuses it.
  ScanScratchLease again;
  EXPECT_FALSE(again.is_fresh());
  EXPECT_EQ(&*again, own);
  // Another thread has its own.
  ScanScratch* other = nullptr;
  bool other_fresh = true;
  std::thread t([&] {
    ScanScratchLease l;
    other = &*l;
    other_fresh = l.is_fresh();
  });
  t.join();
  EXPECT_FALSE(other_fresh);
  EXPECT_NE(other, own);
}

}  // namespace
}  // namespace tarnvelde::tree::builder::scan_test
