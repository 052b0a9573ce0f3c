#include "training/ebm/held_gather_avx2.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "simd/mod.hpp"

namespace tarnvelde::training::ebm {
namespace {

// The copy moves bits: NaN payloads, -0 and subnormals come out as they
// went in, in the rows' order (descending, repeated and the last row
// included), for every length about the kernel's steps of 8.
TEST(HeldGather, CopiesBitsOfEveryRow) {
  if (!simd::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2";
  std::vector<float> values(1000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.25f - 40.0f;
  values[3] = std::bit_cast<float>(0x7FC01234u);  // a quiet NaN with a payload
  values[5] = std::bit_cast<float>(0xFF800001u);  // a signalling NaN, negative
  values[7] = -0.0f;
  values[11] = std::numeric_limits<float>::denorm_min();
  values[999] = -std::numeric_limits<float>::infinity();
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r : {3u, 5u, 7u, 11u, 999u, 0u, 11u, 3u}) rows.push_back(r);
  for (std::uint32_t r = 998; rows.size() < 64; r = (r + 963) % 1000) rows.push_back(r);  // down by 37, wrapping
  for (const std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64}) {
    std::vector<float> got(n + 1, 9.0f);
    detail::gather_rows_avx2(values.data(), rows.data(), n, got.data());
    for (std::size_t h = 0; h < n; ++h)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[h]), std::bit_cast<std::uint32_t>(values[rows[h]]))
          << "n " << n << " h " << h;
    EXPECT_EQ(got[n], 9.0f) << "n " << n << ": wrote past the end";
  }
}

}  // namespace
}  // namespace tarnvelde::training::ebm
