#include "tree/hist/exact_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include "rng/rng.hpp"

namespace tarnvelde::tree::hist {
namespace {

MagnitudeRange range_of(std::initializer_list<float> values) {
  MagnitudeRange r;
  for (const float v : values) r.merge(magnitude_of(v));
  return r;
}

double sum_in(const std::vector<float>& v) {
  double s = 0.0;
  for (const float x : v) s += static_cast<double>(x);
  return s;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The certificate at its edges: zeros alone, NaN, infinities and subnormal
// values, and the count at the limit for an exponent spread and one past it.
TEST(ExactOrder, CertificateEdges) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kMinNormal = std::numeric_limits<float>::min();
  constexpr std::uint64_t k29 = std::uint64_t{1} << 29;
  struct Case {
    const char* what;
    MagnitudeRange range;
    std::uint64_t n;
    bool exact;
  };
  const Case cases[] = {
      {"no values", MagnitudeRange{}, 0, true},
      {"zeros of both signs", range_of({0.0f, -0.0f}), std::uint64_t{1} << 40, true},
      {"one exponent at the limit", range_of({1.0f, -1.5f}), k29, true},
      {"one exponent past the limit", range_of({1.0f, -1.5f}), k29 + 1, false},
      {"zeros leave the smallest alone", range_of({1.0f, 0.0f, -0.0f}), k29, true},
      {"spread 1 at the limit", range_of({1.0f, 0.75f}), k29 / 2, true},
      {"spread 1 past the limit", range_of({1.0f, 0.75f}), k29 / 2 + 1, false},
      {"spread 13 at the limit", range_of({-1.99f, std::ldexp(1.0f, -13)}), 1 << 16, true},
      {"spread 13 past the limit", range_of({-1.99f, std::ldexp(1.0f, -13)}), (1 << 16) + 1, false},
      {"spread 29, one value", range_of({1.0f, std::ldexp(1.0f, -29)}), 1, true},
      {"spread 29, two values", range_of({1.0f, std::ldexp(1.0f, -29)}), 2, false},
      {"spread 30", range_of({1.0f, std::ldexp(1.0f, -30)}), 1, false},
      {"the smallest normal", range_of({kMinNormal, -kMinNormal}), k29, true},
      {"a subnormal", range_of({kMinNormal, kMinNormal / 2}), 2, false},
      {"a NaN", range_of({1.0f, kNaN}), 2, false},
      {"an infinity", range_of({1.0f, -kInf}), 2, false},
      {"the uncertified range", kUncertifiedRange.grad, 1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sums_exact_in_any_order(c.range, c.n), c.exact) << c.what;
  // A pair is certified when both of its sums are.
  const PairRange both{range_of({1.0f}), range_of({0.25f, 0.125f})};
  EXPECT_TRUE(pair_sums_exact_in_any_order(both, k29 / 2));
  EXPECT_FALSE(pair_sums_exact_in_any_order(both, k29 / 2 + 1));
  EXPECT_FALSE(pair_sums_exact_in_any_order(PairRange{range_of({1.0f}), range_of({kNaN})}, 1));
}

// What the certificate stands for: values it accepts give the same bits in
// any order and any split into sums merged later; values whose sums depend
// on the order are refused.
TEST(ExactOrder, CertifiedSumsAgreeInEveryOrder) {
  // Exponents within -20..-1 (a spread of at most 19): 2^10 values are
  // certified.
  rng::Rng g = rng::Rng::seed_from_u64(5);
  std::vector<float> v(1024);
  for (float& x : v) {
    const float m = static_cast<float>(1.0 + g.next_f64());  // [1, 2], 24 random bits
    x = std::ldexp(g.next_f64() < 0.5 ? -m : m, -2 - static_cast<int>(g.below(19)));
  }
  v[7] = 0.0f;
  v[8] = -0.0f;
  MagnitudeRange r;
  for (const float x : v) r.merge(magnitude_of(x));
  ASSERT_TRUE(sums_exact_in_any_order(r, v.size()));
  const double forward = sum_in(v);
  std::vector<float> w = v;
  std::reverse(w.begin(), w.end());
  EXPECT_TRUE(same_bits(sum_in(w), forward));
  for (int shuffle = 0; shuffle < 4; ++shuffle) {
    for (std::size_t i = w.size() - 1; i > 0; --i) std::swap(w[i], w[g.below(i + 1)]);
    EXPECT_TRUE(same_bits(sum_in(w), forward));
    double copies[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < w.size(); ++i) copies[i % 4] += static_cast<double>(w[i]);
    EXPECT_TRUE(same_bits((copies[3] + copies[1]) + (copies[2] + copies[0]), forward));
  }
  // Values that cancel to zero give +0.0 in every order.
  const std::vector<float> cancel{0.5f, -0.25f, -0.25f, -0.0f};
  ASSERT_TRUE(sums_exact_in_any_order(range_of({0.5f, -0.25f, -0.25f, -0.0f}), cancel.size()));
  EXPECT_TRUE(same_bits(sum_in(cancel), 0.0));
  EXPECT_TRUE(same_bits(sum_in({-0.25f, -0.0f, 0.5f, -0.25f}), 0.0));

  // 1 + 2^-53 + 2^-53 rounds differently by order; it is refused.
  const float tiny = std::ldexp(1.0f, -53);
  EXPECT_FALSE(same_bits(sum_in({1.0f, tiny, tiny}), sum_in({tiny, tiny, 1.0f})));
  EXPECT_FALSE(sums_exact_in_any_order(range_of({1.0f, tiny}), 3));
}

// The vector kernel's ranges are the scalar loop's, with values in the
// vector body and the tail, signs, zeros and a NaN in either place.
TEST(ExactOrder, PairRangeOfEveryLength) {
  rng::Rng g = rng::Rng::seed_from_u64(9);
  for (const std::size_t n : {0, 5, 8, 16, 23, 64, 1001}) {
    std::vector<objective::GradientPair> p(n);
    for (objective::GradientPair& x : p)
      x = {static_cast<float>(g.next_f64() * 2.0 - 1.0), static_cast<float>(g.next_f64() * 0.25)};
    for (std::size_t i = 0; i < n; i += 3) p[i].hess = i % 2 == 0 ? 0.0f : -0.0f;
    for (int variant = 0; variant < 3; ++variant) {
      std::vector<objective::GradientPair> q = p;
      if (variant == 1 && n > 0) q[n - 1].grad = std::numeric_limits<float>::quiet_NaN();
      if (variant == 2 && n > 0) q[n / 2].hess = std::ldexp(1.0f, -100);
      SCOPED_TRACE(::testing::Message() << n << " pairs, variant " << variant);
      PairRange want;
      for (const objective::GradientPair& x : q) {
        want.grad.merge(magnitude_of(x.grad));
        want.hess.merge(magnitude_of(x.hess));
      }
      const PairRange got = pair_range(q);
      EXPECT_EQ(got.grad.max_bits, want.grad.max_bits);
      EXPECT_EQ(got.grad.min_nonzero_bits, want.grad.min_nonzero_bits);
      EXPECT_EQ(got.hess.max_bits, want.hess.max_bits);
      EXPECT_EQ(got.hess.min_nonzero_bits, want.hess.min_nonzero_bits);
    }
  }
  // Hand-checked: the largest |gradient| and the smallest nonzero hessian.
  std::vector<objective::GradientPair> p(20, objective::GradientPair{0.5f, 0.0f});
  p[3].grad = -0.75f;
  p[17].hess = 0.125f;
  p[18].hess = 0.25f;
  const PairRange r = pair_range(p);
  EXPECT_EQ(r.grad.max_bits, std::bit_cast<std::uint32_t>(0.75f));
  EXPECT_EQ(r.grad.min_nonzero_bits, std::bit_cast<std::uint32_t>(0.5f));
  EXPECT_EQ(r.hess.max_bits, std::bit_cast<std::uint32_t>(0.25f));
  EXPECT_EQ(r.hess.min_nonzero_bits, std::bit_cast<std::uint32_t>(0.125f));
}

}  // namespace
}  // namespace tarnvelde::tree::hist
