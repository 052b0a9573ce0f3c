#pragma once
// "reg:absoluteerror": one output per label target, gradients of the
// absolute error smoothed by a residual scale measured on the margins.

#include <cstddef>
#include <span>
#include <vector>

#include "objective/objective.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::objective {

// Per output k of rows x k margins: c_k = (S_k / W)^2 with
// S_k = sum of w_i * sqrtf(|x_ik - y_i(k)|) (rows of weight 0 skipped) and
// W the weight total (the row count without weights); zeros when |W| < 1e-6
// or there are no rows. `labels_per_row` is k for one label per output and 1
// for one label per row shared by every output.
std::vector<float> residual_scale(std::span<const float> margins, std::span<const float> labels,
                                  std::optional<std::span<const float>> weights, std::size_t k,
                                  std::size_t labels_per_row);

// The view's label column count (1 without labels) must equal `expected`.
Status check_label_column_count(const InfoView& info, std::size_t expected);

class AbsoluteErrorObjective final : public Objective {
 public:
  explicit AbsoluteErrorObjective(std::size_t n_targets) : n_targets_(n_targets == 0 ? 1 : n_targets) {}

  std::string_view name() const override { return "reg:absoluteerror"; }
  std::size_t n_outputs() const override { return n_targets_; }
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  std::vector<float> initial_margins(const InfoView& info) const override;
  Status check_labels(const InfoView& info) const override { return check_label_column_count(info, n_targets_); }
  metric::MetricKind default_metric() const override { return metric::MetricKind::plain(metric::MetricId::Mae); }

 private:
  std::size_t n_targets_;
};

// Id 3 with the training data's label target count (0 counts as 1).
ObjectivePtr make_absolute(const ObjectiveSpec& spec, std::size_t n_targets);

}  // namespace tarnvelde::objective
