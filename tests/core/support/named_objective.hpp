#pragma once
// A user-style objective that only has a name: the tests that compare or
// validate configurations holding a custom objective need nothing else.

#include <string>
#include <utility>

#include "objective/objective.hpp"

namespace tarnvelde::testing {

class NamedObjective final : public objective::Objective {
 public:
  explicit NamedObjective(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  void gradient(std::span<const float>, std::span<const float>, std::optional<std::span<const float>>,
                std::span<objective::GradientPair> out) const override {
    for (auto& p : out) p = {0.0f, 1.0f};
  }
  void gradient_info(std::span<const float>, const objective::InfoView&,
                     std::span<objective::GradientPair> out) const override {
    for (auto& p : out) p = {0.0f, 1.0f};
  }
  std::vector<float> initial_margins(const objective::InfoView&) const override { return {0.0f}; }
  metric::MetricKind default_metric() const override { return metric::MetricKind::plain(metric::MetricId::Rmse); }

 private:
  std::string name_;
};

}  // namespace tarnvelde::testing
