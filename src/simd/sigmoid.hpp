#pragma once
// The logistic function over an array of floats, x <- sigmoid_scalar(x) for
// every element: the AVX2/FMA kernel on a capable processor, bit for bit the
// scalar formula.
//
// The kernel forms e^t (t = min(-x, 88.7), raised to -87 where below, where
// 1 + e^t is 1 in floats either way) in doubles, far more precisely than a
// float needs, and rounds it to float. That is what std::exp(float) returns
// unless e^t lies near a midpoint between two floats, where the library's
// own small error could round the other way: such lanes (within 2^-7 ulp of
// a midpoint) take std::exp itself.
// bench/sigmoid_check.cpp compares the kernel with the scalar formula on
// every float.

#include <span>

namespace tarnvelde::simd {

void sigmoid_in_place(std::span<float> values) noexcept;
void sigmoid_in_place_scalar(std::span<float> values) noexcept;
// Only to be called when cpu_has_avx2_fma() holds.
void sigmoid_in_place_avx2(std::span<float> values) noexcept;

}  // namespace tarnvelde::simd
