/*
 * Makes one pass over the split nodes of all trees to gather a sum and a count per feature, then
 * turns each pair into a total or a mean.
 */
#include "model/importance.hpp"

#include <utility>

#include "model/model.hpp"

namespace tarnvelde::model {

std::map<std::uint64_t, double> feature_importance(const BoostedModel& model, ImportanceType type) {
  std::map<std::uint64_t, std::pair<double, double>> acc;  // (sum, count)
  const bool gain = type == ImportanceType::TotalGain || type == ImportanceType::Gain;
  const bool cover = type == ImportanceType::TotalCover || type == ImportanceType::Cover;
  for (const tree::RegTree& t : model.trees()) {
    for (const tree::Node& node : t.nodes) {
      if (node.is_leaf()) continue;
      double v = 1.0;
      if (gain) v = static_cast<double>(node.split_gain);
      if (cover) v = static_cast<double>(node.sum_hess);
      // A feature's first split creates its pair as (0, 0).
      auto& [sum, count] = acc[node.split_feature];
      sum += v;
      count += 1.0;
    }
  }
  const bool mean = type == ImportanceType::Gain || type == ImportanceType::Cover;
  std::map<std::uint64_t, double> out;
  // Each entry has a count of at least 1, so the division is defined: gains 2 and 4 give 6 as
  // TotalGain, 3 as Gain.
  for (const auto& [f, sc] : acc) out.emplace_hint(out.end(), f, mean ? sc.first / sc.second : sc.first);
  return out;
}

}  // namespace tarnvelde::model
