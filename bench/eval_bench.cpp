// The per-round cost of one evaluation set, part by part: adding the new
// tree to the set's margins (the node-by-node walk and the lockstep walk the
// training uses), copying and transforming the margins (sigmoid), and the
// logloss and auc metrics, each in milliseconds and as a ratio to one timed
// read of the metric's inputs (the sum of every prediction and label).
// The set is the held-out part of train_peers.py's hard set in shape:
// 200,000 x 28 standard normal values, labels 0/1, one complete depth-8 tree
// on random features and thresholds.
//
//   bench_eval [--rows N] [--threads 1,2,8] [--reps R]

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/meta.hpp"
#include "metric/metric.hpp"
#include "objective/logistic.hpp"
#include "pool/pool.hpp"
#include "pool/process.hpp"
#include "pool/sized.hpp"
#include "rng/rng.hpp"
#include "timing.hpp"
#include "training/eval.hpp"
#include "training/margins.hpp"
#include "tree/regtree.hpp"

namespace {

using namespace tarnvelde;
using tarnvelde::bench::median_seconds;

volatile double g_sink = 0.0;
void read_pass(const std::vector<float>& predictions, const std::vector<float>& labels) {
  double s = 0.0;
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    s += static_cast<double>(predictions[i]) + static_cast<double>(labels[i]);
  }
  g_sink = s;
}

using bench::parse_counts;

// Standard normal by Box-Muller from the library's generator.
float normal(rng::Rng& g) {
  const double u = 1.0 - g.next_f64();
  const double v = g.next_f64();
  return static_cast<float>(std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v));
}

// A complete tree of the given depth: random features, thresholds drawn like
// the values, missing values to a random side, leaf values of a late round.
tree::RegTree complete_tree(rng::Rng& g, std::size_t n_cols, unsigned depth) {
  tree::RegTree t = tree::RegTree::single_leaf(1.0f);
  std::vector<std::size_t> level{0};
  for (unsigned d = 0; d < depth; ++d) {
    std::vector<std::size_t> next;
    for (const std::size_t node : level) {
      const auto f = static_cast<std::uint32_t>(g.below(n_cols));
      const auto rule = tree::SplitRule::numeric(f, normal(g) * 0.7f, g.below(2) == 0);
      const float lv = static_cast<float>(g.next_f64() - 0.5) * 0.02f;
      const float rv = static_cast<float>(g.next_f64() - 0.5) * 0.02f;
      const auto [l, r] = t.expand_node(node, rule, lv, 1.0f, rv, 1.0f);
      next.push_back(l);
      next.push_back(r);
    }
    level = std::move(next);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 200'000;
  int reps = 21;
  std::vector<std::size_t> thread_counts{1, 2, 8};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      n = parse_counts(argv[++i]).front();
    } else if (a == "--threads" && i + 1 < argc) {
      thread_counts = parse_counts(argv[++i]);
    } else if (a == "--reps" && i + 1 < argc) {
      reps = static_cast<int>(parse_counts(argv[++i]).front());
    } else {
      std::printf("usage: bench_eval [--rows N] [--threads 1,2,8] [--reps R]\n");
      return 2;
    }
  }
  constexpr std::size_t kCols = 28;
  rng::Rng g = rng::Rng::seed_from_u64(40);
  std::vector<float> values(n * kCols);
  for (float& v : values) v = normal(g);
  std::vector<float> labels(n);
  std::vector<float> margins(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Margins of a trained model: informative about the label, spread out.
    labels[i] = g.next_f64() < 0.5 ? 1.0f : 0.0f;
    margins[i] = normal(g) * 1.2f + (labels[i] > 0.5f ? 0.8f : -0.8f);
  }
  auto matrix = data::DMatrix::from_dense(values, n, kCols, std::numeric_limits<float>::quiet_NaN());
  if (!matrix) {
    std::printf("%s\n", matrix.error().to_string().c_str());
    return 1;
  }
  const tree::RegTree tree = complete_tree(g, kCols, 8);
  const auto logloss = metric::build_metric(metric::MetricKind::plain(metric::MetricId::Logloss), 1);
  const auto auc = metric::build_metric(metric::MetricKind::plain(metric::MetricId::Auc), 1);
  if (!logloss || !auc) return 1;
  data::InfoView view;
  view.labels = std::span<const float>(labels);
  view.n_rows = n;

  const objective::LogisticObjective sigmoid(1.0f, objective::LogisticKind::BinaryLogistic);
  std::vector<float> predictions = margins;
  objective::sigmoid_in_place(predictions);
  std::printf("eval set %zu x %zu, one complete depth-8 tree; ms per round and ratio to one read of the "
              "predictions and labels\n",
              n, kCols);
  for (const std::size_t threads : thread_counts) {
    auto r = pool::run_with_nthread(threads, [&]() -> Result<int> {
      std::vector<float> work = margins;
      std::vector<float> scratch(n);
      double s_logloss = 0.0, s_auc = 0.0;
      const double t_read = median_seconds(reps, [&] { read_pass(predictions, labels); });
      const double t_node_walk =
          median_seconds(reps, [&] { training::add_tree_outputs(tree, *matrix, work, 1, false, 0); });
      const double t_lockstep = median_seconds(reps, [&] { training::update_margins(tree, *matrix, work, 1, false, 0); });
      const double t_transform =
          median_seconds(reps, [&] { training::transformed_copy(sigmoid, margins, scratch); });
      const double t_logloss = median_seconds(reps, [&] { s_logloss = (*logloss)->evaluate_info(predictions, view); });
      const double t_auc = median_seconds(reps, [&] { s_auc = (*auc)->evaluate_info(predictions, view); });
      auto line = [&](const char* what, double t) {
        std::printf("  threads %zu  %-26s %8.3f ms  ratio %6.2f\n", threads, what, t * 1e3, t / t_read);
      };
      line("read of the inputs", t_read);
      line("tree walk, node by node", t_node_walk);
      line("tree walk, lockstep", t_lockstep);
      line("copy + sigmoid (pool)", t_transform);
      line("logloss", t_logloss);
      line("auc", t_auc);
      std::printf("  threads %zu  scores logloss %.17g auc %.17g\n", threads, s_logloss, s_auc);
      return 0;
    });
    if (!r) {
      std::printf("%s\n", r.error().to_string().c_str());
      return 1;
    }
  }
  return 0;
}
