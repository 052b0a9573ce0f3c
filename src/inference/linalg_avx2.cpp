// The AVX2 trailing-update kernel: the portable tile compiled for 256-bit
// registers. Multiplies and adds stay separate (no FMA target), so the bits
// equal the portable kernel's. Reached only after the processor check.

#include <cstddef>
#include <cstring>

#include "inference/linalg.hpp"

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace tarnvelde::inference::linalg::detail {

namespace {
#include "inference/trailing_tile.inc"
}  // namespace

void trailing_update_avx2(const double* packed, std::size_t w, std::size_t t0, std::size_t t1, double* a,
                          std::size_t n, std::size_t e0) noexcept {
  trailing_rows(packed, w, t0, t1, a, n, e0);
}

void solve_lower_avx2(const double* l, std::size_t n, double* b, std::size_t m) noexcept { lower_solve(l, n, b, m); }
void solve_upper_avx2(const double* l, std::size_t n, double* b, std::size_t m) noexcept { upper_solve(l, n, b, m); }

}  // namespace tarnvelde::inference::linalg::detail

#if defined(__x86_64__)
#pragma GCC pop_options
#endif
