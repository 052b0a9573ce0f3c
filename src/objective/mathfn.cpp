/*
 * Evaluates special functions by switching between a series, a continued fraction and an
 * asymptotic expansion according to the argument. The incomplete gamma pair goes through gamma_pq,
 * which picks the method; erfc and normal_log_cdf share its continued fraction, and Temme's
 * expansion in turn calls erfc. Much of the code rearranges formulas so that large, nearly equal
 * terms cancel on paper rather than in floating point. Iterations stop on a relative tolerance or
 * at a fixed cap, and reaching the cap is not reported.
 */
#include "objective/mathfn.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace tarnvelde::objective::mathfn {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kHalfLn2Pi = 0.9189385332046728;
constexpr double kLnSqrtPi = 0.5723649429247004;
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kPi = 3.141592653589793;
// kTiny replaces a vanishing term in the continued fractions and kHuge is its reciprocal, so a
// zero denominator never causes a division by zero there.
constexpr double kTiny = 1e-300;
constexpr double kHuge = 9.999999999999999e299;
constexpr double kEps = 1e-15;

// Taylor coefficients (constant term first) of the coefficient functions
// C0, C1, C2 of Temme's uniform expansion of the incomplete gamma function.
// Derived exactly in rational arithmetic: lambda - 1 = u(eta) from the series
// inversion of u - ln(1 + u) = eta^2/2; C0 = 1/u - 1/eta and
// C_k = C_{k-1}'/eta + (-1)^k g_k/u with the Stirling coefficients
// g_1 = 1/12, g_2 = 1/288; the fractions are rounded to f64.
constexpr std::array<double, 27> kTemmeC0 = {-0.3333333333333333,0.08333333333333333,-0.014814814814814815,0.0011574074074074073,0.0003527336860670194,-0.0001787551440329218,3.919263178522438e-05,-2.185448510679992e-06,-1.85406221071516e-06,8.296711340953087e-07,-1.7665952736826078e-07,6.707853543401498e-09,1.0261809784240309e-08,-4.382036018453353e-09,9.14769958223679e-10,-2.5514193994946248e-11,-5.830772132550426e-11,2.4361948020667415e-11,-5.0276692801141755e-12,1.1004392031956135e-13,3.371763262400985e-13,-1.392388722418162e-13,2.8534893807047445e-14,-5.139111834242572e-16,-1.9752288294349442e-15,8.099521156704561e-16,-1.6522531216398162e-16};
constexpr std::array<double, 23> kTemmeC1 = {-0.001851851851851852,-0.003472222222222222,0.0026455026455026454,-0.0009902263374485596,0.00020576131687242798,-4.018775720164609e-07,-1.8098550334489977e-05,7.64916091608111e-06,-1.6120900894563446e-06,4.647127802807434e-09,1.378633446915721e-07,-5.752545603517705e-08,1.1951628599778148e-08,-1.7543241719747647e-11,-1.0091543710600413e-09,4.162792991842583e-10,-8.56390702649298e-11,6.067215101604758e-14,7.1624989648114856e-12,-2.933186643771437e-12,5.996696365683689e-13,-2.1671786527323313e-16,-4.978339972369262e-14};
constexpr std::array<double, 19> kTemmeC2 = {0.004133597883597883,-0.0026813271604938273,0.0007716049382716049,2.0093878600823047e-06,-0.0001073665322636516,5.2923448829120125e-05,-1.2760635188618728e-05,3.423578734096138e-08,1.3721957309062934e-06,-6.298992138380055e-07,1.4280614206064242e-07,-2.0477098421990866e-10,-1.409252991086752e-08,6.228974084922022e-09,-1.3670488396617114e-09,9.428356159014678e-13,1.2872252400089318e-10,-5.5645956134363323e-11,1.197593554636698e-11};

template <std::size_t N>
double horner(const std::array<double, N>& c, double x) noexcept {
  // Starts at the highest coefficient, so N must be at least 1. For N = 3 the loop visits i = 1
  // and 0, giving (c2 * x + c1) * x + c0.
  double r = c[N - 1];
  for (std::size_t i = N - 1; i-- > 0;) r = r * x + c[i];
  return r;
}

// Modified Lentz evaluation of the continued fraction
//   1 / (b0 + a1 / (b0 + 2 + a2 / (b0 + 4 + ...))),  a_n = -n (n - shift),
// the shared tail of erfc and of the upper incomplete gamma function.
double lentz_fraction(double b0, double shift) noexcept {
  // d is the reciprocal of the running denominator, c the ratio of successive numerators, and f
  // the product of their steps. b0 is divided by without a guard; the callers here pass about 2 or
  // more, since they come here only for x^2 >= 1.5 or x >= a + 1.
  double b = b0;
  double d = 1.0 / b;
  // A huge start makes num / c vanish in the first step, so c becomes b there.
  double c = kHuge;
  double f = d;
  for (int n = 1; n <= 999999; ++n) {
    b += 2.0;
    const double num = -static_cast<double>(n) * (static_cast<double>(n) - shift);
    double den = b + num * d;
    d = std::fabs(den) < kTiny ? kHuge : 1.0 / den;
    c = b + num / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    const double delta = d * c;
    f *= delta;
    if (std::fabs(delta - 1.0) < kEps) break;
  }
  return f;
}

// The continued fraction of erfc for a = x^2 >= 1.5.
double erfc_fraction(double a) noexcept { return lentz_fraction(a + 0.5, 0.5); }

// Sums 1/a + x/(a(a+1)) + x^2/(a(a+1)(a+2)) + ... With a = x = 1 this is e - 1 = 1.718, and the
// factor exp(-1) from the prefix gives P = 0.632. Under the caller's x < a + 1 each term is
// smaller than the one before.
double gamma_series(double a, double x) noexcept {
  double t = 1.0 / a;
  double s = t;
  double k = a;
  for (int i = 0; i < 1000000; ++i) {
    k += 1.0;
    t = t * x / k;
    s += t;
    if (std::fabs(s) * kEps > std::fabs(t)) break;
  }
  return s;
}

double gamma_fraction(double a, double x) noexcept { return lentz_fraction(x + 1.0 - a, a); }

// (P, Q) or a NaN pair; valid flag false when the domain rules decide.
std::pair<double, double> gamma_pq(double a, double x) noexcept {
  // The negated test also catches a NaN shape. NaN must stop here because it never meets the
  // convergence tests and would run the loops to their caps.
  if (!(a > 0.0) || std::isnan(x)) return {kNaN, kNaN};
  if (x <= 0.0) return {0.0, 1.0};
  if (x == kInf) return {1.0, 0.0};
  if (a >= 10000.0) return gamma_temme(a, x);
  const double prefix = gamma_log_prefix(a, x);
  // The series converges quickly below a + 1 and the fraction above it; the other member of the
  // pair is the complement. For a = 1, x = 2 the fraction is 1/2 and the prefix factor 2e^-2, so Q
  // = e^-2 = 0.135.
  if (x < a + 1.0) {
    const double p = gamma_series(a, x) * std::exp(prefix);
    return {p, 1.0 - p};
  }
  const double q = std::exp(prefix) * gamma_fraction(a, x);
  return {1.0 - q, q};
}

}  // namespace

// Takes z = 1/x^2, and the caller divides the result by x. The series is asymptotic, so it needs
// small z; the switch at 10 gives z <= 0.01.
double stirling_correction(double z) noexcept {
  return 1.0 / 12.0 - z * (1.0 / 360.0 - z * (1.0 / 1260.0 - z * (1.0 / 1680.0 - z * (1.0 / 1188.0 - z * (691.0 / 360360.0)))));
}

double digamma_tail(double z) noexcept {
  return z * (1.0 / 12.0 - z * (1.0 / 120.0 - z * (1.0 / 252.0 - z * (1.0 / 240.0 - z * (1.0 / 132.0 - z * (691.0 / 32760.0))))));
}

// Takes w itself, unlike the two functions above, which take the inverse square.
double trigamma_tail(double w) noexcept {
  const double z = 1.0 / (w * w);
  return z * (0.5 + (1.0 / w) * (1.0 / 6.0 - z * (1.0 / 30.0 - z * (1.0 / 42.0 - z * (1.0 / 30.0 - z * (5.0 / 66.0 - z * (691.0 / 2730.0 - z * (7.0 / 6.0))))))));
}

double ln_gamma(double x) noexcept {
  if (!(x >= 0.0)) return kNaN;
  if (x == 0.0) return kInf;
  // Reflection moves the argument above 0.5, so the recursion is one level deep: x = 0.25 gives
  // ln(pi / sin(pi/4)) - ln_gamma(0.75) = 1.288.
  if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - ln_gamma(1.0 - x);
  if (x >= 10.0) return (x - 0.5) * std::log(x) - x + kHalfLn2Pi + stirling_correction(1.0 / (x * x)) / x;
  // Lanczos approximation with g = 7, used for 0.5 <= x < 10; t is z + g + 1/2.
  const double z = x - 1.0;
  const double t = z + 7.5;
  double a = 0.9999999999998099;
  a += 676.5203681218851 / (z + 1.0);
  a -= 1259.1392167224028 / (z + 2.0);
  a += 771.3234287776531 / (z + 3.0);
  a -= 176.6150291621406 / (z + 4.0);
  a += 12.507343278686905 / (z + 5.0);
  a -= 0.13857109526572012 / (z + 6.0);
  a += 9.984369578019572e-6 / (z + 7.0);
  a += 1.5056327351493116e-7 / (z + 8.0);
  return std::log(a) + (z + 0.5) * std::log(t) + kHalfLn2Pi - t;
}

double ln_gamma_ratio(double a, double b) noexcept {
  // Subtracting two log-gammas would lose digits for large a: at a = 1e9, b = 1 both are near 2e10
  // while the answer is 20.7. Here the large terms are already cancelled in the formula.
  if (a >= 10.0) {
    const double ab = a + b;
    return (a - 0.5) * std::log1p(b / a) + b * std::log(ab) - b + stirling_correction(1.0 / (ab * ab)) / ab -
           stirling_correction(1.0 / (a * a)) / a;
  }
  return ln_gamma(a + b) - ln_gamma(a);
}

double digamma_minus_log(double x) noexcept {
  if (!(x > 0.0)) return kNaN;
  if (x >= 10.0) return -1.0 / (2.0 * x) - digamma_tail(1.0 / (x * x));
  // The recurrence psi(x) = psi(x + 1) - 1/x lifts the argument to 10 or more, where the tail is
  // accurate. From 7.5 it takes three steps to 10.5, and s collects the three reciprocals.
  double w = x;
  double s = 0.0;
  while (w < 10.0) {
    s -= 1.0 / w;
    w += 1.0;
  }
  const double psi = std::log(w) - 1.0 / (2.0 * w) - digamma_tail(1.0 / (w * w)) + s;
  return psi - std::log(x);
}

double trigamma(double x) noexcept {
  if (!(x > 0.0)) return kNaN;
  if (x >= 10.0) return 1.0 / x + trigamma_tail(x);
  // Same lift as in digamma_minus_log, with psi'(x) = psi'(x + 1) + 1/x^2, so the terms are added.
  double w = x;
  double s = 0.0;
  while (w < 10.0) {
    s += 1.0 / (w * w);
    w += 1.0;
  }
  return s + 1.0 / w + trigamma_tail(w);
}

double trigamma_minus_inv(double x) noexcept {
  // At x = 1e8 the result is about 5e-17 beside 1/x = 1e-8, so subtracting 1/x from trigamma would
  // leave few correct digits.
  if (x >= 10.0) return trigamma_tail(x);
  return trigamma(x) - 1.0 / x;
}

double erfc(double x) noexcept {
  if (std::isnan(x)) return kNaN;
  if (x == 0.0) return 1.0;
  const double a = x * x;
  // When x^2 overflows, the exponent below would be infinity minus infinity, so the limits are
  // returned directly.
  if (a == kInf) return x > 0.0 ? 0.0 : 2.0;
  // g = |x| exp(-x^2) / sqrt(pi), the factor common to both branches. The sign of x is lost here
  // and is restored in the return statements.
  const double g = std::exp(0.5 * std::log(a) - a - kLnSqrtPi);
  if (a < 1.5) {
    // This is gamma_series with shape 1/2, so g * s is erf(|x|). At x = 1, g = 0.2076 and s =
    // 4.060, giving erf = 0.8427.
    double s = 2.0;
    double t = 2.0;
    double k = 0.5;
    for (int i = 0; i < 1000000; ++i) {
      k += 1.0;
      t = t * a / k;
      s += t;
      if (std::fabs(s) * kEps > std::fabs(t)) break;
    }
    return x > 0.0 ? 1.0 - g * s : 1.0 + g * s;
  }
  const double f = erfc_fraction(a);
  return x > 0.0 ? g * f : 2.0 - g * f;
}

double normal_log_cdf(double x) noexcept {
  const double a = -x * kInvSqrt2;
  const double a2 = a * a;
  // Taken for x at or below about -1.73. Staying in logarithms keeps the result finite where Phi
  // itself underflows: x = -40 gives about -804.6.
  if (a > 0.0 && a2 >= 1.5) {
    if (a2 == kInf) return -kInf;
    const double f = erfc_fraction(a2);
    return 0.5 * std::log(a2) - a2 - kLnSqrtPi + std::log(f) - kLn2;
  }
  // log1p of the upper tail keeps what 1 - tail would round away: at x = 10 the result is about
  // -7.6e-24, not 0.
  if (x > 0.0) return std::log1p(-0.5 * erfc(x * kInvSqrt2));
  return std::log(0.5 * erfc(a));
}

double normal_quantile(double p) noexcept {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return kNaN;
  if (p == 0.0) return -kInf;
  if (p == 1.0) return kInf;
  constexpr double a1 = -39.69683028665376, a2 = 220.9460984245205, a3 = -275.9285104469687, a4 = 138.357751867269,
                   a5 = -30.66479806614716, a6 = 2.506628277459239;
  constexpr double b1 = -54.47609879822406, b2 = 161.5858368580409, b3 = -155.6989798598866, b4 = 66.80131188771972,
                   b5 = -13.28068155288572;
  constexpr double c1 = -0.007784894002430293, c2 = -0.3223964580411365, c3 = -2.400758277161838,
                   c4 = -2.549732539343734, c5 = 4.374664141464968, c6 = 2.938163982698783;
  constexpr double d1 = 0.007784695709041462, d2 = 0.3224671290700398, d3 = 2.445134137142996,
                   d4 = 3.754408661907416;
  double x;
  // Separate rational fits cover the lower tail, the centre and the upper tail; the last is the
  // first mirrored through 1 - p.
  if (p < 0.02425) {
    const double q = std::sqrt(-2.0 * std::log(p));
    x = (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) / ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
  } else if (p <= 0.97575) {
    const double q = p - 0.5;
    const double r = q * q;
    x = q * (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) /
        (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
  } else {
    const double q = std::sqrt(-2.0 * std::log(1.0 - p));
    x = -(((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) / ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
  }
  // e is Phi(x) - p. Above one half it is formed from the upper tails, so two numbers close to 1
  // are not subtracted.
  const double e = p > 0.5 ? (1.0 - p) - 0.5 * erfc(x * kInvSqrt2) : 0.5 * erfc(-x * kInvSqrt2) - p;
  // Dividing by the normal density gives the Newton step; the next line adds Halley's curvature
  // term, which uses that the density's derivative is -x times the density.
  const double u = e / std::exp(-kHalfLn2Pi - x * x / 2.0);
  return x - u / (1.0 + x * u / 2.0);
}

// The leading 2c of b - 1 and of ln b is already cancelled, so small c keeps its precision. For b
// = 2, c = 1/3 and the result is 0.3333 - 0.0265 = 0.3069 = 1 - ln 2.
double log_deviation_series(double c) noexcept {
  const double c2 = c * c;
  double pw = 1.0;
  double sum = 0.0;
  for (int k = 1; k <= 20; ++k) {
    pw *= c2;  // c^(2k)
    sum += pw / static_cast<double>(2 * k + 1);
    if (pw <= kEps * c2) break;
  }
  return 2.0 * c2 / (1.0 - c) - 2.0 * c * sum;
}

std::pair<double, double> log_ratio_deviation(double a, double x) noexcept {
  const double d = (x - a) / a;
  // c = d / (2 + d) equals (b - 1) / (b + 1) without forming b - 1 from a rounded ratio. These
  // bounds keep |c| within 1/3, where twenty terms are ample.
  if (d >= -0.5 && d <= 1.0) return {d, log_deviation_series(d / (2.0 + d))};
  const double b = x / a;
  if (b >= 0.5 && b <= 2.0) return {d, log_deviation_series((b - 1.0) / (b + 1.0))};
  return {d, (b - 1.0) - std::log(b)};
}

double gamma_log_prefix(double a, double x) noexcept {
  // For a = x = 1000 the plain formula combines 6907.8, 1000 and 5905.2 to reach 2.535; this form
  // adds only small terms.
  if (a >= 10.0) {
    const double phi = log_ratio_deviation(a, x).second;
    return 0.5 * std::log(a) - a * phi - kHalfLn2Pi - stirling_correction(1.0 / (a * a)) / a;
  }
  return a * std::log(x) - x - ln_gamma(a);
}

std::pair<double, double> gamma_temme(double a, double x) noexcept {
  const auto [d, phi] = log_ratio_deviation(a, x);
  // eta satisfies eta^2 / 2 = phi and takes the sign of x - a.
  double eta = std::sqrt(2.0 * phi);
  if (d < 0.0) eta = -eta;
  double r = 0.0;
  // The polynomials are used only for |eta| < 1. Beyond that phi is at least 0.5, and for the a >=
  // 10000 that gamma_pq sends, exp(-a * phi) underflows to 0, so r = 0 loses nothing.
  if (std::fabs(eta) < 1.0) {
    const double c0 = horner(kTemmeC0, eta);
    const double c1 = horner(kTemmeC1, eta);
    const double c2 = horner(kTemmeC2, eta);
    r = (c0 + (c1 + c2 / a) / a) * std::exp(-a * phi) / std::sqrt(2.0 * kPi * a);
  }
  const double s = eta * std::sqrt(a / 2.0);
  // The same r enters both tails with opposite signs, so neither is formed as 1 minus the other.
  // At x = a = 10000, P is 0.5 + 0.00133.
  double p = 0.5 * erfc(-s) - r;
  double q = 0.5 * erfc(s) + r;
  p = std::fmin(std::fmax(p, 0.0), 1.0);
  q = std::fmin(std::fmax(q, 0.0), 1.0);
  return {p, q};
}

double gamma_p(double a, double x) noexcept { return gamma_pq(a, x).first; }
double gamma_q(double a, double x) noexcept { return gamma_pq(a, x).second; }

// Returns only the fraction; the incomplete beta function also needs the factor x^a (1-x)^b / (a
// B(a,b)). For a = b = 1, x = 0.5 the fraction is 2 and the factor 0.25, giving 0.5. Each pass
// applies an even and an odd coefficient, and convergence is tested after the odd one.
double beta_cf(double a, double b, double x) noexcept {
  const double qab = a + b;
  const double qap = a + 1.0;
  const double qam = a - 1.0;
  double c = 1.0;
  double den = 1.0 - qab * x / qap;
  double d = std::fabs(den) < kTiny ? kHuge : 1.0 / den;
  double h = d;
  for (int m = 1; m <= 999999; ++m) {
    const double md = static_cast<double>(m);
    const double m2 = 2.0 * md;
    double num = md * (b - md) * x / ((qam + m2) * (a + m2));
    den = 1.0 + num * d;
    d = std::fabs(den) < kTiny ? kHuge : 1.0 / den;
    c = 1.0 + num / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    h *= d * c;
    num = -(a + md) * (qab + md) * x / ((a + m2) * (qap + m2));
    den = 1.0 + num * d;
    d = std::fabs(den) < kTiny ? kHuge : 1.0 / den;
    c = 1.0 + num / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1.0) < kEps) break;
  }
  return h;
}

double negbin_size_score(double mu, double r, double y) noexcept {
  // 1 + d equals (y + r) / (mu + r), so l is the log of that ratio; log1p keeps it accurate when y
  // is near mu. The logarithms inside the two digamma differences are what l accounts for.
  const double d = (y - mu) / (mu + r);
  const double l = d >= -0.5 ? std::log1p(d) : std::log((y + r) / (mu + r));
  return l - d + digamma_minus_log(y + r) - digamma_minus_log(r);
}

}  // namespace tarnvelde::objective::mathfn
