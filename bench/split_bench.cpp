// Split step benchmark: the node split search (find_best_splits) over a root
// histogram of 28 x 256 and of 500 x 256 bins (complete, and with a tenth of
// the cells missing), float and quantized, and the
// row partition (partition_rows) of 1,000,000 rows by a random bin-threshold
// split, on a dense matrix and on one with missing values; each at 1 worker
// and at all workers. Every figure is compared with a streaming read timed in
// the same run at the same worker count: for the search, one pass summing
// every bin's G and H; for the partition, one pass reading rows[i] and the
// split column at rows[i].
//
//   bench_split [--quick] [--repeat R] [--threads 1,8] [--wide]
//
// --wide runs only the searches over the 500-feature histograms.
//
// Timings are medians. Result lines: keyword then key=value fields.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "pool/pool.hpp"
#include "pool/sized.hpp"
#include "rng/rng.hpp"
#include "tree/builder/constraints.hpp"
#include "tree/builder/partition.hpp"
#include "tree/builder/search.hpp"
#include "tree/builder/settings.hpp"
#include "tree/hist/mod.hpp"
#include "tree/hist/quantized.hpp"

namespace {

using namespace tarnvelde;
using namespace tarnvelde::tree;
using Clock = std::chrono::steady_clock;

template <class T>
inline void keep(T const& v) {
  asm volatile("" : : "r,m"(v) : "memory");
}

// Median of `reps` timings of f(), each the mean over `inner` calls, in
// seconds per call, after one untimed call (first touches of fresh memory
// and cold caches are not what the figure is about).
template <class F>
double median_seconds(int reps, int inner, F&& f) {
  std::vector<double> t;
  t.reserve(reps);
  f();
  for (int r = 0; r < reps; ++r) {
    const auto a = Clock::now();
    for (int i = 0; i < inner; ++i) f();
    const auto b = Clock::now();
    t.push_back(std::chrono::duration<double>(b - a).count() / inner);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Settings {
  int search_reps = 15;
  int search_inner = 20;
  int partition_reps = 31;
  std::size_t partition_rows = 1'000'000;
  std::size_t wide_rows = 20'000;  // rows behind the 500-feature histogram
  std::vector<std::size_t> threads;
  bool wide_only = false;  // --wide: only the 500-feature searches
};

data::BinnedIndex make_index(std::size_t rows, std::size_t cols, double missing,
                             std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<float> v(rows * cols);
  for (auto& x : v) {
    const float u = g.next_f32();
    x = missing > 0.0 && g.next_f64() < missing ? std::nanf("") : u;
  }
  auto m = data::DMatrix::from_vec(std::move(v), rows, cols);
  if (!m) {
    std::fprintf(stderr, "dataset: %s\n", m.error().to_string().c_str());
    std::exit(1);
  }
  auto cuts = data::QuantileCuts::build(*m, 256);
  if (!cuts) {
    std::fprintf(stderr, "cuts: %s\n", cuts.error().to_string().c_str());
    std::exit(1);
  }
  return data::BinnedIndex::build(*m, std::move(*cuts));
}

std::vector<objective::GradientPair> random_gradients(std::size_t n, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<objective::GradientPair> out(n);
  for (auto& p : out) p = {g.next_f32() * 2.0f - 1.0f, g.next_f32() + 0.01f};
  return out;
}

template <class F>
void in_pool(std::size_t threads, F&& f) {
  auto r = pool::run_with_nthread(threads, [&]() -> Result<int> {
    f();
    return 0;
  });
  if (!r) std::fprintf(stderr, "pool: %s\n", r.error().to_string().c_str());
}

// ---- search ----

// One pass summing every bin's G and H, split like the search's feature
// groups when the pool has more than one worker; partial sums in order.
double stream_histogram(std::span<const hist::HistogramBin> h) {
  const std::size_t n = h.size();
  auto sum = [&](std::size_t lo, std::size_t hi) {
    double g0 = 0, g1 = 0, h0 = 0, h1 = 0;
    std::size_t k = lo;
    for (; k + 2 <= hi; k += 2) {
      g0 += h[k].grad_sum;
      h0 += h[k].hess_sum;
      g1 += h[k + 1].grad_sum;
      h1 += h[k + 1].hess_sum;
    }
    for (; k < hi; ++k) {
      g0 += h[k].grad_sum;
      h0 += h[k].hess_sum;
    }
    return g0 + g1 + h0 + h1;
  };
  if (pool::current_num_threads() < 2 || n < builder::kPresearchParallelBins) return sum(0, n);
  const std::size_t chunk = builder::kPresearchGroupBins;
  std::vector<double> part((n + chunk - 1) / chunk);
  pool::for_each_chunk(0, n, chunk,
                       [&](std::size_t lo, std::size_t hi) { part[lo / chunk] = sum(lo, hi); });
  double t = 0;
  for (double p : part) t += p;
  return t;
}

void bench_search(const Settings& s, const char* shape, const data::BinnedIndex& b,
                  std::span<const objective::GradientPair> grads) {
  const config::TrainingParams params;
  builder::HistTreeBuilder tb;
  tb.constraints = builder::SplitConstraints::from_params(params);
  tb.backend = &hist::CpuHistogramBackend::instance();

  std::vector<std::uint32_t> rows(b.n_rows);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(i);
  std::vector<std::uint32_t> features(b.n_features);
  for (std::size_t f = 0; f < features.size(); ++f) features[f] = static_cast<std::uint32_t>(f);

  hist::Histogram float_hist(b.total_bins());
  tb.backend->build_histogram(b, rows, grads, float_hist);
  const auto q = hist::QuantizedGradients::build(grads, 127, false, 1);
  hist::Histogram quant_hist;
  hist::QuantizedHistogram::dequantize(q.grad_scale, q.hess_scale,
                                       hist::QuantizedHistogram::build(q, b, rows), quant_hist);

  for (const auto& [kind, h] : {std::pair<const char*, const hist::Histogram*>{"float", &float_hist},
                                std::pair<const char*, const hist::Histogram*>{"quantized",
                                                                               &quant_hist}}) {
    // The root's sums: the rows' pairs added in row order (with missing
    // cells no feature's bins need hold them all).
    builder::NodeContext ctx;
    for (const auto& p : grads) {
      ctx.grad += static_cast<double>(p.grad);
      ctx.hess += static_cast<double>(p.hess);
    }
    ctx.rows = b.n_rows;
    const builder::SplitParams& sp = tb.constraints.split_params;
    ctx.weight = ctx.hess <= 0.0
                     ? 0.0
                     : -builder::soft_threshold(ctx.grad, sp.reg_alpha) / (ctx.hess + sp.reg_lambda);
    for (const std::size_t t : s.threads) {
      in_pool(t, [&] {
        builder::NodeSplit best;
        const double limit = median_seconds(s.search_reps, s.search_inner * 4,
                                            [&] { keep(stream_histogram(*h)); });
        const double secs = median_seconds(s.search_reps, s.search_inner, [&] {
          builder::find_best_splits(best, tb, b, *h, features, nullptr, ctx);
          keep(best.gain);
        });
        std::printf(
            "search shape=%s bins=%zu kind=%s threads=%zu us=%.2f limit_us=%.2f ratio=%.2f "
            "feature=%u gain=%.4g\n",
            shape, h->size(), kind, t, secs * 1e6, limit * 1e6, secs / limit, best.feature,
            best.gain);
      });
    }
  }
}

// ---- partition ----

// One pass reading rows[i] and column[rows[i]], in the partition's chunks
// when it would run chunked.
template <class Id>
std::uint64_t stream_rows_and_column(std::span<const std::uint32_t> rows, const Id* column) {
  auto sum = [&](std::size_t lo, std::size_t hi) {
    std::uint64_t a0 = 0, a1 = 0;
    std::size_t i = lo;
    for (; i + 2 <= hi; i += 2) {
      a0 += column[rows[i]];
      a1 += column[rows[i + 1]];
    }
    for (; i < hi; ++i) a0 += column[rows[i]];
    return a0 + a1;
  };
  const std::size_t n = rows.size();
  if (pool::current_num_threads() < 2 || n < builder::kPartitionParallelRows) return sum(0, n);
  const std::size_t chunk = builder::kPartitionChunkRows;
  std::vector<std::uint64_t> part((n + chunk - 1) / chunk);
  pool::for_each_chunk(0, n, chunk,
                       [&](std::size_t lo, std::size_t hi) { part[lo / chunk] = sum(lo, hi); });
  std::uint64_t t = 0;
  for (auto p : part) t += p;
  return t;
}

void bench_partition(const Settings& s, const char* matrix, const data::BinnedIndex& b,
                     std::uint64_t seed) {
  if (!b.columns) {
    std::printf("skip partition matrix=%s: no feature-major copy\n", matrix);
    return;
  }
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  const auto feature = static_cast<std::uint32_t>(g.below(b.n_features));
  const std::uint32_t first = b.cuts.feature_offsets[feature];
  const std::uint32_t n_bins = b.cuts.feature_offsets[feature + 1] - first;
  const std::uint64_t bin = first + (n_bins > 1 ? g.below(n_bins - 1) : 0);
  const builder::SplitRule rule = builder::SplitRule::of(builder::NumericRule::bin_threshold(bin));
  const std::uint8_t default_left = static_cast<std::uint8_t>(g.next_u64() & 1);

  std::vector<std::uint32_t> rows(b.n_rows);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(i);
  // A one-byte copy is also timed as the copy in global ids it stands for.
  std::optional<data::BinnedIndex> global;
  if (b.columns->local) {
    global = b;
    global->columns = data::global_columns(b);
  }

  for (const std::size_t t : s.threads) {
    in_pool(t, [&] {
      std::size_t n_left = 0;
      const double limit = median_seconds(s.partition_reps, 1, [&] {
        b.columns->visit([&](const auto* ids, std::size_t) {
          keep(stream_rows_and_column(rows, ids + std::size_t{feature} * b.n_rows));
        });
      });
      const double secs = median_seconds(s.partition_reps, 1, [&] {
        const builder::RowPartition p =
            builder::partition_rows(b, rows, rule, feature, default_left);
        n_left = p.left_rows.size();
        keep(p.right_rows.data());
      });
      std::printf(
          "partition matrix=%s copy=%s rows=%zu feature=%u left=%zu threads=%zu ms=%.3f "
          "limit_ms=%.3f ratio=%.2f\n",
          matrix, b.columns->kind == data::ColumnsKind::Full ? "dense" : "marker", rows.size(),
          feature, n_left, t, secs * 1e3, limit * 1e3, secs / limit);
      if (global) {
        const double gsecs = median_seconds(s.partition_reps, 1, [&] {
          const builder::RowPartition p =
              builder::partition_rows(*global, rows, rule, feature, default_left);
          keep(p.right_rows.data());
        });
        std::printf("partition matrix=%s copy=global threads=%zu ms=%.3f local_over_global=%.2f\n",
                    matrix, t, gsecs * 1e3, secs / gsecs);
      }
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  s.threads = {1, pool::default_num_threads()};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      s.search_reps = 3;
      s.search_inner = 2;
      s.partition_reps = 3;
      s.partition_rows = 100'000;
      s.wide_rows = 2'000;
    } else if (std::strcmp(argv[i], "--wide") == 0) {
      s.wide_only = true;
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      s.search_reps = s.partition_reps = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      s.threads.clear();
      const std::string v = argv[++i];
      std::size_t pos = 0;
      while (pos < v.size()) {
        const std::size_t c = v.find(',', pos);
        s.threads.push_back(std::stoul(v.substr(pos, c - pos)));
        pos = c == std::string::npos ? v.size() : c + 1;
      }
    }
  }
  std::printf("bench_split: search median of %d x %d calls, partition median of %d runs\n",
              s.search_reps, s.search_inner, s.partition_reps);

  if (!s.wide_only) {
    const auto t0 = Clock::now();
    const data::BinnedIndex dense = make_index(s.partition_rows, 28, 0.0, 42);
    const data::BinnedIndex sparse = make_index(s.partition_rows, 28, 0.1, 43);
    std::printf("index rows=%zu cols=28 bins=%llu build_s=%.2f\n", s.partition_rows,
                static_cast<unsigned long long>(dense.total_bins()),
                std::chrono::duration<double>(Clock::now() - t0).count());
    const auto grads = random_gradients(dense.n_rows, 7);
    bench_search(s, "28x256", dense, grads);
    bench_partition(s, "dense", dense, 5);
    bench_partition(s, "missing", sparse, 6);
  }
  {
    const data::BinnedIndex wide = make_index(s.wide_rows, 500, 0.0, 44);
    const auto grads = random_gradients(wide.n_rows, 8);
    bench_search(s, "500x256", wide, grads);
  }
  {
    // A tenth of the cells missing: every feature's backward candidates
    // count too.
    const data::BinnedIndex wide = make_index(s.wide_rows, 500, 0.1, 45);
    const auto grads = random_gradients(wide.n_rows, 9);
    bench_search(s, "500x256-missing", wide, grads);
  }
  return 0;
}
