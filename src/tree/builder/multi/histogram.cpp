// Node histograms of vector-leaf trees: one (G, H) pair per global bin and
// output, summed in f64 from the split pairs of a node's rows. Every entry
// receives its rows' pairs in row-list order on both paths, so the serial
// and the feature-parallel fill agree bit for bit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "simd/mod.hpp"
#include "tree/builder/multi/histogram_kernels.hpp"
#include "tree/builder/multi/multi_builder.hpp"

namespace tarnvelde::tree::builder::multi {

namespace {

using hist::HistogramBin;
using objective::GradientPair;

// Clears a node's output histogram, checks the row list, then hands the work to one of two sets of
// kernels: a walk over each row's stored bins, or pool tasks that each take a group of features
// from the feature-major copy. The check has to come before either fill, because the kernels use a
// row to index the pairs without testing it. Parallel tasks share the rows and pairs read-only and
// add through their own group's slices, so nothing is merged afterwards.
void check_rows(std::span<const std::uint32_t> rows, std::uint64_t n_rows, std::size_t n_pairs,
                std::uint64_t width) {
  for (const std::uint32_t r : rows) {
    if (r >= n_rows) [[unlikely]]
      error::index_out_of_bounds(r, n_rows);
    // Row r owns pairs r * width up to (r + 1) * width - 1, and the last one must exist. With
    // width 3, row 2 needs 9 pairs; if there are 8, index 8 is reported.
    if ((static_cast<std::uint64_t>(r) + 1) * width > n_pairs) [[unlikely]]
      error::index_out_of_bounds((static_cast<std::uint64_t>(r) + 1) * width - 1, n_pairs);
  }
}

// Features per task of the feature-parallel fill: about two tasks per
// worker, at most 8 features (each task gathers the rows' pairs once).
std::size_t features_per_fill_task(std::uint64_t n_features, std::size_t threads) {
  const std::uint64_t tasks = 2 * std::max<std::size_t>(threads, 1);
  // Rounded up, then clamped: 10 features on 4 threads aim at 8 tasks and get 2 features each,
  // while 100 features give 13, cut to 8. Zero features give 0, raised to 1 because the caller
  // divides by the result.
  const std::uint64_t per = (n_features + tasks - 1) / tasks;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(per, 1, 8));
}

bool large_enough(std::size_t rows, std::uint64_t features) noexcept {
  // Must precede the test on rows alone, which would call a matrix without features large.
  if (features == 0) return false;
  // A product beyond 64 bits counts as large.
  if (rows > kParallelHistogramVisits) return true;
  // Rows are at most 65,536 here, which keeps the product small: 1,000 rows reach the threshold
  // with 66 features but not with 65.
  return static_cast<std::uint64_t>(rows) * features >= kParallelHistogramVisits;
}

}  // namespace

MultiHistogram MultiTreeBuilder::node_histograms(const data::BinnedIndex& binned,
                                                 const MultiGradients& gradients,
                                                 std::span<const std::uint32_t> rows) {
  MultiHistogram out(binned.total_bins() * gradients.split_width);
  node_histograms_into(binned, gradients, rows, out, HistogramPath::Auto);
  return out;
}

void MultiTreeBuilder::node_histograms_into(const data::BinnedIndex& binned,
                                            const MultiGradients& gradients,
                                            std::span<const std::uint32_t> rows,
                                            std::span<HistogramBin> out, HistogramPath path) {
  const std::size_t n = gradients.split_width;
  const std::uint64_t total_bins = binned.total_bins();
  TARNVELDE_ASSERT(out.size() == total_bins * n, "a node histogram holds total bins x outputs entries");
  TARNVELDE_ASSERT(binned.offset_rows() == binned.n_rows, "row offsets cover every row");
  // The kernels only add, so old contents must go first. Doing it before the early return leaves
  // an empty row list with an all-zero histogram.
  std::fill(out.begin(), out.end(), HistogramBin{});
  check_rows(rows, binned.n_rows, gradients.split_pairs.size(), n);
  // A zero n must not get past this point, since the slice sizes below are divided by it.
  if (n == 0 || rows.empty()) return;
  const GradientPair* pairs = gradients.split_pairs.data();
  const bool avx2 = simd::cpu_has_avx2_fma();

  // An explicitly requested path skips these tests, which is why the feature-major copy is
  // asserted again further down.
  if (path == HistogramPath::Auto) {
    const bool parallel = binned.columns.has_value() &&
                          large_enough(rows.size(), binned.n_features) &&
                          pool::current_num_threads() > 1;
    path = parallel ? HistogramPath::FeatureParallel : HistogramPath::Serial;
  }

  if (path == HistogramPath::Serial) {
    if (avx2) {
      kernels::fill_serial_avx2(binned.global_bins(), binned.row_extents(), total_bins, rows, pairs, n,
                                out.data());
      return;
    }
    binned.global_bins().visit([&](const auto* bins, std::size_t) {
      kernels::with_width(n, [&]<std::size_t N>() {
        kernels::fill_serial<N>(bins, binned.row_extents(), total_bins, rows, pairs, n,
                                out.data());
      });
    });
    return;
  }

  TARNVELDE_ASSERT(binned.columns.has_value(), "the feature-parallel fill needs the feature-major copy");
  const auto views = hist::feature_bin_ranges(binned, out, n);
  const data::FeatureColumns& cols = *binned.columns;
  // Each slice's first bin in the cells' terms.
  std::vector<kernels::FeatureSlice> slices(views.size());
  // A view counts entries, n per bin, whereas the kernel checks bins: 12 entries at n = 3 make 4
  // bins.
  for (std::size_t f = 0; f < views.size(); ++f)
    slices[f] = kernels::FeatureSlice{cols.cell_first(views[f].first_bin), views[f].bins.size() / n,
                                      views[f].bins.data()};
  // The kernel reads cell feature * n_rows + row unchecked and relies on this size.
  TARNVELDE_ASSERT(cols.size() == binned.n_features * binned.n_rows,
                   "the feature-major copy holds features x rows cells");
  const bool skip_marker = cols.kind == data::ColumnsKind::WithMissing;
  const std::size_t per = features_per_fill_task(binned.n_features, pool::current_num_threads());
  // Rounded up so the last task takes the remainder: 10 features at 4 per task make 3 tasks, the
  // last with 2.
  const std::size_t n_tasks = (slices.size() + per - 1) / per;
  pool::for_each_index(0, n_tasks, [&](std::size_t t) {
    const std::size_t first = t * per;
    const std::size_t count = std::min(per, slices.size() - first);
    const auto group = std::span<const kernels::FeatureSlice>(slices).subspan(first, count);
    if (avx2) {
      kernels::fill_group_avx2(cols, binned.n_rows, first, group, skip_marker, rows, pairs, n);
      return;
    }
    cols.visit([&](const auto* col, std::size_t) {
      using Bin = std::remove_cvref_t<decltype(*col)>;
      kernels::with_width(n, [&]<std::size_t N>() {
        kernels::fill_group<N>(col, binned.n_rows, first, group, skip_marker,
                               static_cast<Bin>(cols.marker()), rows, pairs, n);
      });
    });
  });
}

}  // namespace tarnvelde::tree::builder::multi
