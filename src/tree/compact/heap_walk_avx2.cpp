// The heap walk with its first levels in AVX2 registers: the 16 lanes of a
// group are two vectors of slot indices; at level l each of the 2^l slots of
// the level compares its key run with its threshold, and a lane keeps the
// decision of its own slot, picked by the low bits of its index (the slot's
// place in the level) through a tree of blends. The remaining levels take the
// scalar steps. Its own target attribute keeps the rest of the library on the
// baseline instruction set.

#include "tree/compact/heap_walk.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#define TARNVELDE_HEAP_AVX2 __attribute__((target("avx2")))
#define TARNVELDE_HEAP_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace tarnvelde::tree::compact {

namespace {

// Levels decided by vector compares (slots 1 .. 2^kVectorLevels - 1).
constexpr std::uint32_t kVectorLevels = 4;
constexpr std::size_t kVectorSlots = std::size_t{1} << kVectorLevels;

struct VectorSlots {
  std::uint32_t x[kVectorSlots];
  __m256i u[kVectorSlots];  // u with the sign bit flipped (signed compare)
};

// -1 in the lanes whose key in the run at `run` lies below the slot's u.
TARNVELDE_HEAP_AVX2_INLINE void below(const std::uint32_t* run, __m256i u, __m256i bias, __m256i& lo, __m256i& hi) {
  const __m256i k0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run));
  const __m256i k1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run + 8));
  lo = _mm256_cmpgt_epi32(u, _mm256_xor_si256(k0, bias));
  hi = _mm256_cmpgt_epi32(u, _mm256_xor_si256(k1, bias));
}

TARNVELDE_HEAP_AVX2_INLINE __m256i pick(__m256i a, __m256i b, __m256i sel) {
  return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _mm256_castsi256_ps(sel)));
}

// Both halves' decisions of the 2^B slots [first, first + 2^B) of a level:
// each lane keeps the decision of the slot its index bits below B name
// (sel[b] holds bit b of the lanes' indexes in the sign bits).
template <std::size_t First, std::uint32_t B>
TARNVELDE_HEAP_AVX2_INLINE void decide(const VectorSlots& vs, const std::uint32_t* base, __m256i bias,
                                       const __m256i* sel0, const __m256i* sel1, __m256i& d0, __m256i& d1) {
  if constexpr (B == 0) {
    below(base + vs.x[First], vs.u[First], bias, d0, d1);
  } else {
    __m256i a0, a1, b0, b1;
    decide<First, B - 1>(vs, base, bias, sel0, sel1, a0, a1);
    decide<First + (std::size_t{1} << (B - 1)), B - 1>(vs, base, bias, sel0, sel1, b0, b1);
    d0 = pick(a0, b0, sel0[B - 1]);
    d1 = pick(a1, b1, sel1[B - 1]);
  }
}

// One vector level `L` of both halves: s = 2s + (key of the lane's slot < u).
template <std::uint32_t L>
TARNVELDE_HEAP_AVX2_INLINE void vector_level(const VectorSlots& vs, const std::uint32_t* base, __m256i bias,
                                            __m256i& s0, __m256i& s1) {
  __m256i sel0[L > 0 ? L : 1], sel1[L > 0 ? L : 1];
  for (std::uint32_t b = 0; b < L; ++b) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(31 - b));
    sel0[b] = _mm256_sll_epi32(s0, shift);
    sel1[b] = _mm256_sll_epi32(s1, shift);
  }
  __m256i d0, d1;
  decide<std::size_t{1} << L, L>(vs, base, bias, sel0, sel1, d0, d1);
  s0 = _mm256_sub_epi32(_mm256_add_epi32(s0, s0), d0);
  s1 = _mm256_sub_epi32(_mm256_add_epi32(s1, s1), d1);
}

}  // namespace

TARNVELDE_HEAP_AVX2 void detail::heap_walk_avx2(const HeapTree& tree, const std::uint32_t* lanes, std::size_t words,
                                                std::size_t groups, const HeapOutput& out) noexcept {
  const std::uint64_t* slots = tree.slots.data();
  const std::uint32_t depth = tree.depth;
  const std::uint32_t vector_levels = depth < kVectorLevels ? depth : kVectorLevels;
  const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  VectorSlots vs;
  const std::size_t filled = std::size_t{1} << vector_levels;
  for (std::size_t s = 1; s < kVectorSlots; ++s) {
    const std::uint64_t w = s < filled ? slots[s] : 0;
    vs.x[s] = static_cast<std::uint32_t>(w >> 32);
    vs.u[s] = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(w) ^ 0x80000000u));
  }
  const __m256i one = _mm256_set1_epi32(1);
  const HeapSink sink(tree, out);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint32_t* base = lanes + g * words;
    __m256i s0 = one, s1 = one;
    if (vector_levels >= 1) vector_level<0>(vs, base, bias, s0, s1);
    if (vector_levels >= 2) vector_level<1>(vs, base, bias, s0, s1);
    if (vector_levels >= 3) vector_level<2>(vs, base, bias, s0, s1);
    if (vector_levels >= 4) vector_level<3>(vs, base, bias, s0, s1);
    alignas(32) std::uint32_t cur[kLanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(cur), s0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(cur + 8), s1);
    heap_steps(slots, base, cur, depth - vector_levels, sink, g);
  }
}

}  // namespace tarnvelde::tree::compact

#else

namespace tarnvelde::tree::compact {
void detail::heap_walk_avx2(const HeapTree& tree, const std::uint32_t* lanes, std::size_t words, std::size_t groups,
                            const HeapOutput& out) noexcept {
  heap_walk_scalar(tree, lanes, words, groups, out);
}
}  // namespace tarnvelde::tree::compact

#endif
