#pragma once
// Timing helper shared by the benchmarks.

#include <algorithm>
#include <chrono>
#include <vector>

namespace tarnvelde::bench {

// Median of `reps` timings of f(), in seconds.
template <class F>
double median_seconds(int reps, F&& f) {
  std::vector<double> t;
  t.reserve(static_cast<std::size_t>(reps));
  for (int r = 0; r < reps; ++r) {
    const auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace tarnvelde::bench
