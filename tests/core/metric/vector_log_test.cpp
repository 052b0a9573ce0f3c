// The vector logarithm and the logloss kernels built on it against std::log
// and the scalar term, bit for bit, on every kernel the processor runs.
// bench/log_check.cpp checks every argument the logloss can take; this
// keeps a sample of them and the hard cases.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "metric/logloss_kernels.hpp"
#include "metric/vector_log.hpp"

namespace tarnvelde::metric {
namespace {

std::uint64_t bits64(double v) { return std::bit_cast<std::uint64_t>(v); }

std::vector<LogKernel> kernels() {
  std::vector<LogKernel> out;
  for (const LogKernel k : {LogKernel::Scalar, LogKernel::Avx2, LogKernel::Avx512}) {
    if (log_kernel_available(k)) out.push_back(k);
  }
  return out;
}

const char* kernel_name(LogKernel k) {
  return k == LogKernel::Avx512 ? "avx512" : k == LogKernel::Avx2 ? "avx2" : "scalar";
}

struct LogTestRng {
  std::uint32_t s;
  std::uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s;
  }
};

// The logloss's arguments: floats at or above the floor widened, and
// 1 - (double)p for floats p below 1, sampled over every exponent; then
// the edges: 1, the floor, the doubles next to 1, powers of two, the
// largest and smallest normal numbers, the non-finite and non-positive
// ones, and arguments where std::log lies furthest from the correctly
// rounded value (a margin too small flags them wrongly).
std::vector<double> arguments() {
  std::vector<double> x;
  LogTestRng rng{2024u};
  const float floor = 1e-16f;
  for (int e = -54; e <= 127; ++e) {
    for (int j = 0; j < 1500; ++j) {
      const float p = std::ldexp(1.0f + static_cast<float>(rng.next() >> 9) * 0x1p-23f, e);
      if (p >= floor && std::isfinite(p)) x.push_back(static_cast<double>(p));
    }
  }
  for (int e = -149; e <= 127; ++e) {
    for (int j = 0; j < 700; ++j) {
      const float m = 1.0f + static_cast<float>(rng.next() >> 9) * 0x1p-23f;
      for (const float p : {std::ldexp(m, e) * 0.5f, -std::ldexp(m, e)}) {
        if (p < 1.0f && std::isfinite(p)) x.push_back(1.0 - static_cast<double>(p));
      }
    }
  }
  x.push_back(1.0);
  x.push_back(static_cast<double>(floor));
  for (int k = 1; k <= 64; ++k) {
    x.push_back(1.0 - k * 0x1p-53);
    x.push_back(1.0 + k * 0x1p-52);
    x.push_back(1.0 - static_cast<double>(std::ldexp(1.0f, -k / 2 - 1)));
  }
  for (int e = -1074; e <= 1023; e += 7) x.push_back(std::ldexp(1.0, e));
  const double inf = std::numeric_limits<double>::infinity();
  for (const double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                         std::numeric_limits<double>::denorm_min(), 0.0, -0.0, -1.0, inf, -inf,
                         std::numeric_limits<double>::quiet_NaN(), 0x1.118a8eep+0, 0x1.186b64p-3, 0x1.801fa8p-3,
                         0x1.962f14p-1, 0x1.8fcc5fp-1, 0x1.380ee2p-1, 0x1.7defaap-2, 0x1.7e2024p-2}) {
    x.push_back(v);
  }
  return x;
}

TEST(VectorLog, EveryKernelGivesStdLogBitForBit) {
  const std::vector<double> x = arguments();
  for (const LogKernel k : kernels()) {
    SCOPED_TRACE(kernel_name(k));
    std::vector<double> got(x.size());
    const std::size_t handed = vector_log(k, x.data(), x.size(), got.data());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (bits64(got[i]) != bits64(std::log(x[i])) && mismatches++ < 10) {
        ADD_FAILURE() << "log(" << std::hexfloat << x[i] << ") gave " << got[i] << ", std::log " << std::log(x[i]);
      }
    }
    EXPECT_EQ(mismatches, 0u);
    // The kernels hand few lanes to std::log.
    if (k != LogKernel::Scalar) {
      EXPECT_LT(handed, x.size() / 20);
    }
  }
}

// The scalar term: the floored argument's logarithm times -1 for a 0/1
// label, plus 0, times the weight.
double reference_term(float p, float y, double w) {
  constexpr float eps = 1e-16f;
  const double complement = 1.0 - static_cast<double>(p);
  const double argument = y != 0.0f ? static_cast<double>(p < eps ? eps : p)
                                    : (complement < static_cast<double>(eps) ? static_cast<double>(eps) : complement);
  return (-1.0 * std::log(argument) + 0.0) * w;
}

TEST(VectorLog, LoglossKernelsGiveTheScalarTermsAndSums) {
  using Terms = std::size_t (*)(const float*, const float*, const float*, std::size_t, std::size_t, std::size_t,
                                double*) noexcept;
  using Sums = std::size_t (*)(const float*, const float*, const float*, std::size_t, std::size_t, std::size_t,
                               double&, double&) noexcept;
  struct Kernel {
    LogKernel kernel;
    Terms terms;
    Sums sums;
  };
  const Kernel all[] = {{LogKernel::Avx2, logloss_terms_avx2, logloss_sums_avx2},
                        {LogKernel::Avx512, logloss_terms_avx512, logloss_sums_avx512}};
  const std::size_t n = 1003;
  LogTestRng rng{77u};
  std::vector<float> p(n), y(n), w(n);
  const float specials[] = {0.0f, 1.0f, 1e-20f, 1e-16f, 1.5f, -0.25f, 0x1p-24f, 1.0f - 0x1p-24f,
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = rng.next();
    p[i] = u % 8 == 0 ? specials[(u >> 3) % 10] : static_cast<float>(u >> 8) * 0x1p-24f;
    y[i] = (rng.next() >> 7) & 1 ? 1.0f : 0.0f;
    w[i] = static_cast<float>(rng.next() % 5) * 0.625f;
  }
  y[500] = 0.25f;  // a soft label: the kernels stop before its register
  for (const Kernel& k : all) {
    if (!log_kernel_available(k.kernel)) continue;
    SCOPED_TRACE(kernel_name(k.kernel));
    for (const std::size_t stride : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE("stride " + std::to_string(stride));
      const float* weights = stride == 0 ? nullptr : w.data();
      const std::size_t step = stride == 0 ? 1 : stride;
      auto weight = [&](std::size_t i) { return weights ? static_cast<double>(w[i / step]) : 1.0; };
      for (const std::size_t lo : {std::size_t{0}, std::size_t{5}, std::size_t{501}}) {
        std::vector<double> out(n, -7.0);
        const std::size_t reached = k.terms(p.data(), y.data(), weights, step, lo, n, out.data());
        // Whole registers up to the one holding the soft label, or to the end.
        const std::size_t lanes = k.kernel == LogKernel::Avx2 ? 4 : 8;
        const std::size_t limit = lo <= 500 ? 500 : n;
        EXPECT_EQ(reached, lo + (limit - lo) / lanes * lanes);
        double sum = 0.0;
        double total = 0.0;
        for (std::size_t i = lo; i < reached; ++i) {
          const double want = reference_term(p[i], y[i], weight(i));
          EXPECT_EQ(bits64(out[i - lo]), bits64(want)) << "element " << i << " p " << p[i];
          sum += want;
          total += weight(i);
        }
        double got_sum = 0.0;
        double got_total = 0.0;
        EXPECT_EQ(k.sums(p.data(), y.data(), weights, step, lo, n, got_sum, got_total), reached);
        EXPECT_EQ(bits64(got_sum), bits64(sum));
        EXPECT_EQ(bits64(got_total), bits64(total));
      }
    }
  }
}

// Long runs of ordinary predictions, where the sums go on their grid (and
// cross powers of two on the way), from a zero and from a running sum, with
// and without weights.
TEST(VectorLog, LoglossKernelSumsOverLongRunsAreTheLoopsSums) {
  using Sums = std::size_t (*)(const float*, const float*, const float*, std::size_t, std::size_t, std::size_t,
                               double&, double&) noexcept;
  const std::pair<LogKernel, Sums> all[] = {{LogKernel::Avx2, logloss_sums_avx2},
                                            {LogKernel::Avx512, logloss_sums_avx512}};
  const std::size_t n = 40000;
  LogTestRng rng{91u};
  std::vector<float> p(n), y(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = static_cast<float>(rng.next() >> 8) * 0x1p-24f * 0.98f + 0.01f;
    y[i] = (rng.next() >> 9) % 5 < 2 ? 1.0f : 0.0f;
    // Weights that are multiples of 2^-3 make the weight sum tie often.
    w[i] = static_cast<float>(rng.next() % 17) * 0.125f;
  }
  for (const auto& [kernel, sums] : all) {
    if (!log_kernel_available(kernel)) continue;
    SCOPED_TRACE(kernel_name(kernel));
    for (const std::size_t stride : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      const float* weights = stride == 0 ? nullptr : w.data();
      const std::size_t step = stride == 0 ? 1 : stride;
      for (const double start : {0.0, 1000.25}) {
        SCOPED_TRACE("stride " + std::to_string(stride) + ", start " + std::to_string(start));
        double sum = start;
        double total = stride == 0 ? 0.0 : start;
        for (std::size_t i = 0; i < n; ++i) {
          const double weight = weights ? static_cast<double>(w[i / step]) : 1.0;
          sum += reference_term(p[i], y[i], weight);
          total += weight;
        }
        double got_sum = start;
        double got_total = stride == 0 ? 0.0 : start;
        EXPECT_EQ(sums(p.data(), y.data(), weights, step, 0, n, got_sum, got_total), n);
        EXPECT_EQ(bits64(got_sum), bits64(sum));
        EXPECT_EQ(bits64(got_total), bits64(total));
      }
    }
  }
}

}  // namespace
}  // namespace tarnvelde::metric
