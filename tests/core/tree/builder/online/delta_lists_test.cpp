// The deltas listed by node from their path bits against dividing them down
// the tree level by level, as kept splits would: the same deltas, in the
// same order, at every node, and the same split nodes breadth first with
// their depths; a delta whose path runs below its path bits leaves nothing
// listed, also in lists reused from a tree before.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tree/builder/online/node_update.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::tree::builder::online {
namespace {

// A split on feature 0 at node `m`.
std::pair<std::uint32_t, std::uint32_t> split(RegTree& t, std::uint32_t m) {
  return t.expand_node(m, tree::SplitRule::numeric(0, 0.5f, false), 0.0f, 0.0f, 0.0f, 0.0f);
}

// Depth 3 on the left, a leaf and a lone split on the right: leaves at
// depths 1 to 3.
RegTree uneven_tree() {
  RegTree t = RegTree::single_leaf(0.0f);
  const auto [a, b] = split(t, 0);
  const auto [c, d] = split(t, a);
  split(t, c);
  split(t, d);
  const auto [e, f] = split(t, b);
  (void)e;
  split(t, f);
  return t;
}

// A chain of `depth` splits, each one's left child splitting again.
RegTree left_chain(std::uint32_t depth) {
  RegTree t = RegTree::single_leaf(0.0f);
  std::uint32_t m = 0;
  for (std::uint32_t k = 0; k < depth; ++k) m = split(t, m).first;
  return t;
}

struct Reference {
  std::vector<std::vector<std::uint32_t>> of;  // per node
  std::vector<std::uint32_t> splits;
  std::vector<std::uint32_t> depths;
};

// Divides every delta down the tree level by level, each split dividing its
// list by the bit of its depth.
Reference divide(const RegTree& t, const std::vector<std::uint32_t>& paths) {
  Reference r;
  r.of.assign(t.nodes.size(), {});
  for (std::uint32_t i = 0; i < paths.size(); ++i) r.of[0].push_back(i);
  std::vector<std::uint32_t> level{0};
  for (std::uint32_t depth = 0; !level.empty(); ++depth) {
    std::vector<std::uint32_t> next;
    for (const std::uint32_t o : level) {
      const Node& n = t.nodes[o];
      if (n.is_leaf() || r.of[o].empty()) continue;
      r.splits.push_back(o);
      r.depths.push_back(depth);
      for (const std::uint32_t i : r.of[o])
        r.of[static_cast<std::size_t>(((paths[i] >> depth) & 1U) != 0 ? n.left : n.right)].push_back(i);
      next.push_back(static_cast<std::uint32_t>(n.left));
      next.push_back(static_cast<std::uint32_t>(n.right));
    }
    level = std::move(next);
  }
  return r;
}

void expect_matches(const RegTree& t, const std::vector<std::uint32_t>& paths, const DeltaLists& lists) {
  ASSERT_TRUE(lists.deltas.has_value());
  EXPECT_EQ(*lists.deltas, paths.size());
  const Reference r = divide(t, paths);
  ASSERT_EQ(lists.offsets.size(), t.nodes.size() + 1);
  for (std::size_t o = 0; o < t.nodes.size(); ++o) {
    const std::vector<std::uint32_t> got(lists.index.begin() + lists.offsets[o],
                                         lists.index.begin() + lists.offsets[o + 1]);
    EXPECT_EQ(got, r.of[o]) << "node " << o;
  }
  EXPECT_EQ(lists.splits, r.splits);
  EXPECT_EQ(lists.depths, r.depths);
}

TEST(DeltaLists, MatchLevelByLevelDivision) {
  // Bits above a delta's leaf are noise the lists must ignore.
  std::vector<std::uint32_t> many;
  std::uint32_t x = 12345;
  for (int i = 0; i < 200; ++i) {
    x = x * 1664525u + 1013904223u;
    many.push_back(x >> 7);
  }
  struct Case {
    const char* name;
    RegTree tree;
    std::vector<std::uint32_t> paths;
  };
  const std::vector<Case> cases = {
      {"uneven, many", uneven_tree(), many},
      {"uneven, all right", uneven_tree(), {0u, 0u, 0u}},
      {"uneven, all left", uneven_tree(), {7u, 0xFFFFFFFFu}},
      {"uneven, none", uneven_tree(), {}},
      {"single leaf", RegTree::single_leaf(0.0f), {1u, 0u}},
      {"chain as deep as the bits", left_chain(kPathDepths), {0xFFFFFFFFu, 0u, 0x7FFFFFFFu}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaLists lists;
    list_deltas(c.tree, c.paths, lists);
    expect_matches(c.tree, c.paths, lists);
  }
}

TEST(DeltaLists, NothingListedBelowThePathBits) {
  const RegTree deep = left_chain(kPathDepths + 1);
  DeltaLists lists;
  // Reused: listed for a tree before, then a delta runs below its bits.
  const std::vector<std::uint32_t> shallow = {1u, 2u};
  const std::vector<std::uint32_t> through = {0u, 0xFFFFFFFFu};
  const std::vector<std::uint32_t> early = {0u, 0x7FFFFFFFu};
  list_deltas(uneven_tree(), shallow, lists);
  ASSERT_TRUE(lists.deltas.has_value());
  list_deltas(deep, through, lists);
  EXPECT_FALSE(lists.deltas.has_value());
  // Deltas that leave the chain early are listed.
  list_deltas(deep, early, lists);
  expect_matches(deep, early, lists);
}

}  // namespace
}  // namespace tarnvelde::tree::builder::online
