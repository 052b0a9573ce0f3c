#include "training/margins.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/rows.hpp"
#include "error/internal.hpp"
#include "model/model.hpp"
#include "pool/pool.hpp"
#include "training/lockstep_walk.hpp"
#include "tree/linear.hpp"

namespace tarnvelde::training {

namespace {

// What a leaf adds to a row: one value into output `group`, a whole leaf
// vector (clipped to the row's outputs), or the row's linear-leaf value.
struct LeafAdder {
  const tree::RegTree& tree;
  const data::DMatrix& matrix;
  std::span<float> margins;
  std::size_t n_outputs;
  std::size_t n_rows;
  bool vector;
  std::size_t group;

  // Adds leaf `node`'s output to every row of `rows`, in list order.
  void add(std::size_t node, std::span<const std::uint32_t> rows) const {
    error::check_index(node, tree.nodes.size());
    if (vector) {
      const float* values = &tree.nodes[node].leaf_value;
      std::size_t len = 1;
      if (tree.size_leaf_vector >= 2) {
        len = tree.size_leaf_vector;
        TARNVELDE_ASSERT((node + 1) * len <= tree.leaf_vectors.size(),
                         "leaf vector outside its array");
        values = tree.leaf_vectors.data() + node * len;
      }
      const std::size_t width = std::min(len, n_outputs);
      for (const std::uint32_t r : rows) {
        error::check_index(r, n_rows);
        float* out = margins.data() + static_cast<std::size_t>(r) * n_outputs;
        for (std::size_t i = 0; i < width; ++i) out[i] += values[i];
      }
      return;
    }
    if (tree.linear) {
      const auto leaf = static_cast<std::uint32_t>(node);
      for (const std::uint32_t r : rows) {
        error::check_index(r, n_rows);
        tree::linear_leaf_value(margins, group, r, leaf, matrix,
                                static_cast<std::size_t>(r) * n_outputs, tree, *tree.linear);
      }
      return;
    }
    const float value = tree.nodes[node].leaf_value;
    for (const std::uint32_t r : rows) {
      error::check_index(r, n_rows);
      margins[static_cast<std::size_t>(r) * n_outputs + group] += value;
    }
  }

  // Adds the output of the leaf each row of [p, end) below `below` goes to
  // among the two of `leaves` (whose sides are set); returns where it
  // stopped.
  const std::uint32_t* add_sides(const tree::builder::LeafRows& leaves, const std::uint32_t* p,
                                 const std::uint32_t* const end, std::uint64_t below) const {
    const auto left = static_cast<std::size_t>(leaves.node_id);
    const auto right = static_cast<std::size_t>(leaves.right_id);
    error::check_index(left, tree.nodes.size());
    error::check_index(right, tree.nodes.size());
    if (vector || tree.linear) {
      // Each side's rows listed, then added as a leaf's.
      std::vector<std::uint32_t> sides[2];
      leaves.sides->visit([&](auto goes_left) {
        for (; p != end && *p < below; ++p) sides[goes_left(*p)].push_back(*p);
      });
      add(left, sides[1]);
      add(right, sides[0]);
      return p;
    }
    // values[1] for the left leaf, values[0] for the right one.
    const float values[2] = {tree.nodes[right].leaf_value, tree.nodes[left].leaf_value};
    const std::size_t k = n_outputs;
    const std::size_t n = n_rows;
    float* const m = margins.data() + group;
    leaves.sides->visit([&](auto goes_left) {
      for (; p != end && *p < below; ++p) {
        const std::uint32_t r = *p;
        error::check_index(r, n);
        m[static_cast<std::size_t>(r) * k] += values[goes_left(r)];
      }
    });
    return p;
  }
};

// Adds the rows [begins[i], ends[i]) of every leaf_rows[i] (ascending within
// that part) block by block: every leaf's rows below lo + B, then those
// below lo + 2B, and so on. The last block (the only one when lo == hi)
// takes whatever is left, so that a row id out of range still reaches the
// check. Every listed row gets its leaf's output once, as a leaf-by-leaf
// pass gives it.
void add_parts_blocked(const LeafAdder& adder, std::span<const tree::builder::LeafRows> leaf_rows,
                       std::span<const std::uint32_t*> begins, std::span<const std::uint32_t* const> ends,
                       std::size_t lo, std::size_t hi) {
  const bool scalar = !adder.vector && !adder.tree.linear;
  for (std::size_t block = lo;; block += kLeafRowBlockRows) {
    const bool last_block = hi - block <= kLeafRowBlockRows;
    // Rows below `below` belong to this block (every row, in the last).
    const std::uint64_t below = last_block ? std::uint64_t{1} << 32 : block + kLeafRowBlockRows;
    {
      // The block's margins asked for in address order: the leaves' rows
      // reach them in no order the hardware prefetcher would follow.
      const std::size_t k = adder.n_outputs;
      const char* const a = reinterpret_cast<const char*>(adder.margins.data() + block * k);
      const std::size_t bytes = (std::min(hi, block + kLeafRowBlockRows) - block) * k * sizeof(float);
      for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(a + off, 1);
    }
    for (std::size_t i = 0; i < leaf_rows.size(); ++i) {
      const std::uint32_t* p = begins[i];
      const std::uint32_t* const end = ends[i];
      if (p == end || *p >= below) continue;
      const auto node = static_cast<std::size_t>(leaf_rows[i].node_id);
      if (leaf_rows[i].sides) {
        begins[i] = adder.add_sides(leaf_rows[i], p, end, below);
        continue;
      }
      if (scalar) {
        error::check_index(node, adder.tree.nodes.size());
        const float value = adder.tree.nodes[node].leaf_value;
        const std::size_t k = adder.n_outputs;
        const std::size_t n = adder.n_rows;
        float* const m = adder.margins.data() + adder.group;
        for (; p != end && *p < below; ++p) {
          const std::uint32_t r = *p;
          error::check_index(r, n);
          m[static_cast<std::size_t>(r) * k] += value;
        }
      } else {
        const std::uint32_t* q = p;
        while (q != end && *q < below) ++q;
        adder.add(node, std::span<const std::uint32_t>(p, static_cast<std::size_t>(q - p)));
        p = q;
      }
      begins[i] = p;
    }
    if (last_block) return;
  }
}

// The training margins from the builder's final partition: every leaf's rows
// receive the leaf's output. In parallel, each chunk of rows takes the part
// of every leaf's ascending list that falls inside it, so chunks write
// disjoint rows and each element still gets exactly one addition.
void add_through_leaf_rows(const LeafAdder& adder,
                           std::span<const tree::builder::LeafRows> leaf_rows) {
  const std::size_t n = adder.n_rows;
  const std::size_t n_leaves = leaf_rows.size();
  if (n < kLeafRowSerialRows || pool::current_num_threads() <= 1) {
    // Every leaf's whole list, in one chunk of all rows.
    std::vector<const std::uint32_t*> begins(n_leaves);
    std::vector<const std::uint32_t*> ends(n_leaves);
    for (std::size_t i = 0; i < n_leaves; ++i) {
      begins[i] = leaf_rows[i].rows.data();
      ends[i] = begins[i] + leaf_rows[i].rows.size();
    }
    add_parts_blocked(adder, leaf_rows, begins, ends, 0, n);
    return;
  }
  // Every chunk searches every leaf's list for its part, so there are not
  // many more chunks than the workers need to share the rows out evenly.
  const std::size_t per_worker_share = n / (kLeafRowChunksPerThread * pool::current_num_threads()) + 1;
  const std::size_t chunk = std::max(kLeafRowChunkRows, per_worker_share);
  pool::for_each_chunk(0, n, chunk, [&](std::size_t lo, std::size_t hi) {
    std::vector<const std::uint32_t*> begins(n_leaves);
    std::vector<const std::uint32_t*> ends(n_leaves);
    for (std::size_t i = 0; i < n_leaves; ++i) {
      const std::uint32_t* begin = leaf_rows[i].rows.data();
      const std::uint32_t* end = begin + leaf_rows[i].rows.size();
      begins[i] = std::lower_bound(begin, end, lo);
      ends[i] = std::lower_bound(begins[i], end, hi);
    }
    // Every part lies below hi: the last block's catch-all takes only rows of
    // this chunk.
    add_parts_blocked(adder, leaf_rows, begins, ends, lo, hi);
  });
}

// One row's share of a tree walk.
inline void add_row(const tree::RegTree& tree, const data::DMatrix& matrix,
                    std::span<float> margins, std::size_t n_outputs, bool vector,
                    std::size_t group, std::size_t r) {
  if (vector) {
    tree.add_row_output(matrix, r, margins.subspan(r * n_outputs, n_outputs));
  } else {
    margins[r * n_outputs + group] += tree.predict_row(matrix, r);
  }
}

// The shape checks shared by both walk entry points; returns the row count.
std::size_t checked_rows(const data::DMatrix& matrix, std::span<const float> margins,
                         std::size_t n_outputs, bool vector, std::size_t group) {
  TARNVELDE_ASSERT(n_outputs > 0, "margins without outputs");
  TARNVELDE_ASSERT(vector || group < n_outputs, "output group outside the margins");
  const std::size_t n = margins.size() / n_outputs;
  TARNVELDE_ASSERT(n * n_outputs == margins.size() && n == matrix.n_rows(),
                   "margins do not match the matrix's rows");
  return n;
}

}  // namespace

TrainingMargins init_model_margins(const model::BoostedModel& model, const data::DMatrix& dtrain,
                                   std::span<const EvalSet> evals) {
  TrainingMargins m;
  m.dtrain = &dtrain;
  m.n_outputs = static_cast<std::size_t>(model.n_outputs);
  m.eval_sets.assign(evals.begin(), evals.end());
  const std::size_t n_trees = model.trees().size();
  m.train = model.accumulate_margins(data::RowSource::of(dtrain), 0, n_trees);
  m.evals.reserve(evals.size());
  for (const EvalSet& e : evals) {
    TARNVELDE_ASSERT(e.matrix != nullptr, "evaluation set without a matrix");
    m.evals.push_back(model.accumulate_margins(data::RowSource::of(*e.matrix), 0, n_trees));
  }
  return m;
}

void add_tree_outputs(const tree::RegTree& tree, const data::DMatrix& matrix,
                      std::span<float> margins, std::size_t n_outputs, bool vector,
                      std::size_t group) {
  const std::size_t n = checked_rows(matrix, margins, n_outputs, vector, group);
  pool::for_range(0, n, kWalkPieceRows, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) add_row(tree, matrix, margins, n_outputs, vector, group, r);
  });
}

void update_margins(const tree::RegTree& tree, const data::DMatrix& matrix,
                    std::span<float> margins, std::size_t n_outputs, bool vector,
                    std::size_t group) {
  const std::size_t n = checked_rows(matrix, margins, n_outputs, vector, group);
  // Scalar numeric trees over dense rows: the lockstep walk, same leaves.
  if (!vector && add_tree_lockstep(tree, matrix, margins, n_outputs, group, kWalkSerialRows, kWalkPieceRows)) return;
  if (n < kWalkSerialRows || pool::current_num_threads() <= 1) {
    for (std::size_t r = 0; r < n; ++r) add_row(tree, matrix, margins, n_outputs, vector, group, r);
    return;
  }
  add_tree_outputs(tree, matrix, margins, n_outputs, vector, group);
}

void add_tree_to_margins(TrainingMargins& margins, const tree::RegTree& tree, bool vector,
                         std::size_t group, std::span<const tree::builder::LeafRows> leaf_rows) {
  TARNVELDE_ASSERT(margins.dtrain != nullptr, "training margins without a training set");
  const std::size_t k = margins.n_outputs;
  if (!leaf_rows.empty()) {
    TARNVELDE_ASSERT(k > 0, "margins without outputs");
    TARNVELDE_ASSERT(vector || group < k, "output group outside the margins");
    const std::size_t n = margins.train.size() / k;
    TARNVELDE_ASSERT(n * k == margins.train.size(), "margins do not hold whole rows");
    const LeafAdder adder{tree, *margins.dtrain, margins.train, k, n, vector, group};
    add_through_leaf_rows(adder, leaf_rows);
  } else {
    update_margins(tree, *margins.dtrain, margins.train, k, vector, group);
  }
  const std::size_t n_evals = std::min(margins.evals.size(), margins.eval_sets.size());
  for (std::size_t j = 0; j < n_evals; ++j) {
    update_margins(tree, *margins.eval_sets[j].matrix, margins.evals[j], k, vector, group);
  }
}

void scale_margins(std::span<float> values, std::size_t width, double factor) {
  if (factor == 1.0 || values.empty()) return;
  TARNVELDE_ASSERT(width > 0, "margins without outputs");
  const std::size_t n_rows = (values.size() + width - 1) / width;
  auto scale = [&](std::size_t lo, std::size_t hi) {
    const std::size_t end = std::min(hi * width, values.size());
    for (std::size_t i = lo * width; i < end; ++i) {
      values[i] = static_cast<float>(static_cast<double>(values[i]) * factor);
    }
  };
  if (n_rows < kScaleSerialRows || pool::current_num_threads() <= 1) {
    scale(0, n_rows);
    return;
  }
  pool::for_range(0, n_rows, kScalePieceRows, scale);
}

}  // namespace tarnvelde::training
