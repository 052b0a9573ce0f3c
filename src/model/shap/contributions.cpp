// SHAP contributions. The recursion over a tree runs on an explicit frame
// stack (a loaded or loss-guided tree may be arbitrarily deep), one frame per
// split node on the current path. A walker serves N rows at once: lanes of
// row r are [8r, 8r + 8), and every row's arithmetic is exactly that of a
// walk of the row alone, so the 8-row group path and the row path agree bit
// for bit.

#include <algorithm>
#include <array>
#include <vector>

#include "error/internal.hpp"
#include "model/shap/context.hpp"
#include "model/shap/edge.hpp"
#include "pool/pool.hpp"
#include "tree/compact/row_block.hpp"

namespace tarnvelde::model::shap {

namespace {

constexpr std::size_t kGroup = 8;

template <std::size_t N>
struct Frame {
  std::uint32_t node = 0;
  std::uint8_t stage = 0;  // 0: first edge next; 1: second edge next
  std::uint8_t first_hot = 0;  // bit r: row r takes the first child
  std::array<float, kPoints * N> poly;
  std::array<float, kPoints * N> sums;  // the first child's sums
  std::array<float, N> scale;
  std::array<double, N> old;  // the edge feature's ratio before the current edge
  std::array<double, N> nw;   // and after it
};

// Per-job state of N-row walks: values (feature-major, N per feature),
// ratios (feature-major, N per feature), phi (row-major, F per row).
template <std::size_t N>
struct Walker {
  const QuadratureTable* q = nullptr;
  std::size_t n_features = 0;
  std::vector<float> values;
  std::vector<double> ratios;
  std::vector<float> phi;
  std::vector<Frame<N>> stack;

  void init(const QuadratureTable& quad, std::size_t f) {
    q = &quad;
    n_features = f;
    values.assign(f * N, 0.0f);
    ratios.assign(f * N, kNotOnPath);
    phi.assign(f * N, 0.0f);
  }

  std::uint8_t first_mask(const TreeShapTable& t, const ShapNode& nd) const {
    error::check_index(nd.feature, n_features);
    const float* x = values.data() + static_cast<std::size_t>(nd.feature) * N;
    std::uint8_t m = 0;
    for (std::size_t r = 0; r < N; ++r) m |= static_cast<std::uint8_t>(takes_first(nd, t, x[r]) ? 1u << r : 0u);
    return m;
  }

  void push(const TreeShapTable& t, std::uint32_t node, const float* poly, const float* scale) {
    Frame<N>& f = stack.emplace_back();
    f.node = node;
    f.stage = 0;
    f.first_hot = first_mask(t, t.nodes[node]);
    std::copy(poly, poly + kPoints * N, f.poly.begin());
    std::copy(scale, scale + N, f.scale.begin());
  }

  // Finishes the current edge of the top frame with the child's sums s
  // (credit, restore the ratio), then every frame this completes.
  void finish(const TreeShapTable& t, std::array<float, kPoints * N> s) {
    for (;;) {
      Frame<N>& f = stack.back();
      const std::uint32_t i = t.nodes[f.node].feature;
      double* ratio = ratios.data() + static_cast<std::size_t>(i) * N;
      for (std::size_t r = 0; r < N; ++r) {
        const double old = f.old[r] == kNotOnPath ? 1.0 : f.old[r];
        const float g = unwind_sum(*q, s.data() + kPoints * r, f.nw[r], old);
        float& cell = phi[r * n_features + i];
        cell = g + cell;
        ratio[r] = f.old[r];
      }
      if (f.stage == 0) {
        f.sums = s;
        f.stage = 1;
        return;
      }
      for (std::size_t k = 0; k < kPoints * N; ++k) s[k] = f.sums[k] + s[k];
      stack.pop_back();
      if (stack.empty()) return;
    }
  }

  // Walks the table from its root (a split) for the N loaded rows.
  void run(const TreeShapTable& t) {
    stack.clear();
    std::array<float, kPoints * N> ones;
    ones.fill(1.0f);
    std::array<float, N> unit;
    unit.fill(1.0f);
    push(t, 0, ones.data(), unit.data());
    std::array<float, kPoints * N> child_poly;
    std::array<float, N> child_scale;
    std::array<float, kPoints * N> s;
    while (!stack.empty()) {
      Frame<N>& f = stack.back();
      const ShapNode& nd = t.nodes[f.node];
      const bool first = f.stage == 0;
      const std::int32_t c = first ? nd.first_child : nd.second_child;
      const float z = first ? nd.first_fraction : nd.second_fraction;
      error::check_index(static_cast<std::size_t>(c), t.nodes.size());
      const std::size_t i = nd.feature;
      double* ratio = ratios.data() + i * N;
      for (std::size_t r = 0; r < N; ++r) {
        const bool hot = (((f.first_hot >> r) & 1u) != 0) == first;
        const double old = ratio[r];
        const double nw = extend_edge(*q, hot, z, old, f.poly.data() + kPoints * r, child_poly.data() + kPoints * r);
        f.old[r] = old;
        f.nw[r] = nw;
        ratio[r] = nw;
        child_scale[r] = z * f.scale[r];
      }
      const ShapNode& child = t.nodes[static_cast<std::size_t>(c)];
      if (child.first_child != -1) {
        push(t, static_cast<std::uint32_t>(c), child_poly.data(), child_scale.data());
        continue;
      }
      for (std::size_t r = 0; r < N; ++r)
        leaf_sums(*q, child_poly.data() + kPoints * r, child.leaf_value, child_scale[r], s.data() + kPoints * r);
      finish(t, s);
    }
  }
};

struct Job {
  Walker<1> row;
  Walker<kGroup> group;
};

// Adds one output's tables into the rows' output blocks (row r at out_rows[r]).
template <std::size_t N>
void explain_output(Walker<N>& w, const ShapContext& ctx, std::size_t o, float* const* out_rows) {
  const ShapTables& tables = *ctx.tables;
  const std::size_t nf = w.n_features;
  for (const std::size_t ti : tables.per_output[o]) {
    error::check_index(ti, tables.tables.size());
    const TreeShapTable& t = tables.tables[ti];
    for (std::size_t r = 0; r < N; ++r)
      for (const std::uint32_t f : t.features) {
        error::check_index(f, nf);
        w.phi[r * nf + f] = 0.0f;
      }
    if (t.nodes[0].first_child == -1) continue;
    w.run(t);
    const float weight = tables.weights[ti];
    for (std::size_t r = 0; r < N; ++r)
      for (const std::uint32_t f : t.features) {
        float& cell = out_rows[r][f];
        cell = w.phi[r * nf + f] * weight + cell;
      }
  }
}

void fill_bias(const ShapContext& ctx, std::size_t row, std::size_t o, float* block) {
  const ShapSetup& s = *ctx.setup;
  const std::size_t f = s.n_features;
  error::check_index(row * s.n_outputs + o, s.margins.size());
  block[f] = (ctx.tables->bias[o] + block[f]) + s.margins[row * s.n_outputs + o];
}

std::span<const float> dense_row(const tree::compact::RowBlock& block, std::size_t i, std::size_t f) {
  auto row = block.dense_row(i);
  TARNVELDE_ASSERT(row.has_value(), "single-row blocks are dense");
  error::check_index(f == 0 ? 0 : f - 1, f == 0 ? 1 : row->size());
  return *row;
}

void explain_chunk(Job& job, tree::compact::RowBlock& block, const ShapContext& ctx, std::size_t first,
                   std::size_t count, std::span<float> out) {
  const ShapSetup& s = *ctx.setup;
  const std::size_t nf = s.n_features;
  const std::size_t width = s.n_outputs * s.n_columns;
  if (ctx.model->linear) {
    for (std::size_t r = first; r < first + count; ++r)
      linear_shap_row(*ctx.model, *ctx.data, r, s.margins, out.subspan(r * width, width));
    return;
  }
  block.load(first, count);
  if (count == kGroup) {
    for (std::size_t r = 0; r < kGroup; ++r) {
      const std::span<const float> row = dense_row(block, r, nf);
      for (std::size_t f = 0; f < nf; ++f) job.group.values[f * kGroup + r] = row[f];
    }
    for (std::size_t o = 0; o < s.n_outputs; ++o) {
      float* rows[kGroup];
      for (std::size_t r = 0; r < kGroup; ++r) rows[r] = out.data() + (first + r) * width + o * s.n_columns;
      explain_output(job.group, ctx, o, rows);
      for (std::size_t r = 0; r < kGroup; ++r) fill_bias(ctx, first + r, o, rows[r]);
    }
    return;
  }
  for (std::size_t r = 0; r < count; ++r) {
    const std::span<const float> row = dense_row(block, r, nf);
    std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(nf), job.row.values.begin());
    for (std::size_t o = 0; o < s.n_outputs; ++o) {
      float* rows[1] = {out.data() + (first + r) * width + o * s.n_columns};
      explain_output(job.row, ctx, o, rows);
      fill_bias(ctx, first + r, o, rows[0]);
    }
  }
}

}  // namespace

void shap_contributions(const ShapContext& ctx, std::span<float> out) {
  const ShapSetup& s = *ctx.setup;
  const std::size_t n = s.n_rows;
  TARNVELDE_ASSERT(out.size() == n * s.n_outputs * s.n_columns, "contribution output size");
  const std::size_t n_chunks = (n + kGroup - 1) / kGroup;
  pool::for_range(0, n_chunks, 1, [&](std::size_t lo, std::size_t hi) {
    Job job;
    job.row.init(*ctx.quadrature, s.n_features);
    job.group.init(*ctx.quadrature, s.n_features);
    auto block = tree::compact::RowBlock::for_dense_rows(data::RowSource::of(*ctx.data));
    for (std::size_t c = lo; c < hi && !ctx.stop.requested(); ++c) {
      const std::size_t first = c * kGroup;
      explain_chunk(job, block, ctx, first, std::min(kGroup, n - first), out);
    }
  });
}

}  // namespace tarnvelde::model::shap
