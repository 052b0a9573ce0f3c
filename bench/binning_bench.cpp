// Binning benchmark: QuantileCuts::build + BinnedIndex::build over dense
// float32 data, at 1 worker and at all workers, and DMatrix::from_dense
// against a plain memcpy of the same bytes.
//
//   bench_binning                       the default shapes, generated data
//   bench_binning --npy X.npy           one C-contiguous float32 2-D array
//   options: --rows N --cols M --threads 1,8 --repeat R --max-bin B --seed S
//            --local (the index in the one-byte local form training asks for)
//
// Every result line starts with a keyword and holds key=value fields, so
// that bench/binning_peers.py can read them.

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
#include <vector>

#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "pool/pool.hpp"
#include "pool/sized.hpp"
#include "rng/rng.hpp"

namespace {

using namespace tarnvelde;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Uniform values in [-1, 1) with every 20th cell (on average) missing.
std::vector<float> generate(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  std::vector<float> v(rows * cols);
  rng::Rng r = rng::Rng::seed_from_u64(seed);
  for (float& x : v) {
    // One draw settles both whether the cell is missing and what it holds, so every cell uses
    // exactly one draw, and the same seed and shape give the same matrix.
    const std::uint64_t u = r.next_u64();
    x = (u % 20 == 0) ? std::numeric_limits<float>::quiet_NaN()
                      : static_cast<float>(rng::unit_f64(u) * 2.0 - 1.0);
  }
  return v;
}

// Fills out, rows and cols from the file and returns false on failure. Only the wrong element type
// or order prints its own message here; main reports the rest with one general line. rows and cols
// are written before the data is read, so they mean nothing after a false return.
bool read_npy(const std::string& path, std::vector<float>& out, std::size_t& rows,
              std::size_t& cols) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  char magic[8];
  f.read(magic, 8);
  // Bytes 0 to 5 are the signature; byte 6 is the format's major version, which decides the width
  // of the length field that follows.
  if (!f || std::memcmp(magic, "\x93NUMPY", 6) != 0) return false;
  std::uint32_t header_len = 0;
  // Version 1 stores the header length in two little-endian bytes, later versions in four: bytes
  // 0x76 0x00 give 118.
  if (magic[6] == 1) {
    unsigned char b[2];
    f.read(reinterpret_cast<char*>(b), 2);
    header_len = b[0] | (b[1] << 8);
  } else {
    unsigned char b[4];
    f.read(reinterpret_cast<char*>(b), 4);
    // The top byte is widened to unsigned before its shift, because 128 or more shifted by 24
    // would not fit a signed int.
    header_len = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
  }
  std::string header(header_len, '\0');
  f.read(header.data(), header_len);
  // The header is the text of a Python dict, matched by exact substrings, so quotes and spacing
  // must be as NumPy writes them.
  if (header.find("'<f4'") == std::string::npos || header.find("'fortran_order': False") == std::string::npos) {
    std::fprintf(stderr, "%s: need a C-ordered little-endian float32 array\n", path.c_str());
    return false;
  }
  const auto p = header.find("'shape': (");
  if (p == std::string::npos) return false;
  // A one-dimensional shape such as (5,) converts only one number and is refused.
  if (std::sscanf(header.c_str() + p, "'shape': (%zu, %zu)", &rows, &cols) != 2) return false;
  out.resize(rows * cols);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  // A file shorter than its shape promises sets the stream's fail state, so it returns false.
  return static_cast<bool>(f);
}

struct Options {
  std::string npy;
  // Zero means not given; main uses rows and cols only when both are set.
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<std::size_t> threads;
  int repeat = 3;
  std::uint64_t max_bin = 256;
  std::uint64_t seed = 42;
  bool local = false;
};

// Each figure keeps its own minimum over the repeats, and best_bin is the smallest sum of one
// repeat, not the sum of the two minima. With cuts + index of 2 + 3 s and then 1 + 5 s, it prints
// cuts 1, index 3 and seconds 5.
void run_shape(const std::vector<float>& values, std::size_t rows, std::size_t cols,
               const Options& opt) {
  const float missing = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t t : opt.threads) {
    double best_bin = 1e300, best_cuts = 1e300, best_index = 1e300;
    double best_dense = 1e300, best_memcpy = 1e300;
    std::uint64_t total_bins = 0;
    for (int rep = 0; rep < opt.repeat; ++rep) {
      auto r = pool::run_with_nthread(t, [&]() -> Result<int> {
        // from_dense against a memcpy of the same bytes, in the same pool.
        std::vector<float> copy(values.size());
        // The vector is already zero-filled here, so allocating and first touching its memory stay
        // out of the memcpy time.
        auto t0 = Clock::now();
        std::memcpy(copy.data(), values.data(), values.size() * sizeof(float));
        best_memcpy = std::min(best_memcpy, seconds_since(t0));
        t0 = Clock::now();
        auto m = data::DMatrix::from_dense(values, rows, cols, missing);
        best_dense = std::min(best_dense, seconds_since(t0));
        if (!m) return fail(m.error());
        t0 = Clock::now();
        auto cuts = data::QuantileCuts::build(*m, opt.max_bin);
        const double c = seconds_since(t0);
        if (!cuts) return fail(cuts.error());
        // Must be read before the cuts are moved into the index below.
        total_bins = cuts->total_bins();
        auto t1 = Clock::now();
        data::BinnedIndex index = data::BinnedIndex::build(
            *m, std::move(*cuts), opt.local ? data::RowIdForm::LocalWhenFits : data::RowIdForm::Global);
        const double b = seconds_since(t1);
        best_cuts = std::min(best_cuts, c);
        best_index = std::min(best_index, b);
        best_bin = std::min(best_bin, c + b);
        // Gives the built index a use; the caller checks the result only for an error.
        return static_cast<int>((index.bins.size() + index.row_local.size()) & 1);
      });
      if (!r) {
        std::fprintf(stderr, "error: %s\n", r.error().to_string().c_str());
        std::exit(1);
      }
    }
    std::printf("ours rows=%zu cols=%zu threads=%zu seconds=%.4f cuts_seconds=%.4f "
                "index_seconds=%.4f rows_per_second=%.0f bins=%llu\n",
                rows, cols, t, best_bin, best_cuts, best_index, double(rows) / best_bin,
                static_cast<unsigned long long>(total_bins));
    std::printf("from_dense rows=%zu cols=%zu threads=%zu seconds=%.4f memcpy_seconds=%.4f "
                "ratio=%.2f\n",
                rows, cols, t, best_dense, best_memcpy, best_dense / best_memcpy);
    // Makes each worker count's lines visible at once when stdout is a pipe, and keeps them if a
    // later count fails.
    std::fflush(stdout);
  }
}

// "1,8" gives {1, 8}. Parsing stops at the first character after a number that is not a comma, so
// "4x8" gives {4}.
std::vector<std::size_t> parse_list(const char* s) {
  std::vector<std::size_t> out;
  while (*s) {
    char* end;
    out.push_back(std::strtoull(s, &end, 10));
    s = *end == ',' ? end + 1 : end;
    if (end == s && *s) break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value, so the loop does not take it for an option.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--npy") opt.npy = next();
    else if (a == "--rows") opt.rows = std::strtoull(next(), nullptr, 10);
    else if (a == "--cols") opt.cols = std::strtoull(next(), nullptr, 10);
    else if (a == "--threads") opt.threads = parse_list(next());
    else if (a == "--repeat") opt.repeat = std::atoi(next());
    else if (a == "--max-bin") opt.max_bin = std::strtoull(next(), nullptr, 10);
    else if (a == "--seed") opt.seed = std::strtoull(next(), nullptr, 10);
    else if (a == "--local") opt.local = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (opt.threads.empty()) opt.threads = {1, pool::default_num_threads()};
  // A file brings its own shape, so --rows, --cols and --seed have no effect with it.
  if (!opt.npy.empty()) {
    std::vector<float> values;
    std::size_t rows = 0, cols = 0;
    if (!read_npy(opt.npy, values, rows, cols)) {
      std::fprintf(stderr, "cannot read %s\n", opt.npy.c_str());
      return 1;
    }
    run_shape(values, rows, cols, opt);
    return 0;
  }
  std::vector<std::pair<std::size_t, std::size_t>> shapes;
  if (opt.rows && opt.cols) {
    shapes.push_back({opt.rows, opt.cols});
  } else {
    // A tall, narrow shape of 28 million cells and a wide one of 100 million, about 400 MB as
    // floats.
    shapes = {{1'000'000, 28}, {200'000, 500}};
  }
  for (auto [rows, cols] : shapes) {
    // Scoped to the loop body, so one matrix is freed before the next is generated.
    const auto values = generate(rows, cols, opt.seed);
    run_shape(values, rows, cols, opt);
  }
  return 0;
}
