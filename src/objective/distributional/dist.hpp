#pragma once
// The distributional objectives "dist:normal", "dist:lognormal",
// "dist:gamma", "dist:poisson" and "dist:negbinomial": one margin per
// distribution parameter and row, trained on the negative log-likelihood.

#include <cstdint>
#include <span>
#include <vector>

#include "objective/distributional/family.hpp"
#include "objective/objective.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::objective {

// The split direction when the run grows no multi-output trees.
inline constexpr std::uint8_t kNoSplitDirection = 255;

class DistObjective final : public Objective {
 public:
  // split_direction: 0 random, 1 cyclic, 2 all, 255 without multi-output trees.
  DistObjective(DistFamily family, config::DistGradient gradient, std::uint8_t split_direction,
                std::uint64_t seed) noexcept;

  std::string_view name() const override;
  std::size_t n_outputs() const override;
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  bool constant_hessian() const override { return false; }
  void transform(std::span<float> values) const override;
  std::vector<float> initial_margins(const InfoView& info) const override;
  void eval_transform(std::span<float> values) const override;
  void base_score_to_margin(std::span<float> values) const override;
  Status check_base_score(double base_score) const override;
  void margin_to_output(std::span<float> values) const override;
  Status check_labels(const InfoView& info) const override;
  bool needs_labels() const override { return true; }
  std::optional<SplitGradient> split_gradient(std::uint64_t round,
                                              std::span<const GradientPair> gradients) const override;
  metric::MetricKind default_metric() const override;

  DistFamily family() const noexcept { return family_; }
  config::DistGradient gradient_mode() const noexcept { return gradient_; }
  std::uint8_t split_direction() const noexcept { return split_direction_; }
  std::uint64_t seed() const noexcept { return seed_; }

 private:
  void apply_links(std::span<float> values) const;

  DistFamily family_;
  config::DistGradient gradient_;
  std::uint8_t split_direction_;
  std::uint64_t seed_;
};

// Builds the objective of a choice with id 21. With multi-output trees an unset
// split direction becomes "random" and the run's seed is kept; otherwise the
// direction is 255 and the seed 0. A choice of another id is an internal error.
ObjectivePtr make_distributional(const ObjectiveSpec& spec, bool multi_output_tree, std::uint64_t seed);

// One Distribution per row from a model's margins (k per row) by the links of
// the family; rows = margins length / k.
std::vector<family::Distribution> distributions_from_margins(DistFamily family, std::span<const float> margins);

}  // namespace tarnvelde::objective
