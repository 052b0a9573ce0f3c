#include "tree/hist/mod.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "tree/hist/column_walk.hpp"
#include "tree/hist/subtract_avx2.hpp"
#include "tree/hist/walk.hpp"
#include "util/brief_lock.hpp"
#include "util/once_value.hpp"
#include "util/process_object.hpp"

namespace tarnvelde::tree::hist {

namespace {

// Entries per block of the run check: a block is compared as a whole (no
// branch per entry), and the check stops at the first block that breaks the
// run.
constexpr std::size_t kRunBlock = 256;

// Whether rows[i] == s + i for every i in [lo, hi).
bool run_from(const std::uint32_t* rows, std::size_t lo, std::size_t hi, std::uint32_t s) noexcept {
  std::size_t i = lo;
  for (; i + kRunBlock <= hi; i += kRunBlock) {
    std::uint32_t diff = 0;
    const std::uint32_t first = s + static_cast<std::uint32_t>(i);
    for (std::size_t k = 0; k < kRunBlock; ++k)
      diff |= rows[i + k] ^ (first + static_cast<std::uint32_t>(k));
    if (diff != 0) return false;
  }
  for (; i < hi; ++i)
    if (rows[i] != s + static_cast<std::uint32_t>(i)) return false;
  return true;
}

bool has_full_copy(const data::BinnedIndex& b) noexcept {
  return b.columns.has_value() && b.columns->kind == data::ColumnsKind::Full;
}

// choose_build_way with the run check done.
BuildWay build_way_of(const data::BinnedIndex& binned, std::size_t n, bool run,
                      std::size_t threads) {
  if (n < kParallelRows) return BuildWay::Serial;
  if (!has_full_copy(binned)) return BuildWay::RowChunked;
  if (run) return threads < 2 ? BuildWay::Serial : BuildWay::FeatureParallel;
  if (binned.n_rows > kFeatureParallelMaxRows) return BuildWay::RowChunked;
  return threads < 2 ? BuildWay::Serial : BuildWay::FeatureParallel;
}

RowSelection selection_of(std::span<const std::uint32_t> rows, bool run) noexcept {
  return run ? RowSelection::range(rows[0], static_cast<std::uint32_t>(rows[0] + rows.size()))
             : RowSelection::of_list(rows);
}

}  // namespace

bool is_one_run(std::span<const std::uint32_t> rows) {
  const std::size_t n = rows.size();
  if (n <= 1) return true;
  const std::uint32_t s = rows[0];
  // The last entry rules out most lists at once: a run of n ends at s + n - 1.
  if (std::uint64_t{rows[n - 1]} != std::uint64_t{s} + (n - 1)) return false;
  if (n < kParallelRunCheckRows || pool::current_num_threads() < 2)
    return run_from(rows.data(), 1, n, s);
  // A long list (a tree's first, all of a round's rows) is read on the
  // pool: one thread alone streams it at a fraction of the memory's rate.
  std::atomic<bool> broken{false};
  pool::for_each_chunk(0, n, kRunCheckChunkRows, [&](std::size_t lo, std::size_t hi) {
    if (broken.load(std::memory_order_relaxed)) return;
    if (!run_from(rows.data(), lo, hi, s)) broken.store(true, std::memory_order_relaxed);
  });
  return !broken.load(std::memory_order_relaxed);
}

BuildWay choose_build_way(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                          std::size_t threads) {
  // The run check only matters from kParallelRows rows.
  const bool run = rows.size() >= kParallelRows && has_full_copy(binned) && is_one_run(rows);
  return build_way_of(binned, rows.size(), run, threads);
}

void CpuHistogramBackend::build_histogram(const data::BinnedIndex& binned,
                                          std::span<const std::uint32_t> rows,
                                          std::span<const GradientPair> gradients,
                                          std::span<HistogramBin> out) const {
  build_histogram_ordered(binned, rows, gradients, {}, out);
}

void CpuHistogramBackend::build_histogram_ordered(const data::BinnedIndex& binned,
                                                  std::span<const std::uint32_t> rows,
                                                  std::span<const GradientPair> gradients,
                                                  std::span<const GradientPair> ordered,
                                                  std::span<HistogramBin> out) const {
  if (!ordered.empty() && ordered.size() != rows.size())
    error::internal_failure(text::cat("a histogram of ", rows.size(), " rows is given ",
                                      ordered.size(), " ordered pairs"));
  const std::size_t threads = pool::current_num_threads();
  const bool missing_copy = has_missing_copy(binned);
  // One check of the list serves every choice below.
  const bool run = !rows.empty() && (missing_copy || (rows.size() >= kParallelRows &&
                                                      has_full_copy(binned))) &&
                   is_one_run(rows);
  const BuildWay way = build_way_of(binned, rows.size(), run, threads);
  if (run && missing_copy) {
    // A run read from the copy with missing markers: the same sums as the
    // serial walk or the row-chunked build, without partial histograms.
    build_run_from_columns(binned, rows[0], rows.size(), gradients, out, threads);
    return;
  }
  if (way == BuildWay::RowChunked && list_from_columns_pays(binned, rows.size())) {
    build_list_from_columns(binned, rows, gradients, ordered, out, threads);
    return;
  }
  switch (way) {
    case BuildWay::Serial:
      detail::check_hist_len(out.size(), binned.total_bins());
      if (binned.local_cells && !rows.empty()) {
        // One chunk, group by group through a small buffer that stays in
        // cache from node to node: the sums of the walk into zeroed bins.
        detail::build_cells_chunked(binned, rows, gradients, ordered, out, rows.size(), 1);
        return;
      }
      zero_bins(out.data(), out.size());
      walk_histogram(binned, rows, gradients, out, ordered);
      return;
    case BuildWay::RowChunked:
      merge_partial_histograms(binned, rows, gradients, out, threads, ordered);
      return;
    case BuildWay::FeatureParallel:
      build_feature_parallel(binned, selection_of(rows, run), gradients, out, threads);
      return;
  }
}

namespace {

// The rows' pairs widened and added in list order from zero.
HistogramBin list_totals(std::span<const std::uint32_t> rows,
                         std::span<const GradientPair> gradients) {
  HistogramBin t;
  const std::size_t n = gradients.size();
  for (const std::uint32_t r : rows) {
    error::check_index(r, n);
    t.grad_sum += static_cast<double>(gradients[r].grad);
    t.hess_sum += static_cast<double>(gradients[r].hess);
  }
  return t;
}

}  // namespace

HistogramBin HistogramBackend::build_histogram_and_totals(const data::BinnedIndex& binned,
                                                          std::span<const std::uint32_t> rows,
                                                          std::span<const GradientPair> gradients,
                                                          std::span<HistogramBin> out) const {
  HistogramBin totals;
  auto sums = [&] { totals = list_totals(rows, gradients); };
  auto histogram = [&] { build_histogram(binned, rows, gradients, out); };
  if (rows.size() >= kParallelRows && pool::current_num_threads() >= 2) {
    pool::join(sums, histogram);
  } else {
    sums();
    histogram();
  }
  return totals;
}

HistogramBin CpuHistogramBackend::build_histogram_and_totals(
    const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
    std::span<const GradientPair> gradients, std::span<HistogramBin> out) const {
  const std::size_t threads = pool::current_num_threads();
  // A run on the copy with missing markers takes the base path; the
  // feature-parallel build needs the complete copy, which has none.
  const bool full_copy = has_full_copy(binned);
  const bool run = full_copy && rows.size() >= kParallelRows && is_one_run(rows);
  if (full_copy && build_way_of(binned, rows.size(), run, threads) == BuildWay::FeatureParallel) {
    HistogramBin totals;
    build_feature_parallel(binned, selection_of(rows, run), gradients, out, threads, &totals);
    return totals;
  }
  return HistogramBackend::build_histogram_and_totals(binned, rows, gradients, out);
}

namespace {
// The backend (it holds no state) is made when the library loads and never
// destroyed: pool workers may still build histograms while the process runs
// its exit handlers, and as a function-local static it would hold a guard at
// its first use, on which a child forked at that moment would wait for good.
CpuHistogramBackend* const g_backend = new CpuHistogramBackend;
}  // namespace

CpuHistogramBackend& CpuHistogramBackend::instance() { return *g_backend; }

std::size_t features_per_task(std::uint64_t n_features, std::size_t threads) {
  const std::uint64_t t = threads == 0 ? 1 : threads;
  const std::uint64_t per = (n_features + t - 1) / t;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(per, 1, kMaxGroupFeatures));
}

std::vector<std::size_t> feature_task_bounds(std::uint64_t n_features, std::size_t threads) {
  const std::uint64_t f = n_features;
  const std::uint64_t t = threads == 0 ? 1 : threads;
  std::uint64_t tasks = f;
  if (f > t) {
    // Features per worker, then passes of at most kMaxPassFeatures each.
    const std::uint64_t per_worker = (f + t - 1) / t;
    tasks = t * ((per_worker + kMaxPassFeatures - 1) / kMaxPassFeatures);
    tasks = std::min(tasks, f);
  }
  std::vector<std::size_t> bounds;
  bounds.reserve(static_cast<std::size_t>(tasks) + 1);
  bounds.push_back(0);
  if (tasks == 0) return bounds;
  const std::uint64_t base = f / tasks;
  const std::uint64_t extra = f % tasks;
  std::uint64_t at = 0;
  for (std::uint64_t k = 0; k < tasks; ++k) {
    at += base + (k < extra ? 1 : 0);
    bounds.push_back(static_cast<std::size_t>(at));
  }
  return bounds;
}

namespace {

// A chain of steps done in order, each by whichever worker holds the chain
// then: the next step, and whether a worker holds it. A task of the blocked
// feature-parallel build (its steps are row blocks), or a block of bins of
// the row-chunked build (its steps are chunks).
struct BlockChain {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> busy{false};
};

// Takes a chain that no worker holds whose next step is below `steps` and
// ready (`ready(next)`), the one furthest behind (the first from `start` on
// a tie), and marks it held; its holder then moves `next` on and clears
// `busy`. Returns chains.size() when every chain is done, held or waiting
// for a step that is not ready. The flags are read and written sequentially
// consistent: of a holder that clears `busy` and then looks for ready steps,
// and a worker that makes a step ready and then looks for free chains, one
// always sees the other's work.
template <class Ready>
std::size_t take_chain(std::span<BlockChain> chains, std::size_t steps, std::size_t start, Ready&& ready) {
  const std::size_t m = chains.size();
  for (;;) {
    std::size_t best = m;
    std::size_t best_next = steps;
    for (std::size_t k = 0; k < m; ++k) {
      std::size_t t = start + k;
      if (t >= m) t -= m;
      if (chains[t].busy.load()) continue;
      const std::size_t next = chains[t].next.load(std::memory_order_relaxed);
      if (next < best_next && ready(next)) {
        best = t;
        best_next = next;
      }
    }
    // Nothing can be taken: the workers holding chains or making steps
    // ready go on with them.
    if (best == m) return m;
    bool expected = false;
    if (chains[best].busy.compare_exchange_strong(expected, true)) {
      // Taken: its state and its next step are those its last holder left.
      const std::size_t next = chains[best].next.load(std::memory_order_relaxed);
      if (next < steps && ready(next)) return best;
      chains[best].busy.store(false);
    }
  }
}

}  // namespace

void build_feature_parallel(const data::BinnedIndex& binned, RowSelection rows,
                            std::span<const GradientPair> gradients, std::span<HistogramBin> out,
                            std::size_t threads, HistogramBin* totals, std::size_t block_rows) {
  TARNVELDE_ASSERT(has_full_copy(binned), "the feature-parallel build needs the complete copy");
  detail::check_hist_len(out.size(), binned.total_bins());
  const auto views = feature_bin_ranges(binned, out, 1);
  const data::FeatureColumns& cols = *binned.columns;
  if (views.empty()) {
    // No feature: only the sums.
    if (totals != nullptr) {
      *totals = HistogramBin{};
      const auto add = [&](std::uint32_t r) {
        error::check_index(r, gradients.size());
        totals->grad_sum += static_cast<double>(gradients[r].grad);
        totals->hess_sum += static_cast<double>(gradients[r].hess);
      };
      if (rows.is_range) {
        for (std::uint32_t r = rows.start; r < rows.end; ++r) add(r);
      } else {
        for (const std::uint32_t r : rows.list) add(r);
      }
    }
    return;
  }
  // A reversed range goes to the walk whole, which reports it.
  const bool reversed = rows.is_range && rows.end < rows.start;
  const std::size_t n =
      rows.is_range ? (reversed ? 0 : std::size_t{rows.end - rows.start}) : rows.list.size();
  const bool blocked = !reversed && threads >= kFeatureParallelBlockThreads && views.size() >= 2 &&
                       block_rows != 0 && n > block_rows;
  // Blocked, two tasks per worker: a slowed worker, or a task of one feature
  // more than another, then holds up each block less.
  const std::vector<std::size_t> bounds =
      feature_task_bounds(views.size(), blocked ? 2 * threads : threads);
  const std::size_t n_tasks = bounds.size() - 1;
  // Every task over `sel`, added after what the bins and totals hold when
  // `extend`.
  auto walk_tasks = [&](RowSelection sel, bool extend) {
    pool::for_each_index(0, n_tasks, [&](std::size_t t) {
      const std::size_t first = bounds[t];
      const std::size_t count = bounds[t + 1] - first;
      walk_feature_group(std::span<const FeatureBinRange>(views).subspan(first, count), first,
                         cols, binned.n_rows, sel, gradients, t + 1 == n_tasks ? totals : nullptr,
                         extend);
    });
  };
  if (!blocked) {
    walk_tasks(rows, false);
    return;
  }
  // A task's blocks are walked in order, each after the one before it, but
  // the tasks do not wait for one another: one loop per worker takes any
  // task whose next block no one is walking, the one furthest behind first
  // (so that the tasks stay on nearby blocks), walks that block and hands
  // the task back. A worker slowed on one block then holds up only its own
  // task, which the others take over once that block is done.
  const std::size_t n_blocks = (n - 1) / block_rows + 1;
  std::vector<BlockChain> chains(n_tasks);
  auto block_of = [&](std::size_t b) {
    const std::size_t lo = b * block_rows;
    const std::size_t hi = std::min(n, lo + block_rows);
    return rows.is_range ? RowSelection::range(static_cast<std::uint32_t>(rows.start + lo),
                                               static_cast<std::uint32_t>(rows.start + hi))
                         : RowSelection::of_list(rows.list.subspan(lo, hi - lo));
  };
  const std::size_t lanes = std::min(threads, n_tasks);
  pool::for_each_index(0, lanes, [&](std::size_t lane) {
    for (;;) {
      const std::size_t t = take_chain(chains, n_blocks, lane * n_tasks / lanes, [](std::size_t) { return true; });
      if (t == n_tasks) return;
      const std::size_t b = chains[t].next.load(std::memory_order_relaxed);
      const std::size_t first = bounds[t];
      const std::size_t count = bounds[t + 1] - first;
      walk_feature_group(std::span<const FeatureBinRange>(views).subspan(first, count), first, cols,
                         binned.n_rows, block_of(b), gradients, t + 1 == n_tasks ? totals : nullptr,
                         b != 0);
      chains[t].next.store(b + 1, std::memory_order_relaxed);
      chains[t].busy.store(false, std::memory_order_release);
    }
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

namespace {

// Partial buffers of the row-chunked build, kept between calls so that a
// build does not allocate (and fault in) fresh ones every time. Shared by
// every thread; at most kKeptPartialBytes are kept.
class PartialStore {
 public:
  using Buffer = std::unique_ptr<HistogramBin[]>;

  // A buffer of `n` bins with unspecified contents.
  Buffer take(std::size_t n) {
    {
      const std::lock_guard<util::BriefLock> lock(mutex_);
      for (std::size_t i = free_.size(); i-- > 0;) {
        if (free_[i].second != n) continue;
        Buffer b = std::move(free_[i].first);
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
        kept_ -= n;
        return b;
      }
    }
    return std::make_unique_for_overwrite<HistogramBin[]>(n);
  }

  void give(Buffer b, std::size_t n) {
    if (!b) return;
    const std::lock_guard<util::BriefLock> lock(mutex_);
    if ((kept_ + n) * sizeof(HistogramBin) > kKeptPartialBytes) {
      // Make room by dropping buffers of another size first.
      for (std::size_t i = free_.size(); i-- > 0 && (kept_ + n) * sizeof(HistogramBin) > kKeptPartialBytes;) {
        if (free_[i].second == n) continue;
        kept_ -= free_[i].second;
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if ((kept_ + n) * sizeof(HistogramBin) > kKeptPartialBytes) return;
    }
    kept_ += n;
    free_.emplace_back(std::move(b), n);
  }

 private:
  util::BriefLock mutex_;
  std::vector<std::pair<Buffer, std::size_t>> free_;
  std::size_t kept_ = 0;  // bins
};

// Never destroyed; a forked child keeps its own (see ProcessObject).
constinit util::ProcessObject<PartialStore> g_partial_store;

PartialStore& partial_store() { return g_partial_store.get(); }

}  // namespace

void forget_partial_buffers_in_forked_child() noexcept { g_partial_store.forget_in_forked_child(); }

std::size_t chunks_per_batch(std::size_t chunks, std::size_t partials, std::size_t n_bins) {
  const std::size_t bytes = std::max<std::size_t>(n_bins, 1) * sizeof(HistogramBin);
  const std::size_t fit = std::min(kBatchPartialBytes / bytes, kBatchPartialsPerWorker * partials);
  return std::max(partials, std::min(chunks, fit));
}

std::size_t merge_block_bins(std::size_t n_bins, std::size_t threads) {
  const std::size_t t = std::max<std::size_t>(threads, 1);
  const std::size_t per = (n_bins + 4 * t - 1) / (4 * t);
  return std::clamp(per, kMinMergeBlock, kMergeBlock);
}

void merge_partial_histograms(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                              std::span<const GradientPair> gradients, std::span<HistogramBin> out,
                              std::size_t threads, std::span<const GradientPair> ordered) {
  merge_partial_histograms_batched(binned, rows, gradients, out, threads, 0, ordered);
}

void merge_partial_histograms_batched(const data::BinnedIndex& binned,
                                      std::span<const std::uint32_t> rows,
                                      std::span<const GradientPair> gradients,
                                      std::span<HistogramBin> out, std::size_t threads,
                                      std::size_t batch_chunks,
                                      std::span<const GradientPair> ordered) {
  detail::check_hist_len(out.size(), binned.total_bins());
  TARNVELDE_ASSERT(ordered.empty() || ordered.size() == rows.size(),
                   "one ordered pair per row of the histogram");
  const std::size_t n = rows.size();
  const std::size_t n_bins = out.size();
  const ChunkPlan plan = plan_row_chunks(n, threads);
  const std::size_t c = plan.chunk_rows;
  // Chunk i holds rows [i c, (i + 1) c); every bin's sum is chunk 0's sum,
  // then each later chunk's sum added in chunk order. How many chunks are
  // held in partials at once, and which worker walks or adds which, does
  // not change the sums.
  const std::size_t total_chunks = (n + c - 1) / c;
  if (total_chunks == 0) {
    zero_bins(out.data(), out.size());
    return;
  }
  if (binned.local_cells) {
    // Group by group over every chunk: the same sums without partials.
    detail::build_cells_chunked(binned, rows, gradients, ordered, out, c, threads);
    return;
  }
  // Chunk j's sums: in `out` for chunk 0, else in partial (j - 1) % held.
  auto walk_chunk = [&](std::size_t j, HistogramBin* h) {
    zero_bins(h, n_bins);
    const std::size_t b = j * c;
    const std::size_t e = std::min(n, b + c);
    walk_histogram(binned, rows.subspan(b, e - b), gradients, std::span(h, n_bins),
                   ordered.empty() ? ordered : ordered.subspan(b, e - b));
  };
  if (total_chunks == 1) {
    walk_chunk(0, out.data());
    return;
  }
  const std::size_t held = std::min(
      batch_chunks != 0 ? batch_chunks : chunks_per_batch(total_chunks, plan.partials, n_bins),
      total_chunks - 1);
  const std::size_t block = merge_block_bins(n_bins, threads);
  const std::size_t n_blocks = (n_bins + block - 1) / block;
  PartialStore& store = partial_store();
  std::vector<PartialStore::Buffer> partials(held);
  for (auto& p : partials) p = store.take(n_bins);
  struct GiveBack {
    PartialStore& store;
    std::vector<PartialStore::Buffer>& partials;
    std::size_t n_bins;
    ~GiveBack() {
      for (auto& p : partials) store.give(std::move(p), n_bins);
    }
  } give_back{store, partials, n_bins};
  auto sums_of = [&](std::size_t j) { return j == 0 ? out.data() : partials[(j - 1) % held].get(); };

  // No worker waits for another between the walks and the additions: one
  // loop per worker takes whatever can be done next. Each block of `out`'s
  // bins is a chain that takes the chunks' sums in chunk order, each once
  // its chunk is walked (chunk 0's are already there); a worker takes a
  // block no one holds whose next chunk is walked, the one furthest behind,
  // and adds every walked chunk from there on. Otherwise it walks the next
  // chunk, once its partial's earlier chunk is in every block. When neither
  // can be done the loop returns: the workers holding blocks or walks do
  // the rest, as each looks again after every step. (A chain is handed back
  // and a chunk marked walked with sequentially consistent stores, each
  // followed by a look at the other, so that one of the two workers always
  // sees the other's work.) If a walk fails, its chunk is never added and
  // the loops return once they run out of work.
  std::vector<BlockChain> chains(n_blocks);
  const auto walked = std::make_unique<std::atomic<bool>[]>(total_chunks);
  std::atomic<std::size_t> next_walk{0};
  std::atomic<bool> failed{false};
  // Whether chunk j's sums are in every block.
  auto added_everywhere = [&](std::size_t j) {
    for (const BlockChain& chain : chains)
      if (chain.next.load(std::memory_order_acquire) <= j) return false;
    return true;
  };
  auto add_walked = [&](std::size_t blk) {
    const std::size_t b = blk * block;
    const std::size_t e = std::min(n_bins, b + block);
    std::size_t j = chains[blk].next.load(std::memory_order_relaxed);
    for (; j < total_chunks && walked[j].load(); ++j) {
      if (j != 0) {
        const HistogramBin* p = sums_of(j);
        for (std::size_t k = b; k < e; ++k) detail::add_into(out[k], p[k]);
      }
      chains[blk].next.store(j + 1, std::memory_order_release);
    }
    chains[blk].busy.store(false);
  };
  auto take_walk = [&] {
    std::size_t j = next_walk.load(std::memory_order_relaxed);
    while (j < total_chunks) {
      if (j > held && !added_everywhere(j - held)) return total_chunks;
      if (next_walk.compare_exchange_weak(j, j + 1, std::memory_order_relaxed)) return j;
    }
    return total_chunks;
  };
  const std::size_t lanes = std::min(std::max<std::size_t>(threads, 1), total_chunks);
  pool::for_each_index(0, lanes, [&](std::size_t lane) {
    const std::size_t start = lane * n_blocks / lanes;
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t blk =
          take_chain(chains, total_chunks, start, [&](std::size_t j) { return walked[j].load(); });
      if (blk != n_blocks) {
        add_walked(blk);
        continue;
      }
      const std::size_t j = take_walk();
      if (j == total_chunks) return;
      try {
        walk_chunk(j, sums_of(j));
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
        throw;
      }
      walked[j].store(true);
    }
  });
}

#if defined(__x86_64__)
namespace {
bool cpu_supports_avx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
}  // namespace
#endif

void subtract_histogram(std::span<HistogramBin> parent, std::span<const HistogramBin> child) {
  TARNVELDE_ASSERT(parent.size() == child.size(), "sibling histograms differ in length");
#if defined(__x86_64__)
  if (util::once_value<cpu_supports_avx2>()) {
    detail::subtract_bins_avx2(parent.data(), child.data(), parent.size());
    return;
  }
#endif
  for (std::size_t k = 0; k < parent.size(); ++k) {
    parent[k].grad_sum -= child[k].grad_sum;
    parent[k].hess_sum -= child[k].hess_sum;
  }
}

}  // namespace tarnvelde::tree::hist
