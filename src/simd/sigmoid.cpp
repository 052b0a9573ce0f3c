/*
 * Chooses at run time between two in-place logistic kernels; arrays under eight elements hold no
 * full vector group and go scalar.
 */
#include "simd/sigmoid.hpp"

#include "simd/mod.hpp"
#include "simd/scalar.hpp"

namespace tarnvelde::simd {

void sigmoid_in_place_scalar(std::span<float> values) noexcept {
  for (float& v : values) v = sigmoid_scalar(v);
}

void sigmoid_in_place(std::span<float> values) noexcept {
  if (values.size() >= 8 && cpu_has_avx2_fma())
    sigmoid_in_place_avx2(values);
  else
    sigmoid_in_place_scalar(values);
}

}  // namespace tarnvelde::simd
