#pragma once
// What the CPU settles before a GPU prediction: the matrix checks, shrunk
// models (predicted on the CPU), the tree range, the starting margins and
// the size of the dense row copy.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "model/model.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::backend::gpu {

// Trees [tree_begin, tree_end) to add onto `margins` (n_rows x n_outputs).
struct GpuPlan {
  std::vector<float> margins;
  std::uint32_t tree_begin = 0;
  std::uint32_t tree_end = 0;
};

// Rows and values of the largest dense row copy a GPU prediction makes.
inline constexpr std::uint64_t kMaxDenseCopy = std::uint64_t{1} << 30;

// Final margins computed on the CPU (a shrunk model, no rows, no trees in
// the range), or the plan of the GPU work. Errors, in this order: feature
// count, base-margin length, the range ("iterations"), the dense-copy size.
Result<std::variant<model::PredictionMatrix, GpuPlan>> prepare_gpu_prediction(
    const model::BoostedModel& model, const data::DMatrix& data, const std::optional<model::IterationRange>& range);

}  // namespace tarnvelde::backend::gpu
