// The count-likelihood metrics: poisson-nloglik, gamma-nloglik and
// tweedie-nloglik. Each scores a positive predicted mean by the negative
// log-likelihood of the label, up to terms that do not involve the
// prediction, all in f64.

#include <cmath>
#include <optional>

#include "error/internal.hpp"
#include "metric/elementwise.hpp"
#include "metric/families.hpp"
#include "text/cat.hpp"

namespace tarnvelde::metric {

namespace {

// The prediction floor: max(p, 1e-8), a NaN prediction counting as 1e-8.
inline double floored_mean(float p) {
  const double mean = static_cast<double>(p);
  return mean > 1e-8 ? mean : 1e-8;
}

struct PoissonTerm {
  static constexpr bool kParallelTerms = true;

  double operator()(float p, float y, float w) const {
    const double mean = floored_mean(p);
    return (mean - static_cast<double>(y) * std::log(mean)) * static_cast<double>(w);
  }
};

struct GammaTerm {
  static constexpr bool kParallelTerms = true;

  double operator()(float p, float y, float w) const {
    const double mean = floored_mean(p);
    return (std::log(mean) + static_cast<double>(y) / mean) * static_cast<double>(w);
  }
};

// -y * mean^(1 - rho) / (1 - rho) + mean^(2 - rho) / (2 - rho).
//
// At rho = 1 the first part divides by zero. Its expansion around rho = 1,
// -y / (1 - rho) - y * ln(mean) + O(1 - rho), holds a constant -y / (1 - rho)
// that does not involve the prediction and diverges; what remains tends to
// -y * ln(mean), and the second part becomes mean exactly. So rho = 1 is
// scored by mean - y * ln(mean), the Poisson term: the same likelihood with
// the prediction-free constant dropped, as every term here is defined.
struct TweedieTerm {
  static constexpr bool kParallelTerms = true;

  double one_minus_rho;
  double two_minus_rho;

  explicit TweedieTerm(double rho) : one_minus_rho(1.0 - rho), two_minus_rho(2.0 - rho) {}

  double operator()(float p, float y, float w) const {
    const double mean = floored_mean(p);
    const double label = static_cast<double>(y);
    if (one_minus_rho == 0.0) return (mean - label * std::log(mean)) * static_cast<double>(w);
    const double first = -label * std::pow(mean, one_minus_rho) / one_minus_rho;
    const double second = std::pow(mean, two_minus_rho) / two_minus_rho;
    return (first + second) * static_cast<double>(w);
  }
};

}  // namespace

MetricPtr make_count_metric(const MetricKind& kind) {
  switch (kind.id()) {
    case MetricId::PoissonNloglik:
      return make_elementwise("poisson-nloglik", PoissonTerm{});
    case MetricId::GammaNloglik:
      return make_elementwise("gamma-nloglik", GammaTerm{});
    case MetricId::TweedieNloglik: {
      const std::optional<double> rho = kind.rho();
      TARNVELDE_ASSERT(rho.has_value(), "tweedie-nloglik: kind without a variance power");
      // The name shows rho rounded to five decimals; the term uses it as given.
      return make_elementwise(tweedie_metric_name(*rho), TweedieTerm(*rho));
    }
    default:
      break;
  }
  error::internal_failure(text::cat("make_count_metric: metric id ", static_cast<unsigned>(kind.code()),
                                    " is not a count-likelihood metric"));
}

}  // namespace tarnvelde::metric
