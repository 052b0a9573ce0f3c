// EBM leaf-kernel inference on a 5,000-row Boulevard EBM with 10 features
// and 5 pairs: `EbmInference::fit`, `term_bands` of every term and 90 %
// prediction intervals of 10,000 query rows, with the exact solver and with
// the Nyström solver (500 landmarks). Each solver runs in a child process
// of its own on the same seeded model, so that its peak memory is its own.
//
//   bench_ebm_inference [--quick] [--rounds R] [--depth D] [--max-bin B] [--only exact|nystrom]
//
// Defaults: 100 rounds per stage of depth-3 trees, eta 0.5, subsample 0.8,
// max_bin 32 (the pair grids then hold about 1,000 cells each; at 256 bins
// they hold about 10,000, and the bands of a pair cost ten times as much).
// --quick: 1,000 training rows, 30 rounds, 2,000 query rows.
//
// Printed per solver: the whole call of each query kind and of the fit, the
// fit taken apart into its steps (noise variance, term kernels, stage
// solver: kernel rows and Cholesky, or landmark Gram rows, pivoted Cholesky,
// cross kernel, feature solves, normal equations and their factor), and the
// work of the queries taken apart (centred kernel columns, stage solves,
// main-stage correction, cell lookups, predictions) as shares of the summed
// worker time. Memory: the peak resident set above the child's level at
// its start (the high-water mark is reset before each phase) and what the
// fitted state keeps.
//
// The step figures come from a second pass that repeats the fit's and the
// queries' steps with the same public pieces (`TermKernel::build`, stage
// kernel rows, `linalg`, `KernelSolver`); the whole-call figures are those of
// the library's own calls.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "config/intake.hpp"
#include "data/dmatrix.hpp"
#include "ebm/record.hpp"
#include "inference/ebm.hpp"
#include "inference/linalg.hpp"
#include "model/predict_values.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "training/api.hpp"

namespace {

using namespace tarnvelde;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Options {
  std::size_t rows = 5000, queries = 10000, rounds = 100, depth = 3, max_bin = 32;
  std::string only;
};

// Resident set and its high-water mark from /proc, in MiB.
double status_mib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::size_t k = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, k, key) == 0) return std::atof(line.c_str() + k + 1) / 1024.0;
  return std::nan("");
}
void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// y = sin(2 x0) + x1^2 / 2 + x2 x3 + step(x4) + x5 x6 / 2 + N(0, 0.25), x uniform in [-2, 2).
data::DMatrix make_set(std::size_t n, std::uint64_t seed, bool labels) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  const std::size_t f = 10;
  std::vector<float> x(n * f), y(n);
  for (std::size_t r = 0; r < n; ++r) {
    float* v = x.data() + r * f;
    for (std::size_t c = 0; c < f; ++c) v[c] = static_cast<float>(g.next_f64() * 4.0 - 2.0);
    const double u1 = g.next_f64(), u2 = g.next_f64();
    const double noise = std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(6.283185307179586 * u2);
    y[r] = static_cast<float>(std::sin(2.0 * v[0]) + 0.5 * v[1] * v[1] + v[2] * v[3] + (v[4] > 0 ? 1.0 : -0.5) +
                              0.5 * v[5] * v[6] + 0.5 * noise);
  }
  auto m = data::DMatrix::from_dense(x, n, f, std::nanf(""));
  if (!m) std::abort();
  if (!labels) return std::move(*m);
  auto l = data::DMatrix::set_labels(std::move(*m), y, 1);
  if (!l) std::abort();
  return std::move(*l);
}

// Summed worker seconds per named step of a parallel pass.
struct Steps {
  std::vector<std::string> names;
  std::vector<std::atomic<long long>> ns;
  explicit Steps(std::vector<std::string> n) : names(std::move(n)), ns(names.size()) {}
  void add(std::size_t i, Clock::time_point t0) {
    ns[i] += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  }
  void print(const char* what) const {
    double total = 0;
    for (const auto& v : ns) total += static_cast<double>(v.load()) * 1e-9;
    std::printf("    %s, summed over the workers %.3f s:", what, total);
    for (std::size_t i = 0; i < names.size(); ++i)
      std::printf(" %s %.1f%%", names[i].c_str(), total > 0 ? 100.0 * static_cast<double>(ns[i].load()) * 1e-9 / total : 0.0);
    std::printf("\n");
  }
};

// The fit's steps, one after another, as EbmInference::fit takes them.
void fit_steps(const model::BoostedModel& m, const data::DMatrix& train, std::uint64_t landmarks) {
  using namespace inference;
  const ebm::EbmInfo& info = *m.ebm;
  const double lambda = info.boulevard->learning_rate, ridge = 1.0 / lambda;
  const double c = info.boulevard->reg_lambda / info.boulevard->subsample;
  const std::size_t n = train.n_rows();
  std::vector<std::pair<std::string, double>> t;
  auto t0 = Clock::now();
  (void)estimate_noise_variance(m, train, NoiseVariance{NoiseVariance::Residuals{}});
  t.emplace_back("noise variance", since(t0));
  t0 = Clock::now();
  auto layout = info.check_boulevard_layout();
  t.emplace_back("layout", since(t0));
  const char* stage_name[] = {"main", "pairs"};
  for (std::size_t s = 0; s < layout->size(); ++s) {
    const ebm::EbmStage& st = (*layout)[s];
    const std::string sn = stage_name[std::min<std::size_t>(s, 1)];
    StageKernel stage;
    t0 = Clock::now();
    for (std::uint64_t term = st.term_begin; term < st.term_end; ++term)
      stage.term_kernels.push_back(std::move(*TermKernel::build(m, train, c, static_cast<std::size_t>(term))));
    stage.row_means.assign(n, 0.0);
    for (const TermKernel& k : stage.term_kernels)
      for (std::size_t i = 0; i < n; ++i) stage.row_means[i] += k.row_means[i];
    double total = -0.0;
    for (const double x : stage.row_means) total += x;
    stage.grand_mean = total / static_cast<double>(n);
    stage.n = n;
    t.emplace_back(sn + ": term kernels", since(t0));
    if (landmarks == 0) {
      t0 = Clock::now();
      std::vector<double> a(n * n, 0.0);
      pool::for_range(0, n, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) stage.add_row(i, std::span<double>(a.data() + i * n, n));
      });
      for (std::size_t i = 0; i < n; ++i) a[i * n + i] += ridge;
      t.emplace_back(sn + ": kernel rows", since(t0));
      t0 = Clock::now();
      (void)linalg::cholesky_in_place(a, n);
      t.emplace_back(sn + ": Cholesky", since(t0));
      continue;
    }
    // Nyström: the landmark draw and Gram rows, the pivoting, the cross
    // kernel and its feature solves; the normal equations and their factor
    // are what the whole build takes beyond these.
    const std::size_t mm = std::min<std::size_t>(landmarks, n);
    const auto b0 = Clock::now();
    t0 = Clock::now();
    std::vector<std::uint64_t> all(n);
    std::iota(all.begin(), all.end(), std::uint64_t{0});
    if (mm < n) {
      rng::Rng g = rng::Rng::seed_from_u64(7 ^ kNystromStream);
      g.shuffle(std::span<std::uint64_t>(all));
      all.resize(mm);
      std::sort(all.begin(), all.end());
    }
    std::vector<double> w = landmark_kernel_rows(stage, all);
    const double gram = since(t0);
    t0 = Clock::now();
    linalg::PivotedFactor piv = linalg::pivoted_cholesky(w, mm);
    const double pivot = since(t0);
    const std::size_t r = piv.pivots.size();
    t0 = Clock::now();
    std::vector<double> phi(n * r, 0.0), scratch(n);
    for (std::size_t k = 0; k < r; ++k) {
      std::fill(scratch.begin(), scratch.end(), 0.0);
      stage.add_row(static_cast<std::size_t>(all[piv.pivots[k]]), scratch);
      for (std::size_t j = 0; j < n; ++j) phi[j * r + k] = scratch[j];
    }
    const double cross = since(t0);
    t0 = Clock::now();
    pool::for_range(0, n, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j)
        linalg::solve_lower_in_place(piv.factor, r, std::span<double>(phi.data() + j * r, r), 1);
    });
    const double feat = since(t0);
    const double parts = since(b0);
    t0 = Clock::now();
    (void)KernelSolver::build(n, ridge, landmarks, 7, stage);
    const double whole = since(t0);
    t.emplace_back(sn + ": landmark Gram rows", gram);
    t.emplace_back(sn + ": pivoted Cholesky (rank " + std::to_string(r) + ")", pivot);
    t.emplace_back(sn + ": cross kernel", cross);
    t.emplace_back(sn + ": feature solves", feat);
    t.emplace_back(sn + ": normal equations + factor", std::max(0.0, whole - parts));
  }
  double total = 0;
  for (const auto& [name, s] : t) total += s;
  std::printf("    fit steps (repeated one by one, %.3f s):", total);
  for (const auto& [name, s] : t) std::printf("\n      %-40s %8.3f s %5.1f%%", name.c_str(), s, 100.0 * s / total);
  std::printf("\n");
}

// The work of term_bands over every term and of the variance factors of the
// query rows, per step, summed over the workers.
void query_steps(const inference::EbmInference& ei, const data::DMatrix& query) {
  using namespace inference;
  const std::size_t n = ei.stage(0).n;
  Steps bands({"centred columns", "stage solve", "main-stage correction", "squares"});
  const ebm::EbmInfo& info = *ei.model().ebm;
  for (std::size_t term = 0; term < info.terms.size(); ++term) {
    const auto [s, q] = ei.term_slot(term);
    const TermKernel& k = ei.stage(static_cast<std::size_t>(s)).term_kernels[static_cast<std::size_t>(q)];
    const std::size_t cells = static_cast<std::size_t>(k.grid.cells());
    pool::for_each_chunk(0, cells, 32, [&](std::size_t lo, std::size_t hi) {
      const std::size_t w = hi - lo;
      KernelRowScratch scratch;
      auto t0 = Clock::now();
      std::vector<double> b(w * n, 0.0);
      for (std::size_t t = 0; t < w; ++t) k.centred_column(lo + t, scratch, std::span<double>(b.data() + t * n, n));
      bands.add(0, t0);
      t0 = Clock::now();
      ei.stage(static_cast<std::size_t>(s)).solver->solve_block(b, w, ei.ridge());
      bands.add(1, t0);
      if (s != 0) {
        t0 = Clock::now();
        ei.correct_for_main_stage(b, w);
        bands.add(2, t0);
      }
      t0 = Clock::now();
      volatile double sink = 0;
      for (const double x : b) sink = sink + x * x;
      bands.add(3, t0);
    });
  }
  bands.print("term bands of every term");

  Steps vf({"cell lookups", "centred columns", "main-stage solve", "pair-stage solve", "main-stage correction",
            "squares", "predictions"});
  const std::size_t rows = query.n_rows();
  auto t0 = Clock::now();
  std::vector<std::vector<std::vector<std::uint64_t>>> cells(ei.n_stages());
  for (std::size_t s = 0; s < ei.n_stages(); ++s)
    for (const TermKernel& k : ei.stage(s).term_kernels) {
      std::vector<std::uint64_t> c(rows);
      for (std::size_t i = 0; i < rows; ++i) c[i] = k.grid.cell_of_row(query, i);
      cells[s].push_back(std::move(c));
    }
  vf.add(0, t0);
  pool::for_each_chunk(0, rows, 32, [&](std::size_t lo, std::size_t hi) {
    const std::size_t w = hi - lo;
    KernelRowScratch scratch;
    std::vector<double> col(n);
    std::vector<std::vector<double>> blocks(ei.n_stages());
    for (std::size_t s = 0; s < ei.n_stages(); ++s) {
      auto t1 = Clock::now();
      blocks[s].assign(w * n, 0.0);
      const auto& kernels = ei.stage(s).term_kernels;
      for (std::size_t t = 0; t < w; ++t)
        for (std::size_t j = 0; j < kernels.size(); ++j) {
          kernels[j].centred_column(cells[s][j][lo + t], scratch, col);
          for (std::size_t i = 0; i < n; ++i) blocks[s][t * n + i] += col[i];
        }
      vf.add(1, t1);
      t1 = Clock::now();
      ei.stage(s).solver->solve_block(blocks[s], w, ei.ridge());
      vf.add(s == 0 ? 2 : 3, t1);
    }
    if (ei.n_stages() == 2) {
      auto t1 = Clock::now();
      ei.correct_for_main_stage(blocks[1], w);
      vf.add(4, t1);
    }
    auto t1 = Clock::now();
    volatile double sink = 0;
    for (std::size_t i = 0; i < w * n; ++i) sink = sink + (blocks[0][i] + (blocks.size() > 1 ? blocks[1][i] : 0.0));
    vf.add(5, t1);
  });
  t0 = Clock::now();
  (void)model::predict_values(ei.model(), query);
  vf.add(6, t0);
  vf.print("prediction intervals");
}

int child(const std::shared_ptr<const model::BoostedModel>& model, const data::DMatrix& train,
          const data::DMatrix& query, const char* name, std::uint64_t landmarks) {
  using namespace inference;
  const double start = status_mib("VmRSS:");
  reset_peak();
  auto t0 = Clock::now();
  auto ei = EbmInference::fit(model, train, NoiseVariance{NoiseVariance::Residuals{}}, landmarks, 7);
  const double fit_s = since(t0);
  if (!ei) {
    std::fprintf(stderr, "fit failed: %s\n", ei.error().to_string().c_str());
    return 1;
  }
  const double fit_peak = status_mib("VmHWM:") - start, kept = status_mib("VmRSS:") - start;
  reset_peak();
  const std::size_t terms = model->ebm->terms.size();
  double main_s = 0, pair_s = 0;
  std::size_t main_cells = 0, pair_cells = 0;
  std::vector<double> se;
  for (std::size_t t = 0; t < terms; ++t) {
    t0 = Clock::now();
    auto b = ei->term_bands(t, 0.1);
    const double s = since(t0);
    if (!b) return 1;
    (model->ebm->terms[t].size() == 1 ? main_s : pair_s) += s;
    (model->ebm->terms[t].size() == 1 ? main_cells : pair_cells) += b->standard_errors.size();
    se.insert(se.end(), b->standard_errors.begin(), b->standard_errors.end());
  }
  const double bands_peak = status_mib("VmHWM:") - start;
  reset_peak();
  t0 = Clock::now();
  auto iv = ei->prediction_intervals(query, 0.1);
  const double iv_s = since(t0);
  if (!iv) return 1;
  const double iv_peak = status_mib("VmHWM:") - start;
  const double total = fit_s + main_s + pair_s + iv_s;
  std::printf("  %s (%u workers)\n", name, static_cast<unsigned>(pool::current_num_threads()));
  std::printf("    fit                 %8.3f s  %5.1f%%   peak +%.0f MiB, kept +%.0f MiB\n", fit_s,
              100 * fit_s / total, fit_peak, kept);
  std::printf("    term_bands, main    %8.3f s  %5.1f%%   (%zu cells)\n", main_s, 100 * main_s / total, main_cells);
  std::printf("    term_bands, pairs   %8.3f s  %5.1f%%   (%zu cells)   peak +%.0f MiB\n", pair_s,
              100 * pair_s / total, pair_cells, bands_peak);
  std::printf("    prediction intervals %7.3f s  %5.1f%%   (%zu rows)   peak +%.0f MiB\n", iv_s, 100 * iv_s / total,
              query.n_rows(), iv_peak);
  std::printf("    total               %8.3f s\n", total);
  // The bands' standard errors and the intervals' half-widths, for the
  // comparison of the solvers in the parent.
  const std::string out = std::string("/tmp/bench_ebm_inference_") + name + ".bin";
  if (FILE* f = std::fopen(out.c_str(), "wb")) {
    std::vector<double> half(iv->n_rows);
    for (std::size_t i = 0; i < iv->n_rows; ++i) half[i] = (iv->bounds[2 * i + 1] - iv->bounds[2 * i]) / 2;
    const std::size_t a = se.size(), h = half.size();
    std::fwrite(&a, sizeof a, 1, f);
    std::fwrite(se.data(), sizeof(double), a, f);
    std::fwrite(&h, sizeof h, 1, f);
    std::fwrite(half.data(), sizeof(double), h, f);
    std::fclose(f);
  }
  fit_steps(*model, train, landmarks);
  query_steps(*ei, query);
  std::fflush(stdout);
  return 0;
}

std::vector<double> read_doubles(FILE* f) {
  std::size_t k = 0;
  if (std::fread(&k, sizeof k, 1, f) != 1) return {};
  std::vector<double> v(k);
  if (std::fread(v.data(), sizeof(double), k, f) != k) return {};
  return v;
}

double mean_rel_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  std::size_t m = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (b[i] > 0) {
      s += std::abs(a[i] - b[i]) / b[i];
      ++m;
    }
  return m ? s / static_cast<double>(m) : std::nan("");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::size_t { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0; };
    if (a == "--quick") {
      o.rows = 1000;
      o.queries = 2000;
      o.rounds = 30;
    } else if (a == "--rounds") {
      o.rounds = next();
    } else if (a == "--depth") {
      o.depth = next();
    } else if (a == "--max-bin") {
      o.max_bin = next();
    } else if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_ebm_inference [--quick] [--rounds R] [--depth D] [--max-bin B] "
                           "[--only exact|nystrom]\n");
      return 2;
    }
  }
  double load[3] = {0, 0, 0};
  if (o.only.empty()) {
    // Each solver in a child of its own (before this process starts any
    // pool), then the comparison of their results.
    getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::fflush(stdout);
    for (const char* name : {"exact", "nystrom"}) {
      std::vector<std::string> args(argv, argv + argc);
      args.push_back("--only");
      args.push_back(name);
      std::vector<char*> cargs;
      for (std::string& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        execv("/proc/self/exe", cargs.data());
        _exit(127);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  %s: child failed\n", name);
    }
    FILE* e = std::fopen("/tmp/bench_ebm_inference_exact.bin", "rb");
    FILE* y = std::fopen("/tmp/bench_ebm_inference_nystrom.bin", "rb");
    if (e && y) {
      const auto se_e = read_doubles(e), se_y = read_doubles(y);
      const auto h_e = read_doubles(e), h_y = read_doubles(y);
      std::printf("  Nyström against exact: band standard errors differ by %.4f on average (relative), "
                  "prediction half-widths by %.5f\n",
                  mean_rel_diff(se_y, se_e), mean_rel_diff(h_y, h_e));
    }
    if (e) std::fclose(e);
    if (y) std::fclose(y);
    getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
  }
  const data::DMatrix train = make_set(o.rows, 1, true);
  const data::DMatrix query = make_set(o.queries, 2, false);
  auto params = config::params_from_pairs(
      {{"booster", "ebm"}, {"ebm_boulevard", true}, {"ebm_interactions", 5}, {"max_depth", o.depth},
       {"eta", 0.5}, {"subsample", 0.8}, {"max_bin", o.max_bin}, {"seed", 1}});
  if (!params) {
    std::fprintf(stderr, "%s\n", params.error().to_string().c_str());
    return 1;
  }
  const auto t0 = Clock::now();
  auto trained = training::Trainer::train({{}, *params, train, o.rounds, std::nullopt, nullptr, nullptr, {}});
  if (!trained) {
    std::fprintf(stderr, "%s\n", trained.error().to_string().c_str());
    return 1;
  }
  const double train_s = since(t0);
  auto model = std::make_shared<const model::BoostedModel>(std::move(trained->model));
  std::printf("Boulevard EBM: %zu rows x 10 features, 5 pairs, %zu rounds per stage, depth %zu, max_bin %zu, "
              "%zu trees (trained in %.2f s); queries: %zu rows\n",
              o.rows, o.rounds, o.depth, o.max_bin, model->trees().size(), train_s, o.queries);
  const bool exact = o.only == "exact";
  if (!exact && o.only != "nystrom") return 2;
  return child(model, train, query, exact ? "exact" : "nystrom", exact ? 0 : 500);
}
