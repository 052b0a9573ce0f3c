// Tree growth benchmark: one hist tree grown from squared-error gradients at
// the start of training (prediction 0, so g = -y and h = 1), a depth-8
// depth-wise tree and a 255-leaf loss-guided tree (no depth limit), at
// 1 worker and at all workers. The updater (and so the binning) is made once,
// outside the timed part; every figure is the median time of one grow call
// after one untimed call.
//
//   bench_tree [--quick] [--repeat R] [--threads 1,8] [--max-bin B] [--seed S]
//              [--rows N --cols M] [--case depthwise_d8|lossguide_l255]
//   bench_tree --npy X.npy --labels y.npy [...]
//
// Without --npy it generates 1,000,000 x 28 and 200,000 x 500 itself (uniform
// values in [-1, 1), a label from a few of the features plus noise; --quick
// takes a tenth of the rows). With --npy it reads one C-contiguous float32
// 2-D array and its float32 labels, as bench/tree_peers.py writes them.
//
// Result lines: keyword then key=value fields.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "objective/factory.hpp"
#include "objective/gradient.hpp"
#include "pool/pool.hpp"
#include "pool/sized.hpp"
#include "rng/rng.hpp"
#include "tree/builder/tree_updater.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"

namespace {

using namespace tarnvelde;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::exit(1);
}

struct Options {
  std::string npy;
  std::string labels;
  std::vector<std::size_t> threads;
  int repeat = 7;
  bool quick = false;
  std::uint64_t max_bin = 256;
  std::uint64_t seed = 42;
  std::size_t rows = 0;  // with cols: one generated shape instead of the two
  std::size_t cols = 0;
  std::string only_case;  // empty: both cases
};

// A C-ordered little-endian float32 array of one or two dimensions.
bool read_npy(const std::string& path, std::vector<float>& out, std::size_t& rows,
              std::size_t& cols) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  char magic[8];
  f.read(magic, 8);
  if (!f || std::memcmp(magic, "\x93NUMPY", 6) != 0) return false;
  std::uint32_t header_len = 0;
  if (magic[6] == 1) {
    unsigned char b[2];
    f.read(reinterpret_cast<char*>(b), 2);
    header_len = b[0] | (b[1] << 8);
  } else {
    unsigned char b[4];
    f.read(reinterpret_cast<char*>(b), 4);
    header_len = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
  }
  std::string header(header_len, '\0');
  f.read(header.data(), header_len);
  if (header.find("'<f4'") == std::string::npos ||
      header.find("'fortran_order': False") == std::string::npos) {
    std::fprintf(stderr, "%s: need a C-ordered little-endian float32 array\n", path.c_str());
    return false;
  }
  const auto p = header.find("'shape': (");
  if (p == std::string::npos) return false;
  cols = 1;
  const int got = std::sscanf(header.c_str() + p, "'shape': (%zu, %zu)", &rows, &cols);
  if (got < 1) return false;
  if (got == 1) cols = 1;
  out.resize(rows * cols);
  f.read(reinterpret_cast<char*>(out.data()),
         static_cast<std::streamsize>(out.size() * sizeof(float)));
  return static_cast<bool>(f);
}

// Uniform values in [-1, 1); the label depends on the first few features
// (a smooth part, a step and an interaction) plus noise, so that the splits
// near the root are clear and the deeper ones fit noise.
void generate(std::size_t rows, std::size_t cols, std::uint64_t seed, std::vector<float>& x,
              std::vector<float>& y) {
  rng::Rng r = rng::Rng::seed_from_u64(seed);
  x.resize(rows * cols);
  for (float& v : x) v = r.next_f32() * 2.0f - 1.0f;
  y.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const float* row = x.data() + i * cols;
    const float a = row[0], b = cols > 1 ? row[1] : 0.0f, c = cols > 2 ? row[2] : 0.0f;
    y[i] = std::sin(3.0f * a) + (b > 0.2f ? 1.0f : 0.0f) + a * c + 0.5f * (r.next_f32() - 0.5f);
  }
}

std::size_t count_leaves(const tree::RegTree& t) {
  std::size_t n = 0;
  for (const auto& node : t.nodes) n += node.is_leaf() ? 1 : 0;
  return n;
}

std::size_t tree_depth(const tree::RegTree& t) {
  std::vector<std::pair<std::int64_t, std::size_t>> stack{{0, 0}};
  std::size_t depth = 0;
  while (!stack.empty()) {
    const auto [id, d] = stack.back();
    stack.pop_back();
    const auto& node = t.nodes[static_cast<std::size_t>(id)];
    if (node.is_leaf()) {
      depth = std::max(depth, d);
    } else {
      stack.push_back({node.left, d + 1});
      stack.push_back({node.right, d + 1});
    }
  }
  return depth;
}

struct Case {
  const char* name;
  config::GrowPolicy policy;
  std::uint64_t max_depth;
  std::uint64_t max_leaves;
};

void run_shape(const std::vector<float>& values, const std::vector<float>& labels,
               std::size_t rows, std::size_t cols, const Options& opt) {
  const float missing = std::numeric_limits<float>::quiet_NaN();
  auto matrix = data::DMatrix::from_dense(values, rows, cols, missing);
  if (!matrix) die("dataset", matrix.error().to_string());

  // Squared error at prediction 0: g = pred - y, h = 1.
  std::vector<objective::GradientPair> grads(rows);
  for (std::size_t i = 0; i < rows; ++i) grads[i] = {-labels[i], 1.0f};
  std::vector<std::uint32_t> all_rows(rows);
  for (std::size_t i = 0; i < rows; ++i) all_rows[i] = static_cast<std::uint32_t>(i);

  const Case cases[] = {
      {"depthwise_d8", config::GrowPolicy::Depthwise, 8, 0},
      {"lossguide_l255", config::GrowPolicy::Lossguide, 0, 255},
  };
  for (const Case& c : cases) {
    if (!opt.only_case.empty() && opt.only_case != c.name) continue;
    config::TrainingParams params;
    params.tree_method = config::TreeMethod::Hist;
    params.grow_policy = c.policy;
    params.max_depth = c.max_depth;
    params.max_leaves = c.max_leaves;
    params.max_bin = opt.max_bin;
    params.lambda = 1.0;
    params.min_child_weight = 1.0;
    auto objective = objective::build_objective_from_params(params, 1);
    if (!objective) die("objective", objective.error().to_string());

    // The binning runs here, once per case, at all workers; not timed.
    const auto t_bin = Clock::now();
    auto updater = tree::builder::TreeUpdater::create(params, *matrix, **objective);
    if (!updater) die("updater", updater.error().to_string());
    const double bin_s = seconds_since(t_bin);

    for (const std::size_t t : opt.threads) {
      auto r = pool::run_with_nthread(t, [&]() -> Result<int> {
        std::vector<double> times;
        std::size_t leaves = 0, depth = 0;
        for (int rep = 0; rep <= opt.repeat; ++rep) {
          tree::ColumnSampler sampler(cols, std::nullopt, 1.0, 1.0, 1.0, opt.seed);
          const auto t0 = Clock::now();
          auto grown = updater->grow(params, *matrix,
                                     tree::builder::TreeInputs{grads, all_rows, nullptr}, sampler,
                                     nullptr, 0, false);
          const double s = seconds_since(t0);
          if (rep > 0) times.push_back(s);  // the first call is a warm-up
          leaves = count_leaves(grown.first);
          depth = tree_depth(grown.first);
        }
        std::sort(times.begin(), times.end());
        std::printf(
            "tree rows=%zu cols=%zu case=%s threads=%zu ms=%.3f min_ms=%.3f leaves=%zu "
            "depth=%zu bin_s=%.3f\n",
            rows, cols, c.name, t, times[times.size() / 2] * 1e3, times.front() * 1e3, leaves,
            depth, bin_s);
        std::fflush(stdout);
        return 0;
      });
      if (!r) die("pool", r.error().to_string());
    }
  }
}

std::vector<std::size_t> parse_list(const char* s) {
  std::vector<std::size_t> out;
  while (*s) {
    char* end;
    out.push_back(std::strtoull(s, &end, 10));
    if (end == s) break;
    s = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--npy") opt.npy = next();
    else if (a == "--labels") opt.labels = next();
    else if (a == "--threads") opt.threads = parse_list(next());
    else if (a == "--repeat") opt.repeat = std::max(1, std::atoi(next()));
    else if (a == "--quick") opt.quick = true;
    else if (a == "--max-bin") opt.max_bin = std::strtoull(next(), nullptr, 10);
    else if (a == "--seed") opt.seed = std::strtoull(next(), nullptr, 10);
    else if (a == "--rows") opt.rows = std::strtoull(next(), nullptr, 10);
    else if (a == "--cols") opt.cols = std::strtoull(next(), nullptr, 10);
    else if (a == "--case") opt.only_case = next();
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (opt.threads.empty()) opt.threads = {1, pool::default_num_threads()};
  if (opt.quick) opt.repeat = std::min(opt.repeat, 3);

  if (!opt.npy.empty()) {
    if (opt.labels.empty()) {
      std::fprintf(stderr, "--npy needs --labels\n");
      return 2;
    }
    std::vector<float> x, y;
    std::size_t rows = 0, cols = 0, y_rows = 0, y_cols = 0;
    if (!read_npy(opt.npy, x, rows, cols)) die("cannot read", opt.npy);
    if (!read_npy(opt.labels, y, y_rows, y_cols)) die("cannot read", opt.labels);
    if (y_rows != rows || y_cols != 1) die("labels", "need one float32 label per row");
    run_shape(x, y, rows, cols, opt);
    return 0;
  }
  const std::size_t scale = opt.quick ? 10 : 1;
  std::vector<std::pair<std::size_t, std::size_t>> shapes = {{1'000'000 / scale, 28},
                                                             {200'000 / scale, 500}};
  if (opt.rows && opt.cols) shapes = {{opt.rows, opt.cols}};
  for (const auto& [rows, cols] : shapes) {
    std::vector<float> x, y;
    generate(rows, cols, opt.seed, x, y);
    run_shape(x, y, rows, cols, opt);
  }
  return 0;
}
