#pragma once
// "survival:cox": Cox proportional hazards with Breslow's handling of tied
// times. A label's magnitude is the time; a positive label marks an observed
// event, zero or negative a right-censored row.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "objective/objective.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::objective {

// Row indices sorted by |label| ascending (the magnitude's bit pattern read as
// u32, so NaN magnitudes come after +inf); stable, so y and -y keep row order.
std::vector<std::size_t> argsort_survival_times(std::span<const float> labels);

// The Cox gradients of n = labels.size() rows. Margins, weights (when given)
// and output must hold at least n entries.
void cox_gradients(std::span<const float> margins, std::span<const float> labels,
                   std::optional<std::span<const float>> weights, std::span<GradientPair> out);

class CoxObjective final : public Objective {
 public:
  std::string_view name() const override { return "survival:cox"; }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  void transform(std::span<float> values) const override;
  std::vector<float> initial_margins(const InfoView& info) const override;
  void eval_transform(std::span<float> values) const override;
  void base_score_to_margin(std::span<float> values) const override;
  Status check_base_score(double base_score) const override;
  void margin_to_output(std::span<float> values) const override;
  metric::MetricKind default_metric() const override;
};

// Builds "survival:cox" (objective id 19).
ObjectivePtr make_cox(const ObjectiveSpec& spec);

}  // namespace tarnvelde::objective
