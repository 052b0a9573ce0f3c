/*
 * Checks the softmax objective against fixed numbers, a numeric derivative of its loss, and itself
 * at different worker counts. Margins and output pairs are stored row by row, K per row, while
 * labels and weights hold one entry per row. Where a test wants exact equality, its expected value
 * repeats the float steps in a fixed order; elsewhere a tolerance absorbs rounding.
 */
#include "objective/multiclass.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "objective/choice.hpp"
#include "simd/mod.hpp"
#include "objective/objective_support.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::objective {
namespace {

using ::tarnvelde::testing::view_of;

TEST(ObjectiveSoftmax, RowsInPlace) {
  std::vector<float> v{1.0f, 2.0f, 3.0f};
  softmax_rows_in_place(v, 3);
  EXPECT_NEAR(v[0], 0.09003057f, 1e-7f);
  EXPECT_NEAR(v[1], 0.24472848f, 1e-7f);
  EXPECT_NEAR(v[2], 0.66524094f, 1e-7f);
  // A short final piece is normalised on its own.
  std::vector<float> w{0.0f, 0.0f, 5.0f};
  softmax_rows_in_place(w, 2);
  EXPECT_EQ(w, (std::vector<float>{0.5f, 0.5f, 1.0f}));
}

TEST(ObjectiveSoftmax, NamesAndLabels) {
  auto prob = make_softmax(ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3));
  auto hard = make_softmax(ObjectiveSpec::multiclass(ObjectiveId::MultiSoftmax, 3));
  EXPECT_EQ(prob->name(), "multi:softprob");
  EXPECT_EQ(hard->name(), "multi:softmax");
  EXPECT_EQ(prob->n_outputs(), 3u);
  EXPECT_EQ(prob->default_metric().id(), metric::MetricId::Mlogloss);
  const std::string domain = Error::invalid_data("labels", "outside the objective's valid domain").to_string();
  // With K = 3 the valid labels are the whole numbers 0, 1 and 2, so this list covers a fraction,
  // a negative, the first index past the end and NaN.
  for (float bad : {1.5f, -1.0f, 3.0f, std::nanf("")}) {
    const std::vector<float> labels{0.0f, bad};
    auto r = prob->check_labels(view_of(labels));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().to_string(), domain);
  }
  // Negative zero compares equal to 0, so it has to pass as class 0.
  const std::vector<float> good{-0.0f, 1.0f, 2.0f};
  EXPECT_TRUE(prob->check_labels(view_of(good)).has_value());
}

TEST(ObjectiveSoftmax, Intercepts) {
  const SoftmaxObjective obj(3, true);
  const std::vector<float> labels{0.0f, 0.0f, 1.0f, 2.0f};
  const std::vector<float> m = obj.initial_margins(view_of(labels));
  ASSERT_EQ(m.size(), 3u);
  const float a = std::log(0.5f + 1e-6f), b = std::log(0.25f + 1e-6f);
  // The class shares 0.5, 0.25 and 0.25 give a mean log near -1.155, so the margins come out near
  // 0.462, -0.231 and -0.231. The terms are added in class order because the exact checks below
  // would notice another rounding.
  const float mean = ((-0.0f + a / 3.0f) + b / 3.0f) + b / 3.0f;
  EXPECT_EQ(m[0], a - mean);
  EXPECT_EQ(m[1], b - mean);
  EXPECT_NEAR(m[0] + m[1] + m[2], 0.0f, 1e-6f);
  const std::vector<float> empty;
  for (float v : obj.initial_margins(view_of(empty))) EXPECT_FALSE(std::isfinite(v));
}

TEST(ObjectiveSoftmax, ScalarGradients) {
  const SoftmaxObjective obj(3, true);
  const std::vector<float> margins{0.0f, 0.0f, 0.0f, -200.0f, -200.0f, -200.0f, 1.0f, 2.0f, 3.0f};
  const std::vector<float> labels{1.0f, 0.0f, 5.0f};
  const std::vector<float> w{1.0f, 0.0f, 2.0f};
  std::vector<GradientPair> out(9);
  obj.gradient(margins, labels, std::span<const float>(w), out);
  const float third = std::exp(0.0f) / 3.0f;
  EXPECT_EQ(out[0].grad, third);
  EXPECT_EQ(out[1].grad, third - 1.0f);
  EXPECT_EQ(out[1].hess, (1.0f - third) * (third + third));
  // Margins of -200 underflow a plain float exp to 0, and 0 / 0 times weight 0 is still NaN, so
  // this row also needs a normalisation that does not underflow. The hessian keeps a tiny positive
  // floor although the weight is 0.
  for (std::size_t k = 3; k < 6; ++k) EXPECT_EQ(out[k], (GradientPair{0.0f, 1e-16f}));  // weight 0
  // Label 5 >= K: no class gets the -1 term.
  std::vector<float> p{1.0f, 2.0f, 3.0f};
  softmax_rows_in_place(p, 3);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(out[6 + k].grad, p[k] * 2.0f, 1e-6f);
}

TEST(ObjectiveSoftmax, GradientIsCrossEntropyDerivative) {
  const SoftmaxObjective obj(4, true);
  const std::vector<float> x{0.3f, -1.0f, 2.0f, 0.5f};
  const std::vector<float> labels{2.0f};
  std::vector<GradientPair> out(4);
  obj.gradient(x, labels, std::nullopt, out);
  // The label is fixed at class 2 here, so it has to change together with `labels`. Doubles keep
  // the 1e-4 step well above rounding error.
  auto loss = [&](std::vector<double> m) {
    double mx = m[0];
    for (double v : m) mx = std::max(mx, v);
    double s = 0.0;
    for (double v : m) s += std::exp(v - mx);
    return -(m[2] - mx - std::log(s));
  };
  for (std::size_t k = 0; k < 4; ++k) {
    std::vector<double> up(x.begin(), x.end()), down(x.begin(), x.end());
    up[k] += 1e-4;
    down[k] -= 1e-4;
    EXPECT_NEAR(out[k].grad, (loss(up) - loss(down)) / 2e-4, 1e-5) << k;
  }
}

TEST(ObjectiveSoftmax, DispatcherAndParallelChunks) {
  // K = 2: 8 rows take the vector kernel (where available), 7 rows never.
  EXPECT_EQ(simd::softmax_uses_vector_kernel(2, 16, 8, std::nullopt, 16), simd::cpu_has_avx2_fma());
  EXPECT_FALSE(simd::softmax_uses_vector_kernel(2, 14, 7, std::nullopt, 14));
  for (std::size_t k : {2u, 3u, 4u}) {
    const SoftmaxObjective obj(k, true);
    const std::size_t n = 20000;
    std::vector<float> margins(n * k), labels(n), w(n);
    // The cast to int comes before the subtraction, since an unsigned 0 - 18 would wrap; margins
    // run from -7.2 to 7.2.
    for (std::size_t i = 0; i < n * k; ++i) margins[i] = static_cast<float>(static_cast<int>(i % 37) - 18) * 0.4f;
    for (std::size_t r = 0; r < n; ++r) {
      labels[r] = static_cast<float>(r % k);
      w[r] = 0.25f * static_cast<float>(r % 5);
    }
    margins[5] = 150.0f;  // one wide row somewhere
    ::tarnvelde::testing::expect_same_at_1_and_8([&] {
      std::vector<GradientPair> out(n * k);
      obj.gradient(margins, labels, std::span<const float>(w), out);
      return out;
    });
  }
}

}  // namespace
}  // namespace tarnvelde::objective
