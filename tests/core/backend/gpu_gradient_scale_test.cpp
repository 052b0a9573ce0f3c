// Fixed-point units of gradient pairs and the exactness bounds built on
// them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "backend/gpu/exactness.hpp"
#include "backend/gpu/gradient_scale.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"

namespace tarnvelde {
namespace {

using backend::gpu::Component;
using backend::gpu::GradientPair;
using backend::gpu::GradientScale;
using backend::gpu::kNoExponent;
using backend::gpu::QuantizedPair;

// Pins how float gradient pairs become integers in units of a power of two, and how many rows such
// integers can be summed over. A scan reduces one component of the pairs to its largest finite
// magnitude, the exponent of its lowest set bit and a flag that non-finite values clear.
// Quantization then counts each value in units of two to that exponent, separately for gradients
// and hessians. The exactness checks need only the scales, so their tests write them by hand.
std::vector<GradientPair> grads_of(const std::vector<float>& g) {
  std::vector<GradientPair> out;
  for (float x : g) out.push_back({x, 1.0f});
  return out;
}

TEST(GpuGradientScale, LowestSetBitAndLargestMagnitude) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The smallest positive float, so no scan can return an exponent lower than its -149.
  const float tiny = std::ldexp(1.0f, -149);
  struct Case {
    std::vector<float> values;
    GradientScale want;
  };
  // In the first case 0.75 is 2^-1 + 2^-2, which sets the exponent to -2. Non-finite values clear
  // the flag, yet the finite ones beside them still give the magnitude and exponent. Exponents can
  // be positive too: 6 is 4 + 2, so its lowest bit is 2^1.
  const Case cases[] = {
      {{0.5f, -0.75f, 3.0f}, {3.0f, -2, true}},
      {{0.0f, -0.0f, 0.0f}, {0.0f, kNoExponent, true}},
      {{1.0f, nan, 2.0f}, {2.0f, 0, false}},
      {{-inf, 0.25f}, {0.25f, -2, false}},
      {{1.0f, tiny, 1.5f}, {1.5f, -149, true}},
      {{std::ldexp(1.0f, -140) * 3.0f}, {std::ldexp(1.0f, -140) * 3.0f, -140, true}},
      {{6.0f, 1024.0f}, {1024.0f, 1, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backend::gpu::scan_gradient_scale(grads_of(c.values), Component::Grad), c.want)
        << c.values.size() << " values, first " << c.values[0];
  }
  // The hessians are scanned on their own.
  EXPECT_EQ(backend::gpu::scan_gradient_scale(grads_of({0.5f}), Component::Hess),
            (GradientScale{1.0f, 0, true}));
}

TEST(GpuGradientScale, QuantizesTheExampleExactly) {
  const auto pairs = grads_of({0.5f, -0.75f, 3.0f});
  const GradientScale g = backend::gpu::scan_gradient_scale(pairs, Component::Grad);
  const GradientScale h = backend::gpu::scan_gradient_scale(pairs, Component::Hess);
  EXPECT_EQ(g.min_exponent, -2);
  EXPECT_EQ(g.max_abs, 3.0f);
  std::vector<QuantizedPair> out(3);
  backend::gpu::quantize_gradient_pairs(pairs, g, h, out);
  // The gradient unit is 2^-2, so 0.5, -0.75 and 3 become 2, -3 and 12. The hessians have their
  // own unit of 2^0 and stay 1.
  EXPECT_EQ(out, (std::vector<QuantizedPair>{{2, 1}, {-3, 1}, {12, 1}}));
}

TEST(GpuGradientScale, UnitConversionSaturates) {
  using backend::gpu::to_units;
  // Without an exponent there is no unit to count in, so even a non-zero value gives 0.
  EXPECT_EQ(to_units(3.0f, kNoExponent), 0);
  EXPECT_EQ(to_units(std::numeric_limits<float>::quiet_NaN(), -2), 0);
  // Infinities clamp to the end of the range on their own side, while NaN above gives 0.
  EXPECT_EQ(to_units(std::numeric_limits<float>::infinity(), 0), INT64_MAX);
  EXPECT_EQ(to_units(-std::numeric_limits<float>::infinity(), 0), INT64_MIN);
  EXPECT_EQ(to_units(1.0f, -149), INT64_MAX);  // 2^149 units
  EXPECT_EQ(to_units(-0.75f, -2), -3);
  EXPECT_EQ(to_units(std::ldexp(1.0f, -149), -149), 1);
}

TEST(GpuGradientScale, ParallelPassesEqualTheSerialOnes) {
  rng::Rng r = rng::Rng::seed_from_u64(11);
  std::vector<GradientPair> pairs(300'001);
  for (auto& p : pairs) {
    p.grad = static_cast<float>(r.next_f64() * 8.0 - 4.0);
    p.hess = static_cast<float>(std::ldexp(r.next_f64(), -static_cast<int>(r.next_u64() % 40)));
  }
  // One value deep in the run has the lowest set bit, so a parallel scan that lost one chunk's
  // minimum would miss the -60 expected below.
  pairs[123'456].grad = std::ldexp(1.0f, -60);
  auto built = pool::ThreadPool::build(4);
  ASSERT_TRUE(built.has_value());
  for (Component c : {Component::Grad, Component::Hess}) {
    GradientScale one;
    auto single = pool::ThreadPool::build(1);
    ASSERT_TRUE(single.has_value());
    (*single)->install([&] { one = backend::gpu::scan_gradient_scale(pairs, c); });
    GradientScale many;
    (*built)->install([&] { many = backend::gpu::scan_gradient_scale(pairs, c); });
    EXPECT_EQ(one, many);
  }
  const GradientScale g = backend::gpu::scan_gradient_scale(pairs, Component::Grad);
  EXPECT_EQ(g.min_exponent, -60);
  const GradientScale h = backend::gpu::scan_gradient_scale(pairs, Component::Hess);
  std::vector<QuantizedPair> par(pairs.size()), ser(pairs.size());
  (*built)->install([&] { backend::gpu::quantize_gradient_pairs(pairs, g, h, par); });
  // The reference converts one element at a time with the same exponents, so a chunk written to
  // the wrong place shows up as a difference.
  for (std::size_t i = 0; i < pairs.size(); ++i)
    ser[i] = {backend::gpu::to_units(pairs[i].grad, g.min_exponent),
              backend::gpu::to_units(pairs[i].hess, h.min_exponent)};
  EXPECT_EQ(par, ser);
}

TEST(GpuExactness, NodeTotalsWithin2To53Units) {
  using backend::gpu::sums_are_exact;
  const GradientScale none{0.0f, kNoExponent, true};
  // All values are zero, so the sum is exact for any number of rows; the cleared flag below
  // refuses the same zero magnitude.
  EXPECT_TRUE(sums_are_exact(none, 1u << 30));
  EXPECT_FALSE(sums_are_exact(GradientScale{0.0f, kNoExponent, false}, 8192));
  // 2^40 units: at 8192 rows exactly 2^53.
  const GradientScale u40{std::ldexp(1.0f, 40), 0, true};
  EXPECT_TRUE(sums_are_exact(u40, 8192));
  // One more row could reach 2^53 + 2^40 units, past the range in which a double holds every
  // integer.
  EXPECT_FALSE(sums_are_exact(u40, 8193));
  // Units beyond 2^53 even for one row.
  const GradientScale tiny{1.5f, -149, true};
  EXPECT_FALSE(sums_are_exact(tiny, 1));
  // 3 divided by 2^-2 is 12 units.
  EXPECT_EQ(backend::gpu::largest_units(GradientScale{3.0f, -2, true}), 12u);
}

TEST(GpuExactness, SliceRowBound) {
  using backend::gpu::slice_row_bound;
  const GradientScale none{0.0f, kNoExponent, true};
  const GradientScale one{1.0f, 0, true};                        // U = 1, c = 1
  const GradientScale u16{65536.0f, 0, true};                    // c = 1
  const GradientScale u20{std::ldexp(1.0f, 20), 0, true};        // c = 16
  const GradientScale u40{std::ldexp(1.0f, 40), 0, true};        // c = 2^24
  const GradientScale u53{std::ldexp(1.0f, 53), 0, true};        // c = 2^37
  // Two all-zero components set no limit, which gives the largest 32-bit count.
  EXPECT_EQ(slice_row_bound(none, none), 0xFFFFFFFFu);
  EXPECT_EQ(slice_row_bound(one, none), 65536u);
  EXPECT_EQ(slice_row_bound(none, u16), 65536u);
  EXPECT_EQ(slice_row_bound(u20, one), 65536u);
  // 127 * 2^24 stays below 2^31, and 128 * 2^24 reaches it. The tighter of the two components
  // decides.
  EXPECT_EQ(slice_row_bound(one, u40), 127u);
  // A c of 2^37 is past 2^31 with a single row, so the bound is zero.
  EXPECT_EQ(slice_row_bound(u53, one), 0u);
}

}  // namespace
}  // namespace tarnvelde
