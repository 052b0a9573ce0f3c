#include "tree/hist/mod.hpp"

#include <algorithm>
#include <memory>

#include "pool/pool.hpp"
#include "tree/hist/walk.hpp"

namespace tarnvelde::tree::hist {

bool is_one_run(std::span<const std::uint32_t> rows) noexcept {
  if (rows.empty()) return true;
  const std::uint32_t s = rows[0];
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i] != s + i) return false;
  return true;
}

namespace {

bool has_full_copy(const data::BinnedIndex& b) noexcept {
  return b.columns.has_value() && b.columns->kind == data::ColumnsKind::Full;
}

}  // namespace

BuildWay choose_build_way(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                          std::size_t threads) {
  if (rows.size() < kParallelRows) return BuildWay::Serial;
  if (!has_full_copy(binned)) return BuildWay::RowChunked;
  if (is_one_run(rows)) return threads < 2 ? BuildWay::Serial : BuildWay::FeatureParallel;
  if (binned.n_rows > kFeatureParallelMaxRows) return BuildWay::RowChunked;
  return threads < 2 ? BuildWay::Serial : BuildWay::FeatureParallel;
}

void CpuHistogramBackend::build_histogram(const data::BinnedIndex& binned,
                                          std::span<const std::uint32_t> rows,
                                          std::span<const GradientPair> gradients,
                                          std::span<HistogramBin> out) const {
  const std::size_t threads = pool::current_num_threads();
  switch (choose_build_way(binned, rows, threads)) {
    case BuildWay::Serial:
      detail::check_hist_len(out.size(), binned.total_bins());
      std::fill(out.begin(), out.end(), HistogramBin{});
      walk_histogram(binned, rows, gradients, out);
      return;
    case BuildWay::RowChunked:
      merge_partial_histograms(binned, rows, gradients, out, threads);
      return;
    case BuildWay::FeatureParallel: {
      const RowSelection sel =
          is_one_run(rows)
              ? RowSelection::range(rows[0], static_cast<std::uint32_t>(rows[0] + rows.size()))
              : RowSelection::of_list(rows);
      build_feature_parallel(binned, sel, gradients, out, threads);
      return;
    }
  }
}

CpuHistogramBackend& CpuHistogramBackend::instance() {
  static CpuHistogramBackend backend;
  return backend;
}

std::size_t features_per_task(std::uint64_t n_features, std::size_t threads) {
  const std::uint64_t t = threads == 0 ? 1 : threads;
  const std::uint64_t per = (n_features + t - 1) / t;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(per, 1, kMaxGroupFeatures));
}

void build_feature_parallel(const data::BinnedIndex& binned, RowSelection rows,
                            std::span<const GradientPair> gradients, std::span<HistogramBin> out,
                            std::size_t threads) {
  TARNVELDE_ASSERT(has_full_copy(binned), "the feature-parallel build needs the complete copy");
  detail::check_hist_len(out.size(), binned.total_bins());
  const auto views = feature_bin_ranges(binned, out, 1);
  const std::size_t per = features_per_task(binned.n_features, threads);
  const std::size_t n_tasks = (views.size() + per - 1) / per;
  const data::FeatureColumns& cols = *binned.columns;
  pool::for_each_index(0, n_tasks, [&](std::size_t t) {
    const std::size_t first = t * per;
    const std::size_t count = std::min(per, views.size() - first);
    walk_feature_group(std::span<const FeatureBinRange>(views).subspan(first, count), first, cols,
                       binned.n_rows, rows, gradients);
  });
}

ChunkPlan plan_row_chunks(std::size_t n, std::size_t threads) {
  ChunkPlan p;
  p.chunks = std::max<std::size_t>(n / kChunkRows, 1);
  p.chunk_rows = (n + p.chunks - 1) / p.chunks;
  if (p.chunk_rows == 0) p.chunk_rows = 1;
  p.partials = threads == 0 ? 1 : std::min(threads, p.chunks);
  p.pass_rows = p.chunk_rows * p.partials;
  return p;
}

void merge_partial_histograms(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                              std::span<const GradientPair> gradients, std::span<HistogramBin> out,
                              std::size_t threads) {
  detail::check_hist_len(out.size(), binned.total_bins());
  const std::size_t n = rows.size();
  const std::size_t n_bins = out.size();
  const ChunkPlan plan = plan_row_chunks(n, threads);
  const std::size_t c = plan.chunk_rows;
  const std::size_t n_blocks = (n_bins + kMergeBlock - 1) / kMergeBlock;
  std::vector<std::unique_ptr<HistogramBin[]>> partials;
  bool first_pass = true;
  for (std::size_t lo = 0; lo < n || first_pass; lo += plan.pass_rows) {
    const std::size_t hi = std::min(n, lo + plan.pass_rows);
    const std::size_t m = (hi - lo + c - 1) / c;
    if (first_pass) {
      partials.resize(m);
      for (auto& p : partials) p.reset(new HistogramBin[n_bins]);
    }
    pool::for_each_index(0, m, [&](std::size_t j) {
      HistogramBin* h = partials[j].get();
      std::fill(h, h + n_bins, HistogramBin{});
      const std::size_t b = lo + j * c;
      const std::size_t e = std::min(hi, b + c);
      walk_histogram(binned, rows.subspan(b, e - b), gradients, std::span(h, n_bins));
    });
    pool::for_each_index(0, n_blocks, [&](std::size_t blk) {
      const std::size_t b = blk * kMergeBlock;
      const std::size_t e = std::min(n_bins, b + kMergeBlock);
      std::size_t j = 0;
      if (first_pass) {
        if (m == 0) {
          std::fill(out.begin() + b, out.begin() + e, HistogramBin{});
          return;
        }
        std::copy(partials[0].get() + b, partials[0].get() + e, out.begin() + b);
        j = 1;
      }
      for (; j < m; ++j) {
        const HistogramBin* p = partials[j].get();
        for (std::size_t k = b; k < e; ++k) detail::add_into(out[k], p[k]);
      }
    });
    first_pass = false;
    if (hi >= n) break;
  }
}

void subtract_histogram(std::span<HistogramBin> parent, std::span<const HistogramBin> child) {
  TARNVELDE_ASSERT(parent.size() == child.size(), "sibling histograms differ in length");
  for (std::size_t k = 0; k < parent.size(); ++k) {
    parent[k].grad_sum -= child[k].grad_sum;
    parent[k].hess_sum -= child[k].hess_sum;
  }
}

}  // namespace tarnvelde::tree::hist
