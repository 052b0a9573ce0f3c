#pragma once
// Eight-lane steps of the row partition over a feature-major copy (AVX2),
// for processors without the 16-lane kernels. Only to be called when
// simd::cpu_has_avx2_fma() holds.
//
// Each step walks rows[lo, hi) in groups of eight and returns the first row
// it left to the caller's per-row step (fewer than eight remain). Per group
// the rows going left are appended at left + nl and the others at right + nr,
// each side with one full eight-entry store of which only its count is kept,
// so the buffers must hold one entry per row of the list (both counts stay at
// or below the position in the list). sides[i], when sides is not null,
// becomes 1 when rows[i] went left, else 0. `bound` (at most 2^31) is the
// first row the lanes may not read: the caller's row count, or the first
// row whose 4-byte lane read (ids r .. r + 3 of 8-bit ids, r and r + 1 of
// 16-bit ones) leaves the copy, whichever is lower. A group holding a row
// at or above it stops the step before any of its cells is read, and its
// position is returned, so that the caller checks the rest. The lists and
// sides equal the per-row step's.

#include <cstddef>
#include <cstdint>

namespace tarnvelde::tree::builder::detail {

#if defined(__x86_64__)
// Dense copy, bin threshold: left when v <= bin.
template <class T>
std::size_t partition_dense_avx2(const T* column, std::uint32_t bin, const std::uint32_t* rows,
                                 std::size_t lo, std::size_t hi, std::uint32_t bound,
                                 std::uint32_t* left, std::uint32_t* right, std::size_t& nl,
                                 std::size_t& nr, std::uint8_t* sides) noexcept;

// Copy with a missing-value marker: left when (v == marker and
// default_left) or v < threshold.
template <class T>
std::size_t partition_marker_avx2(const T* column, std::uint32_t marker, std::uint32_t threshold,
                                  unsigned default_left, const std::uint32_t* rows,
                                  std::size_t lo, std::size_t hi, std::uint32_t bound,
                                  std::uint32_t* left, std::uint32_t* right, std::size_t& nl,
                                  std::size_t& nr, std::uint8_t* sides) noexcept;

// Category table: left when table[min(v - begin, len)] is nonzero. Only
// tables of at most 16 entries (len < 16); with more, nothing is done and
// lo is returned.
template <class T>
std::size_t partition_table_avx2(const T* column, std::uint32_t begin, std::uint32_t len,
                                 const std::uint8_t* table, const std::uint32_t* rows, std::size_t lo,
                                 std::size_t hi, std::uint32_t bound, std::uint32_t* left,
                                 std::uint32_t* right, std::size_t& nl, std::size_t& nr,
                                 std::uint8_t* sides) noexcept;

// Carries the 8-byte gradient pairs of rows[lo, hi) to the sides the rows
// went to (sides[i - lo] is 1 for left), eight rows at a time and then four,
// and returns the first position left to the caller's per-row step. The
// pairs come from from[i] (`by_position`) or from[rows[i]] for the rows
// below n_from (the pairs at `from`); read by id, the step stops before a
// group holding a row at or above n_from, for the caller to check the rest.
// Each side's pairs are appended in order at lg + l and rg + r (a null side
// receives none; l and r advance); a side's full four-pair stores are used
// only while they end at or before its n_left / n_right pairs, so that
// nothing is written past them.
std::size_t carry_pairs_avx2(bool by_position, const void* from, std::size_t n_from,
                             const std::uint32_t* rows, std::size_t lo, std::size_t hi,
                             const std::uint8_t* sides, void* lg, void* rg, std::size_t& l,
                             std::size_t& r, std::size_t n_left, std::size_t n_right) noexcept;
#endif

}  // namespace tarnvelde::tree::builder::detail
