#pragma once
// Allocation of sizes that come from the caller (row and column counts,
// products of them). A size that cannot be allocated, including one that
// overflows or exceeds what a vector can hold, is an allocation failure:
// std::bad_alloc, never std::length_error or a wrapped-around size.

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include "util/page_map.hpp"
#include "util/stop.hpp"

namespace tarnvelde::data::detail {

// a * b, or std::bad_alloc when it overflows.
inline std::size_t alloc_product(std::size_t a, std::size_t b) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(a, b, &n)) throw std::bad_alloc();
  return n;
}

// a + b, or std::bad_alloc when it overflows.
inline std::size_t alloc_sum(std::size_t a, std::size_t b) {
  std::size_t n = 0;
  if (__builtin_add_overflow(a, b, &n)) throw std::bad_alloc();
  return n;
}

// A vector of n copies of `fill`.
template <class T>
std::vector<T> alloc_vector(std::size_t n, const T& fill = T()) {
  if (n > std::vector<T>().max_size()) throw std::bad_alloc();
  std::vector<T> out;
  util::reserve_huge_pages(out, n);
  out.assign(n, fill);
  return out;
}

// The same, its copies written (and its pages first touched) in pieces of
// kPolledFillElements with `stop` polled before each: filling a table of
// gigabytes takes a good part of a second. Shorter than n once the signal
// is set.
inline constexpr std::size_t kPolledFillElements = std::size_t{1} << 20;
template <class T>
std::vector<T> alloc_vector(std::size_t n, const T& fill, const util::StopSignal& stop) {
  if (n > std::vector<T>().max_size()) throw std::bad_alloc();
  std::vector<T> out;
  util::reserve_huge_pages(out, n);
  while (out.size() < n && !stop.requested()) out.resize(std::min(n, out.size() + kPolledFillElements), fill);
  return out;
}

}  // namespace tarnvelde::data::detail
