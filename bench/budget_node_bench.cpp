// Budget-tree node benchmark: the time of one node search of the budget
// builder (its five-fold histogram from the node's rows, every feature's
// cross-fitted search and the choice) against the hist builder's work for a
// node of the same row count (one histogram pass over the node's rows plus
// its split search), on a seeded 48,000 x 20 matrix (256 bins) with
// logistic-like gradient pairs. Node rows are an ascending random subset of
// the rows, as the budget builder's stable partition leaves them.
//
//   bench_budget_node [--repeat R] [--threads 1,8] [--rows 64,256,...]
//
// Timings are the best of R runs (after one untimed run), which on a
// loaded machine moves less than a median; at one worker they are the
// thread's CPU time. Result lines:
// keyword then key=value fields; ratio = budget / hist.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "pool/pool.hpp"
#include "pool/sized.hpp"
#include "rng/rng.hpp"
#include "tree/builder/budget/node_search.hpp"
#include "tree/builder/constraints.hpp"
#include "tree/builder/search.hpp"
#include "tree/builder/settings.hpp"
#include "tree/hist/mod.hpp"

namespace {

using namespace tarnvelde;
using Clock = std::chrono::steady_clock;
namespace tb = tree::builder::budget;

// The calling thread's CPU time: with one worker all the work is on it, and
// a loaded machine's descheduling does not count.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

template <class F>
double best_seconds(int reps, bool cpu_time, F&& f) {
  std::vector<double> t;
  f();
  for (int r = 0; r < reps; ++r) {
    if (cpu_time) {
      const double a = thread_seconds();
      f();
      t.push_back(thread_seconds() - a);
    } else {
      const auto a = Clock::now();
      f();
      t.push_back(std::chrono::duration<double>(Clock::now() - a).count());
    }
  }
  return *std::min_element(t.begin(), t.end());
}

std::vector<std::size_t> parse_list(const char* s) {
  std::vector<std::size_t> out;
  for (const char* p = s; *p;) {
    out.push_back(std::strtoull(p, const_cast<char**>(&p), 10));
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 21;
  std::vector<std::size_t> threads{1, 8};
  std::vector<std::size_t> sizes{64, 256, 1024, 4096, 16384, 48000};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = parse_list(argv[++i]);
    else if (!std::strcmp(argv[i], "--rows") && i + 1 < argc) sizes = parse_list(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_budget_node [--repeat R] [--threads 1,8] [--rows 64,256,...]\n");
      return 2;
    }
  }
  const std::size_t n = 48000, cols = 20;
  rng::Rng g = rng::Rng::seed_from_u64(11);
  std::vector<float> v(n * cols);
  for (auto& x : v) x = g.next_f32();
  auto m = data::DMatrix::from_vec(std::move(v), n, cols);
  auto cuts = data::QuantileCuts::build(*m, 256);
  const data::BinnedIndex b = data::BinnedIndex::build(*m, std::move(*cuts));
  std::vector<objective::GradientPair> grads(n);
  for (auto& p : grads) {
    const float q = g.next_f32() * 0.8f + 0.1f;
    p = {g.next_f32() < q ? q - 1.0f : q, q * (1.0f - q)};
  }

  const config::TrainingParams params;
  tree::builder::HistTreeBuilder hb;
  hb.constraints = tree::builder::SplitConstraints::from_params(params);
  hb.backend = &tree::hist::CpuHistogramBackend::instance();
  std::vector<std::uint32_t> features(cols);
  for (std::size_t f = 0; f < cols; ++f) features[f] = static_cast<std::uint32_t>(f);
  tree::hist::Histogram hist(b.total_bins());

  for (const std::size_t size : sizes) {
    // An ascending random subset of `size` rows.
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < n; ++r)
      if (g.next_f64() * static_cast<double>(n - r) < static_cast<double>(size - rows.size())) rows.push_back(r);
    tb::BudgetNodeContext ctx;
    for (const std::uint32_t r : rows) ctx.stats.add_row(tb::fold_of(r), grads[r].grad, grads[r].hess);
    ctx.rows = rows.size();
    ctx.depth = 4;
    ctx.priority = tb::set_score(ctx.stats);
    ctx.learning_rate = 0.1f;
    tree::builder::NodeContext hctx;
    hctx.grad = ctx.stats.grad_total();
    hctx.hess = ctx.stats.hess_total();
    hctx.rows = rows.size();
    hctx.weight = -hctx.grad / (hctx.hess + 1.0);
    for (const std::size_t t : threads) {
      auto r = pool::run_with_nthread(t, [&]() -> Result<int> {
        tb::BudgetNodeSearch search(b);
        double found = 0.0;
        const double budget = best_seconds(repeat, t == 1, [&] {
          auto s = search.run(grads, rows, ctx);
          found = s ? s->score : 0.0;
        });
        tree::builder::NodeSplit best;
        const double plain = best_seconds(repeat, t == 1, [&] {
          hb.backend->build_histogram(b, rows, grads, hist);
          best = tree::builder::NodeSplit{};
          tree::builder::find_best_splits(best, hb, b, hist, features, nullptr, hctx);
        });
        std::printf("node rows=%zu threads=%zu budget_us=%.1f hist_us=%.1f ratio=%.2f score=%.6g\n", rows.size(), t,
                    budget * 1e6, plain * 1e6, budget / plain, found);
        return 0;
      });
      if (!r) std::fprintf(stderr, "pool: %s\n", r.error().to_string().c_str());
    }
  }
  return 0;
}
