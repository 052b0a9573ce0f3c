#include "training/ebm/fast.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "data/dmatrix.hpp"
#include "pool/sized.hpp"
#include "rng/rng.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::training::ebm {
namespace {

using objective::GradientPair;
using Terms = std::vector<std::vector<std::uint32_t>>;

data::DMatrix dense(std::vector<float> x, std::size_t rows, std::size_t cols) {
  auto m = data::DMatrix::from_dense(x, rows, cols, std::nanf(""));
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

// Squared-error gradients of y = [x0 > .5] xor [x1 > .5] at margin 0, plus
// features 2 and 3 of noise; feature 4 constant.
struct XorSet {
  data::DMatrix data;
  std::vector<GradientPair> grads;
};
XorSet xor_set(std::size_t n) {
  rng::Rng g = rng::Rng::seed_from_u64(5);
  std::vector<float> x(n * 5);
  std::vector<GradientPair> grads(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < 4; ++c) x[r * 5 + c] = static_cast<float>(g.next_f64());
    x[r * 5 + 4] = 1.0f;
    const bool y = (x[r * 5] > 0.5f) != (x[r * 5 + 1] > 0.5f);
    grads[r] = GradientPair{y ? -1.0f : 1.0f, 1.0f};
  }
  return {dense(std::move(x), n, 5), std::move(grads)};
}

TEST(FastPairScreen, FindsTheInteractionAndScoresSingleBinFeaturesZero) {
  const XorSet s = xor_set(2000);
  const config::TrainingParams params = testing::params_of({{"max_bin", 16}});
  const Terms top = fast_pair_screen(params, s.data, nullptr, s.grads, 1);
  EXPECT_EQ(top, (Terms{{0, 1}}));
  const std::vector<PairScore> scores = fast_pair_scores(params, s.data, nullptr, s.grads);
  ASSERT_EQ(scores.size(), 10u);
  // Pairs with the constant feature 4: (0,4)=3, (1,4)=6, (2,4)=8, (3,4)=9.
  for (std::size_t p : {3u, 6u, 8u, 9u}) EXPECT_EQ(scores[p].score, 0.0) << p;
  for (const PairScore& r : scores) EXPECT_GE(r.score, 0.0);
  // Every pair, best first; the zero scores keep lexicographic order.
  const Terms all = fast_pair_screen(params, s.data, nullptr, s.grads, 10);
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(std::vector(all.end() - 4, all.end()), (Terms{{0, 4}, {1, 4}, {2, 4}, {3, 4}}));
  // Workers do not change the result.
  auto eight = pool::run_with_nthread(8, [&]() -> Result<Terms> {
    return fast_pair_screen(params, s.data, nullptr, s.grads, 10);
  });
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(*eight, all);
}

TEST(FastPairScreen, EmptyCasesAndTiesInLexicographicOrder) {
  const config::TrainingParams params = testing::params_of({});
  const data::DMatrix one = dense({1, 2, 3}, 3, 1);
  const std::vector<GradientPair> g3(3, GradientPair{1.0f, 1.0f});
  EXPECT_TRUE(fast_pair_screen(params, one, nullptr, g3, 5).empty());
  // Every feature a single bin: all scores 0, pairs in lexicographic order.
  const data::DMatrix flat = dense(std::vector<float>(12, 2.0f), 3, 4);
  EXPECT_TRUE(fast_pair_screen(params, flat, nullptr, g3, 0).empty());
  EXPECT_EQ(fast_pair_screen(params, flat, nullptr, g3, 4), (Terms{{0, 1}, {0, 2}, {0, 3}, {1, 2}}));
}

TEST(FastPairScreen, PartialSelectionKeepsTheFullSortOrder) {
  // Many ties, signed zeros and a NaN: the first k of the partial selection
  // equal the first k of a full sort, above a few thousand pairs.
  rng::Rng g = rng::Rng::seed_from_u64(9);
  std::vector<PairScore> records(6000);
  for (std::size_t p = 0; p < records.size(); ++p) {
    const std::uint64_t kind = g.below(10);
    const double score = kind == 0 ? -0.0 : kind == 1 ? 0.0 : static_cast<double>(g.below(50));
    records[p] = PairScore{score, p};
  }
  records[17].score = std::nan("");
  for (std::uint64_t k : {1u, 10u, 500u, 5999u, 6000u, 7000u}) {
    std::vector<PairScore> full = records;
    select_best_pairs(full, full.size());
    std::vector<PairScore> part = records;
    select_best_pairs(part, k);
    ASSERT_EQ(part.size(), std::min<std::size_t>(k, records.size()));
    for (std::size_t i = 0; i < part.size(); ++i) {
      EXPECT_EQ(part[i].pair, full[i].pair) << k << " " << i;
    }
  }
  std::vector<PairScore> full = records;
  select_best_pairs(full, full.size());
  EXPECT_EQ(full.front().pair, 17u);  // positive NaN is largest in the total order
  for (std::size_t i = 1; i < full.size(); ++i) {
    if (full[i].score == full[i - 1].score && std::signbit(full[i].score) == std::signbit(full[i - 1].score))
      EXPECT_LT(full[i - 1].pair, full[i].pair);
  }
}

TEST(FastPairScreen, ManyPairsGiveTheBestOfAllScoresInFullSortOrder) {
  // 600 features (179,700 pairs, several scoring blocks) on 24 rows. Copies
  // of columns give equal positive scores; most columns beyond the first 40
  // are constant, so that about 150,000 pairs score 0 and every cut-off from
  // 40,000 pairs on falls inside that run. The screening keeps only
  // candidates and must return the first k of all scores sorted.
  constexpr std::size_t rows = 24, cols = 600;
  rng::Rng g = rng::Rng::seed_from_u64(21);
  std::vector<float> x(rows * cols);
  std::vector<GradientPair> grads(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      float v = static_cast<float>(g.below(4));
      if (c % 7 == 3) v = x[r * cols + c - 2];       // a copy of column c - 2
      if (c >= 40 && c % 37 != 0) v = 1.0f;          // constant
      x[r * cols + c] = v;
    }
    grads[r] = GradientPair{static_cast<float>(g.below(5)) - 2.0f, 1.0f};
  }
  const data::DMatrix m = dense(std::move(x), rows, cols);
  const config::TrainingParams params = testing::params_of({{"max_bin", 8}});
  std::vector<PairScore> all = fast_pair_scores(params, m, nullptr, grads);
  ASSERT_EQ(all.size(), cols * (cols - 1) / 2);
  select_best_pairs(all, all.size());
  auto pair_of = [](std::uint64_t p) {
    std::uint32_t i = 0;
    while (p >= cols - 1 - i) p -= cols - 1 - i++;
    return std::vector<std::uint32_t>{i, static_cast<std::uint32_t>(i + 1 + p)};
  };
  for (std::uint64_t k : {1u, 37u, 5000u, 40000u, 70000u, 179700u}) {
    const Terms got = fast_pair_screen(params, m, nullptr, grads, k);
    ASSERT_EQ(got.size(), k);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < got.size(); ++i) differ += got[i] != pair_of(all[i].pair);
    EXPECT_EQ(differ, 0u) << k;
  }
  EXPECT_EQ(all[39999].score, 0.0);
  EXPECT_EQ(all[70000].score, 0.0);
}

}  // namespace
}  // namespace tarnvelde::training::ebm
