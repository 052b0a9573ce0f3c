/*
 * Checks the metrics that score a predicted distribution against a label, nll and crps, for
 * several distribution families. The family sets how many parameters each label needs, and
 * predictions hold these parameters label after label in one flat array. That count drives the
 * length check, where a misfit gives NaN, and the column count a metric reports. Scores are
 * weighted means, and evaluate_info reaches the same computation after spreading row weights over
 * the label columns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "metric/families.hpp"
#include "metric/metric.hpp"
#include "objective/distributional/family.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::metric {
namespace {

using objective::DistFamily;

using ::tarnvelde::testing::kNaN;
using ::tarnvelde::testing::kInf64;

using Floats = std::vector<float>;

// The family is fixed when the metric is built and does not show in its name, so the same
// predictions can be valid for one metric called nll and too short for another.
MetricPtr nll(DistFamily f) { return make_distributional_metric(MetricKind::distributional(MetricId::Nll, f)); }
MetricPtr crps(DistFamily f) { return make_distributional_metric(MetricKind::distributional(MetricId::Crps, f)); }

// ½ ln 2π: nll of N(0, 1) at 0. libm may differ in the last place.
constexpr double kHalfLn2Pi = 0.9189385332046728;

TEST(DistributionalMetric, NormalAtTheMean) {
  EXPECT_NEAR(nll(DistFamily::Normal)->evaluate(Floats{0.0f, 1.0f}, Floats{0.0f}, std::nullopt), kHalfLn2Pi, 1e-12);
  // 2 φ(0) - 1/√π
  EXPECT_NEAR(crps(DistFamily::Normal)->evaluate(Floats{0.0f, 1.0f}, Floats{0.0f}, std::nullopt),
              0.7978845608028654 - 0.5641895835477563, 1e-12);
}

// Poisson needs one value per label and the other families listed need two, so 6 predictions for 3
// labels fit Normal and Gamma but not Poisson. Five values for Negbinomial are more than one per
// label and still one short of two.
TEST(DistributionalMetric, LengthsMustFitTheFamily) {
  struct Case {
    DistFamily family;
    std::size_t n_predictions;
    std::size_t n_labels;
    std::optional<std::size_t> n_weights;
    bool ok;
  };
  const std::vector<Case> cases{
      {DistFamily::Poisson, 3, 3, std::nullopt, true},
      {DistFamily::Poisson, 6, 3, std::nullopt, false},
      {DistFamily::Normal, 6, 3, std::nullopt, true},
      {DistFamily::Normal, 3, 3, std::nullopt, false},
      {DistFamily::Negbinomial, 5, 3, std::nullopt, false},
      {DistFamily::Gamma, 6, 3, 3, true},
      {DistFamily::Gamma, 6, 3, 2, false},
      {DistFamily::Normal, 0, 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Predictions of 2 and labels of 1 give a score that is not NaN in every fitting case, so a
    // NaN can only come from the length check.
    const Floats p(c.n_predictions, 2.0f);
    const Floats y(c.n_labels, 1.0f);
    const Floats w(c.n_weights.value_or(0), 1.0f);
    Weights wv;
    // The weights stay unset unless the case asks for them. Assigning the empty vector would pass
    // zero weights for three labels and fail the check.
    if (c.n_weights) wv = std::span<const float>(w);
    for (const MetricPtr& m : {nll(c.family), crps(c.family)}) {
      const double got = m->evaluate(p, y, wv);
      // Both results are tested: a fitting case must not give NaN, and a misfit must. The family
      // code is printed because the metric name leaves it out.
      EXPECT_EQ(std::isnan(got), !c.ok) << m->name() << " family " << static_cast<int>(c.family.code()) << " with "
                                       << c.n_predictions << " predictions for " << c.n_labels << " labels";
    }
  }
}

// A row of weight 0 must be skipped, not multiplied: 0 times a NaN or infinite term is NaN and
// would spoil the sum. With weights (3, 1) the mean is ½ ln 2π + (3*0 + 1*0.5) / 4, which is the
// 0.125 below. A label outside the support that does carry weight makes the whole score infinite,
// and a total weight of 0 gives 0.
TEST(DistributionalMetric, WeightsAndLabelsOutsideTheSupport) {
  struct Case {
    const char* what;
    DistFamily family;
    Floats predictions;
    Floats labels;
    std::optional<Floats> weights;
    double want;
  };
  // Rows of N(0, 1) at 0 and at 1 score ½ ln 2π and ½ ln 2π + ½.
  const std::vector<Case> cases{
      {"weights (1, 0, 1)", DistFamily::Normal, {0, 1, 5, 1, 0, 1}, {0, kNaN, 1}, Floats{1, 0, 1}, kHalfLn2Pi + 0.25},
      {"weights (3, 1)", DistFamily::Normal, {0, 1, 0, 1}, {0, 1}, Floats{3, 1}, kHalfLn2Pi + 0.125},
      {"all weights 0", DistFamily::Normal, {0, 1, 0, 1}, {0, 1}, Floats{0, 0}, 0.0},
      {"no rows", DistFamily::Poisson, {}, {}, std::nullopt, 0.0},
      {"lognormal label 0", DistFamily::Lognormal, {0, 1}, {0}, std::nullopt, kInf64},
      {"gamma label 0", DistFamily::Gamma, {1, 1}, {0}, std::nullopt, kInf64},
      {"poisson label -1", DistFamily::Poisson, {1}, {-1}, std::nullopt, kInf64},
      {"gamma label 0 of weight 0", DistFamily::Gamma, {1, 1, 1, 2}, {0, 1}, Floats{0, 1},
       -objective::family::log_prob({DistFamily::Gamma, 1.0, 2.0}, 1.0)},
  };
  for (const auto& c : cases) {
    Weights w;
    if (c.weights) w = std::span<const float>(*c.weights);
    const double got = nll(c.family)->evaluate(c.predictions, c.labels, w);
    // The difference of two infinities is NaN, so an infinite score is compared for equality and
    // not by distance.
    if (std::isinf(c.want)) {
      EXPECT_EQ(got, c.want) << c.what;
    } else {
      EXPECT_NEAR(got, c.want, 1e-12) << c.what;
    }
  }
}

TEST(DistributionalMetric, PoissonPassesOneParameter) {
  // log P(Y = 2 | mean 3) = 2 ln 3 - 3 - ln 2
  const double want = -(2.0 * std::log(3.0) - 3.0 - std::log(2.0));
  EXPECT_NEAR(nll(DistFamily::Poisson)->evaluate(Floats{3.0f}, Floats{2.0f}, std::nullopt), want, 1e-12);
}

TEST(DistributionalMetric, EvaluateInfo) {
  const Floats p{0, 1, 0, 1};
  const Floats y{0, 1};
  const Floats w{3, 1};
  InfoView v;
  v.labels = std::span<const float>(y);
  v.n_rows = 2;
  v.weights = std::span<const float>(w);
  // The same rows as the (3, 1) weight case above, now reached through a view.
  EXPECT_NEAR(nll(DistFamily::Normal)->evaluate_info(p, v), kHalfLn2Pi + 0.125, 1e-12);

  // A view whose weights do not give one per row fails its length check.
  const Floats w1{1};
  v.weights = std::span<const float>(w1);
  EXPECT_TRUE(std::isnan(nll(DistFamily::Normal)->evaluate_info(p, v)));

  // Two label columns: the row weights are repeated per label, and the
  // predictions hold one distribution per label.
  const Floats y2{0, 1, 1, 0};
  const Floats p2{0, 1, 0, 1, 0, 1, 0, 1};
  const Floats w2{3, 1};
  InfoView v2;
  v2.labels = std::span<const float>(y2);
  v2.n_targets = 2;
  v2.n_rows = 2;
  v2.weights = std::span<const float>(w2);
  EXPECT_NEAR(nll(DistFamily::Normal)->evaluate_info(p2, v2), (3.0 * (2 * kHalfLn2Pi + 0.5) + (2 * kHalfLn2Pi + 0.5)) / 8.0,
              1e-12);

  // Without labels nothing is scored.
  EXPECT_EQ(nll(DistFamily::Poisson)->evaluate_info({}, InfoView{}), 0.0);
}

TEST(DistributionalMetric, Operations) {
  EXPECT_EQ(nll(DistFamily::Gamma)->name(), "nll");
  EXPECT_EQ(crps(DistFamily::Gamma)->name(), "crps");
  for (const DistFamily f : {DistFamily::Normal, DistFamily::Lognormal, DistFamily::Gamma, DistFamily::Poisson,
                             DistFamily::Negbinomial}) {
    for (const MetricPtr& m : {nll(f), crps(f)}) {
      EXPECT_FALSE(m->higher_is_better());
      EXPECT_FALSE(m->supports_multi_target());
      // The column count is the number of parameters of the family, the same numbers the length
      // check uses.
      EXPECT_EQ(m->expected_columns(InfoView{}), std::optional<std::size_t>(f == DistFamily::Poisson ? 1 : 2));
      InfoView unlabelled;
      unlabelled.n_rows = 1;
      const Status s = m->check_labels(unlabelled);
      ASSERT_FALSE(s);
      const auto* e = s.error().get_if<Error::InvalidData>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->what, "labels");
      EXPECT_EQ(e->detail, "missing; metric `" + std::string(m->name()) + "` needs labels");
      // A default view has no rows, so absent labels are accepted.
      EXPECT_TRUE(m->check_labels(InfoView{}));
    }
  }
}

TEST(DistributionalMetric, ScoresDoNotDependOnTheWorkerCount) {
  const std::size_t n = 20000;
  Floats normal(2 * n);
  Floats counts(n);
  Floats y(n);
  Floats w(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Both parameters stay above 0, because this one array also serves as the Gamma parameters
    // below.
    normal[2 * i] = 0.25f + static_cast<float>(i % 17) * 0.5f;
    normal[2 * i + 1] = 0.5f + static_cast<float>(i % 5);
    counts[i] = 0.5f + static_cast<float>(i % 9);
    y[i] = static_cast<float>((i * 7) % 13);
    // Every fourth weight is 0, so skipped rows are spread over the whole input and fall into the
    // share of each worker.
    w[i] = static_cast<float>(i % 4);
  }
  const std::span<const float> wv(w);
  // The returned scores are not used; the comparison between the worker counts is the whole test.
  testing::expect_same_at_1_and_8([&] {
    return std::vector<double>{
        nll(DistFamily::Normal)->evaluate(normal, y, wv),
        crps(DistFamily::Normal)->evaluate(normal, y, std::nullopt),
        nll(DistFamily::Poisson)->evaluate(counts, y, wv),
        crps(DistFamily::Gamma)->evaluate(normal, y, wv),
    };
  });
}

}  // namespace
}  // namespace tarnvelde::metric
