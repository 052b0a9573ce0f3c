/*
 * Checks the lambda-rank objective together with sorting by score and splitting rows into query
 * groups. Within a group, a pair of rows with different labels adds a negative lambda to the
 * better row's gradient, its opposite to the other's, and mu to both hessians. The kind and the
 * top-k limit decide the size and choice of pairs. The group is then scaled by log2(sum + 1) /
 * sum, where sum adds -2 lambda over its pairs, and by its normalised weight.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include "objective/argsort.hpp"
#include "objective/query.hpp"
#include "objective/ranking.hpp"
#include "objective/objective_support.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::objective {
namespace {

using Offsets = std::vector<std::uint64_t>;

using ::tarnvelde::testing::grouped_view;

// Calls the grouped gradient on borrowed views, so the vectors behind `groups` and `weights` must
// live through the call. A null pointer becomes an absent option; without groups the tests below
// expect all rows to act as one group.
std::vector<GradientPair> run(const LambdaRankObjective& obj, const std::vector<float>& margins,
                              const std::vector<float>& labels, const Offsets* groups,
                              const std::vector<float>* weights = nullptr) {
  // The buffer starts at 9 so that a row the gradient fails to write cannot pass for a computed
  // zero.
  std::vector<GradientPair> out(margins.size(), GradientPair{9.0f, 9.0f});
  std::optional<std::span<const float>> w;
  if (weights) w = std::span<const float>(*weights);
  std::optional<std::span<const std::uint64_t>> g;
  if (groups) g = std::span<const std::uint64_t>(*groups);
  obj.gradient_grouped(margins, labels, w, g, out);
  return out;
}

TEST(ObjectiveRanking, ArgsortByScoreIsStableDescendingWithTotalOrderForNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> s{1.0f, nan, 3.0f, -0.0f, 1.0f, inf, 0.0f, -nan};
  const auto order = argsort_by_score(s);
  // NaN is ordered by its sign: the positive one comes before infinity, the negative one after
  // everything else. Index 3 (-0) stays ahead of index 6 (+0), so the zeros count as a tie and
  // keep input order, as do the two ones at 0 and 4.
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 5, 2, 0, 4, 3, 6, 7}));
}

TEST(ObjectiveRanking, LargeArgsortMatchesTheSerialStableSort) {
  // Many ties across run boundaries, a NaN and signed zeros.
  std::vector<float> s(70001);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>((i * 7919) % 53) - 26.0f;
  s[100] = std::nanf("");
  s[40000] = -0.0f;
  std::vector<std::size_t> want(s.size());
  std::iota(want.begin(), want.end(), std::size_t{0});
  std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
    // NaN needs its own branch because `>` alone would make it tie with every number, which is not
    // a valid ordering for std::stable_sort. Putting it first matches `argsort_by_score` for the
    // positive NaN used here, but would not for a negative one.
    if (std::isnan(s[a]) || std::isnan(s[b])) return std::isnan(s[a]) && !std::isnan(s[b]);
    return s[a] > s[b];
  });
  const auto got = testing::expect_same_at_1_and_8([&] { return argsort_by_score(s); });
  EXPECT_EQ(got, want);
}

TEST(ObjectiveRanking, QueryGroupRanges) {
  struct Case {
    std::size_t n;
    std::optional<Offsets> ptr;
    std::vector<RowRange> want;
  };
  // Usable offsets start at 0, never decrease and end at n. If one condition fails they are
  // dropped as a whole and all rows form one range; with no rows there is no range at all.
  const std::vector<Case> cases{
      {5, Offsets{0, 2, 2, 5}, {{0, 2}, {2, 5}}},  // empty group skipped
      {5, std::nullopt, {{0, 5}}},
      {5, Offsets{}, {{0, 5}}},
      {5, Offsets{0, 3}, {{0, 5}}},         // does not end with n
      {5, Offsets{1, 5}, {{0, 5}}},         // does not start with 0
      {5, Offsets{0, 4, 3, 5}, {{0, 5}}},   // decreasing
      {0, std::nullopt, {}},
      {0, Offsets{0}, {}},
  };
  for (const auto& c : cases) {
    std::optional<std::span<const std::uint64_t>> p;
    if (c.ptr) p = std::span<const std::uint64_t>(*c.ptr);
    EXPECT_EQ(query_group_ranges(c.n, p), c.want) << "n=" << c.n;
  }
}

TEST(ObjectiveRanking, GroupAndWeightChecks) {
  const LambdaRankObjective obj(32, LambdaRankKind::Pairwise);
  const std::vector<float> labels{1, 0, 1, 0};
  struct Case {
    std::optional<Offsets> groups;
    std::optional<std::vector<float>> weights;
    std::string want;
  };
  const std::string bad_groups =
      "invalid group_sizes: query groups are not non-empty consecutive row ranges covering the 4 rows";
  // The check is stricter than the range splitting above: an empty group, skipped there, is an
  // error here, and so are absent groups. Weights are given per row but must be equal within a
  // group, and NaN fails because it does not equal itself.
  const std::vector<Case> cases{
      {Offsets{0, 2, 4}, std::vector<float>{2, 2, 3, 3}, "<ok>"},
      {Offsets{0, 2, 4}, std::nullopt, "<ok>"},
      {std::nullopt, std::nullopt, "invalid group_sizes: ranking objectives require query groups"},
      {Offsets{}, std::nullopt, bad_groups},
      {Offsets{0, 2, 2, 4}, std::nullopt, bad_groups},
      {Offsets{0, 3}, std::nullopt, bad_groups},
      {Offsets{1, 4}, std::nullopt, bad_groups},
      {Offsets{0, 3, 2, 4}, std::nullopt, bad_groups},
      {Offsets{0, 2, 4}, std::vector<float>{2, 3, 3, 3},
       "invalid weights: ranking objectives require one constant weight per query group"},
      {Offsets{0, 2, 4}, std::vector<float>{std::nanf(""), std::nanf(""), 1, 1},
       "invalid weights: ranking objectives require one constant weight per query group"},
      {Offsets{0, 2, 4}, std::vector<float>{1, 1, 1},
       "invalid weights: 3 weights for 4 rows"},
  };
  for (const auto& c : cases) {
    auto v = grouped_view(labels, c.groups ? &*c.groups : nullptr, c.weights ? &*c.weights : nullptr);
    EXPECT_EQ(testing::error_text(obj.check_labels(v)), c.want);
  }
}

TEST(ObjectiveRanking, LabelDomainByKind) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string bad = "invalid labels: outside the objective's valid domain";
  struct Case {
    LambdaRankKind kind;
    float label;
    bool ok;
  };
  // NDCG takes labels from 0 to 31 and refuses 31.5 even though its gain uses the whole part only.
  // The other kinds refuse negatives but let NaN through, as a plain `label < 0` test would.
  const std::vector<Case> cases{
      {LambdaRankKind::Ndcg, 31.0f, true},    {LambdaRankKind::Ndcg, 0.0f, true},
      {LambdaRankKind::Ndcg, 31.5f, false},   {LambdaRankKind::Ndcg, -1.0f, false},
      {LambdaRankKind::Ndcg, nan, false},     {LambdaRankKind::Pairwise, 100.0f, true},
      {LambdaRankKind::Pairwise, nan, true},  {LambdaRankKind::Pairwise, -1.0f, false},
      {LambdaRankKind::Map, nan, true},       {LambdaRankKind::Map, -0.5f, false},
  };
  const Offsets groups{0, 2};
  for (const auto& c : cases) {
    const LambdaRankObjective obj(32, c.kind);
    const std::vector<float> labels{0.0f, c.label};
    EXPECT_EQ(testing::error_text(obj.check_labels(grouped_view(labels, &groups))), c.ok ? "<ok>" : bad)
        << obj.name() << " label " << c.label;
  }
  // Two label columns.
  const LambdaRankObjective obj(32, LambdaRankKind::Ndcg);
  const std::vector<float> labels{0, 1, 1, 0};
  // The helper sets one row per label, here 4, so the counts are overridden to 2 rows of 2
  // columns; the offsets 0, 2 then fit and only the column count is wrong.
  data::InfoView v = grouped_view(labels, &groups);
  v.n_rows = 2;
  v.n_targets = 2;
  EXPECT_EQ(testing::error_text(obj.check_labels(v)), "invalid labels: 2 label columns but the objective models 1");
}

TEST(ObjectiveRanking, TopKLimitsPairsToTheLeadingPositions) {
  // Margins all equal: p = 0.5, no score-difference scaling; pairwise delta 1.
  const std::vector<float> margins{0, 0, 0};
  const std::vector<float> labels{2, 1, 0};
  {
    // Only pairs (0, 1) and (0, 2): lambda -0.5, mu 0.5 each; sum 2 so the
    // group is scaled by log2(3) / 2.
    const auto g = run(LambdaRankObjective(1, LambdaRankKind::Pairwise), margins, labels, nullptr);
    // Each pair adds -2 * -0.5 = 1 to the sum, so f = log2(3) / 2 = 0.792. Row 0 wins both pairs
    // and collects -1; rows 1 and 2 are not compared with each other because neither holds the
    // first position.
    const float f = static_cast<float>(std::log2(3.0) / 2.0);
    EXPECT_FLOAT_EQ(g[0].grad, -1.0f * f);
    EXPECT_FLOAT_EQ(g[0].hess, 1.0f * f);
    EXPECT_FLOAT_EQ(g[1].grad, 0.5f * f);
    EXPECT_FLOAT_EQ(g[1].hess, 0.5f * f);
    EXPECT_FLOAT_EQ(g[2].grad, 0.5f * f);
    EXPECT_FLOAT_EQ(g[2].hess, 0.5f * f);
  }
  {
    // top_k larger than the group: every pair, sum 3, scale 2/3.
    const auto g = run(LambdaRankObjective(32, LambdaRankKind::Pairwise), margins, labels, nullptr);
    const float f = static_cast<float>(2.0 / 3.0);
    EXPECT_FLOAT_EQ(g[0].grad, -1.0f * f);
    // Row 1 beats row 2 and loses to row 0, so its terms -0.5 and 0.5 cancel while its hessians
    // add up.
    EXPECT_FLOAT_EQ(g[1].grad, 0.0f);
    EXPECT_FLOAT_EQ(g[2].grad, 1.0f * f);
    for (const auto& p : g) EXPECT_FLOAT_EQ(p.hess, 1.0f * f);
  }
}

TEST(ObjectiveRanking, DeltaByKindOnATwoRowGroup) {
  // Labels (1, 0), margins equal. F = log2(sum + 1) / sum with sum = -2 lambda.
  const std::vector<float> margins{0, 0};
  const std::vector<float> labels{1, 0};
  struct Case {
    LambdaRankKind kind;
    double delta;
  };
  // Delta is the metric's change when the two rows swap places. For NDCG the gain 1 moves from
  // discount 1 to 1 / log2(3), a loss of 0.369; for MAP the average precision falls from 1 to 1/2.
  // Pairwise uses a constant 1.
  const std::vector<Case> cases{
      {LambdaRankKind::Pairwise, 1.0},
      {LambdaRankKind::Ndcg, 1.0 - 1.0 / std::log2(3.0)},
      {LambdaRankKind::Map, 0.5},
  };
  for (const auto& c : cases) {
    const auto g = run(LambdaRankObjective(32, c.kind), margins, labels, nullptr);
    const double lambda = -0.5 * c.delta;
    const double mu = 0.5 * c.delta;
    const double sum = -2.0 * lambda;
    const double f = std::log2(sum + 1.0) / sum;
    EXPECT_NEAR(g[0].grad, lambda * f, 1e-6) << static_cast<int>(c.kind);
    EXPECT_NEAR(g[1].grad, -lambda * f, 1e-6);
    EXPECT_NEAR(g[0].hess, mu * f, 1e-6);
    EXPECT_NEAR(g[1].hess, mu * f, 1e-6);
  }
}

TEST(ObjectiveRanking, NdcgGainTruncatesLabels) {
  const LambdaRankObjective obj(32, LambdaRankKind::Ndcg);
  const std::vector<float> margins{0.3f, -0.2f, 0.1f};
  const auto a = run(obj, margins, {2.5f, 0.0f, 1.0f}, nullptr);
  const auto b = run(obj, margins, {2.0f, 0.0f, 1.0f}, nullptr);
  const auto c = run(obj, margins, {3.0f, 0.0f, 1.0f}, nullptr);
  // Label 2.5 must give the very bytes of 2.0, and 3.0 must differ, which shows that the fraction
  // is cut and not rounded up.
  EXPECT_EQ(testing::bytes_of(a), testing::bytes_of(b));
  EXPECT_NE(testing::bytes_of(a), testing::bytes_of(c));
}

TEST(ObjectiveRanking, TiedOrSingleGroupsStayZero) {
  const LambdaRankObjective obj(32, LambdaRankKind::Ndcg);
  const Offsets groups{0, 1, 4};
  // Neither group has a pair with different labels: the first has one row, the second three equal
  // ones. Their sum is 0, and log2(0 + 1) / 0 would be NaN, so the scaling must not reach the
  // output.
  const auto g = run(obj, {0.5f, 0.1f, 0.2f, 0.3f}, {3, 1, 1, 1}, &groups);
  for (const auto& p : g) EXPECT_EQ(p, (GradientPair{0.0f, 0.0f}));
}

TEST(ObjectiveRanking, GroupWeightsAreNormalised) {
  // Group weights 1 and 3: norm = 2 / 4, so the groups scale by 0.5 and 1.5.
  const LambdaRankObjective obj(32, LambdaRankKind::Pairwise);
  const std::vector<float> margins{0.2f, 0.7f, -0.4f, 0.1f};
  const std::vector<float> labels{1, 0, 0, 2};
  const Offsets groups{0, 2, 4};
  const std::vector<float> weights{1, 1, 3, 3};
  const auto plain = run(obj, margins, labels, &groups);
  const auto weighted = run(obj, margins, labels, &groups, &weights);
  for (std::size_t i = 0; i < 4; ++i) {
    const float scale = i < 2 ? 0.5f : 1.5f;
    EXPECT_FLOAT_EQ(weighted[i].grad, plain[i].grad * scale) << i;
    EXPECT_FLOAT_EQ(weighted[i].hess, plain[i].hess * scale) << i;
  }
  // Weights that sum to zero give norm 0.
  const std::vector<float> zero{1, 1, -1, -1};
  for (const auto& p : run(obj, margins, labels, &groups, &zero)) EXPECT_EQ(std::fabs(p.grad), 0.0f);
}

TEST(ObjectiveRanking, ScoreDifferenceScalingWhenScoresDiffer) {
  // Margins (1, 0), labels (1, 0): Z = e^-1, p = 1 / (1 + Z), delta = 1 / 1.01.
  const auto g = run(LambdaRankObjective(32, LambdaRankKind::Pairwise), {1.0f, 0.0f}, {1, 0}, nullptr);
  // In numbers, p = 0.731, lambda = -0.266 and f = 1.157, so the gradient is about -0.308. The
  // roundings to float here and in lambda follow single-precision steps.
  const double p = static_cast<double>(1.0f / (std::exp(-1.0f) + 1.0f));
  const double delta = 1.0 / 1.01;
  const double lambda = static_cast<float>((p - 1.0) * delta);
  const double f = std::log2(-2.0 * lambda + 1.0) / (-2.0 * lambda);
  EXPECT_NEAR(g[0].grad, lambda * f, 1e-6);
  EXPECT_NEAR(g[0].hess, 2.0 * p * (1.0 - p) * delta * f, 1e-6);
}

TEST(ObjectiveRanking, ManyGroupsIndependentOfWorkerCount) {
  const std::size_t n_groups = 700;
  const std::size_t size = 9;
  std::vector<float> margins, labels;
  Offsets groups{0};
  for (std::size_t g = 0; g < n_groups; ++g) {
    for (std::size_t i = 0; i < size; ++i) {
      const std::size_t r = g * size + i;
      margins.push_back(static_cast<float>((r * 37) % 101) / 50.0f - 1.0f);
      labels.push_back(static_cast<float>((r * 13) % 5));
    }
    groups.push_back((g + 1) * size);
  }
  std::vector<float> weights;
  // Integer division gives all 9 rows of a group the same weight, 1, 2 or 3, as the weight check
  // demands.
  for (std::size_t r = 0; r < labels.size(); ++r) weights.push_back(1.0f + static_cast<float>((r / size) % 3));
  for (auto kind : {LambdaRankKind::Pairwise, LambdaRankKind::Ndcg, LambdaRankKind::Map}) {
    const LambdaRankObjective obj(4, kind);
    const auto view = grouped_view(labels, &groups, &weights);
    const auto g = testing::expect_same_at_1_and_8([&] {
      std::vector<GradientPair> out(margins.size());
      obj.gradient_info(margins, view, out);
      return out;
    });
    // Group scale and weight multiply both halves of a pair alike, so they still cancel; the
    // tolerance covers rounding over 6300 rows.
    double total = 0.0;
    for (const auto& p : g) total += p.grad;
    EXPECT_NEAR(total, 0.0, 1e-3);  // pair terms cancel
  }
}

TEST(ObjectiveRanking, InterfaceValues) {
  const Offsets groups{0, 2, 3};
  const std::vector<float> labels{1, 0, 2};
  const auto view = grouped_view(labels, &groups);
  for (auto [id, name, metric] :
       {std::tuple{ObjectiveId::RankPairwise, "rank:pairwise", metric::MetricId::Ndcg},
        std::tuple{ObjectiveId::RankNdcg, "rank:ndcg", metric::MetricId::Ndcg},
        std::tuple{ObjectiveId::RankMap, "rank:map", metric::MetricId::Map}}) {
    const auto obj = make_lambdarank(ObjectiveSpec::ranking(id, 7));
    EXPECT_EQ(obj->name(), name);
    EXPECT_EQ(obj->default_metric(), metric::MetricKind::ranking(metric, 7));
    const auto init = obj->initial_margins(view);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_NEAR(init[0], 0.0f, 1e-6f);
  }
  // Inconsistent lengths give a NaN intercept.
  data::InfoView bad = view;
  // Only the row count of the copy changes: 4 rows against 3 labels and offsets ending at 3.
  bad.n_rows = 4;
  EXPECT_TRUE(std::isnan(make_lambdarank(ObjectiveSpec::ranking(ObjectiveId::RankNdcg, 32))->initial_margins(bad)[0]));
}

}  // namespace
}  // namespace tarnvelde::objective
