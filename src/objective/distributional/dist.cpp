/*
 * Trains one distribution per row, with the k margins of a row side by side and k fixed by the
 * family. initial_margins fits a constant starting row to the labels, gradient fills k pairs per
 * row in chunks, and split_gradient can cut those pairs down to one column. The links turn margins
 * into parameters, either in place or, through distributions_from_margins, as one record per row.
 * No method here changes the members set by the constructor, so calls need no particular order.
 */
#include "objective/distributional/dist.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/internal.hpp"
#include "objective/common.hpp"
#include "objective/distributional/loss.hpp"
#include "objective/mathfn.hpp"
#include "rng/rng.hpp"

namespace tarnvelde::objective {

namespace sp = mathfn;

namespace {

// The ends of the margin range, exp(-30) and exp(30), where the negative binomial fit tests its
// score before searching between them.
constexpr double kExpMinus30 = 9.357622968840175e-14;
constexpr double kExp30 = 10686474581524.463;

double clamp30(double x) noexcept { return std::clamp(x, -30.0, 30.0); }

std::vector<float> zeros(std::size_t k) { return std::vector<float>(k, 0.0f); }

// x <- op(x) for the log-linked parameters of whole rows of k outputs: all of
// them, except the mean (first) parameter of the normal and lognormal
// families, which is the identity.
template <class Op>
void for_each_linked(std::span<float> values, std::size_t k, DistFamily::Code family, Op op) {
  // Rounds down to whole rows, so a trailing partial row keeps its values: with k = 2 and five
  // values, only the first four are visited.
  const std::size_t n = values.size() / k * k;
  const bool all = family != DistFamily::Normal && family != DistFamily::Lognormal;
  for (std::size_t i = 0; i < n; ++i) {
    if (!all && i % k == 0) continue;
    values[i] = op(values[i]);
  }
}

}  // namespace

DistObjective::DistObjective(DistFamily family, config::DistGradient gradient, std::uint8_t split_direction,
                             std::uint64_t seed) noexcept
    : family_(family), gradient_(gradient), split_direction_(split_direction), seed_(seed) {}

std::string_view DistObjective::name() const { return family_.name(); }

std::size_t DistObjective::n_outputs() const { return dist::n_params(family_); }

void DistObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                             std::optional<std::span<const float>> weights, std::span<GradientPair> out) const {
  const std::size_t k = n_outputs();
  const std::size_t n = labels.size();
  // Computed once for the whole call, before any chunk runs. Ten gamma rows need 20 margins and 20
  // output pairs, but 10 weights.
  const bool lengths_ok =
      margins.size() == n * k && out.size() == n * k && (!weights || weights->size() == n);
  const DistFamily family = family_;
  const config::DistGradient mode = gradient_;
  for_each_row_chunk(n, lengths_ok, [&](std::size_t lo, std::size_t hi) {
    dist::dist_gradients(family, mode, margins, labels, weights, out, lo, hi);
  });
}

void DistObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                  std::span<GradientPair> out) const {
  gradient(margins, labels_or_empty(info), info.weights, out);
}

// The link is evaluated in double and narrowed afterwards. transform, eval_transform and
// margin_to_output must stay the same mapping, which is why they share this.
void DistObjective::apply_links(std::span<float> values) const {
  for_each_linked(values, n_outputs(), family_.code(),
                  [](float x) { return static_cast<float>(dist::exp_link(static_cast<double>(x))); });
}

void DistObjective::transform(std::span<float> values) const { apply_links(values); }
void DistObjective::eval_transform(std::span<float> values) const { apply_links(values); }
void DistObjective::margin_to_output(std::span<float> values) const { apply_links(values); }

// Goes the other way from apply_links and must skip the same identity column. A parameter that is
// zero, negative or NaN has no log margin and becomes NaN.
void DistObjective::base_score_to_margin(std::span<float> values) const {
  for_each_linked(values, n_outputs(), family_.code(),
                  [](float x) { return x > 0.0f ? std::log(x) : std::numeric_limits<float>::quiet_NaN(); });
}

// Only Poisson has a single parameter that a scalar can set. Writing the test as "> 0" also
// rejects NaN.
Status DistObjective::check_base_score(double base_score) const {
  if (family_.code() == DistFamily::Poisson) {
    if (base_score > 0.0) return {};
    return std::unexpected(Error::invalid_parameter("base_score", "is outside the objective's valid output domain"));
  }
  return std::unexpected(Error::invalid_parameter(
      "base_score",
      "a scalar cannot set the several parameters of a `dist:*` objective; supply per-row `base_margin` instead"));
}

Status DistObjective::check_labels(const InfoView& info) const {
  if (!info.labels) return {};
  const auto code = family_.code();
  if (code == DistFamily::Normal) return {};
  // Lognormal and gamma take the log of each label, so zero is refused; the count families accept
  // zero. Absent labels pass here.
  const bool positive = code == DistFamily::Lognormal || code == DistFamily::Gamma;
  for (const float y : *info.labels) {
    const bool bad = positive ? (y <= 0.0f) : (y < 0.0f);
    if (bad) return std::unexpected(Error::invalid_data("labels", "outside the objective's valid domain"));
  }
  return {};
}

// Yields one column of the two-column gradients, or none when there is just one output (Poisson)
// or when the direction is 2 (all) or 255.
std::optional<SplitGradient> DistObjective::split_gradient(std::uint64_t round,
                                                           std::span<const GradientPair> gradients) const {
  if (family_.code() == DistFamily::Poisson || split_direction_ > 1) return std::nullopt;
  // Cyclic takes column 0 in even rounds and 1 in odd ones. Random takes the low bit of a hash of
  // seed and round, so the choice keeps no state and repeats for the same pair.
  const std::uint64_t b =
      split_direction_ == 1 ? round % 2 : (rng::splitmix64(seed_ ^ rng::splitmix64(round)) & 1u);
  SplitGradient out;
  out.n_columns = 1;
  out.pairs.reserve(gradients.size() / 2 + 1);
  // Rows are interleaved, so starting at b and stepping by 2 collects column b; b = 1 picks
  // indices 1, 3, 5.
  for (std::size_t i = static_cast<std::size_t>(b); i < gradients.size(); i += 2) out.pairs.push_back(gradients[i]);
  return out;
}

metric::MetricKind DistObjective::default_metric() const {
  return metric::MetricKind::distributional(metric::MetricId::Nll, family_);
}

// Returns one row of k margins, not one per data row. Log-scale results are clamped to [-30, 30],
// which keeps degenerate labels finite.
std::vector<float> DistObjective::initial_margins(const InfoView& info) const {
  const std::size_t k = n_outputs();
  if (!info.labels) return zeros(k);
  const std::span<const float> y = *info.labels;
  const std::size_t n = y.size();
  const auto weight = [&](std::size_t i) {
    // A row past the end of the weights counts as 0; without weights each row counts as 1.
    return info.weights ? (i < info.weights->size() ? static_cast<double>((*info.weights)[i]) : 0.0) : 1.0;
  };
  double omega = 0.0;
  for (std::size_t i = 0; i < n; ++i) omega += weight(i);
  // The negated test also catches a NaN total, so the means below never divide by zero or NaN.
  if (!(omega > 0.0)) return zeros(k);
  const auto weighted_mean = [&](auto&& f) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += weight(i) * f(static_cast<double>(y[i]));
    return s / omega;
  };
  switch (family_.code()) {
    case DistFamily::Normal:
    case DistFamily::Lognormal: {
      const bool log_scale = family_.code() == DistFamily::Lognormal;
      const auto value = [&](double v) { return log_scale ? std::log(v) : v; };
      const double mean = weighted_mean(value);
      const double var = weighted_mean([&](double v) {
        const double dv = value(v) - mean;
        return dv * dv;
      });
      // The second margin is the log of the standard deviation. Labels 1 and 3 with equal weights
      // give {2, 0}; identical labels give log(0), clamped to -30.
      return {static_cast<float>(mean), static_cast<float>(clamp30(std::log(std::sqrt(var))))};
    }
    case DistFamily::Gamma: {
      const double m = weighted_mean([](double v) { return v; });
      const double mean_log = weighted_mean([](double v) { return std::log(v); });
      const float first = static_cast<float>(clamp30(std::log(m)));
      // Log of the mean minus mean of the logs, which is zero when all labels agree. The shape
      // then has no finite optimum and takes the upper limit.
      const double e = std::log(m) - mean_log;
      if (!(e > 0.0)) return {first, 30.0f};
      // Closed-form first guess for the shape: e = 0.5 gives about 1.129. The loop refines it by
      // Newton steps on t = ln(alpha), which keeps alpha positive.
      double alpha = (3.0 - e + std::sqrt((e - 3.0) * (e - 3.0) + 24.0 * e)) / (12.0 * e);
      for (int it = 0; it < 100; ++it) {
        double t = std::log(alpha);
        // ln a - psi(a) = -(psi(a) - ln a)
        const double f = -sp::digamma_minus_log(alpha) - e;
        // Derivative with respect to t rather than alpha, hence the leading factor alpha.
        const double df = -alpha * (sp::trigamma(alpha) - 1.0 / alpha);
        t = t - f / df;
        const double next = std::exp(clamp30(t));
        const bool done = std::fabs(next / alpha - 1.0) < 1e-14;
        alpha = next;
        if (done) break;
      }
      return {first, static_cast<float>(clamp30(std::log(alpha)))};
    }
    case DistFamily::Poisson:
      return {static_cast<float>(clamp30(std::log(weighted_mean([](double v) { return v; }))))};
    case DistFamily::Negbinomial: {
      // The floor keeps the log finite and the mean positive when all the labels are zero.
      const double m = std::max(weighted_mean([](double v) { return v; }), kExpMinus30);
      const float first = static_cast<float>(clamp30(std::log(m)));
      const auto score = [&](double r) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += weight(i) * sp::negbin_size_score(m, r, static_cast<double>(y[i]));
        return s;
      };
      // A score still non-negative at the largest size, or non-positive at the smallest, leaves no
      // sign change inside the range, so the margin goes to that end.
      if (score(kExp30) >= 0.0) return {first, 30.0f};
      if (score(kExpMinus30) <= 0.0) return {first, -30.0f};
      double lo = -30.0;
      double hi = 30.0;
      // Bisects the log of the size, keeping the score positive at lo and not positive at hi. The
      // range of 60 falls below 1e-12 after 46 halvings, well inside the cap.
      for (int it = 0; it < 200 && hi - lo >= 1e-12; ++it) {
        const double mid = (lo + hi) / 2.0;
        if (score(std::exp(mid)) > 0.0)
          lo = mid;
        else
          hi = mid;
      }
      return {first, static_cast<float>((lo + hi) / 2.0)};
    }
  }
  return zeros(k);
}

ObjectivePtr make_distributional(const ObjectiveSpec& spec, bool multi_output_tree, std::uint64_t seed) {
  const DistParams* p = spec.dist_params();
  if (p == nullptr) throw error::InternalError("make_distributional on a choice that is not dist:*");
  std::uint8_t direction = kNoSplitDirection;
  // Direction 255 makes split_gradient return none before it reads the seed, so runs without
  // multi-output trees can share seed 0.
  std::uint64_t run_seed = 0;
  if (multi_output_tree) {
    direction = p->dist_split_direction ? static_cast<std::uint8_t>(*p->dist_split_direction) : 0;
    run_seed = seed;
  }
  return std::make_shared<const DistObjective>(p->family, p->dist_gradient, direction, run_seed);
}

std::vector<family::Distribution> distributions_from_margins(DistFamily family, std::span<const float> margins) {
  const std::size_t k = dist::n_params(family);
  // Integer division ignores a trailing partial row.
  const std::size_t rows = margins.size() / k;
  std::vector<family::Distribution> out;
  out.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto [p1, p2] = dist::params_from_margins(family, margins.data() + i * k);
    out.push_back(family::Distribution{family, p1, p2});
  }
  return out;
}

}  // namespace tarnvelde::objective
