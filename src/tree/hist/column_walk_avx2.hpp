#pragma once
// The AVX2 kernel of the column walk's slot offsets, for processors without
// the AVX-512 one: eight cells at a time into byte offsets of a feature's
// local histogram, absent cells sent to the spare slots after its bins.

#include <cstddef>
#include <cstdint>

namespace tarnvelde::tree::hist::detail {

#if defined(__x86_64__)
// Byte offsets of cells col[0 .. n) (n a multiple of 8) into `offs`: local
// id (cell - first) times 16 when below len, else (len + j % 4) times 16.
// False when a cell is neither `marker` nor an id of the feature. Only to be
// called when the processor has AVX2.
bool cell_offsets_avx2(const std::uint8_t* col, std::size_t n, std::uint32_t first,
                       std::uint32_t len, std::uint32_t marker, std::uint32_t* offs) noexcept;
bool cell_offsets_avx2(const std::uint16_t* col, std::size_t n, std::uint32_t first,
                       std::uint32_t len, std::uint32_t marker, std::uint32_t* offs) noexcept;
bool cell_offsets_avx2(const std::uint32_t* col, std::size_t n, std::uint32_t first,
                       std::uint32_t len, std::uint32_t marker, std::uint32_t* offs) noexcept;
#endif

}  // namespace tarnvelde::tree::hist::detail
