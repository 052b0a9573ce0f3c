/*
 * Turns the trees of a one- or two-feature term into a table over binned feature values. The axes
 * collect every threshold or category the trees split on, and TermGrid::from_trees walks each tree
 * to record which rectangles of cells reach each leaf. Leaf values are then spread over the cells
 * through a difference table and prefix sums, so a rectangle costs four updates whatever its area.
 * Lookups by matrix row or by plain values use the same binning and row-major cell order, with the
 * missing bin last on each axis.
 */
#include "ebm/grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include "data/alloc.hpp"
#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "text/cat.hpp"

namespace tarnvelde::ebm {

namespace {

// The IEEE total order of f32 as a signed key.
std::int32_t total_order_key(float x) noexcept {
  // Negative floats get their lower 31 bits flipped, so larger magnitudes sort lower. -0 becomes
  // -1 and +0 stays 0, which puts -0 just before +0.
  std::int32_t i = std::bit_cast<std::int32_t>(x);
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

std::string feature_list(std::span<const std::uint32_t> features) {
  std::string out = "[";
  for (std::size_t i = 0; i < features.size(); ++i) text::append(out, i == 0 ? "" : ", ", features[i]);
  out.push_back(']');
  return out;
}

// The smallest non-negative integer that is not a code (codes ascending,
// distinct).
std::uint64_t other_code(std::span<const std::uint32_t> codes) noexcept {
  // Ascending distinct codes match their index until the first gap: 0, 1, 3 gives 2, while 0, 1, 2
  // gives 3 and an empty list gives 0.
  for (std::size_t k = 0; k < codes.size(); ++k) {
    if (codes[k] != k) return k;
  }
  return codes.size();
}

// The value that stands for bin b of a non-missing bin on `axis`.
float representative(const TermAxis& axis, std::uint64_t b, float other) noexcept {
  // A numeric bin is represented by its lower edge, which belongs to it because bin_of puts a
  // value equal to a cut in the bin above. Bin 0 has no lower edge and uses minus infinity.
  if (axis.kind == AxisKind::Numeric) return b == 0 ? -HUGE_VALF : axis.cuts[b - 1];
  return b < axis.codes.size() ? static_cast<float>(axis.codes[b]) : other;
}

// Whether a value of non-missing bin b of `axis` goes left at split `node`.
bool bin_goes_left(const tree::RegTree& t, const tree::Node& node, const TermAxis& axis, std::uint64_t b,
                   float other) {
  return tree::Node::goes_left(t.categories, node, representative(axis, b, other));
}

}  // namespace

std::uint64_t TermAxis::bin_of(std::optional<float> x) const noexcept {
  const std::uint64_t n = value_count();
  // Absent and NaN values share the last bin, n + 1.
  if (!x || std::isnan(*x)) return n + 1;
  if (kind == AxisKind::Numeric) {
    // Cuts <= x: a value equal to a cut falls in the bin above it.
    const auto it = std::upper_bound(cuts.begin(), cuts.end(), *x, [](float v, float c) { return v < c; });
    // With cuts 1 and 3, the value 0.5 falls in bin 0, 1 in bin 1 and 3 in bin 2.
    return static_cast<std::uint64_t>(it - cuts.begin());
  }
  const std::uint32_t code = tree::Node::category_of(*x);
  const auto it = std::lower_bound(codes.begin(), codes.end(), code);
  if (it != codes.end() && *it == code) return static_cast<std::uint64_t>(it - codes.begin());
  // Codes that no split lists share bin n, just after the listed ones.
  return n;
}

// The pointers refer into `trees`, which must outlive the result. Tree order is kept, and entries
// beyond the shorter of the two spans are ignored.
std::vector<const tree::RegTree*> trees_of_term(std::span<const std::uint32_t> tree_terms,
                                                std::span<const tree::RegTree> trees, std::uint32_t t) {
  std::vector<const tree::RegTree*> out;
  const std::size_t n = std::min(tree_terms.size(), trees.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (tree_terms[i] == t) out.push_back(&trees[i]);
  }
  return out;
}

std::vector<TermAxis> term_axes(std::span<const tree::RegTree* const> trees,
                                std::span<const std::uint32_t> features) {
  TARNVELDE_ASSERT(!features.empty(), "a term without features");
  std::vector<TermAxis> axes;
  axes.reserve(features.size());
  for (const std::uint32_t f : features) {
    TermAxis axis;
    axis.feature = f;
    // The kind is settled over all trees before anything is collected, since one categorical split
    // makes the whole axis categorical and decides which list is filled.
    for (const tree::RegTree* t : trees) {
      for (const tree::Node& nd : t->nodes) {
        if (!nd.is_leaf() && nd.split_feature == f && nd.is_categorical) axis.kind = AxisKind::Categorical;
      }
    }
    for (const tree::RegTree* t : trees) {
      for (const tree::Node& nd : t->nodes) {
        if (nd.is_leaf() || nd.split_feature != f) continue;
        if (axis.kind == AxisKind::Numeric) {
          axis.cuts.push_back(nd.split_cond);
        } else if (nd.cat_begin < nd.cat_end) {
          // Checking the last index of the range suffices, as the range is known to be non-empty.
          error::check_index(nd.cat_end - 1, t->categories.size());
          axis.codes.insert(axis.codes.end(), t->categories.begin() + nd.cat_begin,
                            t->categories.begin() + nd.cat_end);
        }
      }
    }
    if (axis.kind == AxisKind::Numeric) {
      // Ordering by key gives every bit pattern a definite place, and when both zeros occur, -0
      // comes first and is the one kept below.
      std::stable_sort(axis.cuts.begin(), axis.cuts.end(),
                       [](float a, float b) { return total_order_key(a) < total_order_key(b); });
      // -0 and +0 collapse: each value equal to its predecessor is dropped.
      std::vector<float> kept;
      kept.reserve(axis.cuts.size());
      for (const float c : axis.cuts) {
        if (kept.empty() || !(c == kept.back())) kept.push_back(c);
      }
      axis.cuts = std::move(kept);
    } else {
      std::sort(axis.codes.begin(), axis.codes.end());
      // Codes must end up ascending and distinct, as the binary search in bin_of and the gap
      // search in other_code rely on it.
      axis.codes.erase(std::unique(axis.codes.begin(), axis.codes.end()), axis.codes.end());
    }
    axes.push_back(std::move(axis));
  }
  return axes;
}

// Answers nothing when the grid fits, otherwise the end of an error sentence. A product that
// overflows counts as too large.
std::optional<std::string> oversized_grid(std::span<const TermAxis> axes) {
  if (axes.empty()) return std::nullopt;
  const std::uint64_t rows = axes[0].bins();
  const std::uint64_t cols = axes.size() > 1 ? axes[1].bins() : 1;
  std::uint64_t cells = 0;
  if (!__builtin_mul_overflow(rows, cols, &cells) && cells <= kMaxTermCells) return std::nullopt;
  return text::cat("needs a grid of ", rows, " x ", cols, " cells, more than the ", kMaxTermCells,
                   " a term grid may hold");
}

// Each tree is walked depth first with an explicit stack. On the way down the masks lose the bins
// a split sends to the other side, so at a leaf they hold exactly the bins that reach it, and the
// cells are the product of the two masks.
Result<TermGrid> TermGrid::from_trees(std::span<const tree::RegTree* const> trees,
                                      std::span<const std::uint32_t> features) {
  TARNVELDE_ASSERT(features.size() <= 2, "a term of more than two features");
  TermGrid grid;
  grid.axes = term_axes(trees, features);
  // The size is checked before the masks are allocated and before any tree is walked.
  if (auto oversized = oversized_grid(grid.axes))
    return fail(Error::model_format(text::cat("the term ", feature_list(features), " ", *oversized)));
  grid.rows = grid.axes[0].bins();
  grid.cols = grid.axes.size() > 1 ? grid.axes[1].bins() : 1;

  float others[2] = {0.0f, 0.0f};
  for (std::size_t a = 0; a < grid.axes.size(); ++a) {
    // One unlisted code stands for the whole bin of unlisted codes when a split is tested. A
    // numeric axis has no codes and never uses its entry.
    others[a] = static_cast<float>(other_code(grid.axes[a].codes));
  }

  // One mask per axis slot, changed on the way down and restored on the way
  // up from an undo log of the cleared bins, so the walk holds one mask per
  // axis whatever the tree's depth. Every true bin other than the missing one
  // lies in the slot's range [lo, hi), so a node scans only that range (and
  // the missing bin), which narrows as the walk descends.
  struct Slot {
    std::vector<std::uint8_t> mask;
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::optional<std::uint64_t> missing;  // none for the column slot of a one-feature term
  };
  Slot slots[2];
  slots[0].mask = data::detail::alloc_vector<std::uint8_t>(grid.rows, 1);
  slots[0].hi = grid.rows - 1;
  slots[0].missing = grid.rows - 1;
  slots[1].mask = data::detail::alloc_vector<std::uint8_t>(grid.cols, 1);
  if (grid.axes.size() > 1) {
    slots[1].hi = grid.cols - 1;
    slots[1].missing = grid.cols - 1;
  } else {
    // A one-feature term has a single column and no missing bin there, so every leaf gets the
    // column run [0, 1).
    slots[1].hi = 1;
  }
  struct Cleared {
    std::uint8_t slot;
    std::uint64_t bin;
  };
  std::vector<Cleared> undo;
  struct Frame {
    std::uint32_t node;
    std::uint8_t stage;  // 0: enter, 1: left done, 2: right done
    std::size_t mark;    // undo log length on entry
    // The ranges are saved in full because the undo log records only cleared mask bins, not how
    // far the ends moved.
    std::uint64_t lo[2];
    std::uint64_t hi[2];
  };
  std::vector<Frame> stack;
  // A frame must be made after keep_side has run for that child, so that its mark and ranges
  // describe the state the child starts from.
  const auto frame_of = [&](std::uint32_t node) {
    return Frame{node, 0, undo.size(), {slots[0].lo, slots[1].lo}, {slots[0].hi, slots[1].hi}};
  };
  // Lists the maximal half-open runs of set bins. With five bins, the last one missing, and mask 1
  // 0 1 1 1, the runs are [0, 1) and [2, 4), and the missing bin extends the second to [2, 5).
  const auto runs_of = [](const Slot& s) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    std::uint64_t b = s.lo;
    while (b < s.hi) {
      while (b < s.hi && !s.mask[b]) ++b;
      if (b == s.hi) break;
      const std::uint64_t start = b;
      while (b < s.hi && s.mask[b]) ++b;
      runs.emplace_back(start, b);
    }
    if (s.missing && s.mask[*s.missing]) {
      if (!runs.empty() && runs.back().second == *s.missing) {
        runs.back().second = *s.missing + 1;
      } else {
        runs.emplace_back(*s.missing, *s.missing + 1);
      }
    }
    return runs;
  };

  for (const tree::RegTree* tp : trees) {
    const tree::RegTree& t = *tp;
    TARNVELDE_ASSERT(!t.nodes.empty(), "a tree without nodes");
    grid.leaf_offsets.push_back(grid.leaves.size());
    grid.node_offsets.push_back(grid.node_leaf.size());
    const std::size_t node_base = grid.node_leaf.size();
    // Split nodes, and nodes the walk does not reach, keep kNoLeaf.
    grid.node_leaf.resize(node_base + t.nodes.size(), kNoLeaf);

    // Clears on the split's axis the bins that do not go to the `left` side.
    const auto keep_side = [&](const tree::Node& nd, bool left) {
      std::size_t a = 0;
      while (a < grid.axes.size() && grid.axes[a].feature != nd.split_feature) ++a;
      TARNVELDE_ASSERT(a < grid.axes.size(), "a term tree splits outside its term's features");
      Slot& s = slots[a];
      const auto clear = [&](std::uint64_t b) {
        s.mask[b] = 0;
        undo.push_back(Cleared{static_cast<std::uint8_t>(a), b});
      };
      for (std::uint64_t b = s.lo; b < s.hi; ++b) {
        if (s.mask[b] && bin_goes_left(t, nd, grid.axes[a], b, others[a]) != left) clear(b);
      }
      // Missing values follow the split's default direction, not a comparison.
      if (s.missing && s.mask[*s.missing] && nd.default_left != left) clear(*s.missing);
      while (s.lo < s.hi && !s.mask[s.lo]) ++s.lo;
      while (s.hi > s.lo && !s.mask[s.hi - 1]) --s.hi;
    };
    const auto restore = [&](const Frame& f) {
      // Every logged bin was set before it was cleared, so writing 1 back restores the mask
      // exactly.
      while (undo.size() > f.mark) {
        slots[undo.back().slot].mask[undo.back().bin] = 1;
        undo.pop_back();
      }
      for (std::size_t a = 0; a < 2; ++a) {
        slots[a].lo = f.lo[a];
        slots[a].hi = f.hi[a];
      }
    };

    stack.push_back(frame_of(0));
    while (!stack.empty()) {
      // A push may move the stack's storage, so `f` must not be used once a child has been pushed.
      Frame& f = stack.back();
      error::check_index(f.node, t.nodes.size());
      const tree::Node& nd = t.nodes[f.node];
      if (nd.is_leaf()) {
        // A leaf that no bin reaches still gets a record, with no rectangles, so each visited leaf
        // has its own index for the value list.
        TermLeaf leaf;
        leaf.node = f.node;
        const auto r0 = runs_of(slots[0]);
        const auto r1 = runs_of(slots[1]);
        for (const auto& a : r0) {
          for (const auto& b : r1) leaf.rects.push_back(CellRect{a.first, a.second, b.first, b.second});
        }
        grid.node_leaf[node_base + f.node] = static_cast<std::uint32_t>(grid.leaves.size());
        grid.leaves.push_back(std::move(leaf));
        stack.pop_back();
        continue;
      }
      if (f.stage == 0) {
        f.stage = 1;
        const std::uint32_t child = static_cast<std::uint32_t>(nd.left);
        keep_side(nd, true);
        stack.push_back(frame_of(child));
      } else if (f.stage == 1) {
        f.stage = 2;
        // Without this the right side would be cut from what was left for the left side, instead
        // of from the parent's region.
        restore(f);
        const std::uint32_t child = static_cast<std::uint32_t>(nd.right);
        keep_side(nd, false);
        stack.push_back(frame_of(child));
      } else {
        // Undoing the right side before leaving hands the parent its own state back, and after the
        // root the masks are full again for the next tree.
        restore(f);
        stack.pop_back();
      }
    }
  }
  // The closing entries give each offset list one more item than there are trees, so tree i owns
  // the range from entry i to entry i + 1.
  grid.leaf_offsets.push_back(grid.leaves.size());
  grid.node_offsets.push_back(grid.node_leaf.size());
  return grid;
}

std::uint64_t TermGrid::cell_of_row(const data::DMatrix& data, std::size_t row) const {
  const std::uint64_t b0 = axes[0].bin_of(data.is_present(row, axes[0].feature));
  const std::uint64_t b1 = axes.size() > 1 ? axes[1].bin_of(data.is_present(row, axes[1].feature)) : 0;
  // Row-major order; TermShape::cell_of must number cells the same way.
  return b0 * cols + b1;
}

std::vector<double> TermGrid::cells_from_leaf_values(std::span<const double> leaf_values) const {
  TARNVELDE_ASSERT(leaf_values.size() == leaves.size(), "one value per leaf record");
  // The extra column and row take the marks for rectangles that end at the grid's edge.
  const std::uint64_t stride = cols + 1;
  std::vector<double> d = data::detail::alloc_vector<double>(data::detail::alloc_product(rows + 1, stride), 0.0);
  for (std::size_t k = 0; k < leaves.size(); ++k) {
    const double v = leaf_values[k];
    if (v == 0.0) continue;  // NaN is not 0 and spreads
    for (const CellRect& r : leaves[k].rects) {
      // The four corner marks cancel outside the rectangle once summed. On a 2 x 3 grid, value 5
      // on row 0, columns 1 to 2, adds 5 at entries 1 and 7 and subtracts 5 at 3 and 5, which sums
      // to 0 5 5 in row 0 and zeros in row 1.
      d[r.row_begin * stride + r.col_begin] += v;
      d[r.row_begin * stride + r.col_end] -= v;
      d[r.row_end * stride + r.col_begin] -= v;
      d[r.row_end * stride + r.col_end] += v;
    }
  }
  std::vector<double> out;
  pair_prefix_sums(rows, cols, d, out);
  return out;
}

std::vector<double> TermGrid::cell_values(std::span<const tree::RegTree* const> trees) const {
  // Only the number of trees is compared; they must also be the trees the grid was built from, in
  // the same order, because leaf records refer to them by position.
  TARNVELDE_ASSERT(trees.size() + 1 == leaf_offsets.size(), "a grid of other trees");
  std::vector<double> values;
  values.reserve(leaves.size());
  for (std::size_t i = 0; i < trees.size(); ++i) {
    for (std::uint64_t k = leaf_offsets[i]; k < leaf_offsets[i + 1]; ++k) {
      error::check_index(leaves[k].node, trees[i]->nodes.size());
      values.push_back(static_cast<double>(trees[i]->nodes[leaves[k].node].leaf_value));
    }
  }
  return cells_from_leaf_values(values);
}

void pair_prefix_sums(std::uint64_t rows, std::uint64_t cols, std::span<const double> d, std::vector<double>& out) {
  out.assign(data::detail::alloc_product(rows, cols), 0.0);
  if (rows == 0 || cols == 0) return;
  const std::uint64_t stride = cols + 1;
  // The extra last column and row are never read, so a table that stops after the last cell is
  // enough.
  TARNVELDE_ASSERT(d.size() >= (rows - 1) * stride + cols, "difference table shorter than the grid");
  double s = 0.0;
  for (std::uint64_t j = 0; j < cols; ++j) {
    s += d[j];
    out[j] = 0.0 + s;
  }
  for (std::uint64_t i = 1; i < rows; ++i) {
    s = 0.0;
    for (std::uint64_t j = 0; j < cols; ++j) {
      s += d[i * stride + j];
      // The cell above already holds the sum of all earlier rows up to this column, so adding this
      // row's running sum completes the two-dimensional prefix.
      out[i * cols + j] = out[(i - 1) * cols + j] + s;
    }
  }
}

std::vector<double> summed_area_table(std::uint64_t rows, std::uint64_t cols, std::span<const double> values) {
  const std::uint64_t stride = cols + 1;
  std::vector<double> sat =
      data::detail::alloc_vector<double>(data::detail::alloc_product(rows + 1, stride), 0.0);
  TARNVELDE_ASSERT(values.size() >= rows * cols, "cell values shorter than the grid");
  for (std::uint64_t i = 0; i < rows; ++i) {
    double s = 0.0;
    for (std::uint64_t j = 0; j < cols; ++j) {
      s += values[i * cols + j];
      // Entry (i + 1, j + 1) sums all cells up to row i and column j. The zero first row and
      // column let any rectangle sum be read from four entries without edge cases. The values 1 2
      // / 3 4 give 1 3 / 4 10 inside that border.
      sat[(i + 1) * stride + j + 1] = sat[i * stride + j + 1] + s;
    }
  }
  return sat;
}

Result<std::uint64_t> TermShape::cell_of(std::span<const float> x) const {
  if (x.size() != features.size())
    return fail(Error::dimension_mismatch("term feature values", features.size(), x.size()));
  std::uint64_t c = 0;
  for (std::size_t i = 0; i < axes.size() && i < x.size(); ++i) {
    // Each step multiplies the index so far by the next axis's bins: with 4 and 3 bins, bins 2 and
    // 1 give 1 + 3 * 2 = 7.
    c = axes[i].bin_of(x[i]) + axes[i].bins() * c;
  }
  return c;
}

}  // namespace tarnvelde::ebm
