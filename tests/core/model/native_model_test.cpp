/*
 * Tests for the native model format, in which a model becomes a list of named sections packed into
 * one checksummed container. Most tests turn a fixture into sections, edit them, pack the list
 * again and read it back, then compare either the model or the exact error text. Because packing
 * comes after the edit, the checksum matches the edited bytes and the reader gets as far as the
 * rule under test. Two ways in are used: from_sections parses only, while decode_native_model also
 * validates the parsed model. Damage to the container itself is done on the packed bytes instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/format.hpp"
#include "model/native/container.hpp"
#include "model/native/model_sections.hpp"
#include "model/native/objective_sections.hpp"
#include "model/native/zstd_frames.hpp"
#include "support/native_models.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::model::native::native_model_test {
namespace {

using testing::error_text;
using Buffer = std::vector<std::uint8_t>;

// Adds the prefix that the error text carries, so the case tables below can hold just the part
// that differs.
std::string format_error(std::string_view m) { return "model format error: " + std::string(m); }

// Reports a failed conversion with EXPECT_TRUE, because ASSERT_TRUE returns without a value and so
// cannot be used in a function that returns a list.
SectionList sections_of(const BoostedModel& m) {
  auto s = to_sections(m);
  EXPECT_TRUE(s) << error_text(s);
  return std::move(*s);
}

// Takes the list by value, so callers either move in a list they have edited or hand over a
// temporary. Nothing here checks the sections, which is what lets the tests pack broken ones.
Buffer pack(SectionList list) {
  Buffer out;
  write_container(kNativeModelMagic, kNativeModelVersion, std::move(list), out);
  return out;
}

// The raw container of a model: equal bytes mean equal models, bit for bit.
Buffer encoded(const BoostedModel& m) { return pack(sections_of(m)); }

// Returns the first match, or nullptr when the section is absent. The pointer goes into the list's
// own storage, so don't keep it across a call that adds or removes sections.
Section* find(SectionList& list, std::string_view name) {
  for (Section& s : list) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Does nothing when the name is absent, so a whole catalogue of names can be removed without first
// asking which ones the model wrote.
void remove(SectionList& list, std::string_view name) {
  std::erase_if(list, [&](const Section& s) { return s.name == name; });
}

// Builds a payload from a braced list. T must be spelled out at the call because it sets the width
// of each entry: le<std::uint32_t>({0, 2}) gives 8 bytes, the same values as std::uint64_t give
// 16, and a bare {0, 2} would deduce int.
template <class T>
Buffer le(std::initializer_list<T> values) {
  return detail::payload_of(std::span<const T>(values.begin(), values.size()));
}

// Sets (or appends) a section's payload.
void put(SectionList& list, std::string_view name, Buffer payload, std::uint8_t tag = kRequired) {
  // An existing section keeps its place and its tag; the tag argument counts only when the section
  // is appended. Replacing "model.writer" therefore leaves it optional although the default here
  // is kRequired.
  if (Section* s = find(list, name)) {
    s->payload = std::move(payload);
  } else {
    // Appended sections land at the end, outside the catalogue order. The reader's messages don't
    // depend on that, since it still finds and judges them there.
    list.push_back({name, tag, std::move(payload)});
  }
}

// Every field of a node, floats as their bit patterns.
std::vector<std::uint64_t> node_bits(const tree::Node& n) {
  // Comparing patterns is stricter than comparing floats: 0.0f and -0.0f differ, and a NaN equals
  // itself when its bits match. The child indices below go through uint32 so that -1 becomes
  // 0xFFFFFFFF rather than a narrowing error in the braces.
  auto bits = [](float f) { return std::uint64_t{std::bit_cast<std::uint32_t>(f)}; };
  return {n.split_feature, bits(n.split_cond), n.default_left, static_cast<std::uint32_t>(n.left),
          static_cast<std::uint32_t>(n.right), bits(n.leaf_value), bits(n.sum_hess), bits(n.split_gain),
          n.is_categorical, n.cat_begin, n.cat_end};
}

// Uses from_sections and not decode_native_model, so the text comes from reading the sections and
// not from the later validation of a whole model.
std::string read_error(SectionList list) { return error_text(BoostedModel::from_sections(pack(std::move(list)))); }

TEST(NativeModel, FixturesRoundTripBitForBitAndValidate) {
  for (const auto& [name, model] : testing::native_fixture_models()) {
    // Checks the fixture first, so that a failure after the round trip can be blamed on the format
    // and not on the input.
    ASSERT_TRUE(model.validate()) << name << ": " << model.validate().error().to_string();
    const Buffer bytes = encoded(model);
    auto back = BoostedModel::from_sections(bytes);
    ASSERT_TRUE(back) << name << ": " << error_text(back);
    EXPECT_TRUE(back->validate()) << name;
    EXPECT_EQ(encoded(*back), bytes) << name;
    // Equal bytes alone would not reveal a field that the writer leaves out, since both encodings
    // would lack it. The comparisons from here on set the model that was read against the
    // original, field by field.
    EXPECT_EQ(back->objective(), model.objective()) << name;
    EXPECT_EQ(back->max_delta_step(), model.max_delta_step()) << name;
    EXPECT_EQ(back->linear, model.linear) << name;
    EXPECT_EQ(back->shrinkage, model.shrinkage) << name;
    EXPECT_EQ(back->boulevard, model.boulevard) << name;
    EXPECT_EQ(back->ebm, model.ebm) << name;
    EXPECT_EQ(back->best_iteration, model.best_iteration) << name;
    EXPECT_EQ(back->tree_weights, model.tree_weights) << name;
    ASSERT_EQ(back->trees().size(), model.trees().size()) << name;
    for (std::size_t t = 0; t < model.trees().size(); ++t) {
      const tree::RegTree& a = model.trees()[t];
      const tree::RegTree& b = back->trees()[t];
      // Must stop the test on a mismatch, because the loop below indexes both node lists with a's
      // size.
      ASSERT_EQ(a.nodes.size(), b.nodes.size());
      for (std::size_t i = 0; i < a.nodes.size(); ++i) EXPECT_EQ(node_bits(a.nodes[i]), node_bits(b.nodes[i])) << name;
      EXPECT_EQ(a.categories, b.categories);
      EXPECT_EQ(a.size_leaf_vector, b.size_leaf_vector);
      EXPECT_EQ(a.leaf_vectors, b.leaf_vectors);
      EXPECT_EQ(a.linear.has_value(), b.linear.has_value());
      if (a.linear) {
        EXPECT_EQ(a.linear->offsets, b.linear->offsets);
        EXPECT_EQ(a.linear->intercepts, b.linear->intercepts);
        EXPECT_EQ(a.linear->features, b.linear->features);
        EXPECT_EQ(a.linear->coeffs, b.linear->coeffs);
      }
    }

    // The dispatch entries: a zstd frame that decodes and validates.
    auto saved = encode_native_model(model);
    ASSERT_TRUE(saved) << error_text(saved);
    EXPECT_TRUE(is_zstd_frame(*saved)) << name;
    auto loaded = decode_native_model(*saved);
    ASSERT_TRUE(loaded) << name << ": " << error_text(loaded);
    // Compares the unpacked sections and not the compressed frames, so the check does not depend
    // on how zstd chose to compress.
    EXPECT_EQ(encoded(*loaded), bytes) << name;
  }
}

TEST(NativeModel, SectionsFollowTheCatalogueWithTheirTags) {
  for (const auto& [name, model] : testing::native_fixture_models()) {
    const SectionList list = sections_of(model);
    // Position in the catalogue, which only moves forward. Names the model did not write are
    // stepped over; a section that comes after its place runs the position to the end and trips
    // the assertion below.
    std::size_t at = 0;
    for (const Section& s : list) {
      while (at < kNativeSectionNames.size() && kNativeSectionNames[at] != s.name) ++at;
      ASSERT_LT(at, kNativeSectionNames.size()) << name << ": " << s.name << " out of order";
      // The tag decides what a reader does with a name it doesn't know: it skips an optional
      // section and refuses a required one. A new section outside these three groups is expected
      // to be required.
      const bool optional = s.name == "model.writer" || s.name.starts_with("boulevard.") || s.name.starts_with("ebm.");
      EXPECT_EQ(s.tag, optional ? kOptional : kRequired) << s.name;
    }
    const std::size_t objective_sections = std::count_if(
        list.begin(), list.end(), [](const Section& s) { return s.name.starts_with("objective."); });
    // The dist:gamma fixture writes one objective section more than the others. Adding an
    // objective parameter changes both counts.
    EXPECT_EQ(objective_sections, name == "dist:gamma" ? 12u : 11u) << name;
  }
  const SectionList gamma = sections_of(testing::gamma_model());
  EXPECT_EQ(gamma.back().name, "leaf_linear.coeffs");
  // Searched by hand because find() takes a list it may modify and this one is const.
  const Section* family = nullptr;
  for (const Section& s : gamma) {
    if (s.name == "objective.distribution") family = &s;
  }
  ASSERT_NE(family, nullptr);
  EXPECT_EQ(std::string(family->payload.begin(), family->payload.end()), "dist:gamma");

  SectionList plain = sections_of(testing::scalar_model(1));
  // The expected text is spelled out, so it has to change together with the string the writer
  // stores.
  EXPECT_EQ(std::string(find(plain, "model.writer")->payload.begin(), find(plain, "model.writer")->payload.end()),
            "tarnvelde 0.2.4");
  // An unset value is written in two ways. best_iteration and the gblinear sections are left out,
  // while tree_weights stays as an empty section, because the reader refuses a model that lacks
  // it.
  EXPECT_EQ(find(plain, "model.best_iteration"), nullptr);
  EXPECT_TRUE(find(plain, "model.tree_weights")->payload.empty());
  EXPECT_EQ(find(plain, "gblinear.weights"), nullptr);
}

TEST(NativeModel, GblinearWritesEmptyTreeColumns) {
  SectionList list = sections_of(testing::linear_model());
  // The start is a position in kNativeSectionNames, and each section from there to the end must be
  // present but empty. Adding or removing a name before that position moves the boundary, and this
  // number must follow.
  for (std::size_t i = 38; i < kNativeSectionNames.size(); ++i) {
    const Section* s = find(list, kNativeSectionNames[i]);
    ASSERT_NE(s, nullptr) << kNativeSectionNames[i];
    EXPECT_TRUE(s->payload.empty()) << kNativeSectionNames[i];
  }
  EXPECT_EQ(find(list, "gblinear.bias")->payload, le<float>({0.125f}));
}

TEST(NativeModel, FlagBytesAndCategoryColumns) {
  BoostedModel m = testing::scalar_model(0);
  tree::RegTree t = tree::RegTree::single_leaf(2.0f);
  // Turns the single leaf into a categorical split with categories 2 and 5, giving the second tree
  // three nodes: the root and its two children.
  t.expand_node(0, tree::SplitRule::categorical(1, {2, 5}, true), 1.0f, 1.0f, -1.0f, 1.0f);
  // New nodes start with default_left set, as the 1 bytes expected below show. Clearing it here
  // makes the last flag byte 0, so both states of that bit are covered.
  t.nodes[2].default_left = false;
  m.set_trees({testing::stump(1.0f), std::move(t)});
  SectionList list = sections_of(m);
  // Bit 0 is default_left and bit 1 is is_categorical. The first tree gives 1, 1, 1; the second
  // gives 3 for its categorical root (1 + 2), 1 for its left child and 0 for the node cleared
  // above.
  EXPECT_EQ(find(list, "node.flags")->payload, (Buffer{1, 1, 1, 3, 1, 0}));
  // The counts cut the joined categories column into trees: the first tree takes none and the
  // second takes both.
  EXPECT_EQ(find(list, "tree.category_count")->payload, le<std::uint32_t>({0, 2}));
  EXPECT_EQ(find(list, "tree.categories")->payload, le<std::uint32_t>({2, 5}));
  // Child indices count from the start of their own tree, so the second root also stores 1 and not
  // 4. A leaf stores -1.
  EXPECT_EQ(find(list, "node.left")->payload, le<std::int32_t>({1, -1, -1, 1, -1, -1}));
}

TEST(NativeModel, SizeLimits) {
  // The last value that fits in 32 bits, 2^32 - 1, and the first that does not. Each argument is
  // tried alone at the upper value to show that all three are checked, and no model of that size
  // has to be built.
  const std::uint64_t below = 4294967295u, at = 4294967296u;
  EXPECT_TRUE(check_native_size(below, below, below));
  const std::string too_large = format_error("model is too large for the native format");
  EXPECT_EQ(check_native_size(at, 0, 0).error().to_string(), too_large);
  EXPECT_EQ(check_native_size(0, at, 0).error().to_string(), too_large);
  EXPECT_EQ(check_native_size(0, 0, at).error().to_string(), too_large);
}

TEST(NativeModel, AbsentObjectiveParametersTakeTheNamesDefaults) {
  SectionList poisson = sections_of(testing::poisson_model());
  // With the section gone the reader falls back on the default that belongs to the objective's
  // name, which is 0.7 for this one and 0.0 for the scalar model further down.
  remove(poisson, "objective.max_delta_step");
  auto p = BoostedModel::from_sections(pack(std::move(poisson)));
  ASSERT_TRUE(p) << error_text(p);
  EXPECT_EQ(p->max_delta_step(), 0.7);
  EXPECT_TRUE(p->validate());

  BoostedModel other = testing::scalar_model(1);
  // Stores 0.5 so that it differs from the default. Reading back 0.0 then proves that the value
  // came from the default and not from the model. The objective's name survives the removal
  // because it sits in model.objective.
  other.set_objective(other.objective(), 0.5);
  SectionList list = sections_of(other);
  for (std::string_view n : kObjectiveSectionNames) remove(list, n);
  auto o = BoostedModel::from_sections(pack(std::move(list)));
  ASSERT_TRUE(o) << error_text(o);
  EXPECT_EQ(o->max_delta_step(), 0.0);
  EXPECT_EQ(o->objective(), other.objective());

  // The family of a dist:* name is its default too.
  SectionList gamma = sections_of(testing::gamma_model());
  remove(gamma, "objective.distribution");
  EXPECT_TRUE(BoostedModel::from_sections(pack(std::move(gamma))));
}

TEST(NativeModel, ObjectiveParameterRefusals) {
  const BoostedModel base = testing::gamma_model();
  // One refusal: `what` labels a failure, `edit` breaks a fresh section list, and `want` is the
  // message without its common prefix. `edit` is a std::function because some of the lambdas
  // capture locals.
  struct Case {
    const char* what;
    std::function<void(SectionList&)> edit;
    std::string want;
  };
  const std::string too_long(80, 'x');
  // Words must match exactly, so a capital, a trailing blank or a bare prefix is refused. Single
  // numbers take 8 bytes, which is why 7 and 9 fail; a list takes whole multiples of 8, and 12
  // bytes make one and a half values. In the last case the family is a known one, but it disagrees
  // with the objective's name.
  const Case cases[] = {
      {"capitalised", [](SectionList& l) { put(l, "objective.dist_gradient", {'F', 'i', 's', 'h', 'e', 'r'}); },
       "unknown `objective.dist_gradient` value `Fisher`"},
      {"trailing blank", [](SectionList& l) { put(l, "objective.dist_gradient", {'f', 'i', 's', 'h', 'e', 'r', ' '}); },
       "unknown `objective.dist_gradient` value `fisher `"},
      {"aft word", [](SectionList& l) { put(l, "objective.aft_loss_distribution", {'n', 'o'}); },
       "unknown `objective.aft_loss_distribution` value `no`"},
      {"direction not UTF-8", [](SectionList& l) { put(l, "objective.dist_split_direction", {0xFF}); },
       "section `objective.dist_split_direction` is not UTF-8"},
      {"unknown family", [](SectionList& l) { put(l, "objective.distribution", {'d', 'i', 's', 't', ':'}); },
       "unknown `objective.distribution` value `dist:`"},
      {"long value cut to 64 bytes",
       [&](SectionList& l) { put(l, "objective.dist_gradient", Buffer(too_long.begin(), too_long.end())); },
       "unknown `objective.dist_gradient` value `" + std::string(64, 'x') + "`"},
      {"seven-byte number", [](SectionList& l) { put(l, "objective.huber_slope", Buffer(7, 0)); },
       "section `objective.huber_slope` is not one value"},
      {"first failing section wins",
       [](SectionList& l) {
         // Both payloads are bad on purpose. The error must name scale_pos_weight, which pins the
         // order in which the reader checks them.
         put(l, "objective.scale_pos_weight", Buffer(9, 0));
         put(l, "objective.dist_gradient", {'x'});
       },
       "section `objective.scale_pos_weight` is not one value"},
      {"list of half values", [](SectionList& l) { put(l, "objective.quantile_alpha", Buffer(12, 0)); },
       "section `objective.quantile_alpha` is not a whole number of values"},
      {"family of another name", [](SectionList& l) { put(l, "objective.distribution", Buffer{'d', 'i', 's', 't', ':', 'n', 'o', 'r', 'm', 'a', 'l'}); },
       "objective parameters name distribution 0 for objective `dist:gamma`"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, so that one edit cannot leak into the next.
    SectionList list = sections_of(base);
    c.edit(list);
    EXPECT_EQ(read_error(std::move(list)), format_error(c.want)) << c.what;
  }
  // A cut never splits a character.
  std::string accented(63, 'x');
  // The accented letter takes bytes 64 and 65, so a plain cut at 64 would keep half of it. The cut
  // falls back to 63 bytes. The escape \xA9 ends where it should because the next letter, t, is
  // not a hex digit.
  accented += "\xC3\xA9tail";
  EXPECT_EQ(unknown_section_value_error("s", accented).to_string(),
            format_error("unknown `s` value `" + std::string(63, 'x') + "`"));
}

// Covers bad values, column lengths that disagree with the counts, missing partners and unknown or
// repeated names. The repeated name is added with push_back, since put() would replace the first
// one instead of adding a second.
TEST(NativeModel, ReaderRefusals) {
  const BoostedModel scalar = testing::scalar_model(2);
  const BoostedModel linear_trees = testing::linear_leaf_model();
  // As in the objective test, plus the model to start from. It is held by pointer, so the models
  // above must outlive the table.
  struct Case {
    const char* what;
    const BoostedModel* model;
    std::function<void(SectionList&)> edit;
    std::string want;
  };
  // Only bits 0 and 1 of a flag byte are defined, and the message shows just the others: 0x07
  // leaves 0x04 and 0xFF leaves 0xfc. For the objective's name, the bytes C0 80 are an overlong
  // form of a zero character, which UTF-8 forbids.
  const Case cases[] = {
      {"flags 0x07", &scalar, [](SectionList& l) { find(l, "node.flags")->payload[2] = 0x07; },
       "`node.flags` holds undefined bits 0x04"},
      {"flags 0xFF", &scalar, [](SectionList& l) { find(l, "node.flags")->payload[4] = 0xFF; },
       "`node.flags` holds undefined bits 0xfc"},
      {"has_linear 2", &scalar, [](SectionList& l) { find(l, "tree.has_linear")->payload[1] = 2; },
       "`tree.has_linear` holds 2, not 0 or 1"},
      {"flags before has_linear", &scalar,
       [](SectionList& l) {
         // Both columns are broken, and the flags must be reported although has_linear is edited
         // first. What counts is the reader's order, not that of the edits.
         find(l, "tree.has_linear")->payload[0] = 2;
         find(l, "node.flags")->payload[0] = 0x10;
       },
       "`node.flags` holds undefined bits 0x10"},
      {"node counts 3 and 1 with 3 entries", &scalar,
       [](SectionList& l) { put(l, "tree.node_count", le<std::uint32_t>({3, 1})); },
       "section `node.split_feature` has the wrong length"},
      {"short node.flags", &scalar, [](SectionList& l) { find(l, "node.flags")->payload.pop_back(); },
       "section `node.flags` has the wrong length"},
      {"node_count of half a value", &scalar, [](SectionList& l) { find(l, "tree.node_count")->payload.push_back(0); },
       "section `tree.node_count` is not a whole number of values"},
      {"per-tree column short", &scalar, [](SectionList& l) { put(l, "tree.size_leaf_vector", le<std::uint32_t>({0})); },
       "section `tree.size_leaf_vector` has the wrong length"},
      {"a category too many", &scalar, [](SectionList& l) { put(l, "tree.categories", le<std::uint32_t>({4})); },
       "section `tree.categories` has the wrong length"},
      {"categories short", &scalar,
       [](SectionList& l) { put(l, "tree.category_count", le<std::uint32_t>({0, 1})); },
       "section `tree.categories` has the wrong length"},
      {"categories before leaf vectors in the leftover check", &scalar,
       [](SectionList& l) {
         // Three columns each hold one value more than the trees use. The categories column has to
         // be the one reported.
         put(l, "tree.categories", le<std::uint32_t>({4}));
         put(l, "tree.leaf_vectors", le<float>({1.0f}));
         put(l, "leaf_linear.coeffs", le<double>({1.0}));
       },
       "section `tree.categories` has the wrong length"},
      {"stray coefficient", &scalar, [](SectionList& l) { put(l, "leaf_linear.coeffs", le<double>({1.0})); },
       "section `leaf_linear.coeffs` has the wrong length"},
      {"leaf vectors missing", &scalar, [](SectionList& l) { put(l, "tree.size_leaf_vector", le<std::uint32_t>({2, 0})); },
       "section `tree.leaf_vectors` has the wrong length"},
      {"offsets short", &linear_trees, [](SectionList& l) { find(l, "leaf_linear.offsets")->payload.resize(4); },
       "section `leaf_linear.offsets` has the wrong length"},
      {"a feature too few", &linear_trees,
       [](SectionList& l) { find(l, "leaf_linear.features")->payload.resize(find(l, "leaf_linear.features")->payload.size() - 4); },
       "section `leaf_linear.features` has the wrong length"},
      {"intercepts of 12 bytes", &linear_trees, [](SectionList& l) { find(l, "leaf_linear.intercepts")->payload.resize(12); },
       "section `leaf_linear.intercepts` is not a whole number of values"},
      {"bias without weights", &scalar, [](SectionList& l) { put(l, "gblinear.bias", le<float>({0.0f})); },
       "missing section `gblinear.weights`"},
      {"weights without bias", &scalar, [](SectionList& l) { put(l, "gblinear.weights", le<float>({0.0f})); },
       "missing section `gblinear.bias`"},
      {"shrinkage base_score alone", &scalar,
       [](SectionList& l) { put(l, "shrinkage.base_score", le<float>({0.0f})); },
       "missing section `shrinkage.factors`"},
      {"objective not UTF-8", &scalar, [](SectionList& l) { put(l, "model.objective", {0xC0, 0x80}); },
       "section `model.objective` is not UTF-8"},
      {"num_class of 4 bytes", &scalar, [](SectionList& l) { put(l, "model.num_class", Buffer(4, 0)); },
       "section `model.num_class` is not one value"},
      {"no n_features", &scalar, [](SectionList& l) { remove(l, "model.n_features"); },
       "missing section `model.n_features`"},
      {"no tree weights", &scalar, [](SectionList& l) { remove(l, "model.tree_weights"); },
       "missing section `model.tree_weights`"},
      {"best_iteration of 7 bytes", &scalar, [](SectionList& l) { put(l, "model.best_iteration", Buffer(7, 0)); },
       "section `model.best_iteration` is not one value"},
      {"unknown required section", &scalar, [](SectionList& l) { put(l, "model.future", {}, kRequired); },
       "the data needs section `model.future`, which this version cannot read"},
      {"known name twice", &scalar,
       [](SectionList& l) { l.push_back({"model.n_features", kRequired, le<std::uint64_t>({2})}); },
       "section `model.n_features` appears twice"},
  };
  for (const Case& c : cases) {
    SectionList list = sections_of(*c.model);
    c.edit(list);
    EXPECT_EQ(read_error(std::move(list)), format_error(c.want)) << c.what;
  }
}

TEST(NativeModel, NodeCountTotalOverflowIsRefused) {
  // The reader sums per-tree counts with this total; wider values show the
  // overflow that 2^32 node counts of 2^32 - 1 would reach.
  const std::uint64_t big[] = {std::uint64_t{1} << 63, std::uint64_t{1} << 63};
  EXPECT_EQ(error_text(checked_total(std::span<const std::uint64_t>(big))), format_error("section lengths overflow"));
  // The sum has to run in 64 bits: the true total is 8589934593, while 32-bit arithmetic would
  // wrap it to 1.
  const std::uint32_t counts[] = {0xFFFFFFFF, 0xFFFFFFFF, 3};
  EXPECT_EQ(*checked_total(std::span<const std::uint32_t>(counts)), 2 * std::uint64_t{0xFFFFFFFF} + 3);
}

TEST(NativeModel, LinearLeafColumnsAreCutPerTree) {
  BoostedModel m = testing::scalar_model(1);
  tree::LinearLeaves leaves;
  // Entry i owns the features and coefficients from offsets[i] up to offsets[i + 1], so there is
  // one offset more than there are intercepts. Here entry 1 owns both and entries 0 and 2 own
  // none, which covers empty ranges on either side of a filled one.
  leaves.offsets = {0, 0, 2, 2};
  leaves.intercepts = {0.0, 0.5, -0.25};
  leaves.features = {1, 0};
  leaves.coeffs = {0.125, -2.0};
  m.trees_mut()[0].linear = leaves;
  ASSERT_TRUE(m.validate()) << m.validate().error().to_string();
  SectionList list = sections_of(m);
  // Offsets and features take 4 bytes a value, intercepts and coefficients 8: 4 x 4, 3 x 8, 2 x 4
  // and 2 x 8 bytes.
  EXPECT_EQ(find(list, "leaf_linear.offsets")->payload.size(), 16u);
  EXPECT_EQ(find(list, "leaf_linear.intercepts")->payload.size(), 24u);
  EXPECT_EQ(find(list, "leaf_linear.features")->payload.size(), 8u);
  EXPECT_EQ(find(list, "leaf_linear.coeffs")->payload.size(), 16u);
  auto back = BoostedModel::from_sections(pack(std::move(list)));
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(back->trees()[0].linear->offsets, leaves.offsets);
  EXPECT_EQ(back->trees()[0].linear->coeffs, leaves.coeffs);
}

// Each group hangs on one section: boulevard.dropout for the first and ebm.term_sizes for the
// second. Without it any other member tried here is refused, and with it the members removed here
// are reported as missing.
TEST(NativeModel, BoulevardAndEbmDependencies) {
  const BoostedModel plain = testing::scalar_model(2);
  const BoostedModel boulevard = testing::boulevard_model();
  const BoostedModel ebm_m = testing::ebm_model();
  struct Case {
    const char* what;
    const BoostedModel* model;
    std::function<void(SectionList&)> edit;
    std::string want;
  };
  // Stands in for any 8-byte value. It serves for learning_rate too, because these cases fail on
  // the missing dropout section before the number matters.
  const Buffer one_u64 = le<std::uint64_t>({1});
  // The ebm fixture holds 4 term features. Sizes 1, 1 and 3 ask for 5. The sizes 0xFFFFFFFF,
  // 0xFFFFFFFF and 6 add up to 8589934596, which is 4 in 32 bits, so a narrow sum would match the
  // column by accident; only a 64-bit sum refuses it.
  const Case cases[] = {
      {"seed alone", &plain, [&](SectionList& l) { put(l, "boulevard.seed", one_u64, kOptional); },
       "`boulevard.seed` without `boulevard.dropout`"},
      {"seed and learning_rate", &plain,
       [&](SectionList& l) {
         // Both sections lack dropout, and the message must name learning_rate although seed is
         // put in first.
         put(l, "boulevard.seed", one_u64, kOptional);
         put(l, "boulevard.learning_rate", one_u64, kOptional);
       },
       "`boulevard.learning_rate` without `boulevard.dropout`"},
      {"intercept_from_labels 2, before dropout's length", &boulevard,
       [](SectionList& l) {
         // Two faults again: the bad flag value has to be reported before the bad length of
         // dropout.
         put(l, "boulevard.intercept_from_labels", le<std::uint64_t>({2}));
         put(l, "boulevard.dropout", Buffer(3, 0));
       },
       "`boulevard.intercept_from_labels` must be 0 or 1, got 2"},
      {"dropout of 3 bytes", &boulevard, [](SectionList& l) { put(l, "boulevard.dropout", Buffer(3, 0)); },
       "section `boulevard.dropout` is not one value"},
      {"no seed", &boulevard, [](SectionList& l) { remove(l, "boulevard.seed"); }, "missing section `boulevard.seed`"},
      {"intercept_from_labels missing", &boulevard, [](SectionList& l) { remove(l, "boulevard.intercept_from_labels"); },
       "missing section `boulevard.intercept_from_labels`"},
      {"tree_terms alone", &plain, [](SectionList& l) { put(l, "ebm.tree_terms", {}, kOptional); },
       "`ebm.tree_terms` without `ebm.term_sizes`"},
      {"features before tree_terms", &plain,
       [](SectionList& l) {
         // Of the two stray sections, term_features must be the one named.
         put(l, "ebm.tree_terms", {}, kOptional);
         put(l, "ebm.term_features", {}, kOptional);
       },
       "`ebm.term_features` without `ebm.term_sizes`"},
      {"ebm.boulevard of 2", &ebm_m, [](SectionList& l) { put(l, "ebm.boulevard", le<double>({1.0, 1.0})); },
       "section `ebm.boulevard` has the wrong length"},
      {"ebm.boulevard of 4", &ebm_m, [](SectionList& l) { put(l, "ebm.boulevard", le<double>({1.0, 1.0, 1.0, 1.0})); },
       "section `ebm.boulevard` has the wrong length"},
      {"term sizes past the features", &ebm_m, [](SectionList& l) { put(l, "ebm.term_sizes", le<std::uint32_t>({1, 1, 3})); },
       "section `ebm.term_features` has the wrong length"},
      {"term sizes overflowing u32 sums", &ebm_m,
       [](SectionList& l) { put(l, "ebm.term_sizes", le<std::uint32_t>({0xFFFFFFFF, 0xFFFFFFFF, 6})); },
       "section `ebm.term_features` has the wrong length"},
      {"no term means", &ebm_m, [](SectionList& l) { remove(l, "ebm.term_means"); }, "missing section `ebm.term_means`"},
  };
  for (const Case& c : cases) {
    SectionList list = sections_of(*c.model);
    c.edit(list);
    EXPECT_EQ(read_error(std::move(list)), format_error(c.want)) << c.what;
  }

  // A stored truncation of 0.0 or -0.0 means none; another value is kept.
  for (double stored : {0.0, -0.0, 2.5}) {
    SectionList list = sections_of(boulevard);
    put(list, "boulevard.truncation", le<double>({stored}));
    auto back = BoostedModel::from_sections(pack(std::move(list)));
    ASSERT_TRUE(back) << error_text(back);
    EXPECT_EQ(back->boulevard->truncation.has_value(), stored == 2.5);
  }
  // An EBM without Boulevard settings, and an empty term.
  SectionList list = sections_of(ebm_m);
  remove(list, "ebm.boulevard");
  // The sizes still add up to 4, so the feature column stays valid. It holds 0, 1, 0, 2 and is cut
  // into {0}, {}, {1} and {0, 2}; the size of 0 must give an empty term and not be dropped.
  put(list, "ebm.term_sizes", le<std::uint32_t>({1, 0, 1, 2}));
  auto back = BoostedModel::from_sections(pack(std::move(list)));
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_FALSE(back->ebm->boulevard);
  EXPECT_EQ(back->ebm->terms, (std::vector<std::vector<std::uint32_t>>{{0}, {}, {1}, {0, 2}}));
}

TEST(NativeModel, ContainerLevelInputs) {
  const Buffer good = encoded(testing::scalar_model(2));
  // The 0.1.x format, bare or framed, gets its own refusal.
  const std::string old = format_error(kOldNativeRefusal);
  Buffer dxw = {'D', 'X', 'W', 0, 1, 2, 3};
  EXPECT_EQ(error_text(BoostedModel::from_sections(dxw)), old);
  // from_sections unpacks a zstd frame by itself, so the old header has to be recognised after
  // unpacking as well.
  auto framed = zstd_compress(dxw);
  ASSERT_TRUE(framed);
  EXPECT_EQ(error_text(BoostedModel::from_sections(*framed)), old);
  // Three bytes are too short to be recognised as the old format, so the general header error is
  // expected.
  EXPECT_EQ(error_text(BoostedModel::from_sections(Buffer{'D', 'X', 'W'})), format_error("invalid native model header"));
  EXPECT_EQ(error_text(BoostedModel::from_sections(Buffer(good.begin(), good.begin() + 12))),
            format_error("truncated native model"));
  Buffer v2 = good;
  // Byte 4 belongs to the version. The checksum is left stale, yet the version error is the one
  // expected, so the version must be checked before the checksum.
  v2[4] = 2;
  EXPECT_EQ(error_text(BoostedModel::from_sections(v2)), format_error("unsupported native model version 2"));
  Buffer flipped = good;
  // Flips a single bit in the middle and leaves the stored checksum as it was.
  flipped[good.size() / 2] ^= 1;
  EXPECT_EQ(error_text(BoostedModel::from_sections(flipped)), format_error("native model checksum mismatch"));

  // Ten stray bytes after the last payload, with a matching checksum.
  Buffer stray(good.begin(), good.end() - 8);
  stray.insert(stray.end(), 10, 0xAB);
  detail::append_le<std::uint64_t>(stray, xxh64(stray));
  EXPECT_EQ(error_text(BoostedModel::from_sections(stray)), format_error("10 unexpected bytes after the last section"));

  // "model.writer" is never read; unknown optional sections are skipped.
  SectionList list = sections_of(testing::scalar_model(2));
  put(list, "model.writer", {0xFF, 0xFE, 0x00});
  // The optional tag is what makes this pass: the same kind of unknown name tagged kRequired is
  // refused in ReaderRefusals.
  put(list, "model.comment", {1, 2, 3}, kOptional);
  EXPECT_TRUE(BoostedModel::from_sections(pack(std::move(list))));
}

TEST(NativeModel, TreeWeightsAndValidationOnDecode) {
  SectionList none = sections_of(testing::scalar_model(2));
  auto a = BoostedModel::from_sections(pack(std::move(none)));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->tree_weights);

  BoostedModel empty_list = testing::scalar_model(2);
  // An empty list is written just like an unset one, as an empty section, so it comes back as
  // unset. The difference between the two does not survive a round trip.
  empty_list.tree_weights = std::vector<float>{};
  auto b = BoostedModel::from_sections(encoded(empty_list));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->tree_weights);

  SectionList one = sections_of(testing::scalar_model(2));
  // One weight for two trees. from_sections accepts the mismatch because it does not compare the
  // two counts; decode_native_model refuses the same bytes when it validates the model.
  put(one, "model.tree_weights", le<float>({0.5f}));
  const Buffer bytes = pack(std::move(one));
  auto c = BoostedModel::from_sections(bytes);
  ASSERT_TRUE(c) << error_text(c);
  EXPECT_EQ(c->tree_weights->size(), 1u);
  EXPECT_EQ(error_text(decode_native_model(bytes)), format_error("tree_weights length does not match trees"));
}

TEST(NativeModel, ModelLists) {
  // An empty list of models is valid and gives no bytes and no lengths.
  auto empty = encode_model_list({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
  EXPECT_TRUE(empty->second.empty());

  const std::vector<testing::NamedModel> models = testing::native_fixture_models();
  std::vector<const BoostedModel*> ptrs;
  // Must loop by reference: a copy would leave each pointer aimed at a loop variable that is gone.
  // The models vector has to stay unchanged while the pointers are in use.
  for (const auto& nm : models) ptrs.push_back(&nm.model);
  auto list = encode_model_list(ptrs);
  ASSERT_TRUE(list) << error_text(list);
  ASSERT_EQ(list->second.size(), models.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < models.size(); ++i) {
    // `first` holds all the models end to end and `second` the byte length of each, so a model's
    // start is the sum of the lengths before it, kept in `at`.
    const std::span<const std::uint8_t> one =
        std::span<const std::uint8_t>(list->first).subspan(at, static_cast<std::size_t>(list->second[i]));
    // Inside a list each model is a bare container and not a frame of its own, unlike the output
    // of encode_native_model. decode_native_model takes both forms.
    EXPECT_FALSE(is_zstd_frame(one));
    EXPECT_EQ(Buffer(one.begin(), one.end()), encoded(models[i].model)) << models[i].name;
    EXPECT_TRUE(decode_native_model(one)) << models[i].name;
    at += one.size();
  }
  // The lengths must cover the whole buffer, with no bytes left between or after the models.
  EXPECT_EQ(at, list->first.size());
}

}  // namespace
}  // namespace tarnvelde::model::native::native_model_test
