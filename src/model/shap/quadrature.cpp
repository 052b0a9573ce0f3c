/*
 * Builds the quadrature table from the roots of P8 and evaluates unwind differences on its nodes.
 * Each root is refined in f64, mapped to the unit interval and rounded to f32 only when stored.
 */
#include "model/shap/quadrature.hpp"

#include <cmath>
#include <numbers>

namespace tarnvelde::model::shap {

namespace {

// P8(x) and P7(x) by the three-term recurrence.
void legendre_8(double x, double& p8, double& p7) {
  // Starts from P0 and P1; the turn for m yields P(m + 1), so after m = 7 cur is P8 and prev is
  // P7.
  double prev = 1.0;
  double cur = x;
  for (int m = 1; m < 8; ++m) {
    const double next = ((2.0 * m + 1.0) * x * cur - m * prev) / (m + 1.0);
    prev = cur;
    cur = next;
  }
  p8 = cur;
  p7 = prev;
}

double legendre_8_slope(double x, double p8, double p7) { return 8.0 * (x * p8 - p7) / (x * x - 1.0); }

}  // namespace

QuadratureTable gauss_legendre_8() {
  QuadratureTable table;
  for (std::size_t i = 0; i < kPoints; ++i) {
    // A close first guess: i = 0 gives about 0.9618 for the root near 0.9603. Roots come out in
    // descending order, hence the reversed index when storing.
    double x = std::cos((static_cast<double>(i) + 0.75) * std::numbers::pi / 8.5);
    for (int step = 0; step < 64; ++step) {
      double p8, p7;
      legendre_8(x, p8, p7);
      const double dx = p8 / legendre_8_slope(x, p8, p7);
      x = x - dx;
      if (std::fabs(dx) < 1e-15) break;
    }
    double p8, p7;
    legendre_8(x, p8, p7);
    const double slope = legendre_8_slope(x, p8, p7);
    const double u = (x + 1.0) * 0.5;
    const double w = 2.0 / ((1.0 - x * x) * slope * slope);
    // With t = u * u, dt is 2u du; the factor 0.5 on w comes from halving the interval [-1, 1].
    table.nodes[kPoints - 1 - i] = static_cast<float>(u * u);
    table.weights[kPoints - 1 - i] = static_cast<float>((u + u) * (w * 0.5));
  }
  return table;
}

namespace {
// Made when the library loads: a function-local static would hold a guard
// during its first initialisation, on which a child forked at that moment
// would wait for good.
const QuadratureTable kQuadratureTable = gauss_legendre_8();
}  // namespace

const QuadratureTable& quadrature_table() { return kQuadratureTable; }

float quadrature_log_ratio(const std::array<float, kPoints>& nodes, const float* s, double a,
                           double b) noexcept {
  const double ca = a - 1.0;
  const double cb = b - 1.0;
  double sa = 0.0;
  double sb = 0.0;
  for (std::size_t k = 0; k < kPoints; ++k) {
    const double sk = static_cast<double>(s[k]);
    const double tk = static_cast<double>(nodes[k]);
    const double ta = (sk * ca) / (tk * ca + 1.0);
    const double tb = (sk * cb) / (tk * cb + 1.0);
    // Starting from the first term rather than adding it to 0.0 keeps the sign of a negative zero.
    sa = k == 0 ? ta : sa + ta;
    sb = k == 0 ? tb : sb + tb;
  }
  return static_cast<float>(sa - sb);
}

}  // namespace tarnvelde::model::shap
