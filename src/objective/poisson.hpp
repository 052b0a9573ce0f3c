#pragma once
// Log-link regression: "count:poisson", "reg:gamma" and "reg:tweedie". The
// margin is the logarithm of the predicted mean.

#include <span>

#include "objective/objective.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::objective {

// x <- expf(x).
void exp_in_place(std::span<float> values) noexcept;
// x <- logf(x).
void ln_in_place(std::span<float> values) noexcept;
// Accepted when base_score > 0 (NaN fails).
Status check_positive_base_score(double base_score);
// [logf(weighted label mean)].
std::vector<float> log_mean_intercept(const InfoView& info);

// The exponential link the three objectives below share: margins are logs
// of the mean, base scores must be positive, and gradient_info reads the
// view's labels and weights.
class LogLinkObjective : public Objective {
 public:
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  void transform(std::span<float> values) const override { exp_in_place(values); }
  void eval_transform(std::span<float> values) const override { exp_in_place(values); }
  bool eval_transform_by_rows() const override { return true; }
  void base_score_to_margin(std::span<float> values) const override { ln_in_place(values); }
  Status check_base_score(double base_score) const override { return check_positive_base_score(base_score); }
  void margin_to_output(std::span<float> values) const override { exp_in_place(values); }
};

class PoissonObjective final : public LogLinkObjective {
 public:
  explicit PoissonObjective(float max_delta_step) : max_delta_step_(max_delta_step) {}
  float max_delta_step() const noexcept { return max_delta_step_; }

  std::string_view name() const override { return "count:poisson"; }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  std::vector<float> initial_margins(const InfoView& info) const override { return log_mean_intercept(info); }
  Status check_labels(const InfoView& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::MetricKind default_metric() const override {
    return metric::MetricKind::plain(metric::MetricId::PoissonNloglik);
  }

 private:
  float max_delta_step_;
};

class GammaObjective final : public LogLinkObjective {
 public:
  explicit GammaObjective(float scale_pos_weight) : scale_pos_weight_(scale_pos_weight) {}

  std::string_view name() const override { return "reg:gamma"; }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  std::vector<float> initial_margins(const InfoView& info) const override;
  Status check_labels(const InfoView& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::MetricKind default_metric() const override { return metric::MetricKind::plain(metric::MetricId::GammaNloglik); }

 private:
  float scale_pos_weight_;
};

class TweedieObjective final : public LogLinkObjective {
 public:
  explicit TweedieObjective(double rho) : rho_(rho), rho_f32_(static_cast<float>(rho)) {}

  std::string_view name() const override { return "reg:tweedie"; }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  std::vector<float> initial_margins(const InfoView& info) const override { return log_mean_intercept(info); }
  Status check_labels(const InfoView& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::MetricKind default_metric() const override;

 private:
  double rho_;
  float rho_f32_;
};

// Id 12 with the run's max_delta_step already resolved (the set value, 0
// when unbounded, 0.7 when unset), rounded to f32 here.
ObjectivePtr make_poisson(const ObjectiveSpec& spec, double max_delta_step);
// Id 13 with the choice's scale_pos_weight.
ObjectivePtr make_gamma(const ObjectiveSpec& spec);
// Id 14 with the choice's tweedie_variance_power.
ObjectivePtr make_tweedie(const ObjectiveSpec& spec);

}  // namespace tarnvelde::objective
