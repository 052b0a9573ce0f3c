/*
 * Turns a run of matrix rows into row-major float bit patterns in which missing values share one
 * NaN pattern. convert_rows_chunk checks the shape, then block-copies when the dense storage
 * already has the wanted form; otherwise convert_row writes one row at a time. Parallel tasks
 * write disjoint row subspans of the destination, so they need no lock between them.
 */
#include "backend/gpu/convert_rows.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::backend::gpu {

namespace {

// Rows per parallel task of the row-by-row conversion.
constexpr std::size_t kRowsPerTask = 64;

void convert_row(const data::DMatrix& data, std::size_t row, std::span<std::uint32_t> out) {
  const std::size_t cols = out.size();
  if (const data::CsrStorage* csr = data.csr()) {
    // Starting from missing means a column the row does not store needs no further handling.
    std::fill(out.begin(), out.end(), kMissingBits);
    const auto idx = csr->row_indices(row);
    const auto vals = csr->row_values(row);
    // Backwards, so the first entry of a column is the one that stays.
    for (std::size_t i = idx.size(); i-- > 0;) {
      // Entries whose column lies beyond the output width are dropped, which keeps the write
      // inside the row.
      if (idx[i] < cols) out[idx[i]] = std::bit_cast<std::uint32_t>(vals[i]);
    }
    // Runs after the scatter so that the marker test sees the entry that won: a first entry equal
    // to the marker makes its column missing even when a later duplicate holds a real value.
    for (std::uint32_t& w : out) {
      if (data.is_missing(std::bit_cast<float>(w))) w = kMissingBits;
    }
    return;
  }
  const float* values = data.dense_values().data() + row * cols;
  for (std::size_t j = 0; j < cols; ++j) {
    const float v = values[j];
    out[j] = data.is_missing(v) ? kMissingBits : std::bit_cast<std::uint32_t>(v);
  }
}

}  // namespace

void convert_rows_chunk(const data::DMatrix& data, std::size_t first_row, std::span<std::uint32_t> destination) {
  const std::size_t cols = data.n_cols();
  if (cols == 0 || destination.empty()) return;
  TARNVELDE_ASSERT(destination.size() % cols == 0, "a row chunk holds whole rows");
  const std::size_t rows = destination.size() / cols;
  // Compared by subtraction so that first_row + rows cannot overflow; the first test keeps the
  // subtraction itself from wrapping.
  TARNVELDE_ASSERT(first_row <= data.n_rows() && rows <= data.n_rows() - first_row, "row chunk outside the matrix");

  // The size test ensures the storage is one full n_rows x cols block, which the row offset and
  // the copy length below rely on.
  if (data.is_dense() && std::isnan(data.missing()) && data.dense_values().size() == data.n_rows() * cols) {
    std::memcpy(destination.data(), data.dense_values().data() + first_row * cols, destination.size() * 4);
    return;
  }
  auto body = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      convert_row(data, first_row + r, destination.subspan(r * cols, cols));
    }
  };
  // A chunk that fits in one task, or a pool with one thread, gains nothing from being split.
  if (rows <= kRowsPerTask || pool::current_num_threads() <= 1) {
    body(0, rows);
  } else {
    pool::for_range(0, rows, kRowsPerTask, body);
  }
}

}  // namespace tarnvelde::backend::gpu
