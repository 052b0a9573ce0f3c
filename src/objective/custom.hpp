#pragma once
// The custom objective: a user gradient function (from the Python training
// entry) behind the Objective interface. Training parameters carry it as a
// choice of id 22; a model keeps only its name.
//
// It lives in objective::custom because objective::CustomObjective is the
// choice payload that holds the shared object.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "metric/kind.hpp"
#include "objective/objective.hpp"

namespace tarnvelde::objective::custom {

// hook(margins, labels, weights, out): margins n x n_outputs, labels (empty
// when the dataset has none), optional weights, out as long as the margins.
// It fills out and reports nothing.
using ObjectiveHook = std::function<void(std::span<const float> margins, std::span<const float> labels,
                                         std::optional<std::span<const float>> weights,
                                         std::span<GradientPair> out)>;
using TransformHook = std::function<void(std::span<float> values)>;
using SplitHook =
    std::function<std::optional<SplitGradient>(std::uint64_t round, std::span<const GradientPair> gradients)>;

struct CustomObjectiveConfig {
  std::string name = "custom";
  metric::MetricKind default_metric = metric::MetricKind::plain(metric::MetricId::Rmse);
  ObjectiveHook hook;
  std::size_t n_outputs = 1;
  TransformHook transform_hook;  // empty: margins are the predictions
  SplitHook split_hook;          // empty: no replacement gradient
  float base_score = 0.0f;       // the constant starting margin
};

class CustomObjective final : public Objective {
 public:
  // `config.hook` must be set.
  explicit CustomObjective(CustomObjectiveConfig config);

  std::string_view name() const override { return config_.name; }
  std::size_t n_outputs() const override { return config_.n_outputs; }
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
  bool constant_hessian() const override { return false; }
  void transform(std::span<float> values) const override { apply_transform(values); }
  std::vector<float> initial_margins(const InfoView& info) const override;
  void eval_transform(std::span<float> values) const override { apply_transform(values); }
  void base_score_to_margin(std::span<float>) const override {}
  Status check_base_score(double) const override { return {}; }
  void margin_to_output(std::span<float> values) const override { apply_transform(values); }
  Status check_labels(const InfoView& info) const override;
  bool needs_labels() const override { return true; }
  std::optional<SplitGradient> split_gradient(std::uint64_t round,
                                              std::span<const GradientPair> gradients) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override { return std::nullopt; }
  metric::MetricKind default_metric() const override { return config_.default_metric; }

 private:
  void apply_transform(std::span<float> values) const {
    if (config_.transform_hook) config_.transform_hook(values);
  }
  CustomObjectiveConfig config_;
};

ObjectivePtr make_custom(CustomObjectiveConfig config);

}  // namespace tarnvelde::objective::custom
