#pragma once
// "survival:aft": accelerated failure time with a normal, logistic or
// extreme-value error distribution of scale sigma. Each row carries a lower
// and an upper bound on its time: equal bounds are an exact time, an
// infinite upper bound right censoring, a lower bound of 0 or below left
// censoring, anything else an interval.

#include <cstdint>
#include <optional>
#include <span>

#include "config/enums.hpp"
#include "objective/objective.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::objective {

using config::AftDistribution;

// The distribution function of the standard normal at z: (erf(z / sqrt 2) + 1) / 2.
double aft_erfc(double z) noexcept;

// The AFT gradients of n = out.size() rows; every slice must hold at least n
// entries.
void aft_gradients(double sigma, AftDistribution dist, std::span<const float> margins,
                   std::span<const float> lower, std::span<const float> upper,
                   std::optional<std::span<const float>> weights, std::span<GradientPair> out);

// Label bounds present, non-negative (NaN refused) and lower <= upper per row.
Status check_aft_label_bounds(const InfoView& info);

class AftObjective final : public Objective {
 public:
  AftObjective(float scale, AftDistribution distribution) : scale_(scale), distribution_(distribution) {}

  float scale() const noexcept { return scale_; }
  AftDistribution distribution() const noexcept { return distribution_; }

  std::string_view name() const override { return "survival:aft"; }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  void transform(std::span<float> values) const override;
  std::vector<float> initial_margins(const InfoView& info) const override;
  void base_score_to_margin(std::span<float> values) const override;
  Status check_base_score(double base_score) const override;
  void margin_to_output(std::span<float> values) const override;
  Status check_labels(const InfoView& info) const override;
  bool needs_labels() const override { return false; }
  metric::MetricKind default_metric() const override;

 private:
  float scale_;
  AftDistribution distribution_;
};

// Builds "survival:aft" (objective id 20) with the choice's scale and distribution.
ObjectivePtr make_aft(const ObjectiveSpec& spec);

}  // namespace tarnvelde::objective
