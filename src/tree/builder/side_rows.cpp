/*
 * Splits a node's rows by a numeric rule, counting both sides but listing only the smaller one.
 * smaller_side_rows turns the rule into a test on the feature's stored cells and, given per-bin
 * counts, works out the left count from them. sides_of then takes one of two routes: it lists the
 * side in a single pass when that count is known, or first marks a bit per row and then gathers
 * the chosen side from the bits. rows_per_bin makes counts that fit this use. The bits live in a
 * per-thread buffer that later calls reuse.
 */
#include "tree/builder/side_rows.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "error/internal.hpp"
#include "simd/mod.hpp"
#include "tree/builder/side_rows_avx2.hpp"

namespace tarnvelde::tree::builder {

namespace {

// The side bits of the calling thread's last call, a byte per eight rows.
std::vector<std::uint8_t>& side_bits() {
  // Grows and never shrinks, so it may hold an earlier call's bits; sides_of writes each group
  // before reading it.
  thread_local std::vector<std::uint8_t> bits;
  return bits;
}

// The rule of partition_rows' per-row step: left when the cell is below
// `threshold`, or is the marker with default_left.
struct CellTest {
  // Exclusive bound, 64 bits wide so that one past the largest 32-bit cell still fits; at 0 no
  // cell is below it.
  std::uint64_t threshold = 0;
  std::uint32_t marker = 0;
  bool default_left = false;

  bool left(std::uint32_t v) const noexcept { return v < threshold || (default_left && v == marker); }
};

// The smaller side in one pass over one-byte cells, when the count going
// left is known: the side is chosen before any row is read, and each group
// of eight rows is tested and its rows on that side listed at once.
SmallerSide listed_side(const std::uint8_t* column, const CellTest& test, std::span<const std::uint32_t> rows,
                        std::size_t n_rows, std::size_t known_left) {
  const std::size_t n = rows.size();
  // Without this, n - known_left could wrap to a huge right count.
  TARNVELDE_ASSERT(known_left <= n, "more rows going left than rows");
  SmallerSide out;
  out.left = known_left;
  out.right = n - known_left;
  const bool want_left = out.left_listed();
  const std::size_t count = want_left ? out.left : out.right;
  // The kernel stores eight entries at a time, starting no later than count, hence the spare
  // eight.
  out.rows.resize(count + 8);
  const detail::SideTest t{static_cast<std::uint32_t>(test.threshold), test.marker, test.default_left};
  bool bad = false;
  std::size_t left = 0;
  std::size_t k = detail::list_side_u8_avx2(column, t, rows.data(), n, n_rows, want_left, count, out.rows.data(),
                                            left, bad);
  // The kernel sets bad for two reasons. A row out of range is looked for first; if there is none,
  // more than count rows turned up on the wanted side.
  if (bad) [[unlikely]] {
    for (const std::uint32_t r : rows)
      if (r >= n_rows) error::index_out_of_bounds(r, n_rows);
    error::internal_failure("a split's known side count is below its rows' count");
  }
  // The kernel took whole groups only: of 21 rows it did 0 to 15, and this loop does 16 to 20.
  for (std::size_t i = n / 8 * 8; i < n; ++i) {
    const std::uint32_t r = rows[i];
    if (r >= n_rows) [[unlikely]]
      error::index_out_of_bounds(r, n_rows);
    const bool l = test.left(column[r]);
    left += l ? 1 : 0;
    // Past count nothing is written, but k goes on counting so that the check below sees the
    // surplus.
    if (l == want_left && k < count) out.rows[k] = r;
    k += l == want_left ? 1 : 0;
  }
  // With too few rows, the end of the list would hold entries that no row filled.
  if (left != known_left || k != count)
    error::internal_failure("a split's known side count differs from its rows' count");
  out.rows.resize(count);
  return out;
}

// When listed_side does not apply, two passes are made. The first sets bit i % 8 of byte i / 8
// when row i goes left and counts those rows, which settles the smaller side; the second copies
// that side's rows in input order. Cells wider than a byte go this way even when known_left is
// given.
template <class T>
SmallerSide sides_of(const T* column, const CellTest& test, std::span<const std::uint32_t> rows,
                     std::size_t n_rows, bool lanes, std::optional<std::size_t> known_left) {
  const std::size_t n = rows.size();
  const std::size_t groups = n / 8;
#if defined(__x86_64__)
  if constexpr (sizeof(T) == 1) {
    if (known_left && lanes && test.threshold <= 256 && simd::cpu_has_avx2_fma())
      return listed_side(column, test, rows, n_rows, *known_left);
  }
#endif
  (void)known_left;
  std::vector<std::uint8_t>& bits = side_bits();
  // One byte more than the whole groups, for a last partial one.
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
      // The kernel stops at a bad row without naming it, so the rows are scanned again to report
      // it.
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
      // Row 18 becomes bit 2 of group 2.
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
  // Takes the rows no kernel gathered; when the right side is wanted, a clear bit selects the row.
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
                                             std::uint8_t default_left, bool lanes,
                                             std::span<const std::uint32_t> bin_counts) {
  if (rule.categorical || !binned.columns) return std::nullopt;
  const NumericKind kind = rule.numeric.kind;
  if (kind != NumericKind::BinThreshold && kind != NumericKind::MissingOnly) return std::nullopt;
  const auto& offsets = binned.cuts.feature_offsets;
  // The index is widened before 1 is added, so the largest 32-bit feature cannot wrap to 0.
  if (feature >= binned.cuts.n_features || std::size_t{feature} + 1 >= offsets.size() ||
      offsets[feature] > offsets[feature + 1])
    return std::nullopt;
  const std::uint64_t begin = offsets[feature];
  const data::FeatureColumns& copy = *binned.columns;
  const bool by_bin = kind == NumericKind::BinThreshold;
  const std::uint64_t bin = rule.numeric.position;
  // The last bin going left lies before the feature's first one (say bin 37 with begin 40), so no
  // present cell goes left. bin - begin would wrap here, which is why cell_bin avoids it.
  const bool below_all = by_bin && bin < begin;
  // Every row right, as partition_rows sends them: no cell of a complete
  // copy is missing or below the feature's first bin.
  if (copy.kind == data::ColumnsKind::Full && (!by_bin || below_all)) {
    // left stays 0, so the left side counts as the smaller one and its empty list is already
    // complete.
    SmallerSide out;
    out.right = rows.size();
    return out;
  }
  // The threshold in the cells' terms (a local copy counts from the
  // feature's first bin).
  const std::uint64_t cell_bin = below_all ? 0 : bin - begin + copy.cell_first(begin);
  // The rows going left from their bins' counts: the bins up to the
  // threshold's, and the absent cells (the rows in none of the feature's
  // bins) with default_left.
  std::optional<std::size_t> known_left;
  const std::uint64_t end = offsets[feature + 1];
  // Counts that stop short of the feature's last bin are ignored; the sides are then counted from
  // the cells.
  if (bin_counts.size() >= end) {
    std::uint64_t in_bins = 0;
    std::uint64_t below = 0;
    for (std::uint64_t k = begin; k < end; ++k) {
      in_bins += bin_counts[k];
      if (by_bin && k <= bin) below += bin_counts[k];
    }
    const bool missing_left = copy.kind == data::ColumnsKind::WithMissing && default_left != 0;
    // With 100 rows, bins holding 30, 20 and 40, and the second bin the last going left, below is
    // 50 and in_bins 90; the 10 absent rows make it 60 when missing goes left. A bin total above
    // the row count would wrap the subtraction, so known_left then stays unset.
    if (in_bins <= rows.size()) known_left = static_cast<std::size_t>(below + (missing_left ? rows.size() - in_bins : 0));
  }
  return copy.visit([&]<class T>(const T* ids, std::size_t n_ids) -> std::optional<SmallerSide> {
    const std::uint64_t n_rows = binned.n_rows;
    const std::uint64_t first = std::uint64_t{feature} * n_rows;
    // A copy too short to hold this feature's whole column is declined.
    if (first + n_rows > n_ids) return std::nullopt;
    CellTest test;
    if (copy.kind == data::ColumnsKind::Full) {
      // Capping before adding 1 keeps a one-byte threshold at 256 or less, which the kernels
      // require; at 256 every byte cell goes left.
      test.threshold = std::min<std::uint64_t>(cell_bin, std::numeric_limits<T>::max()) + 1;
    } else {
      test.marker = copy.marker();
      test.default_left = default_left != 0;
      // Capped at the marker so that an absent cell never passes as a low bin and default_left
      // alone decides it. Cell bin 3 gives threshold 4, so cells 0 to 3 go left.
      test.threshold = by_bin && !below_all ? std::min<std::uint64_t>(cell_bin + 1, test.marker) : 0;
    }
    return sides_of(ids + first, test, rows, static_cast<std::size_t>(n_rows), lanes, known_left);
  });
}

}  // namespace detail

std::vector<std::uint32_t> rows_per_bin(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows) {
  if (!binned.columns) return {};
  // A bin gains at most one per listed row, so this bound keeps the 32-bit counts from
  // overflowing.
  TARNVELDE_ASSERT(rows.size() <= std::numeric_limits<std::uint32_t>::max(), "more rows than a bin count holds");
  const data::FeatureColumns& copy = *binned.columns;
  const auto& offsets = binned.cuts.feature_offsets;
  std::vector<std::uint32_t> counts(binned.total_bins(), 0);
  const std::size_t n_rows = binned.n_rows;
  // Checked once here, since the loops below index each column with these rows unchecked.
  for (const std::uint32_t r : rows)
    if (r >= n_rows) error::index_out_of_bounds(r, n_rows);
  copy.visit([&]<class T>(const T* cells, std::size_t n_cells) {
    const std::uint32_t marker = copy.marker();
    const bool with_missing = copy.kind == data::ColumnsKind::WithMissing;
    for (std::uint64_t f = 0; f < binned.n_features && f + 1 < offsets.size(); ++f) {
      const std::uint64_t first = offsets[f];
      const std::uint64_t len = offsets[f + 1] - first;
      TARNVELDE_ASSERT((f + 1) * n_rows <= n_cells && first + len <= counts.size(),
                       "a feature's cells or bins lie beyond the copy");
      const T* column = cells + f * n_rows;
      const std::uint32_t cell_first = copy.cell_first(first);
      std::uint32_t* c = counts.data() + first;
      for (const std::uint32_t r : rows) {
        const std::uint32_t cell = column[r];
        if (with_missing && cell == marker) continue;
        // A cell below cell_first wraps to a large unsigned value, so the one comparison with len
        // catches cells on both sides of the range.
        const std::uint32_t local = cell - cell_first;
        if (local >= len) error::internal_failure("a cell of the feature-major copy lies outside its feature's bins");
        ++c[local];
      }
    }
  });
  return counts;
}

std::optional<SmallerSide> smaller_side_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                                             const SplitRule& rule, std::uint32_t feature,
                                             std::uint8_t default_left, std::span<const std::uint32_t> bin_counts) {
  // Passing true only permits the kernels; sides_of still checks the cell width and the processor.
  return detail::smaller_side_rows(binned, rows, rule, feature, default_left, true, bin_counts);
}

}  // namespace tarnvelde::tree::builder
