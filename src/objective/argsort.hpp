#pragma once
// Score orders shared by the ranking objectives and the ranking metrics.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <span>
#include <vector>

#include "pool/pool.hpp"

namespace tarnvelde::objective {

// Sorts above this many positions run in parallel when the pool has workers.
inline constexpr std::size_t kParallelSortAbove = 32767;
// Run length of the parallel merge sort.
inline constexpr std::size_t kSortRun = 2000;

// The positions 0 .. n-1 stably sorted by `before` (a strict weak order on
// positions). Above 32,767 positions with several workers: runs of 2,000
// sorted in parallel, then merged pairwise level by level, left run first on
// ties, so the result is the serial stable sort's.
template <class Less>
std::vector<std::size_t> stable_argsort(std::size_t n, Less before) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (n <= kParallelSortAbove || pool::current_num_threads() <= 1) {
    std::stable_sort(order.begin(), order.end(), before);
    return order;
  }
  pool::for_each_chunk(0, n, kSortRun, [&](std::size_t lo, std::size_t hi) {
    std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(lo), order.begin() + static_cast<std::ptrdiff_t>(hi),
                     before);
  });
  std::vector<std::size_t> buf(n);
  for (std::size_t width = kSortRun; width < n; width *= 2) {
    const std::size_t pairs = (n + 2 * width - 1) / (2 * width);
    pool::for_each_index(0, pairs, [&](std::size_t k) {
      const std::size_t lo = k * 2 * width;
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      const auto b = order.begin();
      std::merge(b + static_cast<std::ptrdiff_t>(lo), b + static_cast<std::ptrdiff_t>(mid),
                 b + static_cast<std::ptrdiff_t>(mid), b + static_cast<std::ptrdiff_t>(hi),
                 buf.begin() + static_cast<std::ptrdiff_t>(lo), before);
    });
    order.swap(buf);
  }
  return order;
}

// The positions 0 .. n-1 of `scores` ordered by score descending. Stable:
// equal scores (0 and -0 included) keep their position order. Numbers compare
// as numbers; where a NaN is involved the IEEE total order decides (a
// positive NaN above +inf, a negative NaN below -inf).
std::vector<std::size_t> argsort_by_score(std::span<const float> scores);

// The IEEE total-order key of an f32: unsigned order of the keys is the
// total order of the values (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
unsigned total_order_key(float v) noexcept;

}  // namespace tarnvelde::objective
