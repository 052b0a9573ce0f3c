// GPU histogram benchmark: one root histogram of 1,000,000 x 28 (256 bins)
// through GpuHistogramBackend beside the CPU walk at all workers, in the
// same run, then the GPU node build taken apart: the gradient upload (scan,
// quantization and queue write), the row-listing and argument writes, the
// gather, scatter and merge kernels each in a submission of its own, and
// the copy with the read-back.
//
//   bench_gpu_hist [--repeat R] [--shape ROWSxCOLS]
//
// The gradients are squared-error gradients of integer labels at margin 0.5
// (multiples of 2^-1), so the root qualifies for the exact GPU path. On a
// CPU Vulkan device (lavapipe) the GPU is the CPU: the ratio is for the
// record only.
//
// Result lines: keyword then key=value fields.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "backend/gpu/bin_store.hpp"
#include "backend/gpu/buffers.hpp"
#include "backend/gpu/context.hpp"
#include "backend/gpu/gradient_scale.hpp"
#include "backend/gpu/hist_backend.hpp"
#include "backend/gpu/hist_buffers.hpp"
#include "backend/gpu/hist_shape.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "timing.hpp"
#include "tree/hist/mod.hpp"

namespace {

using namespace tarnvelde;
using namespace tarnvelde::backend::gpu;
using objective::GradientPair;
using tree::hist::HistogramBin;

// std::exit does not unwind the stack, so the backend and buffers held as locals by run are not
// destroyed on this path. Because it never returns, callers may dereference a result right after
// its check.
[[noreturn]] void die(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.to_string().c_str());
  std::exit(1);
}

// The fixed seed gives the same matrix on every run of one shape, and no cell is made missing. The
// values are moved into the matrix and the cuts into the index, so neither is usable here
// afterwards.
data::BinnedIndex make_index(std::size_t rows, std::size_t cols) {
  rng::Rng g = rng::Rng::seed_from_u64(42);
  std::vector<float> v(rows * cols);
  for (auto& x : v) x = g.next_f32();
  auto m = data::DMatrix::from_vec(std::move(v), rows, cols);
  if (!m) die("dataset", m.error());
  auto cuts = data::QuantileCuts::build(*m, 256);
  if (!cuts) die("cuts", cuts.error());
  return data::BinnedIndex::build(*m, std::move(*cuts));
}

// One step of the node build, alone in its submission.
double step_seconds(int repeat, const GpuContext& ctx, const std::function<void(CommandRecorder&)>& rec) {
  // The callback is handed over on each repetition, so recording the commands is part of the
  // measured time, not just their execution.
  return bench::median_seconds(repeat, [&] {
    if (auto s = run_command_step(ctx, rec); !s) die("step", s.error());
  });
}

void run(std::size_t rows, std::size_t cols, int repeat) {
  const data::BinnedIndex b = make_index(rows, cols);
  const std::uint64_t B = b.total_bins();
  rng::Rng g = rng::Rng::seed_from_u64(7);
  std::vector<GradientPair> grads(rows);
  // Labels 0 to 10 give gradients from 0.5 down to -9.5; label 3, for example, gives -2.5. Such
  // values are exact in binary, which is what lets the comparison below ask for identical bytes
  // instead of a tolerance.
  for (auto& p : grads) p = {0.5f - static_cast<float>(g.below(11)), 1.0f};
  std::vector<std::uint32_t> root(rows);
  // The root lists each row once in ascending order. Row numbers are held in 32 bits, so the row
  // count must fit in them too.
  for (std::size_t i = 0; i < rows; ++i) root[i] = static_cast<std::uint32_t>(i);
  const std::size_t threads = pool::default_num_threads();
  std::printf("index rows=%zu cols=%zu bins=%llu workers=%zu\n", rows, cols,
              static_cast<unsigned long long>(B), threads);

  std::vector<HistogramBin> cpu(B), gpu_out(B);
  const double cpu_s = bench::median_seconds(repeat, [&] {
    tree::hist::CpuHistogramBackend::instance().build_histogram(b, root, grads, cpu);
  });

  auto ctx_made = GpuContext::global();
  if (!ctx_made) die("context", ctx_made.error());
  const GpuContext& ctx = **ctx_made;
  std::printf("adapter name=\"%s\"\n", ctx.adapter_name.c_str());
  // The clock starts after the context has been obtained, so setup_s covers only the creation of
  // the backend for this index.
  auto t0 = std::chrono::steady_clock::now();
  auto made = GpuHistogramBackend::create(b);
  if (!made) die("backend", made.error());
  const double setup_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  GpuHistogramBackend& backend = **made;
  // Timed on its own ahead of the builds, with the same gradients they are given, and printed as
  // gradient_upload_s beside gpu_s.
  const double upload_s =
      bench::median_seconds(repeat, [&] { backend.prepare_gradients(b, grads); });
  std::vector<HistogramStepTimes> parts;
  const double gpu_s = bench::median_seconds(repeat, [&] {
    HistogramStepTimes t;
    // A false return means the histogram was not built on the GPU. The run stops there, since the
    // time would say nothing about the GPU and gpu_out could not be compared.
    if (!backend.build_on_gpu(b, root, grads, gpu_out, &t)) {
      std::fprintf(stderr, "the root did not take the GPU path\n");
      std::exit(1);
    }
    parts.push_back(t);
  });
  // This is a comparison of bytes, stricter than ==: a zero of the other sign in a single bin
  // already makes equal=0.
  const bool equal = std::memcmp(cpu.data(), gpu_out.data(), B * sizeof(HistogramBin)) == 0;
  HistogramStepTimes med = parts[parts.size() / 2];
  std::printf(
      "root cpu_s=%.4f gpu_s=%.4f ratio_gpu_over_cpu=%.2f equal=%d setup_s=%.3f "
      "gradient_upload_s=%.4f\n",
      cpu_s, gpu_s, gpu_s / cpu_s, equal ? 1 : 0, setup_s, upload_s);
  std::printf("build writes_s=%.6f command_s=%.4f read_back_s=%.6f convert_s=%.6f\n", med.upload,
              med.dispatch, med.read_back, med.convert);

  // The kernels one by one, over buffers of the same shape.
  GpuBinStore store = GpuBinStore::build(b);
  auto windows = build_bin_windows(b.cuts.feature_offsets);
  if (!windows) die("windows", windows.error());
  auto store_buf = upload_buffer(ctx, "feature-major bins", std::span<const std::uint32_t>(store.words));
  auto win_buf = upload_buffer(ctx, "bin windows", std::span<const Window>(*windows));
  // A quantized pair takes 16 bytes, so the buffer has room for one pair per row.
  auto grad_buf = create_storage_buffer(ctx, "gradient pairs", 16 * rows, false);
  if (!store_buf || !win_buf || !grad_buf) {
    std::fprintf(stderr, "step buffers failed\n");
    std::exit(1);
  }
  // Gradients and hessians get a scale each, because their ranges differ: here every hessian is 1
  // while gradients reach -9.5. Both scales must be known before the pairs can be quantized.
  const GradientScale gs = scan_gradient_scale(grads, Component::Grad);
  const GradientScale hs = scan_gradient_scale(grads, Component::Hess);
  std::vector<QuantizedPair> q(rows);
  quantize_gradient_pairs(grads, gs, hs, q);
  write_buffer(ctx, *grad_buf, 0, std::span<const QuantizedPair>(q));
  const std::uint32_t S = slice_count(B);
  // The inputs are passed as plain pointers, so the context and the three buffers stay owned by
  // this function and must not be moved or freed before the call.
  auto set = HistogramBuffers::create(
      HistogramInputs{&ctx, rows, B, S, &*store_buf, &*win_buf, &*grad_buf});
  if (!set) die("buffers", set.error());
  const std::uint32_t n = static_cast<std::uint32_t>(rows);
  const GatherArgs ga{n};
  // The second field is n / S rounded up, so that S slices cover every row. With n = 1,000,000 and
  // S = 3 it is 333,334, and the last slice is two rows short. Rounding down would leave one row
  // out.
  const ScatterArgs sa{n, (n + S - 1) / S, n, static_cast<std::uint32_t>(B), store.wide ? 1u : 0u};
  const MergeArgs ma{S, static_cast<std::uint32_t>(B)};
  // The listing and the arguments are written once and serve every repetition of the three kernels
  // below.
  write_buffer(ctx, set->row_listing, 0, std::span<const std::uint32_t>(root));
  write_buffer(ctx, set->gather_args, 0, std::span<const GatherArgs>(&ga, 1));
  write_buffer(ctx, set->scatter_args, 0, std::span<const ScatterArgs>(&sa, 1));
  write_buffer(ctx, set->merge_args, 0, std::span<const MergeArgs>(&ma, 1));
  // Each kernel finishes all its repetitions before the next one starts, in the order of the node
  // build. Keep that order, so that scatter and merge find the buffers of the step before them
  // filled.
  const double gather_s = step_seconds(repeat, ctx, [&](CommandRecorder& r) {
    r.compute_pass({Dispatch{ctx.hist_gather, &set->gather, dispatch_grid(n)}});
  });
  // The grid has one cell per pair of bin window and slice: 28 windows and 4 slices make 112.
  // Gather and merge size their grids from a plain item count instead, rows for one and bins for
  // the other.
  const double scatter_s = step_seconds(repeat, ctx, [&](CommandRecorder& r) {
    r.compute_pass({Dispatch{ctx.hist_scatter, &set->scatter,
                             Grid{static_cast<std::uint32_t>(windows->size()), S, 1}}});
  });
  const double merge_s = step_seconds(repeat, ctx, [&](CommandRecorder& r) {
    r.compute_pass({Dispatch{ctx.hist_merge, &set->merge, dispatch_grid(static_cast<std::uint32_t>(B))}});
  });
  std::vector<QuantizedPair> merged(B);
  const double read_s = bench::median_seconds(repeat, [&] {
    auto s = run_command_step(ctx, [&](CommandRecorder& r) {
      // The copy length is in bytes and the read-back length below in 4-byte words: 7,168 bins are
      // 114,688 bytes, or 28,672 words. Change both together.
      r.copy_buffer(set->histogram, 0, set->staging, 0, 16 * B);
    });
    if (!s) die("copy", s.error());
    if (auto rb = read_back_buffer(ctx, set->staging, merged.data(), 4 * B); !rb)
      die("read back", rb.error());
  });
  std::printf(
      "steps gather_s=%.4f scatter_s=%.4f merge_s=%.4f copy_read_back_s=%.6f windows=%zu "
      "slices=%u\n",
      gather_s, scatter_s, merge_s, read_s, windows->size(), S);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  std::size_t rows = 1'000'000, cols = 28;
  // Arguments are taken as pairs of flag and value, hence the step of two and the test that a
  // value follows.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repeat") == 0) {
      // atoi gives 0 for text that is not a number. Raising it to 1 guarantees at least one run,
      // which the pick from parts in run needs.
      repeat = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--shape") == 0) {
      // Both numbers must be read and be above zero: 1000x28 passes, while 1000 alone fills only
      // one field and ends with status 2.
      if (std::sscanf(argv[i + 1], "%zux%zu", &rows, &cols) != 2 || rows == 0 || cols == 0) {
        std::fprintf(stderr, "--shape wants ROWSxCOLS\n");
        return 2;
      }
    }
  }
  run(rows, cols, repeat);
  return 0;
}
