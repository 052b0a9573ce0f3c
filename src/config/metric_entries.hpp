#pragma once
// The `eval_metric` entries of the training parameters: what MetricKind::parse
// takes besides the entry, and the parse of a whole entry list.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/enums.hpp"
#include "error/error.hpp"
#include "metric/kind.hpp"
#include "objective/distribution.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::config {

// The objective parameters metrics read. The lists are borrowed from the
// record they were taken from and must outlive the parse.
struct MetricParams {
  std::span<const double> quantile_alpha;
  std::span<const double> expectile_alpha;
  double huber_slope = 1.0;
  double aft_loss_distribution_scale = 1.0;
  std::optional<objective::DistFamily> family;  // the objective's, when it is dist:*
  AftDistribution aft_loss_distribution = AftDistribution::Normal;

  // From the record handed to the objective parser and the parsed objective.
  static MetricParams of(const objective::ObjectiveParams& params, const objective::ObjectiveSpec& spec);
};

// Parses the entries in order; the first error is returned unchanged.
Result<std::vector<metric::MetricKind>> parse_eval_metric(std::span<const std::string> entries,
                                                          const MetricParams& params);

}  // namespace tarnvelde::config
