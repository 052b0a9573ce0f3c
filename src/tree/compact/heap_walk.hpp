#pragma once
// The heap walk of the block kernels: the 16 lanes of each group go down a
// HeapTree together, one step per level, s = 2s + (key < u), reading one
// slot word and one key per lane and step. On a processor with AVX2 the
// first levels are decided by vector compares instead: before step l the
// lanes can only stand on the 2^l slots of level l, so each of those slots
// compares its whole 16-key run at once and every lane keeps the result of
// its own slot. Every decision is the same exact unsigned comparison, so
// both forms reach the same bottom slots.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "tree/compact/layout.hpp"
#include "tree/compact/row_block.hpp"

namespace tarnvelde::tree::compact {

// Where a heap walk leaves each lane's bottom slot word: with `cells`, lane
// r of group g adds f32(f32(payload) x weight) to cell (16 g + r) x stride,
// one rounding each, never fused; otherwise its compact leaf goes to
// leaves[16 g + r].
struct HeapOutput {
  std::uint32_t* leaves = nullptr;
  float* cells = nullptr;
  std::size_t stride = 1;
  float weight = 1.0f;
};

// Every group g < `groups` whose lane keys start at lanes + g x words down
// the tree. The tree's split offsets must lie at least 16 words before
// `words` (its features below the block's columns).
void heap_walk(const HeapTree& tree, const std::uint32_t* lanes, std::size_t words, std::size_t groups,
               const HeapOutput& out) noexcept;

namespace detail {

// The two forms, for tests and benchmarks: every level one lane at a time,
// and the AVX2 form (only to be called when simd::cpu_has_avx2_fma() holds).
void heap_walk_scalar(const HeapTree& tree, const std::uint32_t* lanes, std::size_t words, std::size_t groups,
                      const HeapOutput& out) noexcept;
void heap_walk_avx2(const HeapTree& tree, const std::uint32_t* lanes, std::size_t words, std::size_t groups,
                    const HeapOutput& out) noexcept;

// A HeapOutput as plain values, so that the compiler need not reload them
// after every cell it writes.
struct HeapSink {
  const std::uint64_t* slots;
  std::uint32_t* leaves;
  float* cells;
  std::size_t stride;
  float weight;

  HeapSink(const HeapTree& tree, const HeapOutput& out) noexcept
      : slots(tree.slots.data()), leaves(out.leaves), cells(out.cells), stride(out.stride), weight(out.weight) {}

  // Leaves row `row` of the walk on bottom slot s.
  [[gnu::always_inline]] void finish(std::size_t row, std::uint32_t s) const noexcept {
    const std::uint64_t w = slots[s];
    if (cells) {
      const float p = std::bit_cast<float>(static_cast<std::uint32_t>(w)) * weight;
      float& cell = cells[row * stride];
      cell = cell + p;
    } else {
      leaves[row] = static_cast<std::uint32_t>(w >> 32);
    }
  }
};

// One scalar step of one lane: s = 2s + (key < u), u the low half of slot
// word s and the key at word (high half) + lane of the group at `base`. On
// x86-64 spelled out as four instructions, three of them loads, the decision
// carried by the compare's carry flag into `adc`: compilers otherwise
// rebuild the lane offsets in registers and spill them. The two "m" inputs
// of unknown size tell the compiler that the step reads the slot and key
// words, so it is never moved above the stores that fill them.
template <std::size_t Lane>
[[gnu::always_inline]] inline void heap_step(const std::uint64_t* slots, const std::uint32_t* base,
                                             std::uint32_t& s) noexcept {
#if defined(__x86_64__)
  std::uint64_t x, k;
  asm("movl 4(%[slots],%q[s],8), %k[x]\n\t"
      "movl %c[off](%[base],%[x],4), %k[k]\n\t"
      "cmpl (%[slots],%q[s],8), %k[k]\n\t"
      "adcl %k[s], %k[s]"
      : [s] "+r"(s), [x] "=&r"(x), [k] "=&r"(k)
      : [slots] "r"(slots), [base] "r"(base), [off] "i"(Lane * sizeof(std::uint32_t)),
        "m"(*reinterpret_cast<const std::uint64_t(*)[]>(slots)),
        "m"(*reinterpret_cast<const std::uint32_t(*)[]>(base))
      : "cc");
#else
  const std::uint64_t w = slots[s];
  const std::uint32_t k = base[static_cast<std::size_t>(w >> 32) + Lane];
  s = 2 * s + static_cast<std::uint32_t>(k < static_cast<std::uint32_t>(w));
#endif
}

template <std::size_t... Lane>
[[gnu::always_inline]] inline void heap_step_lanes(const std::uint64_t* slots, const std::uint32_t* base,
                                                   std::uint32_t* at, std::index_sequence<Lane...>) noexcept {
  (heap_step<Lane>(slots, base, at[Lane]), ...);
}

// `steps` scalar steps of the 16 lanes of group g from the slots in `from`,
// then the sink. Eight lanes at a time, so that their slots stay in
// registers, and lane by lane at the ends, so that no wide load reads what
// narrow stores wrote (a store the processor cannot forward).
template <std::size_t First>
[[gnu::always_inline]] inline void heap_steps_half(const std::uint64_t* slots, const std::uint32_t* base,
                                                   const std::uint32_t* from, std::uint32_t steps,
                                                   const HeapSink& sink, std::size_t g) noexcept {
  constexpr std::size_t kHalf = kLanes / 2;
  std::uint32_t s[kHalf];
  for (std::size_t lane = 0; lane < kHalf; ++lane) s[lane] = from[First + lane];
  for (std::uint32_t step = 0; step < steps; ++step) {
    heap_step_lanes(slots, base + First, s, std::make_index_sequence<kHalf>{});
  }
#pragma GCC unroll 8
  for (std::size_t lane = 0; lane < kHalf; ++lane) sink.finish(g * kLanes + First + lane, s[lane]);
}

[[gnu::always_inline]] inline void heap_steps(const std::uint64_t* slots, const std::uint32_t* base,
                                              const std::uint32_t* from, std::uint32_t steps, const HeapSink& sink,
                                              std::size_t g) noexcept {
  heap_steps_half<0>(slots, base, from, steps, sink, g);
  heap_steps_half<kLanes / 2>(slots, base, from, steps, sink, g);
}

}  // namespace detail

}  // namespace tarnvelde::tree::compact
