// The vector candidate count against the scalar formula, position by
// position, over sums that reach every branch: children below
// min_child_weight, zero and negative hessians, soft-thresholded and clamped
// weights, gains that overflow to infinity and NaN sums.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "simd/mod.hpp"
#include "tree/builder/online/candidate_count.hpp"

namespace tarnvelde::tree::builder::online {
namespace {

Regularization reg_of(double lambda, double alpha, double mcw, double mds) {
  Regularization r;
  r.lambda = lambda;
  r.alpha = alpha;
  r.min_child_weight = mcw;
  r.max_delta_step = mds;
  return r;
}

TEST(OnlineCandidateCount, VectorKernelCountsAsTheScalarFormula) {
  if (!simd::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 on this processor";
  const Regularization regs[] = {reg_of(1.0, 0.0, 1.0, 0.0), reg_of(0.0, 0.5, 0.0, 0.0),
                                 reg_of(2.0, 1.5, 3.0, 0.699999988079071), reg_of(1e-30, 0.0, 0.0, 0.0)};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double big = 1e30;
  for (const Regularization& reg : regs) {
    for (int trial = 0; trial < 40; ++trial) {
      const std::size_t n = 1 + static_cast<std::size_t>(trial) * 7 % 61;
      std::vector<double> sums(2 * n);
      double g = 0.0;
      double h = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        const double scale = trial % 5 == 4 ? big : 40.0;
        g += u(rng) * scale;
        h += trial % 3 == 2 ? u(rng) * 4.0 : (u(rng) + 1.0) * 2.0;
        sums[2 * j] = g;
        sums[2 * j + 1] = h;
      }
      if (trial % 7 == 6) sums[2 * (n / 2)] = std::numeric_limits<double>::quiet_NaN();
      for (const bool right : {false, true}) {
        CandidateCountInputs in;
        in.sums = sums.data();
        in.positions = n;
        in.g = g + u(rng);
        in.h = h + 1.0;
        in.scanned_right = right;
        in.parent = reg.parent_term(in.g, in.h);
        float gain = 0.0f;
        const std::size_t probe = static_cast<std::size_t>(trial) % n;
        if (!candidate_gain(reg, sums[2 * probe], sums[2 * probe + 1], in.g - sums[2 * probe],
                            in.h - sums[2 * probe + 1], in.parent, gain))
          gain = 0.5f;
        // Beat an existing candidate's gain, so that ties are exercised, and
        // the best one's, below which the vector kernel screens without
        // dividing.
        float best = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < n; ++j) {
          float gj;
          const double sg = sums[2 * j];
          const double sh = sums[2 * j + 1];
          const bool ok = right ? candidate_gain(reg, in.g - sg, in.h - sh, sg, sh, in.parent, gj)
                                : candidate_gain(reg, sg, sh, in.g - sg, in.h - sh, in.parent, gj);
          if (ok && gj > best) best = gj;
        }
        in.beat = trial % 2 == 0 && std::isfinite(best) ? best : gain;
        CandidateCount scalar;
        count_candidates_scalar(in, 0, reg, scalar);
        CandidateCount vector;
        const std::size_t done = count_candidates_avx2(in, reg, vector);
        EXPECT_EQ(done, n - n % 4);
        count_candidates_scalar(in, done, reg, vector);
        EXPECT_EQ(vector.candidates, scalar.candidates) << "trial " << trial << " right " << right;
        EXPECT_EQ(vector.greater, scalar.greater) << "trial " << trial << " right " << right;
      }
    }
  }
}

}  // namespace
}  // namespace tarnvelde::tree::builder::online
