#pragma once
// Mathematical functions in f64 for the distributional objectives and the
// predictive distributions: log-gamma, digamma and trigamma, erfc, the log of
// the normal distribution function, the normal quantile, the regularized
// incomplete gamma functions (with Temme's expansion for large shapes) and
// the continued fraction of the incomplete beta function. All are pure, keep
// no state, allocate nothing, and report a domain violation by their value.

#include <utility>

namespace tarnvelde::objective::mathfn {

// Stirling correction S(z); S(1/x^2)/x = ln G(x) - ((x - 1/2) ln x - x + ln sqrt(2 pi)).
double stirling_correction(double z) noexcept;
// Digamma tail T(z); psi(w) - ln w ~ -1/(2w) - T(1/w^2).
double digamma_tail(double z) noexcept;
// Trigamma tail V(w) ~ psi'(w) - 1/w (accurate for w >= 10).
double trigamma_tail(double w) noexcept;

// ln G(x) for x >= 0; NaN for x < 0 or NaN, +inf at 0.
double ln_gamma(double x) noexcept;
// ln G(a + b) - ln G(a).
double ln_gamma_ratio(double a, double b) noexcept;
// psi(x) - ln x; NaN for x <= 0.
double digamma_minus_log(double x) noexcept;
// psi'(x); NaN for x <= 0.
double trigamma(double x) noexcept;
// psi'(x) - 1/x: the trigamma tail for x >= 10, trigamma(x) - 1/x below.
double trigamma_minus_inv(double x) noexcept;

double erfc(double x) noexcept;
// ln Phi(x), finite far into the lower tail.
double normal_log_cdf(double x) noexcept;
// Phi^-1(p): Acklam's approximation with one Halley step.
double normal_quantile(double p) noexcept;

// Regularized lower and upper incomplete gamma functions.
double gamma_p(double a, double x) noexcept;
double gamma_q(double a, double x) noexcept;
// (P, Q) by Temme's uniform expansion for large a.
std::pair<double, double> gamma_temme(double a, double x) noexcept;
// (d, phi) with d = (x - a)/a and phi = x/a - 1 - ln(x/a), without cancellation.
std::pair<double, double> log_ratio_deviation(double a, double x) noexcept;
// The series 2c^2/(1 - c) - 2c * sum c^(2k)/(2k + 1) for b - 1 - ln b, c = (b - 1)/(b + 1).
double log_deviation_series(double c) noexcept;

// The continued fraction of the regularized incomplete beta function.
double beta_cf(double a, double b, double x) noexcept;

// d/dr of the negative binomial log-probability of y (mean mu, size r).
double negbin_size_score(double mu, double r, double y) noexcept;

// The gamma log prefix ln(x^a e^-x / G(a)).
double gamma_log_prefix(double a, double x) noexcept;

}  // namespace tarnvelde::objective::mathfn
