#pragma once
// The statistics a tree node was grown from, kept so that the node can be
// scored again after training rows change: the gradient and hessian sums of
// the rows reaching it and, for a split node, the full gradient histogram of
// those rows over every global bin (every feature, not only the split's).
//
// Copies of a NodeStats share the histogram buffer and never write to a
// shared one: a copy of a whole cache costs nothing until an update touches
// a node. A change of a shared histogram is made and scored in a scratch
// copy, which then either becomes that copy's buffer of its own
// (`assign_histogram`), or, when it adds to few bins, is dropped while the
// NodeStats keeps only the additions made (`defer_adds`); `fold` later makes
// them in the buffer itself, in place once no other NodeStats shares it
// (after the state's cache the update was copied from is gone), else in a
// copy of its own. The additions replayed are the same ones, in the same
// order per bin, so the folded histogram is bitwise the scratch one. What
// one copy changes never reaches another, so the state an update starts
// from stays as it was until the update's copy replaces it, and the cache
// holds one buffer per split node and, until folded, the additions an
// update made.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "error/internal.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnvelde::tree::builder::online {

// One row's addition to a histogram: (dg, dh) to each of the bins at
// [bins_begin, bins_begin + bins_len) of `bins`.
struct DeferredAdd {
  double dg = 0.0;
  double dh = 0.0;
  std::uint64_t bins_begin = 0;
  std::uint32_t bins_len = 0;
};

// The additions an update made to a shared histogram, in order.
struct DeferredAdds {
  std::shared_ptr<const std::vector<std::uint32_t>> bins;
  std::vector<DeferredAdd> adds;
};

class NodeStats {
 public:
  double grad_sum = 0.0;
  double hess_sum = 0.0;

  bool has_histogram() const noexcept { return hist_ != nullptr; }
  // (G, H) per global bin, interleaved: bin b at [2b] and [2b + 1]; empty
  // for leaves and for split nodes no row has reached yet.
  // Never read before the additions deferred to it are folded in.
  std::span<const double> histogram() const {
    TARNVELDE_ASSERT(!deferred_, "a histogram read before its deferred additions were folded");
    return shared_histogram();
  }
  // The buffer itself, without the additions deferred to it.
  std::span<const double> shared_histogram() const noexcept {
    return hist_ ? std::span<const double>(hist_.get(), hist_size_) : std::span<const double>();
  }
  // Whether another NodeStats shares the histogram (a change must not
  // write to it).
  bool shares_histogram() const noexcept { return hist_ && hist_.use_count() > 1; }
  bool has_deferred_adds() const noexcept { return deferred_ != nullptr; }
  // Records additions made to a scratch copy of the shared histogram, for
  // `fold`; at most one record per NodeStats.
  void defer_adds(std::shared_ptr<const DeferredAdds> adds) {
    TARNVELDE_ASSERT(!deferred_ && hist_, "additions deferred twice or to no histogram");
    deferred_ = std::move(adds);
  }
  // Makes the deferred additions in the histogram, in order: in place when
  // no other NodeStats shares it, else in a copy first (the only step that
  // may fail, before anything changes).
  void fold() {
    if (!deferred_) return;
    if (hist_.use_count() > 1) own_copy();
    const std::span<double> hist(hist_.get(), hist_size_);
    const std::uint32_t* bins = deferred_->bins->data();
    const std::span<const DeferredAdd> adds(deferred_->adds);
    // The buffer is far from the caches and its bins are scattered: the
    // lines of the additions a few rows ahead are fetched first.
    for (std::size_t i = 0; i < adds.size(); ++i) {
      if (i + kFoldPrefetch < adds.size()) {
        const DeferredAdd& a = adds[i + kFoldPrefetch];
        for (std::uint32_t j = 0; j < a.bins_len; ++j)
          __builtin_prefetch(hist.data() + 2 * static_cast<std::size_t>(bins[a.bins_begin + j]), 1);
      }
      add_to_bins(hist, bins + adds[i].bins_begin, adds[i].bins_len, adds[i].dg, adds[i].dh);
    }
    deferred_.reset();
  }
  // The histogram for changing: created zeroed (`total_bins` bins) when
  // there is none, copied first when another NodeStats shares it.
  std::span<double> histogram_mut(std::uint64_t total_bins) {
    TARNVELDE_ASSERT(!deferred_, "a histogram changed before its deferred additions were folded");
    if (!hist_) {
      hist_size_ = static_cast<std::size_t>(total_bins) * 2;
      hist_ = std::make_shared<double[]>(hist_size_, 0.0);
    } else if (hist_.use_count() > 1) {
      own_copy();
    }
    return {hist_.get(), hist_size_};
  }
  // Replaces the histogram with a buffer of its own holding `values` (a
  // changed copy made elsewhere, e.g. in a thread's scratch): written with
  // streaming stores, which neither read the new buffer's lines first nor
  // keep them in the caches.
  void assign_histogram(std::span<const double> values) {
    TARNVELDE_ASSERT(!deferred_, "a histogram replaced before its deferred additions were folded");
    std::shared_ptr<double[]> fresh = std::make_shared_for_overwrite<double[]>(values.size());
    stream_copy(values.data(), fresh.get(), values.size());
    hist_ = std::move(fresh);
    hist_size_ = values.size();
  }
  void drop_histogram() noexcept {
    hist_.reset();
    hist_size_ = 0;
    deferred_.reset();
  }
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
  // Rows whose bins `fold` fetches ahead of its additions.
  static constexpr std::size_t kFoldPrefetch = 3;
  // The shared histogram replaced with a copy of its own.
  void own_copy() {
    std::shared_ptr<double[]> copy = std::make_shared_for_overwrite<double[]>(hist_size_);
    std::copy_n(hist_.get(), hist_size_, copy.get());
    hist_ = std::move(copy);
  }
  // dst[0, n) = src[0, n), written by streaming stores from the first
  // 16-byte boundary of `dst` on; complete (fenced) on return, so that the
  // buffer may be handed to other threads as usual.
  static void stream_copy(const double* src, double* dst, std::size_t n) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i < n && (reinterpret_cast<std::uintptr_t>(dst + i) & 15U) != 0; ++i) dst[i] = src[i];
    for (; i + 8 <= n; i += 8) {
      _mm_stream_pd(dst + i, _mm_loadu_pd(src + i));
      _mm_stream_pd(dst + i + 2, _mm_loadu_pd(src + i + 2));
      _mm_stream_pd(dst + i + 4, _mm_loadu_pd(src + i + 4));
      _mm_stream_pd(dst + i + 6, _mm_loadu_pd(src + i + 6));
    }
    for (; i < n; ++i) dst[i] = src[i];
    _mm_sfence();
#else
    std::copy_n(src, n, dst);
#endif
  }
  std::shared_ptr<double[]> hist_;
  std::size_t hist_size_ = 0;
  std::shared_ptr<const DeferredAdds> deferred_;
};

// Bins added to from which a change runs over bin ranges in parallel.
inline constexpr std::uint64_t kParallelChangeBins = 16384;

}  // namespace tarnvelde::tree::builder::online
