// Objective gradient benchmark: binary:logistic, multi:softprob (K = 4) and
// reg:squarederror over 10,000,000 rows at one worker and at every worker,
// in rows per second and as a ratio to a pure read-and-write pass over the
// same buffers (the memory-bandwidth limit of a gradient call).
//
//   bench_objective [--quick]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "objective/common.hpp"
#include "objective/logistic.hpp"
#include "objective/multiclass.hpp"
#include "objective/choice.hpp"
#include "objective/squared.hpp"
#include "pool/pool.hpp"
#include "pool/process.hpp"
#include "pool/sized.hpp"
#include "simd/mod.hpp"
#include "timing.hpp"

namespace {

using namespace tarnvelde;
using objective::GradientPair;
using Clock = std::chrono::steady_clock;

using tarnvelde::bench::median_seconds;

// Reads every margin and label and writes every pair, with the gradient
// driver's chunking: the floor any gradient call pays.
void copy_pass(std::span<const float> margins, std::span<const float> labels, std::span<GradientPair> out,
               std::size_t k) {
  const std::size_t n = labels.size();
  objective::for_each_row_chunk(n, true, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float y = labels[i];
      for (std::size_t j = 0; j < k; ++j) out[i * k + j] = {margins[i * k + j], y};
    }
  });
}

void run_case(const char* name, const objective::Objective& obj, std::size_t n, std::size_t threads, int reps) {
  const std::size_t k = obj.n_outputs();
  std::vector<float> margins(n * k), labels(n);
  for (std::size_t i = 0; i < n * k; ++i) margins[i] = static_cast<float>(static_cast<int>(i % 61) - 30) * 0.2f;
  for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<float>(i % (k == 1 ? 2 : k));
  std::vector<GradientPair> out(n * k);
  double t_grad = 0.0, t_copy = 0.0;
  auto r = pool::run_with_nthread(threads, [&]() -> Result<int> {
    obj.gradient(margins, labels, std::nullopt, out);  // warm-up, pages touched
    copy_pass(margins, labels, out, k);
    t_grad = median_seconds(reps, [&] { obj.gradient(margins, labels, std::nullopt, out); });
    t_copy = median_seconds(reps, [&] { copy_pass(margins, labels, out, k); });
    return 0;
  });
  if (!r) {
    std::printf("%s: %s\n", name, r.error().to_string().c_str());
    return;
  }
  std::printf("%-22s threads %3zu  %8.1f Mrows/s  read-write pass %8.1f Mrows/s  ratio %.2f\n", name, threads,
              n / t_grad / 1e6, n / t_copy / 1e6, t_grad / t_copy);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::size_t n = quick ? 1'000'000 : 10'000'000;
  const int reps = quick ? 3 : 7;
  const std::size_t all = pool::default_num_threads();
  std::printf("rows %zu, AVX2/FMA %s, workers 1 and %zu\n", n, simd::cpu_has_avx2_fma() ? "yes" : "no", all);
  const objective::LogisticObjective logistic(1.0f, objective::LogisticKind::BinaryLogistic);
  const objective::SoftmaxObjective softprob(4, true);
  const objective::SquaredErrorObjective squared(1.0f);
  for (std::size_t threads : {std::size_t{1}, all}) {
    run_case("binary:logistic", logistic, n, threads, reps);
    run_case("multi:softprob K=4", softprob, n, threads, reps);
    run_case("reg:squarederror", squared, n, threads, reps);
  }
  return 0;
}
