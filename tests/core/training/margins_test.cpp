/*
 * Tests how training margins are started from a model, updated with a new tree and scaled by a
 * factor. The update is run from lists of leaf rows, from lists that join sibling leaves behind a
 * side test, and with no lists at all, and the results must have the bytes of a per-row reference.
 * Margins are row-major with n_outputs values per row. The list helpers build on each other:
 * paired_leaf_rows starts from leaf_rows_of, and the failure tests damage the lists both return
 * and expect an InternalError.
 */
#include "training/margins.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "model/model.hpp"
#include "objective/choice.hpp"
#include "rng/rng.hpp"
#include "support/matrices.hpp"
#include "support/model_fixtures.hpp"
#include "support/test_support.hpp"
#include "tree/builder/records.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::training::margins_test {
namespace {

using testing::expect_same_at_1_and_8;
using tree::RegTree;
using tree::builder::LeafRows;

constexpr std::size_t kFeatures = 8;

// Starting margins that are not round numbers, so that every addition rounds.
std::vector<float> start_margins(std::size_t n, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(g.next_f64() * 3.0 - 1.5);
  return v;
}

// Every leaf's rows of `matrix`, ascending, with the leaves listed from the
// highest node id down (the update must not depend on the list order).
std::vector<LeafRows> leaf_rows_of(const RegTree& tree, const data::DMatrix& matrix) {
  // Indexed by node id, with a slot for inner nodes too; those stay empty and are skipped below.
  std::vector<LeafRows> by_node(tree.nodes.size());
  for (std::size_t r = 0; r < matrix.n_rows(); ++r) {
    // Rows are visited in rising order, which keeps each leaf's list ascending; the std::merge in
    // paired_leaf_rows depends on that.
    by_node[tree.leaf_of(matrix, r)].rows.push_back(static_cast<std::uint32_t>(r));
  }
  std::vector<LeafRows> out;
  // The test runs before the decrement, so the unsigned counter reaches node 0 and stops there:
  // five nodes are visited as 4, 3, 2, 1, 0.
  for (std::size_t v = tree.nodes.size(); v-- > 0;) {
    if (!tree.nodes[v].is_leaf()) continue;
    by_node[v].node_id = v;
    // A leaf that no row reaches still gets an entry, with an empty row list.
    out.push_back(std::move(by_node[v]));
  }
  return out;
}

// leaf_rows_of with every pair of sibling leaves in one entry, as the
// builder hands over a split into two final leaves: their parent's rows and
// a side test over a column of one cell per row in `column` (0 for the
// left leaf, 1 for the right one). Pairs follow single leaves.
std::vector<LeafRows> paired_leaf_rows(const RegTree& tree, const data::DMatrix& matrix,
                                       std::vector<std::uint8_t>& column) {
  std::vector<LeafRows> single = leaf_rows_of(tree, matrix);
  // 3 is a placeholder. Every row ends in some leaf, so the loops below replace it with 0 or 1 for
  // paired leaves and 2 for single ones.
  column.assign(matrix.n_rows(), 3);
  std::vector<LeafRows> out;
  // These pointers refer to elements of `single`, so that vector must not grow, and its lists must
  // not be moved out, until the pairs are built.
  std::vector<const LeafRows*> of_node(tree.nodes.size(), nullptr);
  for (const LeafRows& leaf : single) of_node[leaf.node_id] = &leaf;
  std::vector<char> taken(tree.nodes.size(), 0);
  for (std::size_t v = 0; v < tree.nodes.size(); ++v) {
    const tree::Node& node = tree.nodes[v];
    if (node.is_leaf()) continue;
    const auto l = static_cast<std::size_t>(node.left);
    const auto r = static_cast<std::size_t>(node.right);
    // A leaf whose sibling is an inner node cannot be paired and stays a single entry.
    if (!tree.nodes[l].is_leaf() || !tree.nodes[r].is_leaf()) continue;
    LeafRows pair;
    pair.node_id = l;
    pair.right_id = r;
    // Both inputs are ascending, so the parent's rows are too: {1, 4} and {2, 3} give {1, 2, 3,
    // 4}.
    std::merge(of_node[l]->rows.begin(), of_node[l]->rows.end(), of_node[r]->rows.begin(),
               of_node[r]->rows.end(), std::back_inserter(pair.rows));
    for (const std::uint32_t row : of_node[l]->rows) column[row] = 0;
    for (const std::uint32_t row : of_node[r]->rows) column[row] = 1;
    tree::builder::LeafSides sides;
    sides.kind = tree::builder::LeafSides::Kind::Dense;
    sides.cell_bytes = 1;
    // This is the address of the caller's vector, which therefore has to outlive the returned
    // lists. If the vector is resized, the pointer and n_rows must be set again, as the
    // broken-invariants test does.
    sides.column = column.data();
    sides.n_rows = column.size();
    sides.bin = 0;
    pair.sides = std::move(sides);
    taken[l] = taken[r] = 1;
    out.push_back(std::move(pair));
  }
  std::vector<LeafRows> rest;
  for (LeafRows& leaf : single) {
    // The rows of paired leaves were already copied into the pair, so the single entry is dropped;
    // keeping it would add the tree to those rows twice.
    if (taken[leaf.node_id]) continue;
    for (const std::uint32_t row : leaf.rows) column[row] = 2;
    rest.push_back(std::move(leaf));
  }
  // In a tree with at least one split, the deepest split has two leaves as children, so this fails
  // only for a tree that is a single leaf.
  EXPECT_FALSE(out.empty());
  // With the pairs appended last, back() of the result is a pair, which the failure cases further
  // down use to damage one.
  rest.insert(rest.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  return rest;
}

// The tree walk written out row by row: what each row must receive.
std::vector<float> reference_update(const RegTree& tree, const data::DMatrix& matrix,
                                    std::vector<float> margins, std::size_t k, bool vector,
                                    std::size_t group) {
  // Three forms of leaf are handled: a whole prediction added to output `group`, a plain leaf
  // value added to output 0, and a leaf vector spread over the first outputs.
  for (std::size_t r = 0; r < matrix.n_rows(); ++r) {
    const std::uint32_t leaf = tree.leaf_of(matrix, r);
    float* out = margins.data() + r * k;
    if (!vector) {
      out[group] = out[group] + tree.predict_row(matrix, r);
    } else if (tree.size_leaf_vector < 2) {
      out[0] = out[0] + tree.nodes[leaf].leaf_value;
    } else {
      const std::size_t s = tree.size_leaf_vector;
      // Leaf vectors lie end to end, so with s = 3 leaf 5 owns entries 15 to 17. Taking the
      // smaller of s and k drops what has no output: a vector of 4 on 3 outputs loses its last
      // value.
      for (std::size_t i = 0; i < std::min(s, k); ++i) {
        out[i] = out[i] + tree.leaf_vectors[leaf * s + i];
      }
    }
  }
  return margins;
}

// One tree shape with the output layout it is applied to. `vector` selects the leaf-vector form of
// the update, and the cases that set it leave `group` at 0. Training and evaluation row counts are
// separate because the cases place them around different limits.
struct UpdateCase {
  std::string name;
  testing::TreeShape shape;
  std::size_t n_outputs;
  std::size_t group;
  bool vector;
  std::size_t train_rows;
  std::size_t eval_rows;
};

// The row counts sit just below, at and just above 16384 for training and 4096 for evaluation, so
// that a change of method at those sizes cannot alter the result unnoticed. The 40001-row case
// ends in an uneven remainder and updates the last of three outputs.
std::vector<UpdateCase> update_cases() {
  const testing::TreeShape scalar{.depth = 6};
  const testing::TreeShape vec3{.depth = 5, .vector_size = 3};
  const testing::TreeShape vec4{.depth = 5, .vector_size = 4};
  // Without leaf vectors but with `vector` set in its case, this shape covers the branch that adds
  // the plain leaf value to output 0.
  const testing::TreeShape vec1{.depth = 5, .vector_size = 0};
  const testing::TreeShape linear{.depth = 4, .linear = true};
  const testing::TreeShape categorical{.depth = 6, .categorical = 0.4};
  return {
      {"scalar_small", scalar, 1, 0, false, 100, 10},
      {"scalar_below_leaf_row_threshold", scalar, 1, 0, false, 16383, 4095},
      {"scalar_at_leaf_row_threshold", scalar, 1, 0, false, 16384, 4096},
      {"scalar_above_leaf_row_threshold", scalar, 1, 0, false, 16385, 4097},
      {"scalar_short_last_chunk", scalar, 3, 2, false, 40001, 9000},
      {"categorical_group1", categorical, 2, 1, false, 20000, 5000},
      {"vector3", vec3, 3, 0, true, 16383, 4095},
      {"vector3_parallel", vec3, 3, 0, true, 20000, 5000},
      {"vector4_clipped_to_3_outputs", vec4, 3, 0, true, 20000, 5000},
      {"vector_size_1_adds_to_output_0", vec1, 2, 0, true, 20000, 5000},
      {"linear_serial", linear, 2, 1, false, 16383, 4095},
      {"linear_parallel", linear, 2, 1, false, 20000, 5000},
  };
}

// Sends one update down three routes and compares the bytes of each with the reference. The leaf
// lists describe the training rows only, so even on the two list routes the evaluation margins
// have to be worked out from the tree itself.
TEST(TrainingMarginsUpdate, LeafRowsEqualTreeWalkBitForBit) {
  std::uint64_t seed = 11;
  for (const UpdateCase& c : update_cases()) {
    SCOPED_TRACE(c.name);
    rng::Rng g = rng::Rng::seed_from_u64(++seed);
    const RegTree tree = testing::random_tree(g, c.shape);
    const data::DMatrix dtrain =
        testing::dense_matrix(testing::random_rows(g, c.train_rows, kFeatures), kFeatures,
                              std::numeric_limits<float>::quiet_NaN());
    const data::DMatrix deval =
        testing::dense_matrix(testing::random_rows(g, c.eval_rows, kFeatures), kFeatures,
                              std::numeric_limits<float>::quiet_NaN());
    const std::vector<LeafRows> leaves = leaf_rows_of(tree, dtrain);
    const std::vector<float> train0 = start_margins(c.train_rows * c.n_outputs, seed);
    // The shifted seed keeps the evaluation margins from starting with the same values as the
    // training margins, so mixing the two up would show.
    const std::vector<float> eval0 = start_margins(c.eval_rows * c.n_outputs, seed + 1000);

    // The update changes margins in place, so each run starts from a newly built object. It holds
    // the addresses of dtrain and deval, which live until the end of the loop body.
    auto margins_for = [&]() {
      TrainingMargins m;
      m.train = train0;
      m.evals = {eval0};
      m.dtrain = &dtrain;
      m.eval_sets = {EvalSet{&deval, "eval"}};
      m.n_outputs = c.n_outputs;
      return m;
    };
    // Train then eval margins in one vector, so both are compared at once.
    auto joined = [](const TrainingMargins& m) {
      std::vector<float> v = m.train;
      v.insert(v.end(), m.evals[0].begin(), m.evals[0].end());
      return v;
    };
    const std::vector<float> through_leaves = expect_same_at_1_and_8([&] {
      TrainingMargins m = margins_for();
      add_tree_to_margins(m, tree, c.vector, c.group, leaves);
      return joined(m);
    });
    // Sibling leaves read through their side test.
    std::vector<std::uint8_t> side_column;
    const std::vector<LeafRows> paired = paired_leaf_rows(tree, dtrain, side_column);
    const std::vector<float> through_pairs = expect_same_at_1_and_8([&] {
      TrainingMargins m = margins_for();
      add_tree_to_margins(m, tree, c.vector, c.group, paired);
      return joined(m);
    });
    const std::vector<float> walked = expect_same_at_1_and_8([&] {
      TrainingMargins m = margins_for();
      add_tree_to_margins(m, tree, c.vector, c.group);
      return joined(m);
    });
    std::vector<float> expected = reference_update(tree, dtrain, train0, c.n_outputs, c.vector, c.group);
    const std::vector<float> expected_eval =
        reference_update(tree, deval, eval0, c.n_outputs, c.vector, c.group);
    // The evaluation part is appended after the training part, the order `joined` uses.
    expected.insert(expected.end(), expected_eval.begin(), expected_eval.end());
    EXPECT_EQ(testing::bytes_of(through_leaves), testing::bytes_of(expected));
    EXPECT_EQ(testing::bytes_of(walked), testing::bytes_of(expected));
    EXPECT_EQ(testing::bytes_of(through_pairs), testing::bytes_of(expected));
    // The tree changed something, so the comparisons are not vacuous.
    const std::vector<float> expected_train(expected.begin(),
                                            expected.begin() + static_cast<std::ptrdiff_t>(train0.size()));
    // Checked on the training part alone, since a change in the evaluation margins would otherwise
    // hide training margins that were left as they were.
    EXPECT_NE(testing::bytes_of(expected_train), testing::bytes_of(train0));
  }
}

// Three outputs per row with group 1 let the test see a write that lands on a neighbouring output,
// and the evals left empty show that the update accepts having no evaluation sets.
TEST(TrainingMarginsUpdate, ScalarTreeTouchesOnlyItsGroupAndNoEvalSetsIsFine) {
  rng::Rng g = rng::Rng::seed_from_u64(5);
  const RegTree tree = testing::random_tree(g, testing::TreeShape{.depth = 4});
  const data::DMatrix dtrain = testing::dense_matrix(testing::random_rows(g, 300, kFeatures),
                                                     kFeatures, std::numeric_limits<float>::quiet_NaN());
  TrainingMargins m;
  m.train = start_margins(300 * 3, 9);
  m.dtrain = &dtrain;
  m.n_outputs = 3;
  const std::vector<float> before = m.train;
  add_tree_to_margins(m, tree, false, 1, leaf_rows_of(tree, dtrain));
  EXPECT_TRUE(m.evals.empty());
  // Cell i belongs to output i % 3: cells 0, 2, 3 and 5 must keep their bits, while 1 and 4 may
  // change.
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (i % 3 != 1) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(m.train[i]), std::bit_cast<std::uint32_t>(before[i])) << i;
    }
  }
}

// The same rows are stored both ways. The CSR form goes straight through update_margins while the
// reference reads the dense form, so both the path to the leaf and the feature values used by
// linear leaves have to agree between the two.
TEST(TrainingMarginsUpdate, CsrEvalSetWalksLikeDense) {
  rng::Rng g = rng::Rng::seed_from_u64(8);
  const RegTree tree = testing::random_tree(g, testing::TreeShape{.depth = 5, .linear = true});
  const std::vector<float> rows = testing::random_rows(g, 5000, kFeatures, 0.3);
  const data::DMatrix dense = testing::dense_matrix(rows, kFeatures, std::numeric_limits<float>::quiet_NaN());
  const data::DMatrix csr = testing::csr_matrix(rows, kFeatures);
  const std::vector<float> start = start_margins(5000, 3);
  const std::vector<float> from_csr = expect_same_at_1_and_8([&] {
    std::vector<float> v = start;
    update_margins(tree, csr, v, 1, false, 0);
    return v;
  });
  EXPECT_EQ(testing::bytes_of(from_csr),
            testing::bytes_of(reference_update(tree, dense, start, 1, false, 0)));
}

TEST(TrainingMarginsUpdate, BrokenInvariantsAreInternalFailures) {
  rng::Rng g = rng::Rng::seed_from_u64(6);
  const RegTree tree = testing::random_tree(g, testing::TreeShape{.depth = 3});
  const data::DMatrix dtrain = testing::dense_matrix(testing::random_rows(g, 20, kFeatures),
                                                     kFeatures, std::numeric_limits<float>::quiet_NaN());
  std::vector<LeafRows> past_the_end = leaf_rows_of(tree, dtrain);
  // The matrix has rows 0 to 19, so 20 is the first row without margins.
  past_the_end[0].rows.push_back(20);
  std::vector<LeafRows> bad_node = leaf_rows_of(tree, dtrain);
  // Node ids end at size() - 1, which makes this the smallest id outside the tree.
  bad_node[0].node_id = tree.nodes.size();
  // A pair's row past the margins (its cell still inside the side test's
  // column) and a pair's right leaf past the tree.
  std::vector<std::uint8_t> column;
  std::vector<LeafRows> pair_past_the_end = paired_leaf_rows(tree, dtrain, column);
  // The extra cell gives row 20 a valid entry in the column, so the expected failure has to come
  // from the margins. The resize may move the storage, hence the new pointer and length for each
  // side test below.
  column.resize(21, 0);
  for (LeafRows& leaf : pair_past_the_end) {
    // Entries for single leaves carry no side test and have nothing to repoint.
    if (!leaf.sides) continue;
    leaf.sides->column = column.data();
    leaf.sides->n_rows = column.size();
  }
  pair_past_the_end.back().rows.push_back(20);
  std::vector<std::uint8_t> bad_column;
  std::vector<LeafRows> pair_bad_node = paired_leaf_rows(tree, dtrain, bad_column);
  // node_id still names a real left leaf here, so the right id has to be checked on its own.
  pair_bad_node.back().right_id = tree.nodes.size();
  struct Case {
    const char* name;
    std::size_t margins;
    std::size_t group;
    const std::vector<LeafRows>* leaves;
  };
  // With 20 rows and 2 outputs the right size is 40 margins and the valid groups are 0 and 1. A
  // size of 38 would fit 19 rows, which does not match the matrix.
  const Case cases[] = {
      {"row past the margins", 40, 0, &past_the_end},
      {"node past the tree", 40, 0, &bad_node},
      {"row of a pair past the margins", 40, 0, &pair_past_the_end},
      {"right node of a pair past the tree", 40, 0, &pair_bad_node},
      {"group past the outputs (leaf rows)", 40, 2, &bad_node},
      {"group past the outputs (walk)", 40, 2, nullptr},
      {"margins of another row count", 38, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainingMargins m;
    m.train.assign(c.margins, 0.0f);
    m.dtrain = &dtrain;
    m.n_outputs = 2;
    // A null list selects the overload that walks the tree, which must reject a bad group or
    // margin size as well.
    if (c.leaves) {
      EXPECT_THROW(add_tree_to_margins(m, tree, false, c.group, *c.leaves), error::InternalError);
    } else {
      EXPECT_THROW(add_tree_to_margins(m, tree, false, c.group), error::InternalError);
    }
  }
}

// The serial update goes through the rows in blocks; a row far past the
// margins (beyond the block after the last) at the end of a list that spans
// several blocks, or first in a list whose rows are not ascending, still
// fails.
TEST(TrainingMarginsUpdate, RowPastTheMarginsFailsAfterSeveralBlocks) {
  rng::Rng g = rng::Rng::seed_from_u64(7);
  const RegTree tree = testing::random_tree(g, testing::TreeShape{.depth = 3});
  // Three full blocks and five rows of a fourth, so the update has to cross block borders and
  // finish with a partial block.
  constexpr std::size_t kRows = 3 * kLeafRowBlockRows + 5;
  const data::DMatrix dtrain = testing::dense_matrix(testing::random_rows(g, kRows, kFeatures),
                                                     kFeatures, std::numeric_limits<float>::quiet_NaN());
  std::vector<LeafRows> at_the_end = leaf_rows_of(tree, dtrain);
  // Counting blocks from 0, the last real row is in block 3 and this row is in block 5, so a check
  // that looks just one block ahead would not meet it.
  at_the_end.back().rows.push_back(kRows + 2 * kLeafRowBlockRows);
  std::vector<LeafRows> first_of_descending = leaf_rows_of(tree, dtrain);
  std::ranges::reverse(first_of_descending[0].rows);
  // This value is 16 below the end of the 32-bit range, so adding a block length to it in 32 bits
  // could wrap to a small number. As the largest value it also keeps the reversed list descending.
  first_of_descending[0].rows.insert(first_of_descending[0].rows.begin(), 0xFFFFFFF0u);
  for (const std::vector<LeafRows>* leaves : {&at_the_end, &first_of_descending}) {
    TrainingMargins m;
    m.train.assign(kRows, 0.0f);
    m.dtrain = &dtrain;
    m.n_outputs = 1;
    EXPECT_THROW(add_tree_to_margins(m, tree, false, 0, *leaves), error::InternalError);
  }
  // The same lists without the bad row, one of them descending, give the walk's margins.
  std::vector<LeafRows> descending = leaf_rows_of(tree, dtrain);
  // Ascending order is not required of a list: the reversed one has to be accepted and give the
  // same bytes.
  std::ranges::reverse(descending[0].rows);
  const std::vector<float> start = start_margins(kRows, 4);
  TrainingMargins m;
  m.train = start;
  m.dtrain = &dtrain;
  m.n_outputs = 1;
  add_tree_to_margins(m, tree, false, 0, descending);
  EXPECT_EQ(testing::bytes_of(m.train), testing::bytes_of(reference_update(tree, dtrain, start, 1, false, 0)));
}

objective::ObjectiveSpec squared_error() {
  return objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::SquaredError, 1.0);
}

// The number of outputs follows from the number of intercepts given, so {0.5, -1.25} makes a
// two-output model. The sizes are read before `base` is moved from; afterwards its length could no
// longer be relied on.
model::BoostedModel model_of(std::vector<RegTree> trees, std::vector<float> base) {
  model::BoostedModel m(squared_error(), 0.0);
  m.n_features = kFeatures;
  m.n_outputs = base.size();
  m.n_targets = base.size();
  m.base_score = std::move(base);
  m.set_trees(std::move(trees));
  return m;
}

// Covers the three sources of starting margins. A matrix with a base margin for each row and
// output uses it as it is, one with a single value per row has that value repeated over the
// outputs, and one without any gets the model's intercepts in each row.
TEST(TrainingMarginsInit, ModelWithoutTreesGivesBaseMarginsOrIntercepts) {
  rng::Rng g = rng::Rng::seed_from_u64(21);
  const model::BoostedModel m = model_of({}, {0.5f, -1.25f});
  const std::vector<float> base = start_margins(4 * 2, 77);
  auto with_base = data::DMatrix::set_base_margin(
      testing::dense_matrix(testing::random_rows(g, 4, kFeatures), kFeatures,
                            std::numeric_limits<float>::quiet_NaN()),
      base);
  ASSERT_TRUE(with_base.has_value());
  // Three values for three rows of a two-output model, so 3.0 has to appear twice in the result
  // before -2.0 follows.
  const std::vector<float> one_per_row{3.0f, -2.0f, 0.25f};
  auto with_row_base = data::DMatrix::set_base_margin(
      testing::dense_matrix(testing::random_rows(g, 3, kFeatures), kFeatures,
                            std::numeric_limits<float>::quiet_NaN()),
      one_per_row);
  ASSERT_TRUE(with_row_base.has_value());
  const data::DMatrix plain = testing::dense_matrix(testing::random_rows(g, 2, kFeatures),
                                                    kFeatures, std::numeric_limits<float>::quiet_NaN());

  // The sets hold addresses of the matrices, which must therefore outlive the margins built from
  // them.
  const std::vector<EvalSet> evals{{&plain, "plain"}, {&*with_row_base, "rowbase"}};
  const TrainingMargins tm = init_model_margins(m, *with_base, evals);
  EXPECT_EQ(tm.n_outputs, 2u);
  // Compares addresses: the margins refer to the caller's matrix and not to a copy.
  EXPECT_EQ(tm.dtrain, &*with_base);
  ASSERT_EQ(tm.eval_sets.size(), 2u);
  EXPECT_EQ(tm.eval_sets[1].name, "rowbase");
  EXPECT_EQ(tm.train, base);
  ASSERT_EQ(tm.evals.size(), 2u);
  EXPECT_EQ(tm.evals[0], (std::vector<float>{0.5f, -1.25f, 0.5f, -1.25f}));
  EXPECT_EQ(tm.evals[1], (std::vector<float>{3.0f, 3.0f, -2.0f, -2.0f, 0.25f, 0.25f}));

  const TrainingMargins no_evals = init_model_margins(m, plain, {});
  EXPECT_TRUE(no_evals.evals.empty());
  // The same matrix must start from the same margins whether it is passed for training or for
  // evaluation.
  EXPECT_EQ(no_evals.train, tm.evals[0]);
}

// Float sums depend on the order of their terms, so equal bytes mean that the trees were added in
// model order, each with its own weight, on top of the intercepts.
TEST(TrainingMarginsInit, ContinuedTrainingStartsFromEveryTreeInOrder) {
  rng::Rng g = rng::Rng::seed_from_u64(31);
  std::vector<RegTree> trees;
  for (int i = 0; i < 6; ++i) trees.push_back(testing::random_tree(g, testing::TreeShape{.depth = 5}));
  model::BoostedModel m = model_of(std::move(trees), {0.125f, -0.5f});
  // 0.3 and 0.7 have no exact binary form, so applying the weights at another precision or point
  // could change the rounding and show up in the bytes.
  m.tree_weights = std::vector<float>{1.0f, 0.5f, 0.3f, 1.0f, 2.0f, 0.7f};
  const std::vector<float> train_rows = testing::random_rows(g, 5000, kFeatures);
  const std::vector<float> eval_rows = testing::random_rows(g, 37, kFeatures);
  const data::DMatrix dtrain = testing::dense_matrix(train_rows, kFeatures, std::numeric_limits<float>::quiet_NaN());
  const data::DMatrix deval = testing::dense_matrix(eval_rows, kFeatures, std::numeric_limits<float>::quiet_NaN());
  const std::vector<EvalSet> evals{{&deval, "eval"}};
  auto weight = [&](std::size_t t) { return m.tree_weight(t); };

  // This run compares the training margins alone; the evaluation margins are checked below from a
  // separate call.
  const std::vector<float> train = expect_same_at_1_and_8([&] { return init_model_margins(m, dtrain, evals).train; });
  EXPECT_EQ(testing::bytes_of(train),
            testing::bytes_of(testing::reference_margins(m, train_rows, testing::repeat_base(m, 5000), 0, 6, weight)));
  const TrainingMargins tm = init_model_margins(m, dtrain, evals);
  ASSERT_EQ(tm.evals.size(), 1u);
  EXPECT_EQ(testing::bytes_of(tm.evals[0]),
            testing::bytes_of(testing::reference_margins(m, eval_rows, testing::repeat_base(m, 37), 0, 6, weight)));
}

// Values whose product with 0.3 rounds differently through f64 than in f32.
std::vector<float> scale_input(std::size_t n) {
  std::vector<float> v = start_margins(n, 99);
  // Negative zero and infinity are edge values: with a positive factor the sign of the zero and
  // the infinity must both survive.
  v[0] = -0.0f;
  if (n > 2) v[2] = std::numeric_limits<float>::infinity();
  return v;
}

TEST(TrainingMarginsScale, FactorOneLeavesEveryBitAlone) {
  std::vector<float> v = scale_input(10);
  // A signalling NaN would come back quiet from a round trip through f64.
  v[1] = std::bit_cast<float>(0x7fa00001u);
  const std::vector<float> before = v;
  scale_margins(v, 3, 1.0);
  EXPECT_EQ(testing::bytes_of(v), testing::bytes_of(before));
  // The counter-check: a factor of 0.5 does go through arithmetic, which makes the NaN quiet. The
  // bits kept above therefore show that a factor of 1 skips the arithmetic altogether.
  scale_margins(v, 3, 0.5);
  EXPECT_NE(std::bit_cast<std::uint32_t>(v[1]), 0x7fa00001u);
}

TEST(TrainingMarginsScale, ScalesThroughF64WhateverTheRowCount) {
  struct Case {
    std::size_t values;
    std::size_t width;
    double factor;
  };
  // Dividing values by width gives the row count, so two cases have 4095 and 4096 rows. 4096 * 3 +
  // 2 = 12290 is no multiple of 3, so its last row is incomplete and its two values must still be
  // scaled.
  const Case cases[] = {
      {10, 3, 0.5},         {4095 * 2, 2, 0.3},  {4096 * 2, 2, 0.3},
      {4096 * 3 + 2, 3, 0.3}, {20000, 1, 0.999}, {5, 1, std::numeric_limits<double>::quiet_NaN()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.values) + " values, width " + std::to_string(c.width));
    const std::vector<float> input = scale_input(c.values);
    std::vector<float> expected = input;
    bool differs_from_f32 = false;
    for (float& x : expected) {
      // The f32 product is a probe and not the expected value. It records whether the inputs
      // contain a value for which the two ways of rounding differ.
      const float f32_product = x * static_cast<float>(c.factor);
      x = static_cast<float>(static_cast<double>(x) * c.factor);
      if (std::bit_cast<std::uint32_t>(x) != std::bit_cast<std::uint32_t>(f32_product)) differs_from_f32 = true;
    }
    const std::vector<float> got = expect_same_at_1_and_8([&] {
      std::vector<float> v = input;
      scale_margins(v, c.width, c.factor);
      return v;
    });
    EXPECT_EQ(testing::bytes_of(got), testing::bytes_of(expected));
    // Asked of 0.3 alone. Multiplying by 0.5 is exact for these inputs either way, so that case
    // could never tell the two apart.
    if (c.factor == 0.3) {
      EXPECT_TRUE(differs_from_f32) << "the inputs do not tell f64 from f32 scaling";
    }
  }
}

}  // namespace
}  // namespace tarnvelde::training::margins_test
