#pragma once
// The instruction-set kernels of the binary logloss terms and of the
// logarithm (logloss_lanes.hpp), four lanes with AVX2 and FMA, eight with
// AVX-512; only to be called when vector_log.hpp reports the set available.
// Each gives, bit for bit, what the scalar term and std::log give.

#include <cstddef>

namespace tarnvelde::metric {

// The terms of elements [lo, hi) of predictions p and labels y (element e
// weighs w[e / stride], 1 without weights) into out[0 ..), a register at a
// time, up to the first register holding a soft label or with too few
// elements left; returns the element reached.
std::size_t logloss_terms_avx2(const float* p, const float* y, const float* w, std::size_t stride,
                               std::size_t lo, std::size_t hi, double* out) noexcept;
std::size_t logloss_terms_avx512(const float* p, const float* y, const float* w, std::size_t stride,
                                 std::size_t lo, std::size_t hi, double* out) noexcept;

// The same terms added to `sum` and their weights to `total` in element
// order (without weights `total` must be a whole count of elements); returns
// the element reached.
std::size_t logloss_sums_avx2(const float* p, const float* y, const float* w, std::size_t stride,
                              std::size_t lo, std::size_t hi, double& sum, double& total) noexcept;
std::size_t logloss_sums_avx512(const float* p, const float* y, const float* w, std::size_t stride,
                                std::size_t lo, std::size_t hi, double& sum, double& total) noexcept;

// s + t[0] + ... + t[n - 1] added in order (see ordered_sum.hpp) into `out`
// when the terms pass the checks that let them be added on the sum's grid;
// false (and `out` untouched) otherwise.
bool grid_sum_avx2(double s, const double* t, std::size_t n, double& out) noexcept;
bool grid_sum_avx512(double s, const double* t, std::size_t n, double& out) noexcept;

// out[i] = std::log(x[i]) for i < n; returns how many elements the kernel
// handed to std::log itself.
std::size_t log_avx2(const double* x, std::size_t n, double* out) noexcept;
std::size_t log_avx512(const double* x, std::size_t n, double* out) noexcept;

}  // namespace tarnvelde::metric
