/*
 * Checks sampling by gradient size, stage by stage and then as a whole. A fraction becomes a
 * target count k, row norms lead to a threshold mu, and a row is kept with probability norm / mu,
 * with its gradients divided by that ratio when it is below 1. If squares overflow f32, the
 * gradients are first scaled by a power of two. The caller's generator gives one seed per sampling
 * call, and chunks of 4096 rows derive their own streams from it, so the sample does not depend on
 * the number of workers.
 */
#include "training/sampling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "rng/rng.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::training {
namespace {

using objective::GradientPair;

using ::tarnvelde::testing::kNaN;
using ::tarnvelde::testing::kInf;
// Compared word for word with the message in the returned error, so a change to that text has to
// be made here as well.
constexpr std::string_view kSamplingError =
    "`gradient_based` sampling needs finite gradients and Hessians whose rescaled values stay "
    "finite in f32; the objective produced values that do not";

// Pairs (x, 0): the row norm is exactly |x| for these small integers.
std::vector<GradientPair> grads_of(const std::vector<float>& g) {
  std::vector<GradientPair> out;
  // With a zero Hessian the norm reduces to sqrt(x * x), so the thresholds in the tests can be
  // worked out by hand.
  for (float x : g) out.push_back({x, 0.0f});
  return out;
}

// A spread of gradient sizes over n rows, hessians non-zero.
std::vector<GradientPair> varied(std::size_t n) {
  std::vector<GradientPair> out(n);
  rng::Rng r = rng::Rng::seed_from_u64(1234);
  for (std::size_t i = 0; i < n; ++i) {
    // The factor runs from 1 to 7, so gradients reach about 3.5 in size. The Hessian is at least
    // 0.25, which keeps each norm above zero even if a gradient comes out as 0.
    const float g = (r.next_f32() - 0.5f) * static_cast<float>(1 + i % 7);
    out[i] = {g, 0.25f + r.next_f32()};
  }
  return out;
}

std::string bytes_of_sample(const Result<std::optional<GradientSample>>& r) {
  EXPECT_TRUE(r.has_value()) << testing::error_text(r);
  // A failure and a sample that keeps all rows both give this word, so a caller that wants real
  // bytes must compare against it.
  if (!r || !*r) return "none";
  const GradientSample& s = **r;
  std::string out = testing::bytes_of(s.rows);
  out += '|' + testing::bytes_of(s.gradients) + '|' + testing::bytes_of(s.ratios);
  return out;
}

// Comparing bit patterns asks for the identical f32 result and also tells 0 from -0, which == does
// not.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

TEST(GradientSampling, SampleCount) {
  struct Case {
    double fraction;
    std::uint64_t n;
    std::uint64_t k;
  };
  // The product is taken in f32 and truncated: 0.29 * 10 = 2.9 gives 2. Negative and NaN fractions
  // give 0. The last product, 1e40, is beyond the f32 range, and the count saturates at the
  // largest 64-bit value.
  const std::vector<Case> cases = {
      {0.5, 10, 5},
      {0.3, 10, 3},  // f32(0.3) * 10 = 3.0000001 truncates to 3
      {0.29, 10, 2},
      {0.0, 10, 0},
      {-0.5, 10, 0},
      {std::nan(""), 10, 0},
      {1e30, 10000000000ull, std::numeric_limits<std::uint64_t>::max()},  // f32 product is inf
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gradient_sample_count(c.fraction, c.n), c.k) << c.fraction << " of " << c.n;
  }
}

TEST(GradientSampling, NoDrawWhenEveryRowIsKeptAndOneDrawForAnEmptySample) {
  const std::vector<GradientPair> g = grads_of({1, 2, 3, 4, 5});
  // With five rows these fractions give k = 5 and k = 7, both at least n.
  for (const double f : {1.0, 1.5}) {
    rng::Rng rng = rng::Rng::seed_from_u64(1);
    const auto r = gradient_based_sample(g, 1, f, rng);
    ASSERT_TRUE(r.has_value());
    // The call succeeds, but the optional inside the result is empty, meaning that no sampling
    // took place.
    EXPECT_FALSE(r->has_value()) << f;
    EXPECT_TRUE(rng == rng::Rng::seed_from_u64(1)) << "k >= n must not draw";
  }
  // k = f32(0.1) * 5 = 0.5 truncates to 0; NaN and negative fractions too.
  for (const double f : {0.1, -1.0, std::nan("")}) {
    rng::Rng rng = rng::Rng::seed_from_u64(1);
    rng::Rng ref = rng::Rng::seed_from_u64(1);
    // An empty sample still uses up one output, the same as a sample with rows, so later users of
    // the stream see the same position in both cases.
    ref.next_u64();
    const auto r = gradient_based_sample(g, 1, f, rng);
    ASSERT_TRUE(r.has_value() && r->has_value()) << f;
    EXPECT_TRUE(rng == ref) << "k = 0 draws exactly one output";
    EXPECT_TRUE((*r)->rows.empty());
    EXPECT_TRUE((*r)->ratios.empty());
    // The gradient vector keeps its full length even when no row is kept; dropped rows are zeros
    // in it, while rows and ratios hold entries for kept rows only.
    EXPECT_EQ((*r)->gradients, std::vector<GradientPair>(5, GradientPair{0.0f, 0.0f}));
  }
}

TEST(GradientSampling, RowNorms) {
  // sqrt(sum of 0.1*(s*h)^2 + (s*g)^2 over the row's pairs), all in f32.
  const std::vector<GradientPair> pairs = {{3, 0}, {4, 0}, {0, 10}, {-2, 1}};
  // The second argument is the number of pairs per row and the third the scale. Row 3 is {-2, 1}:
  // 0.1 * 1 + 4 = 4.1, and the root is about 2.02.
  const std::vector<float> one = row_gradient_norms(pairs, 1, 1.0f);
  ASSERT_EQ(one.size(), 4u);
  EXPECT_EQ(one[0], 3.0f);
  EXPECT_EQ(one[1], 4.0f);
  EXPECT_EQ(bits(one[2]), bits(std::sqrt(0.1f * 100.0f)));
  EXPECT_EQ(bits(one[3]), bits(std::sqrt(0.1f * 1.0f + 4.0f)));
  // Two pairs per row: both pairs count.
  const std::vector<float> two = row_gradient_norms(pairs, 2, 1.0f);
  // Four pairs at two per row make two rows. The first has gradients 3 and 4, so its norm is
  // sqrt(9 + 16) = 5.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], 5.0f);
  EXPECT_EQ(bits(two[1]), bits(std::sqrt((0.1f * 1.0f + 4.0f) + 0.1f * 100.0f)));
  // The scale applies before squaring.
  EXPECT_EQ(row_gradient_norms(pairs, 1, 0.5f)[1], 2.0f);
  // Independent of how the rows are split over workers.
  const std::vector<GradientPair> big = varied(3 * 4096 + 17);
  testing::expect_same_at_1_and_8([&] { return row_gradient_norms(big, 1, 1.0f); });
}

TEST(GradientSampling, Threshold) {
  struct Case {
    std::vector<float> norms;
    std::uint64_t k;
    float mu;
  };
  // mu is the value at which min(norm / mu, 1), summed over the rows, equals k. For four norms of
  // 2 and k = 1 it is 8, as 4 * 2 / 8 = 1.
  const std::vector<Case> cases = {
      // 1/5 + 2/5 + 3/5 + 4/5 = 2
      {{1, 2, 3, 4}, 2, 5.0f},
      // 1/3 + 2/3 + 1 + 1 = 3: the two largest rows are sure keeps
      {{1, 2, 3, 4}, 3, 3.0f},
      // order of the rows does not matter
      {{4, 1, 3, 2}, 3, 3.0f},
      // all equal: mu = 4 * 2 / 1
      {{2, 2, 2, 2}, 1, 8.0f},
  };
  for (const Case& c : cases) {
    const auto t = sampling_threshold(grads_of(c.norms), 1, c.k, 1.0f);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->mu, c.mu) << c.k;
    // The norms come back in row order, even for the case whose input is not sorted.
    EXPECT_EQ(t->norms, c.norms);
  }
  // A norm that is not finite (a square overflowing f32 included) fails.
  EXPECT_FALSE(sampling_threshold(grads_of({1, kNaN, 3}), 1, 1, 1.0f).has_value());
  // 2e19 is finite, but its square is 4e38, above the f32 maximum of about 3.4e38.
  EXPECT_FALSE(sampling_threshold(grads_of({1, 2e19f, 3}), 1, 1, 1.0f).has_value());
}

TEST(GradientSampling, RescaleIsAnExactPowerOfTwo) {
  struct Case {
    float max_abs;
    float scale;
  };
  // The factor is 2^-e for the smallest 2^e that is not below the largest magnitude, so 2.5 lies
  // under 4 and gives 0.25. Above 1, this brings the largest value into the range from 0.5 to 1. A
  // power of two changes only the exponent, so normal values keep their digits.
  const std::vector<Case> cases = {
      {0.75f, 1.0f},
      {1.0f, 1.0f},
      {1.5f, 0.5f},
      {2.0f, 0.5f},                   // exactly 2^1
      {2.5f, 0.25f},
      {0x1p64f, 0x1p-64f},            // exactly 2^64
      {1e20f, 0x1p-67f},              // 2^66 < 1e20 < 2^67
      {std::numeric_limits<float>::max(), 0x1p-128f},
  };
  for (const Case& c : cases) {
    // The largest magnitude may be a gradient or a hessian, of either sign.
    const std::vector<GradientPair> as_grad = {{0.5f, 0.1f}, {-c.max_abs, 0.25f}};
    const std::vector<GradientPair> as_hess = {{0.5f, -c.max_abs}, {0.1f, 0.25f}};
    EXPECT_EQ(gradient_rescale_factor(as_grad), c.scale) << c.max_abs;
    EXPECT_EQ(gradient_rescale_factor(as_hess), c.scale) << c.max_abs;
  }
  // An infinity or a NaN in either field yields no factor at all.
  EXPECT_FALSE(gradient_rescale_factor(grads_of({1, kInf})).has_value());
  EXPECT_FALSE(gradient_rescale_factor(std::vector<GradientPair>{{1, kNaN}}).has_value());
}

// The sample of `g` recomputed from the threshold and the chunk streams.
struct Expected {
  // rows and ratios run in parallel, one entry per kept row, while gradients is indexed by the row
  // number itself.
  std::vector<std::uint32_t> rows;
  std::vector<float> ratios;
  std::vector<GradientPair> gradients;
};
// Handles one pair per row at scale 1, so the input must have squares that fit f32. mu and seed
// come from the caller, which has to obtain the seed from a copy of the generator.
Expected expected_keep(const std::vector<GradientPair>& g, float mu, std::uint64_t seed) {
  Expected e;
  e.gradients.assign(g.size(), GradientPair{0, 0});
  const std::vector<float> norms = row_gradient_norms(g, 1, 1.0f);
  rng::Rng stream;
  for (std::size_t r = 0; r < g.size(); ++r) {
    // A new stream starts at rows 0, 4096, 8192 and so on, so a chunk can be replayed without the
    // ones before it. The chunk number is counted from 1: row 8192 opens chunk 2 and multiplies
    // the constant by 3, wrapping in 64 bits.
    if (r % 4096 == 0) stream = rng::Rng::seed_from_u64(seed ^ ((r / 4096 + 1) * 0x9e3779b97f4a7c15ull));
    // The draw is made before the row is judged, so sure keeps and zero rows use one too. Skipping
    // it for them would shift the draws of the rows that follow in the chunk.
    const float u = stream.next_f32();
    const float ratio = norms[r] / mu;
    // The test for a ratio above 0 is needed because a draw of exactly 0 would pass u <= ratio for
    // a row of norm 0.
    if (!(ratio >= 1.0f || (ratio > 0.0f && u <= ratio))) continue;
    e.rows.push_back(static_cast<std::uint32_t>(r));
    e.ratios.push_back(ratio);
    if (ratio >= 1.0f) {
      e.gradients[r] = g[r];
    } else {
      // A row kept with ratio 0.25 has its gradients multiplied by 4, so its expected contribution
      // stays the same. Multiplying by the inverse may round differently from dividing by the
      // ratio, and the results are compared exactly.
      const float inv = 1.0f / ratio;
      e.gradients[r] = {g[r].grad * inv, g[r].hess * inv};
    }
  }
  return e;
}

TEST(GradientSampling, KeepsRowsByRatioWithOneStreamPerChunk) {
  // 8492 rows make two full chunks and one of 300.
  const std::vector<GradientPair> g = varied(2 * 4096 + 300);
  const std::uint64_t n = g.size();
  const double fraction = 0.3;
  // 0.3 * 8492 is about 2547.6, so k = 2547.
  const std::uint64_t k = gradient_sample_count(fraction, n);
  const auto th = sampling_threshold(g, 1, k, 1.0f);
  ASSERT_TRUE(th.has_value());
  rng::Rng rng = rng::Rng::seed_from_u64(77);
  rng::Rng ref = rng;
  // The first output after the copied state is the seed that the sampling call will draw for
  // itself.
  const std::uint64_t seed = ref.next_u64();
  const auto r = gradient_based_sample(g, 1, fraction, rng);
  ASSERT_TRUE(r.has_value() && r->has_value()) << testing::error_text(r);
  EXPECT_TRUE(rng == ref) << "one draw per call";
  const GradientSample& s = **r;
  const Expected e = expected_keep(g, th->mu, seed);
  EXPECT_EQ(s.rows, e.rows);
  EXPECT_EQ(s.ratios, e.ratios);
  EXPECT_EQ(s.gradients, e.gradients);
  // About k rows, some of them sure keeps passed through unchanged.
  EXPECT_GT(s.rows.size(), k * 9 / 10);
  EXPECT_LT(s.rows.size(), k * 11 / 10);
  std::size_t sure = 0;
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    if (s.ratios[i] >= 1.0f) {
      ++sure;
      // ratios is read by position in the sample, gradients by row number.
      EXPECT_EQ(s.gradients[s.rows[i]], g[s.rows[i]]);
    }
  }
  // Without this, the check in the loop could pass by not running once.
  EXPECT_GT(sure, 0u);
}

TEST(GradientSampling, ZeroNormRowsAreNeverKept) {
  std::vector<GradientPair> g = grads_of({0, 5, 0, 1, 0, 2, 0, 3});
  rng::Rng rng = rng::Rng::seed_from_u64(5);
  const auto r = gradient_based_sample(g, 1, 0.5, rng);
  ASSERT_TRUE(r.has_value() && r->has_value());
  // Only the odd rows have a gradient other than zero.
  for (std::uint32_t row : (*r)->rows) EXPECT_NE(row % 2, 0u) << row;
  for (std::size_t i = 0; i < g.size(); i += 2) EXPECT_EQ((*r)->gradients[i], (GradientPair{0, 0}));
  // Row 1 (norm 5) is above the threshold: kept surely, unchanged.
  ASSERT_FALSE((*r)->rows.empty());
  // k is 4 and there are four rows with a norm, so the capped ratios sum to 4 only if each of the
  // four counts as 1. That makes row 7 a sure keep and the last entry.
  EXPECT_EQ((*r)->rows.back(), 7u);
  EXPECT_NE(std::find((*r)->rows.begin(), (*r)->rows.end(), 1u), (*r)->rows.end());
  EXPECT_EQ((*r)->gradients[1], g[1]);
}

TEST(GradientSampling, OverflowingSquaresAreRescaledByAPowerOfTwo) {
  // Squares of 1e20 overflow f32; the sample is the one of the same
  // gradients brought into range by 2^-67, with the original values kept.
  std::vector<GradientPair> big = varied(5000);
  std::vector<GradientPair> small = big;
  for (std::size_t i = 0; i < big.size(); ++i) {
    // 2^70 is about 1.2e21, so a gradient of 1 squares to about 1.4e42 and overflows f32, while
    // the gradient itself stays finite.
    big[i].grad *= 0x1p70f;
    big[i].hess *= 0x1p70f;
  }
  // Read without a check: the input is finite, so there is a factor.
  const float scale = *gradient_rescale_factor(big);
  for (std::size_t i = 0; i < big.size(); ++i) small[i] = {big[i].grad * scale, big[i].hess * scale};
  // Equal seeds give both calls the same chunk streams, which leaves the size of the gradients as
  // the only difference.
  rng::Rng ra = rng::Rng::seed_from_u64(9);
  rng::Rng rb = rng::Rng::seed_from_u64(9);
  const auto a = gradient_based_sample(big, 1, 0.4, ra);
  const auto b = gradient_based_sample(small, 1, 0.4, rb);
  ASSERT_TRUE(a.has_value() && a->has_value()) << testing::error_text(a);
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*a)->rows, (*b)->rows);
  // Norms and mu scale together, so their ratio does not change.
  EXPECT_EQ((*a)->ratios, (*b)->ratios);
  for (std::uint32_t row : (*a)->rows) {
    const GradientPair x = (*a)->gradients[row];
    const GradientPair y = (*b)->gradients[row];
    // The sample of the large gradients is returned at its original size, so it has to be scaled
    // down before the comparison.
    EXPECT_EQ(x.grad * scale, y.grad) << row;
    EXPECT_EQ(x.hess * scale, y.hess) << row;
  }
}

TEST(GradientSampling, NonFiniteGradientsFail) {
  const std::vector<std::vector<GradientPair>> cases = {
      {{1, 1}, {kNaN, 1}, {2, 1}, {3, 1}},
      {{1, 1}, {1, kInf}, {2, 1}, {3, 1}},
      {{1, 1}, {-kInf, 1}, {2, 1}, {3, 1}},
      // a NaN next to a square that overflows: the rescale scan finds it
      {{1e30f, 1}, {kNaN, 1}, {2, 1}, {3, 1}},
  };
  for (const auto& g : cases) {
    rng::Rng rng = rng::Rng::seed_from_u64(1);
    // Half of four rows gives k = 2, below n, so the call cannot return early with every row kept.
    const auto r = gradient_based_sample(g, 1, 0.5, rng);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidParameter);
    const auto* p = r.error().get_if<Error::InvalidParameter>();
    // The pointer is null when the error is of another kind, so this has to stop the test before
    // the fields are read.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, "sampling_method");
    EXPECT_EQ(p->message, kSamplingError);
  }
}

TEST(GradientSampling, SameSampleAtOneAndEightWorkers) {
  const std::vector<GradientPair> g = varied(5 * 4096 + 1234);
  // 24586 pairs at two per row are 12293 rows, so chunk borders have to be counted in rows and not
  // in pairs.
  std::vector<GradientPair> two_per_row = varied(2 * (3 * 4096 + 5));
  const auto one = testing::expect_same_at_1_and_8([&] {
    // A fresh generator per call gives both worker counts the same seed.
    rng::Rng rng = rng::Rng::seed_from_u64(31);
    return bytes_of_sample(gradient_based_sample(g, 1, 0.2, rng));
  });
  // Two runs that both kept all rows would agree as well, so this makes sure that a sample was
  // compared.
  EXPECT_NE(one, "none");
  testing::expect_same_at_1_and_8([&] {
    rng::Rng rng = rng::Rng::seed_from_u64(31);
    return bytes_of_sample(gradient_based_sample(two_per_row, 2, 0.5, rng));
  });
}

}  // namespace
}  // namespace tarnvelde::training
