#pragma once
// Summaries of sample arrays (rows, m, O) as draws come from a conditional
// model: the Monte Carlo mean, empirical quantiles and the ensemble CRPS of
// observed labels. Results are f64, row-major.

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace tarnvelde::diffusion {

struct SamplesView {
  std::span<const float> values;  // (rows x m + s) x O + k
  std::uint64_t m = 0;            // samples per row
  std::uint64_t outputs = 0;
  std::size_t rows = 0;
};

// Validates the draws and answers the view with its row count
// (Error::InvalidData `samples`).
Result<SamplesView> check_samples(std::span<const float> values, std::uint64_t m, std::uint64_t outputs);

// (rows, O).
std::vector<double> samples_mean(const SamplesView& samples);
// (rows, L, O), the level index before the output index.
Result<std::vector<double>> samples_quantiles(const SamplesView& samples, std::span<const double> levels);
// (rows, O); `labels` holds one label per (row, output), row-major.
Result<std::vector<double>> samples_crps(const SamplesView& samples, std::span<const float> labels);

}  // namespace tarnvelde::diffusion
