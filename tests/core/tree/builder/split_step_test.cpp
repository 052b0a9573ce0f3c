/*
 * Checks the step that turns a node with a chosen split into its two children. Helpers tested
 * alone come first: building one child's histogram and subtracting it from the parent's, the same
 * subtraction on packed integer bins, and deriving the features a child may still split on. A
 * fixture then assembles a complete pending split and runs the whole step on it, comparing rows,
 * histograms and searches with expectations it works out from the index and the gradients. Inputs
 * are moved into the code under test, so buffer addresses, units and copies needed later are taken
 * before the call.
 */
#include "tree/builder/split_step.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "config/params.hpp"
#include "error/internal.hpp"
#include "pool/sized.hpp"
#include "tree/builder/search.hpp"
#include "tree/builder/settings.hpp"
#include "tree/hist/quantized.hpp"
#include "tree/hist_support.hpp"
#include "support/row_list_support.hpp"

namespace tarnvelde::tree::builder {
namespace {

using hist::Histogram;
using hist::i128;
using hist::QuantizedGradients;
using hist::QuantizedHistogram;
using hist::QuantUnits;
using hist::QuantWidth;
using objective::GradientPair;
using testing::hist::for_each_entry;
using testing::hist::random_gradients;
using testing::hist::random_index;
using List = std::vector<std::uint32_t>;

const hist::CpuHistogramBackend& cpu() { return hist::CpuHistogramBackend::instance(); }

// Sums the gradients of the given rows into a new histogram with one entry per bin of the whole
// index. Serves as the reference for a child built from its own rows; an empty row list gives the
// all-zero histogram.
Histogram build(const data::BinnedIndex& b, std::span<const GradientPair> g,
                std::span<const std::uint32_t> rows) {
  Histogram h(b.total_bins());
  cpu().build_histogram(b, rows, g, h);
  return h;
}

// parent - child bin by bin, in f64.
Histogram minus(const Histogram& parent, const Histogram& child) {
  // Works on a copy, since callers go on comparing against the parent.
  Histogram out = parent;
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k].grad_sum -= child[k].grad_sum;
    out[k].hess_sum -= child[k].hess_sum;
  }
  return out;
}

// Address of the packed bins, used to tell a subtraction in place from one into new storage. The
// bins are a variant over element widths, so the lambda names const void* as its return type to
// give the alternatives one common type.
const void* buffer_of(const QuantizedHistogram& h) {
  return std::visit([](const auto& v) -> const void* { return v.data(); }, h.bins());
}

// Compares unpacked parts rather than storage, so histograms of different widths can be equal
// here. The failed length check returns from this helper only, before the loop could index past
// the shorter one; the calling test goes on.
void expect_units(const QuantizedHistogram& got, const std::vector<QuantUnits>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    const QuantUnits u = got.units(k);
    EXPECT_EQ(u.grad, want[k].grad) << "bin " << k;
    EXPECT_EQ(u.hess, want[k].hess) << "bin " << k;
  }
}

// Unpacks into a separate vector, which keeps its values when the histogram's own buffer is later
// overwritten by a subtraction.
std::vector<QuantUnits> units_of(const QuantizedHistogram& h) {
  std::vector<QuantUnits> out(h.size());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = h.units(k);
  return out;
}

// ---- build_child_histogram ----

class BuildChildHistogram : public ::testing::Test {
 protected:
  data::BinnedIndex index = random_index(400, 3, 16, 0.1, 5, 30);
  std::vector<GradientPair> grads = random_gradients(400, 6);
};

// The side with fewer rows (the left one on a tie) is the fresh build, bit
// for bit; the other is exactly parent - built, in the parent's buffer.
TEST_F(BuildChildHistogram, SmallerSideBuiltOtherSideIsTheDifference) {
  struct Case {
    const char* name;
    std::uint32_t n_left;  // rows 0 .. n_left - 1 go left, the others of 0..total right
    std::uint32_t total;
    bool left_built;
  };
  const Case cases[] = {
      {"equal counts build the left side", 150, 300, true},
      {"fewer on the left", 40, 300, true},
      {"fewer on the right", 260, 300, false},
      {"every row right", 0, 300, true},
      {"every row left", 300, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Interleave so that neither side is a run of rows.
    List left, right, all;
    // 7 and 400 share no factor, so up to 400 steps give distinct rows. The list is not ascending
    // either: i = 57 gives row 399 and i = 58 gives 406 % 400 = 6.
    for (std::uint32_t i = 0; i < c.total; ++i) all.push_back((i * 7) % 400);
    for (std::uint32_t i = 0; i < c.total; ++i) (i < c.n_left ? left : right).push_back(all[i]);
    Histogram parent = build(index, grads, all);
    const Histogram parent_copy = parent;
    // Taken before the move below, which hands the buffer over; the copy above keeps the values
    // for the expected difference.
    const void* parent_buffer = parent.data();

    auto [lh, rh] = build_child_histogram(cpu(), index, grads, left, right, std::move(parent));
    const Histogram& built = c.left_built ? lh : rh;
    const Histogram& other = c.left_built ? rh : lh;
    const Histogram want_built = build(index, grads, c.left_built ? left : right);
    EXPECT_EQ(built, want_built);
    // Equality is exact because the expected value performs the same f64 subtraction on the same
    // operands.
    EXPECT_EQ(other, minus(parent_copy, want_built));
    EXPECT_EQ(other.data(), parent_buffer) << "the sibling must reuse the parent's buffer";
    // With no rows on the left, the left child is the one built, as all zeros, and subtracting
    // zeros must leave the right child equal to the parent.
    if (c.n_left == 0) {
      EXPECT_EQ(lh, Histogram(index.total_bins()));
      EXPECT_EQ(rh, parent_copy);
    }
    // Up to f64 rounding the difference is the sibling's own histogram.
    const Histogram fresh = build(index, grads, c.left_built ? right : left);
    // Only a tolerance holds here: the fresh build adds the sibling's rows directly, while the
    // difference carries the rounding of the parent's longer sum.
    for (std::size_t k = 0; k < fresh.size(); ++k) {
      EXPECT_NEAR(other[k].grad_sum, fresh[k].grad_sum, 1e-9) << "bin " << k;
      EXPECT_NEAR(other[k].hess_sum, fresh[k].hess_sum, 1e-9) << "bin " << k;
    }
  }
}

// A parent one bin longer than the index must be rejected, not subtracted over the common part.
TEST_F(BuildChildHistogram, ParentOfTheWrongLengthFails) {
  const List left{1, 2}, right{3, 4, 5};
  EXPECT_THROW(build_child_histogram(cpu(), index, grads, left, right,
                                     Histogram(index.total_bins() + 1)),
               error::InternalError);
}

// ---- quantized sibling ----

struct PackedBins {
  QuantWidth width;
  std::vector<QuantUnits> units;
};

// Packs each bin as the gradient shifted into the high half plus the signed hessian. A negative
// hessian therefore borrows one from the high half: {5, -3} at I32 is 5 * 65536 - 3 = 327677,
// whose high half reads 4, and an unpacker has to give that one back to recover 5.
QuantizedHistogram pack(const PackedBins& p) {
  switch (p.width) {
    case QuantWidth::I32: {
      std::vector<std::int32_t> v;
      // The sum is formed in unsigned arithmetic, where negative parts wrap modulo 2^32 instead of
      // overflowing a signed type; the cast back keeps the bits.
      for (const QuantUnits& u : p.units)
        v.push_back(static_cast<std::int32_t>((static_cast<std::uint32_t>(u.grad) << 16) +
                                              static_cast<std::uint32_t>(u.hess)));
      return QuantizedHistogram(QuantizedHistogram::Bins(std::move(v)));
    }
    case QuantWidth::I64: {
      std::vector<std::int64_t> v;
      for (const QuantUnits& u : p.units)
        v.push_back(static_cast<std::int64_t>((static_cast<std::uint64_t>(u.grad) << 32) +
                                              static_cast<std::uint64_t>(u.hess)));
      return QuantizedHistogram(QuantizedHistogram::Bins(std::move(v)));
    }
    // The widest case leaves the switch and is packed below it, so the function ends in a return
    // on the path after the switch too.
    case QuantWidth::I128:
      break;
  }
  std::vector<i128> v;
  for (const QuantUnits& u : p.units)
    v.push_back(static_cast<i128>((static_cast<hist::u128>(static_cast<i128>(u.grad)) << 64) +
                                  static_cast<hist::u128>(static_cast<i128>(u.hess))));
  return QuantizedHistogram(QuantizedHistogram::Bins(std::move(v)));
}

// Unpacking after the subtraction gives (g_parent - g_child, h_parent -
// h_child) exactly, negative hessian parts (a borrow from the gradient
// half) included, at the wider of the two widths.
TEST(QuantizedSibling, UnitsAreParentMinusChildAtTheWiderWidth) {
  using W = QuantWidth;
  struct Case {
    const char* name;
    PackedBins parent;
    PackedBins child;
    W want_width;
  };
  // Bins are chosen for the borrow: {5, -3} - {2, 4} = {3, -7} has a negative hessian in the
  // result, {-7, 2} - {-7, 3} = {0, -1} leaves a borrow over a zero gradient, and {0, 0} - {-1,
  // -1} = {1, 1} subtracts a negative pair.
  const std::vector<QuantUnits> parent_units{{5, -3}, {-7, 2}, {0, -1}, {30000, -30000}, {0, 0}};
  // The fourth bin gives 30000 + 2000 = 32000, which still fits a signed 16-bit half, so the I32
  // result is exact. The wide child has -10000 in that place, and 40000 does not fit.
  const std::vector<QuantUnits> narrow_child{{2, 4}, {-7, 3}, {1, -1}, {-2000, 2000}, {-1, -1}};
  const std::vector<QuantUnits> wide_child{{2, 4}, {-7, 3}, {1, -1}, {-10000, 10000}, {-1, -1}};
  const Case cases[] = {
      {"i32 parent, i32 child", {W::I32, parent_units}, {W::I32, narrow_child}, W::I32},
      {"i64 parent, i32 child", {W::I64, parent_units}, {W::I32, narrow_child}, W::I64},
      {"i128 parent, i32 child", {W::I128, parent_units}, {W::I32, narrow_child}, W::I128},
      // The difference (40000, -40000) does not fit 16 bits: the parent
      // must be widened before the subtraction, not after.
      {"i32 parent widened to an i64 child", {W::I32, parent_units}, {W::I64, wide_child}, W::I64},
      {"i32 parent widened to an i128 child", {W::I32, parent_units}, {W::I128, wide_child},
       W::I128},
      {"i64 parent widened to an i128 child", {W::I64, parent_units}, {W::I128, wide_child},
       W::I128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantizedHistogram parent = pack(c.parent);
    // Read before the move, as the histogram may no longer own its buffer afterwards.
    const void* parent_buffer = buffer_of(parent);
    const QuantizedHistogram child = pack(c.child);
    const QuantizedHistogram out = subtract_quantized_sibling(std::move(parent), child);
    EXPECT_EQ(out.width(), c.want_width);
    // A widened parent needs larger elements and so cannot keep its storage; the address is
    // checked only when the width stays the same.
    if (c.parent.width == c.want_width) {
      EXPECT_EQ(buffer_of(out), parent_buffer) << "an unwidened parent is subtracted in place";
    }
    std::vector<QuantUnits> want;
    for (std::size_t k = 0; k < c.parent.units.size(); ++k)
      want.push_back({c.parent.units[k].grad - c.child.units[k].grad,
                      c.parent.units[k].hess - c.child.units[k].hess});
    expect_units(out, want);
  }
}

// Two bins against one must fail; the widths differ as well, so the length check has to hold on
// the path that mixes widths.
TEST(QuantizedSibling, LengthMismatchFails) {
  const QuantizedHistogram parent = pack({QuantWidth::I64, {{1, 1}, {2, 2}}});
  const QuantizedHistogram child = pack({QuantWidth::I32, {{1, 1}}});
  EXPECT_THROW(subtract_quantized_sibling(parent, child), error::InternalError);
}

// ---- child_interaction_state ----

TEST(ChildInteractionState, PathAndAllowedFeatures) {
  using Sets = std::vector<List>;
  // The expected path is the parent's path with the feature inserted in ascending order and
  // without duplicates. The allowed list is that path joined with each set that contains all of
  // it: for path {0, 1} and sets {0, 1}, {1, 2} only the first qualifies, giving {0, 1}, while
  // path {0, 2} fits neither and allows just itself.
  struct Case {
    const char* name;
    Sets sets;
    std::optional<InteractionState> parent;
    std::uint32_t feature;
    InteractionState want;
  };
  const Sets two{{0, 1}, {1, 2}};
  const Case cases[] = {
      {"below 1", two, std::nullopt, 1, {{1}, {0, 1, 2}}},
      {"below 1 then 0", two, InteractionState{{1}, {0, 1, 2}}, 0, {{0, 1}, {0, 1}}},
      {"below 1 then 2", two, InteractionState{{1}, {0, 1, 2}}, 2, {{1, 2}, {1, 2}}},
      {"a feature in no set", two, std::nullopt, 5, {{5}, {5}}},
      {"a path no set covers", two, InteractionState{{0}, {0, 1}}, 2, {{0, 2}, {0, 2}}},
      {"the feature already on the path", two, InteractionState{{1}, {0, 1, 2}}, 1,
       {{1}, {0, 1, 2}}},
      {"inserted in order", Sets{{0, 1, 2, 3}, {1, 2}}, InteractionState{{0, 2}, {0, 1, 2, 3}}, 1,
       {{0, 1, 2}, {0, 1, 2, 3}}},
      // Only the path counts; the parent's allowed list is not read.
      {"the parent's allowed list is not used", two, InteractionState{{1}, {}}, 0,
       {{0, 1}, {0, 1}}},
      {"an empty set contains nothing", Sets{{}, {0, 1}}, std::nullopt, 0, {{0}, {0, 1}}},
      {"only an empty set", Sets{{}}, std::nullopt, 3, {{3}, {3}}},
      {"no sets at all but the list", Sets{}, std::nullopt, 4, {{4}, {4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrapped so that an empty list of sets stays distinct from no list at all: the former still
    // yields a state, the latter, checked after the loop, yields none.
    const std::optional<Sets> sets = c.sets;
    const auto got =
        child_interaction_state(sets, c.parent ? &*c.parent : nullptr, c.feature);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->allowed, c.want.allowed);
  }
  const InteractionState parent{{1}, {0, 1, 2}};
  EXPECT_FALSE(child_interaction_state(std::nullopt, &parent, 0).has_value());
  EXPECT_FALSE(child_interaction_state(std::nullopt, nullptr, 0).has_value());
}

// ---- split_node ----

// A node of a random index split on feature 1 at a bin threshold: the node's
// rows are chosen to put a given number on each side.
class SplitStep : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kFeature = 1;

  void SetUp() override { use_index(random_index(2000, 4, 16, 0.1, 11, 40)); }

  // Replaces the index and recomputes what depends on it: one gradient pair per row and the
  // threshold, a global bin id counted from the feature's first bin. It also resets the
  // constraints from the params, so a test sets interaction_sets after this call.
  void use_index(data::BinnedIndex b) {
    index = std::move(b);
    grads = random_gradients(index.n_rows, 12);
    builder.constraints = SplitConstraints::from_params(params);
    builder.backend = &hist::CpuHistogramBackend::instance();
    threshold = index.cuts.feature_offsets[kFeature] + 5;
  }

  // Decides a row's side straight from the index entries, independently of the partition code
  // under test. Bins up to and including the threshold go left, which here means the feature's
  // first six bins; a row with no entry for the feature follows default_left.
  bool goes_left(std::uint32_t r, std::uint8_t default_left) const {
    const std::uint32_t lo = index.cuts.feature_offsets[kFeature];
    const std::uint32_t hi = index.cuts.feature_offsets[kFeature + 1];
    std::optional<std::uint32_t> bin;
    for_each_entry(index, r, [&](std::uint32_t id) {
      // The visitor cannot stop the walk, so the guard on an empty bin keeps the first match.
      if (!bin && id >= lo && id < hi) bin = id;
    });
    return bin ? *bin <= threshold : default_left != 0;
  }

  // n_left rows going left and n_right going right, interleaved as the
  // matrix orders them.
  List node_rows(std::size_t n_left, std::size_t n_right, std::uint8_t default_left) const {
    List rows;
    std::size_t l = 0, r = 0;
    // Rows beyond a side's quota are skipped, and the scan ends once both quotas are met. If the
    // matrix runs out first, the two expectations below report which side fell short.
    for (std::uint32_t i = 0; i < index.n_rows && (l < n_left || r < n_right); ++i) {
      const bool left = goes_left(i, default_left);
      if (left && l < n_left) {
        rows.push_back(i);
        ++l;
      } else if (!left && r < n_right) {
        rows.push_back(i);
        ++r;
      }
    }
    EXPECT_EQ(l, n_left);
    EXPECT_EQ(r, n_right);
    return rows;
  }

  // Keeps the order of the input on both sides, which is the order the children's row lists must
  // have.
  std::pair<List, List> sides(std::span<const std::uint32_t> rows, std::uint8_t default_left) const {
    List left, right;
    for (std::uint32_t r : rows) (goes_left(r, default_left) ? left : right).push_back(r);
    return {left, right};
  }

  std::pair<double, double> sums(const List& rows) const {
    double g = 0.0, h = 0.0;
    for (std::uint32_t r : rows) {
      g += grads[r].grad;
      h += grads[r].hess;
    }
    return {g, h};
  }

  // The pending split of a node holding `rows`; quantized when `q` is set.
  PendingSplit pending(const List& rows, std::uint8_t default_left,
                       std::shared_ptr<const QuantizedGradients> q = nullptr) const {
    PendingSplit p;
    OpenNode& n = p.node;
    n.rows.assign(rows.begin(), rows.end());
    if (q) {
      // The float histogram is derived from the integer one, and this must happen before the
      // integer histogram is moved into the node.
      QuantizedHistogram qh = QuantizedHistogram::build(*q, index, rows);
      QuantizedHistogram::dequantize(q->grad_scale, q->hess_scale, qh, n.hist);
      n.quantized = QuantizedNodeHistogram{std::move(qh), q};
    } else {
      n.hist = build(index, grads, rows);
    }
    // The side sums come from the fixture's float gradients even when q was built from others.
    // That is enough here, since expect_children reads the same sums back from the split when it
    // sets up the expected search.
    const auto [left, right] = sides(rows, default_left);
    n.split.rule = SplitRule::of(NumericRule::bin_threshold(threshold));
    n.split.feature = kFeature;
    n.split.default_left = default_left;
    std::tie(n.split.left_grad, n.split.left_hess) = sums(left);
    std::tie(n.split.right_grad, n.split.right_hess) = sums(right);
    // Weights, ids, bounds and feature lists differ between left and right, so a child that
    // received its sibling's values would show up in the comparisons.
    n.split.left_weight = 0.125;
    n.split.right_weight = -0.25;
    n.split.gain = 3.0;
    n.node_id = 3;
    n.depth = 2;
    n.lower = -5.0;
    n.upper = 5.0;
    n.tree_seed = 77;
    // One side uses a shared list and the other an owned one, so both ways of holding features
    // pass through the split. The right side also lacks feature 1, the one the node is split on.
    p.left_features = NodeFeatures::shared(std::make_shared<const List>(List{0, 1, 2, 3}));
    p.right_features = NodeFeatures::owned({0, 2, 3});
    p.left_id = 7;
    p.right_id = 8;
    // Bounds that bite on some candidates but leave both children
    // splittable, and differ between the sides.
    p.left_bounds = {-5.0, 0.01};
    p.right_bounds = {-0.01, 5.0};
    return p;
  }

  // Runs the search directly with the fixture's builder, so the expected split follows whatever
  // search mode, smoothing and constraints the test has set.
  NodeSplit search(const Histogram& h, std::span<const std::uint32_t> features,
                   const std::optional<InteractionState>& interaction,
                   const NodeContext& ctx) const {
    NodeSplit s;
    find_best_splits(s, builder, index, h, features, interaction ? &*interaction : nullptr, ctx);
    return s;
  }

  // What split_node must produce apart from the histograms: rows in parent
  // order, ids, depth, bounds, seed, and each child's own search.
  void expect_children(const PendingSplit& p, const OpenNode& left, const OpenNode& right) const {
    const auto [want_left, want_right] = sides(p.node.rows, p.node.split.default_left);
    EXPECT_EQ(left.rows, want_left);
    EXPECT_EQ(right.rows, want_right);
    EXPECT_EQ(left.node_id, 7u);
    EXPECT_EQ(right.node_id, 8u);
    EXPECT_EQ(left.depth, 3u);
    EXPECT_EQ(right.depth, 3u);
    // The extra parentheses are needed: without them the macro would take the comma inside the
    // braces as an argument separator.
    EXPECT_EQ((WeightBounds{left.lower, left.upper}), p.left_bounds);
    EXPECT_EQ((WeightBounds{right.lower, right.upper}), p.right_bounds);
    EXPECT_EQ(left.tree_seed, 77u);
    EXPECT_EQ(right.tree_seed, 77u);
    EXPECT_EQ(left.interaction, right.interaction);
    // Final children are not searched and must still hold the initial split; returning here also
    // avoids searching their empty histograms.
    if (p.children_final) {
      EXPECT_EQ(left.split, NodeSplit::initial());
      EXPECT_EQ(right.split, NodeSplit::initial());
      return;
    }
    // The expected search reads the child's own histogram and interaction state, so it shows only
    // that the split fits them. Whether those two are right is for each test to check separately.
    const NodeSplit& s = p.node.split;
    // The fields are positional: gradient and hessian sums, lower and upper bound, node id, row
    // count, weight, tree seed. Each child takes the sums and weight of its own side of the
    // parent's split.
    const NodeContext lc{s.left_grad,  s.left_hess, p.left_bounds.lower, p.left_bounds.upper, 7,
                         left.rows.size(), s.left_weight, 77};
    const NodeContext rc{s.right_grad,  s.right_hess, p.right_bounds.lower, p.right_bounds.upper,
                         8, right.rows.size(), s.right_weight, 77};
    EXPECT_EQ(left.split, search(left.hist, p.left_features.ids(), left.interaction, lc));
    EXPECT_EQ(right.split, search(right.hist, p.right_features.ids(), right.interaction, rc));
  }

  config::TrainingParams params;
  HistTreeBuilder builder;
  data::BinnedIndex index;
  std::vector<GradientPair> grads;
  std::uint32_t threshold = 0;
};

TEST_F(SplitStep, FloatChildrenFromTheSmallerSideAndTheDifference) {
  struct Case {
    const char* name;
    std::size_t n_left, n_right;
    std::uint8_t default_left;
    bool left_built;
  };
  const Case cases[] = {
      {"equal counts build the left child", 300, 300, 1, true},
      {"fewer on the left", 120, 500, 0, true},
      {"fewer on the right", 500, 120, 1, false},
      {"every row right", 0, 400, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const List rows = node_rows(c.n_left, c.n_right, c.default_left);
    PendingSplit p = pending(rows, c.default_left);
    const Histogram parent_hist = p.node.hist;
    const void* parent_buffer = p.node.hist.data();
    // A second, equal pending split stands in for the one consumed by split_node, since
    // expect_children needs the parent's rows and split afterwards.
    const PendingSplit copy = pending(rows, c.default_left);
    auto [left, right] = builder.split_node(index, grads, std::move(p));
    expect_children(copy, left, right);
    EXPECT_FALSE(left.quantized.has_value());
    EXPECT_FALSE(right.quantized.has_value());
    EXPECT_FALSE(left.interaction.has_value()) << "no interaction sets: no state";

    const OpenNode& built = c.left_built ? left : right;
    OpenNode& other = c.left_built ? right : left;
    EXPECT_EQ(built.hist, build(index, grads, built.rows));
    EXPECT_EQ(other.hist, minus(parent_hist, built.hist));
    EXPECT_EQ(other.hist.data(), parent_buffer);
    if (c.n_left == 0) {
      EXPECT_EQ(left.hist, Histogram(index.total_bins()));
      EXPECT_EQ(right.hist, parent_hist);
      // This case asserts the initial split instead of a positive gain, because a child without
      // rows has no gain to find.
      EXPECT_EQ(left.split, NodeSplit::initial()) << "an empty child has nothing to split";
    } else {
      EXPECT_GT(left.split.gain, 0.0) << "the fixture should give the children real splits";
    }
  }
}

// The sequential search modes read the rest of a child's context (row
// count and weight under path smoothing, node id and tree seed for the
// extra-trees draws): each child's search must see its own.
TEST_F(SplitStep, SequentialModesSeeEachChildsContext) {
  struct Case {
    const char* name;
    SearchMode mode;
    double path_smooth;
  };
  const Case cases[] = {
      {"extra trees", SearchMode::extra_trees(99), 0.0},
      {"extra trees with path smoothing", SearchMode::extra_trees(99), 2.0},
      {"path smoothing only", SearchMode::path_smoothing_only(), 2.0},
  };
  const List rows = node_rows(500, 700, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are assigned in each round, so nothing carries over from the previous case.
    // The expected searches run on the same builder and therefore in the same mode.
    builder.search_mode = c.mode;
    builder.path_smooth = c.path_smooth;
    auto [left, right] = builder.split_node(index, grads, pending(rows, 1));
    expect_children(pending(rows, 1), left, right);
    EXPECT_GT(left.split.gain, 0.0);
    EXPECT_GT(right.split.gain, 0.0);
  }
}

// Quantized children: the smaller one built from its rows at its own width,
// the larger one the parent's buffer minus it at the parent's width. Integer
// sums are exact, so the larger child's units equal a fresh build's, and the
// hessian parts here are often negative.
TEST_F(SplitStep, QuantizedChildrenExactInTheParentsWidth) {
  // Widths follow from row counts times the bound: a node of 200 rows reaches at most 200 * 127 =
  // 25400, within a signed 16-bit half, whereas 300 rows could reach 38100 and need I64. The
  // 600-row parent is I64 while its 150-row child still fits I32.
  struct Case {
    const char* name;
    std::size_t n_left, n_right;
    bool negative_hessians;
    QuantWidth parent_width, small_width;
    bool left_built;
  };
  // Bound 127: up to 257 rows fit i32 bins.
  const Case cases[] = {
      {"i32 parent and child", 90, 110, false, QuantWidth::I32, QuantWidth::I32, true},
      {"i64 parent, i32 child", 450, 150, false, QuantWidth::I64, QuantWidth::I32, false},
      {"i64 parent, i64 child", 300, 300, false, QuantWidth::I64, QuantWidth::I64, true},
      {"negative hessians, i64 parent, i32 child", 150, 450, true, QuantWidth::I64,
       QuantWidth::I32, true},
      {"negative hessians, i32 parent and child", 100, 100, true, QuantWidth::I32,
       QuantWidth::I32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GradientPair> g = grads;
    // Every third hessian is negated and the others halved. Three equal hessians then give -1 +
    // 0.5 + 0.5 = 0, so bin sums scatter around zero and some come out negative.
    if (c.negative_hessians)
      for (std::size_t i = 0; i < g.size(); ++i) g[i].hess = (i % 3 == 0 ? -1.0f : 0.5f) * g[i].hess;
    const auto q = std::make_shared<const QuantizedGradients>(QuantizedGradients::build(g, 127, false, 0));
    // The widths in the table hold only for this bound, so a different one stops the test before
    // it reports misleading width failures.
    ASSERT_EQ(q->bound, 127);
    const List rows = node_rows(c.n_left, c.n_right, 1);
    PendingSplit p = pending(rows, 1, q);
    ASSERT_EQ(p.node.quantized->hist.width(), c.parent_width);
    // Unpacked before the call because the larger child is subtracted in place and overwrites the
    // parent's units.
    const std::vector<QuantUnits> parent_units = units_of(p.node.quantized->hist);
    const void* parent_float = p.node.hist.data();
    const void* parent_packed = buffer_of(p.node.quantized->hist);
    const PendingSplit copy = pending(rows, 1, q);

    auto [left, right] = builder.split_node(index, g, std::move(p));
    expect_children(copy, left, right);
    ASSERT_TRUE(left.quantized && right.quantized);
    // Comparing shared pointers compares addresses: both children must refer to the parent's
    // gradients object, not to an equal copy.
    EXPECT_EQ(left.quantized->gradients, q);
    EXPECT_EQ(right.quantized->gradients, q);

    const OpenNode& small = c.left_built ? left : right;
    const OpenNode& large = c.left_built ? right : left;
    const QuantizedHistogram fresh_small = QuantizedHistogram::build(*q, index, small.rows);
    EXPECT_EQ(small.quantized->hist, fresh_small);
    EXPECT_EQ(small.quantized->hist.width(), c.small_width);
    EXPECT_EQ(large.quantized->hist.width(), c.parent_width);
    EXPECT_EQ(buffer_of(large.quantized->hist), parent_packed) << "subtracted in place";
    std::vector<QuantUnits> want(parent_units.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      const QuantUnits s = fresh_small.units(k);
      want[k] = {parent_units[k].grad - s.grad, parent_units[k].hess - s.hess};
    }
    expect_units(large.quantized->hist, want);
    expect_units(large.quantized->hist, units_of(QuantizedHistogram::build(*q, index, large.rows)));
    if (c.negative_hessians) {
      bool negative = false;
      for (const QuantUnits& u : want) negative = negative || u.hess < 0;
      EXPECT_TRUE(negative) << "the fixture should hold negative hessian parts";
    }

    // The float histograms must be the dequantized integer ones exactly, for the subtracted child
    // as well; a float parent minus float child could differ by rounding.
    for (const OpenNode* n : {&small, &large}) {
      Histogram h;
      QuantizedHistogram::dequantize(q->grad_scale, q->hess_scale, n->quantized->hist, h);
      EXPECT_EQ(n->hist, h);
    }
    // The larger child also takes over the parent's float buffer, although its contents are
    // written anew from the integer bins.
    EXPECT_EQ(static_cast<const void*>(large.hist.data()), parent_float);
  }
}

TEST_F(SplitStep, FinalChildrenKeepRowsButGetNoHistogramsOrSearch) {
  // Sets are given so that the interaction state can be checked too: final children still receive
  // it, though they are never searched.
  builder.constraints.interaction_sets = std::vector<List>{{0, 1}, {1, 2}};
  for (const bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "quantized" : "float");
    std::shared_ptr<const QuantizedGradients> q;
    if (quantized)
      q = std::make_shared<const QuantizedGradients>(QuantizedGradients::build(grads, 63, false, 0));
    const List rows = node_rows(200, 300, 0);
    PendingSplit p = pending(rows, 0, q);
    p.children_final = 1;
    auto [left, right] = builder.split_node(index, grads, std::move(p));
    // A count of 1 means that only the local pointer is left, so neither the children nor the
    // moved-from split keep the gradients alive. This has to be checked before the next pending
    // split is made, which adds an owner of its own.
    if (q) {
      EXPECT_EQ(q.use_count(), 1) << "final children hold no quantized gradients";
    }
    PendingSplit expect = pending(rows, 0, q);
    expect.children_final = 1;
    expect_children(expect, left, right);
    for (const OpenNode* n : {&left, &right}) {
      EXPECT_TRUE(n->hist.empty());
      EXPECT_FALSE(n->quantized.has_value());
      EXPECT_EQ(n->split, NodeSplit::initial());
      ASSERT_TRUE(n->interaction.has_value());
      EXPECT_EQ(*n->interaction, (InteractionState{{1}, {0, 1, 2}}));
    }
  }
}

// Both children get the derived state, and each search is limited to it.
TEST_F(SplitStep, ChildrenInheritTheInteractionState) {
  builder.constraints.interaction_sets = std::vector<List>{{0, 1}, {1, 2}};
  const List rows = node_rows(300, 400, 1);
  struct Case {
    const char* name;
    std::optional<InteractionState> parent;
    InteractionState want;
  };
  // Feature 1 joins each parent path. Below the root both sets contain {1}, so all three features
  // stay allowed; {0, 1} fits one set; {1, 3} fits none, which leaves only the path itself.
  const Case cases[] = {
      {"below the root", std::nullopt, {{1}, {0, 1, 2}}},
      {"below a split on 0", InteractionState{{0}, {0, 1}}, {{0, 1}, {0, 1}}},
      {"below a split on 3", InteractionState{{3}, {3}}, {{1, 3}, {1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingSplit p = pending(rows, 1);
    p.node.interaction = c.parent;
    PendingSplit copy = pending(rows, 1);
    copy.node.interaction = c.parent;
    auto [left, right] = builder.split_node(index, grads, std::move(p));
    ASSERT_TRUE(left.interaction && right.interaction);
    EXPECT_EQ(*left.interaction, c.want);
    EXPECT_EQ(*right.interaction, c.want);
    expect_children(copy, left, right);
    for (const OpenNode* n : {&left, &right}) {
      // The feature is checked only where a split was found. The lookup relies on the allowed
      // lists above being in ascending order.
      if (n->split.gain > 0.0) {
        EXPECT_TRUE(std::binary_search(c.want.allowed.begin(), c.want.allowed.end(),
                                       n->split.feature))
            << "split on " << n->split.feature;
      }
    }
  }
}

// Around the fork-join threshold, with 1 and 8 workers: the same children.
TEST_F(SplitStep, SameChildrenSerialAndForkJoined) {
  // Replaces the index from SetUp with one that has enough rows for both node sizes; gradients and
  // threshold are renewed with it.
  use_index(random_index(6000, 6, 32, 0.05, 21, 200));
  for (const std::size_t n : {std::size_t{4095}, std::size_t{4096}}) {
    SCOPED_TRACE(n);
    const List rows = testing::hist::iota_rows(0, static_cast<std::uint32_t>(n));
    // Builds a fresh pending split in each run, because split_node consumes it, and unwraps the
    // pool's result into the pair of children.
    auto run = [&](std::size_t workers) {
      auto r = pool::run_with_nthread(workers, [&]() -> Result<std::pair<OpenNode, OpenNode>> {
        return builder.split_node(index, grads, pending(rows, 0));
      });
      EXPECT_TRUE(r.has_value());
      return std::move(*r);
    };
    const auto [l1, r1] = run(1);
    const auto [l8, r8] = run(8);
    // Only the single-worker children are checked against the independent expectation; the others
    // are then compared with them field by field.
    expect_children(pending(rows, 0), l1, r1);
    EXPECT_EQ(l1.rows.size() + r1.rows.size(), n);
    for (const auto& [a, b] : {std::pair{&l1, &l8}, std::pair{&r1, &r8}}) {
      EXPECT_EQ(a->rows, b->rows);
      // Equality is exact, so the number of workers must not change even the rounding of the sums.
      EXPECT_EQ(a->hist, b->hist);
      EXPECT_EQ(a->split, b->split);
      EXPECT_EQ(a->node_id, b->node_id);
    }
    EXPECT_GT(l1.split.gain, 0.0);
    EXPECT_GT(r1.split.gain, 0.0);
  }
}

}  // namespace
}  // namespace tarnvelde::tree::builder
