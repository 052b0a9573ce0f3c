#include "tree/hist/walk.hpp"

#include <algorithm>

namespace tarnvelde::tree::hist {

void walk_histogram(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                    std::span<const GradientPair> gradients, std::span<HistogramBin> hist) {
  detail::check_hist_len(hist.size(), binned.total_bins());
  const GradientPair* g = gradients.data();
  auto value = [g](std::size_t r) {
    return HistogramBin{static_cast<double>(g[r].grad), static_cast<double>(g[r].hess)};
  };
  detail::walk_any(binned, rows, gradients.size(), g, sizeof(GradientPair), value, hist.data(),
                   kFloatGroupBins);
}

void walk_histogram_quantized(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                              std::span<const std::int32_t> packed, std::span<std::int32_t> hist) {
  detail::check_hist_len(hist.size(), binned.total_bins());
  const std::int32_t* p = packed.data();
  auto value = [p](std::size_t r) { return p[r]; };
  detail::walk_any(binned, rows, packed.size(), p, sizeof(std::int32_t), value, hist.data(),
                   kI32GroupBins);
}

namespace {

// One feature of a task: its column, its bins rebased to global ids, and
// its range of ids.
template <class Id>
struct GroupColumn {
  const Id* col;
  HistogramBin* bins;
  std::uint64_t first;
  std::uint64_t len;
};

template <class Id>
inline void add_feature(const GroupColumn<Id>& c, std::size_t r, const HistogramBin& v) {
  const std::uint64_t local = static_cast<std::uint64_t>(c.col[r]) - c.first;
  if (local >= c.len) [[unlikely]]
    error::index_out_of_bounds(static_cast<std::size_t>(local), static_cast<std::size_t>(c.len));
  detail::add_into(c.bins[local], v);
}

template <class Id, std::size_t K, class Next>
void walk_group_rows(const GroupColumn<Id>* cols, const GradientPair* g, Next next,
                     std::size_t count) {
  const GroupColumn<Id> c0 = cols[0];
  const GroupColumn<Id> c1 = cols[K > 1 ? 1 : 0];
  const GroupColumn<Id> c2 = cols[K > 2 ? 2 : 0];
  const GroupColumn<Id> c3 = cols[K > 3 ? 3 : 0];
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t r = next(i);
    const HistogramBin v{static_cast<double>(g[r].grad), static_cast<double>(g[r].hess)};
    add_feature(c0, r, v);
    if constexpr (K > 1) add_feature(c1, r, v);
    if constexpr (K > 2) add_feature(c2, r, v);
    if constexpr (K > 3) add_feature(c3, r, v);
  }
}

template <class Id, std::size_t K>
void walk_group_fixed(const GroupColumn<Id>* cols, RowSelection rows, const GradientPair* g) {
  if (rows.is_range) {
    const std::size_t s = rows.start;
    walk_group_rows<Id, K>(cols, g, [s](std::size_t i) { return s + i; },
                           static_cast<std::size_t>(rows.end - rows.start));
  } else {
    const std::uint32_t* l = rows.list.data();
    walk_group_rows<Id, K>(cols, g, [l](std::size_t i) { return std::size_t{l[i]}; },
                           rows.list.size());
  }
}

template <class Id>
void walk_group_typed(std::span<const FeatureBinRange> features, std::size_t first_feature,
                      const Id* col_data, std::size_t col_len, std::size_t n_rows,
                      RowSelection rows, std::span<const GradientPair> gradients) {
  GroupColumn<Id> cols[kMaxGroupFeatures];
  for (std::size_t k = 0; k < features.size(); ++k) {
    const std::size_t f = first_feature + k;
    TARNVELDE_ASSERT((f + 1) * n_rows <= col_len, "feature column lies outside the copy");
    cols[k] = {col_data + f * n_rows, features[k].bins.data(), features[k].first_bin,
               features[k].bins.size()};
  }
  if (rows.is_range) {
    TARNVELDE_ASSERT(rows.start <= rows.end && rows.end <= gradients.size() && rows.end <= n_rows,
                     "row range lies outside the gradients or the index");
  } else {
    for (const std::uint32_t r : rows.list) {
      error::check_index(r, gradients.size());
      error::check_index(r, n_rows);
    }
  }
  const GradientPair* g = gradients.data();
  switch (features.size()) {
    case 1: walk_group_fixed<Id, 1>(cols, rows, g); break;
    case 2: walk_group_fixed<Id, 2>(cols, rows, g); break;
    case 3: walk_group_fixed<Id, 3>(cols, rows, g); break;
    default: walk_group_fixed<Id, 4>(cols, rows, g); break;
  }
}

}  // namespace

void walk_feature_group(std::span<const FeatureBinRange> features, std::size_t first_feature,
                        const data::FeatureColumns& columns, std::size_t n_rows, RowSelection rows,
                        std::span<const GradientPair> gradients) {
  TARNVELDE_ASSERT(!features.empty() && features.size() <= kMaxGroupFeatures,
                   "callers pass one to four features");
  for (const auto& f : features) std::fill(f.bins.begin(), f.bins.end(), HistogramBin{});
  if (columns.ids.width == data::BinWidth::U16) {
    walk_group_typed(features, first_feature, columns.ids.u16.data(), columns.ids.u16.size(),
                     n_rows, rows, gradients);
  } else {
    walk_group_typed(features, first_feature, columns.ids.u32.data(), columns.ids.u32.size(),
                     n_rows, rows, gradients);
  }
}

}  // namespace tarnvelde::tree::hist
