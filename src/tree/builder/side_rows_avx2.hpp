#pragma once
// Eight-lane steps of smaller_side_rows over one-byte cells (AVX2). Only to
// be called when simd::cpu_has_avx2_fma() holds.

#include <cstddef>
#include <cstdint>

namespace tarnvelde::tree::builder::detail {

// A row goes left when its cell is below `threshold`, or is `marker` and
// `default_left` is set.
struct SideTest {
  std::uint32_t threshold = 0;
  std::uint32_t marker = 0;
  bool default_left = false;
};

#if defined(__x86_64__)
// sides[g] for the whole groups g of eight rows of rows[0, n): bit k set
// when rows[8 g + k] goes left. Returns how many of those rows go left, or
// sets `bad` (and stops) at a row at or past `n_rows`.
std::size_t mark_sides_u8_avx2(const std::uint8_t* column, const SideTest& test, const std::uint32_t* rows,
                               std::size_t n, std::size_t n_rows, std::uint8_t* sides, bool& bad) noexcept;

// Appends, in order, the rows of the whole groups whose side bit is `left`
// to out, which holds 8 entries past the count; returns the count.
std::size_t gather_side_avx2(const std::uint32_t* rows, std::size_t n, const std::uint8_t* sides, bool left,
                             std::uint32_t* out) noexcept;

// Both steps in one for a side whose count is known beforehand: appends,
// in order, the rows of the whole groups of rows[0, n) that go to `left`
// to out, which holds room + 8 entries. Returns how many it appended (and
// how many of all go left in `went_left`), or stops early, setting `bad`,
// at a row at or past `n_rows` or once more than `room` rows were appended.
std::size_t list_side_u8_avx2(const std::uint8_t* column, const SideTest& test, const std::uint32_t* rows,
                              std::size_t n, std::size_t n_rows, bool left, std::size_t room, std::uint32_t* out,
                              std::size_t& went_left, bool& bad) noexcept;
#endif

}  // namespace tarnvelde::tree::builder::detail
