#pragma once
// The statistics a tree node was grown from, kept so that the node can be
// scored again after training rows change: the gradient and hessian sums of
// the rows reaching it and, for a split node, the full gradient histogram of
// those rows over every global bin (every feature, not only the split's).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnvelde::tree::builder::online {

struct NodeStats {
  // (G, H) per global bin, interleaved: bin b at [2b] and [2b + 1]; empty
  // for leaves and for split nodes no row has reached yet.
  std::vector<double> histogram;
  double grad_sum = 0.0;
  double hess_sum = 0.0;

  bool has_histogram() const noexcept { return !histogram.empty(); }
  // Creates a zeroed histogram of `total_bins` bins when there is none.
  void ensure_histogram(std::uint64_t total_bins) {
    if (histogram.empty()) histogram.assign(static_cast<std::size_t>(total_bins) * 2, 0.0);
  }
  void add_to_bins(const std::uint32_t* bins, std::size_t n, double g, double h) noexcept {
    double* hist = histogram.data();
    for (std::size_t i = 0; i < n; ++i) {
      hist[2 * static_cast<std::size_t>(bins[i])] += g;
      hist[2 * static_cast<std::size_t>(bins[i]) + 1] += h;
    }
  }
};

}  // namespace tarnvelde::tree::builder::online
