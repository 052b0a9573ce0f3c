#pragma once
// The AVX2 copy of the held-out rows' margins in a term pass: a plain gather
// of f32 values, so the result is the scalar loop's bit for bit.

#include <cstddef>
#include <cstdint>

namespace tarnvelde::training::ebm::detail {

// out[h] = values[rows[h]] for h < n, eight at a time by the vector gather.
// Only for rows below 2^31 (the gather's offsets are signed) on a processor
// with AVX2.
void gather_rows_avx2(const float* values, const std::uint32_t* rows, std::size_t n, float* out) noexcept;

}  // namespace tarnvelde::training::ebm::detail
