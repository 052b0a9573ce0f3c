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
  [[gnu::always_inline]] void finish(std::size_t row, std::uint64_t s) const noexcept {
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

// One scalar step of eight lanes, lane by lane: s = 2s + (key < u), u the
// low half of slot word s and the key at word (high half) + lane of the
// group at `base`. On x86-64 spelled out as one block of five instructions
// per lane: one load of the slot word, its high half shifted down, the key
// compared in memory with u, and the decision carried by the compare's carry
// flag into `adc`. The eight positions are register operands of the block
// (64-bit, so that they index without a zero extension): compilers otherwise
// rebuild the lane offsets in registers, spill them, or store the positions
// back after every step. The two "m" inputs of unknown size tell the
// compiler that the step reads the slot and key words, so it is never moved
// above the stores that fill them.
struct HeapLanes8 {
  std::uint64_t s0, s1, s2, s3, s4, s5, s6, s7;
};

[[gnu::always_inline]] inline void heap_step8(const std::uint64_t* slots, const std::uint32_t* base,
                                              HeapLanes8& l) noexcept {
#if defined(__x86_64__)
  std::uint64_t w, x;
#define TARNVELDE_HEAP_LANE(S, OFF)            \
  "movq (%[slots],%[" S "],8), %[w]\n\t"       \
  "movq %[w], %[x]\n\t"                       \
  "shrq $32, %[x]\n\t"                        \
  "cmpl %k[w], " OFF "(%[base],%[x],4)\n\t"    \
  "adcl %k[" S "], %k[" S "]\n\t"
  asm(TARNVELDE_HEAP_LANE("s0", "0") TARNVELDE_HEAP_LANE("s1", "4") TARNVELDE_HEAP_LANE("s2", "8")
      TARNVELDE_HEAP_LANE("s3", "12") TARNVELDE_HEAP_LANE("s4", "16") TARNVELDE_HEAP_LANE("s5", "20")
      TARNVELDE_HEAP_LANE("s6", "24") TARNVELDE_HEAP_LANE("s7", "28")
      : [s0] "+r"(l.s0), [s1] "+r"(l.s1), [s2] "+r"(l.s2), [s3] "+r"(l.s3), [s4] "+r"(l.s4), [s5] "+r"(l.s5),
        [s6] "+r"(l.s6), [s7] "+r"(l.s7), [w] "=&r"(w), [x] "=&r"(x)
      : [slots] "r"(slots), [base] "r"(base), "m"(*reinterpret_cast<const std::uint64_t(*)[]>(slots)),
        "m"(*reinterpret_cast<const std::uint32_t(*)[]>(base))
      : "cc");
#undef TARNVELDE_HEAP_LANE
#else
  auto step = [&](std::uint64_t& s, std::size_t lane) {
    const std::uint64_t w = slots[s];
    const std::uint32_t k = base[static_cast<std::size_t>(w >> 32) + lane];
    s = 2 * s + static_cast<std::uint64_t>(k < static_cast<std::uint32_t>(w));
  };
  step(l.s0, 0);
  step(l.s1, 1);
  step(l.s2, 2);
  step(l.s3, 3);
  step(l.s4, 4);
  step(l.s5, 5);
  step(l.s6, 6);
  step(l.s7, 7);
#endif
}

// `steps` scalar steps of the 16 lanes of group g from the slots in `from`,
// then the sink. Eight lanes at a time, so that their slots stay in
// registers, and lane by lane at the ends, so that no wide load reads what
// narrow stores wrote (a store the processor cannot forward).
template <std::size_t First>
[[gnu::always_inline]] inline void heap_steps_half(const std::uint64_t* slots, const std::uint32_t* base,
                                                   const std::uint32_t* from, std::uint32_t steps,
                                                   const HeapSink& sink, std::size_t g) noexcept {
  static_assert(kLanes / 2 == 8);
  const std::uint32_t* f = from + First;
  HeapLanes8 l{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
  for (std::uint32_t step = 0; step < steps; ++step) heap_step8(slots, base + First, l);
  const std::size_t row = g * kLanes + First;
  sink.finish(row, l.s0);
  sink.finish(row + 1, l.s1);
  sink.finish(row + 2, l.s2);
  sink.finish(row + 3, l.s3);
  sink.finish(row + 4, l.s4);
  sink.finish(row + 5, l.s5);
  sink.finish(row + 6, l.s6);
  sink.finish(row + 7, l.s7);
}

[[gnu::always_inline]] inline void heap_steps(const std::uint64_t* slots, const std::uint32_t* base,
                                              const std::uint32_t* from, std::uint32_t steps, const HeapSink& sink,
                                              std::size_t g) noexcept {
  heap_steps_half<0>(slots, base, from, steps, sink, g);
  heap_steps_half<kLanes / 2>(slots, base, from, steps, sink, g);
}

}  // namespace detail

}  // namespace tarnvelde::tree::compact
