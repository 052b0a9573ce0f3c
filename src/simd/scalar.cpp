/*
 * Turns margins and labels into gradient and hessian pairs with plain scalar arithmetic, and
 * decides at run time when the AVX2/FMA kernels do that work instead. The dispatchers look at the
 * input sizes and the cached processor report, then pick a kernel; the softmax vector kernels call
 * back into the scalar code here for leftover rows and for blocks whose spread is over the limit.
 * Softmax and logistic rows are independent of each other, so a range of rows can be computed on
 * its own. The cached report is the only state kept between calls.
 */
#include "simd/scalar.hpp"

#include <algorithm>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "error/internal.hpp"
#include "simd/mod.hpp"
#include "util/once_value.hpp"

namespace tarnvelde::simd {

namespace {

#if defined(__x86_64__) || defined(__i386__)
// The state components the operating system saves (XCR0); ask only once
// OSXSAVE is known to be set.
unsigned saved_state() noexcept {
  unsigned lo = 0, hi = 0;
  // ECX = 0 selects XCR0, returned in EDX:EAX. The low half is enough, as the highest bit tested
  // is 7. With OSXSAVE clear the instruction faults as an invalid opcode.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return lo;
}
#endif

bool detect_avx2_fma() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return false;
  // The operating system must save the YMM state: OSXSAVE (CPUID.1:ECX bit
  // 27) and XCR0 bits 1 (SSE) and 2 (AVX).
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  // Must stay ahead of saved_state(), which cannot execute xgetbv without this bit.
  if ((ecx & (1u << 27)) == 0) return false;
  // Both bits are required, hence the comparison with the mask: SSE state alone gives 0x2 and
  // fails.
  return (saved_state() & 0x6u) == 0x6u;
#else
  return false;
#endif
}

bool detect_avx512() noexcept {
#if defined(__x86_64__)
  // Beyond ruling out lesser processors, a true result proves OSXSAVE is set, which the
  // saved_state() call below depends on.
  if (!cpu_has_avx2_fma()) return false;
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512dq") ||
      !__builtin_cpu_supports("avx512vl"))
    return false;
  // XCR0 bits 5, 6 and 7 (opmask, upper ZMM halves, ZMM16-31) beside SSE
  // and AVX.
  return (saved_state() & 0xE6u) == 0xE6u;
#else
  return false;
#endif
}

// Null stands for "no weights", which the row loops read as a weight of 1.
const float* weight_ptr(std::optional<std::span<const float>> weights) noexcept {
  return weights ? weights->data() : nullptr;
}

}  // namespace

bool cpu_has_avx2_fma() noexcept { return util::once_value<detect_avx2_fma>(); }

bool cpu_has_avx512() noexcept { return util::once_value<detect_avx512>(); }

void logistic_gradients_scalar(std::span<const float> margins, std::span<const float> labels,
                               std::optional<std::span<const float>> weights, float scale_pos_weight,
                               std::span<GradientPair> out) {
  const std::size_t n = margins.size();
  TARNVELDE_ASSERT(labels.size() >= n && out.size() >= n && (!weights || weights->size() >= n),
                   "logistic gradient slices shorter than the margins");
  const float* w = weight_ptr(weights);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = logistic_row(margins[i], labels[i], w ? w[i] : 1.0f, scale_pos_weight);
  }
}

void logistic_gradients(std::span<const float> margins, std::span<const float> labels,
                        std::optional<std::span<const float>> weights, float scale_pos_weight,
                        std::span<GradientPair> out) {
  const std::size_t n = margins.size();
  TARNVELDE_ASSERT(labels.size() >= n && out.size() >= n && (!weights || weights->size() >= n),
                   "logistic gradient slices shorter than the margins");
  // logistic_gradient_rows repeats this condition on the full row count; change both together, or
  // a range could use another kernel than the full call.
  if (n > 15 && cpu_has_avx2_fma()) {
    logistic_gradients_avx2(margins, labels, weights, scale_pos_weight, out);
  } else {
    logistic_gradients_scalar(margins, labels, weights, scale_pos_weight, out);
  }
}

void logistic_gradient_rows(std::span<const float> margins, std::span<const float> labels,
                            std::optional<std::span<const float>> weights, float scale_pos_weight,
                            std::span<GradientPair> out, std::size_t lo, std::size_t hi) {
  const std::size_t n = margins.size();
  TARNVELDE_ASSERT(labels.size() >= n && out.size() >= n && (!weights || weights->size() >= n),
                   "logistic gradient slices shorter than the margins");
  TARNVELDE_ASSERT(lo <= hi && hi <= n && lo % 8 == 0 && (hi % 8 == 0 || hi == n),
                   "logistic gradient rows off the kernel's blocks");
  const float* w = weight_ptr(weights);
  std::size_t scalar_from = lo;
  // Tests n, not hi - lo, so a short range of a long input still takes the vector kernel. With n =
  // 20, lo = 8, hi = 20, blocks_end is 16: rows 8 to 15 go to the vector kernel and 16 to 19 to
  // the scalar loop.
  if (n > 15 && cpu_has_avx2_fma()) {
    // The whole blocks of the full call take the vector kernel, its tail
    // the scalar formula.
    const std::size_t blocks_end = std::min(hi, n - n % 8);
    if (blocks_end > lo) {
      const std::size_t len = blocks_end - lo;
      // Called directly because the dispatcher would send a single block of 8 to the scalar
      // kernel. len is a multiple of 8, so no tail arises inside.
      logistic_gradients_avx2(margins.subspan(lo, len), labels.subspan(lo, len),
                              weights ? std::optional(weights->subspan(lo, len)) : std::nullopt, scale_pos_weight,
                              out.subspan(lo, len));
      scalar_from = blocks_end;
    }
  }
  for (std::size_t i = scalar_from; i < hi; ++i)
    out[i] = logistic_row(margins[i], labels[i], w ? w[i] : 1.0f, scale_pos_weight);
}

std::uint64_t class_index(float label) noexcept {
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(label > 0.0f)) return 0;
  // 2^64 is exact in f32 and the next float below it fits in 64 bits, so the cast below is never
  // out of range, which would be undefined.
  if (label >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(label);
}

// Needs k >= 1, since x[0] is read unconditionally. A cls of k or more matches no column, leaving
// every gradient at p * w.
void softmax_row_scalar(const float* x, std::size_t k, std::uint64_t cls, float w,
                        objective::GradientPair* out) noexcept {
  float m = x[0];
  for (std::size_t j = 1; j < k; ++j) m = std::fmax(m, x[j]);
  double sum = 0.0;
  // Subtracting the maximum keeps each exponential at or below 1, so large margins cannot
  // overflow: 1000 and 999 become e^0 and e^-1, giving p of about 0.731 and 0.269.
  for (std::size_t j = 0; j < k; ++j) sum += static_cast<double>(std::exp(x[j] - m));
  const float s = static_cast<float>(sum);
  for (std::size_t j = 0; j < k; ++j) {
    const float p = std::exp(x[j] - m) / s;
    const float grad = (j == cls) ? (p - 1.0f) * w : p * w;
    const float h = (1.0f - p) * (p + p) * w;
    // A NaN h fails the comparison and becomes the floor, as in the vector kernel; std::max(h,
    // kHessianFloor) would keep the NaN.
    out[j] = {grad, h > kHessianFloor ? h : kHessianFloor};
  }
}

void softmax_gradients_scalar(std::size_t first, std::size_t end, std::size_t k,
                              std::span<const float> margins, std::span<const float> labels,
                              std::optional<std::span<const float>> weights, std::span<GradientPair> out) {
  // Comes before the assertion, which divides by k. Empty ranges are normal: the vector kernels
  // pass one when no rows are left over.
  if (end <= first || k == 0) return;
  TARNVELDE_ASSERT(end <= labels.size() && end <= margins.size() / k && end <= out.size() / k &&
                       (!weights || weights->size() >= end),
                   "softmax gradient slices shorter than the rows");
  const float* w = weight_ptr(weights);
  for (std::size_t r = first; r < end; ++r) {
    softmax_row_scalar(margins.data() + r * k, k, class_index(labels[r]), w ? w[r] : 1.0f,
                       out.data() + r * k);
  }
}

bool softmax_uses_vector_kernel(std::size_t k, std::size_t n_margins, std::size_t n,
                                std::optional<std::span<const float>> weights, std::size_t n_out) noexcept {
  if (k != 2 && k != 4) return false;
  // Keeps n * k below from wrapping round and matching a wrong margin count.
  if (n > std::numeric_limits<std::size_t>::max() / k) return false;
  const std::size_t nk = n * k;
  // 16 margins are 8 rows for k = 2 or 4 rows for k = 4. Mismatched sizes are turned down here and
  // so reach the scalar kernel's assertion.
  if (n_margins != nk || n_out < nk || n_margins < 16) return false;
  if (weights && weights->size() < n) return false;
  return cpu_has_avx2_fma();
}

void softmax_gradients(std::size_t k, std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, std::span<GradientPair> out) {
  const std::size_t n = labels.size();
  if (softmax_uses_vector_kernel(k, margins.size(), n, weights, out.size())) {
    if (k == 2) {
      softmax_gradients_avx2_k2(margins, labels, weights, out);
    } else {
      softmax_gradients_avx2_k4(margins, labels, weights, out);
    }
    return;
  }
  softmax_gradients_scalar(0, n, k, margins, labels, weights, out);
}

}  // namespace tarnvelde::simd
