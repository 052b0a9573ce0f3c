// ordered_sum against the plain loop of additions, bit for bit, on terms
// built to break the shortcut: ties on the sum's grid, sums crossing a power
// of two, negative, tiny, huge and non-finite terms.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "metric/ordered_sum.hpp"

namespace tarnvelde::metric {
namespace {

double plain_sum(double s, const std::vector<double>& t) {
  for (const double v : t) s += v;
  return s;
}

struct SumTestRng {
  std::uint64_t s;
  double uniform() {  // [0, 1)
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) * 0x1p-53;
  }
};

TEST(OrderedSum, GivesThePlainLoopBitForBit) {
  SumTestRng rng{7};
  struct Case {
    std::string name;
    double start;
    std::vector<double> terms;
  };
  std::vector<Case> cases;
  auto random_terms = [&](std::size_t n, double scale) {
    std::vector<double> t(n);
    for (double& v : t) v = -std::log(rng.uniform() * 0.98 + 0.01) * scale;
    return t;
  };
  cases.push_back({"logloss-like from zero", 0.0, random_terms(5000, 1.0)});
  cases.push_back({"logloss-like from a large sum", 123456.789, random_terms(3000, 1.0)});
  cases.push_back({"tiny terms", 3.0, random_terms(2000, 1e-18)});
  // The sum crosses 2^10 and 2^11 within the run.
  cases.push_back({"crossing powers of two", 1000.0, random_terms(4000, 0.5)});
  // Terms that are odd multiples of half the grid of a sum in [1024, 2048):
  // each addition is a tie, rounded to even by the sum's last bit.
  {
    std::vector<double> t(1000);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<double>(2 * (i % 5) + 1) * 0x1p-43;
    cases.push_back({"ties", 1024.0 + 0x1p-42, t});
  }
  // One tie among ordinary terms, in every position of a register.
  for (std::size_t at = 0; at < 9; ++at) {
    std::vector<double> t = random_terms(300, 1e-3);
    t[100 + at] = 3 * 0x1p-43;
    cases.push_back({"one tie at " + std::to_string(at), 1500.0, t});
  }
  {
    std::vector<double> t = random_terms(600, 1.0);
    t[300] = -0.75;
    t[301] = -0.0;
    cases.push_back({"negative terms", 200.0, t});
  }
  {
    std::vector<double> t = random_terms(600, 1.0);
    t[5] = 600.0;  // as large as half the sum's binade
    cases.push_back({"a large term", 1100.0, t});
  }
  const double inf = std::numeric_limits<double>::infinity();
  for (const double odd : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
    std::vector<double> t = random_terms(600, 1.0);
    t[417] = odd;
    cases.push_back({"non-finite term " + std::to_string(odd), 50.0, t});
  }
  cases.push_back({"huge sum", 1e300, random_terms(700, 1e290)});
  cases.push_back({"just below a power of two", 0x1p20 - 1.0, random_terms(800, 0.01)});
  for (const Case& c : cases) {
    for (const std::size_t n : {c.terms.size(), std::size_t{257}, std::size_t{7}, std::size_t{0}}) {
      if (n > c.terms.size()) continue;
      const std::vector<double> t(c.terms.begin(), c.terms.begin() + static_cast<std::ptrdiff_t>(n));
      const double expected = plain_sum(c.start, t);
      const double got = ordered_sum(c.start, t.data(), t.size());
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected))
          << c.name << ", " << n << " terms: " << got << " vs " << expected;
    }
  }
}

}  // namespace
}  // namespace tarnvelde::metric
