/*
 * Checks the special functions behind the objectives against tables of reference values, with
 * tolerances near double precision. Most tables are followed by the limits and invalid arguments,
 * where the functions must return an exact value, an infinity or NaN. Where two functions are
 * linked by an identity, one is also tested against the other, which catches a jump between two
 * computation branches. The last two tests use no table: they compare with a direct formula and
 * with a numerical derivative, and their tolerances allow for the rounding of those references.
 */
#include "objective/mathfn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include "support/float_values.hpp"

namespace tarnvelde::objective::mathfn {
namespace {

using ::tarnvelde::testing::kInf64;

void expect_rel(double got, double want, double tol) {
  EXPECT_NEAR(got, want, tol * std::fmax(1.0, std::fabs(want))) << "want " << want;
}

TEST(MathFunctions, LnGammaTable) {
  struct Case {
    double x, want;
  };
  // The points 9.99 and 10.0 lie close together, so a jump between them would show.
  const Case cases[] = {{0.1, 2.252712651734206},   {0.5, 0.5723649429247001},  {1.5, -0.12078223763524522},
                        {3.7, 1.428072326665388},   {9.99, 12.779315214350193}, {10.0, 12.801827480081469},
                        {25.5, 56.389167643719944}, {1234.5, 7550.550901077895}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    expect_rel(ln_gamma(c.x), c.want, 1e-13);
  }
  // The true value is 0 at 1 and 2, where a relative tolerance has no meaning.
  EXPECT_NEAR(ln_gamma(1.0), 0.0, 1e-15);
  EXPECT_NEAR(ln_gamma(2.0), 0.0, 1e-15);
  EXPECT_EQ(ln_gamma(0.0), kInf64);
  // Gamma(-0.5) is finite in size and std::lgamma would return a number, but this function answers
  // NaN for negative arguments.
  EXPECT_TRUE(std::isnan(ln_gamma(-0.5)));
  EXPECT_TRUE(std::isnan(ln_gamma(std::nan(""))));
  // The ratio agrees with the difference on both sides of its branch.
  for (double a : {0.7, 9.0, 10.0, 55.0})
    for (double b : {0.5, 3.0, 200.0}) expect_rel(ln_gamma_ratio(a, b), ln_gamma(a + b) - ln_gamma(a), 1e-12);
}

TEST(MathFunctions, DigammaAndTrigammaTable) {
  struct Case {
    double x, dml, tri;
  };
  const Case cases[] = {{0.05, -17.502112717745877, 401.53235734211506}, {0.7, -0.8633486097592022, 2.834049156694611},
                        {2.0, -0.27036284546147815, 0.6449340668482264}, {9.5, -0.053553922203545615, 0.11099728846909904},
                        {10.0, -0.05083250392732458, 0.10516633568168575},
                        {40.0, -0.012552080079093177, 0.02531510384129103},
                        {10000.0, -5.00008333333325e-05, 0.00010000500016666666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    // The second column is digamma(x) - ln(x): at 2 that is 0.42278 - 0.69315 = -0.27036.
    EXPECT_NEAR(digamma_minus_log(c.x), c.dml, 1e-13 * std::fabs(c.dml) + 1e-15);
    EXPECT_NEAR(trigamma(c.x), c.tri, 1e-13 * c.tri);
    // The expected difference itself loses digits by cancellation. At 10000 it is about 5e-9, left
    // over from two numbers near 1e-4, so the tolerance scales with trigamma and not with the
    // difference.
    EXPECT_NEAR(trigamma_minus_inv(c.x), c.tri - 1.0 / c.x, 1e-12 * c.tri);
  }
  EXPECT_TRUE(std::isnan(digamma_minus_log(0.0)));
  EXPECT_TRUE(std::isnan(trigamma(-1.0)));
}

TEST(MathFunctions, ErfcValuesAndSymmetry) {
  struct Case {
    double x, want;
  };
  // The squares of 1.2 and 1.3 are 1.44 and 1.69, one on each side of the branch point, and the
  // negative pair does the same for the reflected half. At 26 the result is near the bottom of the
  // double range, so only a relative tolerance says anything.
  const Case cases[] = {{-3.0, 1.9999779095030015}, {-1.3, 1.9340079449406524}, {-1.2, 1.9103139782296354},
                        {0.3, 0.6713732405408726},  {1.2, 0.08968602177036464}, {1.3, 0.06599205505934755},
                        {5.0, 1.537459794428035e-12}, {26.0, 5.663192408856143e-296}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_NEAR(erfc(c.x), c.want, 2e-13 * c.want);  // exp of a large exponent loses ~x^2 ulps
  }
  EXPECT_EQ(erfc(0.0), 1.0);
  EXPECT_EQ(erfc(kInf64), 0.0);
  EXPECT_EQ(erfc(-kInf64), 2.0);
  EXPECT_TRUE(std::isnan(erfc(std::nan(""))));
  // Both sides of the branch point x^2 = 1.5.
  for (double x : {1.2, 1.2247, 1.2248, 1.3, 0.01, 3.5}) EXPECT_NEAR(erfc(x) + erfc(-x), 2.0, 4e-16) << x;
}

TEST(MathFunctions, NormalLogCdfTable) {
  struct Case {
    double x, want;
  };
  // Taking the log of a computed probability would fail at both ends. At -40 the probability is
  // about exp(-804.6), which underflows to 0, and at 9 it differs from 1 by 1.1e-19, which a
  // double rounds away.
  const Case cases[] = {{-40.0, -804.6084420137538}, {-10.0, -53.23128515051247}, {-1.8, -3.3261737963785936},
                        {-1.0, -1.8410216450092636}, {0.0, -0.6931471805599453},  {0.5, -0.3689464152886564},
                        {3.0, -0.0013508099647481938}, {9.0, -1.1285884059538405e-19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_NEAR(normal_log_cdf(c.x), c.want, 1e-13 * std::fabs(c.want));
  }
  EXPECT_EQ(normal_log_cdf(-kInf64), -kInf64);
}

TEST(MathFunctions, NormalQuantileTable) {
  struct Case {
    double p, want;
  };
  const Case cases[] = {{1e-10, -6.361340902404057}, {0.01, -2.326347874040841}, {0.02425, -1.972961051311885},
                        {0.3, -0.5244005127080408},  {0.975, 1.959963984540054}, {0.99, 2.3263478740408408},
                        {0.999999999999, 7.0344869100478356}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    // Doubles just below 1 are 1.1e-16 apart. At p = 1 - 1e-12 the normal density is about 7e-12,
    // so one such step moves the quantile by about 1.5e-5. Rounding is magnified in the same way,
    // and the limit there is a thousand times wider, about 7e-11.
    EXPECT_NEAR(normal_quantile(c.p), c.want, 1e-14 * std::fmax(1.0, std::fabs(c.want)) * (c.p > 0.9999 ? 1e3 : 1.0));
  }
  // Stricter than the table row, which allows 1.96e-14 at this point.
  EXPECT_NEAR(normal_quantile(0.975), 1.959963984540054, 1e-14);
  EXPECT_EQ(normal_quantile(0.5), 0.0);
  // The ends of [0, 1] are valid and give infinities; anything outside gives NaN.
  EXPECT_EQ(normal_quantile(0.0), -kInf64);
  EXPECT_EQ(normal_quantile(1.0), kInf64);
  EXPECT_TRUE(std::isnan(normal_quantile(1.5)));
  EXPECT_TRUE(std::isnan(normal_quantile(-0.1)));
  EXPECT_TRUE(std::isnan(normal_quantile(std::nan(""))));
}

TEST(MathFunctions, IncompleteGammaTable) {
  struct Case {
    double a, x, p, q;
  };
  // The last two columns sum to 1, but each is judged relative to its own size, so an error in a
  // small tail cannot hide behind the large one. At a = 15, x = 30 the upper tail 9.2e-4 must be
  // right to about 9e-16.
  const Case cases[] = {{0.5, 0.2, 0.4729107431344619, 0.5270892568655381},
                        {2.5, 1.0, 0.15085496391539036, 0.8491450360846097},
                        {2.5, 6.0, 0.9652122194937581, 0.03478778050624185},
                        {9.0, 9.5, 0.6081765174550605, 0.39182348254493954},
                        {15.0, 12.0, 0.2279754676964555, 0.7720245323035445},
                        {15.0, 30.0, 0.9990793176038514, 0.0009206823961486663},
                        {300.0, 310.0, 0.7224887541718611, 0.2775112458281389},
                        {10000.0, 9900.0, 0.15865119219356466, 0.8413488078064354},
                        {10000.0, 10100.0, 0.8413487504471796, 0.15865124955282037},
                        {20000.0, 20000.0, 0.5009403162337493, 0.49905968376625065}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " " << c.x);
    EXPECT_NEAR(gamma_p(c.a, c.x), c.p, 1e-12 * c.p);
    EXPECT_NEAR(gamma_q(c.a, c.x), c.q, 1e-12 * c.q);
  }
  EXPECT_EQ(gamma_p(3.0, 0.0), 0.0);
  EXPECT_EQ(gamma_q(3.0, 0.0), 1.0);
  EXPECT_EQ(gamma_p(3.0, kInf64), 1.0);
  EXPECT_EQ(gamma_q(3.0, kInf64), 0.0);
  EXPECT_TRUE(std::isnan(gamma_p(0.0, 1.0)));
  EXPECT_TRUE(std::isnan(gamma_q(2.0, std::nan(""))));
  // Far tails of Temme's expansion stay probabilities.
  for (double x : {1.0, 5000.0, 9000.0, 11000.0, 1e6}) {
    const auto [p, q] = gamma_temme(10000.0, x);
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
    EXPECT_GE(q, 0.0);
    EXPECT_LE(q, 1.0);
    // Exact equality is meant: at a = 10000, gamma_p has to return the very value of the
    // expansion, even as far from a as x = 1.
    EXPECT_EQ(gamma_p(10000.0, x), p);
  }
}

TEST(MathFunctions, LogRatioDeviationMatchesDirectFormula) {
  for (double a : {1.0, 10.0, 1e4})
    for (double r : {0.1, 0.5, 0.9, 0.999999, 1.0, 1.5, 2.0, 2.5, 30.0}) {
      const auto [d, phi] = log_ratio_deviation(a, a * r);
      EXPECT_NEAR(d, r - 1.0, 1e-15);
      const double direct = r - 1.0 - std::log(r);
      // The direct formula cancels near r = 1. At 0.999999 the result is about 5e-13, left from
      // terms near 1e-6, so the absolute part of the tolerance carries that case.
      EXPECT_NEAR(phi, direct, 1e-15 + 1e-12 * direct) << a << " " << r;
      // Since ln(r) never exceeds r - 1, the deviation cannot be negative, and rounding must not
      // make it so.
      EXPECT_GE(phi, 0.0);
    }
}

TEST(MathFunctions, NegbinSizeScoreIsTheSizeDerivative) {
  // d/dr [ln G(y + r) - ln G(r) + r ln(r/(mu + r)) + y ln(mu/(mu + r))]
  const auto logp = [](double mu, double r, double y) {
    // The term ln G(y + 1) is left out because it does not depend on r and drops out of the
    // derivative.
    return std::lgamma(y + r) - std::lgamma(r) + r * std::log(r / (mu + r)) + y * std::log(mu / (mu + r));
  };
  for (double mu : {0.3, 4.0, 120.0})
    for (double r : {0.4, 3.0, 50.0})
      for (double y : {0.0, 2.0, 17.0, 300.0}) {
        // The step scales with r, so r - h stays positive. At r = 0.4 and y = 300, lgamma is near
        // 1411 and rounds by about 2e-13, which becomes about 3e-8 after dividing by 2h = 8e-6;
        // the tolerance of 1e-6 leaves room for that.
        const double h = 1e-5 * r;
        const double fd = (logp(mu, r + h, y) - logp(mu, r - h, y)) / (2 * h);
        EXPECT_NEAR(negbin_size_score(mu, r, y), fd, 1e-6 * (1 + std::fabs(fd))) << mu << " " << r << " " << y;
      }
}

}  // namespace
}  // namespace tarnvelde::objective::mathfn
