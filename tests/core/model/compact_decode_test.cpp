/*
 * Checks CompactModel::decode against hand-built bit streams, and BitReader on its own. A
 * HandModel keeps the header values as plain fields and the feature map, dictionaries and trees as
 * lists of {value, bit width} pairs, so a test starts from a well-formed stump or single leaf,
 * edits a few fields and turns the result into bytes. Those bytes go through decode, and the
 * outcome is compared with expected contents, with the saved bytes or with the exact error text.
 * Many field widths follow from the counts in the header, so a test that changes a count must
 * rewrite the pairs whose width depends on it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/compact/bit_reader.hpp"
#include "model/compact/compact_model.hpp"
#include "support/compact_bits.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::model::compact {
namespace {

using testing::HandModel;
using testing::error_text;
using testing::Field;

using testing::f32_bits;
using testing::stump_model;

// The same split as a preorder tree of three nodes (N = 3 bits, C = 2).
HandModel preorder_model(std::uint64_t right_offset = 2) {
  // A node is one leaf flag plus max(S + C, leaf index width) = max(0 + 2, 1) = 2 payload bits,
  // where S is the width of the split's references. A split fills them with the distance to its
  // right child; a leaf needs one bit for its index, so its last pair {0, 1} is padding that keeps
  // nodes N bits apart. The left child directly follows its parent, which makes 2 the one valid
  // offset in this tree.
  HandModel s = stump_model();
  s.heap_depth_bits = 0;
  s.preorder_count_bits = 2;
  // The node count is stored minus one, so the 2 in the second pair stands for 3 nodes.
  s.trees = {{1, 1}, {2, 2},                  // preorder, 3 nodes
             {0, 1}, {right_offset, 2},       // split, right child offset
             {1, 1}, {0, 1}, {0, 1},          // leaf 0
             {1, 1}, {1, 1}, {0, 1}};         // leaf 1
  return s;
}

// One single-leaf tree (heap, depth 0, leaf index width 0).
HandModel leaf_model(float leaf = 3.0f) {
  // With one leaf value the index takes no bits, and a depth field of zero bits reads as depth 0.
  // The whole tree is therefore two bits: 0 for the heap layout and 1 for the complete flag.
  HandModel s;
  s.n_trees = 1;
  s.leaves = {leaf};
  s.trees = {{0, 1}, {1, 1}};
  return s;
}

TEST(CompactDecode, AcceptsTheStumpAndKeepsItsBytes) {
  const std::vector<std::uint8_t> bytes = stump_model().bytes();
  auto m = CompactModel::decode(bytes);
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_EQ(m->num_trees(), 1u);
  EXPECT_EQ(m->num_features(), 2u);
  EXPECT_EQ(m->num_outputs(), 1u);
  EXPECT_EQ(m->used_features(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(m->num_thresholds(), 1u);
  EXPECT_EQ(m->num_leaf_values(), 2u);
  EXPECT_EQ(m->size_bytes(), bytes.size());
  EXPECT_EQ(m->save(), bytes);
  EXPECT_EQ(m->objective_name(), "reg:squarederror");
  ASSERT_EQ(m->dictionaries().size(), 1u);
  EXPECT_EQ(m->dictionaries()[0].thresholds, (std::vector<float>{0.5f}));

  const CompactTreeEntry& tree = m->trees()[0];
  EXPECT_EQ(tree.layout, TreeLayout::Heap);
  EXPECT_EQ(m->node(tree, 0, false).leaf, false);
  // The last argument tells whether the slot lies on the leaf level. It has to come from the
  // caller, because a complete heap stores no leaf flag in its slots. Slot 2 is the root's right
  // child, which refers to leaf 1.
  EXPECT_EQ(m->node(tree, 2, true).leaf_index, 1u);
}

TEST(CompactDecode, EmptyModelHeader) {
  // No trees: mode AllLeft, U = D = L = 0, both field widths 0, no tree bits.
  HandModel s;
  s.base_scores = {0.25f};
  auto m = CompactModel::decode(s.bytes());
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_EQ(m->num_trees(), 0u);
  EXPECT_EQ(m->mode(), DefaultDirectionMode::AllLeft);
  EXPECT_TRUE(m->used_features().empty());
  EXPECT_EQ(m->num_leaf_values(), 0u);
  // 4 x 32 + 1 + 2 + 3 x 32 + 2 x 6 bits: 239 bits in 30 bytes.
  EXPECT_EQ(m->size_bytes() - 9 - s.metadata().size(), 30u);
}

TEST(CompactDecode, UnknownOptionalSectionSurvivesSave) {
  HandModel s = stump_model();
  // The 0 marks the section as optional. With a 1 in that place an unknown section is refused, as
  // RefusalTable shows; an optional one must be carried along, or the saved bytes would differ
  // from the input.
  s.extra_sections.push_back({"future.calibration", 0, {1, 2, 3, 250}});
  const std::vector<std::uint8_t> bytes = s.bytes();
  auto m = CompactModel::decode(bytes);
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_EQ(m->save(), bytes);
  auto again = CompactModel::decode(m->bytes());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->save(), bytes);
}

// One row of RefusalTable. The input is a function, so it is built when the loop reaches the row,
// and the expected string is the complete error text including its prefixes.
struct Refusal {
  const char* name;
  std::function<std::vector<std::uint8_t>()> bytes;
  std::string expected;
};

// Takes the model by value, so the change edits a copy, and turns it into bytes after the change
// has run.
std::vector<std::uint8_t> with(HandModel s, const std::function<void(HandModel&)>& change) {
  change(s);
  return s.bytes();
}

// Decode reports the first rule it finds broken, so a row has to satisfy the checks that run
// before the one it aims at. This is why several rows set more fields than the one that is wrong.
TEST(CompactDecode, RefusalTable) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Errors from the metadata reader and the shrinkage check keep their own "model format error"
  // text behind this prefix, so those rows contain the phrase twice.
  const std::string p = "model format error: compact model: ";
  const std::vector<Refusal> cases = {
      {"eight bytes", [] { return std::vector<std::uint8_t>{'T', 'V', 'T', 'D', 1, 0, 0, 0}; }, p + "invalid header"},
      {"bad magic", [] { return std::vector<std::uint8_t>{'T', 'V', 'T', 'X', 1, 0, 0, 0, 0}; }, p + "invalid header"},
      {"nine bytes", [] { return std::vector<std::uint8_t>{'T', 'V', 'T', 'D', 1, 0, 0, 0, 0}; },
       p + "metadata: model format error: truncated data"},
      {"version 2",
       [] {
         // Byte 4 holds the version, right behind the four magic bytes. The rest is still a valid
         // stump, so the version alone causes the refusal.
         auto b = stump_model().bytes();
         b[4] = 2;
         return b;
       },
       p + "unsupported version 2"},
      {"metadata length past the input",
       [] { return std::vector<std::uint8_t>{'T', 'V', 'T', 'D', 1, 0xFF, 0xFF, 0xFF, 0xFF, 0}; },
       p + "truncated metadata"},
      {"unknown required section",
       [] { return with(stump_model(), [](HandModel& s) { s.extra_sections.push_back({"future.x", 1, {}}); }); },
       p + "metadata: model format error: the data needs section `future.x`, which this version cannot read"},
      {"known section twice",
       [] {
         // The stump's metadata already contains `n_targets`. The second copy is refused even
         // though its payload is well formed.
         return with(stump_model(),
                     [](HandModel& s) { s.extra_sections.push_back({"n_targets", 1, testing::u64_payload(1)}); });
       },
       p + "metadata: model format error: section `n_targets` appears twice"},
      {"num_parallel_tree 0", [] { return with(stump_model(), [](HandModel& s) { s.num_parallel_tree = 0; }); },
       p + "num_parallel_tree must be positive"},
      {"n_targets 0", [] { return with(stump_model(), [](HandModel& s) { s.n_targets = 0; }); },
       p + "n_targets must be positive"},
      {"no features", [] { return with(HandModel{}, [](HandModel& s) { s.n_features = 0; }); },
       p + "feature and output counts must be positive"},
      {"num_class 3 with one output",
       [] {
         return with(HandModel{}, [](HandModel& s) {
           s.objective = "multi:softprob";
           s.num_class = 3;
         });
       },
       p + "output count does not match num_class"},
      {"NaN base score", [] { return with(HandModel{}, [&](HandModel& s) { s.base_scores = {kNaN}; }); },
       p + "base scores must be finite"},
      {"tree count not a multiple",
       [] {
         // Two outputs and one parallel tree make 2 trees per iteration, and 3 is not a multiple
         // of 2. The second base score goes with the second output.
         return with(HandModel{}, [](HandModel& s) {
           s.objective = "multi:softprob";
           s.num_class = 2;
           s.n_outputs = 2;
           s.base_scores = {0.0f, 0.0f};
           s.n_trees = 3;
         });
       },
       p + "tree count is not a multiple of the trees per iteration"},
      {"tree count beyond the data", [] { return with(HandModel{}, [](HandModel& s) { s.n_trees = 1000; }); },
       p + "tree count 1000 exceeds the data"},
      {"infinite tree weight",
       [] { return with(leaf_model(), [&](HandModel& s) { s.tree_weights = std::vector<float>{kInf}; }); },
       p + "tree weights must be finite"},
      {"mode 3", [] { return with(HandModel{}, [](HandModel& s) { s.mode = 3; }); },
       p + "invalid default-direction mode"},
      {"U without D", [] { return with(stump_model(), [](HandModel& s) { s.max_dictionary = 0; }); },
       p + "inconsistent feature map counts"},
      {"U above n_features", [] { return with(stump_model(), [](HandModel& s) { s.used_features = 3; }); },
       p + "inconsistent feature map counts"},
      {"U of 4e9",
       [] {
         // n_features equals U and D is not zero, so the consistency checks behind the two rows
         // above pass. 4000000000 still fits a 32-bit field, which leaves the comparison with the
         // amount of data to refuse it.
         return with(HandModel{}, [](HandModel& s) {
           s.n_features = 4000000000u;
           s.used_features = 4000000000u;
           s.max_dictionary = 1;
         });
       },
       p + "used feature count 4000000000 exceeds the data"},
      {"width code 6",
       [] { return with(stump_model(), [](HandModel& s) { s.feature_map = {{1, 1}, {2, 2}, {6, 3}}; }); },
       p + "threshold width code exceeds 5"},
      {"dictionary above D",
       [] {
         // Sizes are stored minus one in just enough bits for D - 1. When D is not a power of two,
         // the field can express sizes above D, so the decoder has to compare the size with D
         // itself.
         return with(stump_model(), [](HandModel& s) {
           s.max_dictionary = 3;  // two size bits: a stored 3 means 4 entries
           s.feature_map = {{1, 1}, {2, 2}, {5, 3}, {3, 2}};
         });
       },
       p + "dictionary larger than its declared maximum"},
      {"category length width 0",
       [] { return with(stump_model(), [](HandModel& s) { s.feature_map = {{1, 1}, {3, 2}, {3, 3}, {0, 6}}; }); },
       p + "category set lengths need 1 to 32 bits"},
      {"feature index not below n_features",
       [] {
         // An index out of range gets the same message as entries in the wrong order. With
         // n_features 4 the field would also be 2 bits wide, but column 3 would then be valid.
         return with(stump_model(), [](HandModel& s) {
           s.n_features = 3;  // index width 2: column 3 fits the field
           s.feature_map = {{3, 2}, {2, 2}, {5, 3}};
         });
       },
       p + "feature map entries must ascend"},
      {"descending category set",
       [] {
         // The set is stored as its length, 2, and then the values 5 and 4. Equal neighbours are
         // accepted, as AcceptedEdges shows, so it is the descent that breaks the rule.
         return with(stump_model(), [](HandModel& s) {
           s.feature_map = {{1, 1}, {3, 2}, {3, 3}, {2, 6}};  // 8-bit categories, 2-bit lengths
           s.dictionaries = {{2, 2}, {5, 8}, {4, 8}};
         });
       },
       p + "category sets must be sorted"},
      {"8-bit float threshold",
       [] {
         // Type 2 is Float, and width code 3 means 1 << 3 = 8 bits. The feature map can express
         // this pair, but float thresholds have 16 or 32 bits.
         return with(stump_model(), [](HandModel& s) {
           s.feature_map = {{1, 1}, {2, 2}, {3, 3}};
           s.dictionaries = {{7, 8}};
         });
       },
       p + "invalid 8-bit float threshold"},
      {"binary16 infinity",
       [] {
         // 0x7C00 has all exponent bits set and a zero fraction, which is infinity in binary16.
         // One less, 0x7BFF, is the finite 65504 that ThresholdValueTypes accepts.
         return with(stump_model(), [](HandModel& s) {
           s.feature_map = {{1, 1}, {2, 2}, {4, 3}};
           s.dictionaries = {{0x7C00, 16}};
         });
       },
       p + "thresholds must be finite"},
      {"infinite leaf value", [] { return with(stump_model(), [&](HandModel& s) { s.leaves[1] = -kInf; }); },
       p + "leaf values must be finite"},
      {"heap depth 25",
       [] {
         // A 5-bit depth field can hold up to 31, so the limit of 24 has to be checked after
         // reading.
         return with(leaf_model(), [](HandModel& s) {
           s.heap_depth_bits = 5;
           s.trees = {{0, 1}, {25, 5}, {1, 1}};
         });
       },
       p + "heap tree deeper than 24"},
      {"depth field of 33 bits",
       [] {
         // The header stores this width in 6 bits, so values up to 63 can appear there, while one
         // read delivers at most 32 bits.
         return with(leaf_model(), [](HandModel& s) {
           s.heap_depth_bits = 33;
           s.trees = {{0, 1}, {0, 33}, {1, 1}};
         });
       },
       p + "field width 33 exceeds 32 bits"},
      {"preorder count overflow",
       [] {
         // The count is stored minus one: 0xFFFFFFFF would mean 2^32 nodes, one more than 32 bits
         // can hold.
         return with(leaf_model(), [](HandModel& s) {
           s.preorder_count_bits = 32;
           s.trees = {{1, 1}, {0xFFFFFFFF, 32}};
         });
       },
       p + "preorder node count overflow"},
      {"tree past the stream",
       [] {
         // One below the overflow row: the count becomes 0xFFFFFFFF, which is representable, so
         // the refusal has to come from comparing the tree's size with the bits left.
         return with(leaf_model(), [](HandModel& s) {
           s.preorder_count_bits = 32;
           s.trees = {{1, 1}, {0xFFFFFFFE, 32}};
         });
       },
       p + "truncated tree"},
      {"right offset 1", [] { return preorder_model(1).bytes(); }, p + "tree 0: child outside the tree"},
      {"right offset past the tree", [] { return preorder_model(3).bytes(); }, p + "tree 0: child outside the tree"},
      {"split in a one-node tree",
       [] {
         // The pairs are the layout, a stored count of 0 for one node, a leaf flag of 0 and the
         // offset. A split's left child would be node 1, which already lies outside a tree of one
         // node.
         return with(stump_model(), [](HandModel& s) {
           s.heap_depth_bits = 0;
           s.preorder_count_bits = 1;
           s.trees = {{1, 1}, {0, 1}, {0, 1}, {0, 1}};  // one node (N = 2): a split
         });
       },
       p + "tree 0: child outside the tree"},
      {"leaf reference",
       [] {
         // Three leaf values need 2 index bits, so index 3 fits the field although the last valid
         // index is 2. The root takes no bits, since there is one feature with one threshold and
         // the heap is complete.
         return with(stump_model(), [](HandModel& s) {
           s.leaves = {-1.0f, 2.0f, 4.0f};  // leaf index width 2
           s.trees = {{0, 1}, {1, 1}, {1, 1}, {0, 2}, {3, 2}};
         });
       },
       p + "tree 0: leaf reference out of range"},
      {"threshold reference",
       [] {
         // D = 2 gives the root a 1-bit threshold index, but the dictionary's stored size 0 means
         // one entry. Index 1 fits the field and points past that entry.
         return with(stump_model(), [](HandModel& s) {
           s.max_dictionary = 2;  // dictionary index width 1
           s.feature_map = {{1, 1}, {2, 2}, {5, 3}, {0, 1}};
           s.trees = {{0, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 1}, {1, 1}};
         });
       },
       p + "tree 0: threshold reference out of range"},
      {"feature reference",
       [] {
         // Three used features need 2 bits per reference, so the root can name slot 3 although the
         // slots end at 2. The features are 0, 1 and 2, each with a one-entry dictionary.
         return with(stump_model(), [](HandModel& s) {
           s.n_features = 3;
           s.used_features = 3;  // feature slot width 2
           s.feature_map = {{0, 2}, {2, 2}, {5, 3}, {1, 2}, {2, 2}, {5, 3}, {2, 2}, {2, 2}, {5, 3}};
           s.dictionaries = {{f32_bits(0.5f), 32}, {f32_bits(0.5f), 32}, {f32_bits(0.5f), 32}};
           s.trees = {{0, 1}, {1, 1}, {1, 1}, {3, 2}, {0, 1}, {1, 1}};
         });
       },
       p + "tree 0: feature reference out of range"},
      {"one spare zero byte", [] { return with(stump_model(), [](HandModel& s) { s.tail = {{0, 8}}; }); },
       p + "trailing data after the last tree"},
      {"a one bit after the trees", [] { return with(stump_model(), [](HandModel& s) { s.tail = {{1, 1}}; }); },
       p + "trailing data after the last tree"},
      {"shrinkage factor count",
       [] {
         // One tree, with one output and one parallel tree, is one iteration, so a record of two
         // factors cannot belong to it.
         return with(leaf_model(), [](HandModel& s) {
           s.shrinkage_factors = std::vector<double>{1.0, 0.5};
           s.shrinkage_base_score = std::vector<float>{0.5f};
         });
       },
       p + "model format error: the shrinkage record holds 2 coefficients for 1 iterations"},
      {"shrinkage 0.0 against -0.0",
       [] {
         // 0.0 and -0.0 compare equal as floats but differ in the sign bit. The row proves that
         // the record is compared by bit pattern; AcceptedEdges has the matching pair.
         return with(leaf_model(), [](HandModel& s) {
           s.shrinkage_factors = std::vector<double>{1.0};
           s.shrinkage_base_score = std::vector<float>{0.0f};
           s.base_scores = {-0.0f};
         });
       },
       p + "the tree weights and intercepts do not match the shrinkage record"},
  };
  // Comparing the full text also fails a row that is refused for the wrong reason. EXPECT instead
  // of ASSERT lets the remaining rows run, and the name tells which one failed.
  for (const Refusal& c : cases) {
    const auto r = CompactModel::decode(c.bytes());
    EXPECT_EQ(error_text(r), c.expected) << c.name;
  }
}

// Errors in the section table itself come back as "compact model: metadata: ...", but a failed
// lookup of one section is passed on without that prefix. Callers that match on the text see both
// forms.
TEST(CompactDecode, GetterErrorsPassThroughUnprefixed) {
  // A metadata block without num_parallel_tree: the getter's own words.
  native::SectionList list;
  list.push_back({"objective", native::kRequired, {'r', 'e', 'g', ':', 's', 'q', 'u', 'a', 'r', 'e', 'd', 'e', 'r', 'r', 'o', 'r'}});
  list.push_back({"num_class", native::kRequired, testing::u64_payload(0)});
  list.push_back({"n_targets", native::kRequired, testing::u64_payload(1)});
  std::vector<std::uint8_t> meta;
  native::write_section_table(std::move(list), meta);
  // The metadata length is a 4-byte little-endian field. Writing its low byte and three zeros
  // works as long as the block is shorter than 256 bytes. No bit stream follows, as the lookup
  // fails before one is needed.
  std::vector<std::uint8_t> out{'T', 'V', 'T', 'D', 1, static_cast<std::uint8_t>(meta.size()), 0, 0, 0};
  out.insert(out.end(), meta.begin(), meta.end());
  EXPECT_EQ(error_text(CompactModel::decode(out)), "model format error: missing section `num_parallel_tree`");
}

TEST(CompactDecode, AcceptedEdges) {
  // Up to seven zero bits after the last tree.
  {
    HandModel s = leaf_model();
    s.tail = {};
    auto m = CompactModel::decode(s.bytes());
    ASSERT_TRUE(m.has_value()) << error_text(m);
  }
  // Shrinkage with matching bits: intercept 0.0 against base score 0.0.
  {
    // No tree weights are set, and a single factor of 1.0 is accepted without them.
    HandModel s = leaf_model();
    s.shrinkage_factors = std::vector<double>{1.0};
    s.shrinkage_base_score = std::vector<float>{0.0f};
    s.base_scores = {0.0f};
    auto m = CompactModel::decode(s.bytes());
    ASSERT_TRUE(m.has_value()) << error_text(m);
    ASSERT_TRUE(m->metadata().shrinkage.has_value());
  }
  // An incomplete heap: the root is a leaf, the slots under it hold garbage.
  {
    HandModel s = stump_model();
    s.trees = {{0, 1}, {1, 1}, {0, 1},  // heap, depth 1, not complete
               {1, 1}, {0, 1},          // slot 0: leaf 0 (internal slot of 1 + max(0, 1) bits)
               {1, 1}, {1, 1}};         // leaf slots, unreached
    auto m = CompactModel::decode(s.bytes());
    ASSERT_TRUE(m.has_value()) << error_text(m);
  }
  // Category sets with repeated values; an empty set.
  {
    // The stored size 1 means two sets. The first has length 3 with the values 1, 3, 3, the second
    // has length 0, and the root's index 1 selects the empty one. Repeated values are kept as they
    // stand, and num_thresholds counts sets, not categories.
    HandModel s = stump_model();
    s.max_dictionary = 2;
    s.feature_map = {{1, 1}, {3, 2}, {3, 3}, {1, 1}, {2, 6}};  // 2 sets, 8-bit values, 2-bit lengths
    s.dictionaries = {{3, 2}, {1, 8}, {3, 8}, {3, 8}, {0, 2}};
    s.trees = {{0, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 1}, {1, 1}};
    auto m = CompactModel::decode(s.bytes());
    ASSERT_TRUE(m.has_value()) << error_text(m);
    const FeatureDictionary& d = m->dictionaries()[0];
    EXPECT_TRUE(d.categorical());
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(std::vector<std::uint32_t>(d.category_set(0).begin(), d.category_set(0).end()),
              (std::vector<std::uint32_t>{1, 3, 3}));
    EXPECT_TRUE(d.category_set(1).empty());
    EXPECT_EQ(m->num_thresholds(), 2u);
  }
}

// Decodes one raw threshold per row. A width code c means 1 << c bits, signed values are two's
// complement (0xFF38 is 65336 - 65536 = -200), and the type numbers are 0 Unsigned, 1 Signed and 2
// Float.
TEST(CompactDecode, ThresholdValueTypes) {
  struct Case {
    std::uint64_t type;
    std::uint64_t code;
    std::uint64_t raw;
    float expected;
  };
  const std::vector<Case> cases = {
      {0, 5, 16777217, 16777216.0f},       // Unsigned above 2^24: nearest f32 (ties to even)
      {0, 0, 1, 1.0f},                     // Unsigned 1 bit
      {1, 0, 1, -1.0f},                    // Signed width 1: -1
      {1, 4, 0xFF38, -200.0f},             // Signed 16 bits
      {1, 5, 0x80000000, -2147483648.0f},  // Signed 32 bits
      {2, 4, 0x3C00, 1.0f},                // binary16 1.0
      {2, 4, 0x0001, 0x1p-24f},            // binary16 smallest subnormal
      {2, 4, 0x83FF, -0x3FFp-24f},         // binary16 largest negative subnormal
      {2, 4, 0x7BFF, 65504.0f},            // binary16 largest finite
      {2, 5, f32_bits(-0.0f), -0.0f},
  };
  for (const Case& c : cases) {
    HandModel s = stump_model();
    s.feature_map = {{1, 1}, {c.type, 2}, {c.code, 3}};
    s.dictionaries = {{c.raw, 1u << c.code}};
    auto m = CompactModel::decode(s.bytes());
    ASSERT_TRUE(m.has_value()) << error_text(m) << " raw " << c.raw;
    const float got = m->dictionaries()[0].thresholds[0];
    // Compared as bit patterns, since EXPECT_EQ on floats would accept 0.0 where -0.0 is expected.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(c.expected)) << "raw " << c.raw;
  }
}

// The tree has 2^25 - 1 slots but adds nothing to the stream, so the amount of data puts no bound
// on it. The depth limit is what bounds such a tree, and 24 must still be accepted.
TEST(CompactDecode, CompleteHeapsOfZeroWidthSlotsCheckOneSlot) {
  // Depth 24, S = 0 and leaf-index width 0: no node bits at all, 2^24 slots.
  HandModel s = leaf_model();
  s.n_features = 1;
  s.used_features = 1;
  s.max_dictionary = 1;
  s.feature_map = {{0, 0}, {2, 2}, {5, 3}};
  s.dictionaries = {{f32_bits(1.0f), 32}};
  s.heap_depth_bits = 5;
  s.trees = {{0, 1}, {24, 5}, {1, 1}};
  auto m = CompactModel::decode(s.bytes());
  ASSERT_TRUE(m.has_value()) << error_text(m);
  EXPECT_EQ(m->trees()[0].depth, 24u);
}

TEST(CompactBitReader, ReadsAndRefuses) {
  testing::TestBitWriter w;
  w.put(5, 3);
  w.put(0xABCDEF12, 32);
  w.put(1, 1);
  std::vector<std::uint8_t> buffer = w.bytes();
  // The limit is taken before the padding is added, so the padding bytes do not count as data. The
  // writer put 3 + 32 + 1 = 36 bits, which fill 5 bytes, so the limit is 40.
  const std::uint64_t limit = 8 * buffer.size();
  buffer.resize(buffer.size() + kPadding, 0);
  BitReader r(buffer, 0, limit);
  EXPECT_EQ(*r.read_bits(3), 5u);
  EXPECT_EQ(*r.read_bits(0), 0u);
  EXPECT_EQ(*r.read_bits(32), 0xABCDEF12u);
  EXPECT_EQ(*r.read_bit(), true);
  EXPECT_EQ(error_text(r.read_bits(33)), "model format error: compact model: field width 33 exceeds 32 bits");
  // 36 of the 40 bits are consumed. The 4 left over are the zero bits that fill the last byte, too
  // few for a read of 5.
  EXPECT_EQ(error_text(r.read_bits(5)), "model format error: compact model: truncated bit stream");
  EXPECT_TRUE(r.check_count(r.remaining(), 1, "x").has_value());
  // A product past 64 bits is refused, not wrapped.
  const Status wrapped = r.check_count(std::uint64_t{1} << 63, 4, "tree");
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().to_string(),
            "model format error: compact model: tree count 9223372036854775808 exceeds the data");
}

}  // namespace
}  // namespace tarnvelde::model::compact
