/*
 * Adds gradients into histogram bins, either for all features of an index or for a small group of
 * them. The whole-index entry points check the histogram's length and pass walk_any a callable
 * that turns a row number into the bin's addend, so float pairs and packed words share one walk.
 * The group entry point resolves the column's id type, checks columns and rows, and then calls
 * group::walk.
 */
#include "tree/hist/walk.hpp"

#include <algorithm>

#include "tree/hist/dense_rows.hpp"
#include "tree/hist/group_walk.hpp"

namespace tarnvelde::tree::hist {

namespace {

// Row r's gradient pair widened to the (f64, f64) addend of a bin.
auto widened_pairs(const GradientPair* g) {
  // The callable keeps only the raw pointer, so the gradients must outlive the walk. Float to
  // double is exact.
  return [g](std::size_t r) {
    return HistogramBin{static_cast<double>(g[r].grad), static_cast<double>(g[r].hess)};
  };
}

template <class Id>
void walk_group_typed(std::span<const FeatureBinRange> features, std::size_t first_feature,
                      const Id* col_data, std::size_t col_len, bool local, std::size_t n_rows,
                      RowSelection rows, std::span<const GradientPair> gradients,
                      HistogramBin* totals, bool extend) {
  group::Column<Id, HistogramBin> cols[kMaxPassFeatures];
  for (std::size_t k = 0; k < features.size(); ++k) {
    const std::size_t f = first_feature + k;
    TARNVELDE_ASSERT((f + 1) * n_rows <= col_len, "feature column lies outside the copy");
    // The bins pointer is the feature's own, so ids that are not local need first_bin as their
    // offset.
    cols[k] = {col_data + f * n_rows, features[k].bins.data(), local ? 0 : features[k].first_bin,
               features[k].bins.size()};
  }
  if (rows.is_range) {
    TARNVELDE_ASSERT(rows.start <= rows.end && rows.end <= gradients.size() && rows.end <= n_rows,
                     "row range lies outside the gradients or the index");
  } else {
    // Every listed row is checked against both the gradients and the index before the first
    // addition.
    for (const std::uint32_t r : rows.list) {
      error::check_index(r, gradients.size());
      error::check_index(r, n_rows);
    }
  }
  // A null totals means no sums are wanted; when extending, the earlier sums are kept.
  if (totals != nullptr && !extend) *totals = HistogramBin{};
  group::walk(cols, features.size(), widened_pairs(gradients.data()), rows.is_range, rows.start,
              rows.end, rows.list, totals);
}

}  // namespace

void walk_histogram(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                    std::span<const GradientPair> gradients, std::span<HistogramBin> hist,
                    std::span<const GradientPair> ordered) {
  detail::check_hist_len(hist.size(), binned.total_bins());
  // The dense-row walk reports whether it did the work; returning here keeps the rows from being
  // added twice.
  if (detail::walk_dense_rows(binned, rows, gradients, hist, ordered)) return;
  const GradientPair* g = gradients.data();
  detail::walk_any(binned, rows, gradients.size(), g, sizeof(GradientPair), widened_pairs(g),
                   hist.data(), kFloatGroupBins);
}

// The 32-bit halves overflow silently, so bound times rows must stay below 32768, as
// quantized_width ensures for I32.
void walk_histogram_quantized(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                              std::span<const std::int32_t> packed, std::span<std::int32_t> hist) {
  detail::check_hist_len(hist.size(), binned.total_bins());
  const std::int32_t* p = packed.data();
  // A packed word already has the layout of a 32-bit bin, so it is added unchanged.
  auto value = [p](std::size_t r) { return p[r]; };
  detail::walk_any(binned, rows, packed.size(), p, sizeof(std::int32_t), value, hist.data(),
                   kI32GroupBins);
}

void walk_feature_group(std::span<const FeatureBinRange> features, std::size_t first_feature,
                        const data::FeatureColumns& columns, std::size_t n_rows, RowSelection rows,
                        std::span<const GradientPair> gradients, HistogramBin* totals,
                        bool extend) {
  TARNVELDE_ASSERT(!features.empty() && features.size() <= kMaxPassFeatures,
                   "callers pass one to eight features");
  // With extend, a selection can be added in several calls: the first clears the bins, later ones
  // build on them.
  if (!extend)
    for (const auto& f : features) zero_bins(f.bins.data(), f.bins.size());
  columns.visit([&](const auto* col, std::size_t n) {
    walk_group_typed(features, first_feature, col, n, columns.local, n_rows, rows, gradients,
                     totals, extend);
  });
}

}  // namespace tarnvelde::tree::hist
