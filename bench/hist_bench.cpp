// Histogram build benchmark: the root and nodes holding a random half,
// quarter, eighth, 16th and 64th of the rows, float (CpuHistogramBackend) and quantized (QuantizedHistogram),
// at 1 worker and at all workers, over dense random data binned with 256
// bins. Each figure is compared with the memory-bound limit measured in the
// same run: one streaming read of the row-major bin ids plus the gradient
// pairs of the same rows, at the same worker count.
//
//   bench_hist [--repeat R] [--threads 1,8] [--shape ROWSxCOLS] [--missing RATE]
//              [--float-only 1]
//
// --float-only 1 leaves out the quantized builds.
// --missing makes each cell missing with that probability (NaN), so that the
// index stores rows of varying length (the sparse walk); a listed node of a
// set with a copy with missing markers is also timed with the row-chunked
// walk over the row-major ids (walk=rows).
//
// Result lines: keyword then key=value fields.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "pool/pool.hpp"
#include "pool/sized.hpp"
#include "rng/rng.hpp"
#include "tree/hist/mod.hpp"
#include "tree/hist/quantized.hpp"

namespace {

using namespace tarnvelde;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class F>
double best_of(int repeat, F&& f) {
  double best = 1e300;
  for (int i = 0; i < repeat; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

volatile std::uint64_t g_sink = 0;

// Sum of n 64-bit words, four lanes, as a streaming read.
std::uint64_t sum_words(const void* p, std::size_t bytes) {
  const unsigned char* c = static_cast<const unsigned char*>(p);
  std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, c + i, 32);
    a0 += w[0];
    a1 += w[1];
    a2 += w[2];
    a3 += w[3];
  }
  for (; i < bytes; ++i) a0 += c[i];
  return a0 + a1 + a2 + a3;
}

// One streaming read of the bins of `rows` (a run when `all_rows`) and of
// their gradient pairs.
void stream_limit(const data::BinnedIndex& b, std::span<const std::uint32_t> rows,
                  std::span<const objective::GradientPair> g, bool all_rows) {
  const std::size_t F = b.n_features;
  const bool narrow = b.bins.width == data::BinWidth::U16;
  const std::size_t id_size = narrow ? 2 : 4;
  const unsigned char* ids = narrow ? reinterpret_cast<const unsigned char*>(b.bins.u16.data())
                                    : reinterpret_cast<const unsigned char*>(b.bins.u32.data());
  const std::size_t n = rows.size();
  const std::size_t chunk = 16384;
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  std::vector<std::uint64_t> part(n_chunks);
  pool::for_each_chunk(0, n, chunk, [&](std::size_t lo, std::size_t hi) {
    std::uint64_t s = 0;
    if (all_rows && b.all_rows_full) {
      s += sum_words(ids + lo * F * id_size, (hi - lo) * F * id_size);
      s += sum_words(g.data() + lo, (hi - lo) * sizeof(objective::GradientPair));
    } else {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::size_t r = rows[i];
        if (b.all_rows_full) {
          s += sum_words(ids + r * F * id_size, F * id_size);
        } else {
          const std::size_t e0 = b.row_offsets[r];
          s += sum_words(ids + e0 * id_size, (b.row_offsets[r + 1] - e0) * id_size);
        }
        std::uint64_t w;
        std::memcpy(&w, g.data() + r, 8);
        s += w;
      }
    }
    part[lo / chunk] = s;
  });
  std::uint64_t t = 0;
  for (auto v : part) t += v;
  g_sink = g_sink + t;
}

data::BinnedIndex make_index(std::size_t rows, std::size_t cols, double missing,
                             std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<float> v(rows * cols);
  for (auto& x : v) x = g.next_f32();
  if (missing > 0.0) {
    for (auto& x : v)
      if (g.next_f64() < missing) x = std::numeric_limits<float>::quiet_NaN();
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

void run_shape(std::size_t rows, std::size_t cols, double missing,
               const std::vector<std::size_t>& threads, int repeat, bool float_only) {
  const auto t0 = Clock::now();
  const data::BinnedIndex b = make_index(rows, cols, missing, 42);
  // A one-byte feature-major copy is also timed as the copy in global ids
  // it stands for (copy=global).
  std::optional<data::BinnedIndex> global;
  if (b.columns && b.columns->local) {
    global = b;
    global->columns = data::global_columns(b);
  }
  std::printf("index rows=%zu cols=%zu bins=%llu id_bytes=%d full=%d build_s=%.2f\n", rows, cols,
              static_cast<unsigned long long>(b.total_bins()),
              b.bins.width == data::BinWidth::U16 ? 2 : 4, b.all_rows_full ? 1 : 0,
              seconds_since(t0));
  rng::Rng g = rng::Rng::seed_from_u64(7);
  std::vector<objective::GradientPair> grads(rows);
  for (auto& p : grads) p = {g.next_f32() * 2.0f - 1.0f, g.next_f32() + 0.01f};
  std::vector<std::uint32_t> root(rows);
  for (std::size_t i = 0; i < rows; ++i) root[i] = static_cast<std::uint32_t>(i);
  std::vector<std::uint32_t> half;
  std::vector<std::uint32_t> quarter;
  std::vector<std::uint32_t> eighth;
  std::vector<std::uint32_t> sixteenth;
  std::vector<std::uint32_t> sixty_fourth;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint64_t u = g.next_u64();
    if (u & 1) half.push_back(static_cast<std::uint32_t>(i));
    if ((u & 6) == 0) quarter.push_back(static_cast<std::uint32_t>(i));
    if ((u & 56) == 0) eighth.push_back(static_cast<std::uint32_t>(i));
    if (((u >> 8) & 15) == 0) sixteenth.push_back(static_cast<std::uint32_t>(i));
    if (((u >> 12) & 63) == 0) sixty_fourth.push_back(static_cast<std::uint32_t>(i));
  }
  const auto q = tree::hist::QuantizedGradients::build(grads, 127, false, 1);
  tree::hist::Histogram out(b.total_bins());
  const auto& backend = tree::hist::CpuHistogramBackend::instance();

  for (const std::size_t t : threads) {
    auto r = pool::run_with_nthread(t, [&]() -> Result<int> {
      struct Node {
        const char* name;
        const std::vector<std::uint32_t>* rows;
      };
      for (const Node& node : {Node{"root", &root}, Node{"half", &half},
                               Node{"quarter", &quarter}, Node{"eighth", &eighth},
                               Node{"16th", &sixteenth}, Node{"64th", &sixty_fourth}}) {
        const std::span<const std::uint32_t> rs(*node.rows);
        const bool all = node.rows == &root;
        const double limit = best_of(repeat, [&] { stream_limit(b, rs, grads, all); });
        double entries = static_cast<double>(rs.size()) * static_cast<double>(cols);
        if (!b.all_rows_full) {
          entries = 0.0;
          for (const std::uint32_t r : rs)
            entries += static_cast<double>(b.row_offsets[r + 1] - b.row_offsets[r]);
        }
        const double ft = best_of(repeat, [&] { backend.build_histogram(b, rs, grads, out); });
        if (!all && b.columns && b.columns->kind == data::ColumnsKind::WithMissing &&
            rs.size() >= tree::hist::kParallelRows) {
          // The row-chunked walk over the row-major ids, which a list that
          // reads the feature-major copy stands in for.
          const double rt = best_of(repeat, [&] {
            tree::hist::merge_partial_histograms(b, rs, grads, out, pool::current_num_threads());
          });
          std::printf(
              "hist shape=%zux%zu node=%s kind=float walk=rows threads=%zu seconds=%.4f "
              "built_over_rows=%.2f\n",
              rows, cols, node.name, t, rt, ft / rt);
        }
        if (global) {
          const double gt =
              best_of(repeat, [&] { backend.build_histogram(*global, rs, grads, out); });
          std::printf(
              "hist shape=%zux%zu node=%s kind=float copy=global threads=%zu seconds=%.4f "
              "local_over_global=%.2f\n",
              rows, cols, node.name, t, gt, ft / gt);
        }
        const double qt = float_only ? 0.0 : best_of(repeat, [&] {
          const auto h = tree::hist::QuantizedHistogram::build(q, b, rs);
          g_sink = g_sink + h.size();
        });
        for (const auto& [kind, secs] : {std::pair{"float", ft}, std::pair{"quantized", qt}}) {
          std::printf(
              "hist shape=%zux%zu node=%s kind=%s threads=%zu seconds=%.4f bins_per_s=%.3e "
              "limit_s=%.4f ratio=%.2f\n",
              rows, cols, node.name, kind, t, secs, entries / secs, limit, secs / limit);
        }
      }
      return 0;
    });
    if (!r) std::fprintf(stderr, "pool: %s\n", r.error().to_string().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  double missing = 0.0;
  bool float_only = false;
  std::vector<std::size_t> threads{1, pool::default_num_threads()};
  std::vector<std::pair<std::size_t, std::size_t>> shapes;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repeat") == 0) {
      repeat = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--shape") == 0) {
      std::size_t r = 0, c = 0;
      if (std::sscanf(argv[i + 1], "%zux%zu", &r, &c) != 2 || r == 0 || c == 0) {
        std::fprintf(stderr, "--shape wants ROWSxCOLS\n");
        return 2;
      }
      shapes.emplace_back(r, c);
    } else if (std::strcmp(argv[i], "--float-only") == 0) {
      float_only = std::atoi(argv[i + 1]) != 0;
    } else if (std::strcmp(argv[i], "--missing") == 0) {
      missing = std::atof(argv[i + 1]);
      if (!(missing >= 0.0 && missing < 1.0)) {
        std::fprintf(stderr, "--missing wants a rate in [0, 1)\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      threads.clear();
      std::string s = argv[i + 1];
      std::size_t pos = 0;
      while (pos < s.size()) {
        const std::size_t c = s.find(',', pos);
        threads.push_back(std::stoul(s.substr(pos, c - pos)));
        pos = c == std::string::npos ? s.size() : c + 1;
      }
    }
  }
  if (shapes.empty()) shapes = {{1'000'000, 28}, {200'000, 500}};
  for (const auto& [r, c] : shapes) run_shape(r, c, missing, threads, repeat, float_only);
  return 0;
}
