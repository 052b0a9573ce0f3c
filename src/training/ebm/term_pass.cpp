#include "training/ebm/term_pass.hpp"

#include <algorithm>
#include <cstddef>

#include "error/internal.hpp"

namespace tarnvelde::training::ebm {

namespace {

using objective::GradientPair;
using tree::hist::HistogramBin;

// Rows per block: a multiple of every gradient alignment, small enough for
// the block's margins and pairs to stay in the first-level cache.
constexpr std::size_t kBlockRows = 2048;

// One feature of the root: its column of the copy and its local bins (then
// one slot for absent cells) in the scratch.
template <class C>
struct RootColumn {
  const C* cells = nullptr;
  std::uint32_t first = 0;  // cell value of the feature's first bin
  std::uint32_t len = 0;
  std::uint32_t bin = 0;    // global id of the feature's first bin
  HistogramBin* local = nullptr;
};

// One row's cell of a root feature into its local bins.
template <class C>
inline void add_cell(const RootColumn<C>& c, std::uint32_t r, bool with_missing, std::uint32_t marker, double pg,
                     double ph, std::uint32_t& bad) {
  const std::uint32_t cell = c.cells[r];
  const std::uint32_t local_id = cell - c.first;
  const bool absent = with_missing && cell == marker;
  bad |= static_cast<std::uint32_t>(!absent && local_id >= c.len);
  const std::uint32_t slot = absent || local_id >= c.len ? c.len : local_id;
  c.local[slot].grad_sum += pg;
  c.local[slot].hess_sum += ph;
}

// The cells of the root's features into their local bins for the sample
// rows rows[k..) below `hi`, each row's pair in list order, and the pairs
// into `totals`; advances k. Returns whether some cell lay outside its
// feature's bins. Kept out of line, with the columns (one or two of them
// copied by value) and the totals in locals, so that they stay in registers
// rather than live across the pass's calls.
template <std::size_t kFeatures, class C>
[[gnu::noinline]] bool add_rows(const RootColumn<C>* columns, std::size_t n_cols, bool with_missing,
                                std::uint32_t marker, const std::uint32_t* rows, std::size_t n_rows, std::size_t& k,
                                std::size_t lo, std::size_t hi, const GradientPair* g, HistogramBin& totals) {
  const RootColumn<C> c0 = columns[0];
  const RootColumn<C> c1 = kFeatures == 2 ? columns[1] : columns[0];
  double tg = totals.grad_sum;
  double th = totals.hess_sum;
  std::uint32_t bad = 0;
  std::size_t i = k;
  for (; i < n_rows; ++i) {
    const std::uint32_t r = rows[i];
    if (r >= hi) break;
    if (r < lo) [[unlikely]]
      error::internal_failure("the sample of a fused term pass is not in ascending row order");
    const GradientPair p = g[r];
    const double pg = static_cast<double>(p.grad);
    const double ph = static_cast<double>(p.hess);
    if constexpr (kFeatures == 1) {
      add_cell(c0, r, with_missing, marker, pg, ph, bad);
    } else if constexpr (kFeatures == 2) {
      add_cell(c0, r, with_missing, marker, pg, ph, bad);
      add_cell(c1, r, with_missing, marker, pg, ph, bad);
    } else {
      for (std::size_t j = 0; j < n_cols; ++j) add_cell(columns[j], r, with_missing, marker, pg, ph, bad);
    }
    tg += pg;
    th += ph;
  }
  k = i;
  totals = HistogramBin{tg, th};
  return bad != 0;
}

template <class C>
void run_as(const TermPass& pass, const C* cells, std::vector<HistogramBin>& scratch) {
  const data::BinnedIndex& binned = pass.binned;
  const data::FeatureColumns& copy = *binned.columns;
  const auto& offsets = binned.cuts.feature_offsets;
  const std::size_t n = pass.margins.size();
  PassRoot& root = pass.root;
  const std::size_t n_cols = root.features.size();
  TARNVELDE_ASSERT(n_cols > 0, "a fused term pass without features");

  std::vector<RootColumn<C>> cols(n_cols);
  std::size_t room = 0;
  for (std::size_t j = 0; j < n_cols; ++j) {
    const std::uint32_t f = root.features[j];
    error::check_index(f, binned.n_features);
    error::check_index(std::size_t{f} + 1, offsets.size());
    const std::uint32_t first = offsets[f];
    const std::uint32_t len = offsets[f + 1] - first;
    TARNVELDE_ASSERT(std::size_t{first} + len <= root.hist.size(), "a feature's bins lie beyond the histogram");
    cols[j].cells = cells + std::size_t{f} * binned.n_rows;
    cols[j].first = copy.cell_first(first);
    cols[j].len = len;
    cols[j].bin = first;
    room += std::size_t{len} + 1;
  }
  if (scratch.size() < room) scratch.resize(room);
  tree::hist::zero_bins(scratch.data(), room);
  for (std::size_t j = 0, at = 0; j < n_cols; ++j) {
    cols[j].local = scratch.data() + at;
    at += std::size_t{cols[j].len} + 1;
  }
  const bool with_missing = copy.kind == data::ColumnsKind::WithMissing;
  const std::uint32_t marker = copy.marker();

  const std::uint32_t* rows = root.rows.data();
  const std::size_t n_sample = root.rows.size();
  const std::uint32_t* held = pass.held_rows.data();
  const std::size_t n_held = std::min(pass.held_rows.size(), pass.held_margins.size());
  const GradientPair* g = pass.gradients.data();
  HistogramBin totals{0.0, 0.0};
  bool bad = false;
  std::size_t k = 0;
  std::size_t h = 0;
  for (std::size_t lo = 0; lo < n; lo += kBlockRows) {
    const std::size_t hi = std::min(n, lo + kBlockRows);
    pass.tree.add(lo, hi, pass.base.data() + lo, pass.margins.data() + lo);
    pass.objective.gradient_rows(pass.margins, pass.info, pass.gradients, pass.round, lo, hi);
    switch (n_cols) {
      case 1:
        bad |= add_rows<1>(cols.data(), n_cols, with_missing, marker, rows, n_sample, k, lo, hi, g, totals);
        break;
      case 2:
        bad |= add_rows<2>(cols.data(), n_cols, with_missing, marker, rows, n_sample, k, lo, hi, g, totals);
        break;
      default:
        bad |= add_rows<0>(cols.data(), n_cols, with_missing, marker, rows, n_sample, k, lo, hi, g, totals);
        break;
    }
    for (; h < n_held && held[h] < hi; ++h) pass.held_margins[h] = pass.margins[held[h]];
  }
  if (k < n_sample) error::index_out_of_bounds(rows[k], n);
  if (bad) error::internal_failure("a cell of the feature-major copy lies outside its feature's bins");
  for (const RootColumn<C>& c : cols) std::copy(c.local, c.local + c.len, root.hist.data() + c.bin);
  root.totals = totals;
}

}  // namespace

void run_term_pass(const TermPass& pass, std::vector<HistogramBin>& scratch) {
  TARNVELDE_ASSERT(pass.base.size() == pass.margins.size() && pass.gradients.size() == pass.margins.size(),
                   "a fused term pass over buffers of other lengths");
  TARNVELDE_ASSERT(pass.binned.columns.has_value() && pass.binned.n_rows == pass.margins.size(),
                   "a fused term pass needs the feature-major copy of its rows");
  pass.binned.columns->visit([&](const auto* cells, std::size_t) { run_as(pass, cells, scratch); });
}

}  // namespace tarnvelde::training::ebm
