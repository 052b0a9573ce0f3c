// Batch prediction benchmark: margins of generated rows through a forest of
// complete random trees (every split on a random feature at a random
// threshold, missing values to a random side), dense f32 and CSR, at 1 worker
// and at all workers. The forest layout is built by an untimed first call;
// every figure is the median of the timed calls.
//
//   bench_predict [--quick] [--repeat R] [--threads 1,8] [--seed S]
//                 [--rows N --cols M --trees T --depth D] [--layout dense|csr]
//
// Without --rows it runs 1,000,000 x 28 through 500 depth-8 trees and
// 200,000 x 500 through 200 depth-8 trees (--quick: a tenth of the rows).
// Values are uniform in [-1, 1), 2% missing.
//
// Result lines: keyword then key=value fields.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "pool/pool.hpp"
#include "pool/sized.hpp"
#include "rng/rng.hpp"
#include "tree/regtree.hpp"

namespace {

using namespace tarnvelde;
using Clock = std::chrono::steady_clock;

// Zero in rows, cols or trees means not given; main fills in the replacement. Depth starts at its
// real default of 8 and is used as it stands, so a depth of 0 gives trees of one leaf. Without a
// row count, cols, trees and depth are ignored, and with one, quick has no effect.
struct Options {
  std::vector<std::size_t> threads;
  int repeat = 5;
  bool quick = false;
  std::uint64_t seed = 42;
  std::size_t rows = 0, cols = 0, trees = 0, depth = 8;
  std::string layout;  // empty: both
};

struct Shape {
  std::size_t rows, cols, trees, depth;
};

// Grows the tree one level at a time: level holds the node ids of the current depth, and each is
// split once. Depth 3 makes 1 + 2 + 4 = 7 splits and 8 leaves. Child ids come from expand_node, so
// nothing here depends on how nodes are numbered.
tree::RegTree complete_tree(rng::Rng& g, std::size_t cols, std::size_t depth) {
  tree::RegTree t = tree::RegTree::single_leaf(1.0f);
  std::vector<std::size_t> level{0};
  for (std::size_t d = 0; d < depth; ++d) {
    std::vector<std::size_t> next;
    for (std::size_t node : level) {
      const auto f = static_cast<std::uint32_t>(g.below(cols));
      // Thresholds fall in [-0.8, 0.8), inside the value range [-1, 1), so at the root even an
      // extreme threshold leaves about a tenth of the present values on its smaller side.
      const float thr = static_cast<float>(g.next_f64() * 1.6 - 0.8);
      const auto [l, r] = t.expand_node(node, tree::SplitRule::numeric(f, thr, g.below(2) == 0),
                                        static_cast<float>(g.next_f64() - 0.5), 1.0f,
                                        static_cast<float>(g.next_f64() - 0.5), 1.0f);
      next.push_back(l);
      next.push_back(r);
    }
    level = std::move(next);
  }
  return t;
}

// One generator runs through all the trees, so they differ from each other while the forest still
// follows from the seed.
model::BoostedModel make_model(const Shape& s, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  model::BoostedModel m(objective::ObjectiveSpec::stored("bench"), 0.0);
  m.n_features = s.cols;
  m.base_score = {0.5f};
  for (std::size_t t = 0; t < s.trees; ++t) m.push_tree(complete_tree(g, s.cols, s.depth), 1.0f);
  m.tree_weights.reset();
  return m;
}

// Fills a row-major matrix. The seed is altered so that the values do not replay the random stream
// that built the trees from the same seed.
std::vector<float> make_rows(const Shape& s, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed ^ 0x5eed);
  std::vector<float> v(s.rows * s.cols);
  for (float& x : v) {
    const double u = g.next_f64();
    // A present value takes a second draw. Reusing u, which is at least 0.02 here, would cut the
    // range to start at -0.96.
    x = u < 0.02 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(g.next_f64() * 2.0 - 1.0);
  }
  return v;
}

// Missing cells are left out rather than stored. Rows {1, NaN, 3} and {NaN, NaN, 2} give indptr 0,
// 2, 3 and idx 0, 2, 2; a row with no values repeats the previous offset.
data::DMatrix to_csr(const std::vector<float>& v, const Shape& s) {
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> idx;
  std::vector<float> vals;
  idx.reserve(v.size());
  vals.reserve(v.size());
  for (std::size_t r = 0; r < s.rows; ++r) {
    for (std::size_t c = 0; c < s.cols; ++c) {
      const float x = v[r * s.cols + c];
      if (std::isnan(x)) continue;
      idx.push_back(static_cast<std::uint32_t>(c));
      vals.push_back(x);
    }
    indptr.push_back(idx.size());
  }
  auto m = data::DMatrix::from_csr(std::move(indptr), std::move(idx), std::move(vals), s.cols);
  if (!m) {
    std::fprintf(stderr, "csr: %s\n", m.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*m);
}

// Sorts its own copy, so the caller's order is kept. Needs at least one value; an even count
// yields the upper of the middle two, index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Both layouts hold the same values and go through the same model, so their timings and checksums
// can be compared directly.
void run_shape(const Shape& s, const Options& o) {
  const model::BoostedModel m = make_model(s, o.seed);
  const std::vector<float> values = make_rows(s, o.seed);
  auto dense = data::DMatrix::from_dense(values, s.rows, s.cols, std::numeric_limits<float>::quiet_NaN());
  if (!dense) {
    std::fprintf(stderr, "dense: %s\n", dense.error().to_string().c_str());
    std::exit(1);
  }
  for (const char* layout : {"dense", "csr"}) {
    if (!o.layout.empty() && o.layout != layout) continue;
    const data::DMatrix matrix = std::string(layout) == "dense" ? *dense : to_csr(values, s);
    for (std::size_t nt : o.threads) {
      std::vector<double> times;
      double checksum = 0.0;
      auto r = pool::run_with_nthread(nt, [&]() -> Result<int> {
        (void)m.predict_margins(data::RowSource::of(matrix), std::nullopt);  // builds the layout
        for (int i = 0; i < o.repeat; ++i) {
          const auto t0 = Clock::now();
          auto out = m.predict_margins(data::RowSource::of(matrix), std::nullopt);
          // The clock is read while out is still alive, so a call's time includes allocating its
          // result but not freeing it.
          times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
          // Adds up over the repeats, so checksums compare only between runs with the same repeat
          // count.
          checksum += out->values[out->values.size() / 2];
        }
        return 0;
      });
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        std::exit(1);
      }
      const double t = median(times);
      // At 0.5 s for 1,000,000 rows and 500 trees, ns_per_row_tree is 5e8 / 5e8 = 1.
      std::printf("predict rows=%zu cols=%zu trees=%zu depth=%zu layout=%s threads=%zu ms=%.1f "
                  "rows_per_s=%.0f ns_per_row_tree=%.3f checksum=%.6g\n",
                  s.rows, s.cols, s.trees, s.depth, layout, nt, t * 1e3, s.rows / t,
                  t * 1e9 / (static_cast<double>(s.rows) * s.trees), checksum);
      std::fflush(stdout);
    }
  }
}

// An empty string gives an empty list, which main replaces with the default counts. A trailing
// comma is accepted, but an empty item between commas makes std::stoul throw.
std::vector<std::size_t> parse_list(const std::string& s) {
  std::vector<std::size_t> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t comma = s.find(',', pos);
    out.push_back(std::stoul(s.substr(pos, comma - pos)));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own i, so the value is not read again as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--quick") o.quick = true;
    else if (a == "--repeat") o.repeat = std::stoi(value());
    else if (a == "--threads") o.threads = parse_list(value());
    else if (a == "--seed") o.seed = std::stoull(value());
    else if (a == "--rows") o.rows = std::stoul(value());
    else if (a == "--cols") o.cols = std::stoul(value());
    else if (a == "--trees") o.trees = std::stoul(value());
    else if (a == "--depth") o.depth = std::stoul(value());
    else if (a == "--layout") o.layout = value();
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (o.threads.empty()) o.threads = {1, pool::default_num_threads()};
  std::vector<Shape> shapes;
  if (o.rows) {
    shapes.push_back({o.rows, o.cols ? o.cols : 28, o.trees ? o.trees : 500, o.depth});
  } else {
    // Quick mode gives 100,000 and 20,000 rows; the forests keep their full size.
    const std::size_t div = o.quick ? 10 : 1;
    shapes.push_back({1000000 / div, 28, 500, 8});
    shapes.push_back({200000 / div, 500, 200, 8});
  }
  for (const Shape& s : shapes) run_shape(s, o);
  return 0;
}
