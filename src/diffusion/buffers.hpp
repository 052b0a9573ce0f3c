#pragma once
// Working buffers of the generative fits and samplers whose sizes come
// from the caller: checked products and allocations that report failure
// instead of throwing. A buffer larger than the machine's memory (RAM and
// swap together) is refused without asking the allocator: every one of
// these is written in full, so it could never be had, and on a system that
// overcommits the attempt would end the process instead of failing.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

namespace tarnvelde::diffusion {

// a * b, or nothing when it overflows 64 bits.
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Whether n elements of `size` bytes fit in the machine's memory.
bool fits_in_memory(std::uint64_t n, std::size_t size) noexcept;

// A vector of n copies of `fill`, or nothing when it cannot be allocated.
template <class T>
std::optional<std::vector<T>> try_vector(std::uint64_t n, const T& fill = T()) {
  if (n > std::vector<T>().max_size() || !fits_in_memory(n, sizeof(T))) return std::nullopt;
  try {
    return std::vector<T>(static_cast<std::size_t>(n), fill);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Room for n elements in `v`, or false when it cannot be allocated.
template <class T>
bool try_reserve(std::vector<T>& v, std::uint64_t n) {
  if (n > v.max_size() || !fits_in_memory(n, sizeof(T))) return false;
  try {
    v.reserve(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace tarnvelde::diffusion
