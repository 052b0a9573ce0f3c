/*
 * Checks the distributional objective, which fits the parameters of a probability distribution per
 * row. Codes 0 to 4 select normal, lognormal, gamma, Poisson and negative binomial; Poisson has
 * one margin per row and the others two. Margins become parameters through a clamped exponential
 * link, except the location of the first two families. Gradients are checked against closed forms
 * and against differences of the log-likelihood. Other tests cover the choice of one gradient
 * column for splits, label domains, intercepts and results under several workers.
 */
#include "objective/distributional/dist.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "objective/distributional/family.hpp"
#include "objective/distributional/loss.hpp"
#include "objective/mathfn.hpp"
#include "rng/rng.hpp"
#include "objective/objective_support.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::objective {
namespace {

using ::tarnvelde::testing::view_of;

using config::DistGradient;
using config::DistSplitDirection;

using ::tarnvelde::testing::kNaN;

// The lookup result is dereferenced without a check, so callers must pass a code from 0 to 4.
DistFamily fam(int code) { return *DistFamily::from_code(static_cast<std::uint8_t>(code)); }

DistObjective make_obj(int code, DistGradient mode = DistGradient::Fisher, std::uint8_t dir = kNoSplitDirection,
                       std::uint64_t seed = 0) {
  return DistObjective(fam(code), mode, dir, seed);
}

std::vector<GradientPair> grads(const DistObjective& o, std::vector<float> margins, std::vector<float> labels,
                                std::optional<std::vector<float>> weights = std::nullopt) {
  // The output starts at -7, so a pair that gradient leaves unwritten shows up as a wrong value
  // instead of a plausible 0.
  std::vector<GradientPair> out(labels.size() * o.n_outputs(), GradientPair{-7.0f, -7.0f});
  std::optional<std::span<const float>> w;
  if (weights) w = std::span<const float>(*weights);
  o.gradient(margins, labels, w, out);
  return out;
}

TEST(ObjectiveDist, NormalGradientModes) {
  // Here mu = 1, ln sigma = 0 and y = 1, so z = 0. The gradient is (mu - y) / sigma^2 = 0 and 1 -
  // z^2 = 1, and the Fisher information is 1 / sigma^2 = 1 and 2.
  const auto fisher = grads(make_obj(0), {1.0f, 0.0f}, {1.0f});
  EXPECT_EQ(fisher, (std::vector<GradientPair>{{0.0f, 1.0f}, {1.0f, 2.0f}}));
  // The natural gradient divides each entry by its information, 1 / 2 = 0.5, which leaves a
  // hessian of 1.
  const auto natural = grads(make_obj(0, DistGradient::Natural), {1.0f, 0.0f}, {1.0f});
  EXPECT_EQ(natural, (std::vector<GradientPair>{{0.0f, 1.0f}, {0.5f, 1.0f}}));
  // Observed curvature: (1/sigma^2, 2 z^2), the second floored at z = 0.
  const auto hessian = grads(make_obj(0, DistGradient::Hessian), {1.0f, 0.0f}, {1.0f});
  EXPECT_EQ(hessian[1].hess, static_cast<float>(dist::kHessianFloor));
  // With z = -2 the unweighted gradients are -2 and 1 - 4 = -3. Weight 3 scales gradient and
  // hessian alike, giving -6, 3 and -9, 6.
  const auto weighted = grads(make_obj(0), {0.0f, 0.0f}, {2.0f}, std::vector<float>{3.0f});
  EXPECT_EQ(weighted, (std::vector<GradientPair>{{-6.0f, 3.0f}, {-9.0f, 6.0f}}));
}

TEST(ObjectiveDist, ZeroWeightRowsAreZeroEvenWithNaNMargins) {
  for (int code = 0; code < 5; ++code) {
    const DistObjective o = make_obj(code);
    const std::size_t k = o.n_outputs();
    std::vector<float> margins(2 * k, kNaN);
    // Row 0 must be skipped and not multiplied by its weight, since 0 * NaN is NaN. Row 1 has
    // weight 1 and shows that NaN margins otherwise reach the gradient.
    const auto out = grads(o, margins, {1.0f, 1.0f}, std::vector<float>{0.0f, 1.0f});
    for (std::size_t j = 0; j < k; ++j) EXPECT_EQ(out[j], (GradientPair{0.0f, 0.0f})) << code;
    EXPECT_TRUE(std::isnan(out[k].grad)) << code;
  }
}

TEST(ObjectiveDist, ExtremeMarginsStayFinite) {
  for (int code = 0; code < 5; ++code)
    for (float m : {-100.0f, 100.0f}) {
      const DistObjective o = make_obj(code);
      // The extreme margin goes last because the last parameter has the exponential link in each
      // family; with two margins the first gets an ordinary value.
      const std::vector<float> margins = o.n_outputs() == 1 ? std::vector<float>{m} : std::vector<float>{0.5f, m};
      std::vector<float> out = margins;
      o.transform(out);
      for (float v : out) EXPECT_TRUE(std::isfinite(v)) << code << " " << m;
      // The link limits its argument to the range -30 to 30. Without that, exp(100) is about
      // 2.7e43, beyond the largest float.
      const float expect = static_cast<float>(std::exp(m > 0 ? 30.0 : -30.0));
      EXPECT_EQ(out.back(), expect);
      // Gamma and negative binomial use the link on their first margin too. Poisson has a single
      // margin and was covered above; the first margin of codes 0 and 1 is a location and is not
      // exponentiated.
      if (code >= 2 && code != 3) {
        std::vector<float> first = {m, 0.0f};
        o.transform(first);
        EXPECT_EQ(first[0], expect);
      }
    }
}

// The negative log-likelihood of one row as a function of its margins.
double nll(DistFamily f, double t0, double t1, double y) {
  // Builds the distribution from raw margins with the same link as the objective, so differences
  // of this function are derivatives by margin and not by parameter. Poisson has no second
  // parameter and gets a 0 in its place.
  const family::Distribution d = [&] {
    switch (f.code()) {
      case DistFamily::Normal:
      case DistFamily::Lognormal: return family::Distribution{f, t0, dist::exp_link(t1)};
      case DistFamily::Poisson: return family::Distribution{f, dist::exp_link(t0), 0.0};
      default: return family::Distribution{f, dist::exp_link(t0), dist::exp_link(t1)};
    }
  }();
  return -family::log_prob(d, y);
}

TEST(ObjectiveDist, GradientsAgreeWithFiniteDifferencesOfTheLikelihood) {
  // A fixed seed makes each run test the same points, so a failure can be repeated.
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int code = 0; code < 5; ++code) {
    const DistFamily f = fam(code);
    // Hessian mode reports the observed curvature at this label, which a second difference can
    // reproduce; the Fisher mode reports an expectation over labels.
    const DistObjective ho = make_obj(code, DistGradient::Hessian);
    const std::size_t k = ho.n_outputs();
    for (int trial = 0; trial < 40; ++trial) {
      const float t0 = static_cast<float>(code <= 1 ? unit(gen) * 4 - 2 : unit(gen) * 5 - 1.5);
      const float t1 = static_cast<float>(unit(gen) * 3 - 1.5);
      double y;
      // Labels stay inside each family's domain: any real number for the normal, positive values
      // for lognormal and gamma, whole counts from 0 to 29 for the rest.
      if (code == 0) y = unit(gen) * 6 - 3;
      else if (code <= 2) y = std::exp(unit(gen) * 4 - 2);
      else y = std::floor(unit(gen) * 30);
      const std::vector<float> margins = k == 1 ? std::vector<float>{t0} : std::vector<float>{t0, t1};
      const auto out = grads(ho, margins, {static_cast<float>(y)});
      const double h = 1e-4;
      // The objective receives the label as a float, so the reference must use the same rounded
      // value; otherwise the two would describe slightly different likelihoods.
      const double yf = static_cast<float>(y);
      // Central difference along margin j with the other margin held fixed; its error shrinks with
      // h^2.
      const auto g = [&](std::size_t j, double a, double b) {
        if (j == 0) return (nll(f, a + h, b, yf) - nll(f, a - h, b, yf)) / (2 * h);
        return (nll(f, a, b + h, yf) - nll(f, a, b - h, yf)) / (2 * h);
      };
      for (std::size_t j = 0; j < k; ++j) {
        SCOPED_TRACE(::testing::Message() << code << " j=" << j << " t=" << t0 << "," << t1 << " y=" << y);
        const double fd = g(j, t0, t1);
        EXPECT_NEAR(out[j].grad, fd, 1e-5 * (1 + std::fabs(fd)));
        // The observed curvature is the derivative of the gradient.
        const double fd2 = j == 0 ? (g(0, t0 + h, t1) - g(0, t0 - h, t1)) / (2 * h)
                                  : (g(1, t0, t1 + h) - g(1, t0, t1 - h)) / (2 * h);
        // The observed curvature can drop below the floor, so the reference is raised to it too.
        // The tolerance is wider than for the gradient because differencing twice loses more
        // digits.
        EXPECT_NEAR(out[j].hess, std::fmax(fd2, dist::kHessianFloor), 2e-4 * (1 + std::fabs(fd2)));
      }
    }
  }
}

TEST(ObjectiveDist, FisherInformationIsTheExpectedCurvature) {
  // Sum of the observed second derivatives weighted by the masses.
  struct Case {
    double mu, r;
  };
  // The cases run from strong overdispersion at r = 0.8 to nearly Poisson at r = 1e8, where
  // formulas that subtract close values lose digits.
  for (const Case c : {Case{3.0, 0.8}, Case{40.0, 5.0}, Case{700.0, 2000.0}, Case{5e6, 1e8}}) {
    SCOPED_TRACE(::testing::Message() << c.mu << " " << c.r);
    const family::Distribution d{fam(4), c.mu, c.r};
    const auto [i0, i1] = dist::fisher_information(fam(4), c.mu, c.r);
    // The variance is mu + mu^2 / r, 14.25 for the first case. Summing from 40 deviations below
    // the mean to 60 above covers the mass without walking through 5 million counts in the last
    // case.
    const double sd = std::sqrt(c.mu * c.mu / c.r + c.mu);
    const double lo = std::fmax(0.0, std::floor(c.mu - 40 * sd));
    const double hi = c.mu + 60 * sd + 200;
    long double e0 = 0, e1 = 0;
    for (double y = lo; y <= hi; ++y) {
      const double p = std::exp(family::log_prob(d, y));
      // A mass that underflows to 0 adds nothing, so its curvature need not be computed.
      if (p == 0) continue;
      const double s = mathfn::negbin_size_score(c.mu, c.r, y);
      const double rm = c.r + c.mu;
      // Averaged over y, whose mean is mu, this becomes r mu / (r + mu), about 0.63 for the first
      // case.
      e0 += p * (c.r * c.mu * (c.r + y) / (rm * rm));
      // The margin is ln r, so its second derivative is r f' + r^2 f''. That is why the score s
      // appears next to the second-order terms.
      e1 += p * (-c.r * s - c.r * c.r * ((c.mu - y) * (c.mu - y) / (rm * rm * (c.r + y)) +
                                          mathfn::trigamma_minus_inv(c.r + y) - mathfn::trigamma_minus_inv(c.r)));
    }
    EXPECT_NEAR(i0, static_cast<double>(e0), 1e-7 * i0);  // the summed reference loses digits at large counts
    EXPECT_NEAR(i1, static_cast<double>(e1), 1e-5 * std::fabs(i1));
  }
  const auto [g0, g1] = dist::fisher_information(fam(2), 1.0, 4.0);
  EXPECT_EQ(g0, 4.0);
  // The shape entry for gamma is a^2 trigamma(a) - a, about 0.541 at a = 4.
  EXPECT_NEAR(g1, 16.0 * mathfn::trigamma(4.0) - 4.0, 1e-12);
}

TEST(ObjectiveDist, SplitGradientDirections) {
  std::vector<GradientPair> pairs;
  // Six pairs form 3 rows of 2 outputs, and each gradient equals its index, so a value reveals the
  // row and column it was taken from.
  for (int i = 0; i < 6; ++i) pairs.push_back(GradientPair{static_cast<float>(i), 1.0f});
  // Direction 1 alternates columns: an even round takes column 0 with gradients 0, 2, 4, and an
  // odd one column 1 with 1, 3, 5.
  const DistObjective cyclic = make_obj(0, DistGradient::Fisher, 1);
  for (std::uint64_t round : {0u, 1u, 2u, 7u}) {
    const auto s = cyclic.split_gradient(round, pairs);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->n_columns, 1u);
    ASSERT_EQ(s->pairs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s->pairs[i].grad, static_cast<float>(2 * i + round % 2));
  }
  const std::uint64_t seed = 12345;
  const DistObjective random = make_obj(1, DistGradient::Fisher, 0, seed);
  int ones = 0;
  for (std::uint64_t round = 0; round < 64; ++round) {
    // Direction 0 takes the column from the low bit of a hash of seed and round. It keeps no
    // generator state, so a round picks the same column whenever it is asked.
    const std::uint64_t b = rng::splitmix64(seed ^ rng::splitmix64(round)) & 1u;
    ones += static_cast<int>(b);
    const auto s = random.split_gradient(round, pairs);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->pairs[0].grad, static_cast<float>(b));
  }
  // Both columns must turn up in the 64 rounds; a choice stuck on one would still look valid in
  // any single round.
  EXPECT_GT(ones, 0);
  EXPECT_LT(ones, 64);
  // No column is selected for direction 2, for an objective without a direction, or for Poisson,
  // which has just one output to choose from.
  EXPECT_FALSE(make_obj(0, DistGradient::Fisher, 2).split_gradient(0, pairs).has_value());
  EXPECT_FALSE(make_obj(0).split_gradient(0, pairs).has_value());
  EXPECT_FALSE(make_obj(3, DistGradient::Fisher, 1).split_gradient(0, pairs).has_value());
}

TEST(ObjectiveDist, FactoryResolvesDirectionAndSeed) {
  const ObjectiveSpec unset = ObjectiveSpec::distributional(fam(2), DistGradient::Hessian, std::nullopt);
  // With no direction requested and the flag true, the direction becomes 0, the seeded choice, and
  // the seed is kept. The cast yields null for another objective type, so it is asserted before
  // use.
  const auto with_trees = std::dynamic_pointer_cast<const DistObjective>(make_distributional(unset, true, 99));
  ASSERT_TRUE(with_trees);
  EXPECT_EQ(with_trees->split_direction(), 0);
  EXPECT_EQ(with_trees->seed(), 99u);
  EXPECT_EQ(with_trees->gradient_mode(), DistGradient::Hessian);
  EXPECT_EQ(with_trees->name(), "dist:gamma");
  const ObjectiveSpec cyclic = ObjectiveSpec::distributional(fam(4), DistGradient::Fisher, DistSplitDirection::Cyclic);
  // With the flag false the requested cyclic direction is dropped and the seed is reset to 0.
  const auto without = std::dynamic_pointer_cast<const DistObjective>(make_distributional(cyclic, false, 99));
  EXPECT_EQ(without->split_direction(), kNoSplitDirection);
  EXPECT_EQ(without->seed(), 0u);
  EXPECT_EQ(without->name(), "dist:negbinomial");
}

TEST(ObjectiveDist, BaseScoreAndLabelChecks) {
  const DistObjective poisson = make_obj(3);
  EXPECT_EQ(poisson.n_outputs(), 1u);
  EXPECT_TRUE(poisson.check_base_score(0.5).has_value());
  const Error outside = Error::invalid_parameter("base_score", "is outside the objective's valid output domain");
  // A scalar can set Poisson's single rate, but the rate must be above 0, so 0 fails along with
  // negative values and NaN.
  for (double b : {0.0, -1.0, std::nan("")}) EXPECT_EQ(poisson.check_base_score(b).error(), outside);
  EXPECT_EQ(make_obj(0).check_base_score(0.5).error(),
            Error::invalid_parameter("base_score",
                                     "a scalar cannot set the several parameters of a `dist:*` objective; supply "
                                     "per-row `base_margin` instead"));

  const Error bad = Error::invalid_data("labels", "outside the objective's valid domain");
  struct Case {
    int code;
    float label;
    bool ok;
  };
  // Lognormal and gamma need labels above 0, while counts may be 0. The last case shows that a NaN
  // label passes this check.
  const Case cases[] = {{0, -5.0f, true}, {1, 0.0f, false}, {2, -1.0f, false}, {2, 0.5f, true},
                        {3, 0.0f, true},  {3, -1.0f, false}, {4, -0.5f, false}, {1, kNaN, true}};
  for (const Case& c : cases) {
    // The first label is valid for each family, so the second decides the outcome.
    const std::vector<float> labels = {1.0f, c.label};
    InfoView view;
    view.labels = std::span<const float>(labels);
    view.n_rows = 2;
    const Status s = make_obj(c.code).check_labels(view);
    EXPECT_EQ(s.has_value(), c.ok) << c.code << " " << c.label;
    if (!s) {
      EXPECT_EQ(s.error(), bad);
    }
  }
  EXPECT_TRUE(make_obj(2).check_labels(InfoView{}).has_value());
  EXPECT_EQ(make_obj(4).default_metric(), metric::MetricKind::distributional(metric::MetricId::Nll, fam(4)));
}

TEST(ObjectiveDist, LinksAndInverseLinks) {
  std::vector<float> v = {0.5f, 1.0f, -2.0f, 0.0f, 9.0f};
  make_obj(0).transform(v);
  // Row by row, the location is kept and the scale exponentiated: 1 becomes e and 0 becomes 1. The
  // fifth value is half a row and stays 9.
  EXPECT_EQ(v, (std::vector<float>{0.5f, static_cast<float>(std::exp(1.0)), -2.0f, 1.0f, 9.0f}));
  std::vector<float> g = {0.5f, 2.0f, 0.0f, -3.0f};
  make_obj(2).base_score_to_margin(g);
  EXPECT_EQ(g[0], std::log(0.5f));
  EXPECT_EQ(g[1], std::log(2.0f));
  // Values of 0 or less have no valid margin and become NaN; a bare logarithm would turn 0 into
  // minus infinity.
  EXPECT_TRUE(std::isnan(g[2]));
  EXPECT_TRUE(std::isnan(g[3]));
}

TEST(ObjectiveDist, InitialMargins) {
  const std::vector<float> y = {1.0f, 2.0f, 3.0f, 4.0f};
  const auto normal = make_obj(0).initial_margins(view_of(y));
  ASSERT_EQ(normal.size(), 2u);
  EXPECT_EQ(normal[0], 2.5f);
  // The variance divides by the count, not the count minus one: 5 / 4 = 1.25.
  EXPECT_EQ(normal[1], static_cast<float>(std::log(std::sqrt(1.25))));
  const std::vector<float> w = {0.0f, 0.0f, 1.0f, 3.0f};
  // The weighted mean is (3 * 1 + 4 * 3) / 4 = 3.75.
  EXPECT_EQ(make_obj(3).initial_margins(view_of(y, &w)), (std::vector<float>{static_cast<float>(std::log(3.75))}));
  const std::vector<float> zero_w = {0.0f, 0.0f, 0.0f, 0.0f};
  // Zero total weight and missing labels both leave nothing to estimate, so the margins fall back
  // to 0.
  EXPECT_EQ(make_obj(2).initial_margins(view_of(y, &zero_w)), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(make_obj(4).initial_margins(InfoView{}), (std::vector<float>{0.0f, 0.0f}));

  const std::vector<float> single = {2.0f};
  // A single label has no spread, so the likelihood keeps rising with the shape, and its margin
  // stops at the link limit of 30.
  EXPECT_EQ(make_obj(2).initial_margins(view_of(single)), (std::vector<float>{std::log(2.0f), 30.0f}));
  const std::vector<float> zeros = {0.0f, 0.0f, 0.0f};
  // The mean is 0 and its logarithm minus infinity, so the margin is held at -30.
  EXPECT_EQ(make_obj(4).initial_margins(view_of(zeros))[0], -30.0f);

  // Gamma shape: the maximum-likelihood root of ln a - psi(a) = ln mean - mean ln.
  const std::vector<float> gy = {0.5f, 1.0f, 2.0f, 4.0f, 3.0f};
  const auto gm = make_obj(2).initial_margins(view_of(gy));
  double m = 0, ml = 0;
  for (float v : gy) m += v / 5.0, ml += std::log(static_cast<double>(v)) / 5.0;
  const double a = std::exp(static_cast<double>(gm[1]));
  // The mean is 2.1, and both sides come to about 0.742 - 0.497 = 0.245.
  EXPECT_NEAR(-mathfn::digamma_minus_log(a), std::log(m) - ml, 1e-6);
  // Negative binomial size: the weighted score vanishes at the root.
  const std::vector<float> ny = {0.0f, 3.0f, 10.0f, 1.0f, 25.0f, 2.0f};
  // The labels have mean 6.83 and variance about 76; a variance above the mean is what gives the
  // size a finite root.
  const auto nm = make_obj(4).initial_margins(view_of(ny));
  const double mean = std::exp(static_cast<double>(nm[0]));
  const double r = std::exp(static_cast<double>(nm[1]));
  double score = 0;
  for (float v : ny) score += mathfn::negbin_size_score(mean, r, v);
  EXPECT_NEAR(score, 0.0, 1e-5);
}

TEST(ObjectiveDist, ParallelChunksMatchSerial) {
  // Enough rows for more than one chunk. Every fifth weight is 0, so skipped rows occur
  // throughout, and the labels are whole counts as the negative binomial needs.
  const std::size_t n = 20000;
  std::vector<float> margins(2 * n), labels(n), weights(n);
  for (std::size_t i = 0; i < n; ++i) {
    margins[2 * i] = static_cast<float>(std::sin(i * 0.1));
    margins[2 * i + 1] = static_cast<float>(std::cos(i * 0.07));
    labels[i] = static_cast<float>(i % 13);
    weights[i] = static_cast<float>(i % 5) * 0.5f;
  }
  const DistObjective o = make_obj(4, DistGradient::Natural);
  testing::expect_same_at_1_and_8([&] {
    std::vector<GradientPair> out(2 * n);
    o.gradient(margins, labels, std::span<const float>(weights), out);
    return out;
  });
}

}  // namespace
}  // namespace tarnvelde::objective
