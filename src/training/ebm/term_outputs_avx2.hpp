#pragma once
// The AVX2 kernel of a one-feature term tree's outputs: eight rows at a
// time, each row's bin (or the absent slot) looked up in the tree's table
// of outputs per bin. Each output is stored, or added to the row's margin
// in f32, so the result is the scalar loop's bit for bit.

#include <cstddef>
#include <cstdint>

namespace tarnvelde::training::ebm::detail {

// The table lookup of one-byte cells of rows [lo, hi): a cell equal to
// `marker` (when `with_missing`) reads table[len], any other cell c reads
// table[min(c - first, len)]. out[i - lo] is set to it, or, with a `base`,
// to base[i - lo] plus it (`base` may be `out` itself).
struct ByteTableRun {
  const std::uint8_t* cells = nullptr;
  const float* table = nullptr;
  std::uint32_t first = 0;
  std::uint32_t len = 0;
  bool with_missing = false;
  std::uint32_t marker = 0;
};

// Two features of one-byte cells: each row's bits of both (codes[k] per
// bin, then absent cells) or-ed together index `table`.
struct BytePairRun {
  const std::uint8_t* cells[2] = {nullptr, nullptr};
  const std::uint32_t* codes[2] = {nullptr, nullptr};
  std::uint32_t first[2] = {0, 0};
  std::uint32_t len[2] = {0, 0};
  const float* table = nullptr;
  bool with_missing = false;
  std::uint32_t marker = 0;
};

// One or two features of one-byte local cells (first bin 0) read through
// runs of slots: a row's slot is min(cell, clamp) (clamp is len, or 255 for
// 256 bins), which for such cells is the slot ByteTableRun and BytePairRun
// take. Slots that read the same entry form runs; a feature's code is
// code[k][run], the run being the count of bounds[k] at or below the slot,
// or code[k][slot] itself when `direct` (clamp < 16). The row's output is
// values[code of feature 0 | code of feature 1].
inline constexpr std::size_t kMaxRunBounds = 7;
struct ByteRunsRun {
  const std::uint8_t* cells[2] = {nullptr, nullptr};
  std::uint32_t n_features = 1;
  std::uint8_t clamp[2] = {0, 0};
  bool direct[2] = {false, false};
  std::uint8_t n_bounds[2] = {0, 0};
  std::uint8_t bounds[2][kMaxRunBounds] = {};
  alignas(16) std::uint8_t code[2][16] = {};
  alignas(32) float values[8] = {};
};

#if defined(__x86_64__)
// Only to be called when the processor has AVX2.
void byte_table_rows_avx2(const ByteTableRun& run, std::size_t lo, std::size_t hi, float* out,
                          const float* base) noexcept;
void byte_pair_rows_avx2(const BytePairRun& run, std::size_t lo, std::size_t hi, float* out,
                         const float* base) noexcept;
// Rows [lo, hi) in whole 32s from lo, as ByteTableRun's; returns the first
// row not done.
std::size_t byte_runs_rows_avx2(const ByteRunsRun& run, std::size_t lo, std::size_t hi, float* out,
                                const float* base) noexcept;
#endif

}  // namespace tarnvelde::training::ebm::detail
