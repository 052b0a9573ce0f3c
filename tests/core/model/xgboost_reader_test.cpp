/*
 * Exercises the path from a parsed XGBoost JSON document to a `BoostedModel`, first for single
 * trees through `read_xgboost_tree`, then for whole documents through
 * `BoostedModel::from_xgboost`. Many cases start from a document that loads, change it in place
 * with `at` and `erase`, and compare the loaded fields or the exact error text. `model_doc` gives
 * tree i the leaf value i, so `leaf_values` shows how the reader reordered the trees. The table
 * tests build a fresh document for every row; elsewhere one document is edited step by step and
 * the order of the statements matters.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "support/test_support.hpp"
#include "json/value.hpp"
#include "model/model.hpp"
#include "model/xgboost/reader.hpp"
#include "model/xgboost/tree_reader.hpp"
#include "objective/factory.hpp"

namespace tarnvelde::model::xgboost::xgboost_reader_test {
namespace {

using testing::error_text;
json::Value doc(std::string_view text) { return testing::json_doc(text); }

// The member at a path of keys, created (as null) when absent.
json::Value& at(json::Value& v, std::initializer_list<std::string_view> path) {
  json::Value* cur = &v;
  for (std::string_view k : path) {
    // Null is the one value replaced by an object. Setting `tree_param`, `size_leaf_vector` on a
    // tree without `tree_param` thus works: the first key adds a null, the next round turns it
    // into an object, and the second key is added inside.
    if (cur->is_null()) *cur = json::Object{};
    cur = &cur->as_object()[std::string(k)];
  }
  return *cur;
}

// An empty path names the root itself, as in `erase(t, {}, "left_children")`.
void erase(json::Value& v, std::initializer_list<std::string_view> path, std::string_view key) {
  at(v, path).as_object().erase(std::string(key));
}

// A single-leaf tree whose leaf value tells which document tree it was.
std::string leaf_tree(double value) {
  // `std::to_string` prints six decimals, so 1 becomes `1.000000`, which reads back as the same
  // f32 for the small whole numbers used here.
  return R"({"left_children": [-1], "right_children": [-1], "split_indices": [0], "split_conditions": [)" +
         std::to_string(value) + R"(], "default_left": [1], "tree_param": {"size_leaf_vector": "0"}})";
}

// A document of `n_trees` single-leaf trees (tree i has leaf value i).
json::Value model_doc(std::string_view objective, std::string_view num_class, std::size_t n_trees,
                      std::string_view tree_info, std::string_view base_score = "[0.5]") {
  std::string trees;
  for (std::size_t i = 0; i < n_trees; ++i) trees += (i ? ", " : "") + leaf_tree(static_cast<double>(i));
  // `tree_info` is pasted as raw JSON, whereas `num_class` and `base_score` land inside quotes, so
  // a list such as `[0.5]` is a string in the document. `num_trees` stays at 0 whatever `n_trees`
  // is, and documents still load with the trees listed, so the reader doesn't go by it.
  const std::string text = std::string(R"({"version": [2, 1, 0], "learner": {
    "attributes": {"best_iteration": "0"},
    "feature_names": [], "feature_types": [],
    "gradient_booster": {"name": "gbtree", "model": {
      "gbtree_model_param": {"num_parallel_tree": "1", "num_trees": "0"},
      "trees": [)") + trees + R"(], "tree_info": )" + std::string(tree_info) + R"(}},
    "learner_model_param": {"num_feature": "4", "num_class": ")" + std::string(num_class) +
                           R"(", "num_target": "1", "base_score": ")" + std::string(base_score) + R"(",
                            "boost_from_average": "1"},
    "objective": {"name": ")" + std::string(objective) + R"("}}})";
  return doc(text);
}

json::Value regression_doc() { return model_doc("reg:squarederror", "0", 2, "[0, 0]"); }

// A document that loads gives `<ok>`, which no wanted error text can match.
std::string load_text(const json::Value& d) { return error_text(BoostedModel::from_xgboost(d)); }

// Reads node 0 of each tree, which is a leaf in the trees made by `leaf_tree`. In a tree with
// splits, node 0 is the root split and would tell nothing about order.
std::vector<float> leaf_values(const BoostedModel& m) {
  std::vector<float> out;
  for (const tree::RegTree& t : m.trees()) out.push_back(t.nodes[0].leaf_value);
  return out;
}

// ---------------------------------------------------------------------------
// Trees
// ---------------------------------------------------------------------------

TEST(XgboostTreeReader, ScalarLeafTree) {
  // The root's parent is 2147483647 here and -1 in the vector-leaf tree below, and both load.
  const json::Value t = doc(R"({"left_children": [-1], "right_children": [-1], "parents": [2147483647],
      "split_indices": [0], "split_conditions": [0.25], "default_left": [1], "base_weights": [0.25],
      "loss_changes": [0], "sum_hessian": [3], "split_type": [0], "categories": [], "categories_nodes": [],
      "categories_segments": [], "categories_sizes": [], "id": 0,
      "tree_param": {"num_deleted": "0", "num_feature": "4", "num_nodes": "1", "size_leaf_vector": "0"}})");
  auto r = read_xgboost_tree(t, 1);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  ASSERT_EQ(r->nodes.size(), 1u);
  const tree::Node& n = r->nodes[0];
  EXPECT_TRUE(n.is_leaf());
  // `base_weights` holds 0.25 as well. The trees from `leaf_tree` have no such array and still
  // load with their leaf values, so the value can come from `split_conditions` alone.
  EXPECT_EQ(n.leaf_value, 0.25f);
  EXPECT_EQ(n.sum_hess, 3.0f);
  EXPECT_TRUE(n.default_left);
  // Width 0 means scalar leaves: the value sits in the node and no vector storage is filled.
  EXPECT_EQ(r->size_leaf_vector, 0u);
  EXPECT_TRUE(r->leaf_vectors.empty());
  EXPECT_TRUE(r->categories.empty());
  EXPECT_FALSE(r->linear.has_value());
}

TEST(XgboostTreeReader, VectorLeafTree) {
  // Bit pattern 1 is the smallest f32 above zero, about 1.4e-45. It's put in the leaves'
  // `split_conditions`, and the 0 expected in `leaf_value` below shows that a vector leaf doesn't
  // take its value from there.
  const float filler = std::bit_cast<float>(std::uint32_t{1});
  json::Value t = doc(R"({"left_children": [1, -1, -1], "right_children": [2, 0, 1], "parents": [-1, 0, 0],
      "split_indices": [4, 0, 0], "split_conditions": [0.5, 0, 0], "default_left": [1, 0, 0],
      "base_weights": [0, 0, 1.5, 2.5, 3.5, 4.5], "leaf_weights": [1.5, 2.5, 3.5, 4.5],
      "tree_param": {"size_leaf_vector": "2"}})");
  at(t, {"split_conditions"}).as_array()[1] = static_cast<double>(filler);
  at(t, {"split_conditions"}).as_array()[2] = static_cast<double>(filler);
  auto r = read_xgboost_tree(t, 2);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(r->size_leaf_vector, 2u);
  // Storage is one vector per node, width 2 times 3 nodes, with node i starting at 2 * i; the
  // split at node 0 keeps zeros. At a leaf, `right_children` is an index into `leaf_weights`: node
  // 1 has 0 and gets 1.5, 2.5, node 2 has 1 and gets 3.5, 4.5.
  EXPECT_EQ(r->leaf_vectors, (std::vector<float>{0, 0, 1.5f, 2.5f, 3.5f, 4.5f}));
  EXPECT_EQ(r->nodes[0].left, 1);
  EXPECT_EQ(r->nodes[0].right, 2);
  EXPECT_EQ(r->nodes[0].split_feature, 4u);
  EXPECT_EQ(r->nodes[0].split_cond, 0.5f);
  EXPECT_TRUE(r->nodes[0].default_left);
  EXPECT_EQ(r->nodes[1].leaf_value, 0.0f);
  EXPECT_EQ(r->nodes[2].leaf_value, 0.0f);

  // Leaves may share a vector; values past the last whole vector are ignored.
  at(t, {"right_children"}).as_array()[2] = 0;
  at(t, {"leaf_weights"}).as_array().push_back(9.0);
  // `base_weights` still lists 3.5, 4.5 for node 2. Without it the vectors have to come from
  // `leaf_weights`, and the array is shown to be optional.
  erase(t, {}, "base_weights");
  r = read_xgboost_tree(t, 2);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  // Five values hold two whole vectors, so 9.0 is left over, and node 2 now repeats the vector of
  // node 1.
  EXPECT_EQ(r->leaf_vectors, (std::vector<float>{0, 0, 1.5f, 2.5f, 1.5f, 2.5f}));
}

TEST(XgboostTreeReader, CategoricalSplitExchangesChildren) {
  const json::Value t = doc(R"({"left_children": [2, -1, -1], "right_children": [1, -1, -1],
      "split_indices": [3, 0, 0], "split_conditions": [0, 1, 2], "default_left": [0, 1, 1],
      "split_type": [1, 0, 0], "categories_nodes": [0], "categories_segments": [0], "categories_sizes": [2],
      "categories": [3, 7]})");
  auto r = read_xgboost_tree(t, 1);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  const tree::Node& root = r->nodes[0];
  EXPECT_TRUE(root.is_categorical);
  // The document has left 2 and right 1, and the reader swaps them. The default direction is
  // flipped with them, or missing values would change sides: `default_left` 0 led to the right
  // child, node 1, and after the swap node 1 is on the left. The nodes keep their indices.
  EXPECT_EQ(root.left, 1);
  EXPECT_EQ(root.right, 2);
  EXPECT_TRUE(root.default_left);
  EXPECT_EQ(root.split_feature, 3u);
  EXPECT_EQ(r->categories, (std::vector<std::uint32_t>{3, 7}));
  // The node's categories are the half-open range [0, 2) of the tree-wide list, here 3 and 7.
  EXPECT_EQ(root.cat_begin, 0u);
  EXPECT_EQ(root.cat_end, 2u);
  EXPECT_EQ(r->nodes[1].leaf_value, 1.0f);
  EXPECT_TRUE(r->validate(4));
}

TEST(XgboostTreeReader, SegmentsAreAttachedInNodeOrder) {
  // Node 4's segment is listed first and overlaps node 1's; the list is
  // rebuilt in node order.
  const json::Value t = doc(R"({"left_children": [1, 3, -1, -1, 5, -1, -1], "right_children": [2, 4, -1, -1, 6, -1, -1],
      "split_indices": [0, 1, 0, 0, 2, 0, 0], "split_conditions": [0, 0, 0, 0, 0, 0, 0],
      "default_left": [1, 1, 1, 1, 1, 1, 1], "split_type": [0, 1, 0, 0, 1, 0, 0],
      "categories_nodes": [4, 1], "categories_segments": [1, 0], "categories_sizes": [2, 2],
      "categories": [5, 6, 8, 9]})");
  // Entry i of the three arrays gives node, start and size. Node 4 starts at 1 with size 2 and
  // takes 6, 8; node 1 starts at 0 with size 2 and takes 5, 6.
  auto r = read_xgboost_tree(t, 1);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  // Each node gets its own copy, so the shared 6 appears twice, and 9, which belongs to no
  // segment, is dropped.
  EXPECT_EQ(r->categories, (std::vector<std::uint32_t>{5, 6, 6, 8}));
  // Ranges follow from node order and not from the document's starts: node 4 moves from 1 to 2
  // because node 1's two entries come first.
  EXPECT_EQ(r->nodes[1].cat_begin, 0u);
  EXPECT_EQ(r->nodes[1].cat_end, 2u);
  EXPECT_EQ(r->nodes[4].cat_begin, 2u);
  EXPECT_EQ(r->nodes[4].cat_end, 4u);
}

TEST(XgboostTreeReader, EntryFormsAndRefusals) {
  // Loads without edits, so a refusal below is due to the row's own change. It has no `split_type`
  // and no category arrays, which shows that they are optional.
  const std::string stump = R"({"left_children": [1, -1, -1], "right_children": [2, -1, -1],
      "split_indices": [0, 0, 0], "split_conditions": [0.5, -1, 1], "default_left": [1, 1, 1]})";
  struct Case {
    const char* what;
    // Changes the stump in place. A row may leave it loadable, in which case `want` is `<ok>`.
    std::function<void(json::Value&)> edit;
    // The model's output count, needed to judge `size_leaf_vector`: width 1 passes with 3 outputs,
    // 3 fails with 2.
    std::uint64_t outputs;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"left 1.0", [](json::Value& t) { at(t, {"left_children"}).as_array()[0] = 1.0; }, 1, "<ok>"},
      {"left true", [](json::Value& t) { at(t, {"left_children"}).as_array()[0] = true; }, 1, "<ok>"},
      {"left text", [](json::Value& t) { at(t, {"left_children"}).as_array()[0] = "1"; }, 1, "<ok>"},
      {"size_leaf_vector text 1", [](json::Value& t) { at(t, {"tree_param", "size_leaf_vector"}) = "1"; }, 3, "<ok>"},
      {"empty split_type", [](json::Value& t) { at(t, {"split_type"}) = json::Array{}; }, 1, "<ok>"},
      {"leaf values ignored", [](json::Value& t) {
         // These fields mean nothing at a scalar leaf. Child 7 is out of range for three nodes and
         // would be refused at a split, as `child out of range` shows for node 0, but nodes 1 and
         // 2 have a left child of -1 and are leaves.
         at(t, {"right_children"}).as_array()[1] = 7;
         at(t, {"split_indices"}).as_array()[2] = 9;
         at(t, {"default_left"}).as_array()[1] = 0;
       }, 1, "<ok>"},
      {"no left", [](json::Value& t) { erase(t, {}, "left_children"); }, 1, "model format error: missing `left_children`"},
      {"left not array", [](json::Value& t) { at(t, {"left_children"}) = 3; }, 1, "model format error: `left_children` is not an array"},
      {"no nodes", [](json::Value& t) { at(t, {"left_children"}) = json::Array{}; }, 1, "model format error: tree contains no nodes"},
      {"left 1.5", [](json::Value& t) { at(t, {"left_children"}).as_array()[0] = 1.5; }, 1,
       "model format error: `left_children` contains an invalid entry 1.5"},
      {"left -2", [](json::Value& t) { at(t, {"left_children"}).as_array()[0] = -2; }, 1,
       "model format error: `left_children` contains an invalid entry -2"},
      {"left null", [](json::Value& t) { at(t, {"left_children"}).as_array()[0] = nullptr; }, 1,
       "model format error: `left_children` contains a non-numeric entry"},
      {"right short", [](json::Value& t) { at(t, {"right_children"}).as_array().pop_back(); }, 1,
       "model format error: `right_children` has 2 entries, not 3"},
      {"default_left 2", [](json::Value& t) { at(t, {"default_left"}).as_array()[0] = 2; }, 1,
       "model format error: `default_left` contains an invalid entry 2"},
      {"split_type short", [](json::Value& t) { at(t, {"split_type"}) = json::Array{0, 0}; }, 1,
       "model format error: `split_type` length does not match the node count"},
      {"categorical without segment", [](json::Value& t) { at(t, {"split_type"}) = json::Array{5, 0, 0}; }, 1,
       "model format error: categorical node 0 has no category segment"},
      {"segment arrays differ", [](json::Value& t) {
         // One node but no segments or sizes: the two missing arrays count as empty, and 1 differs
         // from 0.
         at(t, {"categories_nodes"}) = json::Array{0};
         at(t, {"categories"}) = json::Array{1};
       }, 1, "model format error: categorical node, segment, and size arrays have different lengths"},
      {"node listed twice", [](json::Value& t) {
         // Both segments lie within the two categories, [0, 1) and [1, 2), so bounds aren't the
         // reason for this refusal.
         at(t, {"categories_nodes"}) = json::Array{0, 0};
         at(t, {"categories_segments"}) = json::Array{0, 1};
         at(t, {"categories_sizes"}) = json::Array{1, 1};
         at(t, {"categories"}) = json::Array{1, 2};
       }, 1, "model format error: invalid categorical arrays"},
      {"segment of size 0", [](json::Value& t) {
         // No `split_type` is set, so node 0 isn't marked as categorical, and the category arrays
         // are checked all the same.
         at(t, {"categories_nodes"}) = json::Array{0};
         at(t, {"categories_segments"}) = json::Array{0};
         at(t, {"categories_sizes"}) = json::Array{0};
         at(t, {"categories"}) = json::Array{1};
       }, 1, "model format error: invalid categorical arrays"},
      {"segment past the list", [](json::Value& t) {
         at(t, {"categories_nodes"}) = json::Array{0};
         // Start 1 plus size 1 ends at 2, past a list of one category.
         at(t, {"categories_segments"}) = json::Array{1};
         at(t, {"categories_sizes"}) = json::Array{1};
         at(t, {"categories"}) = json::Array{1};
       }, 1, "model format error: invalid categorical arrays"},
      {"segment overflow", [](json::Value& t) {
         at(t, {"categories_nodes"}) = json::Array{0};
         // 2^64 - 1 plus size 1 wraps to 0 in 64 bits, and an end of 0 would pass a plain bounds
         // check. The overflow is therefore caught by itself and has its own message.
         at(t, {"categories_segments"}) = json::Array{std::uint64_t{18446744073709551615ull}};
         at(t, {"categories_sizes"}) = json::Array{1};
       }, 1, "model format error: categorical segment overflow"},
      {"category beyond u32", [](json::Value& t) {
         at(t, {"categories_nodes"}) = json::Array{0};
         at(t, {"categories_segments"}) = json::Array{0};
         at(t, {"categories_sizes"}) = json::Array{1};
         // 2^32 is one more than the largest u32, the type in which the tree keeps its categories.
         at(t, {"categories"}) = json::Array{std::uint64_t{4294967296ull}};
       }, 1, "model format error: category exceeds u32"},
      {"base_weights length", [](json::Value& t) { at(t, {"base_weights"}) = json::Array{0, 0}; }, 1,
       "model format error: `base_weights` has 2 entries, not 3"},
      {"base_weights text", [](json::Value& t) { at(t, {"base_weights"}) = json::Array{0, 0, "x"}; }, 1,
       "model format error: `base_weights` contains a non-numeric entry"},
      {"no split_conditions", [](json::Value& t) { erase(t, {}, "split_conditions"); }, 1,
       "model format error: missing `split_conditions`"},
      {"split_indices negative", [](json::Value& t) { at(t, {"split_indices"}).as_array()[0] = -1; }, 1,
       "model format error: `split_indices` contains an invalid entry -1"},
      {"sum_hessian null", [](json::Value& t) { at(t, {"sum_hessian"}) = json::Array{1, nullptr, 1}; }, 1,
       "model format error: `sum_hessian` contains a non-numeric entry"},
      {"child out of range", [](json::Value& t) { at(t, {"right_children"}).as_array()[0] = 3; }, 1,
       "model format error: node 0 has an invalid child index"},
      {"size_leaf_vector 3 of 2", [](json::Value& t) { at(t, {"tree_param", "size_leaf_vector"}) = 3; }, 2,
       "model format error: `size_leaf_vector` 3 is neither 0, 1, nor the model's 2 outputs"},
  };
  for (const Case& c : cases) {
    json::Value t = doc(stump);
    c.edit(t);
    EXPECT_EQ(error_text(read_xgboost_tree(t, c.outputs)), c.want) << c.what;
  }
}

TEST(XgboostTreeReader, LeafWeightRefusals) {
  // Two leaves, nodes 1 and 2, with ordinals 0 and 1 in `right_children`, and four weights for
  // width 2, so the base tree is complete with nothing to spare.
  const std::string vector_tree = R"({"left_children": [1, -1, -1], "right_children": [2, 0, 1],
      "split_indices": [0, 0, 0], "split_conditions": [0.5, 0, 0], "default_left": [1, 0, 0],
      "leaf_weights": [1, 2, 3, 4], "tree_param": {"size_leaf_vector": "2"}})";
  struct Case {
    const char* what;
    std::function<void(json::Value&)> edit;
    const char* want;
  };
  // Three values are too few because 2 leaves of width 2 need 4. An ordinal of 2 is refused since
  // the two vectors are numbered 0 and 1.
  const std::vector<Case> cases = {
      {"no leaf_weights", [](json::Value& t) { erase(t, {}, "leaf_weights"); }, "model format error: missing `leaf_weights`"},
      {"three values", [](json::Value& t) { at(t, {"leaf_weights"}) = json::Array{1, 2, 3}; },
       "model format error: `leaf_weights` holds 3 values, fewer than 2 leaf vectors of width 2"},
      {"ordinal 2", [](json::Value& t) { at(t, {"right_children"}).as_array()[1] = 2; },
       "model format error: leaf 1 has an invalid leaf index 2"},
      {"four nodes, two leaves", [](json::Value& t) {
         // The added node 3 has a left child of 0, which makes it a split. The leaves are still
         // two, and a binary tree with n leaves has 2n - 1 nodes, so 3 are expected and 4 found.
         at(t, {"left_children"}) = json::Array{1, -1, -1, 0};
         at(t, {"right_children"}) = json::Array{2, 0, 1, 0};
         at(t, {"split_indices"}) = json::Array{0, 0, 0, 0};
         at(t, {"split_conditions"}) = json::Array{0, 0, 0, 0};
         at(t, {"default_left"}) = json::Array{1, 0, 0, 0};
       }, "model format error: tree has 4 nodes, but a binary tree with 2 leaves has 3"},
      {"leaf weight text", [](json::Value& t) { at(t, {"leaf_weights"}).as_array()[0] = "a"; },
       "model format error: `leaf_weights` contains a non-numeric entry"},
  };
  for (const Case& c : cases) {
    json::Value t = doc(vector_tree);
    c.edit(t);
    EXPECT_EQ(error_text(read_xgboost_tree(t, 2)), c.want) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Documents
// ---------------------------------------------------------------------------

TEST(XgboostReader, LoadsARegressionDocument) {
  auto m = BoostedModel::from_xgboost(regression_doc());
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_EQ(m->trees().size(), 2u);
  EXPECT_EQ(m->n_features, 4u);
  // One output although `num_class` is 0: a regression document has no classes, and the count then
  // comes from `num_target`.
  EXPECT_EQ(m->n_outputs, 1u);
  EXPECT_EQ(m->n_targets, 1u);
  EXPECT_EQ(m->num_class, 0u);
  EXPECT_EQ(m->num_parallel_tree, 1u);
  // Squared error leaves the base score as it is; compare `binary:logistic` below, where 0.5
  // becomes 0.
  EXPECT_EQ(m->base_score, std::vector<float>{0.5f});
  EXPECT_EQ(m->objective().stored_name(), "reg:squarederror");
  // learner.attributes is never read: no best iteration comes back.
  EXPECT_FALSE(m->best_iteration.has_value());
  // Parts that this XGBoost document has no data for stay unset and aren't filled with empty
  // values.
  EXPECT_FALSE(m->tree_weights.has_value());
  EXPECT_FALSE(m->linear.has_value());
  EXPECT_FALSE(m->shrinkage.has_value());
  EXPECT_FALSE(m->boulevard.has_value());
  EXPECT_FALSE(m->ebm.has_value());

  // Without an objective object the objective is reg:squarederror.
  json::Value d = regression_doc();
  erase(d, {"learner"}, "objective");
  // The booster name may be missing too. A name that is present has to be text and `gbtree`, as
  // the rows of `Messages` show.
  erase(d, {"learner", "gradient_booster"}, "name");
  m = BoostedModel::from_xgboost(d);
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_EQ(m->objective().stored_name(), "reg:squarederror");
}

TEST(XgboostReader, Messages) {
  struct Case {
    const char* what;
    std::function<void(json::Value&)> edit;
    const char* want;
  };
  // The reader returns one error, so each row breaks a single thing in a document that otherwise
  // loads. A lookup in something that isn't an object finds nothing: a learner of 1 is reported as
  // a missing `gradient_booster`, and an array at the root as a missing `learner`.
  const std::vector<Case> cases = {
      {"root not an object", [](json::Value& d) { d = json::Array{}; }, "model format error: missing `learner`"},
      {"no learner", [](json::Value& d) { erase(d, {}, "learner"); }, "model format error: missing `learner`"},
      {"learner not an object", [](json::Value& d) { at(d, {"learner"}) = 1; },
       "model format error: missing `gradient_booster`"},
      {"booster name not text", [](json::Value& d) { at(d, {"learner", "gradient_booster", "name"}) = 5; },
       "model format error: invalid `name` 5"},
      {"dart", [](json::Value& d) { at(d, {"learner", "gradient_booster", "name"}) = "dart"; },
       "model format error: unsupported gradient_booster `dart`: only `gbtree` is supported"},
      {"no model", [](json::Value& d) { erase(d, {"learner", "gradient_booster"}, "model"); },
       "model format error: missing `model`"},
      {"no learner_model_param", [](json::Value& d) { erase(d, {"learner"}, "learner_model_param"); },
       "model format error: missing `learner_model_param`"},
      {"no num_feature", [](json::Value& d) { erase(d, {"learner", "learner_model_param"}, "num_feature"); },
       "model format error: missing/invalid `num_feature`"},
      {"num_feature ten", [](json::Value& d) { at(d, {"learner", "learner_model_param", "num_feature"}) = "ten"; },
       "model format error: missing/invalid `num_feature`"},
      {"num_feature -1", [](json::Value& d) { at(d, {"learner", "learner_model_param", "num_feature"}) = -1; },
       "model format error: missing/invalid `num_feature`"},
      {"num_class list", [](json::Value& d) { at(d, {"learner", "learner_model_param", "num_class"}) = json::Array{1}; },
       "model format error: invalid `num_class` [1]"},
      {"num_target text", [](json::Value& d) { at(d, {"learner", "learner_model_param", "num_target"}) = "x"; },
       "model format error: invalid `num_target` \"x\""},
      {"objective not an object", [](json::Value& d) { at(d, {"learner", "objective"}) = "reg:squarederror"; },
       "model format error: `objective` is not an object: \"reg:squarederror\""},
      {"objective name not text", [](json::Value& d) { at(d, {"learner", "objective", "name"}) = json::Array{1.5}; },
       "model format error: invalid `name` [1.5]"},
      {"dist objective", [](json::Value& d) { at(d, {"learner", "objective", "name"}) = "dist:normal"; },
       "model format error: objective `dist:normal` is a tarnvelde extension that XGBoost models cannot carry; "
       "save the model in the native binary or JSON format"},
      {"xendcg", [](json::Value& d) { at(d, {"learner", "objective", "name"}) = "rank:xendcg"; },
       "model format error: objective `rank:xendcg` is a tarnvelde extension that XGBoost models cannot carry; "
       "save the model in the native binary or JSON format"},
      {"no trees", [](json::Value& d) { erase(d, {"learner", "gradient_booster", "model"}, "trees"); },
       "model format error: missing `model.trees` array"},
      {"trees not an array", [](json::Value& d) { at(d, {"learner", "gradient_booster", "model", "trees"}) = 0; },
       "model format error: missing `model.trees` array"},
      {"no tree_info", [](json::Value& d) { erase(d, {"learner", "gradient_booster", "model"}, "tree_info"); },
       "model format error: missing `tree_info`"},
      {"tree_info short", [](json::Value& d) { at(d, {"learner", "gradient_booster", "model", "tree_info"}) = json::Array{0}; },
       "model format error: `tree_info` has 1 entries for 2 trees"},
      {"tree_info group", [](json::Value& d) { at(d, {"learner", "gradient_booster", "model", "tree_info"}) = json::Array{0, 1}; },
       "model format error: `tree_info` group 1 out of range for 1 outputs"},
      {"tree_info fraction", [](json::Value& d) { at(d, {"learner", "gradient_booster", "model", "tree_info"}) = json::Array{0, 0.5}; },
       "model format error: `tree_info` contains an invalid integer 0.5"},
      {"num_parallel_tree 0", [](json::Value& d) {
         at(d, {"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}) = "0";
       }, "model format error: invalid `num_parallel_tree`"},
      {"num_parallel_tree 1.5", [](json::Value& d) {
         at(d, {"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}) = 1.5;
       }, "model format error: invalid `num_parallel_tree`"},
      {"num_parallel_tree list", [](json::Value& d) {
         at(d, {"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}) = json::Array{};
       }, "model format error: invalid `num_parallel_tree`"},
      {"indptr not to N", [](json::Value& d) {
         // Ends at 1 while there are two trees, so tree 1 would belong to no iteration.
         at(d, {"learner", "gradient_booster", "model", "iteration_indptr"}) = json::Array{0, 1};
       }, "model format error: `iteration_indptr` must run monotonically from 0 to the number of trees"},
      {"indptr decreasing", [](json::Value& d) {
         // The ends are right, 0 and 2; the step from 2 down to 1 is what fails.
         at(d, {"learner", "gradient_booster", "model", "iteration_indptr"}) = json::Array{0, 2, 1, 2};
       }, "model format error: `iteration_indptr` must run monotonically from 0 to the number of trees"},
      {"indptr empty", [](json::Value& d) {
         // An empty list lacks even the leading 0, so it differs from leaving the key out, which
         // is accepted.
         at(d, {"learner", "gradient_booster", "model", "iteration_indptr"}) = json::Array{};
       }, "model format error: `iteration_indptr` must run monotonically from 0 to the number of trees"},
      {"indptr not an array", [](json::Value& d) {
         at(d, {"learner", "gradient_booster", "model", "iteration_indptr"}) = "0,2";
       }, "model format error: `iteration_indptr` is not an array"},
      {"whole iterations", [](json::Value& d) {
         // With no `iteration_indptr` the iteration size is `num_parallel_tree` times outputs, 3 *
         // 1, and two trees don't fill it.
         at(d, {"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}) = 3;
       }, "model format error: 2 trees do not form whole iterations of 3 (num_parallel_tree × outputs)"},
      {"tree wrapping", [](json::Value& d) {
         // The inner message keeps its own prefix, so `model format error` appears twice, with the
         // document index of the tree between.
         at(d, {"learner", "gradient_booster", "model", "trees"}).as_array()[1] = json::Object{};
       }, "model format error: tree 1: model format error: missing `left_children`"},
      {"weight_drop not an array", [](json::Value& d) {
         // The booster is still named `gbtree`: weights are read from such a document too,
         // although the name `dart` is refused.
         at(d, {"learner", "gradient_booster", "model", "weight_drop"}) = 1;
       }, "model format error: `weight_drop` is not an array"},
      {"weight_drop length", [](json::Value& d) {
         at(d, {"learner", "gradient_booster", "model", "weight_drop"}) = json::Array{1.0};
       }, "model format error: `weight_drop` has 1 entries for 2 trees"},
      {"weight_drop null", [](json::Value& d) {
         at(d, {"learner", "gradient_booster", "model", "weight_drop"}) = json::Array{1.0, nullptr};
       }, "model format error: `weight_drop` contains a non-numeric entry"},
      {"no base_score", [](json::Value& d) { erase(d, {"learner", "learner_model_param"}, "base_score"); },
       "model format error: missing/invalid `base_score`"},
      {"base_score number", [](json::Value& d) { at(d, {"learner", "learner_model_param", "base_score"}) = 0.5; },
       "model format error: missing/invalid `base_score`"},
      // Older XGBoost writes a bare number as text; it is refused.
      {"bare base_score", [](json::Value& d) { at(d, {"learner", "learner_model_param", "base_score"}) = "5E-1"; },
       "model format error: invalid `base_score` `5E-1`"},
      {"empty base_score", [](json::Value& d) { at(d, {"learner", "learner_model_param", "base_score"}) = " [] "; },
       "model format error: invalid `base_score` ` [] `"},
      {"base_score entry", [](json::Value& d) { at(d, {"learner", "learner_model_param", "base_score"}) = "[0.5,]"; },
       "model format error: invalid `base_score` `[0.5,]`"},
      {"base_score count", [](json::Value& d) { at(d, {"learner", "learner_model_param", "base_score"}) = "[0.5, 1]"; },
       "model format error: `base_score` has 2 entries for 1 outputs"},
      {"features checked last", [](json::Value& d) { at(d, {"learner", "learner_model_param", "num_feature"}) = 0; },
       "model format error: model has an invalid feature count"},
  };
  for (const Case& c : cases) {
    json::Value d = regression_doc();
    c.edit(d);
    EXPECT_EQ(load_text(d), c.want) << c.what;
  }
}

TEST(XgboostReader, NumFeatureForms) {
  for (json::Value v : {json::Value(10), json::Value("10"), json::Value("+10"), json::Value("10.0"), json::Value(10.0)}) {
    json::Value d = regression_doc();
    at(d, {"learner", "learner_model_param", "num_feature"}) = v;
    auto m = BoostedModel::from_xgboost(d);
    ASSERT_TRUE(m.has_value()) << error_text(m);
    EXPECT_EQ(m->n_features, 10u);
  }
}

TEST(XgboostReader, LayoutRebuildsTreeOrder) {
  // Group-interleaved rounds: two iterations of one tree per class.
  auto m = BoostedModel::from_xgboost(model_doc("multi:softprob", "3", 6, "[0, 1, 2, 0, 1, 2]"));
  ASSERT_TRUE(m.has_value()) << error_text(m);
  // The document is already in the model's order, round by round with one tree per output, so the
  // trees stay put.
  EXPECT_EQ(leaf_values(*m), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(m->num_parallel_tree, 1u);
  EXPECT_EQ(m->n_outputs, 3u);

  // One iteration listed class-major: num_parallel_tree 2 comes from the
  // layout, whatever gbtree_model_param declares.
  json::Value d = model_doc("multi:softprob", "3", 6, "[0, 0, 1, 1, 2, 2]");
  at(d, {"learner", "gradient_booster", "model", "iteration_indptr"}) = json::Array{0, 6};
  m = BoostedModel::from_xgboost(d);
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_EQ(leaf_values(*m), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(m->num_parallel_tree, 2u);

  // Within an iteration, trees go to their group's bucket in document order.
  d = model_doc("multi:softprob", "3", 6, "[2, 0, 1, 1, 2, 0]");
  // Iteration 0 holds trees 0, 1, 2 with groups 2, 0, 1, so sorting by group gives 1, 2, 0.
  // Iteration 1 holds trees 3, 4, 5 with groups 1, 2, 0 and gives 5, 3, 4.
  at(d, {"learner", "gradient_booster", "model", "iteration_indptr"}) = json::Array{0, 3, 6};
  m = BoostedModel::from_xgboost(d);
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_EQ(leaf_values(*m), (std::vector<float>{1, 2, 0, 5, 3, 4}));
  EXPECT_EQ(m->num_parallel_tree, 1u);

  // The same class-major list without iteration_indptr is uneven.
  EXPECT_EQ(load_text(model_doc("multi:softprob", "3", 6, "[0, 0, 1, 1, 2, 2]")),
            "model format error: iteration 0: outputs have unequal or varying tree counts; layout is not representable");
  // In the case above, the declared count of 1 cuts iterations of 3 trees, so the first has groups
  // 0, 0, 1. Here 7 is no multiple of 3, and it's the tree count that gets reported, not the
  // uneven groups.
  EXPECT_EQ(load_text(model_doc("multi:softprob", "3", 7, "[0, 1, 2, 0, 1, 2, 0]")),
            "model format error: 7 trees do not form whole iterations of 3 (num_parallel_tree × outputs)");
  d = model_doc("multi:softprob", "3", 6, "[0, 1, 2, 0, 1, 2]");
  // The boundaries don't fall, so the order check passes, but iteration 1 covers no tree and thus
  // has 0 per output where iteration 0 had 1.
  at(d, {"learner", "gradient_booster", "model", "iteration_indptr"}) = json::Array{0, 3, 3, 6};
  EXPECT_EQ(load_text(d),
            "model format error: iteration 1: outputs have unequal or varying tree counts; layout is not representable");
  d = model_doc("multi:softprob", "3", 2, "[0, 1]");
  // 2 trees divided among 3 outputs give less than one tree each.
  at(d, {"learner", "gradient_booster", "model", "iteration_indptr"}) = json::Array{0, 2};
  EXPECT_EQ(load_text(d), "model format error: 2 trees cannot hold one iteration of 3 outputs");

  // No trees: the declared num_parallel_tree is kept.
  d = model_doc("reg:squarederror", "0", 0, "[]");
  at(d, {"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}) = "4";
  m = BoostedModel::from_xgboost(d);
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_EQ(m->num_parallel_tree, 4u);
  EXPECT_TRUE(m->trees().empty());
  // 0, 0 runs correctly from 0 to the tree count of 0, so the range check accepts it and the empty
  // iteration needs a refusal of its own. A lone 0 is the form without iterations, as used in the
  // next test.
  at(d, {"learner", "gradient_booster", "model", "iteration_indptr"}) = json::Array{0, 0};
  EXPECT_EQ(load_text(d), "model format error: `iteration_indptr` contains an empty iteration");
}

TEST(XgboostReader, CraftedNumParallelTreeIsRefusedNotFatal) {
  // A huge declared num_parallel_tree once made trees per round wrap to 0
  // and the tree count was then taken modulo 0.
  const auto with_npt = [](json::Value npt, bool indptr) {
    // Two classes make two outputs, the factor that turns 2^63 into 2^64. No trees are present, so
    // the declared count isn't replaced by one from the layout.
    json::Value d = model_doc("multi:softprob", "2", 0, "[]", "[0.5, 0.5]");
    at(d, {"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}) = std::move(npt);
    // A lone 0 means no iterations. Its presence takes the reader past the product of trees per
    // iteration, so a huge count reaches the later layout check.
    if (indptr) at(d, {"learner", "gradient_booster", "model", "iteration_indptr"}) = json::Array{0};
    return load_text(d);
  };
  const std::string invalid = "model format error: invalid `num_parallel_tree`";
  EXPECT_EQ(with_npt("18446744073709551616", false), invalid);  // 2^64
  EXPECT_EQ(with_npt(18446744073709551616.0, false), invalid);
  EXPECT_EQ(with_npt(1e300, true), invalid);
  EXPECT_EQ(with_npt("inf", true), invalid);
  // 2^63 is a valid count by itself, but times 2 outputs it is 2^64, which would wrap to 0 in 64
  // bits, so the product has its own overflow error.
  EXPECT_EQ(with_npt(std::uint64_t{1} << 63, false), "model format error: trees per iteration overflow");
  EXPECT_EQ(with_npt(std::uint64_t{1} << 63, true),
            "model format error: invalid output layout: 2 outputs, num_class 2, num_parallel_tree 9223372036854775808, 0 trees");
  // Text goes through f64, where 2^64 - 1 rounds up to 2^64.
  EXPECT_EQ(with_npt("18446744073709551615", true), invalid);
  // As a JSON integer the value is read exactly and stays below 2^64, so it passes the count check
  // that the text form fails.
  EXPECT_EQ(with_npt(std::uint64_t{18446744073709551615ull}, true),
            "model format error: invalid output layout: 2 outputs, num_class 2, num_parallel_tree 18446744073709551615, 0 trees");
}

TEST(XgboostReader, ObjectivesAndOutputs) {
  // num_class decides a multi-class model's outputs; num_target is not
  // compared with them, but it is the target count the objective is built
  // for, which refuses 5 targets.
  json::Value d = model_doc("multi:softprob", "3", 3, "[0, 1, 2]");
  auto m = BoostedModel::from_xgboost(d);
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_EQ(m->n_outputs, 3u);
  EXPECT_EQ(m->num_class, 3u);
  EXPECT_EQ(m->n_targets, 1u);
  at(d, {"learner", "learner_model_param", "num_target"}) = "5";
  // The text after the colon comes from building the objective and isn't pinned.
  EXPECT_TRUE(load_text(d).starts_with("model format error: `num_target` 5: ")) << load_text(d);

  // Three quantile levels: three outputs, one label target.
  d = model_doc("reg:quantileerror", "0", 3, "[0, 1, 2]");
  // For this quantile objective `num_target` in the document agrees with the 3 alphas, that is,
  // with the outputs, while the model's own `n_targets` becomes 1.
  at(d, {"learner", "learner_model_param", "num_target"}) = "3";
  at(d, {"learner", "objective", "quantile_loss_param", "quantile_alpha"}) = "[0.1,0.5,0.9]";
  m = BoostedModel::from_xgboost(d);
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_EQ(m->n_outputs, 3u);
  EXPECT_EQ(m->n_targets, 1u);
  // The single entry of the document is repeated for each output.
  EXPECT_EQ(m->base_score, (std::vector<float>{0.5f, 0.5f, 0.5f}));

  at(d, {"learner", "learner_model_param", "num_target"}) = "2";
  EXPECT_EQ(load_text(d),
            "model format error: `num_target` 2 does not match the 3 outputs of objective `reg:quantileerror`");

  // A name the system does not know is kept; its outputs come from the counts.
  d = model_doc("custom:thing", "0", 2, "[0, 1]");
  // `num_class` is 0, so the two outputs come from this 2.
  at(d, {"learner", "learner_model_param", "num_target"}) = "2";
  at(d, {"learner", "learner_model_param", "base_score"}) = "[0.25, 0.75]";
  m = BoostedModel::from_xgboost(d);
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_EQ(m->objective().stored_name(), "custom:thing");
  EXPECT_EQ(m->n_outputs, 2u);
  EXPECT_EQ(m->base_score, (std::vector<float>{0.25f, 0.75f}));  // no transform without an objective
}

TEST(XgboostReader, BaseScoreBecomesMargins) {
  auto m = BoostedModel::from_xgboost(model_doc("binary:logistic", "0", 1, "[0]", "[0.5]"));
  ASSERT_TRUE(m.has_value()) << error_text(m);
  // The margin of a probability p is ln(p / (1 - p)), which for 0.5 is ln 1 = 0.
  EXPECT_EQ(m->base_score, std::vector<float>{0.0f});

  // Turned into margins for the multi-class objectives as well.
  m = BoostedModel::from_xgboost(model_doc("multi:softprob", "3", 3, "[0, 1, 2]", "[0.5]"));
  ASSERT_TRUE(m.has_value()) << error_text(m);
  ASSERT_EQ(m->base_score.size(), 3u);
  auto objective = objective::build_objective(m->objective(), objective::ObjectiveSettings{});
  std::vector<float> expect(3, 0.5f);
  // The expected margins come from the objective itself, so this checks that the reader applies
  // its conversion to the repeated scores and doesn't fix the formula.
  if (objective) (*objective)->base_score_to_margin(expect);
  EXPECT_EQ(m->base_score, expect);

  // With no objective given, the entries are returned as read, which isolates the parsing and the
  // count check.
  EXPECT_EQ(error_text(read_xgboost_base_score("[0.1, 0.2]", nullptr, 3)),
            "model format error: `base_score` has 2 entries for 3 outputs");
  EXPECT_EQ(read_xgboost_base_score(" [ 1 , -2.5e0 ,inf ] ", nullptr, 3).value(),
            (std::vector<float>{1.0f, -2.5f, std::numeric_limits<float>::infinity()}));
  // 65536 is the largest output count for which one entry is repeated; one more and the list must
  // be written out. That bounds how long a list a single entry can grow into.
  EXPECT_EQ(read_xgboost_base_score("[0.5]", nullptr, 65536).value().size(), 65536u);
  EXPECT_EQ(error_text(read_xgboost_base_score("[0.5]", nullptr, 65537)),
            "model format error: `base_score` has one entry for 65537 outputs; above 65536 outputs it must list "
            "one entry per output");
  EXPECT_EQ(error_text(read_xgboost_base_score("0.5", nullptr, 1)), "model format error: invalid `base_score` `0.5`");
}

TEST(XgboostReader, DartWeights) {
  json::Value d = model_doc("multi:softprob", "2", 4, "[1, 0, 1, 0]", "[0.5, 0.5]");
  // Entries may be booleans, text or numbers; `true` counts as 1.
  at(d, {"learner", "gradient_booster", "model", "weight_drop"}) = json::Array{true, "0.5", 0.25, 2};
  auto m = BoostedModel::from_xgboost(d);
  ASSERT_TRUE(m.has_value()) << error_text(m);
  // Tree order 1, 0, 3, 2: the weights follow their trees.
  EXPECT_EQ(leaf_values(*m), (std::vector<float>{1, 0, 3, 2}));
  ASSERT_TRUE(m->tree_weights.has_value());
  // Document weights are 1, 0.5, 0.25, 2 for trees 0 to 3. The pair in each iteration was swapped
  // to put group 0 first, and weight i has to go with tree i, or leaves would be scaled by another
  // tree's weight.
  EXPECT_EQ(*m->tree_weights, (std::vector<float>{0.5f, 1.0f, 2.0f, 0.25f}));

  // An empty list for no trees leaves no weight list.
  d = model_doc("reg:squarederror", "0", 0, "[]");
  at(d, {"learner", "gradient_booster", "model", "weight_drop"}) = json::Array{};
  m = BoostedModel::from_xgboost(d);
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_FALSE(m->tree_weights.has_value());
}

TEST(XgboostReader, VectorLeafModelHasOneGroup) {
  // `version`, `learner.attributes` and the feature lists are left out, and the document loads
  // without them. A single tree serves both outputs since its leaves have width 2, so `tree_info`
  // has the one group 0.
  json::Value d = doc(R"({"learner": {
    "gradient_booster": {"name": "gbtree", "model": {
      "gbtree_model_param": {"num_parallel_tree": "1"},
      "trees": [{"left_children": [1, -1, -1], "right_children": [2, 0, 1], "split_indices": [0, 0, 0],
                 "split_conditions": [0.5, 0, 0], "default_left": [1, 0, 0], "leaf_weights": [1, 2, 3, 4],
                 "tree_param": {"size_leaf_vector": "2"}}],
      "tree_info": [0], "iteration_indptr": [0, 1]}},
    "learner_model_param": {"num_feature": "1", "num_class": "0", "num_target": "2", "base_score": "[0.5, 0.5]"},
    "objective": {"name": "reg:squarederror"}}})");
  auto m = BoostedModel::from_xgboost(d);
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_EQ(m->n_outputs, 2u);
  EXPECT_EQ(m->n_targets, 2u);
  // One tree per iteration and one group give 1. Counting both outputs, as for scalar leaves,
  // would leave the single tree short of a full iteration of 2.
  EXPECT_EQ(m->num_parallel_tree, 1u);
  EXPECT_EQ(m->trees()[0].size_leaf_vector, 2u);
}

}  // namespace
}  // namespace tarnvelde::model::xgboost::xgboost_reader_test
