#pragma once
// Element-wise evaluation: metrics that score each prediction against the
// label at the same position and average the per-element terms with
// weights.
//
// A metric supplies its term as a callable term(p, y, w) -> double giving
// the weighted term of one element (w is 1 without weights), computed in
// whatever precision the metric defines, and how the mean is finished. The
// kernel keeps S (weighted terms) and W (weights) as f64 sums in element
// order, strictly sequentially, so scores are reproducible bit for bit;
// metrics with costly terms may have the terms computed on the pool first,
// which leaves the sums and their order unchanged.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "metric/metric.hpp"
#include "metric/ordered_sum.hpp"
#include "metric/scratch.hpp"
#include "objective/common.hpp"
#include "pool/pool.hpp"
#include "util/cpu_relax.hpp"

namespace tarnvelde::metric {

// How the weighted mean S / W becomes the score.
enum class Finish : std::uint8_t {
  Mean,      // S / W
  RootMean,  // sqrt(S / W)
};

// g(S / W) when W > 0; 0 otherwise, which includes a NaN W.
inline double finish_score(double sum, double total_weight, Finish finish) noexcept {
  if (!(total_weight > 0.0)) return 0.0;
  const double mean = sum / total_weight;
  return finish == Finish::RootMean ? std::sqrt(mean) : mean;
}

// Terms that call a transcendental function (or a square root) cost enough
// to be worth computing on the pool ahead of the sum. A term type opts in
// with `static constexpr bool kParallelTerms = true`.
template <class Term>
concept ParallelTerms = requires {
  requires Term::kParallelTerms;
};

// A term type may also compute a run of terms at once, as
// `terms(p, y, w, stride, lo, hi, out)` with the arguments of
// detail::compute_terms, giving every element the value term(p, y, w) gives
// it (staged so the work around a costly call runs in batches).
template <class Term>
concept BatchTerms = requires(const Term& t, const float* f, std::size_t n, double* out) {
  t.terms(f, f, f, n, n, n, out);
};

// A term type may also add a run of terms to the sums itself, as
// `sums(p, y, w, stride, lo, hi, sum, total)`: the additions of
// detail::add_terms over the terms compute_terms gives, in the same order,
// with the terms computed as the additions run (without weights `total`
// counts elements).
template <class Term>
concept BatchSums = requires(const Term& t, const float* f, std::size_t n, double& s) {
  t.sums(f, f, f, n, n, n, s, s);
};

// From this many elements, with more than one pool worker, the kernel
// computes the terms of opted-in metrics in parallel.
inline constexpr std::size_t kParallelTermsMin = 65536;
// Elements per segment of buffered terms (each segment one parallel pass),
// and per block that one thread computes.
inline constexpr std::size_t kTermSegment = std::size_t{1} << 18;
inline constexpr std::size_t kTermChunk = std::size_t{1} << 10;
// A block's state: free, claimed by the thread computing it, or done.
inline constexpr std::uint32_t kTermFree = 0;
inline constexpr std::uint32_t kTermClaimed = 1;
inline constexpr std::uint32_t kTermDone = 2;
// How long the calling thread waits for a block another thread is computing
// before it computes the block itself (about ten blocks' worth of logarithms).
inline constexpr std::chrono::microseconds kTermWait{50};

namespace detail {

// Terms of elements [lo, hi) into out[0 .. hi - lo); element i takes the
// weight at i / stride (1 without weights).
template <class Term>
void compute_terms(const float* p, const float* y, const float* w, std::size_t stride, const Term& term,
                   std::size_t lo, std::size_t hi, double* out) {
  if constexpr (BatchTerms<Term>) {
    term.terms(p, y, w, stride, lo, hi, out);
    return;
  }
  if (w) {
    std::size_t wi = lo / stride;
    std::size_t r = lo % stride;
    for (std::size_t i = lo; i < hi; ++i) {
      *out++ = term(p[i], y[i], w[wi]);
      if (++r == stride) {
        r = 0;
        ++wi;
      }
    }
  } else {
    for (std::size_t i = lo; i < hi; ++i) *out++ = term(p[i], y[i], 1.0f);
  }
}

// Adds the terms of elements [lo, hi) from `terms` to S and their weights
// to W, in element order: the additions of the plain walk.
inline void add_terms(const float* w, std::size_t stride, std::size_t lo, std::size_t hi, const double* terms,
                      double& sum, double& total) {
  // Local accumulators, so the chains stay in registers (same additions).
  double s = sum;
  double t = total;
  if (w) {
    std::size_t wi = lo / stride;
    std::size_t r = lo % stride;
    for (std::size_t i = lo; i < hi; ++i) {
      s += *terms++;
      t += static_cast<double>(w[wi]);
      if (++r == stride) {
        r = 0;
        ++wi;
      }
    }
  } else {
    // The same additions (ordered_sum.hpp); the count is a whole number
    // below 2^53, so adding it at once gives what adding 1 per element does.
    s = ordered_sum(s, terms, hi - lo);
    t += static_cast<double>(hi - lo);
  }
  sum = s;
  total = t;
}

// Elements per block of the serial walk over costly terms: the terms of a
// block are computed first (independent calls, no sum kept live across
// them), then added in order.
inline constexpr std::size_t kSerialTermBlock = 1024;

template <class Term>
double elementwise_score_blocked(const float* p, const float* y, std::size_t n, const BroadcastWeights& weights,
                                 const Term& term, Finish finish) {
  const float* w = weights.weights ? weights.weights->data() : nullptr;
  const std::size_t stride = weights.stride;
  double sum = 0.0;
  double total = 0.0;
  if constexpr (BatchSums<Term>) {
    term.sums(p, y, w, stride, 0, n, sum, total);
    return finish_score(sum, total, finish);
  }
  double terms[kSerialTermBlock];
  for (std::size_t lo = 0; lo < n; lo += kSerialTermBlock) {
    const std::size_t hi = n - lo < kSerialTermBlock ? n : lo + kSerialTermBlock;
    compute_terms(p, y, w, stride, term, lo, hi, terms);
    add_terms(w, stride, lo, hi, terms, sum, total);
  }
  return finish_score(sum, total, finish);
}

// The kernel's walk for n > 0 elements with the terms computed ahead on the
// pool. The elements go in blocks of kTermChunk; the other workers claim
// blocks from the last one backwards and compute their terms, while the
// calling thread adds the blocks' terms in order. The caller computes a
// block nobody has claimed itself (with a metric that adds as it computes,
// both at once), so it takes the front of each segment while the others
// take the back, and it meets their blocks when they are mostly done.
// While a block it needs is being computed elsewhere it computes other
// blocks nobody has claimed, and when none is left it waits
// at most kTermWait for it and then computes the block's terms again
// itself, so that a worker the system has descheduled never holds up the
// sum. The sums still run strictly in element order over the very values
// the serial walk computes, so the score is the serial one bit for bit.
template <class Term>
double elementwise_score_buffered(const float* p, const float* y, std::size_t n, const BroadcastWeights& weights,
                                  const Term& term, Finish finish) {
  const std::size_t segment = n < kTermSegment ? n : kTermSegment;
  const std::size_t max_blocks = (segment + kTermChunk - 1) / kTermChunk;
  ScratchLease lease(ScratchLease::bytes_for<double>(segment) + ScratchLease::bytes_for<double>(kTermChunk) +
                     ScratchLease::bytes_for<std::uint32_t>(max_blocks));
  double* const terms = lease.carve<double>(segment);
  double* const own = lease.carve<double>(kTermChunk);
  std::uint32_t* const state = lease.carve<std::uint32_t>(max_blocks);
  const float* w = weights.weights ? weights.weights->data() : nullptr;
  const std::size_t stride = weights.stride;
  const std::size_t helpers = pool::current_num_threads() - 1;

  double sum = 0.0;
  double total = 0.0;
  for (std::size_t seg = 0; seg < n; seg += segment) {
    const std::size_t seg_hi = n - seg < segment ? n : seg + segment;
    const std::size_t blocks = (seg_hi - seg + kTermChunk - 1) / kTermChunk;
    for (std::size_t b = 0; b < blocks; ++b) state[b] = kTermFree;
    std::atomic<std::size_t> next_claim{0};
    auto block_lo = [&](std::size_t b) { return seg + b * kTermChunk; };
    auto block_hi = [&](std::size_t b) { return seg_hi - block_lo(b) < kTermChunk ? seg_hi : block_lo(b) + kTermChunk; };
    auto done = [&](std::size_t b) {
      return std::atomic_ref<std::uint32_t>(state[b]).load(std::memory_order_acquire) == kTermDone;
    };
    // Claims block b; false when it was claimed already.
    auto claim = [&](std::size_t b) {
      std::uint32_t expected = kTermFree;
      return std::atomic_ref<std::uint32_t>(state[b]).compare_exchange_strong(expected, kTermClaimed,
                                                                              std::memory_order_relaxed);
    };
    // Claims block b and computes its terms; false when it was claimed already.
    auto compute_claimed = [&](std::size_t b) {
      if (!claim(b)) return false;
      compute_terms(p, y, w, stride, term, block_lo(b), block_hi(b), terms + (block_lo(b) - seg));
      std::atomic_ref<std::uint32_t>(state[b]).store(kTermDone, std::memory_order_release);
      return true;
    };
    // The last block nobody has claimed, computed; false when none is left.
    // The counter hands each block out once, and the caller claims blocks
    // from the front in order, so a block already claimed means every block
    // before it is too.
    auto compute_next = [&] {
      const std::size_t taken = next_claim.fetch_add(1, std::memory_order_relaxed);
      return taken < blocks && compute_claimed(blocks - 1 - taken);
    };
    auto produce = [&](std::size_t, std::size_t) {
      while (compute_next()) {
      }
    };
    auto consume = [&] {
      for (std::size_t b = 0; b < blocks; ++b) {
        const double* block_terms = terms + (block_lo(b) - seg);
        if constexpr (BatchSums<Term>) {
          // Nobody has it: its terms go straight into the sums.
          if (!done(b) && claim(b)) {
            term.sums(p, y, w, stride, block_lo(b), block_hi(b), sum, total);
            continue;
          }
        }
        if (!done(b) && !compute_claimed(b)) {
          // Claimed elsewhere: help with later blocks meanwhile, then wait a
          // little, then compute it again rather than wait longer.
          while (!done(b) && compute_next()) {
          }
          const auto start = std::chrono::steady_clock::now();
          for (unsigned spins = 0; !done(b); ++spins) {
            util::cpu_relax();
            if (spins % 64 == 63 && std::chrono::steady_clock::now() - start > kTermWait) {
              compute_terms(p, y, w, stride, term, block_lo(b), block_hi(b), own);
              block_terms = own;
              break;
            }
          }
        }
        add_terms(w, stride, block_lo(b), block_hi(b), block_terms, sum, total);
      }
    };
    pool::join(consume, [&] { pool::for_each_chunk(0, helpers, 1, produce); });
  }
  return finish_score(sum, total, finish);
}

}  // namespace detail

// The kernel. Predictions and labels of different lengths give NaN, as do
// weights whose count times the stride overflows or differs from the
// predictions' count; no elements give 0. Element i takes the weight at
// i / stride.
template <class Term>
double elementwise_score(std::span<const float> predictions, std::span<const float> labels,
                         const BroadcastWeights& weights, const Term& term, Finish finish) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = predictions.size();
  if (labels.size() != n) return nan;
  if (weights.weights) {
    std::size_t covered = 0;
    if (__builtin_mul_overflow(weights.weights->size(), weights.stride, &covered) || covered != n) return nan;
  }
  if (n == 0) return 0.0;

  const float* p = predictions.data();
  const float* y = labels.data();
  if constexpr (ParallelTerms<Term>) {
    if (n >= kParallelTermsMin && pool::current_num_threads() > 1) {
      return detail::elementwise_score_buffered(p, y, n, weights, term, finish);
    }
    return detail::elementwise_score_blocked(p, y, n, weights, term, finish);
  }
  double sum = 0.0;
  double total = 0.0;
  if (weights.weights) {
    // Walk the weights and, for each, its `stride` consecutive elements:
    // the same order as i / stride without a division per element. The
    // stride is at least 1 here, since the counts matched with n > 0.
    const std::size_t stride = weights.stride;
    std::size_t i = 0;
    for (const float w : *weights.weights) {
      const double wd = static_cast<double>(w);
      for (std::size_t j = 0; j < stride; ++j, ++i) {
        sum += term(p[i], y[i], w);
        total += wd;
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      sum += term(p[i], y[i], 1.0f);
      total += 1.0;
    }
  }
  return finish_score(sum, total, finish);
}

// The per-round form over a metadata view: NaN when the view's lengths are
// inconsistent or, with several label columns, when the labels are not
// rows x columns; otherwise the kernel over the view's labels (empty when
// absent) with each row weight serving every label column of its row.
template <class Term>
double elementwise_info_score(std::span<const float> predictions, const InfoView& view, const Term& term,
                              Finish finish) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (!objective::check_label_lengths(view)) return nan;
  const std::size_t columns = label_columns(view);
  const std::span<const float> labels = objective::labels_or_empty(view);
  if (columns > 1) {
    std::size_t expected = 0;
    if (__builtin_mul_overflow(view.n_rows, columns, &expected) || expected != labels.size()) return nan;
  }
  return elementwise_score(predictions, labels, BroadcastWeights{view.weights, columns}, term, finish);
}

// A metric made of one element-wise term: lower is better, several label
// columns are supported, labels are required, and it expects one prediction
// column per label column.
template <class Term>
class ElementwiseMetric final : public Metric {
 public:
  ElementwiseMetric(std::string name, Term term, Finish finish)
      : name_(std::move(name)), term_(std::move(term)), finish_(finish) {}

  std::string_view name() const override { return name_; }
  bool higher_is_better() const override { return false; }
  double evaluate(std::span<const float> predictions, std::span<const float> labels,
                  Weights weights) const override {
    return elementwise_score(predictions, labels, BroadcastWeights{weights, 1}, term_, finish_);
  }
  double evaluate_info(std::span<const float> predictions, const InfoView& view) const override {
    return elementwise_info_score(predictions, view, term_, finish_);
  }
  bool supports_multi_target() const override { return true; }
  Status check_labels(const InfoView& view) const override { return check_labels_present(view, name_); }
  std::optional<std::size_t> expected_columns(const InfoView& view) const override { return label_columns(view); }

 private:
  std::string name_;
  Term term_;
  Finish finish_;
};

template <class Term>
MetricPtr make_elementwise(std::string name, Term term, Finish finish = Finish::Mean) {
  return std::make_unique<ElementwiseMetric<Term>>(std::move(name), std::move(term), finish);
}

}  // namespace tarnvelde::metric
