#pragma once
// MultiTargetObjective: one single-target objective applied to every column
// of an n x T label matrix, one output per target. Margins, labels and pairs
// are n x T row-major and are handed to the inner objective unchanged, as
// n * T one-target rows each carrying its row's weight.

#include <cstddef>

#include "objective/objective.hpp"

namespace tarnvelde::objective {

class MultiTargetObjective final : public Objective {
 public:
  // `inner` is a one-output objective (never null); n_targets >= 2.
  MultiTargetObjective(ObjectivePtr inner, std::size_t n_targets);

  std::string_view name() const override { return inner_->name(); }
  std::size_t n_outputs() const override { return n_targets_; }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_grouped(std::span<const float> margins, std::span<const float> labels,
                        std::optional<std::span<const float>> weights,
                        std::optional<std::span<const std::uint64_t>> groups,
                        std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  void gradient_at_round(std::span<const float> margins, const InfoView& info, std::span<GradientPair> out,
                         std::uint64_t round) const override;
  bool constant_hessian() const override { return inner_->constant_hessian(); }
  void transform(std::span<float> values) const override { inner_->transform(values); }
  std::vector<float> initial_margins(const InfoView& info) const override;
  void eval_transform(std::span<float> values) const override { inner_->eval_transform(values); }
  void base_score_to_margin(std::span<float> values) const override { inner_->base_score_to_margin(values); }
  Status check_base_score(double base_score) const override { return inner_->check_base_score(base_score); }
  void margin_to_output(std::span<float> values) const override { inner_->transform(values); }
  Status check_labels(const InfoView& info) const override;
  bool needs_labels() const override { return inner_->needs_labels(); }
  std::optional<SplitGradient> split_gradient(std::uint64_t, std::span<const GradientPair>) const override {
    return std::nullopt;
  }
  std::optional<PointwiseLoss> pointwise_loss() const override { return std::nullopt; }
  metric::MetricKind default_metric() const override { return inner_->default_metric(); }

  const Objective& inner() const noexcept { return *inner_; }
  std::size_t n_targets() const noexcept { return n_targets_; }

 private:
  ObjectivePtr inner_;
  std::size_t n_targets_;
};

ObjectivePtr make_multi_target(ObjectivePtr inner, std::size_t n_targets);

}  // namespace tarnvelde::objective
