#pragma once
// "rank:xendcg": the listwise cross-entropy surrogate of NDCG. Per query
// group the softmax of the scores is fitted to a randomised relevance
// distribution whose draws depend only on the run's seed, the round, the
// group's number and the row's position in the group.

#include <cstdint>
#include <span>
#include <vector>

#include "objective/objective.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::objective {

// Scratch reused from group to group by one task.
struct XendcgScratch {
  std::vector<double> rho;  // exponentials, then probabilities
  std::vector<double> q;    // complements 1 - rho
  std::vector<double> phi;  // targets, then intermediate terms
};

class XendcgObjective final : public Objective {
 public:
  explicit XendcgObjective(std::uint64_t seed) : seed_(seed) {}

  std::uint64_t seed() const noexcept { return seed_; }

  std::string_view name() const override { return "rank:xendcg"; }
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
  std::vector<float> initial_margins(const InfoView& info) const override;
  Status check_labels(const InfoView& info) const override;
  metric::MetricKind default_metric() const override;

  // The gradient driver at a given round.
  void gradient_round(std::span<const float> margins, std::span<const float> labels,
                      std::optional<std::span<const float>> weights,
                      std::optional<std::span<const std::uint64_t>> groups, std::span<GradientPair> out,
                      std::uint64_t round) const;

 private:
  std::uint64_t seed_;
};

// Builds "rank:xendcg" (objective id 18) with the run's seed.
ObjectivePtr make_xendcg(const ObjectiveSpec& spec, std::uint64_t seed);

// The stream key of group number `group` at `round`.
std::uint64_t xendcg_stream_key(std::uint64_t seed, std::uint64_t round, std::uint64_t group) noexcept;

// The uniform draw in [0, 1) of the row at position i of a group with key k.
float xendcg_draw(std::uint64_t key, std::uint64_t i) noexcept;

}  // namespace tarnvelde::objective
