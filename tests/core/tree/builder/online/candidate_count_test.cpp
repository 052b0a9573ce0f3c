// The vector candidate count against the scalar formula, position by
// position, over sums that reach every branch: children below
// min_child_weight, zero and negative hessians, soft-thresholded and clamped
// weights, gains that overflow to infinity and NaN sums.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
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

// The gain of the candidate at position j of `in`, as the count forms it.
bool gain_at(const Regularization& reg, const CandidateCountInputs& in, std::size_t j, float& gain) {
  const double sg = in.sums[2 * j];
  const double sh = in.sums[2 * j + 1];
  return in.scanned_right ? candidate_gain(reg, in.g - sg, in.h - sh, sg, sh, in.parent, gain)
                          : candidate_gain(reg, sg, sh, in.g - sg, in.h - sh, in.parent, gain);
}

// The vector kernel, its tail finished by the scalar one, counts as the
// scalar one alone.
void expect_vector_counts_as_scalar(const CandidateCountInputs& in, const Regularization& reg,
                                    const std::string& what) {
  CandidateCount scalar;
  count_candidates_scalar(in, 0, reg, scalar);
  CandidateCount vector;
  const std::size_t done = count_candidates_avx2(in, reg, vector);
  EXPECT_EQ(done, in.positions - in.positions % 4) << what;
  count_candidates_scalar(in, done, reg, vector);
  EXPECT_EQ(vector.candidates, scalar.candidates) << what;
  EXPECT_EQ(vector.greater, scalar.greater) << what;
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
          if (gain_at(reg, in, j, gj) && gj > best) best = gj;
        }
        in.beat = trial % 2 == 0 && std::isfinite(best) ? best : gain;
        expect_vector_counts_as_scalar(in, reg, "trial " + std::to_string(trial) + " right " + std::to_string(right));
      }
    }
  }
}

// Long scans of positive hessians against the best, the second best and a
// middling gain, where nearly every position is screened without dividing,
// with single positions the screen must not pass: a NaN or infinite
// gradient sum, a hessian too large for the screen, a child below
// min_child_weight among screened positions, and a node hessian without
// bound.
TEST(OnlineCandidateCount, LongScansCountAsTheScalarFormula) {
  if (!simd::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 on this processor";
  const Regularization regs[] = {reg_of(1.0, 0.0, 1.0, 0.0), reg_of(0.0, 0.5, 0.0, 0.0),
                                 reg_of(2.0, 1.5, 3.0, 0.699999988079071)};
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Regularization& reg : regs) {
    for (int trial = 0; trial < 60; ++trial) {
      const std::size_t n = 16 + static_cast<std::size_t>(trial) * 37 % 290;
      std::vector<double> sums(2 * n);
      double g = 0.0;
      double h = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        g += u(rng) * 20.0 + (j == n / 3 ? 400.0 : 0.0);  // one strong split
        h += (u(rng) + 1.0) * 5.0;
        sums[2 * j] = g;
        sums[2 * j + 1] = h;
      }
      const std::size_t at = (static_cast<std::size_t>(trial) * 13 + 5) % n;
      switch (trial % 6) {
        case 1: sums[2 * at] = nan; break;
        case 2: sums[2 * at] = trial % 4 == 2 ? inf : -inf; break;
        case 3: sums[2 * at + 1] = 1e200; break;
        case 4: sums[2 * at + 1] = reg.min_child_weight * 0.5; break;
        default: break;
      }
      for (const bool right : {false, true}) {
        CandidateCountInputs in;
        in.sums = sums.data();
        in.positions = n;
        in.g = g + u(rng);
        in.h = trial % 12 == 11 ? inf : h + 1.0;  // and a node hessian without bound
        in.scanned_right = right;
        in.parent = reg.parent_term(in.g, in.h);
        std::vector<float> gains;
        for (std::size_t j = 0; j < n; ++j) {
          float gj;
          if (gain_at(reg, in, j, gj)) gains.push_back(gj);
        }
        std::sort(gains.begin(), gains.end());
        // The best gain, the second best (one beats it) and a middling one.
        for (const std::size_t from_top : {std::size_t{1}, std::size_t{2}, std::size_t{0}}) {
          if (gains.empty()) break;
          const std::size_t k = from_top == 0 ? gains.size() / 2 : gains.size() - std::min(from_top, gains.size());
          in.beat = gains[k];
          expect_vector_counts_as_scalar(
              in, reg, "trial " + std::to_string(trial) + " right " + std::to_string(right) + " k " + std::to_string(k));
        }
      }
    }
  }
}

// Four scans counted side by side with their running sums formed in the
// kernel: the counts and the final sums equal those of each scan summed on
// its own and counted by the scalar formula, on odd lengths, NaN and
// infinite bins, hessians below min_child_weight, against the best gain and
// a middling one.
TEST(OnlineCandidateCount, FusedForwardScansCountAsEachScanAlone) {
  if (!simd::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 on this processor";
  const Regularization regs[] = {reg_of(1.0, 0.0, 1.0, 0.0), reg_of(0.0, 0.5, 0.0, 0.0),
                                 reg_of(2.0, 1.5, 3.0, 0.699999988079071)};
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Regularization& reg : regs) {
    for (int trial = 0; trial < 48; ++trial) {
      const std::size_t n = 1 + static_cast<std::size_t>(trial) * 29 % 263;
      // Four histograms of n bins, spread over one buffer.
      std::vector<double> bins(4 * 2 * n + 6);
      for (std::size_t i = 0; i < bins.size(); i += 2) {
        bins[i] = u(rng) * 10.0 + (i % 97 == 0 ? 300.0 : 0.0);
        bins[i + 1] = trial % 4 == 3 ? u(rng) * 3.0 : (u(rng) + 1.0) * 4.0;
      }
      const std::size_t at = static_cast<std::size_t>(trial) * 11 % (bins.size() / 2);
      switch (trial % 5) {
        case 1: bins[2 * at] = nan; break;
        case 2: bins[2 * at + 1] = trial % 2 ? inf : -inf; break;
        case 3: bins[2 * at] = 1e300; break;
        default: break;
      }
      ForwardScans4 scans;
      for (std::size_t q = 0; q < 4; ++q) scans.bins[q] = bins.data() + 2 * (q * n) + (q == 3 ? 6 : 0);
      scans.positions = n;
      // Node sums near the first scan's, so that many positions qualify.
      double g = 0.0;
      double h = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        g += scans.bins[0][2 * j];
        h += scans.bins[0][2 * j + 1];
      }
      scans.g = trial % 6 == 5 ? g : g + u(rng) * 5.0;
      scans.h = trial % 6 == 5 ? h : h + 2.0;
      scans.parent = reg.parent_term(scans.g, scans.h);
      // Each scan on its own: its running sums, their gains.
      std::vector<std::vector<double>> sums(4, std::vector<double>(2 * n));
      std::vector<float> gains;
      for (std::size_t q = 0; q < 4; ++q) {
        double sg = 0.0;
        double sh = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          sg += scans.bins[q][2 * j];
          sh += scans.bins[q][2 * j + 1];
          sums[q][2 * j] = sg;
          sums[q][2 * j + 1] = sh;
          float gj;
          if (candidate_gain(reg, sg, sh, scans.g - sg, scans.h - sh, scans.parent, gj)) gains.push_back(gj);
        }
      }
      std::sort(gains.begin(), gains.end());
      const float beats[] = {gains.empty() ? 0.0f : gains.back(), gains.empty() ? 1.0f : gains[gains.size() / 2],
                             -std::numeric_limits<float>::infinity()};
      for (const float beat : beats) {
        scans.beat = beat;
        CandidateCount alone;
        for (std::size_t q = 0; q < 4; ++q) {
          CandidateCountInputs in;
          in.sums = sums[q].data();
          in.positions = n;
          in.g = scans.g;
          in.h = scans.h;
          in.parent = scans.parent;
          in.beat = beat;
          count_candidates_scalar(in, 0, reg, alone);
        }
        CandidateCount fused;
        double sg[4];
        double sh[4];
        count_forward_scans4_avx2(scans, reg, fused, sg, sh);
        const std::string what = "trial " + std::to_string(trial) + " beat " + std::to_string(beat);
        EXPECT_EQ(fused.candidates, alone.candidates) << what;
        EXPECT_EQ(fused.greater, alone.greater) << what;
        for (std::size_t q = 0; q < 4; ++q) {
          const double wg = sums[q][2 * n - 2];
          const double wh = sums[q][2 * n - 1];
          EXPECT_TRUE(std::memcmp(&sg[q], &wg, sizeof wg) == 0 && std::memcmp(&sh[q], &wh, sizeof wh) == 0)
              << what << " scan " << q;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnvelde::tree::builder::online

namespace tarnvelde::tree::builder::online {
namespace {

// One node's four feature histograms from rows: gradients with a step in
// the first feature, hessians 1 (squared error) or p (1 - p), each row in
// one bin per feature by its value's rank.
struct NodeCase {
  std::vector<double> bins;  // 4 x n bins, feature-major
  std::size_t n = 0;
  double g = 0.0;
  double h = 0.0;
};

NodeCase node_case(std::size_t rows, std::size_t n, bool logistic, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.05, 0.95);
  NodeCase c;
  c.n = n;
  c.bins.assign(4 * 2 * n, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    std::size_t bin[4];
    for (std::size_t q = 0; q < 4; ++q) bin[q] = static_cast<std::size_t>(rng() % n);
    const double p = u(rng);
    const double h = logistic ? p * (1.0 - p) : 1.0;
    const double g = 0.3 * z(rng) + (bin[0] < n / 3 ? 0.4 : -0.2);
    for (std::size_t q = 0; q < 4; ++q) {
      c.bins[2 * (q * n + bin[q])] += g;
      c.bins[2 * (q * n + bin[q]) + 1] += h;
    }
    c.g += g;
    c.h += h;
  }
  return c;
}

// The fused count against each scan summed and counted alone.
void expect_fused_counts_as_alone(const NodeCase& c, const Regularization& reg, float beat, const std::string& what) {
  ForwardScans4 scans;
  for (std::size_t q = 0; q < 4; ++q) scans.bins[q] = c.bins.data() + 2 * q * c.n;
  scans.positions = c.n;
  scans.g = c.g;
  scans.h = c.h;
  scans.parent = reg.parent_term(c.g, c.h);
  scans.beat = beat;
  CandidateCount alone;
  double wg[4];
  double wh[4];
  for (std::size_t q = 0; q < 4; ++q) {
    std::vector<double> sums(2 * c.n);
    double sg = 0.0;
    double sh = 0.0;
    for (std::size_t j = 0; j < c.n; ++j) {
      sg += scans.bins[q][2 * j];
      sh += scans.bins[q][2 * j + 1];
      sums[2 * j] = sg;
      sums[2 * j + 1] = sh;
    }
    wg[q] = sg;
    wh[q] = sh;
    CandidateCountInputs in;
    in.sums = sums.data();
    in.positions = c.n;
    in.g = c.g;
    in.h = c.h;
    in.parent = scans.parent;
    in.beat = beat;
    count_candidates_scalar(in, 0, reg, alone);
  }
  CandidateCount fused;
  double sg[4];
  double sh[4];
  count_forward_scans4_avx2(scans, reg, fused, sg, sh);
  EXPECT_EQ(fused.candidates, alone.candidates) << what;
  EXPECT_EQ(fused.greater, alone.greater) << what;
  for (std::size_t q = 0; q < 4; ++q) {
    EXPECT_TRUE(std::memcmp(&sg[q], &wg[q], sizeof wg[q]) == 0 && std::memcmp(&sh[q], &wh[q], sizeof wh[q]) == 0)
        << what << " scan " << q;
  }
  // With the blocks the screen cannot count left open: the same sums, and
  // the same counts once every open block is counted.
  std::vector<OpenBlock> open(c.n / kScreenBlock);
  CandidateCount left;
  const std::size_t n_open = count_forward_scans4_avx2(scans, reg, left, sg, sh, open.data());
  ASSERT_LE(n_open, open.size()) << what;
  for (std::size_t q = 0; q < 4; ++q) {
    EXPECT_TRUE(std::memcmp(&sg[q], &wg[q], sizeof wg[q]) == 0 && std::memcmp(&sh[q], &wh[q], sizeof wh[q]) == 0)
        << what << " open scan " << q;
  }
  for (std::size_t b = 0; b < n_open; ++b) {
    EXPECT_TRUE(open[b].scans != 0 && open[b].scans <= 0xF) << what;
    count_open_block_avx2(scans, open[b], reg, left);
  }
  EXPECT_EQ(left.candidates, alone.candidates) << what << " open";
  EXPECT_EQ(left.greater, alone.greater) << what << " open";
}

// The best gain of the four scans, its runner-up and every gain tied with
// a position (a tie never counts as greater).
std::vector<float> gains_of(const NodeCase& c, const Regularization& reg) {
  std::vector<float> gains;
  const float parent = reg.parent_term(c.g, c.h);
  for (std::size_t q = 0; q < 4; ++q) {
    double sg = 0.0;
    double sh = 0.0;
    for (std::size_t j = 0; j < c.n; ++j) {
      sg += c.bins[2 * (q * c.n + j)];
      sh += c.bins[2 * (q * c.n + j) + 1];
      float gain;
      if (candidate_gain(reg, sg, sh, c.g - sg, c.h - sh, parent, gain)) gains.push_back(gain);
    }
  }
  std::sort(gains.begin(), gains.end());
  return gains;
}

// Node histograms where most blocks of positions count without a gain
// (against the best gain of the node, which nearly every position is far
// below), and the cases that must fall back to the gains or decide a block
// exactly: positions tied with the gain to beat, one beating it, a child's
// hessian exactly at min_child_weight at a block's first or last position,
// min_child_weight crossed inside a block, empty bins at the end (no
// candidate in a lane), a negative hessian bin that takes a child below
// min_child_weight inside a block, one that takes a right child below it
// for one position in the first of two blocks screened together, NaN and
// infinite bins, a NaN hessian inside a block,
// no lambda and no min_child_weight, empty bins at the start with no
// min_child_weight (a child without hessian is no candidate), and a gain to
// beat below the parent term's rounding.
TEST(OnlineCandidateCount, BlockScreenCountsAsTheScalarFormula) {
  if (!simd::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 on this processor";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (int trial = 0; trial < 45; ++trial) {
    const bool logistic = trial % 2 == 1;
    const std::size_t n = trial % 3 == 0 ? 64 : (trial % 3 == 1 ? 251 : 37);
    NodeCase c = node_case(200 + 97 * static_cast<std::size_t>(trial), n, logistic, 100 + trial);
    Regularization reg = reg_of(1.0, 0.0, 1.0, 0.0);
    const std::size_t at = (static_cast<std::size_t>(trial) * 7 + 3) % n;
    double* lane1 = c.bins.data() + 2 * n;
    switch (trial < 36 ? trial % 12 : 12 + (trial - 36) / 3) {
      case 1: {  // min_child_weight exactly at a block's first left hessian
        double sh = 0.0;
        for (std::size_t j = 0; j <= 8; ++j) sh += lane1[2 * j + 1];
        reg.min_child_weight = sh;
        break;
      }
      case 2: {  // and at a block's last right hessian
        double sh = 0.0;
        for (std::size_t j = 0; j < n - 9; ++j) sh += lane1[2 * j + 1];
        reg.min_child_weight = c.h - sh;
        break;
      }
      case 3:  // crossed inside blocks, in every lane
        reg.min_child_weight = c.h * 0.21;
        break;
      case 4:  // empty bins at the end of one lane
        for (std::size_t j = n / 2; j < n; ++j) {
          c.bins[2 * (2 * n + 2 * n / 2)] += c.bins[2 * (2 * n + j)];
          c.bins[2 * (2 * n + 2 * n / 2) + 1] += c.bins[2 * (2 * n + j) + 1];
          c.bins[2 * (2 * n + j)] = 0.0;
          c.bins[2 * (2 * n + j) + 1] = 0.0;
        }
        break;
      case 5:  // a negative hessian bin that takes a left child below min_child_weight again
        // (in the block of positions 24 to 31, far from the best split)
        for (std::size_t j = 0; j <= 24; ++j) lane1[2 * j + 1] = 0.5;
        lane1[2 * 25 + 1] = -0.2;
        reg.min_child_weight = 12.4;
        break;
      case 6: lane1[2 * at] = nan; break;
      case 7: lane1[2 * at + 1] = trial % 2 ? inf : -inf; break;
      case 8: reg = reg_of(0.0, 0.0, 0.0, 0.0); break;
      case 9: reg = reg_of(2.5, 0.0, 4.0, 0.0); break;
      case 10: c.bins[2 * at] = 1e300; break;
      case 12: {  // a right child without hessian at one position, in the first of two blocks
        // screened together far from the best split (the next bin takes the hessian back)
        const std::size_t p = 16 * (3 * n / 4 / 16) + 1;
        lane1[2 * p + 1] += c.h;
        lane1[2 * (p + 1) + 1] -= c.h;
        break;
      }
      case 13:  // bins 0 to 11 of lane 2 empty, no min_child_weight
        for (std::size_t j = 0; j < 12; ++j) {
          c.bins[2 * (2 * n + 12)] += c.bins[2 * (2 * n + j)];
          c.bins[2 * (2 * n + 12) + 1] += c.bins[2 * (2 * n + j) + 1];
          c.bins[2 * (2 * n + j)] = 0.0;
          c.bins[2 * (2 * n + j) + 1] = 0.0;
        }
        reg.min_child_weight = 0.0;
        break;
      case 14: lane1[2 * 21 + 1] = nan; break;  // after candidates in its block
      default: break;
    }
    const std::vector<float> gains = gains_of(c, reg);
    std::vector<float> beats = {gains.empty() ? 1.0f : gains.back(),
                                gains.size() < 2 ? 0.5f : gains[gains.size() - 2],
                                gains.empty() ? 0.25f : gains[gains.size() * 9 / 10],
                                gains.empty() ? 0.0f : std::nextafter(gains.back(), 0.0f)};
    // A gain to beat within the parent term's rounding: no block counts
    // without its gains.
    beats.push_back(static_cast<float>(1e-6 * std::fabs(static_cast<double>(reg.parent_term(c.g, c.h)))));
    for (const float beat : beats) {
      expect_fused_counts_as_alone(c, reg, beat, "trial " + std::to_string(trial) + " beat " + std::to_string(beat));
    }
  }
}

}  // namespace
}  // namespace tarnvelde::tree::builder::online
