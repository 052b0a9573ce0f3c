#pragma once
// Dense binary32 rows for the GPU: a matrix's rows as f32 bit patterns,
// row-major, every missing value written as NaN (0x7FC00000) so that it
// follows the default branch of each split.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::backend::gpu {

inline constexpr std::uint32_t kMissingBits = 0x7FC00000u;

// Fills `destination` (a whole number of rows of data.n_cols() words) with
// rows first_row onwards. A dense matrix whose marker is NaN is copied as it
// is (NaN payloads unchanged); any other matrix is converted row by row, in
// parallel on the current pool: a CSR row's absent columns and every value
// equal to the marker become NaN.
void convert_rows_chunk(const data::DMatrix& data, std::size_t first_row, std::span<std::uint32_t> destination);

}  // namespace tarnvelde::backend::gpu
