#include "simd/mod.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "simd/scalar.hpp"
#include "simd/sigmoid.hpp"

namespace tarnvelde::simd {
namespace {

// The vector exponential and the library one may differ in the last bits of
// p; gradients and hessians must then agree to a few ulps of their scale.
void expect_close(const std::vector<GradientPair>& a, const std::vector<GradientPair>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i].grad, b[i].grad, 4e-6f * (1.0f + std::fabs(b[i].grad))) << "pair " << i;
    EXPECT_NEAR(a[i].hess, b[i].hess, 4e-6f * (1.0f + std::fabs(b[i].hess))) << "pair " << i;
  }
}

TEST(SimdLogistic, VectorMatchesScalarOnRandomBlocks) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA";
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> margin(-80.0f, 80.0f), small(-6.0f, 6.0f), weight(0.0f, 3.0f);
  for (int trial = 0; trial < 20; ++trial) {
    const std::size_t n = 16 + static_cast<std::size_t>(rng() % 200);
    std::vector<float> x(n), y(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = (trial % 2) ? margin(rng) : small(rng);
      y[i] = (rng() % 3 == 0) ? 1.0f : static_cast<float>(rng() % 100) / 100.0f;
      w[i] = weight(rng);
    }
    for (bool weighted : {false, true}) {
      std::optional<std::span<const float>> ws;
      if (weighted) ws = std::span<const float>(w);
      std::vector<GradientPair> a(n), b(n);
      logistic_gradients_avx2(x, y, ws, 2.5f, a);
      logistic_gradients_scalar(x, y, ws, 2.5f, b);
      expect_close(a, b);
      // Where the label is 0 the gradient is p w: p agrees in relative terms
      // even when it is tiny.
      for (std::size_t i = 0; i < n; ++i) {
        if (y[i] == 0.0f && b[i].grad > 0.0f) {
          EXPECT_NEAR(a[i].grad / b[i].grad, 1.0f, 1e-5f) << "row " << i;
        }
      }
    }
  }
}

// The vector kernel's lane formula in scalar f32 steps (fmaf for each FMA,
// ties-to-even rounding for the exponent's integer part): e = e^(-|x|) from
// a degree-7 polynomial, p = (x >= 0 ? 1 : e) / (1 + e).
float lane_p(float x) {
  const auto f = [](unsigned u) { return std::bit_cast<float>(u); };
  const float a = -std::fabs(x);
  const float n = std::nearbyint(a * f(0x3FB8AA3Bu));
  float r = std::fma(-n, f(0x3F318000u), a);
  r = std::fma(n, f(0x395E8083u), r);
  const float s = r * r;
  const float A = std::fma(s, std::fma(r, f(0x3E2AAAABu), 0.5f), 1.0f + r);
  const float B = std::fma(r, f(0x3C088889u), f(0x3D2AAAABu));
  const float C = std::fma(s, std::fma(r, f(0x39500D01u), f(0x3AB60B61u)), B);
  const float P = std::fma(s * s, C, A);
  const float scale = std::bit_cast<float>((static_cast<std::int32_t>(n) << 23) + std::bit_cast<std::int32_t>(1.0f));
  const float e = P * scale;
  return (x >= 0.0f ? 1.0f : e) / (1.0f + e);
}

// Blocks of 8 from row 0 take the lane formula unless a margin of the block
// is beyond the vector limit or NaN (then all 8 rows take the scalar
// formula), and the rows after the last whole block the scalar formula,
// bit for bit, with and without weights and a class weight, over lengths
// that end inside, at and past the kernel's runs of rows.
TEST(SimdLogistic, VectorKernelIsTheLaneFormulaBitForBit) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA";
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> margin(-9.0f, 9.0f), weight(0.0f, 3.0f);
  for (const std::size_t n : {16u, 23u, 255u, 256u, 257u, 519u, 1031u}) {
    std::vector<float> x(n), y(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = margin(rng);
      const unsigned kind = rng() % 8;
      y[i] = kind < 3 ? 1.0f : kind < 6 ? 0.0f : kind == 6 ? 0.25f : std::nanf("");
      w[i] = weight(rng);
    }
    // Blocks with a margin past the limit (either side, the next float
    // included), NaN of either sign, the infinities, and the limit itself
    // (still the vector path); some in one run of rows, some in the next.
    const float past = std::nextafter(kVectorMarginLimit, 100.0f);
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {81.0f, -80.5f, std::nanf(""), 80.0f, -80.0f, -0.0f, 1e30f,
                              past,  -past,  -std::nanf(""), inf,  -inf};
    for (std::size_t k = 0; k < std::size(specials); ++k) x[(k * 97 + 5) % n] = specials[k];
    for (const bool weighted : {false, true}) {
      for (const float spw : {1.0f, 2.5f}) {
        std::optional<std::span<const float>> ws;
        if (weighted) ws = std::span<const float>(w);
        std::vector<GradientPair> got(n);
        logistic_gradients_avx2(x, y, ws, spw, got);
        for (std::size_t b = 0; b * 8 < n; ++b) {
          bool vector_block = (b + 1) * 8 <= n;
          for (std::size_t i = b * 8; i < std::min(n, b * 8 + 8); ++i)
            vector_block = vector_block && std::fabs(x[i]) <= kVectorMarginLimit;
          for (std::size_t i = b * 8; i < std::min(n, b * 8 + 8); ++i) {
            const float wi = weighted ? w[i] : 1.0f;
            GradientPair want = logistic_row(x[i], y[i], wi, spw);
            if (vector_block) {
              const float p = lane_p(x[i]);
              const float wp = y[i] == 1.0f ? wi * spw : wi;
              const float h = p * (1.0f - p);
              want = {(p - y[i]) * wp, (h > kHessianFloor ? h : kHessianFloor) * wp};
            }
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want))
                << "n " << n << " row " << i << " x " << x[i] << " weighted " << weighted << " spw " << spw;
          }
        }
      }
    }
  }
}

TEST(SimdLogistic, BlockWithLargeMarginFallsBack) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA";
  // 24 rows: block 1 holds a margin of 81, so all its rows are bit-equal to
  // the scalar formula; blocks 0 and 2 take the vector path.
  std::vector<float> x(24), y(24, 0.0f);
  for (std::size_t i = 0; i < 24; ++i) x[i] = -2.0f + 0.173f * static_cast<float>(i);
  x[11] = 81.0f;
  std::vector<GradientPair> a(24), b(24);
  logistic_gradients_avx2(x, y, std::nullopt, 1.0f, a);
  logistic_gradients_scalar(x, y, std::nullopt, 1.0f, b);
  for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(a[i], b[i]) << "row " << i;
  expect_close(a, b);
  // A NaN margin also sends its block to the scalar formula.
  x[3] = std::nanf("");
  logistic_gradients_avx2(x, y, std::nullopt, 1.0f, a);
  logistic_gradients_scalar(x, y, std::nullopt, 1.0f, b);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(a[i], b[i]) << "row " << i;
}

TEST(SimdLogistic, TailAndSmallInputsUseScalar) {
  // 15 rows: the dispatcher runs the scalar kernel whatever the processor.
  std::vector<float> x(15), y(15, 1.0f);
  for (std::size_t i = 0; i < 15; ++i) x[i] = 0.3f * static_cast<float>(i);
  std::vector<GradientPair> a(15), b(15);
  logistic_gradients(x, y, std::nullopt, 1.0f, a);
  logistic_gradients_scalar(x, y, std::nullopt, 1.0f, b);
  EXPECT_EQ(a, b);
}

// The vector logistic function equals the scalar formula bit for bit
// (bench/sigmoid_check runs every float): a sweep over the bit patterns
// (about 1 % of its lanes lie near a float midpoint and take std::exp),
// the edges of its range, and every length up to a few blocks for the tail.
TEST(SimdSigmoid, VectorEqualsScalarBitForBit) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA";
  std::vector<float> x;
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 4093) x.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
  const float inf = std::numeric_limits<float>::infinity();
  for (const float v : {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 88.7f, -88.7f, 87.0f,
                        -87.0f, 87.33f, 88.72f, -88.72f, 1e-30f, -1e-30f, std::numeric_limits<float>::denorm_min(),
                        std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()}) {
    x.push_back(v);
    x.push_back(std::nextafter(v, inf));
    x.push_back(std::nextafter(v, -inf));
  }
  // Dense around 0 and the usual margins.
  for (int i = -200000; i <= 200000; ++i) x.push_back(static_cast<float>(i) * 1e-4f);
  std::vector<float> want = x;
  sigmoid_in_place_scalar(want);
  // Lengths about the kernel's runs of 256 too (a run, a partial run, tails).
  for (const std::size_t len : {x.size(), std::size_t{8}, std::size_t{13}, std::size_t{23}, std::size_t{255},
                                std::size_t{257}, std::size_t{264}, std::size_t{1031}}) {
    for (std::size_t at = 0; at + len <= x.size(); at += std::max<std::size_t>(len, x.size() / 7)) {
      std::vector<float> got(x.begin() + static_cast<std::ptrdiff_t>(at),
                             x.begin() + static_cast<std::ptrdiff_t>(at + len));
      sigmoid_in_place_avx2(got);
      std::size_t bad = 0;
      for (std::size_t i = 0; i < len; ++i) {
        if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[at + i]) && bad++ < 5)
          ADD_FAILURE() << "x = " << x[at + i] << " (bits " << std::bit_cast<std::uint32_t>(x[at + i]) << ")";
      }
      EXPECT_EQ(bad, 0u) << "length " << len << " from " << at;
    }
  }
  // The dispatcher: short inputs take the scalar formula, long ones the kernel; both equal it.
  for (const std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}}) {
    std::vector<float> got(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(len));
    sigmoid_in_place(got);
    for (std::size_t i = 0; i < len; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]));
  }
}

TEST(SimdSoftmax, DispatcherChoice) {
  const bool avx = cpu_has_avx2_fma();
  EXPECT_EQ(softmax_uses_vector_kernel(2, 16, 8, std::nullopt, 16), avx);
  EXPECT_FALSE(softmax_uses_vector_kernel(2, 14, 7, std::nullopt, 14));
  EXPECT_EQ(softmax_uses_vector_kernel(4, 16, 4, std::nullopt, 16), avx);
  EXPECT_FALSE(softmax_uses_vector_kernel(3, 48, 16, std::nullopt, 48));
  EXPECT_FALSE(softmax_uses_vector_kernel(2, 17, 8, std::nullopt, 17));  // margins not n x K
  std::vector<float> short_w(7);
  EXPECT_FALSE(softmax_uses_vector_kernel(2, 16, 8, std::span<const float>(short_w), 16));
}

TEST(SimdSoftmax, VectorMatchesScalar) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA";
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> margin(-30.0f, 30.0f), weight(0.0f, 2.0f);
  for (std::size_t k : {2u, 4u}) {
    for (int trial = 0; trial < 10; ++trial) {
      const std::size_t n = 8 + static_cast<std::size_t>(rng() % 50);
      std::vector<float> x(n * k), y(n), w(n);
      for (float& v : x) v = margin(rng);
      for (std::size_t r = 0; r < n; ++r) {
        y[r] = static_cast<float>(rng() % k);
        w[r] = weight(rng);
      }
      y[0] = -1.0f;  // marks class 0 in both kernels
      y[1] = std::nanf("");
      for (bool weighted : {false, true}) {
        std::optional<std::span<const float>> ws;
        if (weighted) ws = std::span<const float>(w);
        std::vector<GradientPair> a(n * k), b(n * k);
        if (k == 2) {
          softmax_gradients_avx2_k2(x, y, ws, a);
        } else {
          softmax_gradients_avx2_k4(x, y, ws, a);
        }
        softmax_gradients_scalar(0, n, k, x, y, ws, b);
        expect_close(a, b);
      }
    }
  }
}

TEST(SimdSoftmax, WideRowFallsBackAndUniformRows) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA";
  // K = 2, 8 rows: row 1 spans (0, 100), so rows 0..3 are scalar-exact.
  std::vector<float> x(16, 0.5f), y(8, 1.0f);
  x[2] = 0.0f;
  x[3] = 100.0f;
  for (std::size_t i = 8; i < 16; ++i) x[i] = -200.0f;  // rows of equal margins: p = 1/2
  std::vector<GradientPair> a(16), b(16);
  softmax_gradients_avx2_k2(x, y, std::nullopt, a);
  softmax_gradients_scalar(0, 8, 2, x, y, std::nullopt, b);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(a[i], b[i]) << "pair " << i;
  for (std::size_t i = 8; i < 16; ++i) {
    const float expect_grad = (i % 2 == 1) ? -0.5f : 0.5f;
    EXPECT_EQ(a[i].grad, expect_grad) << "pair " << i;
    EXPECT_EQ(b[i].grad, expect_grad) << "pair " << i;
    EXPECT_EQ(a[i].hess, 0.5f);
  }
}

TEST(SimdSoftmax, ClassIndexSaturates) {
  EXPECT_EQ(class_index(-1.0f), 0u);
  EXPECT_EQ(class_index(std::nanf("")), 0u);
  EXPECT_EQ(class_index(2.7f), 2u);
  EXPECT_EQ(class_index(1e30f), UINT64_MAX);
}

}  // namespace
}  // namespace tarnvelde::simd
