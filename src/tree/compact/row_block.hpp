#pragma once
// RowBlock: the rows of one prediction chunk prepared for the block kernels.
// Full groups of 16 rows become lane-major keys: per group and feature f, 16
// words key(v) (lanes 0..15) at group * 32n + 32f, then 16 words key(-v);
// missing values give key 0 in both runs. A node's x word is thus the offset
// of its 16-word run within a group. The rows after the last full group (the
// tail) stay row-major f32 with NaN for missing.
//
// Forms: Borrowed (caller dense rows, or a dense DMatrix whose marker is NaN,
// read in place), Owned (a dense DMatrix with another marker, a CSR DMatrix
// of at most 4096 columns: the tail is copied), Wide (a CSR DMatrix of more
// than 4096 columns: nothing is prepared; values are looked up per split).
// A block borrows its source for its whole life and keeps its buffers
// between loads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/rows.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::tree::compact {

inline constexpr std::size_t kLanes = 16;
inline constexpr std::size_t kWordsPerFeature = 32;  // per group: 16 keys of v, 16 of -v
inline constexpr std::size_t kWideColumns = 4096;    // CSR wider than this is Wide

class RowBlock {
 public:
  enum class Form : std::uint8_t { Borrowed, Owned, Wide };

  // The form the block kernels use for `rows` (table above).
  static RowBlock for_rows(const data::RowSource& rows);
  // As for_rows, but every CSR matrix is Owned, so every row loaded has a
  // dense form (readers that go through dense_row only).
  static RowBlock for_dense_rows(const data::RowSource& rows);
  // Borrowed over caller-held row-major values (NaN missing), n_cols >= 1.
  static RowBlock borrowed(std::span<const float> values, std::size_t n_cols);

  // Prepares rows [start, start + rows) of the source, replacing the last
  // load. Owned: every lane word is re-zeroed and every tail value reset to
  // NaN before filling. Borrowed and Owned: a range beyond the source is an
  // internal failure; Wide: rows beyond the matrix read as missing.
  void load(std::size_t start, std::size_t rows);

  // Row-major values of load row i: Borrowed, source row start + i; Owned,
  // tail rows only ("row-major access to a lane-major scratch row" for a
  // lane row); Wide, nothing.
  std::optional<std::span<const float>> dense_row(std::size_t i) const;

  // Wide only: the value of `feature` in source row start + i, NaN when
  // missing, absent, or beyond the matrix.
  float wide_value(std::size_t i, std::uint32_t feature) const;

  Form form() const noexcept { return form_; }
  std::size_t n_cols() const noexcept { return n_cols_; }
  std::size_t loaded_rows() const noexcept { return rows_; }          // rows of the last load
  std::size_t groups() const noexcept { return rows_ / kLanes; }      // full 16-row groups
  std::size_t tail_rows() const noexcept { return rows_ % kLanes; }
  std::size_t start() const noexcept { return start_; }
  // Lane scratch of the last load: groups() * 32 * n_cols words.
  std::span<const std::uint32_t> lanes() const noexcept { return lanes_; }
  // Owned: the tail copy, tail_rows() * n_cols values.
  std::span<const float> tail() const noexcept { return tail_; }

 private:
  RowBlock() = default;

  Form form_ = Form::Borrowed;
  const data::DMatrix* matrix_ = nullptr;  // Owned, Wide, Borrowed over a matrix
  std::span<const float> values_;          // Borrowed: the source rows
  std::size_t n_cols_ = 0;
  std::size_t start_ = 0;
  std::size_t rows_ = 0;
  std::vector<std::uint32_t> lanes_;
  std::vector<float> tail_;
};

}  // namespace tarnvelde::tree::compact
