#pragma once
// Sorting helpers for f32 data in IEEE total order: negative NaNs, -inf,
// negatives, -0, +0, positives, +inf, positive NaNs.
//
// The order key of a value is its bit pattern read as u32: all bits inverted
// when the sign bit is set, otherwise the sign bit set. Keys compare as
// unsigned integers in the total order of the values.
//
// The radix sorts are least-significant-digit sorts over three 11-bit digits
// (bits 0-10, 11-21, 22-31): one counting pass fills three tables of 2048
// counts (kRadixCounts in all), each digit then scatters between the buffer
// and its copy, and a digit whose values all fall into one bucket is skipped.
// They are stable.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnvelde::data {

inline constexpr std::size_t kRadixBuckets = 2048;
inline constexpr std::size_t kRadixCounts = 3 * kRadixBuckets;

// Largest element count a radix sort handles (its counts are 32-bit).
inline constexpr std::uint64_t kRadixMaxLen = 0xFFFFFFFFull;

// Largest length sorted by insertion sort.
inline constexpr std::size_t kInsertionSortMax = 20;

inline std::uint32_t order_key(float v) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline float key_value(std::uint32_t key) noexcept {
  const std::uint32_t bits = (key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key;
  return std::bit_cast<float>(bits);
}

// One (value, weight) pair of a sketch buffer or a batch.
struct ValueWeight {
  float value;
  float weight;
};

// Sorts `keys` ascending. `copy` and `counts` are scratch (resized as
// needed); the sorted keys end in `keys` (the vectors may be exchanged).
// Radix for 2 <= n < 2^32 keys, comparison sort otherwise.
void sort_keys(std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& copy,
               std::vector<std::uint32_t>& counts);

// Sorts `pairs` stably by the order key of their value with the radix sort
// (a stable comparison sort from 2^32 pairs on). `copy` and `counts` are
// scratch; the result ends in `pairs` (the vectors may be exchanged).
void radix_sort_pairs(std::vector<ValueWeight>& pairs, std::vector<ValueWeight>& copy,
                      std::vector<std::uint32_t>& counts);

// Sorts `pairs` stably by the order key of their value with a comparison
// sort (insertion sort up to kInsertionSortMax pairs).
void comparison_sort_pairs(std::vector<ValueWeight>& pairs);

// Sorts f32 values ascending in total order: radix from 2048 up to 2^32 - 1
// values, an unstable comparison sort on the key from 21 to 2047, insertion
// sort up to 20, a stable comparison sort from 2^32 on. `copy` and `counts`
// are scratch; the result ends in `values` (the vectors may be exchanged).
void sort_values(std::vector<float>& values, std::vector<float>& copy,
                 std::vector<std::uint32_t>& counts);

// Smallest length that `sort_values` sorts with the radix sort.
inline constexpr std::size_t kValueRadixMin = 2048;

// One (order key, position) pair of an argsort: sorting the pairs stably by
// key leaves the positions in the order of a stable sort by key.
struct KeyIndex {
  std::uint32_t key;
  std::uint32_t index;
};

// Pair count per chunk of the parallel key-index sort: each chunk counts its
// digits and scatters its pairs as one task.
inline constexpr std::size_t kKeyIndexChunk = std::size_t{1} << 17;

// Sorts pairs[0..n) stably by key ascending (equal keys keep their input
// order) with the radix sort, using scratch[0..n) as the copy buffer, and
// returns the buffer that holds the result (`pairs` or `scratch`). With
// `parallel` set and more than one chunk of kKeyIndexChunk pairs, the digit
// counts and each scatter run per chunk on the worker pool; a stable sort
// has exactly one result, so the order never depends on the worker count.
// Requires n <= kRadixMaxLen.
KeyIndex* radix_sort_key_index(KeyIndex* pairs, KeyIndex* scratch, std::size_t n, bool parallel);

// Key count per chunk of the parallel u32 sort (smaller than the pairs'
// chunk: a curve of a few hundred thousand keys still splits several ways).
inline constexpr std::size_t kKeyChunk = std::size_t{1} << 15;

// Sorts keys[0..n), every key at least `least` and below least + 2^bits,
// ascending with the radix sort, using scratch[0..n) as the copy buffer, and
// returns the buffer that holds the result, every key less `least` (the
// counting pass subtracts it). The digits are as few and as narrow as `bits`
// allows (at most 11 bits, one to three passes); in parallel per chunk of
// kKeyChunk keys as radix_sort_key_index. Requires n <= kRadixMaxLen.
std::uint32_t* radix_sort_u32(std::uint32_t* keys, std::uint32_t* scratch, std::size_t n, unsigned bits,
                              bool parallel, std::uint32_t least = 0);

}  // namespace tarnvelde::data
