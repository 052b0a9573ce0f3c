#include "metric/ordered_sum.hpp"

#include "metric/logloss_kernels.hpp"
#include "metric/vector_log.hpp"

namespace tarnvelde::metric {

namespace {

// Terms per attempt on the grid: a failed check costs one run of additions.
constexpr std::size_t kOrderedRun = 256;

}  // namespace

double ordered_sum(double s, const double* t, std::size_t n) noexcept {
  const LogKernel kernel = best_log_kernel();
  for (std::size_t i = 0; i < n;) {
    const std::size_t m = n - i < kOrderedRun ? n - i : kOrderedRun;
    double out = 0.0;
    const bool done = kernel == LogKernel::Avx512 ? grid_sum_avx512(s, t + i, m, out)
                      : kernel == LogKernel::Avx2 ? grid_sum_avx2(s, t + i, m, out)
                                                  : false;
    if (done) {
      s = out;
    } else {
      for (std::size_t j = i; j < i + m; ++j) s += t[j];
    }
    i += m;
  }
  return s;
}

}  // namespace tarnvelde::metric
