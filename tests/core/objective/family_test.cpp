/*
 * Tests the numeric functions of the distribution families: cdf, quantile, log_prob, crps and the
 * block iterator for counts. The cases build a Distribution through make() and compare it with
 * reference tables, closed forms, or another function of the same family, so that cdf, quantile
 * and log_prob check one another. Edge tests fix what happens outside the support and for
 * probabilities outside 0 to 1. Tolerances are often scaled by the expected value, because results
 * range from about 5e-07 to several hundred.
 */
#include "objective/distributional/family.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error/internal.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::objective::family {
namespace {

using ::tarnvelde::testing::kInf64;

// The optional from from_code is dereferenced without a check, so callers must pass a known code.
// Here 0 is normal (mean, standard deviation), 2 gamma (mean, shape), 3 Poisson (mean, second
// value unused) and 4 negative binomial (mean, r). Code 1 is another positive continuous family.
Distribution make(int family, double p1, double p2) {
  return Distribution{*DistFamily::from_code(static_cast<std::uint8_t>(family)), p1, p2};
}

TEST(ObjectiveDistFamily, ParseIsExactAndCaseSensitive) {
  EXPECT_EQ(DistFamily::parse("dist:gamma"), DistFamily(DistFamily::Gamma));
  EXPECT_FALSE(DistFamily::parse("dist:Gamma").has_value());
  EXPECT_FALSE(DistFamily::parse("dist:gamma ").has_value());
  // The one-parameter family returns one value and drops p2, while code 4 returns both.
  EXPECT_EQ(natural_params(make(3, 2.5, 0.0)), (std::vector<double>{2.5}));
  EXPECT_EQ(natural_params(make(4, 2.5, 3.0)), (std::vector<double>{2.5, 3.0}));
}

TEST(ObjectiveDistFamily, CrpsTable) {
  // References: exact sums of (F - step)^2 over the support (count families)
  // and quadrature of the integral (continuous families).
  struct Case {
    int family;
    double p1, p2, y, want, tol;
  };
  const Case cases[] = {
      {3, 3.0, 0.0, 2.0, 0.5417440078336719, 1e-12},      {3, 3.0, 0.0, 2.5, 0.4649340889605155, 1e-12},
      {3, 3.0, 0.0, 0.0, 2.043873324155032, 1e-12},       {3, 0.01, 0.0, 3.0, 2.980099009103698, 1e-12},
      {4, 5.0, 2.0, 4.0, 0.8828028761715248, 1e-10},      {4, 5.0, 2.0, 13.7, 6.789221429853151, 1e-10},
      {4, 40.0, 0.7, 1.0, 16.11538741801945, 1e-9},       {3, 5000000.0, 0.0, 5001000.5, 698.2816912569419, 1e-6},
      {1, 0.3, 0.5, 1.7, 0.22876115581809328, 1e-9},      {1, 0.0, 1.2, 0.2, 0.6271264287995689, 1e-9},
      {2, 2.0, 3.0, 1.5, 0.2847146285149355, 1e-9},       {2, 1.0, 0.5, 0.2, 0.25667048474828635, 1e-9},
      {2, 10.0, 40.0, 11.0, 0.6481668571590107, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.family << " " << c.p1 << " " << c.p2 << " " << c.y);
    // The tolerance is relative: 1e-9 at an expected 16.1 allows an error of about 1.6e-8.
    EXPECT_NEAR(crps(make(c.family, c.p1, c.p2), c.y), c.want, c.tol * c.want);
  }
  // Normal CRPS at the mean: sigma * (2 phi(0) - 1/sqrt(pi)).
  EXPECT_NEAR(crps(make(0, 1.5, 2.0), 1.5), 2.0 * 0.23369497725510913, 1e-15);
}

TEST(ObjectiveDistFamily, PositiveFamiliesBelowTheSupport) {
  for (int fam : {1, 2}) {
    const Distribution d = make(fam, fam == 1 ? 0.2 : 1.5, fam == 1 ? 0.7 : 2.0);
    EXPECT_EQ(cdf(d, 0.0), 0.0);
    EXPECT_EQ(log_prob(d, 0.0), -kInf64);
    // Below zero the cdf is 0 and the step at y is already 1, so the integrand is 1 between y and
    // 0. Moving y from 0 to -2.5 therefore adds exactly 2.5.
    EXPECT_NEAR(crps(d, -2.5) - crps(d, 0.0), 2.5, 1e-12);
  }
}

TEST(ObjectiveDistFamily, CountFamilyEdges) {
  const Distribution p = make(3, 3.0, 0.0);
  EXPECT_EQ(quantile(p, 0.0), 0.0);
  EXPECT_EQ(quantile(p, 1.0), kInf64);
  // A probability that hits a step of the cdf exactly belongs to that count, not the next one.
  EXPECT_EQ(quantile(p, cdf(p, 2.0)), 2.0);
  // A probability above 1, or NaN, gives NaN instead of an exception.
  EXPECT_TRUE(std::isnan(quantile(p, 1.1)));
  EXPECT_TRUE(std::isnan(quantile(p, std::nan(""))));
  EXPECT_NEAR(log_prob(p, 0.0), -3.0, 1e-15);
  EXPECT_EQ(cdf(p, -0.5), 0.0);
  EXPECT_EQ(cdf(p, kInf64), 1.0);
  EXPECT_TRUE(std::isnan(cdf(make(4, 2.0, 0.0), 1.0)));
  EXPECT_EQ(log_prob(make(4, 2.0, 3.0), -1.0), -kInf64);
  // Counting blocks exist for the count families alone, so the normal family must raise an
  // internal error.
  EXPECT_THROW(CountBlocks::start(make(0, 0.0, 1.0)).next(), error::InternalError);
}

TEST(ObjectiveDistFamily, NegbinCdfTable) {
  struct Case {
    double mu, r, y, want;
  };
  // The second row can be checked by hand: the mass at 0 is (r / (r + mu))^r, here (10 / 10.5)^10,
  // about 0.6139.
  const Case cases[] = {{5.0, 2.0, 4.0, 0.5484449506583141},
                        {0.5, 10.0, 0.0, 0.613913253540759},
                        {100.0, 0.5, 30.0, 0.4203154985799214},
                        {3.0, 50.0, 7.0, 0.9854518242397721},
                        {20.0, 3.0, 60.0, 0.9918421619741604}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mu << " " << c.r << " " << c.y);
    const Distribution d = make(4, c.mu, c.r);
    EXPECT_NEAR(cdf(d, c.y), c.want, 1e-12);
    EXPECT_NEAR(cdf(d, c.y + 0.7), c.want, 1e-12);  // right-continuous steps
    // The cdf is the running sum of the masses.
    double sum = 0.0;
    // The sum includes y itself, so y = 4 adds five masses. Rounding builds up over as many as 61
    // terms, hence the looser tolerance.
    for (double j = 0; j <= c.y; ++j) sum += std::exp(log_prob(d, j));
    EXPECT_NEAR(sum, c.want, 1e-11);
  }
}

TEST(ObjectiveDistFamily, CountQuantileIsTheSmallestCoveringCount) {
  // Two conditions together pin the smallest count: the cdf at k reaches q, and the cdf at k - 1
  // does not.
  for (const Distribution d : {make(3, 3.0, 0.0), make(3, 250.0, 0.0), make(4, 5.0, 2.0), make(4, 40.0, 0.7)})
    for (double q : {1e-9, 0.01, 0.3, 0.5, 0.77, 0.999, 1 - 1e-9}) {
      const double k = quantile(d, q);
      ASSERT_TRUE(std::isfinite(k));
      EXPECT_EQ(k, std::floor(k));
      EXPECT_GE(cdf(d, k), q) << k;
      // Zero has no smaller count to test. Poisson with mean 3 reaches it at q = 0.01, since its
      // mass at 0 is about 0.05.
      if (k > 0) {
        EXPECT_LT(cdf(d, k - 1.0), q) << k;
      }
    }
}

TEST(ObjectiveDistFamily, GammaQuantileTable) {
  struct Case {
    double mu, alpha, q, want;
  };
  const Case cases[] = {{1.0, 0.3, 0.01, 5.007408850786794e-07}, {1.0, 0.3, 0.9, 2.949369244534147},
                        {2.0, 2.5, 0.3, 1.1999632531039626},     {2.0, 2.5, 0.7, 2.4257719936619617},
                        {5.0, 50.0, 0.001, 3.095896960346831},   {5.0, 50.0, 0.999, 7.472462638951935}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mu << " " << c.alpha << " " << c.q);
    EXPECT_NEAR(quantile(make(2, c.mu, c.alpha), c.q), c.want, 1e-12 * c.want);
  }
  // With shape 1 and mean 1, gamma is the exponential distribution, whose median is ln 2.
  EXPECT_NEAR(quantile(make(2, 1.0, 1.0), 0.5), std::log(2.0), 1e-12);
  EXPECT_EQ(quantile(make(2, 1.0, 1.0), 0.0), 0.0);
  EXPECT_EQ(quantile(make(2, 1.0, 1.0), 1.0), kInf64);
  // A tiny shape puts the median far below the smallest normal number's scale.
  const double tiny = quantile(make(2, 1.0, 1e-3), 0.5);
  EXPECT_GE(tiny, 0.0);
  // A result of exactly 0 is accepted, but the cdf there is 0 and not 0.5, so the inverse is
  // checked for positive results only.
  if (tiny > 0.0) {
    EXPECT_NEAR(cdf(make(2, 1.0, 1e-3), tiny), 0.5, 1e-9);
  }
}

TEST(ObjectiveDistFamily, ContinuousQuantilesInvertTheCdf) {
  for (const Distribution d : {make(0, -1.0, 2.0), make(1, 0.5, 0.3), make(2, 3.0, 0.7), make(2, 3.0, 12.0)})
    for (double q : {0.001, 0.2, 0.5, 0.9, 0.9999}) EXPECT_NEAR(cdf(d, quantile(d, q)), q, 1e-12 * std::fmax(q, 1e-3));
}

TEST(ObjectiveDistFamily, LogProbIntegratesToOne) {
  const auto sum_counts = [](const Distribution& d) {
    double s = 0.0;
    // With a mean of 40, the mass beyond 4000 counts is negligible against the tolerance.
    for (int j = 0; j < 4000; ++j) s += std::exp(log_prob(d, j));
    return s;
  };
  EXPECT_NEAR(sum_counts(make(3, 40.0, 0.0)), 1.0, 1e-13);
  EXPECT_NEAR(sum_counts(make(4, 40.0, 3.0)), 1.0, 1e-12);
  // Gamma with shape above and below the Stirling branch: trapezoid in log space.
  for (double alpha : {3.0, 25.0}) {
    const Distribution d = make(2, 2.0, alpha);
    double s = 0.0;
    const double h = 1e-4;
    // Substituting y = e^t turns dy into e^t dt, which is the + t inside the exponent. The range
    // covers y from about 6e-6 to 55.
    for (double t = -12.0; t < 4.0; t += h) s += std::exp(log_prob(d, std::exp(t)) + t) * h;
    EXPECT_NEAR(s, 1.0, 1e-7) << alpha;
  }
}

TEST(ObjectiveDistFamily, CountBlocksWidenForWideDistributions) {
  CountBlocks narrow = CountBlocks::start(make(3, 20.0, 0.0));
  EXPECT_EQ(narrow.max_width(), 1.0);
  EXPECT_EQ(narrow.current_start(), 0.0);
  // At width 1 a block is a single count, and next() also advances. The first call gives the mass
  // at 0 and the second the mass at 1, so their order matters.
  const CountBlock first = narrow.next();
  EXPECT_NEAR(first.mass, std::exp(-20.0), 1e-20);
  EXPECT_NEAR(narrow.next().mass, 20.0 * std::exp(-20.0), 1e-19);

  CountBlocks wide = CountBlocks::start(make(3, 1e10, 0.0));
  EXPECT_EQ(wide.max_width(), 48.0);  // ceil(24 * 1e5 / 50000)
  // The standard deviation is the square root of 1e10, or 1e5, so the walk starts 12 deviations
  // below the mean rather than at 0.
  EXPECT_EQ(wide.current_start(), 1e10 - 12.0 * 1e5);
  double mass = 0.0;
  // The walk ends 12 deviations above the mean. At the full width of 48 that takes 50000 steps,
  // and the cap on i stops the loop if the blocks fail to advance.
  for (int i = 0; i < 100000 && wide.current_start() < 1e10 + 12e5; ++i) mass += wide.next().mass;
  EXPECT_NEAR(mass, 1.0, 1e-4);  // wide blocks are a midpoint approximation
}

}  // namespace
}  // namespace tarnvelde::objective::family
