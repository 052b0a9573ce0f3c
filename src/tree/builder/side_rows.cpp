#include "tree/builder/side_rows.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "error/internal.hpp"
#include "simd/mod.hpp"
#include "tree/builder/side_rows_avx2.hpp"

namespace tarnvelde::tree::builder {

namespace {

// The side bits of the calling thread's last call, a byte per eight rows.
std::vector<std::uint8_t>& side_bits() {
  thread_local std::vector<std::uint8_t> bits;
  return bits;
}

// The rule of partition_rows' per-row step: left when the cell is below
// `threshold`, or is the marker with default_left.
struct CellTest {
  std::uint64_t threshold = 0;
  std::uint32_t marker = 0;
  bool default_left = false;

  bool left(std::uint32_t v) const noexcept { return v < threshold || (default_left && v == marker); }
};

template <class T>
SmallerSide sides_of(const T* column, const CellTest& test, std::span<const std::uint32_t> rows,
                     std::size_t n_rows, bool lanes) {
  const std::size_t n = rows.size();
  const std::size_t groups = n / 8;
  std::vector<std::uint8_t>& bits = side_bits();
  if (bits.size() < groups + 1) bits.resize(groups + 1);
  std::uint8_t* sides = bits.data();
  std::size_t left = 0;
  std::size_t done = 0;  // groups marked
#if defined(__x86_64__)
  const bool vector = lanes && sizeof(T) == 1 && test.threshold <= 256 && simd::cpu_has_avx2_fma();
  if constexpr (sizeof(T) == 1) {
    if (vector) {
      const detail::SideTest t{static_cast<std::uint32_t>(test.threshold), test.marker, test.default_left};
      bool bad = false;
      left = detail::mark_sides_u8_avx2(column, t, rows.data(), n, n_rows, sides, bad);
      done = groups;
      if (bad) [[unlikely]] {
        for (const std::uint32_t r : rows)
          if (r >= n_rows) error::index_out_of_bounds(r, n_rows);
      }
    }
  }
#else
  const bool vector = false;
#endif
  // The groups the kernel left, and the last, partial group.
  for (std::size_t g = done; g * 8 < n; ++g) {
    unsigned m = 0;
    const std::size_t end = std::min(n, g * 8 + 8);
    for (std::size_t i = g * 8; i < end; ++i) {
      const std::uint32_t r = rows[i];
      if (r >= n_rows) [[unlikely]]
        error::index_out_of_bounds(r, n_rows);
      const unsigned l = test.left(column[r]) ? 1u : 0u;
      m |= l << (i - g * 8);
      left += l;
    }
    sides[g] = static_cast<std::uint8_t>(m);
  }

  SmallerSide out;
  out.left = left;
  out.right = n - left;
  const bool want_left = out.left_listed();
  const std::size_t count = want_left ? out.left : out.right;
  std::size_t k = 0;
  std::size_t from = 0;  // groups gathered
#if defined(__x86_64__)
  if (vector) {
    // Each group's store writes eight entries, of which its count are kept
    // (the last group's may start at the count).
    out.rows.resize(count + 8);
    k = detail::gather_side_avx2(rows.data(), n, sides, want_left, out.rows.data());
    from = groups;
  } else {
    out.rows.resize(count);
  }
#else
  out.rows.resize(count);
#endif
  for (std::size_t i = from * 8; i < n; ++i) {
    if ((((sides[i / 8] >> (i % 8)) & 1u) != 0) == want_left) out.rows[k++] = rows[i];
  }
  TARNVELDE_ASSERT(k == count, "the smaller side's rows were miscounted");
  out.rows.resize(count);
  (void)vector;
  return out;
}

}  // namespace

namespace detail {

std::optional<SmallerSide> smaller_side_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                                             const SplitRule& rule, std::uint32_t feature,
                                             std::uint8_t default_left, bool lanes) {
  if (rule.categorical || !binned.columns) return std::nullopt;
  const NumericKind kind = rule.numeric.kind;
  if (kind != NumericKind::BinThreshold && kind != NumericKind::MissingOnly) return std::nullopt;
  const auto& offsets = binned.cuts.feature_offsets;
  if (feature >= binned.cuts.n_features || std::size_t{feature} + 1 >= offsets.size() ||
      offsets[feature] > offsets[feature + 1])
    return std::nullopt;
  const std::uint64_t begin = offsets[feature];
  const data::FeatureColumns& copy = *binned.columns;
  const bool by_bin = kind == NumericKind::BinThreshold;
  const std::uint64_t bin = rule.numeric.position;
  const bool below_all = by_bin && bin < begin;
  // Every row right, as partition_rows sends them: no cell of a complete
  // copy is missing or below the feature's first bin.
  if (copy.kind == data::ColumnsKind::Full && (!by_bin || below_all)) {
    SmallerSide out;
    out.right = rows.size();
    return out;
  }
  // The threshold in the cells' terms (a local copy counts from the
  // feature's first bin).
  const std::uint64_t cell_bin = below_all ? 0 : bin - begin + copy.cell_first(begin);
  return copy.visit([&]<class T>(const T* ids, std::size_t n_ids) -> std::optional<SmallerSide> {
    const std::uint64_t n_rows = binned.n_rows;
    const std::uint64_t first = std::uint64_t{feature} * n_rows;
    if (first + n_rows > n_ids) return std::nullopt;
    CellTest test;
    if (copy.kind == data::ColumnsKind::Full) {
      test.threshold = std::min<std::uint64_t>(cell_bin, std::numeric_limits<T>::max()) + 1;
    } else {
      test.marker = copy.marker();
      test.default_left = default_left != 0;
      test.threshold = by_bin && !below_all ? std::min<std::uint64_t>(cell_bin + 1, test.marker) : 0;
    }
    return sides_of(ids + first, test, rows, static_cast<std::size_t>(n_rows), lanes);
  });
}

}  // namespace detail

std::optional<SmallerSide> smaller_side_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                                             const SplitRule& rule, std::uint32_t feature,
                                             std::uint8_t default_left) {
  return detail::smaller_side_rows(binned, rows, rule, feature, default_left, true);
}

}  // namespace tarnvelde::tree::builder
