#pragma once
// The checks and inputs of a SHAP request: feature count, base-margin
// length, the iteration range (from round 0; a shrunk model whole; no linear
// leaves), and the starting margins.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model/model.hpp"

namespace tarnvelde::model::shap {

struct ShapSetup {
  std::vector<float> margins;              // rows x n_outputs, row-major
  std::span<const tree::RegTree> trees;    // the first end x T trees of the model
  std::size_t n_rows = 0;
  std::size_t n_outputs = 0;
  std::size_t n_features = 0;
  std::size_t n_columns = 0;               // n_features + 1 (the bias column last)
};

// `op` names the operation in messages: "contribution prediction" or
// "interaction prediction".
Result<ShapSetup> prepare_shap(const BoostedModel& model, const data::DMatrix& data,
                               const std::optional<IterationRange>& range, std::string_view op);

// Contributions of one row of a linear-booster model into `out`
// (n_outputs blocks of n_features + 1, zeroed by the caller): weight x value
// for each present feature, starting margin + bias in the last column.
void linear_shap_row(const BoostedModel& model, const data::DMatrix& matrix, std::size_t row,
                     std::span<const float> margins, std::span<float> out);

}  // namespace tarnvelde::model::shap
