#include "metric/pair_wins.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "metric/pair_wins_avx2.hpp"
#include "pool/pool.hpp"
#include "simd/mod.hpp"

namespace tarnvelde::metric {

namespace {

// Value bits of the first split's digit at most: with the class bit, 512
// counters per chunk. Wider first digits timed slower on 200,000 words
// (12 bits: 0.95 ms against 0.80 at 8), as the scatter then writes to more
// places at once; the buckets are split again while they are in cache.
constexpr unsigned kWinsTopDigit = 8;
// Value bits of the digit of a later split at most: up to kWinsInnerDigit
// the counters live on the stack, beyond (a bucket of tens of thousands of
// words, where most values crowd into a few buckets of the first split)
// on the heap.
constexpr unsigned kWinsInnerDigit = 8;
constexpr unsigned kWinsLargeDigit = 11;
// Words per chunk of the parallel count and scatter, and the most chunks.
constexpr std::size_t kWinsChunk = std::size_t{1} << 15;
constexpr std::size_t kWinsMaxChunks = 64;
// Value buckets per task of the parallel walk over the buckets.
constexpr std::size_t kWinsBucketTask = 16;

std::size_t wins_chunks(std::size_t n, bool parallel) noexcept {
  if (!parallel) return 1;
  const std::size_t c = (n + kWinsChunk - 1) / kWinsChunk;
  return c < 1 ? 1 : (c > kWinsMaxChunks ? kWinsMaxChunks : c);
}

// Digit of a split of m words with about 2^(per_bucket_bits - 1) to
// 2^per_bucket_bits words per bucket, at most `cap` bits.
unsigned digit_bits(std::size_t m, unsigned per_bucket_bits, unsigned cap) noexcept {
  const auto w = static_cast<unsigned>(std::bit_width(m));
  const unsigned k = w > per_bucket_bits ? w - per_bucket_bits : 1;
  return k < cap ? k : cap;
}

// One split of words whose values lie in [lo, lo + 2^bits): the value
// bucket is the top k of those bits, and the slot (bucket << 1 | class)
// puts a bucket's negatives before its positives. With x = word - 2 lo
// (value offset << 1 | class), the slot is (x >> (shift + 1)) << 1 | class
// and the scattered word keeps x's value bits below the digit and the
// class, so comparisons between words of one bucket are those of the
// original words. Copied into locals by each loop, so that the compiler
// need not reload them after every counter store.
struct WinsDigit {
  std::uint32_t base;  // 2 lo
  unsigned shift;      // shift + 1
  std::uint32_t keep;  // x's bits below the digit

  WinsDigit(std::uint32_t least_value, unsigned bits, unsigned k) noexcept
      : base(least_value << 1),
        shift(bits - k + 1),
        keep(static_cast<std::uint32_t>((std::uint64_t{1} << (bits - k + 1)) - 1)) {}
};

inline std::uint32_t wins_slot(std::uint32_t x, unsigned shift) noexcept { return ((x >> shift) << 1) | (x & 1u); }

// The counting pass over words[a..b) into the slot counters t, and the
// scattering pass that moves each word to its slot's next place in dst.
void count_slots(const std::uint32_t* words, std::size_t a, std::size_t b, std::uint32_t* t, std::uint32_t base,
                 unsigned shift) noexcept {
  for (std::size_t i = a; i < b; ++i) ++t[wins_slot(words[i] - base, shift)];
}

void scatter_slots(const std::uint32_t* words, std::size_t a, std::size_t b, std::uint32_t* t, std::uint32_t base,
                   unsigned shift, std::uint32_t keep, std::uint32_t* dst) noexcept {
  for (std::size_t i = a; i < b; ++i) {
    const std::uint32_t x = words[i] - base;
    dst[t[wins_slot(x, shift)]++] = x & keep;
  }
}

// Comparing every negative of a bucket with every positive costs about
// min * ceil(max / 8) vector steps; splitting it again a few passes over
// its words (the bound was timed on 200,000 probabilities).
bool compare_pairs(std::size_t nn, std::size_t np) noexcept {
  const std::size_t shorter = nn < np ? nn : np;
  const std::size_t longer = nn < np ? np : nn;
  return shorter * ((longer + 7) / 8) <= 6 * (nn + np) + 32;
}

std::uint64_t pair_wins_scalar(const std::uint32_t* neg, std::size_t nn, const std::uint32_t* pos,
                               std::size_t np) noexcept {
  std::uint64_t total = 0;
  for (std::size_t j = 0; j < np; ++j) {
    const std::uint32_t p = pos[j];
    std::uint64_t c = 0;
    for (std::size_t i = 0; i < nn; ++i) {
      c += static_cast<std::uint64_t>(neg[i] < p) + static_cast<std::uint64_t>(neg[i] + 1 < p);
    }
    total += c;
  }
  return total;
}

std::uint64_t bucket_wins(std::uint32_t* region, std::uint32_t* other, std::size_t nn, std::size_t np);

// The statistic over words[0..m) with values in [lo, hi], lo < hi, split by
// one digit into tmp[0..m); words[] serves the buckets as scratch.
std::uint64_t split_wins(std::uint32_t* words, std::uint32_t* tmp, std::size_t m, std::uint32_t lo, std::uint32_t hi) {
  const auto bits = static_cast<unsigned>(std::bit_width(hi - lo));
  const unsigned k = std::min(bits, digit_bits(m, 6, kWinsLargeDigit));
  const WinsDigit d(lo, bits, k);
  const std::size_t slots = std::size_t{2} << k;
  std::uint32_t small[std::size_t{2} << kWinsInnerDigit];
  std::vector<std::uint32_t> large;
  std::uint32_t* const counts = k <= kWinsInnerDigit ? small : (large.resize(slots), large.data());
  std::fill_n(counts, slots, 0u);
  count_slots(words, 0, m, counts, d.base, d.shift);
  std::uint32_t sum = 0;
  for (std::size_t s = 0; s < slots; ++s) {
    const std::uint32_t c = counts[s];
    counts[s] = sum;
    sum += c;
  }
  scatter_slots(words, 0, m, counts, d.base, d.shift, d.keep, tmp);
  // counts[s] is now the end of slot s.
  const std::uint32_t* const ends = counts;
  std::uint64_t total = 0;
  std::uint64_t neg_before = 0;
  std::size_t start = 0;
  for (std::size_t b = 0; b < slots / 2; ++b) {
    const std::size_t neg_end = ends[2 * b];
    const std::size_t end = ends[2 * b + 1];
    const std::size_t nb = neg_end - start;
    const std::size_t pb = end - neg_end;
    total += 2 * pb * neg_before;
    if (nb != 0 && pb != 0) {
      total += k == bits ? std::uint64_t{nb} * pb : bucket_wins(tmp + start, words + start, nb, pb);
    }
    neg_before += nb;
    start = end;
  }
  return total;
}

// The statistic inside one bucket: its nn negatives region[0..nn) and np
// positives region[nn..nn+np), other[0..nn+np) free as scratch.
std::uint64_t bucket_wins(std::uint32_t* region, std::uint32_t* other, std::size_t nn, std::size_t np) {
  if (compare_pairs(nn, np)) return pair_wins_of_lists(region, nn, region + nn, np);
  const std::size_t m = nn + np;
  std::uint32_t lo = 0xFFFFFFFFu;
  std::uint32_t hi = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t v = region[i] >> 1;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  if (lo == hi) return std::uint64_t{nn} * np;  // one value: every pair a tie
  return split_wins(region, other, m, lo, hi);
}

}  // namespace

std::size_t pair_wins_table_slots(std::size_t n, bool parallel) noexcept {
  return wins_chunks(n, parallel) * (std::size_t{2} << kWinsTopDigit);
}

std::uint64_t pair_wins_of_lists(const std::uint32_t* neg, std::size_t nn, const std::uint32_t* pos,
                                 std::size_t np) noexcept {
  if (nn == 0 || np == 0) return 0;
  if (std::uint64_t{nn} * np < (std::uint64_t{1} << 31) && simd::cpu_has_avx2_fma()) {
    return pair_wins_avx2(neg, nn, pos, np);
  }
  return pair_wins_scalar(neg, nn, pos, np);
}

std::uint64_t twice_pair_wins(std::uint32_t* words, std::uint32_t* scratch, std::size_t n, std::uint32_t least,
                              std::uint32_t greatest, std::uint32_t* table, bool parallel) {
  if (n < 2) return 0;
  const std::uint32_t lo = least >> 1;
  const auto bits = static_cast<unsigned>(std::bit_width((greatest >> 1) - lo));
  const unsigned k = std::min(bits, digit_bits(n, 5, kWinsTopDigit));
  const WinsDigit d(lo, bits, k);
  const std::size_t slots = std::size_t{2} << k;
  const std::size_t chunks = wins_chunks(n, parallel);
  const std::size_t chunk = (n + chunks - 1) / chunks;

  // Each chunk's slot counts, then where each chunk's first word of each
  // slot goes: all smaller slots, then this slot in earlier chunks.
  auto count = [&](std::size_t a, std::size_t b) {
    std::uint32_t* c = table + (a / chunk) * slots;
    std::fill_n(c, slots, 0u);
    count_slots(words, a, b, c, d.base, d.shift);
  };
  auto scatter = [&](std::size_t a, std::size_t b) {
    scatter_slots(words, a, b, table + (a / chunk) * slots, d.base, d.shift, d.keep, scratch);
  };
  if (chunks == 1) {
    count(0, n);
  } else {
    pool::for_each_chunk(0, n, chunk, count);
  }
  // Pairs across buckets: each positive beats every negative of a lower
  // bucket, which counts 2.
  std::uint64_t total = 0;
  std::uint64_t neg_before = 0;
  std::uint32_t sum = 0;
  auto place = [&](std::size_t s) -> std::uint64_t {
    const std::uint32_t slot_start = sum;
    for (std::size_t t = 0; t < chunks; ++t) {
      std::uint32_t& x = table[t * slots + s];
      const std::uint32_t v = x;
      x = sum;
      sum += v;
    }
    return sum - slot_start;
  };
  for (std::size_t b = 0; b < slots / 2; ++b) {
    const std::uint64_t nb = place(2 * b);
    const std::uint64_t pb = place(2 * b + 1);
    total += 2 * pb * neg_before;
    // A digit over every value bit leaves one value per bucket: its pairs
    // are ties, 1 each.
    if (k == bits) total += nb * pb;
    neg_before += nb;
  }
  if (k == bits) return total;
  if (chunks == 1) {
    scatter(0, n);
  } else {
    pool::for_each_chunk(0, n, chunk, scatter);
  }

  // Pairs inside the buckets; the last chunk's table now holds the end of
  // every slot.
  const std::uint32_t* end = table + (chunks - 1) * slots;
  auto inner = [&](std::size_t b0, std::size_t b1) {
    std::uint64_t t = 0;
    for (std::size_t b = b0; b < b1; ++b) {
      const std::size_t start = b == 0 ? 0 : end[2 * b - 1];
      const std::size_t nb = end[2 * b] - start;
      const std::size_t pb = end[2 * b + 1] - end[2 * b];
      if (nb == 0 || pb == 0) continue;
      t += bucket_wins(scratch + start, words + start, nb, pb);
    }
    return t;
  };
  const std::size_t buckets = slots / 2;
  if (chunks == 1 || buckets <= kWinsBucketTask) return total + inner(0, buckets);
  std::uint64_t part[(std::size_t{1} << kWinsTopDigit) / kWinsBucketTask];
  pool::for_each_chunk(0, buckets, kWinsBucketTask,
                       [&](std::size_t b0, std::size_t b1) { part[b0 / kWinsBucketTask] = inner(b0, b1); });
  for (std::size_t t = 0; t < buckets / kWinsBucketTask; ++t) total += part[t];
  return total;
}

}  // namespace tarnvelde::metric
