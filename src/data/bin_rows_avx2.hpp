#pragma once
// AVX2 kernel of the binned index's dense binning: the branch-free search of
// FeatureSearches for one numeric feature over the rows of a block whose
// cells are all present. Only called when the processor has AVX2 (and
// POPCNT, which every AVX2 processor has).

#include <cstdint>

namespace tarnvelde::data {

struct FeatureSearch;

// Whether the processor runs the kernels below.
bool bin_rows_avx2_supported() noexcept;

// out[r * stride] = the global bin of in[r * stride] for r < rows, as
// FeatureSearches::bin gives it for a feature with cuts; returns the largest
// bin written (0 for no rows). `blocks` and `padded` point at the feature's
// block index and padded cuts.
std::uint32_t bin_feature_rows_avx2(const float* in, std::uint64_t rows, std::uint64_t stride,
                                    const FeatureSearch& search, const float* blocks,
                                    const float* padded, std::uint16_t* out) noexcept;
std::uint32_t bin_feature_rows_avx2(const float* in, std::uint64_t rows, std::uint64_t stride,
                                    const FeatureSearch& search, const float* blocks,
                                    const float* padded, std::uint32_t* out) noexcept;
// The same with the feature's local bin (global bin - its first bin) in
// one byte; returns the largest global bin.
std::uint32_t bin_feature_rows_avx2(const float* in, std::uint64_t rows, std::uint64_t stride,
                                    const FeatureSearch& search, const float* blocks,
                                    const float* padded, std::uint8_t* out) noexcept;

// The two-byte local cells of one numeric feature over rows that may miss
// it: out[r * out_stride] = the local bin of in[r * in_stride], or the
// marker 0xFFFF where the value is missing (NaN when `missing` is NaN, else
// equal to it). Returns the largest global bin of a present value (0 for
// none).
std::uint32_t bin_feature_cells_avx2(const float* in, std::uint64_t rows, std::uint64_t in_stride,
                                     const FeatureSearch& search, const float* blocks,
                                     const float* padded, float missing, std::uint16_t* out,
                                     std::uint64_t out_stride) noexcept;

}  // namespace tarnvelde::data
