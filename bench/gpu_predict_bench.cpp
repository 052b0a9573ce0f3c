// GPU batch prediction, step by step: 1,000,000 x 28 rows (uniform in
// [-1, 1), 2% missing) through 500 complete depth-8 random trees on the
// process's GPU adapter, beside the CPU prediction at all workers in the
// same run. Besides the end-to-end GpuForest::predict it replays the same
// batches with every step timed alone: the host row conversion, the queued
// uploads of rows, starting margins and arguments (flushed by an empty
// submission), the forest_predict dispatch, the copy into the read-back
// buffer and the mapped read-back. Figures are medians of --repeat runs.
//
//   bench_gpu_predict [--quick] [--repeat R] [--rows N --cols M --trees T --depth D]
//
// Result lines: keyword then key=value fields.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "backend/gpu/context.hpp"
#include "backend/gpu/convert_rows.hpp"
#include "backend/gpu/forest.hpp"
#include "backend/gpu/prediction_buffers.hpp"
#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "pool/pool.hpp"
#include "pool/sized.hpp"
#include "rng/rng.hpp"
#include "timing.hpp"
#include "tree/regtree.hpp"

namespace {

using namespace tarnvelde;
using namespace tarnvelde::backend::gpu;
using Clock = std::chrono::steady_clock;

// These defaults are the full benchmark; --quick lowers only the row count.
struct Options {
  int repeat = 5;
  std::size_t rows = 1'000'000, cols = 28, trees = 500, depth = 8;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Each pass splits all leaves of the current level and collects their children as the next one.
// Depth 8 therefore makes 255 splits and 256 leaves, and depth 0 keeps the single leaf.
tree::RegTree complete_tree(rng::Rng& g, std::size_t cols, std::size_t depth) {
  tree::RegTree t = tree::RegTree::single_leaf(1.0f);
  std::vector<std::size_t> level{0};
  for (std::size_t d = 0; d < depth; ++d) {
    std::vector<std::size_t> next;
    for (std::size_t node : level) {
      const auto f = static_cast<std::uint32_t>(g.below(cols));
      // Thresholds lie between -0.8 and 0.8, inside the range of the values, so a split at the
      // root sends at least about a tenth of the present values to either side. A draw of 0.5
      // gives 0.
      const float thr = static_cast<float>(g.next_f64() * 1.6 - 0.8);
      const auto [l, r] = t.expand_node(node, tree::SplitRule::numeric(f, thr, g.below(2) == 0),
                                        static_cast<float>(g.next_f64() - 0.5), 1.0f,
                                        static_cast<float>(g.next_f64() - 0.5), 1.0f);
      next.push_back(l);
      next.push_back(r);
    }
    level = std::move(next);
  }
  return t;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Seconds, summed over the batches of one prediction. main fills a Steps by position, so the order
// of the fields matters.
struct Steps {
  double convert = 0, upload = 0, dispatch = 0, copy = 0, readback = 0;
  double total() const { return convert + upload + dispatch + copy + readback; }
};

// One prediction with every step timed alone (the batches of GpuForest::predict).
Steps timed_steps(const GpuForest& forest, const data::DMatrix& d, std::vector<float>& margins) {
  const GpuContext& ctx = forest.context();
  const std::size_t n = d.n_rows(), cols = d.n_cols(), k = static_cast<std::size_t>(forest.model().n_outputs);
  // The batch is bounded both by what fits the device's storage binding limit and by
  // kMaxBatchRows.
  const std::size_t batch = std::min(prediction_batch_rows(ctx.limits.storage_binding, n, cols, k), kMaxBatchRows);
  // The shape carries the batch size and also the full row count n, because the read-back buffer
  // collects the margins of all batches while the others are reused by each batch.
  auto acquired = PredictionBuffers::acquire(forest, BatchShape{batch, cols, k, n});
  if (!acquired) die(acquired.error().to_string());
  PredictionBuffers set = std::move(*acquired);
  const auto trees = static_cast<std::uint32_t>(forest.model().trees().size());
  Steps s;
  for (std::size_t first = 0; first < n; first += batch) {
    // The last batch may be short: 1,000,000 rows in batches of 400,000 give 400,000, 400,000 and
    // 200,000. Everything below is sized by m, not by batch.
    const std::size_t m = std::min(batch, n - first);
    auto words = std::span<std::uint32_t>(set.host_rows).first(m * cols);
    auto t0 = Clock::now();
    convert_rows_chunk(d, first, words);
    s.convert += seconds_since(t0);
    const PredictArgs args{static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(cols),
                           static_cast<std::uint32_t>(k), 0, trees, 0, 0, 0};
    t0 = Clock::now();
    write_buffer(ctx, set.rows, 0, std::span<const std::uint32_t>(words));
    // The device buffer holds only this batch, so the write goes to offset 0 and only the host
    // side is offset. The host margins keep their starting values until the read-back after the
    // loop, so later batches still send the right ones.
    write_buffer(ctx, set.margins, 0, std::span<const float>(margins).subspan(first * k, m * k));
    write_buffer(ctx, set.args, 0, std::span<const PredictArgs>(&args, 1));
    // Without this submission the queued writes would be carried out with the next one and be
    // counted as dispatch time.
    if (auto ok = run_command_step(ctx, [](CommandRecorder&) {}); !ok) die(ok.error().to_string());
    s.upload += seconds_since(t0);
    t0 = Clock::now();
    if (auto ok = run_command_step(ctx, [&](CommandRecorder& rec) {
          rec.compute_pass({Dispatch{ctx.forest_predict, &set.group, dispatch_grid(static_cast<std::uint32_t>(m))}});
        });
        !ok)
      die(ok.error().to_string());
    s.dispatch += seconds_since(t0);
    t0 = Clock::now();
    // This must happen before the next batch overwrites set.margins. The target offset is in
    // bytes: with one output, the batch starting at row 800,000 lands at byte 3,200,000.
    if (auto ok = run_command_step(
            ctx, [&](CommandRecorder& rec) { rec.copy_buffer(set.margins, 0, set.readback, 4 * first * k, 4 * m * k); });
        !ok)
      die(ok.error().to_string());
    s.copy += seconds_since(t0);
  }
  auto t0 = Clock::now();
  // One read-back fetches all n * k margins after the last batch, replacing the starting values in
  // the caller's vector.
  if (auto ok = read_back_buffer(ctx, set.readback, margins.data(), n * k); !ok) die(ok.error().to_string());
  s.readback += seconds_since(t0);
  // Hands the buffers back to the forest they were acquired from; set must not be used after this.
  // The error paths above skip it because they end the process.
  PredictionBuffers::release(forest, std::move(set));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value, so the loop does not take it for an option. A flag at the very
    // end of the line stops the program with a message.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    // Options apply from left to right: --quick --rows 5000 runs 5,000 rows, while the reverse
    // order runs 100,000.
    if (a == "--quick") o.rows = 100'000;
    else if (a == "--repeat") o.repeat = std::max(1, std::stoi(value()));
    else if (a == "--rows") o.rows = std::stoul(value());
    else if (a == "--cols") o.cols = std::stoul(value());
    else if (a == "--trees") o.trees = std::stoul(value());
    else if (a == "--depth") o.depth = std::stoul(value());
    else die("unknown option " + a);
  }

  // Asked for first, so that a machine with no usable adapter fails before the trees and the 28
  // million values are generated.
  auto ctx = GpuContext::global();
  if (!ctx) die(ctx.error().to_string());
  std::printf("adapter name=\"%s\" probe=%s storage_binding=%llu\n", (*ctx)->adapter_name.c_str(),
              (*ctx)->probe_failure ? "failed" : "passed",
              static_cast<unsigned long long>((*ctx)->limits.storage_binding));

  rng::Rng g = rng::Rng::seed_from_u64(42);
  model::BoostedModel m(objective::ObjectiveSpec::stored("bench"), 0.0);
  m.n_features = o.cols;
  m.base_score = {0.5f};
  for (std::size_t t = 0; t < o.trees; ++t) m.push_tree(complete_tree(g, o.cols, o.depth), 1.0f);
  m.tree_weights.reset();
  std::vector<float> values(o.rows * o.cols);
  for (float& x : values) {
    // NaN is also the missing marker given to from_dense below, so these cells count as absent. At
    // the default shape that is about 560,000 cells.
    x = g.next_f64() < 0.02 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(g.next_f64() * 2.0 - 1.0);
  }
  auto d = data::DMatrix::from_dense(values, o.rows, o.cols, std::numeric_limits<float>::quiet_NaN());
  if (!d) die(d.error().to_string());
  auto forest = GpuForest::from_model(m);
  if (!forest) die(forest.error().to_string());

  const std::size_t workers = pool::default_num_threads();
  // The CPU and GPU measurements share one pool of this size, which is the cpu_threads printed
  // with the result.
  auto r = pool::run_with_nthread(workers, [&]() -> Result<int> {
    std::vector<float> cpu_out, gpu_out;
    (void)m.predict_margins(data::RowSource::of(*d), std::nullopt);
    // The untimed call just before keeps first-use costs out of the median; the GPU side does the
    // same.
    const double cpu = bench::median_seconds(o.repeat, [&] {
      cpu_out = m.predict_margins(data::RowSource::of(*d), std::nullopt).value().values;
    });
    (void)(*forest)->predict(*d, std::nullopt);
    const double gpu = bench::median_seconds(o.repeat, [&] {
      auto out = (*forest)->predict(*d, std::nullopt);
      if (!out) die(out.error().to_string());
      gpu_out = std::move(out->values);
    });
    // The sizes are compared first so that memcmp cannot read past the shorter vector.
    const bool equal = cpu_out.size() == gpu_out.size() &&
                       std::memcmp(cpu_out.data(), gpu_out.data(), cpu_out.size() * sizeof(float)) == 0;
    std::printf("predict rows=%zu cols=%zu trees=%zu depth=%zu cpu_threads=%zu cpu_ms=%.1f gpu_ms=%.1f "
                "gpu_over_cpu=%.2f bit_equal=%s\n",
                o.rows, o.cols, o.trees, o.depth, workers, cpu * 1e3, gpu * 1e3, gpu / cpu, equal ? "yes" : "no");
    std::vector<Steps> runs;
    for (int i = 0; i < o.repeat; ++i) {
      // Built anew for each run because timed_steps overwrites it with predictions. The 0.5
      // repeats the model's base_score, and one value per row assumes a single output.
      std::vector<float> margins(o.rows, 0.5f);
      runs.push_back(timed_steps(**forest, *d, margins));
    }
    // Takes the median of one field across the runs; with an even count it is the upper of the two
    // middle values, such as the third smallest of four.
    auto med = [&](double Steps::*f) {
      std::vector<double> v;
      for (const Steps& s : runs) v.push_back(s.*f);
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    // Each step has its own median, so the five may come from different runs. The share is taken
    // of their sum: medians of 20, 10, 60, 5 and 5 ms give 0.600.
    const Steps s{med(&Steps::convert), med(&Steps::upload), med(&Steps::dispatch), med(&Steps::copy),
                  med(&Steps::readback)};
    std::printf("steps convert_ms=%.1f upload_ms=%.1f dispatch_ms=%.1f copy_ms=%.1f readback_ms=%.1f "
                "dispatch_share=%.3f\n",
                s.convert * 1e3, s.upload * 1e3, s.dispatch * 1e3, s.copy * 1e3, s.readback * 1e3,
                s.dispatch / s.total());
    return 0;
  });
  if (!r) die(r.error().to_string());
  return 0;
}
