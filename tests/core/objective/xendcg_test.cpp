/*
 * Checks the rank:xendcg objective, whose gradients depend on pseudo-random draws that can be
 * recomputed. A key built from seed, round and group index starts a stream, and a row's position
 * in its group picks the draw, so results do not depend on call order or worker count. The tests
 * first pin down key and draws, then use them to derive the expected gradients by hand. The
 * at_round helper runs one round on a grouped view; the remaining tests cover label checks and
 * interface values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "objective/xendcg.hpp"
#include "objective/objective_support.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::objective {
namespace {

using Offsets = std::vector<std::uint64_t>;

using ::tarnvelde::testing::grouped_view;

// Starts from pairs of 9 so that a row the objective fails to write stands out; a one-row group,
// for instance, must be set to zero explicitly.
std::vector<GradientPair> at_round(const XendcgObjective& obj, const std::vector<float>& margins,
                                   const data::InfoView& v, std::uint64_t round) {
  std::vector<GradientPair> out(margins.size(), GradientPair{9.0f, 9.0f});
  obj.gradient_at_round(margins, v, out, round);
  return out;
}

// The group key written out from its definition: nested SplitMix64 outputs.
std::uint64_t sm(std::uint64_t x) {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

TEST(ObjectiveXendcg, StreamKeyAndDraws) {
  // The largest seed makes the addition in sm wrap around, which is well defined for unsigned
  // integers.
  for (std::uint64_t seed : {0ULL, 42ULL, 0xffffffffffffffffULL}) {
    for (std::uint64_t round : {0ULL, 7ULL}) {
      for (std::uint64_t group : {0ULL, 3ULL}) {
        const std::uint64_t k = sm(sm(sm(sm(seed) ^ 0x78656E646367ULL) ^ round) ^ group);
        EXPECT_EQ(xendcg_stream_key(seed, round, group), k);
        for (std::uint64_t i : {0ULL, 1ULL, 5ULL}) {
          // Draw i is the stream's output after i + 1 increments, computed directly, so no earlier
          // draw is needed.
          std::uint64_t z = k + (i + 1) * 0x9E3779B97F4A7C15ULL;
          z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
          z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
          z ^= z >> 31;
          // The shift keeps the top 24 bits, which a float holds exactly; dividing by 2^24 gives a
          // value in [0, 1).
          EXPECT_EQ(xendcg_draw(k, i), static_cast<float>(z >> 40) / 16777216.0f);
        }
      }
    }
  }
}

TEST(ObjectiveXendcg, ReproduciblePerSeedRoundAndGroup) {
  const XendcgObjective obj(42);
  const std::vector<float> margins{0.1f, -0.3f, 0.7f, 0.2f, 0.0f, 0.5f};
  const std::vector<float> labels{3, 0, 1, 2, 0, 1};
  const Offsets groups{0, 3, 6};
  const auto v = grouped_view(labels, &groups);
  const auto r0 = at_round(obj, margins, v, 0);
  EXPECT_EQ(testing::bytes_of(r0), testing::bytes_of(at_round(obj, margins, v, 0)));
  // A change of either round or seed has to alter the bytes, while the same pair of values repeats
  // them exactly.
  EXPECT_NE(testing::bytes_of(r0), testing::bytes_of(at_round(obj, margins, v, 1)));
  EXPECT_NE(testing::bytes_of(r0), testing::bytes_of(at_round(XendcgObjective(43), margins, v, 0)));
  // gradient_info, gradient_grouped use round 0; gradient treats all rows as one group.
  std::vector<GradientPair> out(6);
  obj.gradient_info(margins, v, out);
  EXPECT_EQ(testing::bytes_of(out), testing::bytes_of(r0));
  obj.gradient_grouped(margins, labels, std::nullopt, std::span<const std::uint64_t>(groups), out);
  EXPECT_EQ(testing::bytes_of(out), testing::bytes_of(r0));
  obj.gradient(margins, labels, std::nullopt, out);
  const Offsets one{0, 6};
  EXPECT_EQ(testing::bytes_of(out), testing::bytes_of(at_round(obj, margins, grouped_view(labels, &one), 0)));

  // The same rows as group 1 instead of group 0 draw differently.
  const std::vector<float> m2{0.4f, 0.1f, -0.3f, 0.7f};
  const std::vector<float> l2{1, 3, 0, 1};
  const Offsets g2{0, 1, 4};
  const auto shifted = at_round(obj, m2, grouped_view(l2, &g2), 0);
  const std::vector<float> m1(m2.begin() + 1, m2.end());
  const std::vector<float> l1(l2.begin() + 1, l2.end());
  const auto alone = at_round(obj, m1, grouped_view(l1, nullptr), 0);
  EXPECT_EQ(shifted[0], (GradientPair{0.0f, 0.0f}));  // a one-row group
  // Margins and labels of the three rows are equal in both runs, so the difference comes from the
  // group index in the key. One differing row is enough.
  bool differs = false;
  for (std::size_t i = 0; i < 3; ++i) differs |= !(shifted[i + 1] == alone[i]);
  EXPECT_TRUE(differs);
}

TEST(ObjectiveXendcg, FirstOrderFallbackForADominantRow) {
  // Margins (0, 40): the second row's complement e^-40 is below 2^-23.
  const XendcgObjective obj(5);
  const std::vector<float> margins{0.0f, 40.0f};
  const std::vector<float> labels{3, 0};
  const auto g = at_round(obj, margins, grouped_view(labels, nullptr), 2);
  const std::uint64_t k = xendcg_stream_key(5, 2, 0);
  // The target weight is 2^label minus the draw: label 3 gives a value in (7, 8] and label 0 one
  // in (0, 1]. Row 0 therefore holds at least 7/8 of the total, and its gradient is close to minus
  // that share.
  const double phi0 = 8.0 - xendcg_draw(k, 0);
  const double phi1 = 1.0 - xendcg_draw(k, 1);
  const double rho0 = std::exp(-40.0) / (1.0 + std::exp(-40.0));
  const double rho1 = 1.0 / (1.0 + std::exp(-40.0));
  EXPECT_FLOAT_EQ(g[0].grad, static_cast<float>(rho0 - phi0 / (phi0 + phi1)));
  EXPECT_FLOAT_EQ(g[1].grad, static_cast<float>(rho1 - phi1 / (phi0 + phi1)));
  EXPECT_FLOAT_EQ(g[0].hess, static_cast<float>(rho0 * (1.0 - rho0)));
  // The true value is about 4.2e-18. In double, rho1 rounds to 1 and 1 - rho1 would be 0, so a
  // positive result needs the complement computed without that subtraction. Just the range is
  // checked here.
  EXPECT_GT(g[1].hess, 0.0f);
  EXPECT_LT(g[1].hess, 1e-16f);
}

TEST(ObjectiveXendcg, ThirdOrderOnEqualMargins) {
  // Margins (0, 0): rho = q = 0.5. L1 = 0.5 - phi/Phi sums to 0, so the
  // second and third terms are -L1/2 and +L1/2: the gradient is L1.
  const XendcgObjective obj(11);
  const std::vector<float> labels{3, 0};
  const auto g = at_round(obj, {0.0f, 0.0f}, grouped_view(labels, nullptr), 0);
  const std::uint64_t k = xendcg_stream_key(11, 0, 0);
  const double phi0 = 8.0 - xendcg_draw(k, 0);
  const double phi1 = 1.0 - xendcg_draw(k, 1);
  // If both draws were 0.5, the weights would be 7.5 and 0.5 and l1 would be 0.5 - 0.9375 =
  // -0.4375. The two shares add up to 1, which is why row 1 gets the opposite sign.
  const double l1 = 0.5 - phi0 / (phi0 + phi1);
  EXPECT_NEAR(g[0].grad, l1, 1e-6);
  EXPECT_NEAR(g[1].grad, -l1, 1e-6);
  // rho * (1 - rho) = 0.5 * 0.5; the draws do not enter the hessian.
  EXPECT_FLOAT_EQ(g[0].hess, 0.25f);
  EXPECT_FLOAT_EQ(g[1].hess, 0.25f);
  // Row weights scale each row's pair.
  const std::vector<float> w{2, 2};
  const auto gw = at_round(obj, {0.0f, 0.0f}, grouped_view(labels, nullptr, &w), 0);
  EXPECT_FLOAT_EQ(gw[0].grad, 2.0f * g[0].grad);
  EXPECT_FLOAT_EQ(gw[1].hess, 0.5f);
}

TEST(ObjectiveXendcg, IndependentOfWorkerCount) {
  const XendcgObjective obj(1234);
  std::vector<float> margins, labels, weights;
  Offsets groups{0};
  std::size_t r = 0;
  for (std::size_t g = 0; g < 900; ++g) {
    // Group sizes cycle through 1 to 11. 81 full cycles of 66 rows and a rest of 45 make 5391
    // rows, and one-row groups are among them.
    const std::size_t size = 1 + g % 11;
    for (std::size_t i = 0; i < size; ++i, ++r) {
      margins.push_back(static_cast<float>((r * 31) % 97) / 40.0f - 1.2f);
      labels.push_back(static_cast<float>((r * 7) % 4));
      // Depends on g and not on r, because weights must be constant within a query group.
      weights.push_back(0.5f + static_cast<float>(g % 3));
    }
    // Stores the end of the group, which is also the start of the next, so groups holds one entry
    // more than there are groups.
    groups.push_back(r);
  }
  ASSERT_GT(r, 4096u);
  const auto v = grouped_view(labels, &groups, &weights);
  testing::expect_same_at_1_and_8([&] { return at_round(obj, margins, v, 3); });
}

TEST(ObjectiveXendcg, LabelChecks) {
  const XendcgObjective obj(0);
  const std::string bad = "invalid labels: outside the objective's valid domain";
  const Offsets groups{0, 2};
  struct Case {
    float label;
    std::string want;
  };
  // Labels must be whole numbers from 0 to 31; NaN and infinity are refused along with negative
  // and fractional values.
  const std::vector<Case> cases{
      {31.0f, "<ok>"}, {0.0f, "<ok>"}, {32.0f, bad}, {2.5f, bad}, {-1.0f, bad}, {std::nanf(""), bad},
      {std::numeric_limits<float>::infinity(), bad},
  };
  for (const auto& c : cases) {
    const std::vector<float> labels{1.0f, c.label};
    EXPECT_EQ(testing::error_text(obj.check_labels(grouped_view(labels, &groups))), c.want) << c.label;
  }
  const std::vector<float> labels{1, 0};
  // The gradient calls accept a view without groups and treat it as one group, but check_labels
  // insists on them.
  EXPECT_EQ(testing::error_text(obj.check_labels(grouped_view(labels, nullptr))),
            "invalid group_sizes: ranking objectives require query groups");
  const std::vector<float> w{1, 2};
  EXPECT_EQ(testing::error_text(obj.check_labels(grouped_view(labels, &groups, &w))),
            "invalid weights: ranking objectives require one constant weight per query group");
  data::InfoView two = grouped_view(labels, &groups);
  // Reads the same two labels as one row with two columns. The offsets have to shrink to {0, 1} to
  // match the single row, and g1 must stay alive because the view just refers to it.
  two.n_rows = 1;
  two.n_targets = 2;
  const Offsets g1{0, 1};
  two.group_ptr = std::span<const std::uint64_t>(g1);
  EXPECT_EQ(testing::error_text(obj.check_labels(two)), "invalid labels: 2 label columns but the objective models 1");
}

TEST(ObjectiveXendcg, InterfaceValues) {
  const auto obj = make_xendcg(ObjectiveSpec::plain(ObjectiveId::RankXendcg), 9);
  EXPECT_EQ(obj->name(), "rank:xendcg");
  EXPECT_EQ(obj->default_metric(), metric::MetricKind::ranking(metric::MetricId::Ndcg, 0));
  // The reference cast throws if the factory returns another type, so this also checks which class
  // was built.
  EXPECT_EQ(dynamic_cast<const XendcgObjective&>(*obj).seed(), 9u);
  const std::vector<float> labels{1, 0, 2};
  const Offsets groups{0, 3};
  const auto init = obj->initial_margins(grouped_view(labels, &groups));
  ASSERT_EQ(init.size(), 1u);
  EXPECT_TRUE(std::isfinite(init[0]));
  data::InfoView bad = grouped_view(labels, &groups);
  // Three labels for two rows: the inconsistent view gives a NaN intercept.
  bad.n_rows = 2;
  EXPECT_TRUE(std::isnan(obj->initial_margins(bad)[0]));
}

}  // namespace
}  // namespace tarnvelde::objective
