#pragma once
// The statistics a tree node was grown from, kept so that the node can be
// scored again after training rows change: the gradient and hessian sums of
// the rows reaching it and, for a split node, the full gradient histogram of
// those rows over every global bin (every feature, not only the split's).
//
// Copies of a NodeStats share the histogram buffer and copy it before their
// first change, so a copy of a whole cache costs nothing until an update
// touches a node, and what one copy changes never reaches another.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarnvelde::tree::builder::online {

class NodeStats {
 public:
  double grad_sum = 0.0;
  double hess_sum = 0.0;

  bool has_histogram() const noexcept { return hist_ != nullptr; }
  // (G, H) per global bin, interleaved: bin b at [2b] and [2b + 1]; empty
  // for leaves and for split nodes no row has reached yet.
  std::span<const double> histogram() const noexcept {
    return hist_ ? std::span<const double>(*hist_) : std::span<const double>();
  }
  // The histogram for changing: created zeroed (`total_bins` bins) when
  // there is none, copied first when another NodeStats shares it.
  std::span<double> histogram_mut(std::uint64_t total_bins) {
    if (!hist_) {
      hist_ = std::make_shared<std::vector<double>>(static_cast<std::size_t>(total_bins) * 2, 0.0);
    } else if (hist_.use_count() > 1) {
      hist_ = std::make_shared<std::vector<double>>(*hist_);
    }
    return *hist_;
  }
  void drop_histogram() noexcept { hist_.reset(); }

  static void add_to_bins(std::span<double> hist, const std::uint32_t* bins, std::size_t n, double g,
                          double h) noexcept {
    double* p = hist.data();
    for (std::size_t i = 0; i < n; ++i) {
      p[2 * static_cast<std::size_t>(bins[i])] += g;
      p[2 * static_cast<std::size_t>(bins[i]) + 1] += h;
    }
  }

 private:
  std::shared_ptr<std::vector<double>> hist_;
};

}  // namespace tarnvelde::tree::builder::online
