#pragma once
// One (gradient, hessian) pair per row and output: 8 bytes, gradient first.
// A buffer for n rows of K outputs is n * K pairs, row-major.

namespace tarnvelde::objective {

struct GradientPair {
  float grad;
  float hess;
  friend bool operator==(const GradientPair&, const GradientPair&) = default;
};
static_assert(sizeof(GradientPair) == 8);

}  // namespace tarnvelde::objective
