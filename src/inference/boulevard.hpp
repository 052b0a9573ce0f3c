#pragma once
// Leaf-kernel inference of one Boulevard model: the noise variance, the leaf
// kernel over the training rows and its factored kernel ridge system, and
// from them per-row variance factors and confidence, prediction,
// reproduction and holdout-calibrated intervals (f64 pairs).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "inference/data_checks.hpp"
#include "inference/kernel.hpp"
#include "inference/solver.hpp"
#include "model/model.hpp"
#include "util/stop.hpp"

namespace tarnvelde::inference {

// Query rows per variance-factor chunk. The exact solver solves four chunks
// at once (every right-hand side is solved on its own, so the bits are those
// of 32-row chunks) to read its N x N factor a quarter as often.
inline constexpr std::size_t kFactorChunk = 32;
inline constexpr std::size_t kExactChunksPerSolve = 4;

// rows x 2, row-major, [lower, upper] per row.
struct IntervalPairs {
  std::vector<double> bounds;
  std::size_t n_rows = 0;
};

// sqrt(noise) x sqrt(v) per factor, in place; a factor below 0 (rounding)
// or NaN counts as 0, since a variance is never negative.
void standard_errors_in_place(std::span<double> factors, double noise_variance) noexcept;

// The overflow-safe midpoint of two bounds.
double midpoint(double a, double b) noexcept;

class BoulevardInference {
 public:
  using ModelRef = std::shared_ptr<const model::BoostedModel>;

  // `landmarks` 0 selects the exact solver, m >= 1 the Nyström solver.
  // `stop` is polled through the solver's build (KernelSolver::build).
  static Result<BoulevardInference> fit(ModelRef model, const data::DMatrix& train, NoiseVariance noise,
                                        std::uint64_t landmarks, std::uint64_t seed,
                                        const util::StopSignal& stop = {});

  Result<std::vector<double>> variance_factors(const data::DMatrix& data) const;
  // The factors of rows [first, first + h) of a leaf-id table.
  void variance_factors_chunk(std::span<const std::uint32_t> node_ids, std::size_t first, std::size_t h,
                              std::span<double> out) const;

  Result<IntervalPairs> confidence_intervals(const data::DMatrix& data, double alpha) const;
  Result<IntervalPairs> prediction_intervals(const data::DMatrix& data, double alpha) const;
  Result<IntervalPairs> reproduction_intervals(const data::DMatrix& data, double alpha) const;
  Result<IntervalPairs> calibrated_prediction_intervals(const data::DMatrix& data, double alpha) const;

  double noise_variance() const noexcept { return noise_variance_; }
  double ridge() const noexcept { return ridge_; }
  double scale() const noexcept { return scale_; }
  double leaf_offset() const noexcept { return leaf_offset_; }
  const KernelSolver& solver() const noexcept { return solver_; }
  const model::BoostedModel& model() const noexcept { return *model_; }

 private:
  enum class Kind : std::uint8_t { Confidence, Prediction, Reproduction };
  BoulevardInference(LeafKernel kernel, KernelSolver solver) : kernel_(std::move(kernel)), solver_(std::move(solver)) {}
  Result<IntervalPairs> intervals(Kind kind, const data::DMatrix& data, double alpha) const;

  LeafKernel kernel_;
  KernelSolver solver_;
  ModelRef model_;
  double ridge_ = 0.0;
  double scale_ = 0.0;
  double leaf_offset_ = 0.0;
  double noise_variance_ = 0.0;
  std::optional<data::DMatrix> holdout_;
  bool intercept_from_labels_ = false;
};

}  // namespace tarnvelde::inference
