#pragma once
// Gradient histograms of tree nodes and the CPU histogram backend.
//
// A node histogram holds, for every global bin id of the index's cuts, the
// f64 sums of the gradients and hessians of the node's rows that fall in
// that bin. `CpuHistogramBackend::build_histogram` fills one by a serial
// walk (small nodes), a feature-parallel walk over the feature-major copy,
// or a row-chunked build into private partials summed in a fixed order; for
// a given pool size every bin's sum is formed in the same order, so builds
// are bit-identical.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "data/ghist.hpp"
#include "error/internal.hpp"
#include "objective/gradient.hpp"
#include "text/cat.hpp"

namespace tarnvelde::tree::hist {

using objective::GradientPair;

struct HistogramBin {
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  friend bool operator==(const HistogramBin&, const HistogramBin&) = default;
};
static_assert(sizeof(HistogramBin) == 16);

using Histogram = std::vector<HistogramBin>;

// Sets every bin to (0, 0): all bits zero, written as one memset rather than
// a store per bin.
inline void zero_bins(HistogramBin* bins, std::size_t n) noexcept {
  static_assert(std::is_trivially_copyable_v<HistogramBin>);
  if (n != 0) std::memset(static_cast<void*>(bins), 0, n * sizeof(HistogramBin));
}

// Nodes with fewer rows are walked serially.
inline constexpr std::size_t kParallelRows = 8192;
// Scattered rows of a larger training set are built row-chunked.
inline constexpr std::uint64_t kFeatureParallelMaxRows = 262'144;
// Rows per chunk of the row-chunked build: at least this many.
inline constexpr std::size_t kChunkRows = 4096;
// Bins per merge block: at most this many, and at least kMinMergeBlock.
inline constexpr std::size_t kMergeBlock = 2048;
inline constexpr std::size_t kMinMergeBlock = 256;
// Partial histograms of one row-chunked batch: about this many bytes, at
// most kBatchPartialsPerWorker per worker, and at least one per worker.
inline constexpr std::size_t kBatchPartialBytes = std::size_t{32} << 20;
inline constexpr std::size_t kBatchPartialsPerWorker = 4;
// Spare partial buffers kept between builds: at most this many bytes.
inline constexpr std::size_t kKeptPartialBytes = std::size_t{64} << 20;
// Features per feature-parallel task of the quantized build: at most this
// many.
inline constexpr std::size_t kMaxGroupFeatures = 4;
// Features one pass of a feature-parallel task walks together: at most this
// many (their bins, 4 KiB each at 256 bins, stay in L1 together).
inline constexpr std::size_t kMaxPassFeatures = 8;

// One feature's part of a histogram of elements T.
template <class T>
struct FeatureBinRangeOf {
  std::uint64_t first_bin = 0;
  std::span<T> bins;
};
using FeatureBinRange = FeatureBinRangeOf<HistogramBin>;

// One view per feature, in feature order, of `stride` elements per bin.
template <class T>
std::vector<FeatureBinRangeOf<T>> feature_bin_ranges(const data::BinnedIndex& binned,
                                                     std::span<T> hist, std::size_t stride) {
  const auto& offsets = binned.cuts.feature_offsets;
  TARNVELDE_ASSERT(offsets.size() >= binned.n_features + 1, "feature offsets are too short");
  std::vector<FeatureBinRangeOf<T>> out;
  out.reserve(binned.n_features);
  std::uint64_t prev_end = 0;
  std::size_t used = 0;
  for (std::uint64_t f = 0; f < binned.n_features; ++f) {
    const std::uint64_t begin = offsets[f];
    const std::uint64_t end = offsets[f + 1];
    if (begin != prev_end)
      error::internal_failure(text::cat("assertion `left == right` failed: feature bin ranges "
                                        "must be contiguous and ordered\n  left: ",
                                        begin, "\n right: ", prev_end));
    TARNVELDE_ASSERT(end >= begin, "feature bin ranges must be contiguous and ordered");
    const std::size_t len = static_cast<std::size_t>(end - begin) * stride;
    if (len > hist.size() - used)
      error::internal_failure(text::cat("feature ", f, " needs ", len, " histogram elements but ",
                                        hist.size() - used, " are left"));
    out.push_back({begin, hist.subspan(used, len)});
    used += len;
    prev_end = end;
  }
  TARNVELDE_ASSERT(used == hist.size(), "feature bin ranges must cover the histogram");
  return out;
}

// The rows a feature-parallel walk visits.
struct RowSelection {
  bool is_range = false;
  std::uint32_t start = 0;  // Range: [start, end)
  std::uint32_t end = 0;
  std::span<const std::uint32_t> list;  // List, in the caller's order

  static RowSelection range(std::uint32_t s, std::uint32_t e) { return {true, s, e, {}}; }
  static RowSelection of_list(std::span<const std::uint32_t> l) { return {false, 0, 0, l}; }
};

// The histogram service of the tree builder.
class HistogramBackend {
 public:
  virtual ~HistogramBackend() = default;
  // Overwrites `out` (one bin per global bin id) with the sums of `rows`;
  // `gradients` is indexed by row id.
  virtual void build_histogram(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                               std::span<const GradientPair> gradients,
                               std::span<HistogramBin> out) const = 0;
  // The same, given also the rows' pairs in list order (ordered[i] is
  // gradients[rows[i]], one per row), which a backend may read instead of
  // gathering them; the sums are those of build_histogram.
  virtual void build_histogram_ordered(const data::BinnedIndex& binned,
                                       std::span<const std::uint32_t> rows,
                                       std::span<const GradientPair> gradients,
                                       std::span<const GradientPair> ordered,
                                       std::span<HistogramBin> out) const {
    (void)ordered;
    build_histogram(binned, rows, gradients, out);
  }
  // build_histogram, returning also the rows' pairs widened to f64 and
  // added in list order from zero (the node's gradient and hessian sums).
  // Here: the sums on the calling worker beside the build (one fork-join
  // from kParallelRows rows with two or more workers).
  virtual HistogramBin build_histogram_and_totals(const data::BinnedIndex& binned,
                                                  std::span<const std::uint32_t> rows,
                                                  std::span<const GradientPair> gradients,
                                                  std::span<HistogramBin> out) const;
  // Called with the round's gradients before a tree's first histogram.
  virtual void prepare_gradients(const data::BinnedIndex& binned,
                                 std::span<const GradientPair> gradients) = 0;
};

// How build_histogram fills a node.
enum class BuildWay : std::uint8_t { Serial, FeatureParallel, RowChunked };

// The way chosen for `rows` with `threads` workers.
BuildWay choose_build_way(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                          std::size_t threads);

// Lists of at least this many rows are checked for a run on the pool, in
// chunks of kRunCheckChunkRows.
inline constexpr std::size_t kParallelRunCheckRows = std::size_t{1} << 17;
inline constexpr std::size_t kRunCheckChunkRows = std::size_t{1} << 15;

// Whether rows[i] == rows[0] + i for every i (true for an empty list).
bool is_one_run(std::span<const std::uint32_t> rows);

class CpuHistogramBackend final : public HistogramBackend {
 public:
  void build_histogram(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                       std::span<const GradientPair> gradients,
                       std::span<HistogramBin> out) const override;
  void build_histogram_ordered(const data::BinnedIndex& binned,
                               std::span<const std::uint32_t> rows,
                               std::span<const GradientPair> gradients,
                               std::span<const GradientPair> ordered,
                               std::span<HistogramBin> out) const override;
  // A feature-parallel build forms the sums in its last task, the one of
  // the fewest features, as it reads the pairs.
  HistogramBin build_histogram_and_totals(const data::BinnedIndex& binned,
                                          std::span<const std::uint32_t> rows,
                                          std::span<const GradientPair> gradients,
                                          std::span<HistogramBin> out) const override;
  void prepare_gradients(const data::BinnedIndex&, std::span<const GradientPair>) override {}

  // The process-wide instance.
  static CpuHistogramBackend& instance();
};

// The chunking of the row-chunked build of n rows with `threads` workers.
struct ChunkPlan {
  std::size_t chunks = 0;          // k
  std::size_t chunk_rows = 0;      // c
  std::size_t partials = 0;        // P
  std::size_t pass_rows = 0;       // c * P
};
ChunkPlan plan_row_chunks(std::size_t n, std::size_t threads);

// Features per task of the quantized feature-parallel build.
std::size_t features_per_task(std::uint64_t n_features, std::size_t threads);

// The tasks of the float feature-parallel build: task t walks features
// [bounds[t], bounds[t + 1]). One task per worker when each then holds at
// most kMaxPassFeatures features, else the fewest multiple of `threads`
// tasks that do (one feature per task with fewer features than workers);
// the features spread as evenly as they go, the earlier tasks taking the
// extra ones.
std::vector<std::size_t> feature_task_bounds(std::uint64_t n_features, std::size_t threads);

// Chunks whose sums the row-chunked build holds at once, in as many partial
// buffers: as many as kBatchPartialBytes holds, at most
// kBatchPartialsPerWorker * `partials` (more would only keep buffers alive,
// not workers busy), at least `partials`, at most `chunks`.
std::size_t chunks_per_batch(std::size_t chunks, std::size_t partials, std::size_t n_bins);

// The fork hook's step for the spare partial buffers of the row-chunked
// build, in a forked child before it runs anything else: the child keeps
// its own, starting with none.
void forget_partial_buffers_in_forked_child() noexcept;

// Bins per merge block for `threads` workers: about four blocks per worker.
std::size_t merge_block_bins(std::size_t n_bins, std::size_t threads);

// The row-chunked build (n >= 8192): the rows in chunks of
// plan_row_chunks(n, threads).chunk_rows, each chunk's sums formed on their
// own, then added into `out` in chunk order. Each block of
// merge_block_bins bins takes the next chunk's sums as soon as that chunk is
// walked and the chunk before it added, while the workers walk the later
// chunks: no worker waits for the others between the walks and the
// additions. An index of two-byte row cells forms the sums feature group by
// feature group (detail::build_cells_chunked), without partials of the whole
// histogram.
void merge_partial_histograms(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                              std::span<const GradientPair> gradients, std::span<HistogramBin> out,
                              std::size_t threads, std::span<const GradientPair> ordered = {});

// The same with `batch_chunks` chunks held at once (0: chunks_per_batch);
// the sums do not depend on it.
void merge_partial_histograms_batched(const data::BinnedIndex& binned,
                                      std::span<const std::uint32_t> rows,
                                      std::span<const GradientPair> gradients,
                                      std::span<HistogramBin> out, std::size_t threads,
                                      std::size_t batch_chunks,
                                      std::span<const GradientPair> ordered = {});

// The feature-parallel build: one task per group of feature_task_bounds,
// each zeroing and filling its own features' bins. With `totals`, the last
// task (which holds the fewest features, so that the sums do not lengthen
// the longest task) also forms the rows' sums there (as
// build_histogram_and_totals).
//
// With kFeatureParallelBlockThreads or more workers, a selection of more
// than `block_rows` rows is walked in blocks of that many positions, with
// the tasks of feature_task_bounds for twice the workers. A task's blocks
// are walked in order, one at a time, by whichever worker takes the task
// next; a worker takes the task furthest behind, so the tasks stay on
// nearby blocks and read each block's gradient pairs while one of them has
// just brought them into the shared cache, rather than each streaming all
// of them from memory on its own. No task waits for another's block: a
// slowed worker holds up only its own task, and only for one block. Every
// bin still receives its rows in selection order from zero, so neither the
// blocks nor the order the workers take them in change any sum.
inline constexpr std::size_t kFeatureParallelBlockRows = 65'536;
inline constexpr std::size_t kFeatureParallelBlockThreads = 4;
void build_feature_parallel(const data::BinnedIndex& binned, RowSelection rows,
                            std::span<const GradientPair> gradients, std::span<HistogramBin> out,
                            std::size_t threads, HistogramBin* totals = nullptr,
                            std::size_t block_rows = kFeatureParallelBlockRows);

// parent[k] -= child[k] for every bin: the sibling of `child` in the
// parent's storage.
void subtract_histogram(std::span<HistogramBin> parent, std::span<const HistogramBin> child);

}  // namespace tarnvelde::tree::hist
