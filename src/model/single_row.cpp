// Single-row prediction: the checks on a row, one row's outputs into a
// caller buffer without allocating, and the class index of a multi:softmax
// model computed 64 outputs at a time on the stack.

#include <bit>
#include <cmath>

#include "error/internal.hpp"
#include "model/model.hpp"
#include "model/prefix_texts.hpp"
#include "model/row_blocks.hpp"
#include "text/cat.hpp"
#include "tree/compact/walk.hpp"

namespace tarnvelde::model {

namespace {

// check_row ORs the infinity test over a run of this many values and branches once per run, so a
// bad row is refused at the end of the run that holds the infinity.
constexpr std::size_t kInfinityScanPiece = 256;
// Number of outputs predict_row_class holds on the stack at once; 130 outputs take pieces of 64,
// 64 and 2.
constexpr std::size_t kClassPiece = 64;

}  // namespace

// Tests the row before a tree is walked and turns the optional range into concrete rounds. NaN
// passes, since isinf is false for it and it stands for a missing value. The first failing test
// decides the error: width, then infinities, then the range.
Result<RoundRange> BoostedModel::check_row(std::span<const float> row,
                                           const std::optional<IterationRange>& range) const {
  if (row.size() != n_features) {
    return fail(Error::dimension_mismatch("prediction feature count", static_cast<std::size_t>(n_features),
                                          row.size()));
  }
  for (std::size_t lo = 0; lo < row.size(); lo += kInfinityScanPiece) {
    const std::size_t hi = std::min(row.size(), lo + kInfinityScanPiece);
    bool infinite = false;
    for (std::size_t i = lo; i < hi; ++i) infinite |= std::isinf(row[i]);
    if (infinite) return fail(Error::invalid_data("row", "non-missing feature values must be finite"));
  }
  auto resolved = resolve_iteration_range(range, "iterations");
  if (!resolved) return fail(std::move(resolved.error()));
  // Each factor scales the margins of all rounds before it, so a shrunk model can only be replayed
  // from round 0.
  if (shrinkage && resolved->begin != 0) {
    return fail(detail::shrunk_range_error(resolved->begin, resolved->end));
  }
  return *resolved;
}

// Adds the weighted leaves of trees [t0, t1) to out, where slot 0 stands for output o0. It does
// not clear out, so the caller must seed it with the intercepts first. For scalar trees and fewer
// than all outputs, t0 must be the first tree of a round and the t1 passed in is replaced.
void BoostedModel::compact_predict_row(std::span<const float> row, std::size_t t0, std::size_t t1,
                                       std::size_t o0, std::size_t o1, std::span<float> out) const {
  const std::size_t k = static_cast<std::size_t>(n_outputs);
  const std::size_t npt = static_cast<std::size_t>(num_parallel_tree);
  TARNVELDE_ASSERT(k > 0 && npt > 0, "attempt to divide by zero");
  TARNVELDE_ASSERT(o0 <= o1 && o1 <= k, "output range outside the model's outputs");
  if (!has_vector_leaves()) {
    if (o1 - o0 != k) {
      // One round from t0: only the trees of outputs [o0, o1).
      t1 = t0 + npt * o1;
      // t0 moves last because t1 is counted from its old value. With 2 parallel trees, t0 = 12 and
      // outputs [1, 3), t1 becomes 18 and t0 becomes 14, so trees 14 to 17 are walked.
      t0 = t0 + npt * o0;
    }
    auto slot_of = [&](std::size_t t) {
      const std::size_t g = output_of_tree(t);
      TARNVELDE_ASSERT(g >= o0 && g - o0 < out.size(), "output slot outside the buffer");
      return g - o0;
    };
    // If the test holds, the whole range goes through predict_values, trees without linear leaves
    // included; the compact walk below reads one constant per leaf.
    if (any_linear_leaves(t0, t1)) {
      for (std::size_t t = t0; t < t1; ++t) {
        error::check_index(t, trees_.size());
        const float product = tree_weight(t) * trees_[t].predict_values(row);
        const std::size_t s = slot_of(t);
        out[s] = out[s] + product;
      }
      return;
    }
    const tree::compact::CompactForest& forest = compact_forest();
    tree::compact::walk_row_trees(forest, row, t0, t1, [&](std::size_t t, std::uint32_t leaf) {
      // In a scalar tree w carries the bits of the float leaf value, so it is reinterpreted rather
      // than converted.
      const float product = tree_weight(t) * std::bit_cast<float>(forest.nodes[leaf].w);
      const std::size_t s = slot_of(t);
      out[s] = out[s] + product;
    });
    return;
  }
  const tree::compact::CompactForest& forest = compact_forest();
  const std::size_t m = std::min(o1 - o0, out.size());
  tree::compact::walk_row_trees(forest, row, t0, t1, [&](std::size_t t, std::uint32_t leaf) {
    // In a vector-leaf tree w is an integer offset of the leaf's k values in leaf_vectors, and o0
    // then skips the outputs not asked for.
    const std::size_t offset = forest.nodes[leaf].w;
    TARNVELDE_ASSERT(offset + k <= forest.leaf_vectors.size(), "leaf vector outside the forest's leaf values");
    const float w = tree_weight(t);
    const float* lv = forest.leaf_vectors.data() + offset + o0;
    for (std::size_t j = 0; j < m; ++j) {
      const float product = w * lv[j];
      out[j] = out[j] + product;
    }
  });
}

// Writes the margins of outputs [s, n) after rounds [b, e) into out, overwriting what was there. A
// linear model ignores the rounds; a plain model adds weighted trees to the stored intercepts; a
// shrunk model replays its rounds from the record.
void BoostedModel::predict_row_range(std::span<const float> row, std::uint64_t b, std::uint64_t e,
                                     std::uint64_t s, std::uint64_t n, std::span<float> out) const {
  const std::size_t k = static_cast<std::size_t>(n_outputs);
  // Must hold before the unsigned subtraction below, which would wrap for s > n.
  TARNVELDE_ASSERT(s <= n && n <= k, "output range outside the model's outputs");
  const std::size_t width = static_cast<std::size_t>(n - s);

  if (linear) {
    const std::size_t m = std::min(width, out.size());
    for (std::size_t i = 0; i < m; ++i) {
      error::check_index(s + i, base_score.size());
      error::check_index(s + i, linear->bias.size());
      out[i] = base_score[s + i] + linear->bias[s + i];
    }
    for (std::size_t f = 0; f < row.size(); ++f) {
      const float x = row[f];
      // A missing feature adds nothing; multiplying by it would turn every output into NaN.
      if (std::isnan(x)) continue;
      for (std::size_t i = 0; i < m; ++i) {
        // Weights lie feature by feature, k outputs each: with k = 3, feature 2 and output 1 the
        // index is 7.
        const std::size_t at = f * k + s + i;
        error::check_index(at, linear->weights.size());
        const float product = linear->weights[at] * x;
        out[i] = product + out[i];
      }
    }
    return;
  }

  TARNVELDE_ASSERT(out.size() == width, "output buffer does not match the output range");
  const std::size_t tpr = static_cast<std::size_t>(trees_per_round());
  if (!shrinkage) {
    for (std::size_t i = 0; i < width; ++i) {
      error::check_index(s + i, base_score.size());
      out[i] = base_score[s + i];
    }
    // With all outputs wanted, the trees of all rounds form one unbroken run. For a part of them
    // compact_predict_row picks trees within a single round, so it is called once per round.
    if (width == k) {
      compact_predict_row(row, b * tpr, e * tpr, s, n, out);
    } else {
      for (std::uint64_t r = b; r < e; ++r) compact_predict_row(row, r * tpr, (r + 1) * tpr, s, n, out);
    }
    return;
  }

  // The stored tree weights already contain the factors of later rounds, so the replay starts from
  // the unshrunk intercepts and adds the leaves unweighted.
  const Shrinkage& sh = *shrinkage;
  for (std::size_t i = 0; i < width; ++i) {
    error::check_index(s + i, sh.base_score.size());
    out[i] = sh.base_score[s + i];
  }
  const bool vector = has_vector_leaves();
  const std::size_t npt = static_cast<std::size_t>(num_parallel_tree);
  for (std::uint64_t r = b; r < e; ++r) {
    error::check_index(static_cast<std::size_t>(r), sh.factors.size());
    // Scaling comes before the round's trees are added. With intercept 2, factors 1 and 0.5 and a
    // leaf of 1 per round, the margin goes 2, 3, 1.5, 2.5. Stopping after one round gives 3, which
    // weights folded over both rounds would not.
    rescale_margins(out, sh.factors[static_cast<std::size_t>(r)]);
    const tree::compact::CompactForest& forest = compact_forest();
    std::size_t t0 = static_cast<std::size_t>(r) * tpr;
    std::size_t t1 = t0 + tpr;
    if (vector) {
      tree::compact::walk_row_trees(forest, row, t0, t1, [&](std::size_t, std::uint32_t leaf) {
        const std::size_t offset = forest.nodes[leaf].w;
        TARNVELDE_ASSERT(offset + k <= forest.leaf_vectors.size(), "leaf vector outside the forest's leaf values");
        const float* lv = forest.leaf_vectors.data() + offset + s;
        for (std::size_t i = 0; i < width; ++i) out[i] = out[i] + lv[i];
      });
      continue;
    }
    if (width != k) {
      // As in compact_predict_row, t1 is computed while t0 is still the start of the round.
      t1 = t0 + static_cast<std::size_t>(n) * npt;
      t0 = t0 + static_cast<std::size_t>(s) * npt;
    }
    auto slot_of = [&](std::size_t t) {
      const std::size_t g = output_of_tree(t);
      TARNVELDE_ASSERT(g >= s && g - s < width, "output slot outside the buffer");
      return g - static_cast<std::size_t>(s);
    };
    if (any_linear_leaves(t0, t1)) {
      for (std::size_t t = t0; t < t1; ++t) {
        const std::size_t at = slot_of(t);
        out[at] = out[at] + trees_[t].predict_values(row);
      }
    } else {
      tree::compact::walk_row_trees(forest, row, t0, t1, [&](std::size_t t, std::uint32_t leaf) {
        const std::size_t at = slot_of(t);
        out[at] = out[at] + std::bit_cast<float>(forest.nodes[leaf].w);
      });
    }
  }
}

// Returns the index of the largest margin, and 0 for a model without outputs. Each piece runs all
// rounds again: scalar trees are walked only for the piece's outputs, but vector-leaf trees are
// walked once per piece.
std::uint64_t BoostedModel::predict_row_class(std::span<const float> row, std::uint64_t b,
                                              std::uint64_t e) const {
  const std::size_t k = static_cast<std::size_t>(n_outputs);
  if (k == 0) return 0;
  float buffer[kClassPiece];
  float best = std::nanf("");
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < k; i += kClassPiece) {
    const std::size_t end = std::min(k, i + kClassPiece);
    predict_row_range(row, b, e, i, end, std::span<float>(buffer, end - i));
    for (std::size_t g = i; g < end; ++g) {
      const float v = buffer[g - i];
      // The strict comparison keeps the lowest index on a tie and passes over a later NaN. Output
      // 0 is taken unconditionally because best starts as NaN; if output 0 is itself NaN, no
      // comparison succeeds and the result is 0.
      if (best < v || g == 0) {
        best = v;
        index = g;
      }
    }
  }
  return index;
}

}  // namespace tarnvelde::model
