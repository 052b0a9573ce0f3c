#pragma once
// The batch stages of the binary logloss terms around the logarithm, eight
// elements per AVX2 register; only to be called when simd::cpu_has_avx2_fma()
// holds. Each stage performs, element by element, the operations of the
// scalar term (conversions, floors, masked choices, products), so the terms
// are the scalar ones bit for bit.

#include <cstddef>

namespace tarnvelde::metric {

// For elements 0 .. n-1 of predictions p and labels y: the logarithm's
// argument (the floored p for a nonzero label, else the floored 1 - p) and
// the factor (-y or -(1 - y)) of the one part a 0/1 label has. Returns true,
// with the outputs unspecified, when some label is soft (both parts nonzero,
// a NaN label included).
bool logloss_arguments_avx2(const float* p, const float* y, std::size_t n, double* argument, double* factor) noexcept;

// term[i] <- (factor[i] * term[i] + 0.0) * w[i] (w[i] = 1 without weights)
// for i < n, term holding the logarithms on entry.
void logloss_products_avx2(const double* factor, const float* w, std::size_t n, double* term) noexcept;

}  // namespace tarnvelde::metric
