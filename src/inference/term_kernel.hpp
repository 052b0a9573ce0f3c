#pragma once
// The leaf kernels of a Boulevard EBM held on its term grids. A term's trees
// cut its features only at the grid's edges, so every cell reaches one leaf
// of each tree and every kernel quantity is computed per cell, then spread
// to the training rows of each cell. A stage kernel sums its terms' kernels
// and centres the sum over the training rows on both sides.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "ebm/grid.hpp"
#include "error/error.hpp"
#include "inference/kernel.hpp"
#include "inference/solver.hpp"
#include "model/model.hpp"

namespace tarnvelde::inference {

// Caller-owned buffers of kernel rows, reused across the rows of one worker.
struct KernelRowScratch {
  std::vector<double> diff;    // (rows + 1) x (cols + 1)
  std::vector<double> prefix;  // rows x cols
  std::vector<double> row;     // n
};

struct TermKernel {
  ebm::TermGrid grid;
  std::vector<const tree::RegTree*> trees;
  std::vector<std::uint32_t> cells;  // per training row
  std::vector<double> weights;       // per leaf record
  std::vector<double> row_means;     // per training row

  // Fails with InvalidData for "train" when a leaf was grown on more rows
  // than reach it, and with the grid's own refusal for an oversized grid.
  static Result<TermKernel> build(const model::BoostedModel& model, const data::DMatrix& train, double c,
                                  std::size_t term);

  // out[i] += K(a, cell of training row i) for i below min(n, |out|).
  void add_row(std::uint64_t a, KernelRowScratch& scratch, std::span<double> out) const;
  // out[i] += sum_b K(cell of row i, b) p[b] for i below min(n, |out|).
  void add_product(std::span<const double> p, std::span<double> out) const;
  // The centred column at cell a: K(a, .) - row_means, less its own mean.
  void centred_column(std::uint64_t a, KernelRowScratch& scratch, std::span<double> out) const;
};

class StageKernel final : public KernelRows {
 public:
  std::vector<TermKernel> term_kernels;
  std::vector<double> row_means;
  std::size_t n = 0;
  double grand_mean = 0.0;
  std::optional<KernelSolver> solver;

  std::size_t n_rows() const noexcept override { return n; }
  // out[i] += K_c(r, i).
  void add_row(std::size_t r, std::span<double> out) const override;
  void add_centred_row(std::size_t r, KernelRowScratch& scratch, std::span<double> out) const;
};

// K_c v for each of the vectors of n values laid end to end in `vectors`.
std::vector<double> centred_kernel_products(const StageKernel& stage, std::span<const double> vectors);

// The m x m matrix K_c(landmark_i, landmark_j), row-major.
std::vector<double> landmark_kernel_rows(const StageKernel& stage, std::span<const std::uint64_t> landmarks);

}  // namespace tarnvelde::inference
