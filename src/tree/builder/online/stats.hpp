#pragma once
// The statistics a tree node was grown from, kept so that the node can be
// scored again after training rows change: the gradient and hessian sums of
// the rows reaching it and, for a split node, the full gradient histogram of
// those rows over every global bin (every feature, not only the split's).
//
// Copies of a NodeStats share the histogram buffer and never write to a
// shared one: a copy of a whole cache costs nothing until an update touches
// a node, and the first change of a shared histogram gives that copy a
// buffer of its own (the histogram copied, then changed). What one copy
// changes never reaches another, so the state an update starts from stays as
// it was until the update's copy replaces it, and the cache holds one buffer
// per split node besides the nodes an update in flight has changed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // Adds (g, h) to each of the n bins of `hist` listed at `bins`, in order.
  static void add_to_bins(std::span<double> hist, const std::uint32_t* bins, std::size_t n, double g,
                          double h) noexcept {
    double* p = hist.data();
#if defined(__SSE2__)
    // (G, H) of a bin in one register: the same two additions.
    const __m128d d = _mm_set_pd(h, g);
    for (std::size_t i = 0; i < n; ++i) {
      double* q = p + 2 * static_cast<std::size_t>(bins[i]);
      _mm_storeu_pd(q, _mm_add_pd(_mm_loadu_pd(q), d));
    }
#else
    for (std::size_t i = 0; i < n; ++i) {
      p[2 * static_cast<std::size_t>(bins[i])] += g;
      p[2 * static_cast<std::size_t>(bins[i]) + 1] += h;
    }
#endif
  }

 private:
  std::shared_ptr<std::vector<double>> hist_;
};

// Bins added to from which a change runs over bin ranges in parallel.
inline constexpr std::uint64_t kParallelChangeBins = 16384;

}  // namespace tarnvelde::tree::builder::online
