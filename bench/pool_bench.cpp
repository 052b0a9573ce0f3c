// Thread pool micro-benchmark: the cost of the chunked parallel loop
// (for_each_chunk) with an empty body, and its throughput on memory-bound
// bodies, at one worker and at every worker.
//
//   bench_pool [--quick]
//
// Pool sizes: 1 and default_num_threads() (TARNVELDE_NUM_THREADS or the CPUs
// this process may use).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "pool/pool.hpp"
#include "pool/process.hpp"
#include "timing.hpp"

namespace {

using tarnvelde::pool::ThreadPool;
using Clock = std::chrono::steady_clock;

template <class T>
inline void keep(T const& v) {
  asm volatile("" : : "r,m"(v) : "memory");
}

using tarnvelde::bench::median_seconds;

struct Sizes {
  std::size_t empty_chunks;
  std::size_t array_len;  // floats
  int reps;
};

void bench_pool_size(std::size_t threads, const Sizes& sz, const std::vector<float>& src,
                     std::vector<float>& dst) {
  auto built = ThreadPool::build(threads);
  if (!built) {
    std::printf("cannot build a pool of %zu: %s\n", threads, built.error().c_str());
    return;
  }
  std::shared_ptr<ThreadPool> pool = *built;
  namespace tp = tarnvelde::pool;

  // 1. Empty body: the fork-join cost per chunk.
  {
    const std::size_t n = sz.empty_chunks;
    pool->install([&] { tp::for_each_chunk(0, n, 1, [](std::size_t, std::size_t) {}); });  // warm
    const double s = median_seconds(sz.reps, [&] {
      pool->install([&] {
        tp::for_each_chunk(0, n, 1, [](std::size_t lo, std::size_t) { keep(lo); });
      });
    });
    std::printf("  empty body        %9zu chunks      %8.1f ns/chunk  (%6.2f ms per loop)\n", n,
                s * 1e9 / static_cast<double>(n), s * 1e3);
  }
  // 2. Empty body with a small loop per install: the latency of handing a
  // loop to the pool from outside (wake-up included).
  {
    const double s = median_seconds(sz.reps * 20, [&] {
      pool->install([&] {
        tp::for_each_chunk(0, 64, 1, [](std::size_t lo, std::size_t) { keep(lo); });
      });
    });
    std::printf("  install + 64 empty chunks               %8.2f us per call\n", s * 1e6);
  }
  // 2b. The same after the workers fell asleep: includes waking them.
  {
    std::vector<double> t;
    for (int r = 0; r < sz.reps; ++r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto a = Clock::now();
      pool->install([&] {
        tp::for_each_chunk(0, 64, 1, [](std::size_t lo, std::size_t) { keep(lo); });
      });
      t.push_back(std::chrono::duration<double>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    std::printf("  same, workers asleep                    %8.2f us per call\n",
                t[t.size() / 2] * 1e6);
  }
  // 3. Sum of a large array, chunks of 262,144 floats.
  const std::size_t len = sz.array_len;
  const double bytes = static_cast<double>(len) * sizeof(float);
  for (std::size_t chunk : {std::size_t{262144}, std::size_t{16384}}) {
    const std::size_t n_chunks = (len + chunk - 1) / chunk;
    std::vector<double> parts(n_chunks);
    const double s = median_seconds(sz.reps, [&] {
      pool->install([&] {
        tp::for_each_chunk(0, len, chunk, [&](std::size_t lo, std::size_t hi) {
          float acc0 = 0, acc1 = 0, acc2 = 0, acc3 = 0;
          std::size_t i = lo;
          for (; i + 4 <= hi; i += 4) {
            acc0 += src[i];
            acc1 += src[i + 1];
            acc2 += src[i + 2];
            acc3 += src[i + 3];
          }
          for (; i < hi; ++i) acc0 += src[i];
          parts[lo / chunk] = static_cast<double>((acc0 + acc1) + (acc2 + acc3));
        });
      });
      keep(parts[0]);
    });
    std::printf("  sum   %6zu-float chunks %9zu chunks  %8.2f GB/s      (%6.2f ms per loop)\n",
                chunk, n_chunks, bytes / s * 1e-9, s * 1e3);
  }
  // 4. Copy of a large array, chunks of 262,144 floats.
  {
    const std::size_t chunk = 262144;
    const double s = median_seconds(sz.reps, [&] {
      pool->install([&] {
        tp::for_each_chunk(0, len, chunk, [&](std::size_t lo, std::size_t hi) {
          std::memcpy(dst.data() + lo, src.data() + lo, (hi - lo) * sizeof(float));
        });
      });
      keep(dst[0]);
    });
    std::printf("  copy  %6zu-float chunks                %8.2f GB/s      (%6.2f ms per loop, read+write)\n",
                chunk, 2 * bytes / s * 1e-9, s * 1e3);
  }
  pool->shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const Sizes sz = quick ? Sizes{1 << 16, std::size_t{1} << 24, 5}
                         : Sizes{1 << 20, std::size_t{1} << 26, 15};
  const std::size_t all = tarnvelde::pool::default_num_threads();
  std::printf("bench_pool: %zu-float array (%.0f MiB), median of %d runs\n", sz.array_len,
              static_cast<double>(sz.array_len) * 4 / (1 << 20), sz.reps);

  std::vector<float> src(sz.array_len);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i % 1024) * 0.5f;
  std::vector<float> dst(sz.array_len, 0.0f);

  std::vector<std::size_t> sizes{1};
  if (all > 1) sizes.push_back(all);
  for (std::size_t t : sizes) {
    std::printf("\n%zu worker%s\n", t, t == 1 ? "" : "s");
    bench_pool_size(t, sz, src, dst);
  }
  return 0;
}
