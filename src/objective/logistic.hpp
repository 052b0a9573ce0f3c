/*
 * Two objectives with one margin per row turn margins and labels into gradient pairs. The logistic
 * one carries its kind and scale_pos_weight from construction onwards; the hinge one holds no
 * fields. Three free functions rewrite a buffer in place: sigmoid and logit undo each other inside
 * their clamps, and the step function serves hinge alone. Callers get either objective as an
 * ObjectivePtr from a factory that reads the spec.
 */
#pragma once
// Binary classification: "binary:logistic", "reg:logistic" and
// "binary:logitraw" (one type, three kinds) and "binary:hinge".

#include <cstdint>
#include <span>

#include "objective/objective.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::objective {

// These values are not the objective ids less an offset: id 6 is RegLogistic (1) and id 7 is
// BinaryLogistic (0), so 6 - 6 = 0 would pick the wrong kind. Map ids to kinds by name.
enum class LogisticKind : std::uint8_t { BinaryLogistic = 0, RegLogistic = 1, BinaryLogitraw = 2 };

// x <- 1 / (1 + expf(min(-x, 88.7))); a NaN gives the value for -88.7.
void sigmoid_in_place(std::span<float> values) noexcept;
// p <- -logf(1 / clamp(p, 1e-6, 0.999999) - 1); a NaN stays NaN.
void logit_in_place(std::span<float> values) noexcept;
// x <- 1 when x > 0, else 0 (NaN gives 0).
void step_in_place(std::span<float> values) noexcept;

// Every label in [0, 1]; NaN fails.
Status check_probability_labels(const InfoView& info);

class LogisticObjective final : public Objective {
 public:
  // Both values are stored as given, with no range check here, and there is no setter.
  LogisticObjective(float scale_pos_weight, LogisticKind kind) : scale_pos_weight_(scale_pos_weight), kind_(kind) {}

  float scale_pos_weight() const noexcept { return scale_pos_weight_; }
  LogisticKind kind() const noexcept { return kind_; }

  std::string_view name() const override;
  std::size_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  bool has_gradient_rows() const override { return true; }
  void gradient_rows(std::span<const float> margins, const InfoView& info, std::span<GradientPair> out,
                     std::uint64_t round, std::size_t lo, std::size_t hi) const override;
  // The second derivative p(1 - p) moves with the margin: 0.25 at p = 0.5 but 0.09 at p = 0.9.
  bool constant_hessian() const override { return false; }
  bool fills_every_pair() const override { return true; }
  void transform(std::span<float> values) const override;
  std::vector<float> initial_margins(const InfoView& info) const override;
  // Metrics, transform and margin_to_output share one conversion, so a change to transform for a
  // kind reaches all three.
  void eval_transform(std::span<float> values) const override { transform(values); }
  bool eval_transform_by_rows() const override { return true; }
  void base_score_to_margin(std::span<float> values) const override;
  Status check_base_score(double base_score) const override;
  void margin_to_output(std::span<float> values) const override { transform(values); }
  Status check_labels(const InfoView& info) const override { return check_probability_labels(info); }
  bool needs_labels() const override { return true; }
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::MetricKind default_metric() const override;

 private:
  float scale_pos_weight_;
  LogisticKind kind_;
};

// Label checks, base score conversion and margin_to_output are not overridden here, so the
// Objective versions apply.
class HingeObjective final : public Objective {
 public:
  std::string_view name() const override { return "binary:hinge"; }
  std::size_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  // The output is a class, not a probability: margins 0.2 and 7 both give 1, while -0.2 and
  // exactly 0 give 0. The size of the margin is lost.
  void transform(std::span<float> values) const override { step_in_place(values); }
  std::vector<float> initial_margins(const InfoView& info) const override;
  void eval_transform(std::span<float> values) const override { step_in_place(values); }
  // The step looks at one value at a time, so splitting the buffer by rows cannot change a result.
  bool eval_transform_by_rows() const override { return true; }
  metric::MetricKind default_metric() const override { return metric::MetricKind::plain(metric::MetricId::Error); }
};

// Ids 6 (reg:logistic), 7 (binary:logistic) and 8 (binary:logitraw), with
// the choice's scale_pos_weight.
ObjectivePtr make_logistic(const ObjectiveSpec& spec);
// Id 9.
ObjectivePtr make_hinge(const ObjectiveSpec& spec);

}  // namespace tarnvelde::objective
