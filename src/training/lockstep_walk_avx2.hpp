#pragma once
// The AVX2 form of the lockstep walk over a tree's heap form: eight rows per
// register and four registers in flight; only to be called when
// simd::cpu_has_avx2_fma() holds. Every decision is the exact comparison of
// the scalar walk, and each row's margin gets the same single f32 addition.

#include <cstddef>

#include "training/lockstep_walk.hpp"

namespace tarnvelde::training {

// Rows the vector walk takes at a time.
inline constexpr std::size_t kHeapWalkRows = 64;

// Largest column count the vector walk takes (its in-block offsets are
// 32-bit).
inline constexpr std::size_t kHeapWalkMaxCols = std::size_t{1} << 25;

// Walks rows lo, lo + 32, ... of the dense row-major `values` (n_cols <=
// kHeapWalkMaxCols) while 32 whole rows remain before hi, adding each row's
// leaf value to margins[r * n_outputs + group]; a value is missing when it
// is NaN (`nan_marker`) or equals `marker`. Returns the first row not
// walked.
std::size_t walk_heap_avx2(const HeapTree& tree, const float* values, std::size_t n_cols, bool nan_marker,
                           float marker, float* margins, std::size_t n_outputs, std::size_t group, std::size_t lo,
                           std::size_t hi) noexcept;

}  // namespace tarnvelde::training
