#include "objective/survival/cox.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "error/internal.hpp"
#include "objective/argsort.hpp"
#include "objective/common.hpp"
#include "objective/poisson.hpp"

namespace tarnvelde::objective {

std::vector<std::size_t> argsort_survival_times(std::span<const float> labels) {
  auto key = [&](std::size_t i) { return std::bit_cast<std::uint32_t>(labels[i]) & 0x7fffffffu; };
  return stable_argsort(labels.size(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
}

void cox_gradients(std::span<const float> margins, std::span<const float> labels,
                   std::optional<std::span<const float>> weights, std::span<GradientPair> out) {
  const std::size_t n = labels.size();
  TARNVELDE_ASSERT(margins.size() >= n && out.size() >= n && (!weights || weights->size() >= n),
                   "cox: margins, weights or output shorter than the labels");
  if (n == 0) return;
  const std::vector<std::size_t> order = argsort_survival_times(labels);

  // The gradients are invariant under a common shift of the margins, so the
  // exponentials are taken relative to the largest margin: no overflow for
  // large margins.
  double shift = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(margins[i]);
    if (std::isfinite(x) && x > shift) shift = x;
  }
  if (!std::isfinite(shift)) shift = 0.0;

  // Risk-set sums: position p's set holds every row at p or later, and the
  // rows tied with it earlier in the order. They are summed from the end with
  // the same exponential the rows use, so no set is formed by subtraction and
  // every set containing a row stays at least that row's exponential.
  std::vector<double> risk(n);
  double acc = 0.0;
  for (std::size_t p = n; p-- > 0;) {
    acc += std::exp(static_cast<double>(margins[order[p]]) - shift);
    risk[p] = acc;
  }
  // A tie block shares the sum of its first position.
  double r = 0.0;
  double s2 = 0.0;
  double block_sum = 0.0;
  float last_key_t = -1.0f;
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t i = order[p];
    const float yi = labels[i];
    const float t = std::fabs(yi);
    if (p == 0 || !(t == last_key_t)) block_sum = risk[p];
    last_key_t = t;
    const double e = std::exp(static_cast<double>(margins[i]) - shift);
    const double w = weights ? static_cast<double>((*weights)[i]) : 1.0;
    double delta = 0.0;
    if (yi > 0.0f) {
      r += 1.0 / block_sum;
      s2 += 1.0 / (block_sum * block_sum);
      delta = 1.0;
    }
    out[i].grad = static_cast<float>(w * (r * e - delta));
    out[i].hess = static_cast<float>(w * (r * e - (e * e) * s2));
  }
}

void CoxObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                            std::optional<std::span<const float>> weights, std::span<GradientPair> out) const {
  cox_gradients(margins, labels, weights, out);
}

void CoxObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                 std::span<GradientPair> out) const {
  cox_gradients(margins, labels_or_empty(info), info.weights, out);
}

void CoxObjective::transform(std::span<float> values) const { exp_in_place(values); }
void CoxObjective::eval_transform(std::span<float> values) const { exp_in_place(values); }
void CoxObjective::margin_to_output(std::span<float> values) const { exp_in_place(values); }
void CoxObjective::base_score_to_margin(std::span<float> values) const { ln_in_place(values); }
Status CoxObjective::check_base_score(double base_score) const { return check_positive_base_score(base_score); }

std::vector<float> CoxObjective::initial_margins(const InfoView& info) const {
  if (!check_label_lengths(info)) return {std::nanf("")};
  const std::span<const float> labels = labels_or_empty(info);
  if (labels.size() < info.n_rows) return {std::nanf("")};
  const std::vector<float> zeros(labels.size(), 0.0f);
  std::vector<GradientPair> g(labels.size());
  cox_gradients(zeros, labels, info.weights, g);
  std::vector<float> step = newton_intercept(g, 1);
  exp_in_place(step);
  ln_in_place(step);
  return step;
}

metric::MetricKind CoxObjective::default_metric() const {
  return metric::MetricKind::plain(metric::MetricId::CoxNloglik);
}

ObjectivePtr make_cox(const ObjectiveSpec& spec) {
  TARNVELDE_ASSERT(spec.id() == ObjectiveId::SurvivalCox, "make_cox: not survival:cox");
  return std::make_shared<const CoxObjective>();
}

}  // namespace tarnvelde::objective
