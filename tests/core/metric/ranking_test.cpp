/*
 * Checks the ranking metrics ndcg, map and pre against scores worked out by hand. Tables of cases
 * go through expect_cases and run, which build a metric and call its grouped evaluation; separate
 * tests cover the plain and view-based entry points, names, label checks and the default cutoff of
 * pre. Rows are ordered by descending prediction inside each group, with ties kept in row order,
 * and group scores are averaged by group weight. The last test compares scores across worker
 * counts on inputs large enough to be split.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "metric/families.hpp"
#include "metric/metric.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::metric {
namespace {

using ::tarnvelde::testing::kNaN;
using ::tarnvelde::testing::kInf;

using Floats = std::vector<float>;
using Offsets = std::vector<std::uint64_t>;

// A k of 0 stands for no explicit cutoff, which ndcg and map treat as the whole group and pre as
// 32.
MetricPtr ranking(MetricId id, std::uint64_t k = 0) { return make_ranking_metric(MetricKind::ranking(id, k)); }

// One evaluation of a ranking metric over hand-made groups.
struct Case {
  const char* what;
  MetricId id;
  std::uint64_t k;
  Floats predictions;
  Floats labels;
  // An empty optional means no weights at all, which differs from a vector of the wrong length:
  // that one must give NaN.
  std::optional<Floats> weights;
  std::optional<Offsets> groups;
  double want;  // NaN: the score must be NaN
};

// The spans point into the case's own vectors, so the case must outlive the call. Optional weights
// and groups stay unset when the case leaves them out, which exercises the metric's handling of
// absent input.
double run(const Case& c) {
  Weights w;
  if (c.weights) w = std::span<const float>(*c.weights);
  Groups g;
  if (c.groups) g = std::span<const std::uint64_t>(*c.groups);
  return ranking(c.id, c.k)->evaluate_grouped(c.predictions, c.labels, w, g);
}

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const double got = run(c);
    // NaN compares unequal to everything, itself included, so an expected NaN needs its own
    // branch.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.what << ": got " << got;
    } else {
      EXPECT_NEAR(got, c.want, 1e-12) << c.what;
    }
  }
}

using ::tarnvelde::testing::kNaN64;
// The ndcg of a group whose single row of label 1 ranks second: its gain 1 is divided by log2(3),
// while the ideal order divides it by log2(2) = 1.
const double kInvLog3 = 1.0 / std::log2(3.0);

TEST(RankingMetric, NdcgCases) {
  // The gain is 2^label - 1, so labels 3, 2, 0 gain 7, 3, 0. Reversed, 7 sits at rank 3 and is
  // divided by log2(4), 3 at rank 2 is divided by log2(3); the ideal order has 7 undivided at rank
  // 1. That is about 5.393 / 8.893 = 0.606.
  const double reversed = (7.0 / std::log2(4.0) + 3.0 / std::log2(3.0)) / (7.0 + 3.0 / std::log2(3.0));
  // A cutoff shortens the ideal sum too, though at cutoff 2 the ideal is unchanged because the
  // third label gains nothing. Groups without a positive gain score 0 instead of dividing by zero:
  // label -1 gains 2^-1 - 1 = -0.5.
  expect_cases({
      {"ideal order", MetricId::Ndcg, 0, {0.9f, 0.8f, 0.1f}, {3, 2, 0}, {}, {}, 1.0},
      {"reversed order", MetricId::Ndcg, 0, {0.1f, 0.8f, 0.9f}, {3, 2, 0}, {}, {}, reversed},
      // With cutoff 1 the top row (label 0) gains nothing.
      {"reversed at cutoff 1", MetricId::Ndcg, 1, {0.1f, 0.8f, 0.9f}, {3, 2, 0}, {}, {}, 0.0},
      {"reversed at cutoff 2", MetricId::Ndcg, 2, {0.1f, 0.8f, 0.9f}, {3, 2, 0}, {}, {},
       (3.0 / std::log2(3.0)) / (7.0 + 3.0 / std::log2(3.0))},
      {"cutoff above the group size", MetricId::Ndcg, 10, {0.1f, 0.8f, 0.9f}, {3, 2, 0}, {}, {}, reversed},
      {"equal scores rank in row order", MetricId::Ndcg, 0, {0.5f, 0.5f}, {0, 1}, {}, {}, kInvLog3},
      {"no relevant row", MetricId::Ndcg, 0, {0.5f, 0.2f}, {0, 0}, {}, {}, 0.0},
      {"only negative gains", MetricId::Ndcg, 0, {0.5f, 0.2f}, {-1, 0}, {}, {}, 0.0},
      {"half-integer labels", MetricId::Ndcg, 0, {0.9f, 0.1f}, {0.5f, 0}, {}, {}, 1.0},
  });
}

TEST(RankingMetric, MapCases) {
  // Average precision adds, at each relevant row, the share of relevant rows so far. Relevant rows
  // at ranks 1 and 3 give 1/1 and 2/3, divided by the 2 relevant rows. At cutoff 1 only the 1/1 is
  // added, hence 0.5.
  expect_cases({
      {"equal scores rank in row order", MetricId::Map, 0, {0.5f, 0.5f}, {0, 1}, {}, {}, 0.5},
      {"two relevant rows", MetricId::Map, 0, {0.9f, 0.5f, 0.1f}, {1, 0, 1}, {}, {}, (1.0 + 2.0 / 3.0) / 2.0},
      // The divisor stays the group's relevant count, 2.
      {"cutoff 1", MetricId::Map, 1, {0.9f, 0.5f, 0.1f}, {1, 0, 1}, {}, {}, 0.5},
      {"no relevant row", MetricId::Map, 0, {0.9f, 0.5f}, {0, 0}, {}, {}, 0.0},
      {"graded labels count as relevant", MetricId::Map, 0, {0.9f, 0.5f}, {0.5f, 3}, {}, {}, 1.0},
  });
}

TEST(RankingMetric, PreCases) {
  // The divisor is the smaller of the cutoff and the group size, so 2 relevant rows of 5 give 0.4.
  // The numerator sums the labels themselves, which is why a label slightly above 1 would exceed 1
  // without the cap. Labels that are not close to 0 or 1 make the score NaN. In the weighted case
  // both groups score 1/2, so weights 2 and 1 leave the mean at 0.5.
  expect_cases({
      // No cutoff means k = 32: a group of 5 uses all of its rows.
      {"default cutoff on 5 rows", MetricId::Pre, 0, {0.9f, 0.8f, 0.7f, 0.6f, 0.5f}, {1, 0, 1, 0, 0}, {}, {}, 0.4},
      {"cutoff 2, relevant rows first and third", MetricId::Pre, 2, {0.9f, 0.5f, 0.1f}, {1, 0, 1}, {}, {}, 0.5},
      {"labels within 1e-6 of 0 and 1", MetricId::Pre, 0, {0.9f, 0.1f}, {1.0000005f, 1e-7f}, {}, {}, (static_cast<double>(1.0000005f) + static_cast<double>(1e-7f)) / 2.0},
      // The group's sum carries its weight; the quotient is capped at 1.
      {"capped at 1", MetricId::Pre, 0, {0.9f}, {1.0000005f}, {}, {}, 1.0},
      {"weighted groups", MetricId::Pre, 0, {0.9f, 0.1f, 0.9f, 0.1f}, {1, 0, 0, 1}, Floats{2, 2, 1, 1},
       Offsets{0, 2, 4}, 0.5},
      // inf x 0 in the numerator: a NaN quotient gives 1.
      {"NaN quotient", MetricId::Pre, 0, {0.9f, 0.1f}, {1, 0}, Floats{kInf, kInf}, {}, 1.0},
      {"label 0.5", MetricId::Pre, 0, {0.9f, 0.1f}, {0.5f, 1}, {}, {}, kNaN64},
      {"NaN label", MetricId::Pre, 0, {0.9f, 0.1f}, {kNaN, 1}, {}, {}, kNaN64},
      {"label 2", MetricId::Pre, 0, {0.9f, 0.1f}, {2, 1}, {}, {}, kNaN64},
  });
}

TEST(RankingMetric, GroupsAndWeights) {
  // Group A [0, 2) is ranked ideally (ndcg 1); group B [2, 4) holds labels
  // (0, 1) under equal scores (ndcg 1/log2(3)).
  const Floats p{0.9f, 0.1f, 0.5f, 0.5f};
  const Floats y{1, 0, 0, 1};
  // Offsets hold one more entry than there are groups; group g covers rows from entry g up to, but
  // not including, entry g + 1.
  const Offsets ab{0, 2, 4};
  // With weights {2, 7, 1, 9} the 7 and 9 have no effect, and the score is (2 + 0.631) / 3, about
  // 0.877. A group of weight 0 leaves both sums, and if no weight remains the score is 0. Length
  // mismatches give NaN, but having no rows gives 0.
  expect_cases({
      {"unweighted mean of the groups", MetricId::Ndcg, 0, p, y, {}, ab, (1.0 + kInvLog3) / 2.0},
      {"a group weighs as its first row", MetricId::Ndcg, 0, p, y, Floats{2, 7, 1, 9}, ab,
       (2.0 * 1.0 + 1.0 * kInvLog3) / 3.0},
      {"first row of weight 0 skips the group", MetricId::Ndcg, 0, p, y, Floats{0, 5, 1, 1}, ab, kInvLog3},
      {"every group of weight 0", MetricId::Map, 0, p, y, Floats{0, 5, 0, 1}, ab, 0.0},
      // An empty group between A and B is not a group at all.
      {"empty group", MetricId::Ndcg, 0, p, y, {}, Offsets{0, 2, 2, 4}, (1.0 + kInvLog3) / 2.0},
      // An all-zero group scores 0 and still counts in the denominator.
      {"all-zero group counts", MetricId::Map, 0, {0.9f, 0.1f, 0.5f, 0.4f}, {1, 0, 0, 0}, {}, ab, 0.5},
      // Without usable offsets all rows form one group: row 3 ranks third.
      {"no offsets", MetricId::Map, 0, p, y, {}, {}, (1.0 + 2.0 / 3.0) / 2.0},
      {"offsets not ending at the row count", MetricId::Map, 0, p, y, {}, Offsets{0, 2}, (1.0 + 2.0 / 3.0) / 2.0},
      {"no rows", MetricId::Ndcg, 0, {}, {}, {}, {}, 0.0},
      {"more predictions than labels", MetricId::Ndcg, 0, {0.1f, 0.2f, 0.3f}, {1, 0}, {}, {}, kNaN64},
      {"weights of another length", MetricId::Map, 0, {0.1f, 0.2f}, {1, 0}, Floats{1}, {}, kNaN64},
  });
}

TEST(RankingMetric, EvaluateIsOneGroup) {
  const Floats p{0.9f, 0.1f, 0.5f, 0.5f};
  const Floats y{1, 0, 0, 1};
  // The plain form has no group argument, so the four rows rank together: relevant rows 0 and 3
  // land at ranks 1 and 3, as row 2 wins its tie with row 3.
  EXPECT_DOUBLE_EQ(ranking(MetricId::Map)->evaluate(p, y, std::nullopt), (1.0 + 2.0 / 3.0) / 2.0);
}

TEST(RankingMetric, EvaluateInfoReadsTheViewsGroups) {
  const Floats p{0.9f, 0.1f, 0.5f, 0.5f};
  const Floats y{1, 0, 0, 1};
  const Floats w{2, 2, 1, 1};
  const Offsets ab{0, 2, 4};
  // The view borrows y, w and ab through spans, so they must stay alive while it is used.
  InfoView v;
  v.labels = std::span<const float>(y);
  v.n_rows = 4;
  v.weights = std::span<const float>(w);
  v.group_ptr = std::span<const std::uint64_t>(ab);
  // Group A has weight 2 and ndcg 1, group B weight 1 and ndcg 1/log2(3). Ignoring the weights
  // would divide by 2, and ignoring the groups would rank the four rows together, so the value
  // shows that both were read.
  EXPECT_NEAR(ranking(MetricId::Ndcg)->evaluate_info(p, v), (2.0 + kInvLog3) / 3.0, 1e-12);

  // A view whose weights do not give one per row fails its length check.
  const Floats w3{1, 1, 1};
  v.weights = std::span<const float>(w3);
  EXPECT_TRUE(std::isnan(ranking(MetricId::Ndcg)->evaluate_info(p, v)));

  // Without labels: no rows, no predictions, score 0.
  EXPECT_EQ(ranking(MetricId::Map)->evaluate_info({}, InfoView{}), 0.0);
}

// The suffix @k appears only for an explicit cutoff: pre keeps its bare name although it falls
// back to 32.
TEST(RankingMetric, NamesAndOperations) {
  struct NameCase {
    MetricId id;
    std::uint64_t k;
    const char* name;
  };
  for (const auto& c : std::vector<NameCase>{{MetricId::Ndcg, 0, "ndcg"},
                                             {MetricId::Ndcg, 5, "ndcg@5"},
                                             {MetricId::Map, 0, "map"},
                                             {MetricId::Map, 3, "map@3"},
                                             {MetricId::Pre, 0, "pre"},
                                             {MetricId::Pre, 2, "pre@2"}}) {
    const MetricPtr m = ranking(c.id, c.k);
    EXPECT_EQ(m->name(), c.name);
    EXPECT_TRUE(m->higher_is_better());
    EXPECT_FALSE(m->supports_multi_target());

    const Floats y{1, 0};
    InfoView labelled;
    labelled.labels = std::span<const float>(y);
    labelled.n_targets = 2;
    labelled.n_rows = 1;
    // The width follows the view's target count when labels are present, even though the metric
    // reports no multi-target support. Without labels it is 1.
    EXPECT_EQ(m->expected_columns(labelled), std::optional<std::size_t>(2));
    EXPECT_EQ(m->expected_columns(InfoView{}), std::optional<std::size_t>(1));
    EXPECT_TRUE(m->check_labels(labelled));
    // A default view has no rows, so nothing is missing and the check passes.
    EXPECT_TRUE(m->check_labels(InfoView{}));

    InfoView unlabelled;
    unlabelled.n_rows = 3;
    const Status s = m->check_labels(unlabelled);
    // Stops here on success, since the lines below read the error.
    ASSERT_FALSE(s) << c.name;
    const auto* e = s.error().get_if<Error::InvalidData>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->what, "labels");
    EXPECT_EQ(e->detail, std::string("missing; metric `") + c.name + "` needs labels");
  }
}

TEST(RankingMetric, PreWithoutCutoffLooksAtTheTop32Rows) {
  // 40 rows ranked in row order; the first 32 hold 8 relevant rows, the
  // last 8 are all relevant and lie beyond the default cutoff.
  Floats p(40);
  Floats y(40, 0.0f);
  // Predictions fall strictly from 40 to 1, so the rank of a row is its index plus 1.
  for (std::size_t i = 0; i < 40; ++i) p[i] = static_cast<float>(40 - i);
  for (std::size_t i = 0; i < 32; i += 4) y[i] = 1.0f;
  for (std::size_t i = 32; i < 40; ++i) y[i] = 1.0f;
  // Built through build_metric instead of the ranking factory, so the default cutoff is checked
  // along that path too.
  const Result<MetricPtr> pre = build_metric(MetricKind::ranking(MetricId::Pre, 0), 1);
  ASSERT_TRUE(pre.has_value());
  EXPECT_EQ((*pre)->name(), "pre");
  EXPECT_DOUBLE_EQ((*pre)->evaluate(p, y, std::nullopt), 8.0 / 32.0);
  // With cutoff 40 the last 8 rows come into reach, giving 8 + 8 = 16 relevant rows of 40.
  EXPECT_DOUBLE_EQ(ranking(MetricId::Pre, 40)->evaluate(p, y, std::nullopt), 16.0 / 40.0);
}

TEST(RankingMetric, ScoresDoNotDependOnTheWorkerCount) {
  // 700 groups of 1 to 13 rows (over 4,096 rows in all) with ties, then one
  // group of 40,000 rows with many equal scores, long enough for the
  // parallel sort.
  Floats p;
  Floats y;
  Floats w;
  Offsets groups{0};
  for (std::size_t g = 0; g < 700; ++g) {
    // 5 and 13 share no factor, so the sizes run through 1 to 13 in each 13 groups: 1, 6, 11, 3
    // and so on. The average is 7, about 4,900 rows in total.
    const std::size_t m = 1 + (g * 5) % 13;
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t r = p.size();
      // Eleven distinct scores repeat every 11 rows, so ties inside a group occur in those of 12
      // or 13 rows.
      p.push_back(static_cast<float>((r * 37) % 11) * 0.25f);
      y.push_back(static_cast<float>((r * 13) % 5 == 0 ? 1 : 0));
      // The weight is the same for the rows of a group and cycles through 1, 2, 3 from group to
      // group.
      w.push_back(static_cast<float>(1 + g % 3));
    }
    groups.push_back(p.size());
  }
  // Guards the setup: with fewer rows the test could pass without reaching the size it is meant to
  // cover.
  ASSERT_GE(p.size(), 4096u);
  Floats big_p(40000);
  Floats big_y(40000);
  for (std::size_t i = 0; i < big_p.size(); ++i) {
    // Only 61 distinct scores over 40,000 rows, so each is shared by more than 600 rows and the
    // order rests on the tie rule. An unstable sort would show up as a changed score.
    big_p[i] = static_cast<float>((i * 7919) % 61);
    big_y[i] = static_cast<float>((i * 17) % 3 == 0 ? 1 : 0);
  }
  const std::span<const float> wv(w);
  const std::span<const std::uint64_t> gv(groups);
  // The lambda rebuilds the metrics and returns the scores as a vector, so one comparison covers
  // the metrics, the cutoffs and both group shapes.
  testing::expect_same_at_1_and_8([&] {
    std::vector<double> out;
    for (const MetricId id : {MetricId::Ndcg, MetricId::Map, MetricId::Pre}) {
      out.push_back(ranking(id)->evaluate_grouped(p, y, wv, gv));
      out.push_back(ranking(id, 3)->evaluate_grouped(p, y, wv, gv));
      // The plain form scores the 40,000 rows as one group. The cutoff limits how many ranks
      // count, not how many rows must be ordered.
      out.push_back(ranking(id, 100)->evaluate(big_p, big_y, std::nullopt));
    }
    out.push_back(ranking(MetricId::Ndcg)->evaluate(big_p, big_y, std::nullopt));
    return out;
  });
}

}  // namespace
}  // namespace tarnvelde::metric
