#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "metric/curve.hpp"
#include "metric/families.hpp"
#include "metric/metric.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::metric::curve_test {
namespace {

using ::tarnvelde::testing::kNaN;
using ::tarnvelde::testing::kInf;

using Floats = std::vector<float>;

MetricPtr auc() { return make_curve_metric(MetricKind::plain(MetricId::Auc)); }
MetricPtr aucpr() { return make_curve_metric(MetricKind::plain(MetricId::Aucpr)); }

Weights weights_of(const std::optional<Floats>& w) {
  if (!w) return std::nullopt;
  return std::span<const float>(*w);
}

// A view borrowing `labels` and `weights` (either may be null).
InfoView view_of(const Floats* labels, std::size_t n_targets, std::size_t n_rows, const Floats* weights = nullptr) {
  InfoView v;
  if (labels) v.labels = std::span<const float>(*labels);
  v.n_targets = n_targets;
  v.n_rows = n_rows;
  if (weights) v.weights = std::span<const float>(*weights);
  return v;
}

TEST(CurveMetric, RocAucCases) {
  struct Case {
    const char* what;
    Floats predictions;
    Floats labels;
    double want;
  };
  const std::vector<Case> cases{
      {"worked example", {0.1f, 0.4f, 0.35f, 0.8f}, {0, 0, 1, 1}, 0.75},
      {"every prediction equal", {0.3f, 0.3f, 0.3f, 0.3f}, {1, 0, 1, 0}, 0.5},
      {"positives strictly above", {0.9f, 0.1f, 0.8f, 0.2f}, {1, 0, 1, 0}, 1.0},
      {"order reversed", {0.1f, 0.9f, 0.2f, 0.8f}, {1, 0, 1, 0}, 0.0},
      // Sorted 0.2, 0.5, 0.5, 0.9: the tie takes the mean rank 2.5.
      {"tied pair", {0.5f, 0.5f, 0.2f, 0.9f}, {1, 0, 0, 1}, 0.875},
      {"-0 and +0 tie", {-0.0f, 0.0f}, {1, 0}, 0.5},
      {"NaNs never tie", {kNaN, kNaN}, {1, 0}, 0.0},
      {"negative NaN sorts first", {-kNaN, -kInf}, {0, 1}, 1.0},
      {"positive NaN sorts last", {kNaN, kInf}, {1, 0}, 1.0},
      {"0.5 and NaN labels are negative", {0.1f, 0.9f, 0.5f}, {0.5f, 1.0f, kNaN}, 1.0},
      {"all positive", {0.1f, 0.2f}, {1, 1}, 0.5},
      {"all negative", {0.1f, 0.2f}, {0, 0}, 0.5},
      {"no elements", {}, {}, 0.5},
  };
  const MetricPtr m = auc();
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(m->evaluate(c.predictions, c.labels, std::nullopt), c.want) << c.what;
  }
}

// The auc of every positive-negative pair: 1 when the positive sorts above,
// 1/2 on a tie (ordinary equality, so -0 and +0 tie and NaNs never do;
// otherwise the total order). Exact, so it equals the rank form bit for bit.
double pairwise_auc(const Floats& p, const Floats& y) {
  auto key = [](float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
  };
  double wins = 0.0;
  double pos = 0.0;
  double neg = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) (y[i] > 0.5f ? pos : neg) += 1.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!(y[i] > 0.5f)) continue;
    for (std::size_t j = 0; j < p.size(); ++j) {
      if (y[j] > 0.5f) continue;
      if (p[i] == p[j]) {
        wins += 0.5;
      } else if (key(p[i]) > key(p[j])) {
        wins += 1.0;
      }
    }
  }
  return pos == 0.0 || neg == 0.0 ? 0.5 : wins / (pos * neg);
}

// Contiguous inputs take the vector first pass (eight at a time, then a
// tail) where the processor has AVX2; each shape of prediction picks one
// of the sorts: packed words (all one sign, no NaN) or (key, position) pairs.
TEST(CurveMetric, RocAucMatchesThePairCountOnEveryShape) {
  struct Case {
    const char* what;
    std::size_t n;
    int shape;  // 0 probabilities, 1 all negative, 2 mixed signs and zeros, 3 probabilities and a NaN
  };
  const Case cases[] = {{"probabilities, one register", 8, 0},  {"probabilities with ties", 1003, 0},
                        {"all negative", 1003, 1},              {"mixed signs, signed zeros", 1003, 2},
                        {"a NaN among probabilities", 1003, 3}, {"short tail only", 5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Floats p(c.n);
    Floats y(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      const std::size_t u = (i * 7919 + 13) % 211;
      y[i] = (i * 31 + u) % 5 < 2 ? 1.0f : 0.0f;
      switch (c.shape) {
        case 0: p[i] = static_cast<float>(u) / 211.0f; break;
        case 1: p[i] = -1.0f - static_cast<float>(u) / 64.0f; break;
        case 2: p[i] = u % 9 == 0 ? (u % 2 ? -0.0f : 0.0f) : static_cast<float>(u) / 32.0f - 3.0f; break;
        default: p[i] = i == c.n / 2 ? kNaN : static_cast<float>(u) / 211.0f; break;
      }
    }
    EXPECT_EQ(auc()->evaluate(p, y, std::nullopt), pairwise_auc(p, y));
  }
}

TEST(CurveMetric, PrAucCases) {
  struct Case {
    const char* what;
    Floats predictions;
    Floats labels;
    std::optional<Floats> weights;
    double want;
  };
  const std::vector<Case> cases{
      {"positives strictly first", {0.9f, 0.8f, 0.3f, 0.1f}, {1, 1, 0, 0}, std::nullopt, 1.0},
      // Points (0.5, 1), (0.5, 1/2), (1, 2/3), (1, 1/2): only recall steps add area.
      {"alternating", {0.9f, 0.8f, 0.7f, 0.6f}, {1, 0, 1, 0}, std::nullopt, 0.5 + (2.0 / 3.0 + 0.5) * 0.5 * 0.5},
      // The first group holds a positive and a negative: it starts at its own precision.
      {"tied first group", {0.5f, 0.5f, 0.1f}, {1, 0, 1}, std::nullopt, 0.25 + (2.0 / 3.0 + 0.5) * 0.5 * 0.5},
      {"weighted", {0.9f, 0.8f, 0.7f}, {1, 0, 1}, Floats{1, 1, 3}, 0.25 + (0.8 + 0.5) * 0.75 * 0.5},
      {"all positive", {0.1f, 0.2f}, {1, 1}, std::nullopt, 0.0},
      {"all negative", {0.1f, 0.2f}, {0, 0}, std::nullopt, 0.0},
      {"positive weight zero", {0.1f, 0.2f}, {1, 0}, Floats{0, 1}, 0.0},
      {"no elements", {}, {}, std::nullopt, 0.0},
  };
  const MetricPtr m = aucpr();
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(m->evaluate(c.predictions, c.labels, weights_of(c.weights)), c.want) << c.what;
  }
}

TEST(CurveMetric, AucIgnoresWeightsButChecksTheirLength) {
  const Floats p{0.9f, 0.8f, 0.7f};
  const Floats y{1, 0, 1};
  const Floats w{1, 1, 3};
  const Floats short_w{1, 1};
  EXPECT_DOUBLE_EQ(auc()->evaluate(p, y, std::span<const float>(w)), auc()->evaluate(p, y, std::nullopt));
  EXPECT_TRUE(std::isnan(auc()->evaluate(p, y, std::span<const float>(short_w))));
  EXPECT_TRUE(std::isnan(aucpr()->evaluate(p, y, std::span<const float>(short_w))));
  // aucpr does read them.
  EXPECT_NE(aucpr()->evaluate(p, y, std::span<const float>(w)), aucpr()->evaluate(p, y, std::nullopt));
}

TEST(CurveMetric, MismatchedLengthsGiveNan) {
  const Floats p{0.1f, 0.2f, 0.3f};
  const Floats y{0, 1};
  for (const MetricPtr& m : {auc(), aucpr()}) {
    EXPECT_TRUE(std::isnan(m->evaluate(p, y, std::nullopt))) << m->name();
    EXPECT_TRUE(std::isnan(m->evaluate_grouped(p, y, std::nullopt, std::nullopt))) << m->name();
  }
}

TEST(CurveMetric, ColumnViewCount) {
  const Floats v(5, 0.0f);
  EXPECT_EQ((ColumnView{v, 0, 1}.count()), 5u);
  EXPECT_EQ((ColumnView{v, 1, 2}.count()), 2u);
  EXPECT_EQ((ColumnView{v, 0, 2}.count()), 3u);
  EXPECT_EQ((ColumnView{v, 4, 3}.count()), 1u);
  EXPECT_EQ((ColumnView{v, 5, 1}.count()), 0u);
}

TEST(CurveMetric, InfoWithOneColumnUsesTheRowWeights) {
  const Floats p{0.9f, 0.8f, 0.7f};
  const Floats y{1, 0, 1};
  const Floats w{1, 1, 3};
  const InfoView v = view_of(&y, 1, 3, &w);
  EXPECT_DOUBLE_EQ(aucpr()->evaluate_info(p, v), aucpr()->evaluate(p, y, std::span<const float>(w)));
  EXPECT_DOUBLE_EQ(auc()->evaluate_info(p, v), 0.5);  // positives at ranks 3 and 1 of 3
  const Floats w2{1, 1};
  EXPECT_TRUE(std::isnan(auc()->evaluate_info(p, view_of(&y, 1, 3, &w2))));
  EXPECT_TRUE(std::isnan(auc()->evaluate_info(Floats{0.1f, 0.2f}, v)));
}

TEST(CurveMetric, InfoWithoutLabels) {
  const InfoView empty = view_of(nullptr, 1, 0);
  EXPECT_DOUBLE_EQ(auc()->evaluate_info({}, empty), 0.5);
  EXPECT_DOUBLE_EQ(aucpr()->evaluate_info({}, empty), 0.0);
  EXPECT_TRUE(std::isnan(auc()->evaluate_info(Floats{0.5f}, view_of(nullptr, 1, 1))));
}

TEST(CurveMetric, InfoAveragesTheLabelColumns) {
  // Column 0 is the worked example (0.75), column 1 is ranked perfectly (1).
  const Floats p{0.1f, 0.1f, 0.4f, 0.2f, 0.35f, 0.8f, 0.8f, 0.9f};
  const Floats y{0, 0, 0, 0, 1, 1, 1, 1};
  const InfoView v = view_of(&y, 2, 4);
  EXPECT_DOUBLE_EQ(auc()->evaluate_info(p, v), (0.75 + 1.0) / 2.0);
  EXPECT_EQ(auc()->expected_columns(v), std::optional<std::size_t>(2));

  // A column with another count, or weights that do not give one per row, is
  // NaN and makes the mean NaN.
  const Floats p7(p.begin(), p.end() - 1);
  EXPECT_TRUE(std::isnan(auc()->evaluate_info(p7, v)));
  const Floats w3{1, 1, 1};
  EXPECT_TRUE(std::isnan(aucpr()->evaluate_info(p, view_of(&y, 2, 4, &w3))));
  const Floats w4{1, 1, 1, 1};
  EXPECT_DOUBLE_EQ(aucpr()->evaluate_info(p, view_of(&y, 2, 4, &w4)),
                   (aucpr()->evaluate(Floats{0.1f, 0.4f, 0.35f, 0.8f}, Floats{0, 0, 1, 1}, std::nullopt) + 1.0) / 2.0);
}

TEST(CurveMetric, Operations) {
  EXPECT_EQ(auc()->name(), "auc");
  EXPECT_EQ(aucpr()->name(), "aucpr");
  for (const MetricPtr& m : {auc(), aucpr()}) {
    EXPECT_TRUE(m->higher_is_better());
    EXPECT_TRUE(m->supports_multi_target());
    EXPECT_EQ(m->expected_columns(view_of(nullptr, 3, 4)), std::optional<std::size_t>(1));
    EXPECT_TRUE(m->check_labels(view_of(nullptr, 1, 0)));
    const Floats none;
    for (const InfoView& v : {view_of(nullptr, 1, 2), view_of(&none, 1, 2)}) {
      const Status s = m->check_labels(v);
      ASSERT_FALSE(s) << m->name();
      const auto* e = s.error().get_if<Error::InvalidData>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->what, "labels");
      EXPECT_FALSE(e->dataset.has_value());
      EXPECT_EQ(e->detail, "missing; metric `" + std::string(m->name()) + "` needs labels");
    }
  }
}

TEST(CurveMetric, LargeInputsScoreTheSameAtAnyWorkerCount) {
  // 40,000 elements with many ties, signed zeros and a NaN, so runs and ties
  // cross the parallel sort's run boundaries.
  const std::size_t n = 40000;
  Floats p(n);
  Floats y(n);
  Floats w(n);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = static_cast<float>((i * 7919) % 97) / 8.0f - 6.0f;
    y[i] = ((i * 31) % 7) < 3 ? 1.0f : 0.0f;
    w[i] = static_cast<float>(1 + i % 5);
  }
  p[10] = kNaN;
  p[20000] = -0.0f;
  p[30000] = 0.0f;
  const auto scores = testing::expect_same_at_1_and_8([&] {
    return std::vector<double>{auc()->evaluate(p, y, std::nullopt),
                               aucpr()->evaluate(p, y, std::span<const float>(w))};
  });
  EXPECT_GT(scores[0], 0.0);
  EXPECT_LT(scores[0], 1.0);
}

}  // namespace
}  // namespace tarnvelde::metric::curve_test
