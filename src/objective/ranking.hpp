#pragma once
// The pairwise learning-to-rank objectives "rank:pairwise", "rank:ndcg" and
// "rank:map": logistic pair gradients within query groups over the pairs that
// touch the group's top-k rows by score, weighted by the metric change of
// swapping the pair.

#include <cstdint>
#include <span>

#include "objective/objective.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::objective {

enum class LambdaRankKind : std::uint8_t { Pairwise = 0, Ndcg = 1, Map = 2 };

class LambdaRankObjective final : public Objective {
 public:
  LambdaRankObjective(std::uint64_t top_k, LambdaRankKind kind);

  std::uint64_t top_k() const noexcept { return top_k_; }
  LambdaRankKind kind() const noexcept { return kind_; }

  std::string_view name() const override;
  void gradient(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const override;
  void gradient_grouped(std::span<const float> margins, std::span<const float> labels,
                        std::optional<std::span<const float>> weights,
                        std::optional<std::span<const std::uint64_t>> groups,
                        std::span<GradientPair> out) const override;
  void gradient_info(std::span<const float> margins, const InfoView& info,
                     std::span<GradientPair> out) const override;
  std::vector<float> initial_margins(const InfoView& info) const override;
  Status check_labels(const InfoView& info) const override;
  metric::MetricKind default_metric() const override;

 private:
  std::uint64_t top_k_;
  LambdaRankKind kind_;
};

// Builds the objective of objective ids 15 (pairwise), 16 (ndcg) and 17 (map).
ObjectivePtr make_lambdarank(const ObjectiveSpec& spec);

// The gradients of one group (its margins, labels and zeroed output slice),
// before the group weight and the normaliser are applied. Exposed for tests.
void lambdarank_group_gradients(LambdaRankKind kind, std::uint64_t top_k, std::span<const float> s,
                                std::span<const float> y, std::span<GradientPair> g);

}  // namespace tarnvelde::objective
