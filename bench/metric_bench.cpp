// Metric benchmark: rmse, logloss, auc and ndcg@10 over 10,000,000 rows (ndcg
// over 100,000 query groups of 100 rows) at one worker and at every worker,
// in milliseconds per evaluation and as a ratio to one timed read of the
// inputs (the sum of every prediction and label, the least any metric pays).
//
//   bench_metric [--quick] [--rows N] [--threads 1,2,8] [--metrics logloss,auc]
//                [--reps R]
//
// --rows sets the row count (200000 is the held-out set of train_peers.py's
// hard set), --threads the worker counts (default 1 and all), --metrics the
// metrics run (default all four).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/meta.hpp"
#include "metric/metric.hpp"
#include "pool/pool.hpp"
#include "pool/process.hpp"
#include "pool/sized.hpp"
#include "timing.hpp"

namespace {

using namespace tarnvelde;
using Clock = std::chrono::steady_clock;

using tarnvelde::bench::median_seconds;

// One pass over the predictions and the labels. The result is kept in a
// volatile so the loop is not optimised away.
volatile double g_sink = 0.0;
void read_pass(const std::vector<float>& predictions, const std::vector<float>& labels) {
  double s = 0.0;
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    s += static_cast<double>(predictions[i]) + static_cast<double>(labels[i]);
  }
  g_sink = s;
}

struct Inputs {
  std::vector<float> predictions;
  std::vector<float> labels;
  std::vector<std::uint64_t> group_ptr;  // empty: no query groups
};

// Deterministic pseudo-random values (a 32-bit LCG), so every run scores the
// same inputs.
struct Lcg {
  std::uint32_t s;
  float next() {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) * (1.0f / 16777216.0f);  // [0, 1)
  }
};

Inputs make_inputs(std::size_t n, bool probabilities, bool graded, std::size_t group_size) {
  Inputs in;
  in.predictions.resize(n);
  in.labels.resize(n);
  Lcg rng{12345u};
  for (std::size_t i = 0; i < n; ++i) {
    const float u = rng.next();
    const float v = rng.next();
    in.labels[i] = graded ? static_cast<float>(static_cast<int>(v * 5.0f)) : (v < 0.4f ? 1.0f : 0.0f);
    // Informative but noisy scores; probabilities stay inside (0, 1).
    const float score = 0.7f * u + 0.3f * (graded ? in.labels[i] / 4.0f : in.labels[i]);
    in.predictions[i] = probabilities ? 0.01f + 0.98f * score : 4.0f * score - 2.0f;
  }
  if (group_size > 0) {
    for (std::size_t g = 0; g <= n / group_size; ++g) in.group_ptr.push_back(g * group_size);
  }
  return in;
}

void run_case(const char* name, const metric::Metric& m, const Inputs& in, std::size_t threads, int reps) {
  data::InfoView view;
  view.labels = std::span<const float>(in.labels);
  view.n_rows = in.labels.size();
  if (!in.group_ptr.empty()) view.group_ptr = std::span<const std::uint64_t>(in.group_ptr);
  double score = 0.0, t_metric = 0.0, t_read = 0.0;
  auto r = pool::run_with_nthread(threads, [&]() -> Result<int> {
    score = m.evaluate_info(in.predictions, view);  // warm-up
    read_pass(in.predictions, in.labels);
    t_metric = median_seconds(reps, [&] { score = m.evaluate_info(in.predictions, view); });
    t_read = median_seconds(reps, [&] { read_pass(in.predictions, in.labels); });
    return 0;
  });
  if (!r) {
    std::printf("%s: %s\n", name, r.error().to_string().c_str());
    return;
  }
  std::printf("%-8s threads %3zu  %9.3f ms  read %7.3f ms  ratio %7.2f  score %.17g\n", name, threads,
              t_metric * 1e3, t_read * 1e3, t_metric / t_read, score);
}

using bench::parse_counts;

bool listed(const std::string& list, const char* name) {
  if (list.empty()) return true;
  const std::string item = std::string(",") + name + ",";
  return ("," + list + ",").find(item) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::size_t rows = 0;
  int reps = 0;
  std::vector<std::size_t> thread_counts;
  std::string metrics;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--quick") {
      quick = true;
    } else if (a == "--rows" && has_value) {
      rows = parse_counts(argv[++i]).front();
    } else if (a == "--threads" && has_value) {
      thread_counts = parse_counts(argv[++i]);
    } else if (a == "--metrics" && has_value) {
      metrics = argv[++i];
    } else if (a == "--reps" && has_value) {
      reps = static_cast<int>(parse_counts(argv[++i]).front());
    } else {
      std::printf("usage: bench_metric [--quick] [--rows N] [--threads 1,2,8] [--metrics logloss,auc] [--reps R]\n");
      return 2;
    }
  }
  const std::size_t n = rows ? rows : quick ? 1'000'000 : 10'000'000;
  if (reps == 0) reps = quick ? 3 : 5;
  const std::size_t all = pool::default_num_threads();
  if (thread_counts.empty()) thread_counts = {1, all};
  std::printf("rows %zu (ndcg: groups of 100), workers", n);
  for (const std::size_t t : thread_counts) std::printf(" %zu", t);
  std::printf("\n");

  auto build = [](const metric::MetricKind& kind) {
    auto m = metric::build_metric(kind, 1);
    if (!m) {
      std::printf("%s: %s\n", kind.name().c_str(), m.error().to_string().c_str());
      std::exit(1);
    }
    return std::move(*m);
  };
  const auto rmse = build(metric::MetricKind::plain(metric::MetricId::Rmse));
  const auto logloss = build(metric::MetricKind::plain(metric::MetricId::Logloss));
  const auto auc = build(metric::MetricKind::plain(metric::MetricId::Auc));
  const auto ndcg = build(metric::MetricKind::ranking(metric::MetricId::Ndcg, 10));

  const Inputs regression = make_inputs(n, false, false, 0);
  const Inputs binary = make_inputs(n, true, false, 0);
  const Inputs ranking = make_inputs(n, false, true, 100);
  for (const std::size_t threads : thread_counts) {
    if (listed(metrics, "rmse")) run_case("rmse", *rmse, regression, threads, reps);
    if (listed(metrics, "logloss")) run_case("logloss", *logloss, binary, threads, reps);
    if (listed(metrics, "auc")) run_case("auc", *auc, binary, threads, reps);
    if (listed(metrics, "ndcg@10")) run_case("ndcg@10", *ndcg, ranking, threads, reps);
  }
  return 0;
}
