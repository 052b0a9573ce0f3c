// Sample summaries: the array check, mean, quantiles and CRPS.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "diffusion/summaries.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::diffusion {
namespace {

using testing::error_text;

// Covers the shape rules for a flat array of draws. With 2 samples and 3 outputs a row takes 6
// values, and 10 is not a multiple of 6.
TEST(SampleSummaries, CheckSamples) {
  const std::vector<float> ten(10, 1.0f);
  EXPECT_EQ(error_text(check_samples(ten, 0, 3)), "invalid samples: needs at least one sample and one output, got 0 and 3");
  EXPECT_EQ(error_text(check_samples(ten, 2, 3)), "invalid samples: 10 draws are not whole rows of 2 samples × 3 outputs");
  // Here samples times outputs is (2^64 - 1) * 2, which would wrap around, so the product has to
  // be checked before it is used as a row size.
  EXPECT_EQ(error_text(check_samples(ten, ~std::uint64_t{0}, 2)),
            "invalid samples: 18446744073709551615 samples × 2 outputs overflows usize");
  std::vector<float> bad(4, 1.0f);
  bad[2] = NAN;
  EXPECT_EQ(error_text(check_samples(bad, 2, 2)), "invalid samples: all draws must be finite");
  // No draws at all is valid when the shape is: it means zero rows, and the mean is then empty
  // too.
  auto empty = check_samples({}, 4, 2);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_TRUE(samples_mean(*empty).empty());
}

TEST(SampleSummaries, Values) {
  // 1 row, 4 samples, 2 outputs: output 0 draws 4, 1, 3, 2; output 1 draws 0, 0, 1, 1.
  const std::vector<float> v{4, 0, 1, 0, 3, 1, 2, 1};
  auto s = check_samples(v, 4, 2);
  ASSERT_TRUE(s);
  EXPECT_EQ(samples_mean(*s), (std::vector<double>{2.5, 0.5}));
  // The levels are unsorted and 0.5 comes twice, so the results must follow the given order and
  // keep duplicates.
  const std::vector<double> levels{0.5, 0.0, 1.0, 0.5};
  auto q = samples_quantiles(*s, levels);
  ASSERT_TRUE(q);
  // Values are grouped by level, then by output. Output 0 sorted is 1, 2, 3, 4, so level 0.5 gives
  // 2.5, level 0 gives 1 and level 1 gives 4.
  EXPECT_EQ(*q, (std::vector<double>{2.5, 0.5, 1, 0, 4, 1, 2.5, 0.5}));
  auto none = samples_quantiles(*s, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (const double bad : {1.5, std::nan("")}) {
    const std::vector<double> l{0.5, bad};
    EXPECT_EQ(error_text(samples_quantiles(*s, l)).substr(0, 66),
              "invalid parameter `levels`: quantile levels must be in [0, 1], got");
  }

  const std::vector<float> two{0, 1};  // 1 row, 2 samples, 1 output
  auto t = check_samples(two, 2, 1);
  const std::vector<float> label0{0.0f};
  // The mean distance to the label is (0 + 1) / 2 = 0.5. The pair distances sum to 2, and 2 / (2 *
  // 4) = 0.25 is taken off.
  EXPECT_EQ(*samples_crps(*t, label0), (std::vector<double>{0.25}));
  const std::vector<float> one{3.5f};
  EXPECT_EQ(*samples_crps(*check_samples(one, 1, 1), one), (std::vector<double>{0.0}));
  const std::vector<float> labels2{0.0f, 1.0f};
  EXPECT_EQ(error_text(samples_crps(*t, labels2)), "dimension mismatch: crps labels (expected 1, got 2)");
  const std::vector<float> nan_label{NAN};
  EXPECT_EQ(error_text(samples_crps(*t, nan_label)), "invalid labels: all labels must be finite");

  // The sorted form equals the pairwise ensemble estimator.
  const std::vector<float> draws{0.3f, -1.2f, 2.5f, 0.7f, 0.7f};
  const double y = 0.4;
  double a = 0, pairs = 0;
  for (float xi : draws) {
    a += std::abs(xi - y);
    // Both orders of a pair and each draw with itself are counted, which is why the divisor below
    // is 2 * 25.
    for (float xj : draws) pairs += std::abs(static_cast<double>(xi) - xj);
  }
  const double expected = a / 5 - pairs / (2 * 25);
  const std::vector<float> yl{static_cast<float>(y)};
  // The label is rounded to float while the expected value uses the double 0.4, so exact equality
  // cannot be asked for.
  EXPECT_NEAR((*samples_crps(*check_samples(draws, 5, 1), yl))[0], expected, 1e-7);
}

}  // namespace
}  // namespace tarnvelde::diffusion
