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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pool/pool.hpp"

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
  // Adds `changes` in order to the histogram (as histogram_mut gives it):
  // each change c adds (c.dg, c.dh) to the bins store[c.bins_begin ..
  // c.bins_begin + c.bins_len), which ascend. `split`
  // lets a large change run over bin ranges in parallel (for a node changed
  // alone).
  template <class Changes>
  std::span<const double> apply_changes(std::uint64_t total_bins, const std::uint32_t* store, const Changes& changes,
                                        bool split) {
    const std::span<double> hist = histogram_mut(total_bins);
    add_changes(hist, store, changes, total_bins, split);
    return hist;
  }
  void drop_histogram() noexcept { hist_.reset(); }
  // Adds every change, in order, to its bins of `hist`: for many bins in
  // parallel over ranges of bins, each range taking the changes in order.
  template <class Changes>
  static void add_changes(std::span<double> hist, const std::uint32_t* store, const Changes& changes,
                          std::uint64_t total_bins, bool split);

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

template <class Changes>
void NodeStats::add_changes(std::span<double> hist, const std::uint32_t* store, const Changes& changes,
                            std::uint64_t total_bins, bool split) {
  std::uint64_t touched = 0;
  for (const auto& c : changes) touched += c.bins_len;
  const std::size_t threads = pool::current_num_threads();
  if (!split || touched < kParallelChangeBins || threads <= 1 || total_bins < 2) {
    for (const auto& c : changes) add_to_bins(hist, store + c.bins_begin, c.bins_len, c.dg, c.dh);
    return;
  }
  // A change's bins ascend (one per present feature), so each range finds
  // its first bin of a change by a binary search. Every range reads every
  // change: worth it only while few nodes change side by side.
  const std::uint64_t parts = std::min<std::uint64_t>(threads, total_bins);
  pool::for_each_index(0, static_cast<std::size_t>(parts), [&](std::size_t k) {
    const std::uint64_t lo = total_bins * k / parts;
    const std::uint64_t hi = total_bins * (k + 1) / parts;
    for (const auto& c : changes) {
      const std::uint32_t* end = store + c.bins_begin + c.bins_len;
      const std::uint32_t* b = std::lower_bound(store + c.bins_begin, end, lo);
      const std::uint32_t* stop = std::lower_bound(b, end, hi);
      add_to_bins(hist, b, static_cast<std::size_t>(stop - b), c.dg, c.dh);
    }
  });
}

}  // namespace tarnvelde::tree::builder::online
