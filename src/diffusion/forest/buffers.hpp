#pragma once
// Working buffers of forest fits, sampling and imputation whose sizes come
// from the caller: checked products and allocations that report failure
// instead of throwing.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

namespace tarnvelde::diffusion::forest {

// a * b, or nothing when it overflows 64 bits.
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// A vector of n copies of `fill`, or nothing when it cannot be allocated.
template <class T>
std::optional<std::vector<T>> try_vector(std::uint64_t n, const T& fill = T()) {
  if (n > std::vector<T>().max_size()) return std::nullopt;
  try {
    return std::vector<T>(static_cast<std::size_t>(n), fill);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace tarnvelde::diffusion::forest
