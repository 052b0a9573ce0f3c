#include "data/sort.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pool/pool.hpp"

namespace tarnvelde::data {

namespace {

// LSD radix sort of data[0..n) by key(x) with the copy buffer `copy`.
// Returns true when the sorted sequence ended in `copy`.
template <class T, class Key>
bool radix_lsd(T* data, T* copy, std::size_t n, std::uint32_t* counts, Key key) {
  std::memset(counts, 0, kRadixCounts * sizeof(std::uint32_t));
  std::uint32_t* c0 = counts;
  std::uint32_t* c1 = counts + kRadixBuckets;
  std::uint32_t* c2 = counts + 2 * kRadixBuckets;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t k = key(data[i]);
    ++c0[k & 0x7FFu];
    ++c1[(k >> 11) & 0x7FFu];
    ++c2[k >> 22];
  }
  T* src = data;
  T* dst = copy;
  for (unsigned pass = 0; pass < 3; ++pass) {
    std::uint32_t* c = counts + pass * kRadixBuckets;
    const unsigned shift = 11u * pass;
    if (c[(key(src[0]) >> shift) & 0x7FFu] == n) continue;  // one bucket holds every key
    std::uint32_t sum = 0;
    for (std::size_t d = 0; d < kRadixBuckets; ++d) {
      const std::uint32_t v = c[d];
      c[d] = sum;
      sum += v;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const T x = src[i];
      dst[c[(key(x) >> shift) & 0x7FFu]++] = x;
    }
    std::swap(src, dst);
  }
  return src != data;
}

template <class T, class Less>
void insertion_sort(T* a, std::size_t n, Less less) {
  for (std::size_t i = 1; i < n; ++i) {
    const T x = a[i];
    std::size_t j = i;
    while (j > 0 && less(x, a[j - 1])) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = x;
  }
}

struct PairKey {
  std::uint32_t operator()(const ValueWeight& p) const noexcept { return order_key(p.value); }
};
struct ValueKey {
  std::uint32_t operator()(float v) const noexcept { return order_key(v); }
};
struct IndexedKey {
  std::uint32_t operator()(const KeyIndex& p) const noexcept { return p.key; }
};
struct SelfKey {
  std::uint32_t operator()(std::uint32_t k) const noexcept { return k; }
};

}  // namespace

void sort_keys(std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& copy,
               std::vector<std::uint32_t>& counts) {
  const std::size_t n = keys.size();
  if (n < 2) return;
  if (n > kRadixMaxLen) {
    std::sort(keys.begin(), keys.end());  // equal keys are identical
    return;
  }
  if (copy.size() < n) copy.resize(n);
  if (counts.size() < kRadixCounts) counts.resize(kRadixCounts);
  if (radix_lsd(keys.data(), copy.data(), n, counts.data(), SelfKey{})) {
    copy.resize(n);
    keys.swap(copy);
  }
}

void radix_sort_pairs(std::vector<ValueWeight>& pairs, std::vector<ValueWeight>& copy,
                      std::vector<std::uint32_t>& counts) {
  const std::size_t n = pairs.size();
  if (n < 2) return;
  if (n > kRadixMaxLen) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const ValueWeight& a, const ValueWeight& b) {
      return order_key(a.value) < order_key(b.value);
    });
    return;
  }
  if (copy.size() < n) copy.resize(n);
  if (counts.size() < kRadixCounts) counts.resize(kRadixCounts);
  if (radix_lsd(pairs.data(), copy.data(), n, counts.data(), PairKey{})) {
    copy.resize(n);
    pairs.swap(copy);
  }
}

void comparison_sort_pairs(std::vector<ValueWeight>& pairs) {
  auto less = [](const ValueWeight& a, const ValueWeight& b) {
    return order_key(a.value) < order_key(b.value);
  };
  if (pairs.size() <= kInsertionSortMax) {
    insertion_sort(pairs.data(), pairs.size(), less);
  } else {
    std::stable_sort(pairs.begin(), pairs.end(), less);
  }
}

void sort_values(std::vector<float>& values, std::vector<float>& copy,
                 std::vector<std::uint32_t>& counts) {
  const std::size_t n = values.size();
  auto less = [](float a, float b) { return order_key(a) < order_key(b); };
  if (n < 2) return;
  if (n <= kInsertionSortMax) {
    insertion_sort(values.data(), n, less);
  } else if (n < kValueRadixMin) {
    std::sort(values.begin(), values.end(), less);
  } else if (n <= kRadixMaxLen) {
    if (copy.size() < n) copy.resize(n);
    if (counts.size() < kRadixCounts) counts.resize(kRadixCounts);
    if (radix_lsd(values.data(), copy.data(), n, counts.data(), ValueKey{})) {
      copy.resize(n);
      values.swap(copy);
    }
  } else {
    std::stable_sort(values.begin(), values.end(), less);
  }
}


namespace {

// The parallel form of radix_lsd: chunks of `chunk` elements count their
// digits and scatter their elements as one task each.
template <class T, class Key>
T* radix_lsd_chunked(T* data, T* scratch, std::size_t n, std::size_t chunk, Key key) {
  const std::size_t chunks = (n - 1) / chunk + 1;
  // Row c of `counts` holds chunk c's three digit tables, counted once over
  // the input (their sums decide which digits to skip) and a digit's table
  // again before its pass once a scatter has moved the elements. After the
  // prefix step of a pass, chunk c's entry for digit d is where its first
  // element with that digit goes (all smaller digits, then this digit in
  // earlier chunks).
  std::vector<std::uint32_t> counts(chunks * kRadixCounts);
  pool::for_each_chunk(0, n, chunk, [&](std::size_t lo, std::size_t hi) {
    std::uint32_t* c0 = counts.data() + (lo / chunk) * kRadixCounts;
    std::uint32_t* c1 = c0 + kRadixBuckets;
    std::uint32_t* c2 = c0 + 2 * kRadixBuckets;
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t k = key(data[i]);
      ++c0[k & 0x7FFu];
      ++c1[(k >> 11) & 0x7FFu];
      ++c2[k >> 22];
    }
  });

  T* src = data;
  T* dst = scratch;
  bool moved = false;
  for (unsigned pass = 0; pass < 3; ++pass) {
    const std::size_t table = pass * kRadixBuckets;
    const unsigned shift = 11u * pass;
    const std::size_t first = (key(src[0]) >> shift) & 0x7FFu;
    std::size_t in_first = 0;
    for (std::size_t c = 0; c < chunks; ++c) in_first += counts[c * kRadixCounts + table + first];
    if (in_first == n) continue;  // one bucket holds every key
    if (moved) {
      // An earlier scatter moved the elements between chunks: count this
      // digit again, per chunk of the current source.
      pool::for_each_chunk(0, n, chunk, [&](std::size_t lo, std::size_t hi) {
        std::uint32_t* c = counts.data() + (lo / chunk) * kRadixCounts + table;
        std::memset(c, 0, kRadixBuckets * sizeof(std::uint32_t));
        for (std::size_t i = lo; i < hi; ++i) ++c[(key(src[i]) >> shift) & 0x7FFu];
      });
    }
    std::uint32_t sum = 0;
    for (std::size_t d = 0; d < kRadixBuckets; ++d) {
      for (std::size_t c = 0; c < chunks; ++c) {
        std::uint32_t& slot = counts[c * kRadixCounts + table + d];
        const std::uint32_t v = slot;
        slot = sum;
        sum += v;
      }
    }
    pool::for_each_chunk(0, n, chunk, [&](std::size_t lo, std::size_t hi) {
      std::uint32_t* c = counts.data() + (lo / chunk) * kRadixCounts + table;
      for (std::size_t i = lo; i < hi; ++i) {
        const T x = src[i];
        dst[c[(key(x) >> shift) & 0x7FFu]++] = x;
      }
    });
    std::swap(src, dst);
    moved = true;
  }
  return src;
}

}  // namespace

KeyIndex* radix_sort_key_index(KeyIndex* pairs, KeyIndex* scratch, std::size_t n, bool parallel) {
  if (n < 2) return pairs;
  const std::size_t chunks = parallel ? (n - 1) / kKeyIndexChunk + 1 : 1;
  if (chunks == 1) {
    std::vector<std::uint32_t> counts(kRadixCounts);
    return radix_lsd(pairs, scratch, n, counts.data(), IndexedKey{}) ? scratch : pairs;
  }
  return radix_lsd_chunked(pairs, scratch, n, kKeyIndexChunk, IndexedKey{});
}

namespace {

// LSD radix sort of u32 keys below 2^bits (bits >= 1) in as few passes of
// at most 11-bit digits as cover them, the digits as even as possible:
// fewer buckets than the fixed 11-bit digits when the keys span less, so
// each scatter writes to fewer places at once. Serial, or per chunk of
// `chunk` keys on the pool. Returns the buffer holding the result.
std::uint32_t* radix_u32_digits(std::uint32_t* keys, std::uint32_t* scratch, std::size_t n, unsigned bits,
                                std::size_t chunk, std::uint32_t least) {
  const unsigned passes = (bits + 10) / 11;
  const unsigned width = (bits + passes - 1) / passes;
  const std::size_t buckets = std::size_t{1} << width;
  const std::uint32_t mask = static_cast<std::uint32_t>(buckets - 1);
  const std::size_t chunks = (n - 1) / chunk + 1;
  const std::size_t row = passes * buckets;  // one chunk's tables
  std::vector<std::uint32_t> counts(chunks * row);
  // The digit counts of every pass in one sweep (the pass count unrolled).
  auto count_all = [&](std::size_t lo, std::size_t hi) {
    std::uint32_t* c0 = counts.data() + (lo / chunk) * row;
    std::uint32_t* c1 = c0 + buckets;
    std::uint32_t* c2 = c1 + buckets;
    if (least != 0) {
      for (std::size_t i = lo; i < hi; ++i) keys[i] -= least;
    }
    if (passes == 3) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint32_t k = keys[i];
        ++c0[k & mask];
        ++c1[(k >> width) & mask];
        ++c2[(k >> (2 * width)) & mask];
      }
    } else if (passes == 2) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint32_t k = keys[i];
        ++c0[k & mask];
        ++c1[(k >> width) & mask];
      }
    } else {
      for (std::size_t i = lo; i < hi; ++i) ++c0[keys[i] & mask];
    }
  };
  if (chunks == 1) {
    count_all(0, n);
  } else {
    pool::for_each_chunk(0, n, chunk, count_all);
  }
  std::uint32_t* src = keys;
  std::uint32_t* dst = scratch;
  bool moved = false;
  for (unsigned pass = 0; pass < passes; ++pass) {
    const std::size_t table = pass * buckets;
    const unsigned shift = pass * width;
    const std::size_t first = (src[0] >> shift) & mask;
    std::size_t in_first = 0;
    for (std::size_t c = 0; c < chunks; ++c) in_first += counts[c * row + table + first];
    if (in_first == n) continue;  // one bucket holds every key
    if (moved && chunks > 1) {
      // The scatter moved keys between chunks: count this digit again.
      pool::for_each_chunk(0, n, chunk, [&](std::size_t lo, std::size_t hi) {
        std::uint32_t* c = counts.data() + (lo / chunk) * row + table;
        std::memset(c, 0, buckets * sizeof(std::uint32_t));
        for (std::size_t i = lo; i < hi; ++i) ++c[(src[i] >> shift) & mask];
      });
    }
    std::uint32_t sum = 0;
    for (std::size_t d = 0; d < buckets; ++d) {
      for (std::size_t c = 0; c < chunks; ++c) {
        std::uint32_t& slot = counts[c * row + table + d];
        const std::uint32_t v = slot;
        slot = sum;
        sum += v;
      }
    }
    auto scatter = [&](std::size_t lo, std::size_t hi) {
      std::uint32_t* c = counts.data() + (lo / chunk) * row + table;
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint32_t x = src[i];
        dst[c[(x >> shift) & mask]++] = x;
      }
    };
    if (chunks == 1) {
      scatter(0, n);
    } else {
      pool::for_each_chunk(0, n, chunk, scatter);
    }
    std::swap(src, dst);
    moved = true;
  }
  return src;
}

}  // namespace

std::uint32_t* radix_sort_u32(std::uint32_t* keys, std::uint32_t* scratch, std::size_t n, unsigned bits,
                              bool parallel, std::uint32_t least) {
  if (n < 2 || bits == 0) {
    for (std::size_t i = 0; i < n; ++i) keys[i] -= least;
    return keys;
  }
  if (bits > 32) bits = 32;
  return radix_u32_digits(keys, scratch, n, bits, parallel ? kKeyChunk : n, least);
}

}  // namespace tarnvelde::data
