// Node histograms of the GPU backend against the CPU walk: equal bit for
// bit whenever the GPU builds the node, and the CPU walk itself whenever
// the node is not eligible.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/gpu/hist_backend.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "support/test_support.hpp"
#include "tree/hist/mod.hpp"
#include "tree/hist_support.hpp"
#include "backend/gpu_hist_support.hpp"

namespace tarnvelde {
namespace {

using backend::gpu::GpuHistogramBackend;
using objective::GradientPair;
using tree::hist::HistogramBin;

// Dyadic gradients (multiples of 2^-10 in [-4, 4]) and hessians (multiples
// of 2^-8 in (0, 2]): small unit counts, so every large node is eligible.
std::vector<GradientPair> dyadic_gradients(std::size_t n, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<GradientPair> out(n);
  for (auto& p : out) {
    // The draw runs from 0 to 8192 and is made signed before 4096 is taken off, since an unsigned
    // subtraction would wrap. A draw of 0 gives -4096 / 1024 = -4.
    p.grad = static_cast<float>(static_cast<std::int64_t>(g.below(8193)) - 4096) / 1024.0f;
    // Adding 1 keeps the hessian above zero; the largest is 512 / 256 = 2.
    p.hess = static_cast<float>(g.below(512) + 1) / 256.0f;
  }
  return out;
}

std::vector<HistogramBin> cpu_histogram(const data::BinnedIndex& b,
                                        std::span<const std::uint32_t> rows,
                                        std::span<const GradientPair> g) {
  std::vector<HistogramBin> out(b.total_bins());
  // The reference walk starts from zeroed bins and uses the same rows and pairs as the GPU build
  // it is compared with.
  tree::hist::CpuHistogramBackend::instance().build_histogram(b, rows, g, out);
  return out;
}

std::unique_ptr<GpuHistogramBackend> make_backend(const data::BinnedIndex& b) {
  auto made = GpuHistogramBackend::create(b);
  // A fatal assertion cannot be used in a function that returns a value, so a failed creation is
  // recorded here and returned as null. Callers must check the pointer before they use it.
  EXPECT_TRUE(made.has_value()) << testing::error_text(made);
  return made ? std::move(*made) : nullptr;
}

// Bit-for-bit equality, the sign of zero included.
void expect_same_bits(const std::vector<HistogramBin>& got, const std::vector<HistogramBin>& want,
                      const char* what) {
  // Guards the loop's indexing into want. A failed assertion leaves only this function, so the
  // calling test goes on with its next step.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    // Comparing the bits tells 0.0 from -0.0, which == treats as equal, and lets identical NaNs
    // match, which == never does. The NaN gradient test relies on the second point.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[k].grad_sum),
              std::bit_cast<std::uint64_t>(want[k].grad_sum))
        << what << ": bin " << k << " " << got[k].grad_sum << " vs " << want[k].grad_sum;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[k].hess_sum),
              std::bit_cast<std::uint64_t>(want[k].hess_sum))
        << what << ": bin " << k;
  }
}

data::BinnedIndex sparse_per_row_index(std::size_t rows, std::uint64_t seed) {
  // 70% missing: no feature-major copy, so the store is built from the rows.
  return testing::hist::random_index(rows, 4, 200, 0.7, seed);
}

TEST(GpuHistogram, EqualsTheCpuWalkOnEveryStoreLayout) {
  if (!testing::gpu::require_gpu()) return;
  struct Case {
    const char* name;
    data::BinnedIndex index;
    bool wide;
  };
  // The vector is filled before any backend is created, so the indexes do not move while a backend
  // works with them.
  std::vector<Case> cases;
  cases.push_back({"dense 16-bit", testing::hist::random_index(20000, 6, 256, 0.0, 1), false});
  cases.push_back({"16-bit with missing", testing::hist::random_index(20000, 5, 300, 0.3, 2), false});
  cases.push_back({"per-row entries", sparse_per_row_index(20000, 3), false});
  // More than 65536 bins: 32-bit ids, one per word.
  cases.push_back({"32-bit", testing::hist::random_index(20000, 12, 8000, 0.1, 4, 20000), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const data::BinnedIndex& b = c.index;
    if (c.wide) {
      ASSERT_GT(b.total_bins(), 65536u);
    }
    // Compares the text; comparing the two char pointers would only test their addresses.
    if (c.name == std::string_view("per-row entries")) {
      ASSERT_FALSE(b.columns.has_value());
    }
    auto gpu = make_backend(b);
    ASSERT_TRUE(gpu);
    EXPECT_EQ(gpu->wide(), c.wide);
    const auto grads = dyadic_gradients(b.n_rows, 5);
    gpu->prepare_gradients(b, grads);
    const auto all = testing::hist::iota_rows(0, static_cast<std::uint32_t>(b.n_rows));
    const auto some = testing::hist::random_rows(static_cast<std::uint32_t>(b.n_rows), 0.6, 6);
    // 8192 rows is the smallest node the GPU accepts, so a smaller sample would go to the CPU and
    // fail the count check below.
    ASSERT_GE(some.size(), 8192u);
    for (const auto* rows : {&all, &some}) {
      // Filling the bins with -1 exposes a bin that the build leaves unwritten, as well as a build
      // that adds to the old contents.
      std::vector<HistogramBin> out(b.total_bins(), HistogramBin{-1.0, -1.0});
      const auto before = gpu->counts().gpu;
      gpu->build_histogram(b, *rows, grads, out);
      // A CPU fallback would give the same histogram, so only the counter shows that the GPU built
      // it.
      EXPECT_EQ(gpu->counts().gpu, before + 1) << "built on the GPU";
      expect_same_bits(out, cpu_histogram(b, *rows, grads), c.name);
    }
  }
}

TEST(GpuHistogram, ZeroGradientsNeedNoUnitAndGiveZeroBins) {
  if (!testing::gpu::require_gpu()) return;
  const auto b = testing::hist::random_index(9000, 3, 64, 0.1, 8);
  auto gpu = make_backend(b);
  ASSERT_TRUE(gpu);
  // The hessians are negative zeros, yet the bins are expected as positive zero: -0.0 has its sign
  // bit set and would fail the comparison with 0 bits.
  const std::vector<GradientPair> zeros(b.n_rows, GradientPair{0.0f, -0.0f});
  gpu->prepare_gradients(b, zeros);
  EXPECT_FALSE(gpu->scales().first.has_exponent());
  const auto rows = testing::hist::iota_rows(0, 9000);
  // Starts from non-zero bins, so the zeros found below must have been written by the build.
  std::vector<HistogramBin> out(b.total_bins(), HistogramBin{1.0, 1.0});
  ASSERT_TRUE(gpu->build_on_gpu(b, rows, zeros, out));
  for (const HistogramBin& bin : out) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(bin.grad_sum), 0u);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(bin.hess_sum), 0u);
  }
}

TEST(GpuHistogram, IneligibleNodesGoToTheCpu) {
  if (!testing::gpu::require_gpu()) return;
  const auto b = testing::hist::random_index(10000, 4, 100, 0.05, 9);
  const auto other = testing::hist::random_index(10000, 5, 100, 0.05, 9);
  auto gpu = make_backend(b);
  ASSERT_TRUE(gpu);
  const auto grads = dyadic_gradients(b.n_rows, 10);
  gpu->prepare_gradients(b, grads);
  const std::size_t B = b.total_bins();
  // Exactly the smallest eligible row count. Each case below changes one thing about the node, the
  // bins or the gradients, so a refusal can be traced to that change.
  const auto rows = testing::hist::iota_rows(0, 8192);

  auto with_nan = grads;
  with_nan[17].grad = std::numeric_limits<float>::quiet_NaN();
  auto with_tiny = grads;  // 2^-149 among values near 1: units beyond 2^53
  with_tiny[3].hess = std::ldexp(1.0f, -149);
  auto one_more = grads;
  one_more.push_back({0.5f, 1.0f});
  auto bad_row = rows;
  // The index has 10000 rows, so the last valid row is 9999 and this one lies just past the end.
  bad_row[100] = 10000;

  struct Case {
    const char* name;
    const data::BinnedIndex* index;
    std::vector<std::uint32_t> rows;
    const std::vector<GradientPair>* gradients;
    std::size_t bins;
  };
  const Case cases[] = {
      {"8191 rows", &b, testing::hist::iota_rows(0, 8191), &grads, B},
      {"row index R", &b, bad_row, &grads, B},
      {"B - 1 bins", &b, rows, &grads, B - 1},
      {"B + 1 bins", &b, rows, &grads, B + 1},
      {"R + 1 gradient pairs", &b, rows, &one_more, B},
      {"another index", &other, rows, &grads, other.total_bins()},
      {"a NaN gradient", &b, rows, &with_nan, B},
      {"a subnormal hessian", &b, rows, &with_tiny, B},
  };
  for (const Case& c : cases) {
    // The output length is itself under test in two of the cases, so it comes from the case and
    // not from the index.
    std::vector<HistogramBin> out(c.bins);
    EXPECT_FALSE(gpu->build_on_gpu(*c.index, c.rows, *c.gradients, out)) << c.name;
  }
  // The node build answers ineligible nodes with the CPU walk.
  const auto before = gpu->counts();
  // Read before the build, so the two count checks below measure this node alone.
  std::vector<HistogramBin> out(B);
  gpu->build_histogram(b, rows, with_nan, out);
  expect_same_bits(out, cpu_histogram(b, rows, with_nan), "NaN gradient");
  EXPECT_EQ(gpu->counts().cpu, before.cpu + 1);
  EXPECT_EQ(gpu->counts().gpu, before.gpu);
  // Real-valued gradients whose units exceed the exactness bound.
  const auto rough = testing::hist::random_gradients(b.n_rows, 12);
  const auto all = testing::hist::iota_rows(0, 10000);
  gpu->prepare_gradients(b, rough);
  // The bins still hold the previous result, NaN sums included, so this also shows that a build
  // replaces old contents. The counters are not checked here, only the result.
  gpu->build_histogram(b, all, rough, out);
  expect_same_bits(out, cpu_histogram(b, all, rough), "rough gradients");
}

TEST(GpuHistogram, UploadsOncePerSliceUnlessForced) {
  if (!testing::gpu::require_gpu()) return;
  const auto b = testing::hist::random_index(9000, 3, 64, 0.0, 13);
  auto gpu = make_backend(b);
  ASSERT_TRUE(gpu);
  const auto grads = dyadic_gradients(b.n_rows, 14);
  const auto rows = testing::hist::iota_rows(0, 9000);
  std::vector<HistogramBin> out(b.total_bins());
  const auto want = cpu_histogram(b, rows, grads);

  gpu->prepare_gradients(b, grads);
  // Preparing the gradients uploads them at once, before any node is built.
  EXPECT_EQ(gpu->counts().uploads, 1u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(gpu->build_on_gpu(b, rows, grads, out));
    expect_same_bits(out, want, "same slice");
  }
  EXPECT_EQ(gpu->counts().uploads, 1u);

  // Another address: one unforced upload, then the key matches again.
  const auto copy = grads;
  // The values are the same but the vector is a different one, so the first build uploads and the
  // second finds its slice in place. Equal contents alone do not avoid an upload.
  ASSERT_TRUE(gpu->build_on_gpu(b, rows, copy, out));
  ASSERT_TRUE(gpu->build_on_gpu(b, rows, copy, out));
  expect_same_bits(out, want, "copied slice");
  EXPECT_EQ(gpu->counts().uploads, 2u);

  // Unlike a node build, preparing uploads even when the slice is already there, so two calls take
  // the count from 2 to 4. This matters because a vector refilled with new values keeps its
  // address and length.
  gpu->prepare_gradients(b, copy);
  gpu->prepare_gradients(b, copy);
  EXPECT_EQ(gpu->counts().uploads, 4u);

  // A slice of another length clears the upload; the node then re-uploads.
  gpu->prepare_gradients(b, std::span<const GradientPair>(grads).first(100));
  EXPECT_FALSE(gpu->scales().second.has_exponent());
  EXPECT_EQ(gpu->counts().uploads, 4u);
  // The scales were cleared with the upload, so this build must upload the full slice again, which
  // makes the fifth.
  ASSERT_TRUE(gpu->build_on_gpu(b, rows, grads, out));
  EXPECT_EQ(gpu->counts().uploads, 5u);
}

// Fails the run (instead of hanging it) when `work` does not return within
// `limit`.
template <class F>
void within(std::chrono::seconds limit, const char* what, F&& work) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // The predicate covers work that finishes before this wait begins, and wake-ups without a
    // notification. The wait returns false only if the limit passes with done still unset.
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      std::fprintf(stderr, "%s did not finish within %lld s (deadlock?)\n", what,
                   static_cast<long long>(limit.count()));
      // Ends the process without running destructors or joining threads, either of which could
      // block on the stuck work.
      std::_Exit(1);
    }
  });
  work();
  {
    const std::lock_guard lock(m);
    // Set under the mutex, so the change cannot fall between the watchdog's check of done and its
    // going to sleep.
    done = true;
  }
  cv.notify_one();
  watchdog.join();
}

// Trees of several outputs share one backend: each uploads its own pairs
// (scans and quantization on the pool) while the others build nodes. No
// thread may wait on the pool while it holds the gradient lock.
TEST(GpuHistogram, ConcurrentTreesOfSeveralOutputsFinish) {
  if (!testing::gpu::require_gpu()) return;
  const std::size_t R = 140'000;  // the scans run in parallel chunks
  const auto b = testing::hist::random_index(R, 4, 128, 0.1, 15);
  auto gpu = make_backend(b);
  ASSERT_TRUE(gpu);
  constexpr std::size_t kTrees = 4;
  std::vector<std::vector<GradientPair>> grads;
  std::vector<std::vector<std::uint32_t>> nodes;
  std::vector<std::vector<std::vector<HistogramBin>>> want(kTrees);
  for (std::size_t t = 0; t < kTrees; ++t) grads.push_back(dyadic_gradients(R, 100 + t));
  // Each node takes a growing share of the rows, from about 14000 to about 84000, all well above
  // the 8192 the GPU requires.
  for (std::size_t k = 0; k < 6; ++k)
    nodes.push_back(testing::hist::random_rows(R, 0.1 + 0.1 * k, 200 + k));
  for (std::size_t t = 0; t < kTrees; ++t)
    for (const auto& n : nodes) want[t].push_back(cpu_histogram(b, n, grads[t]));

  auto pool = pool::ThreadPool::build(8);
  ASSERT_TRUE(pool.has_value());
  // Each tree and node writes to its own slot, so the threads need no lock around the results.
  std::vector<std::vector<std::vector<HistogramBin>>> got(kTrees);
  within(std::chrono::seconds(90), "concurrent GPU trees", [&] {
    (*pool)->install([&] {
      pool::for_each_index(0, kTrees, [&](std::size_t t) {
        // Each round prepares the tree's pairs again, which keeps replacing the upload the trees
        // share. A node built from another tree's pairs would differ from its own reference.
        for (int round = 0; round < 4; ++round) {
          gpu->prepare_gradients(b, grads[t]);
          // Replaces the previous round's histograms with empty ones, so only the last round is
          // compared at the end.
          got[t].assign(nodes.size(), {});
          // Sibling nodes are built in parallel, as tree growth does.
          pool::for_each_index(0, nodes.size(), [&](std::size_t k) {
            got[t][k].resize(b.total_bins());
            gpu->build_histogram(b, nodes[k], grads[t], got[t][k]);
          });
        }
      });
    });
  });
  for (std::size_t t = 0; t < kTrees; ++t)
    for (std::size_t k = 0; k < nodes.size(); ++k)
      expect_same_bits(got[t][k], want[t][k], "concurrent tree");
  // How many nodes reach the GPU is left open; the check only rules out a run in which the CPU
  // built them all.
  EXPECT_GT(gpu->counts().gpu, 0u);
}

}  // namespace
}  // namespace tarnvelde
