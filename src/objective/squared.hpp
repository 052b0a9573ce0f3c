#pragma once
// The identity-link regression objectives: squared error, squared log error
// and pseudo-Huber error. One output per row; margins are predictions.

#include "objective/objective.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::objective {

// "reg:squarederror": gradient (x - y) * a, hessian a, where a is the row
// weight times scale_pos_weight for a label of exactly 1.
class SquaredErrorObjective final : public Objective {
 public:
  explicit SquaredErrorObjective(float scale_pos_weight) : scale_pos_weight_(scale_pos_weight) {}

  std::string_view name() const override { return "reg:squarederror"; }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  bool has_gradient_rows() const override { return true; }
  void gradient_rows(std::span<const float> margins, const InfoView& info, std::span<GradientPair> out,
                     std::uint64_t round, std::size_t lo, std::size_t hi) const override;
  bool constant_hessian() const override { return true; }
  bool fills_every_pair() const override { return true; }
  std::vector<float> initial_margins(const InfoView& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::MetricKind default_metric() const override;

  float scale_pos_weight() const noexcept { return scale_pos_weight_; }

 private:
  float scale_pos_weight_;
};

// "reg:squaredlogerror": the squared error of log1p(x) against log1p(y);
// labels must exceed -1.
class SquaredLogErrorObjective final : public Objective {
 public:
  std::string_view name() const override { return "reg:squaredlogerror"; }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  std::vector<float> initial_margins(const InfoView& info) const override;
  Status check_labels(const InfoView& info) const override;
  metric::MetricKind default_metric() const override;
};

// "reg:pseudohubererror" with slope s: loss s^2 (sqrt(1 + r^2 / s^2) - 1).
class PseudoHuberObjective final : public Objective {
 public:
  explicit PseudoHuberObjective(double huber_slope)
      : huber_slope_(huber_slope), huber_slope_f32_(static_cast<float>(huber_slope)) {}

  std::string_view name() const override { return "reg:pseudohubererror"; }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  std::vector<float> initial_margins(const InfoView& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::MetricKind default_metric() const override;

  double huber_slope() const noexcept { return huber_slope_; }
  float huber_slope_f32() const noexcept { return huber_slope_f32_; }

 private:
  double huber_slope_;
  float huber_slope_f32_;
};

// Ids 0 (reg:squarederror), 1 (reg:squaredlogerror) and 2
// (reg:pseudohubererror) with the parameters the choice carries. A choice of
// another id is an internal error.
ObjectivePtr make_squared(const ObjectiveSpec& spec);

}  // namespace tarnvelde::objective
