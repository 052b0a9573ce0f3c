/*
 * Scores feature pairs by how much one cut on each feature, taken together, would gain on the
 * given gradients, and picks the best. PairScorer reduces the data to one local bin per row and
 * feature, with categorical bins reordered by gradient ratio. For each pair, pair_score fills a
 * two-dimensional grid, turns it into prefix sums and tries the inner cut points. fast_pair_scores
 * returns a record for every pair in list order, while fast_pair_screen returns only the best as
 * feature index pairs. The scorer is complete before the parallel passes start and they only read
 * it, each task bringing its own grid.
 */
#include "training/ebm/fast.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/quantile.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::training::ebm {

namespace {

using objective::GradientPair;

// Sort key of a double under the IEEE total order.
std::int64_t total_key(double x) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // For a negative value every bit but the sign is flipped, so a plain integer comparison puts
  // larger magnitudes lower. -0.0 becomes -1 and lands just below +0.0, which stays 0; NaNs get a
  // definite place too, so sorting on the key is well defined.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Better record first: larger score in the total order, then lower index.
bool better(const PairScore& a, const PairScore& b) noexcept {
  const std::int64_t ka = total_key(a.score);
  const std::int64_t kb = total_key(b.score);
  if (ka != kb) return ka > kb;
  return a.pair < b.pair;
}

// Local bins of every feature, feature-major: columns[f * rows + r]. The
// first entry of a feature in a row wins.
std::vector<std::uint32_t> local_bin_columns(const data::BinnedIndex& binned) {
  const std::uint64_t rows = binned.n_rows;
  const std::uint64_t features = binned.n_features;
  std::vector<std::uint32_t> columns(rows * features, kMissingLocal);
  const std::vector<std::uint32_t> feature_of = binned.cuts.feature_of_bins();
  const std::vector<std::uint32_t>& offsets = binned.cuts.feature_offsets;
  // Tasks split the rows, and a row's cells are written only by the task that owns the row, so the
  // shared array needs no lock.
  pool::for_range(0, rows, 1024, [&](std::size_t lo, std::size_t hi) {
    binned.global_bins().visit([&](const auto* ids, std::size_t) {
      for (std::size_t r = lo; r < hi; ++r) {
        for (std::uint64_t e = binned.row_begin(r), end = binned.row_end(r); e < end; ++e) {
          const std::uint32_t b = ids[e];
          if (b >= feature_of.size()) continue;  // a missing marker
          const std::uint32_t f = feature_of[b];
          std::uint32_t& cell = columns[f * rows + r];
          // Subtracting the feature's offset makes the bin local: for a feature starting at global
          // bin 10, bin 13 becomes 3.
          if (cell == kMissingLocal) cell = b - offsets[f];
        }
      }
    });
  });
  return columns;
}

// Categorical bins replaced by their rank in ascending G / (H + lambda).
void rank_categorical(std::span<std::uint32_t> column, std::uint32_t n_bins,
                      std::span<const GradientPair> gradients, double lambda) {
  // Ordering categories by this ratio lets pair_score treat them like numeric bins, where one
  // threshold separates low from high.
  std::vector<double> g(n_bins, 0.0), h(n_bins, 0.0);
  const std::size_t n = std::min(column.size(), gradients.size());
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t b = column[r];
    if (b == kMissingLocal || b >= n_bins) continue;
    g[b] += static_cast<double>(gradients[r].grad);
    h[b] += static_cast<double>(gradients[r].hess);
  }
  std::vector<std::uint32_t> order(n_bins);
  std::vector<std::int64_t> key(n_bins);
  for (std::uint32_t b = 0; b < n_bins; ++b) {
    order[b] = b;
    const double d = h[b] + lambda;
    // An empty category with zero lambda would divide zero by zero; any denominator that is not
    // positive gets key 0 instead.
    key[b] = total_key(d > 0.0 ? g[b] / d : 0.0);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return key[a] < key[b]; });
  // Inverts the order: ratios 0.5, -0.2, 0.1 for bins 0, 1, 2 sort as bins 1, 2, 0, so their ranks
  // are 2, 0, 1. The column is then rewritten in place, and missing cells keep their marker.
  std::vector<std::uint32_t> rank(n_bins);
  for (std::uint32_t p = 0; p < n_bins; ++p) rank[order[p]] = p;
  for (std::uint32_t& b : column)
    if (b != kMissingLocal && b < n_bins) b = rank[b];
}

struct GH {
  double g = 0.0;
  double h = 0.0;
};

// One pair's best-cut score over its grid (reused buffer).
double pair_score(std::span<const std::uint32_t> ci, std::span<const std::uint32_t> cj, std::uint32_t ni,
                  std::uint32_t nj, std::span<const GradientPair> gradients, double lambda, bool untested,
                  std::vector<GH>& grid) {
  // Row 0 and column 0 of the grid stay zero, so the prefix sums below need no special case at the
  // edges. A row in local bins (a, b) is added to cell (a + 1, b + 1).
  const std::size_t cols = std::size_t{nj} + 1;
  grid.assign((std::size_t{ni} + 1) * cols, GH{});
  const std::size_t n = std::min({ci.size(), cj.size(), gradients.size()});
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t a = ci[r];
    const std::uint32_t b = cj[r];
    // A row missing either feature is left out of the whole grid, the total included, so root
    // covers just the rows that have both.
    if (a == kMissingLocal || b == kMissingLocal) continue;
    GH& cell = grid[(std::size_t{a} + 1) * cols + b + 1];
    cell.g += static_cast<double>(gradients[r].grad);
    cell.h += static_cast<double>(gradients[r].hess);
  }
  // After this pass, cell (a, b) holds the sums over rows with first bin below a and second bin
  // below b. Up and left must already be finished, which ascending order ensures; diag is
  // subtracted because both contain it.
  for (std::size_t a = 1; a <= ni; ++a) {
    for (std::size_t b = 1; b <= nj; ++b) {
      GH& s = grid[a * cols + b];
      const GH& up = grid[(a - 1) * cols + b];
      const GH& left = grid[a * cols + b - 1];
      const GH& diag = grid[(a - 1) * cols + b - 1];
      s.g = s.g + ((up.g + left.g) - diag.g);
      s.h = s.h + ((up.h + left.h) - diag.h);
    }
  }
  auto term = [lambda, untested](double g, double h) {
    const double d = h + lambda;
    if (untested) return g * g / d;
    return d > 0.0 ? g * g / d : 0.0;
  };
  const GH total = grid[std::size_t{ni} * cols + nj];
  const double root = term(total.g, total.h);
  double best = root;
  // A cut needs bins on both sides, so a feature with a single bin leaves best at root and the
  // pair scores 0.
  if (ni >= 2 && nj >= 2) {
    for (std::size_t a = 1; a < ni; ++a) {
      const GH row_end = grid[a * cols + nj];
      for (std::size_t b = 1; b < nj; ++b) {
        const GH s = grid[a * cols + b];
        const GH col_end = grid[std::size_t{ni} * cols + b];
        // The four quadrants come from prefix sums alone: both low, first low with second high,
        // first high with second low, and both high. For instance, with counts total 10, row_end
        // 6, col_end 5 and s 4, they are 4, 2, 1 and 3.
        const double score = ((term(s.g, s.h) + term(row_end.g - s.g, row_end.h - s.h)) +
                              term(col_end.g - s.g, col_end.h - s.h)) +
                             term(((total.g - row_end.g) - col_end.g) + s.g,
                                  ((total.h - row_end.h) - col_end.h) + s.h);
        if (score > best) best = score;
      }
    }
  }
  return best - root;
}

// What scoring a pair reads, shared read-only by the tasks of a screening.
struct PairScorer {
  // Filled only when the caller gives no binned index; binned then points into it.
  std::optional<data::BinnedIndex> own;
  const data::BinnedIndex* binned = nullptr;
  std::span<const GradientPair> gradients;
  double lambda = 0.0;
  double h_total = 0.0;
  bool hessians_valid = true;
  std::uint64_t rows = 0;
  std::uint64_t features = 0;
  std::vector<std::uint32_t> columns;
  // Index of pair (i, i + 1) in the lexicographic pair list.
  std::vector<std::uint64_t> row_start;

  PairScorer(const config::TrainingParams& params, const data::DMatrix& data, const data::BinnedIndex* given,
             std::span<const GradientPair> grads)
      : binned(given), gradients(grads), lambda(params.lambda), features(data.n_cols()) {
    if (binned == nullptr) {
      auto cuts = data::QuantileCuts::build(data, params.max_bin);
      TARNVELDE_ASSERT(cuts.has_value(), "cuts of an accepted training set failed");
      own.emplace(data::BinnedIndex::build(data, std::move(*cuts)));
      binned = &*own;
    }
    rows = binned->n_rows;

    // Hessian summary, in row order.
    for (const GradientPair& p : gradients) {
      const float h = p.hess;
      // Negative, infinite and NaN hessians all fail this test. h_total is then left incomplete,
      // which does no harm because it is read only when hessians_valid holds.
      if (!(h == 0.0f || (h > 0.0f && std::isfinite(h)))) {
        hessians_valid = false;
        break;
      }
      h_total += static_cast<double>(h);
    }

    // Needs rows and binned to be set, and ranking must follow, since it rewrites these columns in
    // place.
    columns = local_bin_columns(*binned);
    for (std::uint64_t f = 0; f < features; ++f) {
      if (f < binned->cuts.categorical.size() && binned->cuts.categorical[f] != 0)
        rank_categorical(column(f), n_bins(f), gradients, lambda);
    }

    // For 4 features this gives 0, 3, 5, 6: pairs (0, 1) to (0, 3) start at 0, (1, 2) at 3 and (2,
    // 3) at 5.
    row_start.assign(features, 0);
    for (std::uint64_t i = 1; i < features; ++i) row_start[i] = row_start[i - 1] + (features - i);
  }
  // A copy's binned could still point into the source's own index, so copying is disabled.
  PairScorer(const PairScorer&) = delete;
  PairScorer& operator=(const PairScorer&) = delete;

  std::uint64_t pair_count() const noexcept { return features < 2 ? 0 : features * (features - 1) / 2; }
  std::uint32_t n_bins(std::uint64_t f) const {
    const std::vector<std::uint32_t>& offsets = binned->cuts.feature_offsets;
    return offsets[f + 1] - offsets[f];
  }
  std::span<std::uint32_t> column(std::uint64_t f) {
    return std::span<std::uint32_t>(columns).subspan(f * rows, rows);
  }
  std::span<const std::uint32_t> column(std::uint64_t f) const {
    return std::span<const std::uint32_t>(columns).subspan(f * rows, rows);
  }

  // The pair at a list index.
  std::pair<std::uint64_t, std::uint64_t> pair_at(std::uint64_t p) const {
    // The last entry equals the pair count and starts no pair, so it is left out of the search.
    // With 4 features, p = 4 finds i = 1 and j = 2 + (4 - 3) = 3. Needs at least two features and
    // p below pair_count.
    const auto it = std::upper_bound(row_start.begin(), row_start.end() - 1, p);
    const std::uint64_t i = static_cast<std::uint64_t>(it - row_start.begin()) - 1;
    return {i, i + 1 + (p - row_start[i])};
  }

  // Records of pairs [lo, hi) into out[0, hi - lo), in pair order.
  void score_run(std::uint64_t lo, std::uint64_t hi, std::span<PairScore> out, std::vector<GH>& grid) const {
    // Only the first pair is looked up; the rest follow by stepping j and moving to the next i
    // when j runs out.
    auto [i, j] = pair_at(lo);
    for (std::uint64_t p = lo; p < hi; ++p) {
      const std::uint32_t ni = n_bins(i);
      const std::uint32_t nj = n_bins(j);
      const double cells = static_cast<double>(std::uint64_t{ni} + 1) * static_cast<double>(std::uint64_t{nj} + 1);
      // Differences of prefix sums can round slightly below zero, so the denominator check is
      // dropped only when lambda exceeds an allowance that grows with the hessian total and the
      // grid size. For h_total 1000 and 121 cells that is about 4.3e-10, so lambda 1 passes and
      // lambda 0 keeps the check.
      const bool untested = hessians_valid && lambda > h_total * (cells * 0x1.0p-48);
      out[p - lo] = PairScore{pair_score(column(i), column(j), ni, nj, gradients, lambda, untested, grid), p};
      if (++j == features) {
        ++i;
        j = i + 1;
      }
    }
  }
};

// Pairs scored per parallel pass of a screening: the records held at once.
constexpr std::uint64_t kScreenBlock = std::uint64_t{1} << 16;

}  // namespace

void select_best_pairs(std::vector<PairScore>& records, std::uint64_t k) {
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, records.size()));
  if (keep < records.size()) {
    // Just the kept front is put in order, which is cheaper than sorting every record when k is
    // small.
    std::partial_sort(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(keep), records.end(), better);
    records.resize(keep);
  } else {
    std::sort(records.begin(), records.end(), better);
  }
}

std::vector<PairScore> fast_pair_scores(const config::TrainingParams& params, const data::DMatrix& data,
                                        const data::BinnedIndex* binned,
                                        std::span<const GradientPair> gradients) {
  if (data.n_cols() < 2) return {};
  const PairScorer scorer(params, data, binned, gradients);
  std::vector<PairScore> records(scorer.pair_count());
  // Each task writes its own slice, so record p is pair p however the range is split.
  pool::for_range(0, records.size(), 1, [&](std::size_t lo, std::size_t hi) {
    std::vector<GH> grid;
    scorer.score_run(lo, hi, std::span<PairScore>(records).subspan(lo, hi - lo), grid);
  });
  return records;
}

std::vector<std::vector<std::uint32_t>> fast_pair_screen(const config::TrainingParams& params,
                                                         const data::DMatrix& data,
                                                         const data::BinnedIndex* binned,
                                                         std::span<const GradientPair> gradients,
                                                         std::uint64_t max_pairs) {
  // Past this point keep is at least 1, which cut_back relies on when it indexes keep - 1.
  if (max_pairs == 0 || data.n_cols() < 2) return {};
  const PairScorer scorer(params, data, binned, gradients);
  const std::uint64_t total = scorer.pair_count();
  const std::uint64_t keep = std::min(max_pairs, total);

  // Pairs are scored a block at a time. Only records that beat the keep-th
  // best seen so far are kept, and the candidates are cut back to the best
  // `keep` whenever they pile up, so memory stays in the block size and
  // `keep`, not in the pair count. The order is total (pair indices are
  // distinct), so the result is that of sorting every record.
  std::vector<PairScore> block(static_cast<std::size_t>(std::min(total, kScreenBlock)));
  std::vector<PairScore> best;
  // Each cut drops at least a block's worth of candidates, so its linear cost is spread over many
  // pushes. With keep 10 the limit is 10 + 65536 = 65546.
  const std::uint64_t cut_at = keep + std::max(keep, kScreenBlock);
  std::optional<PairScore> bar;  // the keep-th best so far, once known
  auto cut_back = [&] {
    const auto nth = best.begin() + static_cast<std::ptrdiff_t>(keep - 1);
    // Places the keep-th best at nth with nothing worse before it, so after the resize the last
    // element is the new bar.
    std::nth_element(best.begin(), nth, best.end(), better);
    best.resize(static_cast<std::size_t>(keep));
    bar = best.back();
  };
  for (std::uint64_t lo = 0; lo < total; lo += kScreenBlock) {
    const std::uint64_t hi = std::min(total, lo + kScreenBlock);
    pool::for_range(lo, hi, 1, [&](std::size_t a, std::size_t b) {
      std::vector<GH> grid;
      scorer.score_run(a, b, std::span<PairScore>(block).subspan(a - lo, b - a), grid);
    });
    for (std::uint64_t p = 0; p < hi - lo; ++p) {
      const PairScore& r = block[static_cast<std::size_t>(p)];
      // Until the first cut no bar exists and every record is taken. Later a record not better
      // than the bar already has keep records at least as good, so it cannot reach the result.
      if (bar && !better(r, *bar)) continue;
      best.push_back(r);
      if (best.size() >= cut_at) cut_back();
    }
  }
  // The candidates may still exceed keep and are unordered, so this last call both trims them and
  // sorts them best first.
  select_best_pairs(best, keep);

  std::vector<std::vector<std::uint32_t>> terms;
  terms.reserve(best.size());
  for (const PairScore& r : best) {
    const auto [i, j] = scorer.pair_at(r.pair);
    terms.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
  }
  return terms;
}

}  // namespace tarnvelde::training::ebm
