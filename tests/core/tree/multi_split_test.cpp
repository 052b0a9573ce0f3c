#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "pool/sized.hpp"
#include "tree/builder/multi/multi_builder.hpp"
#include "tree/multi_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::builder::multi {
namespace {

using hist::HistogramBin;
using objective::GradientPair;
using testing::multi::kNaN;

using ::tarnvelde::testing::kInf64;

// A builder over a one-feature matrix whose node 0 is set up as a root
// with the given sums (and bounds when some feature is monotone).
struct Arith {
  config::TrainingParams params;
  SplitConstraints constraints;
  testing::multi::Data data = testing::multi::make_data({0.0f, 1.0f}, 2, 1);
  std::vector<GradientPair> pairs = std::vector<GradientPair>(4, GradientPair{0.0f, 1.0f});
  MultiGradients gradients = testing::multi::split_only(pairs, 2);

  explicit Arith(double lambda = 1.0, double alpha = 0.0, double mds = 0.0, double mcw = 1.0,
                 std::int8_t monotone = 0) {
    constraints = SplitConstraints::from_params(params);
    constraints.split_params = SplitParams{lambda, alpha, mds, mcw};
    if (monotone != 0) constraints.monotone = {monotone};
  }
  std::optional<MultiTreeBuilder> made;

  const MultiTreeBuilder& builder(float lo = std::numeric_limits<float>::lowest(),
                                  float up = std::numeric_limits<float>::max()) {
    MultiTreeBuilder& b = made.emplace(constraints, data.index, gradients);
    b.node_sums.assign(2, HistogramBin{});
    b.node_scores.assign(1, 0.0);
    b.node_weights.assign(2, 0.0f);
    if (constraints.any_monotone()) {
      b.lower_bounds.assign(2, lo);
      b.upper_bounds.assign(2, up);
    }
    return b;
  }
};

TEST(MultiArithmetic, LeafWeightCases) {
  struct Case {
    double g, h, lambda, alpha, mds;
    float want;
  };
  const Case cases[] = {
      {-10.0, 1.0, 1.0, 0.0, 0.5, 0.5f},   // limited by max_delta_step, not 5
      {-10.0, 1.0, 1.0, 0.0, 0.0, 5.0f},
      {10.0, 1.0, 1.0, 0.0, 0.5, -0.5f},   // keeps its sign
      {3.0, 0.0, 1.0, 0.0, 0.0, 0.0f},     // H <= 0
      {3.0, -2.0, 1.0, 0.0, 0.0, 0.0f},
      {-3.0, 1.0, 1.0, 1.0, 0.0, 1.0f},    // soft threshold by alpha
      {0.5, 1.0, 1.0, 1.0, 0.0, 0.0f},
  };
  for (const Case& c : cases) {
    Arith a(c.lambda, c.alpha, c.mds);
    EXPECT_EQ(a.builder().leaf_weight(0, 0, c.g, c.h), c.want) << c.g << ' ' << c.h << ' ' << c.mds;
  }
  // With bounds a weight is clamped into the node's range, also the 0 of H <= 0.
  Arith bounded(1.0, 0.0, 0.0, 1.0, 1);
  const MultiTreeBuilder& b = bounded.builder(0.2f, 0.3f);
  EXPECT_EQ(b.leaf_weight(0, 1, 3.0, 0.0), 0.2f);
  EXPECT_EQ(b.leaf_weight(0, 0, -10.0, 1.0), 0.3f);
  EXPECT_EQ(b.leaf_weight(0, 0, -0.5, 1.0), 0.25f);
}

TEST(MultiArithmetic, ValidityByMeanHessianPerOutput) {
  Arith a(1.0, 0.0, 0.0, 1.0);
  const MultiTreeBuilder& b = a.builder();
  const std::vector<HistogramBin> good = {{-1.0, 2.0}, {1.0, 2.0}};
  const std::vector<HistogramBin> low = {{-1.0, 1.5}, {1.0, 0.4}};   // mean 0.95
  const std::vector<HistogramBin> high = {{-1.0, 1.5}, {1.0, 0.6}};  // mean 1.05
  EXPECT_EQ(b.split_score(0, 0, low, good), -kInf64);
  EXPECT_EQ(b.split_score(0, 0, good, low), -kInf64);
  EXPECT_TRUE(std::isfinite(b.split_score(0, 0, high, good)));
  EXPECT_TRUE(std::isfinite(b.split_score(0, 0, good, high)));
  // A hessian total of exactly 0 is invalid even with min_child_weight 0,
  // and so is a NaN one.
  Arith zero_mcw(1.0, 0.0, 0.0, 0.0);
  const MultiTreeBuilder& zero = zero_mcw.builder();
  const std::vector<HistogramBin> none = {{-1.0, 0.0}, {1.0, 0.0}};
  const std::vector<HistogramBin> nan = {{-1.0, std::nan("")}, {1.0, 1.0}};
  EXPECT_EQ(zero.split_score(0, 0, none, good), -kInf64);
  EXPECT_EQ(zero.split_score(0, 0, nan, good), -kInf64);
}

TEST(MultiArithmetic, ScoreWithoutBoundsIsSumOfSquaredGradientsOverHessians) {
  Arith a(1.0);
  const MultiTreeBuilder& b = a.builder();
  const std::vector<HistogramBin> first = {{-3.0, 2.0}, {0.5, 4.0}};
  const std::vector<HistogramBin> second = {{1.25, 3.0}, {-2.0, 1.0}};
  EXPECT_EQ(b.split_score(0, 0, first, second), (9.0 / 3.0 + 1.5625 / 4.0) + (0.25 / 5.0 + 4.0 / 2.0));
  // A side with H <= 0 for one output contributes 0 for it.
  const std::vector<HistogramBin> empty_out = {{-3.0, 2.0}, {7.0, 0.0}};
  const std::vector<HistogramBin> other = {{1.0, 1.0}, {1.0, 4.0}};
  EXPECT_EQ(b.split_score(0, 0, empty_out, other), (9.0 / 3.0 + 1.0 / 2.0) + (0.0 + 1.0 / 5.0));
}

TEST(MultiArithmetic, MonotoneViolationTiesBothSidesOfThatOutput) {
  // Output 0: first side weight 0.3, second 0.1 (lambda 1); the tied weight
  // is 0.8 / (2 + 2) = 0.2. Output 1 carries nothing.
  const std::vector<HistogramBin> first = {{-0.6, 1.0}, {0.0, 1.0}};
  const std::vector<HistogramBin> second = {{-0.2, 1.0}, {0.0, 1.0}};
  Arith inc(1.0, 0.0, 0.0, 1.0, 1);
  const MultiTreeBuilder& b = inc.builder();
  EXPECT_EQ(b.leaf_weight(0, 0, -0.6, 1.0), 0.3f);
  EXPECT_NEAR(b.split_score(0, 1, first, second), 0.16, 1e-6);   // tied at 0.2
  EXPECT_NEAR(b.split_score(0, -1, first, second), 0.20, 1e-6);  // decreasing holds
  EXPECT_NEAR(b.split_score(0, 0, first, second), 0.20, 1e-6);
}

// ---- split search ----

// A builder whose root tables are those of `rows`, ready for search_node.
struct Searcher {
  config::TrainingParams params;
  SplitConstraints constraints;
  testing::multi::Data data;
  std::vector<GradientPair> pairs;
  MultiGradients gradients;
  std::vector<std::uint32_t> rows;
  std::optional<MultiTreeBuilder> builder;
  MultiHistogram hist;

  Searcher(testing::multi::Data d, std::vector<GradientPair> p, std::uint64_t width,
           std::vector<std::int8_t> monotone = {})
      : data(std::move(d)), pairs(std::move(p)) {
    params.max_depth = 1;
    constraints = SplitConstraints::from_params(params);
    constraints.monotone = std::move(monotone);
    gradients = testing::multi::split_only(pairs, width);
    rows = testing::multi::all_rows(data.matrix.n_rows());
    builder.emplace(constraints, data.index, gradients);
    tree::ColumnSampler sampler = testing::multi::full_sampler(data.index.n_features);
    builder->run(rows, sampler);  // leaves node 0's tables in place
    hist = MultiTreeBuilder::node_histograms(data.index, gradients, rows);
  }
  MultiSplitCandidate search(std::vector<std::uint32_t> features,
                             const std::vector<std::uint32_t>* allowed = nullptr) const {
    return builder->search_node(0, hist, features, allowed, rows.size());
  }
  float gain(const std::vector<HistogramBin>& first, const std::vector<HistogramBin>& second,
             std::int8_t d = 0) const {
    return static_cast<float>(builder->split_score(0, d, first, second) - builder->node_scores[0]);
  }
};

// Sums of the rows selected by `pick`, per output.
template <class Pick>
std::vector<HistogramBin> sums_of(const std::vector<GradientPair>& pairs, std::size_t rows,
                                  std::size_t width, Pick pick) {
  std::vector<HistogramBin> s(width);
  for (std::size_t r = 0; r < rows; ++r) {
    if (!pick(r)) continue;
    for (std::size_t k = 0; k < width; ++k) {
      s[k].grad_sum += pairs[r * width + k].grad;
      s[k].hess_sum += pairs[r * width + k].hess;
    }
  }
  return s;
}

TEST(MultiSearch, OneBinWithMissingRowsSplitsPresentAgainstMissing) {
  // Feature 0 holds one value in rows 0..3 and is missing in rows 4..7.
  std::vector<float> v = {1, 1, 1, 1, kNaN, kNaN, kNaN, kNaN};
  std::vector<GradientPair> p;
  for (int r = 0; r < 8; ++r) {
    const float g = r < 4 ? -2.0f : 2.0f;  // present rows weigh more
    p.push_back({g, 1.0f});
    p.push_back({g, 1.0f});
  }
  const std::uint64_t b0 = 0;
  {
    const Searcher s(testing::multi::make_data(v, 8, 1), p, 2);
    const MultiSplitCandidate c = s.search({0});
    EXPECT_FALSE(c.rule.categorical);
    EXPECT_EQ(c.rule.numeric.kind, NumericKind::BinThreshold);  // forward: missing right
    EXPECT_EQ(c.rule.numeric.position, b0);
    EXPECT_EQ(c.default_left, 0);
    EXPECT_GT(c.gain, 0.0f);
  }
  {
    // Increasing: present (first, higher weight) before missing breaks the
    // direction; the backward scan's missing-left candidate keeps it.
    const Searcher s(testing::multi::make_data(v, 8, 1), p, 2, {1});
    const MultiSplitCandidate c = s.search({0});
    EXPECT_EQ(c.rule.numeric.kind, NumericKind::MissingOnly);
    EXPECT_EQ(c.default_left, 1);
    EXPECT_EQ(c.first, sums_of(p, 8, 2, [](std::size_t r) { return r >= 4; }));
    EXPECT_GT(c.gain, 0.0f);
  }
}

TEST(MultiSearch, NoMissingRowsScansForwardOnly) {
  // Every row present: the best split has default_left 0 (forward).
  const std::vector<float> v = {0, 0, 1, 1, 2, 2};
  std::vector<GradientPair> p;
  for (int r = 0; r < 6; ++r) {
    p.push_back({r < 2 ? 3.0f : -1.0f, 1.0f});
    p.push_back({r < 2 ? -3.0f : 1.0f, 1.0f});
  }
  const Searcher s(testing::multi::make_data(v, 6, 1), p, 2);
  const MultiSplitCandidate c = s.search({0});
  EXPECT_EQ(c.rule.numeric.kind, NumericKind::BinThreshold);
  EXPECT_EQ(c.rule.numeric.position, 0u);
  EXPECT_EQ(c.default_left, 0);
  EXPECT_EQ(c.first, sums_of(p, 6, 2, [](std::size_t r) { return r < 2; }));
}

TEST(MultiSearch, ThreeCategoriesAreTestedOneAgainstTheRest) {
  // Categories 0, 1, 2 and missing rows. The missing rows alone against
  // every category would be the best partition, but it is none of the six
  // one-vs-rest candidates; the search returns the best of those six.
  std::vector<float> v;
  std::vector<GradientPair> p;
  const float grads[4] = {1.0f, 0.8f, -0.3f, -6.0f};  // categories 0, 1, 2, missing
  for (int r = 0; r < 40; ++r) {
    const int c = r % 4;
    v.push_back(c == 3 ? kNaN : static_cast<float>(c));
    p.push_back({grads[c], 1.0f});
    p.push_back({-grads[c] * 0.5f, 1.0f});
  }
  const Searcher s(testing::multi::make_data(v, 40, 1, {0}), p, 2);
  const MultiSplitCandidate c = s.search({0});
  ASSERT_TRUE(c.rule.categorical);

  float best = 0.0f;
  std::uint32_t best_cat = 0;
  std::uint8_t best_dl = 0;
  for (int cat = 0; cat < 3; ++cat) {
    for (int with_missing = 0; with_missing < 2; ++with_missing) {
      auto in_second = [&](std::size_t r) {
        return static_cast<int>(r % 4) == cat || (with_missing && r % 4 == 3);
      };
      const auto second = sums_of(p, 40, 2, in_second);
      const auto first = sums_of(p, 40, 2, [&](std::size_t r) { return !in_second(r); });
      const float g = s.gain(first, second);
      if (g > best) {
        best = g;
        best_cat = cat;
        best_dl = with_missing ? 0 : 1;
      }
    }
  }
  auto missing_only = sums_of(p, 40, 2, [](std::size_t r) { return r % 4 == 3; });
  auto categories = sums_of(p, 40, 2, [](std::size_t r) { return r % 4 != 3; });
  ASSERT_GT(s.gain(categories, missing_only), best) << "the fixture needs a better 7th partition";
  EXPECT_EQ(c.gain, best);
  EXPECT_EQ(c.rule.categories, std::vector<std::uint32_t>{best_cat});
  EXPECT_EQ(c.default_left, best_dl);
}

// 100 categories, `low` of them with a negative weight and the rest with a
// positive one, and `missing` rows that behave like the low group. The best
// split separates the low group (with the missing rows) from the rest.
struct Hundred {
  std::vector<std::uint32_t> low;
  MultiSplitCandidate best;
  float low_with_missing_gain = 0.0f;  // low + missing against the rest
};

Hundred hundred_categories(std::size_t low, std::size_t missing) {
  Hundred out;
  std::vector<float> v;
  std::vector<GradientPair> p;
  std::vector<int> in_low;
  for (std::uint32_t cat = 0; cat < 100; ++cat) {
    // Scatter the low group over the category values.
    const bool is_low = (cat * 37) % 100 < low;
    if (is_low) out.low.push_back(cat);
    for (int r = 0; r < 3; ++r) {
      v.push_back(static_cast<float>(cat));
      in_low.push_back(is_low ? 1 : 0);
      const float g = is_low ? 1.0f : -3.0f;
      p.push_back({g, 1.0f});
      p.push_back({g * 0.5f, 1.0f});
    }
  }
  for (std::size_t r = 0; r < missing; ++r) {
    v.push_back(kNaN);
    in_low.push_back(1);
    p.push_back({1.0f, 1.0f});
    p.push_back({0.5f, 1.0f});
  }
  const std::size_t rows = v.size();
  const Searcher s(testing::multi::make_data(v, rows, 1, {0}), p, 2);
  out.best = s.search({0});
  auto pick = [&](bool side) { return sums_of(p, rows, 2, [&](std::size_t r) { return (in_low[r] == 1) == side; }); };
  out.low_with_missing_gain = s.gain(pick(false), pick(true));
  return out;
}

TEST(MultiSearch, HundredCategoriesTryAtMostSixtyThreePrefixesPerDirection) {
  // 63 low-weight categories: the 63rd ascending prefix, found first.
  Hundred h = hundred_categories(63, 0);
  ASSERT_TRUE(h.best.rule.categorical);
  EXPECT_EQ(h.best.default_left, 1);
  EXPECT_EQ(h.best.rule.categories, h.low);
  // 64: beyond the ascending prefixes; the descending pass finds the same
  // set (with the missing rows, of which there are none).
  h = hundred_categories(64, 0);
  ASSERT_TRUE(h.best.rule.categorical);
  EXPECT_EQ(h.best.default_left, 0);
  EXPECT_EQ(h.best.rule.categories, h.low);
  // 36 low categories joined by the missing rows: that set would take a
  // 64th descending step, so the search settles for a lesser candidate.
  h = hundred_categories(36, 30);
  ASSERT_TRUE(h.best.rule.categorical);
  EXPECT_GT(h.best.gain, 0.0f);
  EXPECT_GT(h.low_with_missing_gain, h.best.gain);
  EXPECT_FALSE(h.best.rule.categories == h.low && h.best.default_left == 0);
}

TEST(MultiSearch, EqualGainsGoToTheLowerFeatureSeriallyAndInParallel) {
  // Features 1 and 2 are the same column, feature 0 is noise; 20000 rows
  // put the search on the parallel path with 8 workers.
  const std::size_t n = 20000;
  rng::Rng g = rng::Rng::seed_from_u64(9);
  std::vector<float> v;
  std::vector<GradientPair> p;
  for (std::size_t r = 0; r < n; ++r) {
    const float x = static_cast<float>(g.next_u64() % 20);
    v.push_back(static_cast<float>(g.next_u64() % 20));
    v.push_back(x);
    v.push_back(x);
    p.push_back({x < 7 ? 1.0f : -1.0f, 1.0f});
    p.push_back({x < 7 ? -0.5f : 0.5f, 1.0f});
  }
  const Searcher s(testing::multi::make_data(v, n, 3), p, 2);
  for (std::size_t threads : {1u, 8u}) {
    auto c = pool::run_with_nthread(threads, [&]() -> Result<MultiSplitCandidate> {
      return s.search({0, 2, 1});
    });
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->feature, 1u) << threads;
    EXPECT_GT(c->gain, 0.0f);
  }
}

TEST(MultiSearch, AllowedListFiltersFeaturesAndPositiveGainsOnly) {
  const std::vector<float> v = {0, 5, 0, 5, 1, 6, 1, 6};
  std::vector<GradientPair> p;
  for (int r = 0; r < 4; ++r) {
    p.push_back({r < 2 ? 2.0f : -2.0f, 1.0f});
    p.push_back({0.0f, 1.0f});
  }
  const Searcher s(testing::multi::make_data(v, 4, 2), p, 2);
  EXPECT_EQ(s.search({0, 1}).feature, 0u);
  const std::vector<std::uint32_t> only_one = {1};
  const MultiSplitCandidate c = s.search({0, 1}, &only_one);
  EXPECT_EQ(c.feature, 1u);
  const std::vector<std::uint32_t> empty;
  const MultiSplitCandidate none = s.search({0, 1}, &empty);
  EXPECT_EQ(none.gain, 0.0f);
  EXPECT_TRUE(none.first.empty());
  EXPECT_EQ(none.rule.numeric.kind, NumericKind::MissingOnly);
}

TEST(MultiSearch, KeepBetterBreaksTiesByFeatureAndDropsInfiniteGains) {
  auto cand = [](float gain, std::uint32_t f) {
    MultiSplitCandidate c;
    c.gain = gain;
    c.feature = f;
    return c;
  };
  MultiSplitCandidate best = cand(1.0f, 3);
  best.keep_better(cand(1.0f, 5));
  EXPECT_EQ(best.feature, 3u);
  best.keep_better(cand(1.0f, 2));
  EXPECT_EQ(best.feature, 2u);
  best.keep_better(cand(std::numeric_limits<float>::infinity(), 1));
  EXPECT_EQ(best.feature, 2u);
  best.keep_better(cand(std::nanf(""), 0));
  EXPECT_EQ(best.feature, 2u);
  best.keep_better(cand(1.5f, 9));
  EXPECT_EQ(best.feature, 9u);
}

}  // namespace
}  // namespace tarnvelde::tree::builder::multi
