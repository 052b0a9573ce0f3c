// The XGBoost model document writer: tree objects (scalar, categorical and
// vector-leaf trees), the document layout (tree cut at best_iteration,
// tree_info and iteration_indptr, counts as strings, key order), base_score,
// the refusals in order, and weights folded into the leaves.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "model/model.hpp"
#include "model/model_fixtures.hpp"
#include "support/model_fixtures.hpp"
#include "data/rows.hpp"
#include "rng/rng.hpp"
#include "model/xgboost/tree_writer.hpp"
#include "model/xgboost/writer.hpp"
#include "objective/factory.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::model::xgboost {
namespace {

using objective::ObjectiveId;
using objective::ObjectiveSpec;
using testing::scalar_model;
using testing::stump;

// A missing key is a non-fatal failure, and the static null gives the caller a valid reference to
// go on with. The result otherwise points into `v`, so `v` must outlive it.
const json::Value& at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m) ADD_FAILURE() << "missing key " << key;
  static const json::Value null;
  return m ? *m : null;
}

// Checks made through this text see the form of a number as well as its value: "[0.0]" and "[0]"
// do not match.
std::string compact(const json::Value& v, std::string_view key) { return json::to_compact(at(v, key)); }

// Returns a reference into `doc`, so callers keep the document in a named variable while they use
// it.
const json::Value& model_object(const json::Value& doc) {
  return at(at(at(doc, "learner"), "gradient_booster"), "model");
}

// A refused export is recorded as a failure and yields a default value, so the result is never
// dereferenced when it holds an error.
json::Value export_ok(const BoostedModel& m) {
  auto r = m.to_xgboost();
  EXPECT_TRUE(r.has_value()) << testing::error_text(r);
  return r ? *r : json::Value();
}

// Keeps the order in which the object iterates, so comparing with a literal list checks both the
// key set and its order.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// ---- tree objects ----

TEST(XgboostTreeWrite, ScalarLeafAndStump) {
  // The argument is the root's cover: it comes back below as `sum_hessian` 3.0, while the leaf
  // value is set separately.
  tree::RegTree leaf = tree::RegTree::single_leaf(3.0f);
  leaf.nodes[0].leaf_value = 0.25f;
  const json::Value t = write_xgboost_tree(7, leaf, 5);
  EXPECT_EQ(keys_of(t), (std::vector<std::string>{"base_weights", "categories", "categories_nodes",
                                                   "categories_segments", "categories_sizes", "default_left", "id",
                                                   "left_children", "loss_changes", "parents", "right_children",
                                                   "split_conditions", "split_indices", "split_type", "sum_hessian",
                                                   "tree_param"}));
  EXPECT_EQ(compact(t, "id"), "7");
  EXPECT_EQ(compact(t, "left_children"), "[-1]");
  EXPECT_EQ(compact(t, "right_children"), "[-1]");
  // A root without a parent is marked with the largest 32-bit signed integer in a scalar-leaf
  // tree; vector-leaf trees use -1 instead.
  EXPECT_EQ(compact(t, "parents"), "[2147483647]");
  EXPECT_EQ(compact(t, "split_indices"), "[0]");
  // In a scalar-leaf tree a leaf has no threshold, so its slot in `split_conditions` carries the
  // leaf value. `base_weights` repeats the same number.
  EXPECT_EQ(compact(t, "split_conditions"), "[0.25]");
  // Leaves are written with 1 here although they have no missing side. In a vector-leaf tree they
  // get 0.
  EXPECT_EQ(compact(t, "default_left"), "[1]");
  EXPECT_EQ(compact(t, "base_weights"), "[0.25]");
  EXPECT_EQ(compact(t, "loss_changes"), "[0.0]");
  EXPECT_EQ(compact(t, "sum_hessian"), "[3.0]");
  EXPECT_EQ(compact(t, "split_type"), "[0]");
  for (const char* k : {"categories", "categories_nodes", "categories_segments", "categories_sizes"})
    EXPECT_EQ(compact(t, k), "[]") << k;
  EXPECT_EQ(compact(t, "tree_param"),
            R"({"num_deleted":"0","num_feature":"5","num_nodes":"1","size_leaf_vector":"0"})");

  // A numeric stump: children and missing side unchanged, parents from the
  // split, gain and cover per node.
  tree::RegTree s = stump(1.5f, 1);
  // The gain belongs to the split node and must land in slot 0 of `loss_changes`, with 0.0 for
  // both leaves.
  s.nodes[0].split_gain = 4.0f;
  // Turned off so that the root's 0 can be told from the constant 1 that the leaves carry.
  s.nodes[0].default_left = false;
  const json::Value st = write_xgboost_tree(0, s, 2);
  EXPECT_EQ(compact(st, "left_children"), "[1,-1,-1]");
  EXPECT_EQ(compact(st, "right_children"), "[2,-1,-1]");
  EXPECT_EQ(compact(st, "parents"), "[2147483647,0,0]");
  EXPECT_EQ(compact(st, "split_indices"), "[1,0,0]");
  // Slot 0 is the threshold 0.5 of the split; slots 1 and 2 are the leaf values -1.5 and 1.5.
  EXPECT_EQ(compact(st, "split_conditions"), "[0.5,-1.5,1.5]");
  EXPECT_EQ(compact(st, "default_left"), "[0,1,1]");
  // Differs from `split_conditions` only at the split node, where 0.0 stands in place of the
  // threshold.
  EXPECT_EQ(compact(st, "base_weights"), "[0.0,-1.5,1.5]");
  EXPECT_EQ(compact(st, "loss_changes"), "[4.0,0.0,0.0]");
  EXPECT_EQ(compact(st, "sum_hessian"), "[2.0,1.0,1.0]");
}

// A categorical split is written with its left and right child exchanged and its missing side
// flipped to match. Numeric splits keep both, so this tree mixes the two kinds to show that the
// exchange is made per node.
TEST(XgboostTreeWrite, CategoricalSplitsTradeChildren) {
  tree::RegTree t = tree::RegTree::single_leaf(2.0f);
  // The numbers after the rule are left value, left cover, right value, right cover. The two
  // children are appended at the end of the node list, here as nodes 1 and 2.
  t.expand_node(0, tree::SplitRule::categorical(0, {3, 7}, true), 1.0f, 1.0f, -1.0f, 1.0f);
  // A second categorical split below a numeric one: node 1 -> (3, 4), node 4
  // categorical, so segments come in node order 0, 4.
  t.expand_node(1, tree::SplitRule::numeric(1, 0.5f, false), 0.5f, 1.0f, 0.25f, 1.0f);
  // Adds nodes 5 (value 0.125) and 6 (value 0.0625). Being children of a categorical split, they
  // come out in the reverse order, 6 before 5.
  t.expand_node(4, tree::SplitRule::categorical(1, {9}, false), 0.125f, 1.0f, 0.0625f, 1.0f);
  t.nodes[1].split_gain = 2.0f;
  t.nodes[2].leaf_value = -1.0f;
  ASSERT_TRUE(t.validate(2));
  // Traded children would put each right child before its left one, so the
  // tree is written renumbered breadth-first, document left before right:
  // new ids 0..6 hold old nodes 0, 2, 1, 3, 4, 6, 5.
  const json::Value w = write_xgboost_tree(0, t, 2);
  // Traced by new id: node 0 has children 1 and 2, node 2 (old node 1, numeric) has 3 and 4, and
  // node 4 (old node 4) has 5 and 6. Each left child comes directly before its right one.
  EXPECT_EQ(compact(w, "left_children"), "[1,-1,3,-1,5,-1,-1]");
  EXPECT_EQ(compact(w, "right_children"), "[2,-1,4,-1,6,-1,-1]");
  // The root sent missing values left, and its children are exchanged, so it becomes 0. Old node 4
  // sent them right and becomes 1. The numeric node, new id 2, keeps its 0.
  EXPECT_EQ(compact(w, "default_left"), "[0,1,0,1,1,1,1]");
  EXPECT_EQ(compact(w, "parents"), "[2147483647,0,0,2,2,4,4]");
  EXPECT_EQ(compact(w, "split_type"), "[1,0,0,0,1,0,0]");
  // The gain 2.0 was set on old node 1, so it must move with that node to new id 2.
  EXPECT_EQ(compact(w, "loss_changes"), "[0.0,0.0,2.0,0.0,0.0,0.0,0.0]");
  // The leaf values prove the mapping: new ids 1, 3, 5 and 6 show -1.0, 0.5, 0.0625 and 0.125,
  // which are the values of old nodes 2, 3, 6 and 5.
  EXPECT_EQ(compact(w, "base_weights"), "[0.0,-1.0,0.0,0.5,0.0,0.0625,0.125]");
  EXPECT_EQ(compact(w, "categories_nodes"), "[0,4]");
  // Segments are start offsets into `categories` and sizes are run lengths: {3,7} starts at 0 with
  // length 2, and {9} starts at 2 with length 1.
  EXPECT_EQ(compact(w, "categories_segments"), "[0,2]");
  EXPECT_EQ(compact(w, "categories_sizes"), "[2,1]");
  EXPECT_EQ(compact(w, "categories"), "[3,7,9]");
  // A categorical split deeper than a numeric one moves its category run
  // with it: old node 2 split on {5}, old node 4 on {9}; renumbered, the
  // runs come in the new node order 0, 1, 6.
  tree::RegTree u = t;
  // Old node 2 gets children 7 and 8. Since old node 2 is now new id 1, its exchanged children 8
  // and 7 take ids 3 and 4, which pushes old node 4 from new id 4 to 6.
  u.expand_node(2, tree::SplitRule::categorical(1, {5}, true), 2.0f, 1.0f, 4.0f, 1.0f);
  ASSERT_TRUE(u.validate(2));
  const json::Value uw = write_xgboost_tree(0, u, 2);
  EXPECT_EQ(compact(uw, "left_children"), "[1,3,5,-1,-1,-1,7,-1,-1]");
  EXPECT_EQ(compact(uw, "right_children"), "[2,4,6,-1,-1,-1,8,-1,-1]");
  // These are new ids, not old ones: old nodes 0, 2 and 4 appear as 0, 1 and 6. In the first tree
  // old node 4 kept its number, so that case alone could not show the difference.
  EXPECT_EQ(compact(uw, "categories_nodes"), "[0,1,6]");
  // The three runs have lengths 2, 1 and 1, so they start at 0, 2 and 3.
  EXPECT_EQ(compact(uw, "categories_segments"), "[0,2,3]");
  EXPECT_EQ(compact(uw, "categories"), "[3,7,5,9]");
  EXPECT_EQ(compact(uw, "parents"), "[2147483647,0,0,1,1,2,2,6,6]");
  // A categorical split keeps its own condition in a scalar-leaf tree.
  EXPECT_EQ(at(w, "split_conditions").as_array()[0], json::Value(static_cast<double>(t.nodes[0].split_cond)));
}

TEST(XgboostTreeWrite, VectorLeafTree) {
  // The second argument is the leaf vector size; it is written back as `size_leaf_vector` "2".
  tree::RegTree t = tree::RegTree::single_leaf(3.0f, 2);
  t.expand_node(0, tree::SplitRule::numeric(4, 0.5f, true), 0.0f, 1.0f, 0.0f, 2.0f);
  // Two floats per node in node order: the root's unused pair, then {1.5, -2.5} for node 1 and
  // {0.75, 4.0} for node 2.
  t.leaf_vectors = {0.0f, 0.0f, 1.5f, -2.5f, 0.75f, 4.0f};
  const json::Value w = write_xgboost_tree(3, t, 5);
  // Bit pattern 1 is the smallest positive subnormal float. Widening it to double is exact, so the
  // expected value can be compared for equality.
  const double filler = static_cast<double>(std::bit_cast<float>(std::uint32_t{1}));
  EXPECT_EQ(compact(w, "left_children"), "[1,-1,-1]");
  // For a leaf, the right child slot holds the leaf's position in `leaf_weights`: node 1 is leaf 0
  // and node 2 is leaf 1. The -1 in `left_children` is what still marks the node as a leaf.
  EXPECT_EQ(compact(w, "right_children"), "[2,0,1]");
  EXPECT_EQ(compact(w, "parents"), "[-1,0,0]");
  EXPECT_EQ(compact(w, "default_left"), "[1,0,0]");
  EXPECT_EQ(compact(w, "split_indices"), "[4,0,0]");
  EXPECT_EQ(at(w, "split_conditions"), json::Value(json::Array{json::Value(0.5), json::Value(filler), json::Value(filler)}));
  // Narrowing the stored double back to float must give the same bits, so a reader working in
  // floats recovers the filler exactly.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(at(w, "split_conditions").as_array()[1].as_f64())), 1u);
  EXPECT_EQ(compact(w, "base_weights"), "[0.0,0.0,1.5,-2.5,0.75,4.0]");
  // Holds vectors for leaves only, so the root's pair is dropped, whereas `base_weights` keeps one
  // vector per node.
  EXPECT_EQ(compact(w, "leaf_weights"), "[1.5,-2.5,0.75,4.0]");
  EXPECT_EQ(compact(w, "loss_changes"), "[0.0,0.0,0.0]");
  EXPECT_EQ(compact(at(w, "tree_param"), "size_leaf_vector"), "\"2\"");
  // The sixteen members of a scalar-leaf tree plus `leaf_weights`.
  EXPECT_EQ(keys_of(w).size(), 17u);

  // A categorical split in a vector-leaf tree writes the filler condition.
  tree::RegTree c = tree::RegTree::single_leaf(3.0f, 2);
  c.expand_node(0, tree::SplitRule::categorical(0, {2}, true), 0.0f, 1.0f, 0.0f, 2.0f);
  c.leaf_vectors = {0.0f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
  const json::Value cw = write_xgboost_tree(0, c, 1);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(at(cw, "split_conditions").as_array()[0].as_f64())), 1u);
  // Renumbered so the traded children sit in order: the leaves and their
  // vectors swap places.
  EXPECT_EQ(compact(cw, "left_children"), "[1,-1,-1]");
  EXPECT_EQ(compact(cw, "right_children"), "[2,0,1]");
  // The root's missing side flips from left to right with the exchange; the zeros for the leaves
  // are the vector-leaf constant.
  EXPECT_EQ(compact(cw, "default_left"), "[0,0,0]");
  EXPECT_EQ(compact(cw, "categories_nodes"), "[0]");
  // Old node 2 with {3.0, 4.0} is now node 1 and therefore leaf 0, so its vector comes first and
  // the leaf positions in `right_children` stay 0, 1.
  EXPECT_EQ(compact(cw, "leaf_weights"), "[3.0,4.0,1.0,2.0]");
}

TEST(XgboostTreeWrite, NonFiniteFloatsAreNull) {
  // The infinite cover ends up in `sum_hessian` and the NaN leaf value in `split_conditions`. JSON
  // has no literal for either.
  tree::RegTree t = tree::RegTree::single_leaf(std::numeric_limits<float>::infinity());
  t.nodes[0].leaf_value = std::numeric_limits<float>::quiet_NaN();
  const json::Value w = write_xgboost_tree(0, t, 1);
  EXPECT_EQ(compact(w, "split_conditions"), "[null]");
  EXPECT_EQ(compact(w, "sum_hessian"), "[null]");
}

TEST(XgboostTreeWrite, ListIdsAndExportTrees) {
  const std::vector<tree::RegTree> trees{stump(1.0f), stump(2.0f), stump(3.0f)};
  // Ids count up from the second argument, so a list need not start at tree 0.
  const json::Value list = write_xgboost_tree_list(trees, 10, 2);
  ASSERT_EQ(list.as_array().size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(compact(list.as_array()[k], "id"), std::to_string(10 + k));

  BoostedModel m = scalar_model(3);
  // The weights are indexed by position in the whole model. The span below starts at tree 1, so
  // the offset 1 must be passed with it: the results are 1.0 * 0.5 and 2.0 * 2.0. Counting from 0
  // would give 0.3 and 1.0.
  m.tree_weights = std::vector<float>{0.3f, 0.5f, 2.0f};
  const auto folded = export_trees(std::span(m.trees()).subspan(1), 1, m);
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_EQ(testing::stump_value(folded[0]), 0.5f);
  EXPECT_EQ(folded[0].nodes[1].leaf_value, -0.5f);
  EXPECT_EQ(testing::stump_value(folded[1]), 4.0f);
  EXPECT_EQ(testing::stump_value(m.trees()[1]), 1.0f);  // the model is untouched

  m.tree_weights.reset();
  // Without weights the trees come back with their own values; in this fixture tree k has a right
  // leaf of k.
  const auto plain = export_trees(m.trees(), 0, m);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(testing::stump_value(plain[k]), static_cast<float>(k));
}

// ---- the document ----

TEST(XgboostDocument, LayoutAndValueForms) {
  BoostedModel m = scalar_model(100);
  // Iterations count from 0 and the best one is included, so (4 + 1) rounds of one tree leave 5 of
  // the 100 trees. `num_trees`, `tree_info` and `iteration_indptr` must all follow the cut.
  m.best_iteration = 4;
  const json::Value doc = export_ok(m);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"learner", "version"}));
  EXPECT_EQ(compact(doc, "version"), "[3,4,2]");
  const json::Value& learner = at(doc, "learner");
  EXPECT_EQ(keys_of(learner), (std::vector<std::string>{"attributes", "feature_names", "feature_types",
                                                         "gradient_booster", "learner_model_param", "objective"}));
  EXPECT_EQ(compact(learner, "attributes"), "{}");
  EXPECT_EQ(compact(learner, "feature_names"), "[]");
  EXPECT_EQ(compact(at(learner, "gradient_booster"), "name"), "\"gbtree\"");
  const json::Value& model = model_object(doc);
  EXPECT_EQ(keys_of(model), (std::vector<std::string>{"gbtree_model_param", "iteration_indptr", "tree_info", "trees"}));
  EXPECT_EQ(compact(model, "gbtree_model_param"), R"({"num_parallel_tree":"1","num_trees":"5"})");
  EXPECT_EQ(compact(model, "iteration_indptr"), "[0,1,2,3,4,5]");
  EXPECT_EQ(compact(model, "tree_info"), "[0,0,0,0,0]");
  ASSERT_EQ(at(model, "trees").as_array().size(), 5u);
  EXPECT_EQ(compact(at(model, "trees").as_array()[4], "id"), "4");
  EXPECT_EQ(compact(learner, "learner_model_param"),
            R"({"base_score":"[0.5]","boost_from_average":"0","num_class":"0","num_feature":"2","num_target":"1"})");
  EXPECT_EQ(compact(learner, "objective"), R"({"name":"reg:squarederror","reg_loss_param":{"scale_pos_weight":"1"}})");

  // The text form: members in byte order, learner before version.
  const std::string text = json::to_pretty(doc);
  EXPECT_LT(text.find("\"learner\""), text.find("\"version\""));
  EXPECT_LT(text.find("\"gbtree_model_param\""), text.find("\"iteration_indptr\""));
  EXPECT_LT(text.find("\"tree_info\""), text.find("\"trees\""));
  // The text ends at its last character of JSON; a caller that wants a final newline has to add
  // it.
  EXPECT_NE(text.back(), '\n');
}

TEST(XgboostDocument, OutputGroupsAndEmptyModels) {
  // npt 2 with three output groups: two rounds of six trees.
  const json::Value doc = export_ok(scalar_model(12, 3, 2));
  const json::Value& model = model_object(doc);
  // Within a round the parallel trees of one group stand together, so the group of tree t is (t %
  // 6) / 2. Tree 8, for example, gives 2 / 2 = 1.
  EXPECT_EQ(compact(model, "tree_info"), "[0,0,1,1,2,2,0,0,1,1,2,2]");
  // Offsets of the round starts plus the end, one entry more than there are rounds. That is why a
  // model with no trees still writes [0].
  EXPECT_EQ(compact(model, "iteration_indptr"), "[0,6,12]");
  EXPECT_EQ(compact(model, "gbtree_model_param"), R"({"num_parallel_tree":"2","num_trees":"12"})");
  const json::Value& param = at(at(doc, "learner"), "learner_model_param");
  // With a regression objective the three outputs count as targets; for the multiclass model
  // further down they count as classes and `num_target` stays "1".
  EXPECT_EQ(compact(param, "num_target"), "\"3\"");
  EXPECT_EQ(compact(param, "base_score"), "\"[0.5,0.5,0.5]\"");

  const json::Value empty = export_ok(scalar_model(0));
  EXPECT_EQ(compact(model_object(empty), "trees"), "[]");
  EXPECT_EQ(compact(model_object(empty), "tree_info"), "[]");
  EXPECT_EQ(compact(model_object(empty), "iteration_indptr"), "[0]");
  EXPECT_EQ(compact(at(model_object(empty), "gbtree_model_param"), "num_trees"), "\"0\"");

  // A vector-leaf model: one group, T = npt.
  BoostedModel v = scalar_model(0, 2);
  // One such tree serves both outputs, so a round is a single tree and three trees make three
  // rounds, not one and a half.
  std::vector<tree::RegTree> trees(3, testing::vector_leaf(2));
  v.set_trees(trees);
  const json::Value vd = export_ok(v);
  EXPECT_EQ(compact(model_object(vd), "tree_info"), "[0,0,0]");
  EXPECT_EQ(compact(model_object(vd), "iteration_indptr"), "[0,1,2,3]");
}

TEST(XgboostDocument, TreesPerRoundOverflowIsRefused) {
  // npt x outputs wraps to 0 in 64 bits; the layout would divide by it.
  BoostedModel m = scalar_model(0, 2);
  // 2^63 parallel trees times 2 outputs is 2^64, which is 0 in a 64-bit integer, so the product
  // has to be checked before it is used.
  m.num_parallel_tree = std::uint64_t{1} << 63;
  EXPECT_EQ(testing::error_text(m.to_xgboost()), "model format error: trees per iteration overflow");
  // (best_iteration + 1) x T overflows: every tree is written.
  m.set_trees({stump(1.0f), stump(2.0f)});
  m.num_parallel_tree = 1;
  // Adding 1 to this value wraps to 0. Unchecked, the cut would then keep no tree at all instead
  // of both.
  m.best_iteration = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(compact(at(model_object(export_ok(m)), "gbtree_model_param"), "num_trees"), "\"2\"");
}

// A model stores base scores as margins, while the document holds them after the objective's
// output transform.
TEST(XgboostDocument, BaseScoreInOutputSpace) {
  BoostedModel logistic(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0), 0.0);
  logistic.n_features = 1;
  // The sigmoid of margin 0 is 0.5, the value expected in the document.
  logistic.base_score = {0.0f};
  EXPECT_EQ(compact(at(at(export_ok(logistic), "learner"), "learner_model_param"), "base_score"), "\"[0.5]\"");

  BoostedModel softprob(ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3), 0.0);
  softprob.n_features = 1;
  softprob.num_class = 3;
  softprob.n_outputs = 3;
  // Softprob scores are written unchanged. The values also pin the number format: a small one is
  // spelled out without an exponent, and a whole one has no fraction.
  softprob.base_score = {-0.25f, 0.0000001f, 2.0f};
  // Kept in a variable because `p` refers into it; a temporary would be gone by the next
  // statement.
  const json::Value softprob_doc = export_ok(softprob);
  const json::Value& p = at(at(softprob_doc, "learner"), "learner_model_param");
  EXPECT_EQ(compact(p, "base_score"), "\"[-0.25,0.0000001,2]\"");
  EXPECT_EQ(compact(p, "num_target"), "\"1\"");
  EXPECT_EQ(compact(p, "num_class"), "\"3\"");

  auto sq = objective::build_objective(testing::squared_error(), {});
  ASSERT_TRUE(sq.has_value());
  const float odd[] = {1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 1e20f};
  // This list is a string, so non-finite scores can be spelled out, unlike the nulls in the tree
  // arrays. 1e20f is written with its shortest digits padded by zeros, not with the exact integer
  // value of the float.
  EXPECT_EQ(write_xgboost_base_score(odd, **sq), "[1,NaN,inf,-inf,100000000000000000000]");
}

// Several models here break more than one rule at once, so the expected text shows which check
// comes first.
TEST(XgboostDocument, RefusalsInOrder) {
  auto text_of = [](const BoostedModel& m) { return testing::error_text(m.to_xgboost()); };
  const std::string tail = "; save the model in the native binary or JSON format";

  // gblinear wins over every later refusal, even with a dist objective.
  BoostedModel lin = testing::linear_model();
  lin.set_objective(ObjectiveSpec::distributional(objective::DistFamily::Gamma, config::DistGradient::Fisher,
                                                  std::nullopt),
                    0.0);
  EXPECT_EQ(text_of(lin), "model format error: XGBoost model export does not support gblinear models");

  BoostedModel linear_leaves = scalar_model(1);
  {
    tree::RegTree t = tree::RegTree::single_leaf(1.0f);
    t.linear = tree::LinearLeaves{{0, 0}, {0.5}, {}, {}};
    linear_leaves.set_trees({t});
    // A stored objective would be refused by itself, so getting the linear-leaf text proves that
    // trees are checked before the objective.
    linear_leaves.set_objective(ObjectiveSpec::stored("x"), 0.0);
  }
  EXPECT_EQ(text_of(linear_leaves),
            "model format error: XGBoost model export cannot represent linear-leaf trees (`linear_tree`)" + tail);

  BoostedModel dist = scalar_model(1);
  dist.set_objective(ObjectiveSpec::distributional(objective::DistFamily::Normal, config::DistGradient::Fisher,
                                                   std::nullopt),
                     0.0);
  EXPECT_EQ(text_of(dist),
            "model format error: objective `dist:normal` is a tarnvelde extension that XGBoost models cannot carry" +
                tail);
  BoostedModel xendcg = scalar_model(1);
  xendcg.set_objective(ObjectiveSpec::plain(ObjectiveId::RankXendcg), 0.0);
  EXPECT_EQ(text_of(xendcg),
            "model format error: objective `rank:xendcg` is a tarnvelde extension that XGBoost models cannot carry" +
                tail);

  BoostedModel stored = scalar_model(1);
  // An objective known only by its stored name is refused with that name unchanged and without the
  // advice on other formats.
  stored.set_objective(ObjectiveSpec::stored("my:loss"), 0.0);
  EXPECT_EQ(text_of(stored), "model format error: objective `my:loss` has no XGBoost equivalent; cannot export");
  // The factory refuses two targets for binary:hinge: the same text.
  BoostedModel hinge = scalar_model(2, 2);
  hinge.set_objective(ObjectiveSpec::plain(ObjectiveId::BinaryHinge), 0.0);
  EXPECT_EQ(text_of(hinge), "model format error: objective `binary:hinge` has no XGBoost equivalent; cannot export");

  BoostedModel classes = scalar_model(3, 3);
  // Three outputs alone export well as targets; it is the class count beside a regression
  // objective that has no counterpart.
  classes.num_class = 3;
  EXPECT_EQ(text_of(classes),
            "model format error: `num_class` 3 with objective `reg:squarederror` has no XGBoost equivalent; cannot "
            "export");
}

TEST(XgboostDocument, TreeWeightsFoldIntoLeaves) {
  // A DART model: its weights reach the leaves (XGBoost's gbtree booster has
  // no weights), as the f32 products prediction forms; no weight_drop.
  BoostedModel m = scalar_model(3);
  m.tree_weights = std::vector<float>{1.0f, 0.3f, 0.7f};
  const json::Value doc = export_ok(m);
  const json::Value& model = model_object(doc);
  // With the weights already in the leaves, a separate list of them would state the same factors
  // twice.
  EXPECT_EQ(model.find("weight_drop"), nullptr);
  const json::Array& trees = at(model, "trees").as_array();
  for (std::size_t t = 0; t < 3; ++t) {
    const float w = (*m.tree_weights)[t];
    const float leaf = testing::stump_value(m.trees()[t]);
    // Slot 2 is the right leaf. The product is formed in float first and only then widened, since
    // a product taken in double could differ in its low bits.
    EXPECT_EQ(at(trees[t], "split_conditions").as_array()[2], json::Value(static_cast<double>(w * leaf))) << t;
    // Slot 1 is the left leaf, the negative of the right one, so both sides of the stump are seen
    // to be scaled.
    EXPECT_EQ(at(trees[t], "base_weights").as_array()[1], json::Value(static_cast<double>(w * -leaf))) << t;
  }

  // All-one weights leave the trees as they are.
  BoostedModel ones = scalar_model(2);
  ones.tree_weights = std::vector<float>{1.0f, 1.0f};
  EXPECT_EQ(export_ok(ones), export_ok(scalar_model(2)));

  // A shrunk model: the folded weights go into the leaves too.
  BoostedModel shrunk = scalar_model(2);
  shrunk.tree_weights = std::vector<float>{0.5f, 1.0f};
  shrunk.shrinkage = Shrinkage{{1.0, 0.5}, {1.0f}};
  const json::Value sd = export_ok(shrunk);
  EXPECT_EQ(model_object(sd).find("weight_drop"), nullptr);
  EXPECT_EQ(at(at(model_object(sd), "trees").as_array()[0], "split_conditions").as_array()[2], json::Value(0.0));
  // Tree 1 has leaf 1.0 and weight 1.0, so 1.0 must come out, with no further factor from the
  // shrinkage record.
  EXPECT_EQ(at(at(model_object(sd), "trees").as_array()[1], "split_conditions").as_array()[2], json::Value(1.0));
}

TEST(XgboostDocument, WeightDropEntries) {
  BoostedModel m = scalar_model(3);
  // A model without weights yields 1.0 for each tree in the range.
  EXPECT_EQ(json::to_compact(write_xgboost_weight_drop(m, 0, 3)), "[1.0,1.0,1.0]");
  m.tree_weights = std::vector<float>{0.5f, 1.0f, 0.1f};
  // The range is half open, so trees 1 and 2 are listed. The entry for 0.1f is the widened float,
  // not the double 0.1.
  EXPECT_EQ(write_xgboost_weight_drop(m, 1, 3),
            json::Value(json::Array{json::Value(1.0), json::Value(static_cast<double>(0.1f))}));
}

// What we write reads back through our own XGBoost reader to a model that
// predicts the same margins bit for bit (weights folded into the leaves).
TEST(XgboostDocument, ReadsBackToTheSameMargins) {
  // A fixed seed gives the same rows and trees on each run, so a failure can be repeated.
  rng::Rng g = rng::Rng::seed_from_u64(11);
  const std::size_t nf = 5;
  std::vector<float> rows = testing::random_rows(g, 200, nf);
  for (float& v : rows)
    if (!std::isnan(v)) v = std::abs(v);  // valid categories for the categorical splits
  // Predicts over all iterations on the shared rows. A failed prediction is reported and returns
  // an empty vector, which the size check below then catches.
  auto margins = [&](const BoostedModel& m) {
    auto p = m.predict_margins(data::RowSource::of(data::DenseBlock{rows, nf}), IterationRange::all());
    EXPECT_TRUE(p.has_value()) << testing::error_text(p);
    return p ? p->values : std::vector<float>{};
  };
  // `vector_size` 0 selects scalar-leaf trees; otherwise it equals the number of outputs.
  struct Case {
    const char* what;
    std::size_t vector_size;
    std::uint64_t outputs;
    std::uint64_t npt;
    bool weights;
  };
  const Case cases[] = {
      {"scalar, 3 outputs, npt 2, categorical", 0, 3, 2, false},
      {"DART weights", 0, 1, 1, true},
      {"vector leaves", 2, 2, 1, false},
  };
  for (const Case& c : cases) {
    testing::TreeShape shape;
    shape.n_features = nf;
    shape.depth = 4;
    shape.categorical = c.vector_size ? 0.0 : 0.3;
    shape.vector_size = c.vector_size;
    BoostedModel m = scalar_model(0, c.outputs, c.npt);
    m.n_features = nf;
    std::vector<tree::RegTree> trees;
    std::vector<float> weights;
    // A vector-leaf tree covers all outputs at once, so outputs do not multiply the count. The
    // cases give 6, 1 and 1 trees per round, hence 24, 4 and 4 trees in four whole rounds.
    const std::size_t per_round = c.vector_size ? c.npt : c.npt * c.outputs;
    for (std::size_t t = 0; t < 4 * per_round; ++t) {
      trees.push_back(testing::random_tree(g, shape));
      // Drawn in each case, even when unused, so the random sequence does not depend on the
      // `weights` flag.
      weights.push_back(static_cast<float>(0.2 + g.next_f64()));
    }
    m.set_trees(trees);
    if (c.weights) m.tree_weights = weights;
    // Checked before the export so that a badly built model is reported as such and not as a
    // writer or reader failure.
    const Status valid = m.validate();
    ASSERT_TRUE(valid.has_value()) << c.what << ": " << valid.error().to_string();
    auto back = BoostedModel::from_xgboost(export_ok(m));
    ASSERT_TRUE(back.has_value()) << c.what << ": " << testing::error_text(back);
    const std::vector<float> want = margins(m);
    const std::vector<float> got = margins(*back);
    // Must stop the test on a mismatch, because the comparison below reads `want.size()` floats
    // from both buffers.
    ASSERT_EQ(want.size(), got.size()) << c.what;
    // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different, while a
    // NaN with the same bits counts as equal.
    EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(float)), 0) << c.what;
  }
}

}  // namespace
}  // namespace tarnvelde::model::xgboost
