// SHAP interactions: the contributions recursion of one row extended by the
// stack of the path's edges, on an explicit frame stack (trees of any depth).
// Each output block is then made symmetric and its diagonal set so that
// every row of the block adds up to the feature's main effect.

#include <algorithm>
#include <array>
#include <vector>

#include "error/internal.hpp"
#include "model/shap/context.hpp"
#include "model/shap/edge.hpp"
#include "model/shap/interaction_credit.hpp"
#include "pool/pool.hpp"
#include "tree/compact/row_block.hpp"

namespace tarnvelde::model::shap {

namespace {

// One split node on the current path. At stage 0 the walk is on the first child's side, at stage 1
// on the second's. poly and sums start uninitialised: push fills poly, and finish stores the first
// child's sums before it reads them at stage 1.
struct InteractionFrame {
  std::uint32_t node = 0;
  std::uint8_t stage = 0;
  bool first_hot = false;
  std::array<float, kPoints> poly;
  std::array<float, kPoints> sums;
  float scale = 1.0f;
  // The feature's ratio before and after the edge being walked, overwritten for the second edge.
  // old keeps kNotOnPath as it is, so that finish can put it back into ratios.
  double old = 0.0;
  double nw = 0.0;
};

// Scratch for one chunk of rows. Between trees, ratios holds kNotOnPath, top holds kNoEntry, and
// path and features are empty. run counts on this state and restores it by undoing each edge, so
// nothing resets it per tree.
struct InteractionJob {
  const QuadratureTable* q = nullptr;
  std::size_t n_features = 0;
  std::vector<float> values;
  std::vector<double> ratios;
  std::vector<float> main;
  std::vector<float> linear;
  std::vector<InteractionFrame> stack;
  InteractionState state;

  // poly must not point into the stack, because emplace_back may move the frames; run passes its
  // local arrays. A frame reference taken before this call may dangle after it.
  void push(const TreeShapTable& t, std::uint32_t node, const float* poly, float scale) {
    const ShapNode& nd = t.nodes[node];
    error::check_index(nd.feature, n_features);
    InteractionFrame& f = stack.emplace_back();
    f.node = node;
    f.stage = 0;
    f.first_hot = takes_first(nd, t, values[nd.feature]);
    std::copy(poly, poly + kPoints, f.poly.begin());
    f.scale = scale;
  }

  // Undoes the latest edge. With feature 3 at entries 0 and 2, popping entry 2 makes entry 0 the
  // latest again and clears its shadow. A feature without an earlier entry leaves the path, and
  // since edges are undone in reverse order it must be the last in features.
  void pop_entry() {
    TARNVELDE_ASSERT(!state.path.empty(), "pop follows a push");
    const PathEntry e = state.path.back();
    state.path.pop_back();
    state.top[e.feature] = e.previous;
    if (e.previous != kNoEntry) {
      state.path[e.previous].shadowed = 0;
    } else {
      TARNVELDE_ASSERT(!state.features.empty() && state.features.back() == e.feature, "path features out of order");
      state.features.pop_back();
    }
  }

  // Carries a leaf's sums upwards until some ancestor still has its second child to walk, or the
  // stack is empty. s holds the sums below the edge that the top frame is walking.
  void finish(const TreeShapTable& t, std::array<float, kPoints> s) {
    for (;;) {
      InteractionFrame& f = stack.back();
      const std::uint32_t i = t.nodes[f.node].feature;
      const double old = f.old == kNotOnPath ? 1.0 : f.old;
      // Credit comes before the undo, while the edge's entry and those above it are still on the
      // path.
      shap_interaction_credit(state, *q, i, s.data(), f.nw, old);
      pop_entry();
      ratios[i] = f.old;
      if (f.stage == 0) {
        f.sums = s;
        f.stage = 1;
        return;
      }
      // Both children are done, so their total becomes the sums below the edge into this node,
      // which the next turn credits for the parent frame.
      for (std::size_t k = 0; k < kPoints; ++k) s[k] = f.sums[k] + s[k];
      stack.pop_back();
      if (stack.empty()) return;
    }
  }

  // Walks one tree for the loaded row, depth first. The root must be a split: a lone leaf has no
  // edge to credit, and explain_row skips such trees.
  void run(const TreeShapTable& t) {
    stack.clear();
    std::array<float, kPoints> ones;
    ones.fill(1.0f);
    push(t, 0, ones.data(), 1.0f);
    std::array<float, kPoints> child_poly;
    std::array<float, kPoints> s;
    while (!stack.empty()) {
      InteractionFrame& f = stack.back();
      const ShapNode& nd = t.nodes[f.node];
      const bool first = f.stage == 0;
      const std::int32_t c = first ? nd.first_child : nd.second_child;
      const float z = first ? nd.first_fraction : nd.second_fraction;
      error::check_index(static_cast<std::size_t>(c), t.nodes.size());
      const std::uint32_t i = nd.feature;
      // The row follows this edge when both flags agree: with first_hot false, the first edge
      // compares false to true and is cold, the second compares false to false and is hot.
      const bool hot = f.first_hot == first;
      const double old = ratios[i];
      const double nw = extend_edge(*q, hot, z, old, f.poly.data(), child_poly.data());
      f.old = old;
      f.nw = nw;
      const std::uint32_t prev = state.top[i];
      // A repeated feature hides its earlier entry rather than replacing it, so that pop_entry can
      // bring it back; features lists it once.
      if (prev != kNoEntry) {
        state.path[prev].shadowed = 1;
      } else {
        state.features.push_back(i);
      }
      state.top[i] = static_cast<std::uint32_t>(state.path.size());
      state.path.push_back(PathEntry{nw, i, prev, 0});
      ratios[i] = nw;
      // The product of the cover fractions down the path: 0.5 and then 0.25 give 0.125 at the
      // leaf.
      const float child_scale = z * f.scale;
      const ShapNode& child = t.nodes[static_cast<std::size_t>(c)];
      if (child.first_child != -1) {
        push(t, static_cast<std::uint32_t>(c), child_poly.data(), child_scale);
        continue;
      }
      leaf_sums(*q, child_poly.data(), child.leaf_value, child_scale, s.data());
      finish(t, s);
    }
  }
};

void finish_block(std::span<float> phi, std::span<const float> main, std::size_t w) {
  for (std::size_t i = 0; i < w; ++i)
    for (std::size_t j = i + 1; j < w; ++j) {
      const float v = (phi[i * w + j] + phi[j * w + i]) * 0.5f;
      phi[i * w + j] = v;
      phi[j * w + i] = v;
    }
  for (std::size_t m = 0; m < w; ++m) {
    float d = main[m];
    for (std::size_t j = 0; j < w; ++j)
      if (j != m) d = d - phi[m * w + j];
    phi[m * w + m] = d;
  }
}

void explain_row(InteractionJob& job, tree::compact::RowBlock& block, const ShapContext& ctx, std::size_t row,
                 std::span<float> out) {
  const ShapSetup& s = *ctx.setup;
  const ShapTables& tables = *ctx.tables;
  const std::size_t nf = s.n_features;
  const std::size_t w = s.n_columns;
  const std::size_t cells = w * w;
  const std::span<float> row_out = out.subspan(row * s.n_outputs * cells, s.n_outputs * cells);
  // A linear model has no pairwise terms, so its contributions go on the diagonal and the other
  // cells keep the zeros that the caller filled in. With w = 3, output 1 and column 2 land at 9 +
  // 6 + 2 = 17.
  if (ctx.model->linear) {
    std::fill(job.linear.begin(), job.linear.end(), 0.0f);
    linear_shap_row(*ctx.model, *ctx.data, row, s.margins, job.linear);
    for (std::size_t o = 0; o < s.n_outputs; ++o)
      for (std::size_t i = 0; i < w; ++i) row_out[o * cells + i * w + i] = job.linear[o * w + i];
    return;
  }
  block.load(row, 1);
  auto values = block.dense_row(0);
  TARNVELDE_ASSERT(values.has_value(), "single-row blocks are dense");
  error::check_index(nf - 1, values->size());
  std::copy(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(nf), job.values.begin());
  for (std::size_t o = 0; o < s.n_outputs; ++o) {
    const std::span<float> phi = row_out.subspan(o * cells, cells);
    std::fill(job.main.begin(), job.main.end(), 0.0f);
    job.state.contributions = job.main;
    job.state.interactions = phi;
    job.state.width = w;
    for (const std::size_t ti : tables.per_output[o]) {
      error::check_index(ti, tables.tables.size());
      const TreeShapTable& t = tables.tables[ti];
      if (t.nodes[0].first_child == -1) continue;
      job.state.weight = tables.weights[ti];
      job.run(t);
    }
    error::check_index(row * s.n_outputs + o, s.margins.size());
    // The bias cell must be complete before finish_block, which derives the diagonal from main.
    job.main[nf] = tables.bias[o] + job.main[nf];
    job.main[nf] = s.margins[row * s.n_outputs + o] + job.main[nf];
    finish_block(phi, job.main, w);
  }
}

}  // namespace

void shap_interactions(const ShapContext& ctx, std::span<float> out) {
  const ShapSetup& s = *ctx.setup;
  const std::size_t n = s.n_rows;
  TARNVELDE_ASSERT(out.size() == n * s.n_outputs * s.n_columns * s.n_columns, "interaction output size");
  // Each chunk has its own job, and a row writes only to its own part of out, so chunks share no
  // mutable state here. A stop leaves the remaining rows at zero; predict_shap then returns an
  // error instead of the partial buffer.
  pool::for_range(0, n, 1, [&](std::size_t lo, std::size_t hi) {
    InteractionJob job;
    job.q = ctx.quadrature;
    job.n_features = s.n_features;
    job.values.assign(s.n_features, 0.0f);
    job.ratios.assign(s.n_features, kNotOnPath);
    job.state.top.assign(s.n_features, kNoEntry);
    job.main.assign(s.n_columns, 0.0f);
    job.linear.assign(s.n_outputs * s.n_columns, 0.0f);
    auto block = tree::compact::RowBlock::for_dense_rows(data::RowSource::of(*ctx.data));
    for (std::size_t r = lo; r < hi && !ctx.stop.requested(); ++r) explain_row(job, block, ctx, r, out);
  });
}

}  // namespace tarnvelde::model::shap
