/*
 * Exercises a regression tree stored as a flat array of nodes: growing it, routing values,
 * validating, averaging, scaling, grafting and measuring its depth. Nodes refer to each other by
 * index, and expand_node() turns a leaf into a split by appending two children at the end. The
 * leaf vectors and the linear leaf models are side arrays that must stay in step with the node
 * count. stump() and rich_tree() supply small trees whose results can be worked out by hand. The
 * last tests use a very deep chain and cyclic links to check that walks neither exhaust the stack
 * nor loop forever.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "error/internal.hpp"
#include "tree/regtree.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree {
namespace {

using ::tarnvelde::testing::kNaN;
using ::tarnvelde::testing::kInf;

// Runs `body` on a thread with a small stack, so that recursion as deep as a
// long chain of nodes would overflow it.
void run_on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t th;
  // The lambda captures nothing, so it converts to the plain function pointer pthread_create
  // expects; the body travels through the void* argument instead.
  auto entry = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  // The const_cast is needed only to pass through void*, and entry restores the const. The thread
  // borrows body by pointer, so the join below must come before this function returns.
  ASSERT_EQ(pthread_create(&th, &attr, entry, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// Root split on feature 0 at 1.0 with leaves 1.0 (cover 1) and 3.0 (cover 3).
RegTree stump(float root_hess = 4.0f) {
  RegTree t = RegTree::single_leaf(root_hess);
  // The last four arguments are left value, left cover, right value, right cover. The root's cover
  // is not derived from them, so a test can pass a root_hess that disagrees with 1 + 3.
  t.expand_node(0, SplitRule::numeric(0, 1.0f, true), 1.0f, 1.0f, 3.0f, 3.0f);
  return t;
}

TEST(TreeExpand, IdsFollowExpansionOrderAndChildrenAreFreshLeaves) {
  RegTree t = RegTree::single_leaf(10.0f);
  // Gives the root a value and a gain before the split, so the checks below can tell that
  // expansion leaves both alone.
  t.nodes[0].leaf_value = 0.5f;
  t.nodes[0].split_gain = 2.0f;
  auto [l, r] = t.expand_node(0, SplitRule::numeric(3, 1.5f, false), -1.0f, 4.0f, 2.0f, 6.0f);
  EXPECT_EQ(l, 1u);
  EXPECT_EQ(r, 2u);
  ASSERT_EQ(t.nodes.size(), 3u);
  // This reference points into t.nodes, so it is used only before the next expand_node, whose
  // appends may move the array.
  const Node& root = t.nodes[0];
  EXPECT_EQ(root.split_feature, 3u);
  EXPECT_EQ(root.split_cond, 1.5f);
  EXPECT_FALSE(root.default_left);
  EXPECT_EQ(root.left, 1);
  EXPECT_EQ(root.right, 2);
  EXPECT_FALSE(root.is_categorical);
  // Untouched by the expansion.
  EXPECT_EQ(root.leaf_value, 0.5f);
  EXPECT_EQ(root.sum_hess, 10.0f);
  EXPECT_EQ(root.split_gain, 2.0f);
  for (auto [id, value, hess] : {std::tuple{1, -1.0f, 4.0f}, std::tuple{2, 2.0f, 6.0f}}) {
    const Node& c = t.nodes[id];
    EXPECT_TRUE(c.is_leaf());
    EXPECT_EQ(c.right, -1);
    EXPECT_TRUE(c.default_left);
    EXPECT_EQ(c.split_gain, 0.0f);
    EXPECT_EQ(c.split_feature, 0u);
    EXPECT_EQ(c.split_cond, 0.0f);
    EXPECT_EQ(c.leaf_value, value);
    EXPECT_EQ(c.sum_hess, hess);
  }
  // The new children go to the end of the array, as 3 and 4, although their parent is node 1.
  auto [l2, r2] = t.expand_node(1, SplitRule::numeric(0, 0.0f, true), 0, 0, 0, 0);
  EXPECT_EQ(l2, 3u);
  EXPECT_EQ(r2, 4u);
  EXPECT_TRUE(t.validate(4));
  // Only leaves can be expanded.
  EXPECT_THROW(t.expand_node(0, SplitRule::numeric(0, 0.0f, true), 0, 0, 0, 0),
               error::InternalError);
}

TEST(TreeExpand, CategoricalRunAndLeafVectors) {
  RegTree t = RegTree::single_leaf(1.0f, 3);
  // One category is already stored, so the new run must be appended behind it as [1, 4), with
  // order and duplicates kept.
  t.categories = {9};
  t.expand_node(0, SplitRule::categorical(2, {5, 3, 5}, true), 0, 0, 0, 0);
  EXPECT_EQ(t.categories, (std::vector<std::uint32_t>{9, 5, 3, 5}));
  const Node& root = t.nodes[0];
  EXPECT_TRUE(root.is_categorical);
  EXPECT_EQ(root.cat_begin, 1u);
  EXPECT_EQ(root.cat_end, 4u);
  EXPECT_TRUE(Node::goes_left(t.categories, root, 5.0f));
  EXPECT_TRUE(Node::goes_left(t.categories, root, 3.0f));
  EXPECT_FALSE(Node::goes_left(t.categories, root, 4.0f));
  EXPECT_FALSE(Node::goes_left(t.categories, root, 9.0f));  // outside the node's run
  // Three nodes with three outputs each: expansion keeps a zeroed slot for every node, splits
  // included.
  EXPECT_EQ(t.leaf_vectors, std::vector<float>(9, 0.0f));
}

TEST(TreeGoesLeft, CategoryConversion) {
  struct Case {
    float value;
    std::uint32_t category;
  };
  // Values are cut toward zero, so 7.9 gives 7. Negatives and NaN give 0, and values too large for
  // 32 bits give the maximum 4294967295. 4294967040 is the largest float below 2^32, so it still
  // converts exactly.
  const Case cases[] = {
      {-2.5f, 0},           {kNaN, 0},           {-kInf, 0},          {0.0f, 0},
      {7.9f, 7},            {4294967040.0f, 4294967040u},            {5e9f, 4294967295u},
      {kInf, 4294967295u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Node::category_of(c.value), c.category) << c.value;
    // A run of 20 categories with the expected one last exercises the blocked scan.
    std::vector<std::uint32_t> cats;
    // The fillers are 100..118; one that equalled the expected category would be replaced by 1, so
    // that only the last entry can match.
    for (std::uint32_t k = 0; k < 19; ++k) cats.push_back(c.category == 100 + k ? 1 : 100 + k);
    cats.push_back(c.category);
    Node n;
    n.is_categorical = true;
    n.cat_begin = 0;
    n.cat_end = 20;
    n.default_left = false;
    EXPECT_TRUE(Node::goes_left(cats, n, c.value)) << c.value;
    // The end is exclusive: with 19 the matching last entry falls outside the run and the value
    // must go right. An absent value does not search the run but follows default_left.
    n.cat_end = 19;
    EXPECT_FALSE(Node::goes_left(cats, n, c.value)) << c.value;
    EXPECT_FALSE(Node::goes_left(cats, n, std::nullopt));
  }
  Node bad;
  bad.is_categorical = true;
  bad.cat_begin = 0;
  bad.cat_end = 3;
  // The run claims three entries while only two exist, so the lookup has to throw instead of
  // reading past the end.
  std::vector<std::uint32_t> two = {1, 2};
  EXPECT_THROW(Node::goes_left(two, bad, 1.0f), error::InternalError);
}

TEST(TreeGoesLeft, NumericThreshold) {
  struct Case {
    std::optional<float> value;
    bool default_left;
    bool left;
  };
  // Left means strictly below the threshold, so 1.5 itself goes right. NaN also goes right even
  // with default_left set, since every comparison with it is false; only an absent value follows
  // default_left.
  const Case cases[] = {
      {1.4f, false, true},  {1.5f, true, false},      {1.6f, true, false},
      {kNaN, true, false},  {kInf, true, false},      {-kInf, false, true},
      {std::nullopt, true, true}, {std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    Node n;
    n.split_cond = 1.5f;
    n.default_left = c.default_left;
    n.left = 1;
    n.right = 2;
    // The -999 only labels the absent value in a failure message.
    EXPECT_EQ(Node::goes_left({}, n, c.value), c.left) << c.value.value_or(-999.0f);
  }
}

// A valid tree with every optional part: root categorical split, node 1 a
// numeric split, linear leaves.
RegTree rich_tree() {
  RegTree t = RegTree::single_leaf(6.0f);
  t.expand_node(0, SplitRule::categorical(1, {2, 4}, true), 1.0f, 2.0f, 2.0f, 4.0f);
  t.expand_node(1, SplitRule::numeric(0, 0.5f, false), 3.0f, 1.0f, 4.0f, 1.0f);
  LinearLeaves ll;
  // Node i owns the terms from offsets[i] up to offsets[i + 1], so five nodes need six offsets.
  // Node 2 has one term (feature 2, 0.25), node 3 has none, and node 4 has two (feature 0 with
  // -1.0, feature 1 with 2.0). Splits 0 and 1 must have empty ranges.
  ll.offsets = {0, 0, 0, 1, 1, 3};
  ll.intercepts = {0, 0, 0.5, 1.0, 2.0};
  ll.features = {2, 0, 1};
  ll.coeffs = {0.25, -1.0, 2.0};
  t.linear = ll;
  return t;
}

TEST(TreeValidate, AcceptsGrownTrees) {
  // A lone leaf uses no feature, so even a model with zero features accepts it.
  EXPECT_TRUE(RegTree::single_leaf(0.0f).validate(0));
  EXPECT_TRUE(rich_tree().validate(3));
  RegTree v = RegTree::single_leaf(1.0f, 2);
  v.expand_node(0, SplitRule::numeric(0, 1.0f, true), 0, 0, 0, 0);
  // In vector-leaf trees a leaf's categorical flag is not examined.
  v.nodes[1].is_categorical = true;
  EXPECT_TRUE(v.validate(1));
}

TEST(TreeValidate, Refusals) {
  struct Case {
    const char* what;
    std::function<void(RegTree&)> mutate;
  };
  // Each entry breaks one rule of rich_tree(), whose five nodes are 0 -> (1, 2) and 1 -> (3, 4).
  // Where one change would upset a second rule, the entry repairs that too, so that the refusal
  // can be put down to the rule it names. The run for node 0 is [0, 2), so an end of 3 passes the
  // stored categories, and a scalar leaf marked categorical is refused because its own run is
  // empty.
  const Case cases[] = {
      {"empty", [](RegTree& t) { t = RegTree{}; }},
      {"non-finite leaf value", [](RegTree& t) { t.nodes[3].leaf_value = kNaN; }},
      {"non-finite cover", [](RegTree& t) { t.nodes[2].sum_hess = kInf; }},
      {"non-finite threshold", [](RegTree& t) { t.nodes[4].split_cond = -kInf; }},
      {"non-finite gain", [](RegTree& t) { t.nodes[0].split_gain = kNaN; }},
      {"one child link -1", [](RegTree& t) { t.nodes[1].right = -1; }},
      {"leaf with a right link", [](RegTree& t) { t.nodes[2].right = 3; }},
      {"child equal to the node count", [](RegTree& t) { t.nodes[1].right = 5; }},
      {"negative child", [](RegTree& t) { t.nodes[1].left = -2; }},
      {"feature beyond the model", [](RegTree& t) { t.nodes[1].split_feature = 3; }},
      {"empty category run", [](RegTree& t) { t.nodes[0].cat_end = t.nodes[0].cat_begin; }},
      {"run beyond the categories", [](RegTree& t) { t.nodes[0].cat_end = 3; }},
      {"categorical scalar leaf with a bad run", [](RegTree& t) { t.nodes[2].is_categorical = true; }},
      {"node reachable from two parents", [](RegTree& t) { t.nodes[1].right = 2; }},
      {"cycle to the root", [](RegTree& t) { t.nodes[1].left = 0; }},
      {"unreachable node",
       [](RegTree& t) {
         // The linear arrays grow along with the nodes, leaving reachability as the only fault.
         t.nodes.push_back(RegTree::leaf_node(0, 0));
         t.linear->offsets.push_back(3);
         t.linear->intercepts.push_back(0);
       }},
      {"split with linear terms", [](RegTree& t) { t.linear->offsets = {0, 1, 1, 1, 1, 3}; }},
      {"offsets not from 0", [](RegTree& t) { t.linear->offsets[0] = 1; }},
      {"decreasing offsets", [](RegTree& t) { t.linear->offsets = {0, 0, 0, 2, 1, 3}; }},
      {"last offset short of the terms", [](RegTree& t) { t.linear->features.push_back(0); }},
      {"coeff count differs", [](RegTree& t) { t.linear->coeffs.pop_back(); }},
      {"offsets and intercepts disagree", [](RegTree& t) { t.linear->intercepts.pop_back(); }},
      {"non-finite intercept", [](RegTree& t) { t.linear->intercepts[3] = INFINITY; }},
      {"non-finite coefficient", [](RegTree& t) { t.linear->coeffs[1] = NAN; }},
      {"linear feature beyond the model", [](RegTree& t) { t.linear->features[0] = 3; }},
      {"size_leaf_vector 1", [](RegTree& t) {
         // The linear model is dropped first, because vector leaves combined with linear leaves
         // are refused by themselves.
         t.linear.reset();
         t.size_leaf_vector = 1;
         // Five values would be the right length for five nodes of size 1, so it is the size that
         // is refused.
         t.leaf_vectors.assign(5, 0.0f);
       }},
      {"leaf vectors without a size", [](RegTree& t) {
         t.linear.reset();
         t.leaf_vectors.assign(5, 0.0f);
       }},
      {"vector leaves with linear leaves", [](RegTree& t) {
         t.size_leaf_vector = 2;
         // 5 nodes * 2 outputs = 10 is the right length, which leaves the linear model as the
         // conflict.
         t.leaf_vectors.assign(10, 0.0f);
       }},
      {"leaf vectors of the wrong length", [](RegTree& t) {
         t.linear.reset();
         t.size_leaf_vector = 2;
         t.leaf_vectors.assign(9, 0.0f);
       }},
      {"non-finite leaf vector", [](RegTree& t) {
         t.linear.reset();
         t.size_leaf_vector = 2;
         t.leaf_vectors.assign(10, 0.0f);
         // Index 7 is output 1 of node 3, a leaf.
         t.leaf_vectors[7] = kNaN;
       }},
      {"leaf vector size overflows", [](RegTree& t) {
         t.linear.reset();
         // Five nodes times this size does not fit in size_t, so the expected length must not be
         // computed with a plain multiplication.
         t.size_leaf_vector = std::numeric_limits<std::size_t>::max() / 2;
         t.leaf_vectors.assign(2, 0.0f);
       }},
  };
  for (const Case& c : cases) {
    RegTree t = rich_tree();
    // Confirms the starting tree is valid; otherwise a refusal after the mutation would prove
    // nothing.
    ASSERT_TRUE(t.validate(3));
    c.mutate(t);
    EXPECT_FALSE(t.validate(3)) << c.what;
  }
}

TEST(TreeValidate, ChildrenMayPrecedeParents) {
  // Root 0 -> (2, 1), node 2 -> (4, 3): ids in any order are accepted.
  RegTree t;
  t.nodes.assign(5, RegTree::leaf_node(0, 0));
  t.nodes[0].left = 2;
  t.nodes[0].right = 1;
  t.nodes[2].left = 4;
  t.nodes[2].right = 3;
  EXPECT_TRUE(t.validate(1));
}

TEST(TreeMeans, NodeMeanAndAddNodeMean) {
  // Zero cover: the plain average of the children, whatever their covers.
  RegTree z = stump(0.0f);
  // (1.0 + 3.0) / 2 = 2.0, although the leaf covers are 1 and 3.
  EXPECT_EQ(z.node_mean(0), 2.0);
  // Cover-weighted, divided by the node's own cover.
  EXPECT_EQ(stump(4.0f).node_mean(0), (1.0 * 1.0 + 3.0 * 3.0) / 4.0);
  // The divisor is the stored cover of the root, not the sum over its children: 10 / 8 = 1.25,
  // against 10 / 4 = 2.5 above.
  EXPECT_EQ(stump(8.0f).node_mean(0), (1.0 * 1.0 + 3.0 * 3.0) / 8.0);
  EXPECT_EQ(stump().node_mean(2), 3.0);

  // Consistent covers: add_node_mean equals weight x node_mean.
  RegTree t = stump(4.0f);
  // The covers 0.25 and 0.75 add up to node 1's own 1.0. Only with matching covers do the two
  // methods agree: pushing weight down uses the share of each child, while node_mean combines
  // values on the way up. Here node 1 averages -0.125 and the root 2.21875, so the accumulator
  // ends at 14.4375.
  t.expand_node(1, SplitRule::numeric(1, 0.0f, true), -2.0f, 0.25f, 0.5f, 0.75f);
  std::vector<double> acc = {10.0};
  t.add_node_mean(0, 2.0, acc);
  EXPECT_DOUBLE_EQ(acc[0], 10.0 + 2.0 * t.node_mean(0));
  std::vector<double> none;
  t.add_node_mean(0, 2.0, none);  // nothing to add into

  // Zero cover pushes half the weight to each child.
  std::vector<double> half = {0.0};
  z.add_node_mean(0, 4.0, half);
  EXPECT_EQ(half[0], 2.0 * 1.0 + 2.0 * 3.0);

  // Vector leaves: per output, up to the accumulator's length.
  RegTree v = RegTree::single_leaf(2.0f, 3);
  v.expand_node(0, SplitRule::numeric(0, 1.0f, true), 0, 1.0f, 0, 1.0f);
  // The root's row of 9s must not count, since the root is a split. The leaves get half the weight
  // each, so the outputs are (1 + 5) / 2 = 3 and (2 + 6) / 2 = 4; the third is dropped because the
  // accumulator has two slots.
  v.leaf_vectors = {9, 9, 9, 1, 2, 3, 5, 6, 7};
  std::vector<double> two = {0.0, 0.0};
  v.add_node_mean(0, 1.0, two);
  EXPECT_EQ(two, (std::vector<double>{3.0, 4.0}));
}

TEST(TreeScale, LeavesVectorsAndLinearModels) {
  RegTree t = rich_tree();
  t.nodes[0].leaf_value = 7.0f;  // a split's value is not an output
  // Intercepts and coefficients must shrink together with the leaf values, or the linear leaves
  // would predict on another scale.
  t.scale_leaves(0.5f);
  EXPECT_EQ(t.nodes[0].leaf_value, 7.0f);
  EXPECT_EQ(t.nodes[2].leaf_value, 1.0f);
  EXPECT_EQ(t.nodes[3].leaf_value, 1.5f);
  EXPECT_EQ(t.linear->intercepts, (std::vector<double>{0, 0, 0.25, 0.5, 1.0}));
  EXPECT_EQ(t.linear->coeffs, (std::vector<double>{0.125, -0.5, 1.0}));

  RegTree v = RegTree::single_leaf(1.0f, 2);
  v.expand_node(0, SplitRule::numeric(0, 1.0f, true), 2.0f, 0, 4.0f, 0);
  v.leaf_vectors = {8, 8, 1, 2, 3, 4};
  v.scale_leaves(2.0f);
  // The split's row of 8s stays as it was, while the scalar leaf_value is scaled even in a tree
  // with vector leaves.
  EXPECT_EQ(v.leaf_vectors, (std::vector<float>{8, 8, 2, 4, 6, 8}));
  EXPECT_EQ(v.nodes[1].leaf_value, 4.0f);
}

TEST(TreeGraft, RebuildsTheSubtreeInPreOrder) {
  RegTree src = rich_tree();
  src.nodes[0].split_gain = 5.0f;
  src.nodes[1].split_gain = 1.5f;
  RegTree dst = stump();
  // The source root takes over node 2 of the stump, so only its four descendants are added: 3 + 4
  // = 7 nodes. The factor 2 applies to leaf values (2, 3 and 4 become 4, 6 and 8), while gains and
  // covers are copied unscaled.
  dst.graft_subtree(2, src, 0, 2.0f);
  ASSERT_EQ(dst.nodes.size(), 7u);
  // The source's categorical root arrives as a numeric split.
  const Node& g = dst.nodes[2];
  EXPECT_FALSE(g.is_categorical);
  EXPECT_EQ(g.split_feature, 1u);
  EXPECT_EQ(g.left, 3);
  EXPECT_EQ(g.split_gain, 5.0f);
  EXPECT_EQ(g.sum_hess, 6.0f);
  // Left subtree first: node 3 is expanded into 5 and 6 before 4 is visited.
  EXPECT_EQ(dst.nodes[3].left, 5);
  EXPECT_EQ(dst.nodes[3].split_cond, 0.5f);
  EXPECT_EQ(dst.nodes[3].split_gain, 1.5f);
  EXPECT_EQ(dst.nodes[4].leaf_value, 4.0f);
  EXPECT_EQ(dst.nodes[5].leaf_value, 6.0f);
  EXPECT_EQ(dst.nodes[6].leaf_value, 8.0f);
  EXPECT_EQ(dst.nodes[6].sum_hess, 1.0f);
  EXPECT_TRUE(dst.validate(3));
}

TEST(TreeDepth, AnyTreeDeeperThan) {
  std::vector<RegTree> trees = {RegTree::single_leaf(0), stump()};
  // A limit of 0 means no limit, so nothing counts as deeper. The stump has depth 1, which is not
  // deeper than 1.
  EXPECT_FALSE(any_tree_deeper_than(trees, 0));
  EXPECT_FALSE(any_tree_deeper_than(trees, 1));
  trees[1].expand_node(2, SplitRule::numeric(0, 0, true), 0, 0, 0, 0);
  EXPECT_TRUE(any_tree_deeper_than(trees, 1));
  EXPECT_FALSE(any_tree_deeper_than(trees, 2));
  EXPECT_FALSE(any_tree_deeper_than(trees, 0));
  std::vector<const RegTree*> handles = {&trees[0], &trees[1]};
  EXPECT_TRUE(any_tree_deeper_than(handles, 1));
  // A single leaf is deeper than no limit.
  EXPECT_FALSE(tree_deeper_than(RegTree::single_leaf(0), 1));
}

TEST(TreeDeepChain, HandledWithoutRecursion) {
  // A chain of 100,000 splits, each with a leaf on the left; as a loaded tree
  // it is valid, and every whole-tree walk must cope with its depth.
  constexpr std::size_t kDepth = 100000;
  RegTree t = RegTree::single_leaf(0.0f);
  std::size_t tip = 0;
  // Each step continues from the right child and leaves a leaf of value 1.0 on the left. All
  // covers are zero, so every split averages its children evenly.
  for (std::size_t d = 0; d < kDepth; ++d)
    tip = t.expand_node(tip, SplitRule::numeric(0, 0.0f, d % 2 == 0), 1.0f, 0.0f, 1.0f, 0.0f)
              .second;
  ASSERT_EQ(t.nodes.size(), 2 * kDepth + 1);
  // The flags start at the opposite of what is expected, so the test fails if the body does not
  // run.
  bool valid = false, deeper = true, deeper_at_limit = false;
  double mean = 0.0;
  std::vector<double> acc = {0.0};
  RegTree copy = RegTree::single_leaf(0.0f);
  run_on_small_stack([&] {
    valid = t.validate(1);
    mean = t.node_mean(0);
    t.add_node_mean(0, 1.0, acc);
    deeper = any_tree_deeper_than(std::vector<const RegTree*>{&t}, kDepth + 1);
    deeper_at_limit = tree_deeper_than(t, kDepth - 1);
    copy.graft_subtree(0, t, 0, 1.0f);
  });
  EXPECT_TRUE(valid);
  EXPECT_EQ(mean, 1.0);
  // Depth d receives the weight 2^-d, and the sum 1/2 + 1/4 + ... tends to 1. Far down the chain
  // the weight underflows to zero, which is harmless because those shares are below double
  // precision.
  EXPECT_DOUBLE_EQ(acc[0], 1.0);
  EXPECT_FALSE(deeper);
  EXPECT_TRUE(deeper_at_limit);
  EXPECT_EQ(copy.nodes.size(), t.nodes.size());
  EXPECT_TRUE(copy.validate(1));
}

TEST(TreeDeepChain, BrokenLinksEndInAnAssertion) {
  // Unvalidated trees with cycles must not loop forever.
  RegTree t = stump();
  // The left link of node 1 leads back to the root, and its right link shares node 2 with the
  // root.
  t.nodes[1].left = 0;
  t.nodes[1].right = 2;
  EXPECT_FALSE(t.validate(1));
  EXPECT_THROW(t.node_mean(0), error::InternalError);
  // The depth walk also has to throw here, although the cycle takes it past the limit of 5.
  EXPECT_THROW(tree_deeper_than(t, 5), error::InternalError);
  std::vector<double> acc = {0.0};
  EXPECT_THROW(t.add_node_mean(0, 1.0, acc), error::InternalError);
}

}  // namespace
}  // namespace tarnvelde::tree
