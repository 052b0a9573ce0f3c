#pragma once
// Table-driven check that an objective's gradient and hessian are the first
// and second derivatives of its pointwise loss in the margin, by central
// differences of the loss at unit weight.
//
// Add rows for an objective as
//   const FiniteDifferenceCase cases[] = {{margin, label}, ...};
//   expect_gradient_matches_loss(objective, cases, {.check_hessian = true});

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "objective/objective.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::objective::testing {

// These helpers extend the common ones: `testing::x` names either kind from
// anywhere in the enclosing namespaces.
using namespace ::tarnvelde::testing;

struct FiniteDifferenceCase {
  float margin;
  float label;
};

struct FiniteDifferenceOptions {
  bool check_hessian = true;
  float step = 1.0f / 256.0f;  // a power of two keeps x +- step exact for moderate x
  double abs_tolerance = 1e-4;
  double rel_tolerance = 2e-3;
};

inline void expect_gradient_matches_loss(const Objective& objective, std::span<const FiniteDifferenceCase> cases,
                                         FiniteDifferenceOptions options = {}) {
  auto loss = objective.pointwise_loss();
  ASSERT_TRUE(loss.has_value()) << objective.name() << " has no pointwise loss";
  ASSERT_EQ(objective.n_outputs(), 1u) << objective.name();
  std::vector<float> margins;
  std::vector<float> labels;
  for (const auto& c : cases) {
    margins.push_back(c.margin);
    labels.push_back(c.label);
  }
  std::vector<GradientPair> out(cases.size());
  objective.gradient(margins, labels, std::nullopt, out);
  const auto close = [&](double got, double want) {
    return std::fabs(got - want) <= options.abs_tolerance + options.rel_tolerance * std::fabs(want);
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const float x = cases[i].margin;
    const float y = cases[i].label;
    const float hi = x + options.step;
    const float lo = x - options.step;
    const double width = static_cast<double>(hi) - static_cast<double>(lo);
    const double l_hi = (*loss)(hi, y);
    const double l_mid = (*loss)(x, y);
    const double l_lo = (*loss)(lo, y);
    const double grad = (l_hi - l_lo) / width;
    EXPECT_TRUE(close(out[i].grad, grad))
        << objective.name() << " at margin " << x << ", label " << y << ": gradient " << out[i].grad
        << ", loss slope " << grad;
    if (options.check_hessian) {
      const double half = width / 2.0;
      const double hess = (l_hi - 2.0 * l_mid + l_lo) / (half * half);
      EXPECT_TRUE(close(out[i].hess, hess))
          << objective.name() << " at margin " << x << ", label " << y << ": hessian " << out[i].hess
          << ", loss curvature " << hess;
    }
  }
}

}  // namespace tarnvelde::objective::testing
