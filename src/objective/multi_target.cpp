/*
 * Presents an n x T problem to a one-output objective as n * T separate rows. Gradients and label
 * checks flatten the matrix and repeat the row weights, while intercepts are fitted column by
 * column with the original weights. The gradient entry points all end in gradient_info, which
 * makes the one call to the inner gradient.
 */
#include "objective/multi_target.hpp"

#include <algorithm>
#include <memory>

#include "error/internal.hpp"
#include "objective/common.hpp"
#include "text/cat.hpp"

namespace tarnvelde::objective {

MultiTargetObjective::MultiTargetObjective(ObjectivePtr inner, std::size_t n_targets)
    : inner_(std::move(inner)), n_targets_(n_targets) {
  // The forwarding methods dereference inner_ without a check, so a null must be refused here.
  if (!inner_) throw error::InternalError("MultiTargetObjective: no inner objective");
  if (n_targets_ < 2) throw error::InternalError("MultiTargetObjective: fewer than two targets");
}

void MultiTargetObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                                    std::optional<std::span<const float>> weights,
                                    std::span<GradientPair> out) const {
  InfoView view;
  view.labels = labels;
  view.n_targets = n_targets_;
  // The constructor's minimum of two targets rules out a division by zero.
  view.n_rows = labels.size() / n_targets_;
  view.weights = weights;
  gradient_info(margins, view, out);
}

void MultiTargetObjective::gradient_grouped(std::span<const float> margins, std::span<const float> labels,
                                            std::optional<std::span<const float>> weights,
                                            std::optional<std::span<const std::uint64_t>>,
                                            std::span<GradientPair> out) const {
  // Groups are dropped: the unnamed parameter is not passed on.
  gradient(margins, labels, weights, out);
}

void MultiTargetObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                         std::span<GradientPair> out) const {
  auto expanded = expand_weights_per_target(info);
  // This method has no status to return, so failed weight expansion yields zero pairs;
  // check_labels reports the same failure as an error.
  if (!expanded) {
    std::fill(out.begin(), out.end(), GradientPair{0.0f, 0.0f});
    return;
  }
  InfoView flat;
  flat.labels = *info.labels;
  flat.n_targets = 1;
  flat.n_rows = info.labels->size();
  // The first dereference reaches an optional, which is empty when there are no weights. The span
  // views what expanded holds, so expanded must outlive the inner call. With two targets, row
  // weights 1, 2, 3 become 1, 1, 2, 2, 3, 3.
  if (*expanded) flat.weights = std::span<const float>(**expanded);
  inner_->gradient_info(margins, flat, out);
}

void MultiTargetObjective::gradient_at_round(std::span<const float> margins, const InfoView& info,
                                             std::span<GradientPair> out, std::uint64_t) const {
  // The round number is ignored, so the inner objective never sees it.
  gradient_info(margins, info, out);
}

std::vector<float> MultiTargetObjective::initial_margins(const InfoView& info) const {
  const std::size_t t_count = n_targets_;
  std::vector<float> result;
  result.reserve(t_count);
  std::vector<float> column;
  for (std::size_t t = 0; t < t_count; ++t) {
    column.clear();
    if (info.labels) {
      const auto labels = *info.labels;
      // Row-major stride: with three rows and two targets, t = 1 reads labels 1, 3 and 5.
      for (std::size_t i = t; i < labels.size(); i += t_count) column.push_back(labels[i]);
    }
    InfoView one;
    one.labels = std::span<const float>(column);
    one.n_targets = 1;
    one.n_rows = column.size();
    // A column has one label per row, so the row weights fit without expansion.
    one.weights = info.weights;
    const std::vector<float> m = inner_->initial_margins(one);
    if (m.empty()) throw error::InternalError("MultiTargetObjective: inner objective gave no intercept");
    result.push_back(m.front());
  }
  return result;
}

Status MultiTargetObjective::check_labels(const InfoView& info) const {
  // Missing labels count as one column. Since n_targets_ is at least 2, they are rejected here and
  // the dereference below is reached only with labels present.
  const std::size_t c = info.labels ? info.n_targets : 1;
  if (c != n_targets_) {
    return std::unexpected(Error::invalid_data(
        "labels", text::cat(c, " label columns but the objective models ", n_targets_)));
  }
  auto expanded = expand_weights_per_target(info);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  InfoView flat;
  flat.labels = *info.labels;
  flat.n_targets = 1;
  flat.n_rows = info.labels->size();
  if (*expanded) flat.weights = std::span<const float>(**expanded);
  return inner_->check_labels(flat);
}

ObjectivePtr make_multi_target(ObjectivePtr inner, std::size_t n_targets) {
  return std::make_shared<MultiTargetObjective>(std::move(inner), n_targets);
}

}  // namespace tarnvelde::objective
