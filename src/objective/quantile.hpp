#pragma once
// "reg:quantileerror" and "reg:expectileerror": one label column, one output
// per alpha. Quantile predictions are sorted per row; expectile outputs are a
// softplus chain of the margins, so they never decrease along a row.

#include <cstddef>
#include <span>
#include <vector>

#include "objective/objective.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::objective {

// Sorts every whole row of k values ascending (insertion sort, stable); a
// trailing partial row is left unchanged.
void sort_rows_in_place(std::span<float> values, std::size_t k) noexcept;
// q0 = x0, q_j = q_{j-1} + (softplus(x_j) + 1e-6) per whole row of k values.
void softplus_chain_in_place(std::span<float> values, std::size_t k) noexcept;
// The margins of one row of outputs q (the inverse of the chain, entry 0 unchanged).
void inverse_softplus_chain(std::span<float> q) noexcept;

// When the view has labels, it must have exactly one label column.
Status check_single_label_column(const InfoView& info);

class QuantileObjective final : public Objective {
 public:
  explicit QuantileObjective(std::vector<double> alphas);

  const std::vector<double>& alphas() const noexcept { return alphas_; }

  std::string_view name() const override { return "reg:quantileerror"; }
  std::size_t n_outputs() const override { return alphas_f32_.size(); }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  void transform(std::span<float> values) const override { sort_rows_in_place(values, alphas_f32_.size()); }
  std::vector<float> initial_margins(const InfoView& info) const override;
  void eval_transform(std::span<float> values) const override { transform(values); }
  Status check_labels(const InfoView& info) const override { return check_single_label_column(info); }
  metric::MetricKind default_metric() const override;

 private:
  std::vector<double> alphas_;
  std::vector<float> alphas_f32_;
};

class ExpectileObjective final : public Objective {
 public:
  explicit ExpectileObjective(std::vector<double> alphas);

  const std::vector<double>& alphas() const noexcept { return alphas_; }

  std::string_view name() const override { return "reg:expectileerror"; }
  std::size_t n_outputs() const override { return alphas_f32_.size(); }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  void transform(std::span<float> values) const override { softplus_chain_in_place(values, alphas_f32_.size()); }
  std::vector<float> initial_margins(const InfoView& info) const override;
  void eval_transform(std::span<float> values) const override { transform(values); }
  void base_score_to_margin(std::span<float> values) const override { inverse_softplus_chain(values); }
  void margin_to_output(std::span<float> values) const override { transform(values); }
  Status check_labels(const InfoView& info) const override { return check_single_label_column(info); }
  metric::MetricKind default_metric() const override;

 private:
  std::vector<double> alphas_;
  std::vector<float> alphas_f32_;
};

// Ids 4 and 5 with their alpha lists.
ObjectivePtr make_quantile(const ObjectiveSpec& spec);
ObjectivePtr make_expectile(const ObjectiveSpec& spec);

}  // namespace tarnvelde::objective
