#pragma once
// The dataset sizes the GPU histogram backend accepts, and the number of
// partial histograms one node build accumulates.

#include <cstdint>

#include "error/error.hpp"

namespace tarnvelde::backend::gpu {

// Largest row count, bin count and rows x features (u32 element indices).
inline constexpr std::uint64_t kMaxIndexItems = std::uint64_t{1} << 30;
// Largest total bin count.
inline constexpr std::uint64_t kMaxTotalBins = std::uint64_t{1} << 22;
// At most this many partial histograms, together at most kPartialBytes.
inline constexpr std::uint32_t kMaxSlices = 64;
inline constexpr std::uint64_t kPartialBytes = std::uint64_t{64} << 20;
// Nodes with fewer rows are built on the CPU.
inline constexpr std::uint64_t kMinGpuRows = 8192;

// Refuses an empty binned matrix, then one beyond the index limits, then
// one beyond kMaxTotalBins, as invalid data.
Status check_backend_shape(std::uint64_t rows, std::uint64_t features, std::uint64_t bins);

// min(64, 2^26 / (16 * bins)) for 1 <= bins <= kMaxTotalBins.
std::uint32_t slice_count(std::uint64_t bins) noexcept;

}  // namespace tarnvelde::backend::gpu
