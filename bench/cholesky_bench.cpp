// The exact kernel solver's Cholesky factorisation against NumPy's
// (LAPACK through OpenBLAS), on the same symmetric positive definite matrix
// in one run: ours at 1 worker (--full only) and at all workers, NumPy with
// its own threads, then the ratio.
//
//   bench_cholesky [--quick] [--full] [--one]   (n = 8192; --quick: n = 2048)
//
// --one compares one worker with single-threaded OpenBLAS at n = 4096 (the
// fairer figure on a loaded machine, where OpenBLAS's spinning threads
// suffer most).
// NumPy runs in a child `python3` (the one on PATH) that builds the same
// matrix from the same formula and prints its factorisation time.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inference/linalg.hpp"
#include "pool/pool.hpp"
#include "pool/sized.hpp"
#include "timing.hpp"

namespace {

using tarnvelde::inference::linalg::cholesky_in_place;

// A[i][j] = exp(-|i - j| / 64) + n x [i == j]: dense, well conditioned.
void fill(std::vector<double>& a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double d = static_cast<double>(i > j ? i - j : j - i);
      a[i * n + j] = std::exp(-d / 64.0) + (i == j ? static_cast<double>(n) : 0.0);
    }
}

// Median time of the factorisation alone (the matrix refilled before each).
double ours(std::size_t n, int reps) {
  std::vector<double> a(n * n);
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    fill(a, n);
    t.push_back(tarnvelde::bench::median_seconds(1, [&] {
      if (!cholesky_in_place(a, n)) std::fprintf(stderr, "factorisation failed\n");
    }));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double numpy(std::size_t n, int reps) {
  const std::string cmd =
      "python3 -c \"import time, numpy as np\n"
      "n = " + std::to_string(n) + "\n"
      "i = np.arange(n, dtype=np.float64)\n"
      "a = np.exp(-np.abs(i[:, None] - i[None, :]) / 64.0) + n * np.eye(n)\n"
      "ts = []\n"
      "for _ in range(" + std::to_string(reps) + "):\n"
      "    t = time.perf_counter(); np.linalg.cholesky(a); ts.append(time.perf_counter() - t)\n"
      "print(sorted(ts)[len(ts) // 2])\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nan("");
  double t = std::nan("");
  if (std::fscanf(p, "%lf", &t) != 1) t = std::nan("");
  pclose(p);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, full = false, one = false;
  for (int i = 1; i < argc; ++i) {
    quick = quick || std::strcmp(argv[i], "--quick") == 0;
    full = full || std::strcmp(argv[i], "--full") == 0;
    one = one || std::strcmp(argv[i], "--one") == 0;
  }
  const std::size_t n = quick ? 2048 : (one ? 4096 : 8192);
  if (one) {
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    auto t = tarnvelde::pool::run_with_nthread(1, [&]() -> tarnvelde::Result<double> { return ours(n, 1); });
    const double r = numpy(n, 1);
    std::printf("Cholesky of a dense %zu x %zu SPD matrix, one thread each\n", n, n);
    std::printf("  ours, 1 worker:        %8.3f s  (%.1f GFLOP/s)\n", *t,
                static_cast<double>(n) * n * n / 3.0 / *t * 1e-9);
    std::printf("  numpy.linalg.cholesky: %8.3f s  (OPENBLAS_NUM_THREADS=1)\n", r);
    std::printf("  ratio ours / numpy: %.2f\n", *t / r);
    return 0;
  }
  const int reps = quick ? 3 : 1;
  const std::size_t workers = tarnvelde::pool::current_num_threads();
  std::printf("Cholesky of a dense %zu x %zu SPD matrix\n", n, n);
  if (full) {
    auto one = tarnvelde::pool::run_with_nthread(1, [&]() -> tarnvelde::Result<double> { return ours(n, reps); });
    std::printf("  ours, 1 worker:     %8.3f s\n", *one);
  }
  const double t = ours(n, reps);
  std::printf("  ours, %zu workers:   %8.3f s  (%.1f GFLOP/s)\n", workers, t,
              static_cast<double>(n) * n * n / 3.0 / t * 1e-9);
  const double r = numpy(n, reps);
  std::printf("  numpy.linalg.cholesky: %8.3f s\n", r);
  std::printf("  ratio ours / numpy: %.2f (target <= 3)\n", t / r);
  return 0;
}
