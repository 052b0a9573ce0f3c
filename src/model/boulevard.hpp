#pragma once
// The record a Boulevard fit leaves in its model, and its checks.

#include <cstdint>
#include <optional>

#include "error/error.hpp"

namespace tarnvelde::model {

class BoostedModel;

struct BoulevardInfo {
  double dropout = 0.0;
  double learning_rate = 1.0;
  double subsample = 1.0;
  double reg_lambda = 0.0;
  std::optional<double> truncation;
  std::uint64_t seed = 0;
  bool intercept_from_labels = false;

  // Error::ModelFormat "invalid Boulevard record: {}" with the first failing
  // check against `model`.
  Status validate(const BoostedModel& model) const;

  friend bool operator==(const BoulevardInfo&, const BoulevardInfo&) = default;
};

}  // namespace tarnvelde::model
