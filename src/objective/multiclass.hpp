#pragma once
// "multi:softmax" and "multi:softprob": K margins per row turned into class
// probabilities by a softmax, with the cross-entropy gradient.

#include <cstddef>
#include <cstdint>
#include <span>

#include "objective/objective.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::objective {

// Softmax over consecutive pieces of k values (a shorter final piece on its
// own); k = 0 is an internal error.
void softmax_rows_in_place(std::span<float> values, std::size_t k);

// Every label a class index in [0, k): no fraction, no NaN; -0 is class 0.
Status check_class_labels(const InfoView& info, std::size_t k);

class SoftmaxObjective final : public Objective {
 public:
  SoftmaxObjective(std::uint64_t num_class, bool prob_output) : num_class_(num_class), prob_output_(prob_output) {}

  bool prob_output() const noexcept { return prob_output_; }

  std::string_view name() const override { return prob_output_ ? "multi:softprob" : "multi:softmax"; }
  std::size_t n_outputs() const override { return static_cast<std::size_t>(num_class_); }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  void transform(std::span<float> values) const override { softmax_rows_in_place(values, n_outputs()); }
  std::vector<float> initial_margins(const InfoView& info) const override;
  void eval_transform(std::span<float> values) const override { transform(values); }
  bool eval_transform_by_rows() const override { return true; }
  void margin_to_output(std::span<float> values) const override { transform(values); }
  Status check_labels(const InfoView& info) const override { return check_class_labels(info, n_outputs()); }
  metric::MetricKind default_metric() const override { return metric::MetricKind::plain(metric::MetricId::Mlogloss); }

 private:
  std::uint64_t num_class_;
  bool prob_output_;
};

// Ids 10 (multi:softmax) and 11 (multi:softprob) with the choice's num_class.
ObjectivePtr make_softmax(const ObjectiveSpec& spec);

}  // namespace tarnvelde::objective
