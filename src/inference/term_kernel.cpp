/*
 * Evaluates a kernel in which two rows share a leaf's weight for each tree that puts them in the
 * same leaf. build() maps the training rows to grid cells, weighs the leaves and stores the row
 * means; add_row() and add_product() then work on cells. Both mark leaf rectangles in a difference
 * array, turn it into cell values by prefix sums and add those to the rows through `cells`. The
 * stage functions sum the terms and centre the result. The add functions accumulate, so a caller
 * that wants plain values clears its output first.
 */
#include "inference/term_kernel.hpp"

#include <algorithm>
#include <limits>

#include "data/alloc.hpp"
#include "ebm/record.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::inference {

namespace {

// Training rows per chunk of the parallel cell lookup in build().
constexpr std::size_t kCellPiece = 1024;

std::string feature_list(std::span<const std::uint32_t> features) {
  std::string out = "[";
  for (std::size_t i = 0; i < features.size(); ++i) text::append(out, i == 0 ? "" : ", ", features[i]);
  out.push_back(']');
  return out;
}

// The value a cell's bin stands for on its axis; nullopt is missing.
std::optional<float> representative(const ebm::TermAxis& axis, std::uint64_t bin) {
  // Bins run from 0 to k + 1: the last is the missing bin, and on a categorical axis bin k
  // collects the unlisted codes.
  const std::uint64_t k = axis.value_count();
  if (bin == k + 1) return std::nullopt;
  // A numeric bin is stood for by the cut at its lower end. With cuts {1.5, 4.0}, bin 0 gives
  // -infinity, bin 1 gives 1.5 and bin 2 gives 4.0.
  if (axis.kind == ebm::AxisKind::Numeric)
    return bin == 0 ? -std::numeric_limits<float>::infinity() : axis.cuts[bin - 1];
  if (bin < k) return static_cast<float>(axis.codes[bin]);
  // The other bin: the smallest non-negative code the axis does not list.
  std::uint32_t other = 0;
  // The early break relies on ascending codes. For {0, 1, 3}, `other` climbs from 0 to 2, then 3
  // is larger and 2 is returned.
  for (const std::uint32_t c : axis.codes) {
    if (c == other) ++other;
    else if (c > other) break;
  }
  return static_cast<float>(other);
}

// Follows one tree from the root and returns the node index of the leaf, which add_row() still has
// to map to a leaf record. A split on a feature without an axis sees a missing value.
std::uint32_t walk(const tree::RegTree& t, std::span<const ebm::TermAxis> axes,
                   std::span<const std::optional<float>> values) {
  std::uint32_t node = 0;
  while (!t.nodes[node].is_leaf()) {
    const tree::Node& nd = t.nodes[node];
    std::optional<float> v;
    for (std::size_t a = 0; a < axes.size(); ++a)
      if (axes[a].feature == nd.split_feature) v = values[a];
    node = static_cast<std::uint32_t>(tree::Node::goes_left(t.categories, nd, v) ? nd.left : nd.right);
  }
  return node;
}

// Sums one rectangle with exclusive ends from a table that has one extra row and column. With 3
// columns the stride is 4, so rows [0, 2) by columns [1, 3) give s[11] - s[3] - s[9] + s[1].
double box_sum(std::span<const double> s, std::uint64_t cols, const ebm::CellRect& r) {
  const std::uint64_t st = cols + 1;
  return s[r.row_end * st + r.col_end] - s[r.row_begin * st + r.col_end] - s[r.row_end * st + r.col_begin] +
         s[r.row_begin * st + r.col_begin];
}

// Marks four corners per rectangle, so that a later two-way prefix sum adds w to exactly its
// cells. The end corners may fall one past the last row or column, hence the extra row and column
// of `d`.
void add_rects(std::vector<double>& d, std::uint64_t cols, const ebm::TermLeaf& leaf, double w) {
  const std::uint64_t st = cols + 1;
  for (const ebm::CellRect& r : leaf.rects) {
    d[r.row_begin * st + r.col_begin] += w;
    d[r.row_begin * st + r.col_end] -= w;
    d[r.row_end * st + r.col_begin] -= w;
    d[r.row_end * st + r.col_end] += w;
  }
}

double mean_of(std::span<const double> v) {
  // -0.0 is the neutral start of a sum: adding only negative zeros keeps their sign, which 0.0
  // would lose. An empty span gives NaN.
  double s = -0.0;
  for (const double x : v) s += x;
  return s / static_cast<double>(v.size());
}

}  // namespace

Result<TermKernel> TermKernel::build(const model::BoostedModel& model, const data::DMatrix& train, double c,
                                     std::size_t term) {
  const ebm::EbmInfo& info = *model.ebm;
  TermKernel k;
  // These are borrowed pointers that add_row() follows later, so the trees must outlive the
  // kernel.
  k.trees = ebm::trees_of_term(info.tree_terms, model.trees(), static_cast<std::uint32_t>(term));
  const std::span<const std::uint32_t> features = info.terms[term];
  auto grid = ebm::TermGrid::from_trees(k.trees, features);
  if (!grid) return fail(std::move(grid.error()));
  k.grid = std::move(*grid);
  const std::size_t n = train.n_rows();
  k.cells = data::detail::alloc_vector<std::uint32_t>(n, 0u);
  // Chunks write disjoint entries of `cells`, so they need no lock.
  pool::for_range(0, n, kCellPiece, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) k.cells[i] = static_cast<std::uint32_t>(k.grid.cell_of_row(train, i));
  });
  const std::uint64_t cells = k.grid.cells();
  std::vector<double> counts = data::detail::alloc_vector<double>(static_cast<std::size_t>(cells), 0.0);
  // Rows per cell, kept as doubles because the same vector serves as the input of add_product()
  // below.
  for (const std::uint32_t cell : k.cells) counts[cell] += 1.0;
  const std::vector<double> sat = ebm::summed_area_table(k.grid.rows, k.grid.cols, counts);
  const double t_count = static_cast<double>(k.trees.size());
  k.weights.reserve(k.grid.leaves.size());
  // Weights are appended in leaf record order, so weights[l] belongs to grid.leaves[l].
  for (std::size_t t = 0; t < k.trees.size(); ++t) {
    for (std::uint64_t l = k.grid.leaf_offsets[t]; l < k.grid.leaf_offsets[t + 1]; ++l) {
      const ebm::TermLeaf& leaf = k.grid.leaves[l];
      double n_l = -0.0;
      for (const ebm::CellRect& r : leaf.rects) n_l += box_sum(sat, k.grid.cols, r);
      const double h = static_cast<double>(k.trees[t]->nodes[leaf.node].sum_hess);
      // The stored cover is an f32: compared with the count rounded to f32,
      // a leaf of more than 2^24 rows is not refused for that rounding.
      if (h > static_cast<double>(static_cast<float>(n_l))) {
        return fail(Error::invalid_data(
            "train", text::cat("a leaf of term ", feature_list(features), " was grown on ", text::format_f64(h),
                               " rows but only ", text::format_f64(n_l),
                               " of these rows reach it: pass the rows the model was trained on")));
      }
      // With 9 rows, c = 1 and 5 trees the weight is 1 / (10 x 5) = 0.02. A leaf that no row
      // reaches gets 0, which also avoids dividing by zero when c is 0.
      k.weights.push_back(n_l > 0.0 ? 1.0 / ((n_l + c) * t_count) : 0.0);
    }
  }
  k.row_means = data::detail::alloc_vector<double>(n, 0.0);
  // Multiplying by the row counts sums K over all training rows; the division by n then makes
  // these sums means.
  k.add_product(counts, k.row_means);
  const double nn = static_cast<double>(n);
  for (double& m : k.row_means) m /= nn;
  return k;
}

void TermKernel::add_row(std::uint64_t a, KernelRowScratch& scratch, std::span<double> out) const {
  const std::uint64_t rows = grid.rows, cols = grid.cols;
  // assign() also clears what the previous row left in the reused buffer.
  scratch.diff.assign(static_cast<std::size_t>((rows + 1) * (cols + 1)), 0.0);
  std::optional<float> values[2];
  // Cells are numbered row by row: with 3 columns, cell 7 is row 2, column 1.
  values[0] = representative(grid.axes[0], a / cols);
  if (grid.axes.size() > 1) values[1] = representative(grid.axes[1], a % cols);
  const std::span<const std::optional<float>> vs(values, grid.axes.size());
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const std::uint32_t node = walk(*trees[t], grid.axes, vs);
    const std::uint32_t leaf = grid.node_leaf[grid.node_offsets[t] + node];
    TARNVELDE_ASSERT(leaf < weights.size(), "term kernel: a leaf beyond the weights");
    const double w = weights[leaf];
    if (w != 0.0 || w != w) add_rects(scratch.diff, cols, grid.leaves[leaf], w);
  }
  ebm::pair_prefix_sums(rows, cols, scratch.diff, scratch.prefix);
  const std::size_t m = std::min(cells.size(), out.size());
  for (std::size_t i = 0; i < m; ++i) out[i] += scratch.prefix[cells[i]];
}

// Computes the product without forming K: the entries of `p` inside a leaf are summed, scaled by
// its weight and added to every cell of that leaf. `p` is indexed by cell, `out` by training row.
void TermKernel::add_product(std::span<const double> p, std::span<double> out) const {
  const std::uint64_t rows = grid.rows, cols = grid.cols;
  const std::vector<double> s = ebm::summed_area_table(rows, cols, p);
  std::vector<double> d = data::detail::alloc_vector<double>(static_cast<std::size_t>((rows + 1) * (cols + 1)), 0.0);
  for (std::size_t l = 0; l < grid.leaves.size(); ++l) {
    const double w = weights[l];
    if (w == 0.0) continue;
    double mass = -0.0;
    for (const ebm::CellRect& r : grid.leaves[l].rects) mass += box_sum(s, cols, r);
    if (mass == 0.0) continue;
    add_rects(d, cols, grid.leaves[l], w * mass);
  }
  std::vector<double> g;
  ebm::pair_prefix_sums(rows, cols, d, g);
  const std::size_t m = std::min(cells.size(), out.size());
  for (std::size_t i = 0; i < m; ++i) out[i] += g[cells[i]];
}

// `out` needs room for n values, and its old content is overwritten.
void TermKernel::centred_column(std::uint64_t a, KernelRowScratch& scratch, std::span<double> out) const {
  const std::size_t n = cells.size();
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
  add_row(a, scratch, out.first(n));
  for (std::size_t i = 0; i < n; ++i) out[i] -= row_means[i];
  const double mu = mean_of(out.first(n));
  for (std::size_t i = 0; i < n; ++i) out[i] -= mu;
}

void StageKernel::add_centred_row(std::size_t r, KernelRowScratch& scratch, std::span<double> out) const {
  scratch.row.assign(n, 0.0);
  // scratch.row can be the output here because TermKernel::add_row() works in `diff` and `prefix`
  // only.
  for (const TermKernel& k : term_kernels) k.add_row(k.cells[r], scratch, scratch.row);
  const std::size_t m = std::min({n, row_means.size(), out.size()});
  // Centring on both sides is K - mean_i - mean_r + grand mean. With K = 4, means 1 and 2 and
  // grand mean 0.5, the shift is -1.5 and the entry 1.5.
  const double shift = grand_mean - row_means[r];
  for (std::size_t i = 0; i < m; ++i) out[i] += scratch.row[i] - row_means[i] + shift;
}

void StageKernel::add_row(std::size_t r, std::span<double> out) const {
  // One scratch per thread lets concurrent calls run without sharing buffers and spares an
  // allocation per row.
  thread_local KernelRowScratch scratch;
  add_centred_row(r, scratch, out);
}

std::vector<double> centred_kernel_products(const StageKernel& stage, std::span<const double> vectors) {
  const std::size_t n = stage.n;
  const std::size_t k = n == 0 ? 0 : vectors.size() / n;
  std::vector<double> out = data::detail::alloc_vector<double>(k * n, 0.0);
  pool::for_each_index(0, k, [&](std::size_t j) {
    std::vector<double> v(vectors.begin() + static_cast<std::ptrdiff_t>(j * n),
                          vectors.begin() + static_cast<std::ptrdiff_t>((j + 1) * n));
    const double mu = mean_of(v);
    // Centring the input here and the output below applies both sides of the centring, so the
    // stored means are not needed.
    for (double& x : v) x -= mu;
    const std::span<double> u(out.data() + j * n, n);
    std::vector<double> q;
    for (const TermKernel& t : stage.term_kernels) {
      q.assign(static_cast<std::size_t>(t.grid.cells()), 0.0);
      // Rows in the same cell have the same kernel values, so their entries are pooled before the
      // product.
      for (std::size_t i = 0; i < n; ++i) q[t.cells[i]] += v[i];
      t.add_product(q, u);
    }
    const double um = mean_of(u);
    for (double& x : u) x -= um;
  });
  return out;
}

std::vector<double> landmark_kernel_rows(const StageKernel& stage, std::span<const std::uint64_t> landmarks) {
  const std::size_t m = landmarks.size();
  std::vector<double> w = data::detail::alloc_vector<double>(data::detail::alloc_product(m, m), 0.0);
  pool::for_range(0, m, 1, [&](std::size_t lo, std::size_t hi) {
    KernelRowScratch scratch;
    std::vector<double> buf(stage.n);
    for (std::size_t a = lo; a < hi; ++a) {
      // add_centred_row() adds to its output, so the previous landmark's row must be cleared.
      std::fill(buf.begin(), buf.end(), 0.0);
      stage.add_centred_row(static_cast<std::size_t>(landmarks[a]), scratch, buf);
      for (std::size_t b = 0; b < m; ++b) w[a * m + b] = buf[static_cast<std::size_t>(landmarks[b])];
    }
  });
  return w;
}

}  // namespace tarnvelde::inference
