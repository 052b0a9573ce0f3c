/*
 * Routes the gradient entry points of the Objective interface to one user hook, which receives
 * margins, labels and weights. Group boundaries and the round number are dropped on the way, as
 * the hook takes neither. The split hook is optional and is tested when it is used, while the
 * gradient hook is checked once, in the constructor.
 */
#include "objective/custom.hpp"

#include <memory>

#include "error/internal.hpp"
#include "objective/common.hpp"
#include "text/cat.hpp"

namespace tarnvelde::objective::custom {

CustomObjective::CustomObjective(CustomObjectiveConfig config) : config_(std::move(config)) {
  // Without this check, an empty std::function would throw std::bad_function_call at the first
  // gradient call instead.
  if (!config_.hook) throw error::InternalError("CustomObjective: no gradient hook");
}

void CustomObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                               std::optional<std::span<const float>> weights, std::span<GradientPair> out) const {
  config_.hook(margins, labels, weights, out);
}

void CustomObjective::gradient_grouped(std::span<const float> margins, std::span<const float> labels,
                                       std::optional<std::span<const float>> weights,
                                       std::optional<std::span<const std::uint64_t>>,
                                       std::span<GradientPair> out) const {
  config_.hook(margins, labels, weights, out);
}

void CustomObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                    std::span<GradientPair> out) const {
  config_.hook(margins, labels_or_empty(info), info.weights, out);
}

void CustomObjective::gradient_at_round(std::span<const float> margins, const InfoView& info,
                                        std::span<GradientPair> out, std::uint64_t) const {
  gradient_info(margins, info, out);
}

std::vector<float> CustomObjective::initial_margins(const InfoView&) const {
  // The data plays no part: 3 outputs and a base_score of 0.5 give {0.5, 0.5, 0.5}, already on the
  // margin scale.
  return std::vector<float>(config_.n_outputs, config_.base_score);
}

Status CustomObjective::check_labels(const InfoView& info) const {
  // With 3 outputs, label matrices of 1 or 3 columns pass and 2 columns are refused; a view
  // without labels passes too.
  if (!info.labels || info.n_targets == 1 || info.n_targets == config_.n_outputs) return {};
  return std::unexpected(Error::invalid_data(
      "labels", text::cat("a ", info.n_targets, "-column label matrix, but custom objective `", config_.name,
                          "` has ", config_.n_outputs, " outputs (one label per row or per output expected)")));
}

std::optional<SplitGradient> CustomObjective::split_gradient(std::uint64_t round,
                                                             std::span<const GradientPair> gradients) const {
  // The hook may itself return nothing, so an empty result does not tell the caller whether a hook
  // is set.
  if (config_.split_hook) return config_.split_hook(round, gradients);
  return std::nullopt;
}

ObjectivePtr make_custom(CustomObjectiveConfig config) {
  return std::make_shared<CustomObjective>(std::move(config));
}

}  // namespace tarnvelde::objective::custom
