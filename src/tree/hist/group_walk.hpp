#pragma once
// The walk of one feature-parallel task: one to kMaxPassFeatures consecutive
// features of the complete feature-major copy, each adding the selected rows' values into
// its own bins. Shared by the float build and the quantized build; `Bin` is
// the element type and `value(r)` gives row r's addend.
//
// Rows of a range are walked in blocks: the ids of a block are checked
// against their features' ranges first (a vector scan), then added without
// per-entry checks. A block holding a bad id is walked entry by entry, so
// the first bad entry in row-then-feature order is the one reported and
// every bin before it has received its additions.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "error/internal.hpp"
#include "tree/hist/walk.hpp"

namespace tarnvelde::tree::hist::group {

// One feature of a task: its column (row r at col[r]), its bins and the
// range of ids its cells hold (global ids, or local ones from 0).
template <class Id, class Bin>
struct Column {
  const Id* col;
  Bin* bins;
  std::uint64_t first;
  std::uint64_t len;
};

template <class Id, class Bin>
[[noreturn]] void fail_local(const Column<Id, Bin>& c, std::size_t r) {
  const std::uint64_t local = static_cast<std::uint64_t>(c.col[r]) - c.first;
  error::index_out_of_bounds(static_cast<std::size_t>(local), static_cast<std::size_t>(c.len));
}

template <class Id, class Bin, class V>
inline void add_checked(const Column<Id, Bin>& c, std::size_t r, const V& v) {
  const std::uint64_t local = static_cast<std::uint64_t>(c.col[r]) - c.first;
  if (local >= c.len) [[unlikely]]
    fail_local(c, r);
  detail::add_into(c.bins[local], v);
}

// Whether every id of rows [lo, hi) of the column lies in its feature's range.
template <class Id, class Bin>
inline bool block_within(const Column<Id, Bin>& c, std::size_t lo, std::size_t hi) {
  const std::uint64_t first = c.first;
  const std::uint64_t len = c.len;
  // A range from 0 that holds every value of the id type holds every id.
  if constexpr (sizeof(Id) < 8) {
    if (first == 0 && len >> (8 * sizeof(Id)) != 0) return true;
  }
  std::size_t r = lo;
  if constexpr (sizeof(Id) == 1) {
    // 8-bit ids: the same wrap as for 16-bit ones, first + len never
    // exceeding 256.
    if (len == 0) return lo == hi;
    const __m128i vfirst = _mm_set1_epi8(static_cast<char>(first));
    const __m128i vlast = _mm_set1_epi8(static_cast<char>(len - 1));
    __m128i bad = _mm_setzero_si128();
    for (; r + 16 <= hi; r += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.col + r));
      bad = _mm_or_si128(bad, _mm_subs_epu8(_mm_sub_epi8(v, vfirst), vlast));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xffff) return false;
  } else if constexpr (sizeof(Id) == 2) {
    // 16-bit ids: (id - first) wraps below `first` to at least `len`, since
    // first + len never exceeds 65,536; the saturating subtraction of
    // len - 1 is nonzero exactly for an id outside the range.
    if (len == 0) return lo == hi;
    const __m128i vfirst = _mm_set1_epi16(static_cast<short>(first));
    const __m128i vlast = _mm_set1_epi16(static_cast<short>(len - 1));
    __m128i bad = _mm_setzero_si128();
    for (; r + 8 <= hi; r += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.col + r));
      bad = _mm_or_si128(bad, _mm_subs_epu16(_mm_sub_epi16(v, vfirst), vlast));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(bad, _mm_setzero_si128())) != 0xffff) return false;
  } else if constexpr (sizeof(Id) == 4) {
    // 32-bit ids: the same wrap, first + len never exceeding 2^32; the
    // unsigned comparison with len - 1 is a signed one after flipping the
    // sign bits.
    if (len == 0) return lo == hi;
    const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i vfirst = _mm_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(first)));
    const __m128i vlast =
        _mm_xor_si128(_mm_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(len - 1))), sign);
    __m128i bad = _mm_setzero_si128();
    for (; r + 4 <= hi; r += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.col + r));
      const __m128i local = _mm_xor_si128(_mm_sub_epi32(v, vfirst), sign);
      bad = _mm_or_si128(bad, _mm_cmpgt_epi32(local, vlast));
    }
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
  std::uint32_t out = 0;
  for (; r < hi; ++r)
    out |= static_cast<std::uint32_t>(static_cast<std::uint64_t>(c.col[r]) - first >= len);
  return out == 0;
}

inline constexpr std::size_t kCheckBlock = 2048;

// Rows s..e in ascending order, K features (1 to kMaxPassFeatures). With a
// `totals` bin, the rows' values are also added into it in row order.
template <std::size_t K, class Id, class Bin, class ValueOf>
void walk_range(const Column<Id, Bin>* cols, ValueOf value, std::size_t s, std::size_t e,
                Bin* totals) {
  const Id* c[K];
  // Bin addresses rebased by each feature's first id (unsigned, wrapping
  // arithmetic), so that a checked id addresses its bin directly.
  std::uintptr_t b[K];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) {
    c[k] = cols[k].col;
    b[k] = reinterpret_cast<std::uintptr_t>(cols[k].bins) -
           static_cast<std::uintptr_t>(cols[k].first) * sizeof(Bin);
  }
  auto at = [](std::uintptr_t base, Id id) -> Bin& {
    return *reinterpret_cast<Bin*>(base + static_cast<std::uintptr_t>(id) * sizeof(Bin));
  };
  Bin sum{};
  if (totals != nullptr) sum = *totals;
  for (std::size_t lo = s; lo < e; lo += kCheckBlock) {
    const std::size_t hi = e - lo < kCheckBlock ? e : lo + kCheckBlock;
    bool ok = true;
    for (std::size_t k = 0; k < K; ++k) ok = ok && block_within(cols[k], lo, hi);
    if (!ok) [[unlikely]] {
      for (std::size_t r = lo; r < hi; ++r) {
        const auto v = value(r);
        for (std::size_t k = 0; k < K; ++k) add_checked(cols[k], r, v);
        if (totals != nullptr) detail::add_into(sum, v);
      }
      continue;
    }
    if (totals != nullptr) {
      for (std::size_t r = lo; r < hi; ++r) {
        const auto v = value(r);
#pragma GCC unroll 8
        for (std::size_t k = 0; k < K; ++k) detail::add_into(at(b[k], c[k][r]), v);
        detail::add_into(sum, v);
      }
    } else {
      for (std::size_t r = lo; r < hi; ++r) {
        const auto v = value(r);
#pragma GCC unroll 8
        for (std::size_t k = 0; k < K; ++k) detail::add_into(at(b[k], c[k][r]), v);
      }
    }
  }
  if (totals != nullptr) *totals = sum;
}

// Rows of a list, in list order: the caller has checked the row ids, the
// bin ids are checked entry by entry.
template <std::size_t K, class Id, class Bin, class ValueOf>
void walk_list(const Column<Id, Bin>* cols, ValueOf value, std::span<const std::uint32_t> list,
               Bin* totals) {
  Column<Id, Bin> c[K];
  for (std::size_t k = 0; k < K; ++k) c[k] = cols[k];
  for (const std::uint32_t r : list) {
    const auto v = value(r);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) add_checked(c[k], r, v);
    if (totals != nullptr) detail::add_into(*totals, v);
  }
}

// Dispatches on the feature count (1 to kMaxPassFeatures). `totals`, when
// not null, receives the rows' values added in row order after what it
// holds.
template <class Id, class Bin, class ValueOf>
void walk(const Column<Id, Bin>* cols, std::size_t count, ValueOf value, bool is_range,
          std::size_t s, std::size_t e, std::span<const std::uint32_t> list,
          Bin* totals = nullptr) {
  auto run = [&]<std::size_t K>() {
    if (is_range) {
      walk_range<K>(cols, value, s, e, totals);
    } else {
      walk_list<K>(cols, value, list, totals);
    }
  };
  switch (count) {
    case 1: run.template operator()<1>(); break;
    case 2: run.template operator()<2>(); break;
    case 3: run.template operator()<3>(); break;
    case 4: run.template operator()<4>(); break;
    case 5: run.template operator()<5>(); break;
    case 6: run.template operator()<6>(); break;
    case 7: run.template operator()<7>(); break;
    default: run.template operator()<8>(); break;
  }
}

}  // namespace tarnvelde::tree::hist::group
