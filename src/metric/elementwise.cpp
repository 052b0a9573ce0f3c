// The element-wise regression metrics: rmse, rmsle, mae, mape and mphe.
//
// Each term is computed in the precision the metric defines: rmse and mae
// widen prediction and label to f64 first; rmsle, mape and mphe compute the
// whole weighted term in f32 and widen only the result. No input is clipped.

#include <cmath>

#include "error/internal.hpp"
#include "metric/elementwise.hpp"
#include "metric/families.hpp"
#include "text/cat.hpp"

namespace tarnvelde::metric {

namespace {

struct SquaredErrorTerm {
  double operator()(float p, float y, float w) const {
    const double d = static_cast<double>(p) - static_cast<double>(y);
    return d * d * static_cast<double>(w);
  }
};

struct SquaredLogErrorTerm {
  static constexpr bool kParallelTerms = true;

  double operator()(float p, float y, float w) const {
    const float d = std::log1p(y) - std::log1p(p);
    return static_cast<double>(d * d * w);
  }
};

struct AbsoluteErrorTerm {
  double operator()(float p, float y, float w) const {
    return std::abs(static_cast<double>(p) - static_cast<double>(y)) * static_cast<double>(w);
  }
};

struct AbsolutePercentageErrorTerm {
  double operator()(float p, float y, float w) const {
    const float relative = std::abs((y - p) / y);
    return static_cast<double>(relative * w);
  }
};

// Pseudo-Huber: delta^2 * (sqrt(g^2 + 1) - 1) with g = (y - p) / delta; the
// bracket is multiplied by delta^2 first, then by the weight.
struct PseudoHuberTerm {
  static constexpr bool kParallelTerms = true;

  float slope;
  float slope_squared;

  explicit PseudoHuberTerm(float s) : slope(s), slope_squared(s * s) {}

  double operator()(float p, float y, float w) const {
    const float g = (y - p) / slope;
    const float bracket = std::sqrt(g * g + 1.0f) - 1.0f;
    return static_cast<double>(bracket * slope_squared * w);
  }
};

}  // namespace

MetricPtr make_regression_metric(const MetricKind& kind) {
  switch (kind.id()) {
    case MetricId::Rmse:
      return make_elementwise("rmse", SquaredErrorTerm{}, Finish::RootMean);
    case MetricId::Rmsle:
      return make_elementwise("rmsle", SquaredLogErrorTerm{}, Finish::RootMean);
    case MetricId::Mae:
      return make_elementwise("mae", AbsoluteErrorTerm{});
    case MetricId::Mape:
      return make_elementwise("mape", AbsolutePercentageErrorTerm{});
    case MetricId::Mphe: {
      const std::optional<double> slope = kind.slope();
      TARNVELDE_ASSERT(slope.has_value(), "mphe: kind without a slope");
      return make_elementwise("mphe", PseudoHuberTerm(static_cast<float>(*slope)));
    }
    default:
      break;
  }
  error::internal_failure(text::cat("make_regression_metric: metric id ", static_cast<unsigned>(kind.code()),
                                    " is not an element-wise regression metric"));
}

}  // namespace tarnvelde::metric
