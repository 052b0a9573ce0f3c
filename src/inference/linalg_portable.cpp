// The portable trailing-update kernel (vector types lowered to the baseline
// instruction set).

#include <cstddef>
#include <cstring>

#include "inference/linalg.hpp"

namespace tarnvelde::inference::linalg::detail {

namespace {
#include "inference/trailing_tile.inc"
}  // namespace

void trailing_update_portable(const double* packed, std::size_t w, std::size_t t0, std::size_t t1,
                              double* a, std::size_t n, std::size_t e0) noexcept {
  trailing_rows(packed, w, t0, t1, a, n, e0);
}

void solve_lower_portable(const double* l, std::size_t n, double* b, std::size_t m) noexcept { lower_solve(l, n, b, m); }
void solve_upper_portable(const double* l, std::size_t n, double* b, std::size_t m) noexcept { upper_solve(l, n, b, m); }

}  // namespace tarnvelde::inference::linalg::detail
