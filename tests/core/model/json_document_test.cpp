// The own JSON model document: round trips of every record, the text layout
// and number forms, embedded documents, and the reader's refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "model/json/document.hpp"
#include "support/record_models.hpp"
#include "support/test_support.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model {
namespace {

namespace tj = ::tarnvelde::json;
using json::decode_json_model;
using json::encode_json_model;

// The smallest document that loads: no trees, one output, two features.
const std::string kMinimal =
    R"({"trees":[],"base_score":[0.5],"objective":"reg:squarederror","num_class":0,"n_outputs":1,)"
    R"("n_targets":1,"n_features":2,"tree_weights":[],"num_parallel_tree":1,"linear":null})";

// kMinimal with its first `from` replaced by `to`.
std::string with(std::string doc, const std::string& from, const std::string& to) {
  // Replaces the first match only, so callers whose text occurs several times depend on document
  // order. A missing match is reported and the document returned unchanged; EXPECT is used because
  // ASSERT needs a function returning void.
  const auto at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}
std::string edited(const std::string& from, const std::string& to) { return with(kMinimal, from, to); }
// `doc` with each (from, to) replaced in turn.
std::string with_all(std::string doc, std::initializer_list<std::pair<std::string, std::string>> edits) {
  // Each edit works on the result of the one before, so a later search text can match something an
  // earlier edit inserted.
  for (const auto& [from, to] : edits) doc = with(std::move(doc), from, to);
  return doc;
}
// Two outputs and targets.
const std::initializer_list<std::pair<std::string, std::string>> kTwoOutputs = {
    {R"("n_outputs":1)", R"("n_outputs":2)"}, {R"("n_targets":1)", R"("n_targets":2)"}, {"[0.5]", "[0.5,0.5]"}};
std::string two_outputs(std::string doc) {
  // The base score grows together with the two counts, giving one entry per output. The first
  // "[0.5]" is the root's base score as long as the inserted trees hold no such list.
  for (const auto& [from, to] : kTwoOutputs) doc = with(std::move(doc), from, to);
  return doc;
}

// Gives "<ok>" for a document that loads and the full error text otherwise, which lets the tables
// below mix both outcomes.
std::string load_text(const std::string& doc) { return testing::error_text(decode_json_model(doc)); }

// One stump whose record can be edited.
const std::string kNode =
    R"({"split_feature":0,"split_cond":0.5,"default_left":true,"left":1,"right":2,"leaf_value":0.0,)"
    R"("sum_hess":2.0,"split_gain":0.0,"is_categorical":false,"cat_begin":0,"cat_end":0})";
// Both children are -1, which is how a leaf is marked; the split fields are present all the same,
// because the reader requires them.
const std::string kLeafA =
    R"({"split_feature":0,"split_cond":0.0,"default_left":true,"left":-1,"right":-1,"leaf_value":-1.0,)"
    R"("sum_hess":1.0,"split_gain":0.0,"is_categorical":false,"cat_begin":0,"cat_end":0})";
const std::string kLeafB =
    R"({"split_feature":0,"split_cond":0.0,"default_left":true,"left":-1,"right":-1,"leaf_value":1.0,)"
    R"("sum_hess":1.0,"split_gain":0.0,"is_categorical":false,"cat_begin":0,"cat_end":0})";
// The order of the nodes matters: the root names children 1 and 2 by their position in this list.
// Edits that replace the first match therefore change the root before either leaf.
const std::string kTree = R"({"nodes":[)" + kNode + "," + kLeafA + "," + kLeafB +
                          R"(],"categories":[],"size_leaf_vector":0,"leaf_vectors":[],"linear":null})";
// kMinimal with one tree.
std::string with_tree(const std::string& tree) { return edited(R"("trees":[])", R"("trees":[)" + tree + "]"); }

// ---------------------------------------------------------------------------
// Round trips

// Every field of a node, floats by their bits.
std::string node_text(const tree::Node& n) {
  // Comparing bits separates values that == treats as equal: 0.0f gives 0 and -0.0f gives
  // 2147483648. It also lets a NaN match itself when its bits are the same.
  const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  return text::cat(n.split_feature, " ", bits(n.split_cond), " ", n.default_left ? 1 : 0, " ", n.left, " ", n.right,
                   " ", bits(n.leaf_value), " ", bits(n.sum_hess), " ", bits(n.split_gain), " ",
                   n.is_categorical ? 1 : 0, " ", n.cat_begin, " ", n.cat_end);
}

TEST(JsonDocument, EveryRecordRoundTripsBitForBit) {
  for (const testing::NamedModel& nm : testing::record_models()) {
    SCOPED_TRACE(nm.name);
    // The source model must be valid first; otherwise a refusal on load would say nothing about
    // the round trip.
    ASSERT_TRUE(nm.model.validate()) << nm.model.validate().error().to_string();
    const std::string text = encode_json_model(nm.model);
    auto loaded = decode_json_model(text);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The writer is exact (shortest round-trip forms, -0.0 kept), so equal
    // text means every field came back with the same bits.
    EXPECT_EQ(encode_json_model(*loaded), text);
    // These comparisons add to the text comparison: a field the writer left out would be absent
    // from both texts, and they would still be equal.
    EXPECT_EQ(loaded->objective(), nm.model.objective());
    EXPECT_EQ(loaded->max_delta_step(), nm.model.max_delta_step());
    EXPECT_EQ(loaded->tree_weights, nm.model.tree_weights);
    EXPECT_EQ(loaded->best_iteration, nm.model.best_iteration);
    EXPECT_EQ(loaded->linear, nm.model.linear);
    EXPECT_EQ(loaded->shrinkage, nm.model.shrinkage);
    EXPECT_EQ(loaded->boulevard, nm.model.boulevard);
    EXPECT_EQ(loaded->ebm, nm.model.ebm);
    // The sizes are asserted, not just expected, because the loop below indexes both lists with
    // the same counter.
    ASSERT_EQ(loaded->trees().size(), nm.model.trees().size());
    for (std::size_t t = 0; t < loaded->trees().size(); ++t) {
      const tree::RegTree& a = loaded->trees()[t];
      const tree::RegTree& b = nm.model.trees()[t];
      ASSERT_EQ(a.nodes.size(), b.nodes.size());
      for (std::size_t i = 0; i < a.nodes.size(); ++i) EXPECT_EQ(node_text(a.nodes[i]), node_text(b.nodes[i]));
      EXPECT_EQ(a.categories, b.categories);
      EXPECT_EQ(a.size_leaf_vector, b.size_leaf_vector);
      // Compared as bytes so that signed zeros and NaN payloads count, as they do for the node
      // fields.
      EXPECT_EQ(testing::bytes_of(a.leaf_vectors), testing::bytes_of(b.leaf_vectors));
      EXPECT_EQ(a.linear.has_value(), b.linear.has_value());
      // The check above does not stop the test on a mismatch, so both records must be present
      // before either is dereferenced.
      if (a.linear && b.linear) {
        EXPECT_EQ(a.linear->offsets, b.linear->offsets);
        EXPECT_EQ(testing::bytes_of(a.linear->intercepts), testing::bytes_of(b.linear->intercepts));
        EXPECT_EQ(a.linear->features, b.linear->features);
        EXPECT_EQ(testing::bytes_of(a.linear->coeffs), testing::bytes_of(b.linear->coeffs));
      }
    }
  }
}

TEST(JsonDocument, DartWeightsAreAPerTreeF32List) {
  BoostedModel m = testing::scalar_model(3);
  m.tree_weights = std::vector<float>{0.1f, 1.0f, 0.3333333f};
  const std::string text = encode_json_model(m);
  // The weights print as short f32 forms. Widened to f64 first, 0.1f would come out with many more
  // digits than 0.1.
  EXPECT_NE(text.find("\"tree_weights\": [\n    0.1,\n    1.0,\n    0.3333333\n  ]"), std::string::npos) << text;
  EXPECT_EQ(decode_json_model(text)->tree_weights, m.tree_weights);
  // Without weights: an empty list, read back as no list.
  m.tree_weights.reset();
  // An absent list and an empty one share the text form [], and the reader turns it into absence.
  // A model without weights therefore comes back without them.
  const std::string plain = encode_json_model(m);
  EXPECT_NE(plain.find("\"tree_weights\": [],"), std::string::npos);
  EXPECT_FALSE(decode_json_model(plain)->tree_weights.has_value());
}

// ---------------------------------------------------------------------------
// Layout and number forms

TEST(JsonDocument, LayoutOfASmallModel) {
  // The 0.7 passed here appears as max_delta_step in the expected text.
  BoostedModel m = testing::model_with(objective::ObjectiveSpec::plain(objective::ObjectiveId::CountPoisson), 0.7, 1, 1);
  // The argument is the hessian sum, not the leaf value: the expected node has sum_hess 1.5 and
  // leaf_value 0.0.
  m.set_trees({tree::RegTree::single_leaf(1.5f)});
  m.best_iteration = 0;
  m.boulevard.reset();
  // The whole text is compared, which fixes the member order, two spaces per level, empty lists on
  // one line, null for absent records, and no newline after the last brace.
  const std::string want = R"({
  "trees": [
    {
      "nodes": [
        {
          "split_feature": 0,
          "split_cond": 0.0,
          "default_left": true,
          "left": -1,
          "right": -1,
          "leaf_value": 0.0,
          "sum_hess": 1.5,
          "split_gain": 0.0,
          "is_categorical": false,
          "cat_begin": 0,
          "cat_end": 0
        }
      ],
      "categories": [],
      "size_leaf_vector": 0,
      "leaf_vectors": [],
      "linear": null
    }
  ],
  "base_score": [
    0.25
  ],
  "objective": "count:poisson",
  "objective_params": {
    "scale_pos_weight": 1.0,
    "max_delta_step": 0.7,
    "tweedie_variance_power": 1.5,
    "huber_slope": 1.0,
    "lambdarank_num_pair_per_sample": 32,
    "quantile_alpha": [],
    "expectile_alpha": [],
    "aft_loss_distribution": "normal",
    "aft_loss_distribution_scale": 1.0,
    "dist_gradient": "fisher",
    "dist_split_direction": "random",
    "distribution": null
  },
  "num_class": 0,
  "n_outputs": 1,
  "n_targets": 1,
  "n_features": 1,
  "best_iteration": 0,
  "tree_weights": [],
  "num_parallel_tree": 1,
  "linear": null,
  "shrinkage": null,
  "boulevard": null,
  "ebm": null
})";
  EXPECT_EQ(encode_json_model(m), want);
}

TEST(JsonDocument, NestedRecordsAndEscapes) {
  // The lookup returns references into this list, so it has to stay alive for the whole test. An
  // unknown name throws, because there is no model to refer to.
  const auto records = testing::record_models();
  const auto find = [&](const std::string& name) -> const BoostedModel& {
    for (const auto& nm : records)
      if (nm.name == name) return nm.model;
    throw std::runtime_error(name);
  };
  const std::string boulevard = encode_json_model(find("boulevard"));
  // The seed is 2^64 - 1, the largest u64. It must be written as an integer: an f64 cannot hold it
  // and would round it to 2^64.
  EXPECT_NE(boulevard.find(R"("boulevard": {
    "dropout": 0.1,
    "learning_rate": 0.8,
    "subsample": 0.5,
    "reg_lambda": 1e-6,
    "truncation": 2.5,
    "seed": 18446744073709551615,
    "intercept_from_labels": true
  },)"),
            std::string::npos)
      << boulevard;
  const std::string ebm = encode_json_model(find("boulevard ebm"));
  // The match runs to the closing brace of the root, so it also shows that the EBM record is the
  // last member. The mean 1e+16 is the f64 exponent form.
  EXPECT_NE(ebm.find(R"("ebm": {
    "terms": [
      [
        0
      ],
      [
        1
      ]
    ],
    "tree_terms": [
      0,
      1,
      0,
      1
    ],
    "term_means": [
      0.5,
      1e+16
    ],
    "boulevard": {
      "learning_rate": 0.5,
      "subsample": 0.75,
      "reg_lambda": 2.0
    }
  }
})"),
            std::string::npos)
      << ebm;
  // In the raw string the backslashes are literal, so the quote and the newline of the stored name
  // are expected as two-character escapes.
  EXPECT_NE(encode_json_model(find("stored name")).find(R"("objective": "my:objective \"x\"\n",)"), std::string::npos);
  const std::string aft = encode_json_model(find("aft"));
  EXPECT_NE(aft.find(R"("aft_loss_distribution": "logistic",
    "aft_loss_distribution_scale": 1.5,)"),
            std::string::npos);
  const std::string gamma = encode_json_model(find("dist gamma"));
  EXPECT_NE(gamma.find(R"("dist_gradient": "hessian",
    "dist_split_direction": "cyclic",
    "distribution": "gamma")"),
            std::string::npos);
  // Control characters other than the five named ones as \u00xx.
  std::string out;
  tj::Writer w(out);
  // The length of 12 counts the last two bytes, which form one non-ASCII character. They are
  // copied as they are, while the quote and the backslash get a backslash in front.
  w.write_string(std::string("a\x01\x1f\b\t\n\f\r\"\\\xc3\xa9", 12));
  EXPECT_EQ(out, "\"a\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\\xc3\xa9\"");
}

TEST(JsonDocument, NumberForms) {
  // Shortest digits that read back to the same f32. Exponents start at 1e13 upwards, and 1e-7 has
  // one while 0.000001 does not. 1.5e-45f is the smallest subnormal, for which one digit is
  // enough. Values that are not finite have no JSON number and become null.
  const std::pair<float, const char*> f32[] = {
      {0.1f, "0.1"},           {1e-7f, "1e-7"},  {1e13f, "1e+13"},     {0.000001f, "0.000001"},
      {FLT_MAX, "3.4028235e+38"}, {0.0f, "0.0"},  {-0.0f, "-0.0"},     {1e12f, "1000000000000.0"},
      {12.5f, "12.5"},         {-3.0f, "-3.0"},  {std::nanf(""), "null"}, {-INFINITY, "null"},
      {1.5e-45f, "1e-45"},
  };
  for (const auto& [v, want] : f32) {
    std::string out;
    tj::Writer(out).write_f32(v);
    EXPECT_EQ(out, want) << want;
  }
  // The f64 switch points differ from the f32 ones: 1e15 is still written out and 1e16 is not, and
  // 0.000001 already becomes 1e-6. Using one writer for the other type would change the text even
  // where the value fits both.
  const std::pair<double, const char*> f64[] = {
      {0.000001, "1e-6"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {0.00001, "0.00001"},
      {0.1, "0.1"},       {1.5e20, "1.5e+20"},          {-0.0, "-0.0"}, {HUGE_VAL, "null"},
      {0.7, "0.7"},
  };
  for (const auto& [v, want] : f64) {
    std::string out;
    tj::Writer(out).write_f64(v);
    EXPECT_EQ(out, want) << want;
  }
  // f32 fields read the text once at f32 precision.
  auto max = decode_json_model(edited("[0.5]", "[3.4028235e+38]"));
  ASSERT_TRUE(max) << max.error().to_string();
  // As a decimal, 3.4028235e+38 lies slightly above FLT_MAX and rounds down to it, so a range
  // check must come after rounding, not before.
  EXPECT_EQ(max->base_score[0], FLT_MAX);
  // 1.00000005960464477539 is exactly halfway between two f32 values and
  // the shortest f64 reading would round it differently from a direct one.
  auto tie = decode_json_model(edited("[0.5]", "[1.000000059604644775390625000001]"));
  ASSERT_TRUE(tie);
  // The text is just above 1 + 2^-24, so a direct f32 reading rounds up to 1 + 2^-23. Through f64
  // the tail is lost, the value becomes the exact tie, and rounding to even would give 1.0.
  EXPECT_EQ(tie->base_score[0], std::nextafter(1.0f, 2.0f));
}

TEST(JsonDocument, NonFiniteValuesAreWrittenAsNullAndRefusedOnLoad) {
  BoostedModel m = testing::scalar_model(1);
  // Node 2 is the only one given a NaN, so the first null leaf value in the text belongs to it.
  m.trees_mut()[0].nodes[2].leaf_value = std::numeric_limits<float>::quiet_NaN();
  const std::string text = encode_json_model(m);
  const std::string leaf = "\"leaf_value\": null";
  const auto at = text.find(leaf);
  ASSERT_NE(at, std::string::npos) << text;
  // Line and column are worked out from the text itself, so the expectation follows the layout.
  // The line is the number of newlines before the match, plus one.
  const auto line_start = text.rfind('\n', at) + 1;
  const auto line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')) + 1;
  // The column is that of the last character of null. With 10 spaces of indentation and 18
  // characters of member text, it is 10 + 18 = 28.
  EXPECT_EQ(load_text(text), text::cat("invalid type: null, expected f32 at line ", line, " column ",
                                       at - line_start + leaf.size()));
}

TEST(JsonDocument, EmbeddedDocumentsIndentTwoMoreSpaces) {
  const BoostedModel a = testing::scalar_model(2);
  const BoostedModel b = testing::linear_model();
  const std::string alone = encode_json_model(a);
  std::string out;
  tj::Writer w(out);
  w.begin_object();
  w.key("regressor");
  a.to_json(w);
  const std::vector<BoostedModel> models{a, b};
  json::write_models_array(std::span<const BoostedModel>(models), w);
  // A zero-length array is not standard C++, so the array has one null element and the span over
  // it has length 0. The element is therefore outside the span.
  const BoostedModel* none[1] = {};
  std::string empty_out;
  {
    // A second writer with its own output keeps the empty list apart from the document being
    // built. It also covers the overload that takes pointers to models.
    tj::Writer we(empty_out);
    we.begin_object();
    json::write_models_array(std::span<const BoostedModel* const>(none, 0), we);
    we.end_object();
  }
  w.end_object();
  EXPECT_EQ(empty_out, "{\n  \"models\": []\n}");

  // Each line of the standalone document after its "{" appears with two more
  // spaces as the member's value, and four more inside the array.
  const auto indented = [](const std::string& doc, std::size_t n) {
    std::string r;
    std::istringstream in(doc);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      if (!first) r += "\n" + std::string(n, ' ');
      r += line;
      first = false;
    }
    return r;
  };
  // A member of the root sits one level deep, hence 2 spaces; an array element sits two levels
  // deep, hence 4. Both models of the array are matched, with the comma between them and the
  // closing brackets.
  EXPECT_NE(out.find("\"regressor\": " + indented(alone, 2) + ",\n  \"models\": [\n    " + indented(alone, 4) +
                     ",\n    " + indented(encode_json_model(b), 4) + "\n  ]\n}"),
            std::string::npos)
      << out;

  // Read back: the member by read_model_document, the array by
  // read_model_documents, and the same through an array form.
  tj::Reader r(out);
  // The object cursor and the document readers move through the same reader, so the calls must
  // follow the text: key, colon, value, next key, and finally finish. Leaving out the colon or a
  // value would put the next read at the wrong place.
  auto obj = r.begin_object();
  ASSERT_TRUE(obj);
  // Two dereferences are needed: the outer one unwraps the read result and the inner one the
  // optional key, which is empty when the object has no more members.
  ASSERT_EQ(**obj->next_key(), "regressor");
  ASSERT_TRUE(obj->colon());
  auto one = json::read_model_document(r);
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(encode_json_model(*one), alone);
  ASSERT_EQ(**obj->next_key(), "models");
  ASSERT_TRUE(obj->colon());
  auto list = json::read_model_documents(r);
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(encode_json_model((*list)[1]), encode_json_model(b));
  // Finishing takes the closing brace; the end check after it makes sure nothing else follows in
  // the text.
  ASSERT_TRUE(obj->finish());
  EXPECT_TRUE(r.end());

  // The array holds one document and then a list of two, so its elements have different shapes.
  // The caller has to know which reader to use at each position.
  const std::string array_form = "[" + alone + ",[" + alone + "," + alone + "]]";
  tj::Reader ra(array_form);
  auto arr = ra.begin_array();
  ASSERT_TRUE(arr);
  auto first = json::next_model_document(*arr);
  ASSERT_TRUE(first && *first);
  auto rest = json::next_model_documents(*arr);
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ((*rest)->size(), 2u);
  auto past = json::next_model_document(*arr);
  // Reading past the last element succeeds with an empty optional. That separates the end of the
  // array from an error, so both levels are checked.
  ASSERT_TRUE(past);
  EXPECT_FALSE(past->has_value());
  EXPECT_TRUE(arr->finish());
}

TEST(JsonDocument, EmbeddedConversionFailureNamesTheCoreErrorAndPosition) {
  // A feature count of 0 is well-formed JSON, so the reader accepts the record and the refusal
  // comes from converting it to a model.
  const std::string bad = edited(R"("n_features":2)", R"("n_features":0)");
  const std::string doc = "[" + kMinimal + ",\n " + bad + "]";
  tj::Reader r(doc);
  auto list = json::read_model_documents(r);
  ASSERT_FALSE(list);
  // The whole object has been read when the conversion fails, so the position is that of its
  // closing brace. A failure of a root document, as in the tables of this suite, gives the core
  // message without a position.
  EXPECT_EQ(list.error().to_string(), text::cat("model format error: model has an invalid feature count at line 2 column ",
                                                bad.size() + 1));
}

// ---------------------------------------------------------------------------
// Reading the root record

TEST(JsonDocument, RootRecordRules) {
  // The array form lists the members by position, ending with the linear record as the twelfth.
  // The three records after it, shrinkage, boulevard and ebm, may be left off, which is why 12
  // elements load although the message speaks of 15.
  const std::string twelve =
      R"([[],[0.5],"reg:squarederror",{},0,1,1,2,null,[],1,null])";
  // Columns count from 1 and point at the last character consumed. The value of num_class starts
  // at column 75, so 2.0 is reported at 77 and -1 at 76. A missing field is reported at the
  // closing brace: 173 characters less the 14 of the linear member give 159. Three array elements
  // are reported as length 4, because the fourth, objective_params, may be absent and the fifth is
  // the first one required.
  const std::pair<std::string, std::string> cases[] = {
      {kMinimal, "<ok>"},
      {"{}", "missing field `trees` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {edited(R"(,"linear":null)", ""), "missing field `linear` at line 1 column 159"},
      {edited(R"("num_class":0,)", R"("num_class":0,"num_class":1,)"),
       "duplicate field `num_class` at line 1 column 87"},
      {edited(R"("num_class":0)", R"("num_class":2.0)"),
       "invalid type: floating point `2.0`, expected usize at line 1 column 77"},
      {edited(R"("num_class":0)", R"("num_class":-1)"),
       "invalid value: integer `-1`, expected usize at line 1 column 76"},
      {edited(R"("num_class":0)", R"("num_class":"0")"),
       "invalid type: string \"0\", expected usize at line 1 column 77"},
      {edited("[0.5]", "[null]"), "invalid type: null, expected f32 at line 1 column 30"},
      {edited("[0.5]", "[1e39]"), "number out of range at line 1 column 30"},
      {edited(R"("trees":[])", R"("trees":null)"), "invalid type: null, expected a sequence at line 1 column 13"},
      {edited(R"("trees":[])", R"("trees":[3])"),
       "invalid type: integer `3`, expected struct UncheckedRegTree at line 1 column 11"},
      {edited(R"("reg:squarederror")", "7"), "invalid type: integer `7`, expected a string at line 1 column 44"},
      {edited(R"("tree_weights":[])", R"("tree_weights":null)"),
       "invalid type: null, expected a sequence at line 1 column 138"},
      {edited(R"("num_parallel_tree":1)", R"("num_parallel_tree":null)"),
       "invalid type: null, expected usize at line 1 column 161"},
      {edited(R"("linear":null)", R"("linear":3)"),
       "invalid type: integer `3`, expected struct LinearModel at line 1 column 169"},
      {edited(R"("trees":[])", R"("zz":{"a":[1,{"b":null}],"c":"}"},"trees":[])"), "<ok>"},
      {edited(R"("trees":[])", R"("Trees":1,"trees":[])"), "<ok>"},
      {edited(R"("trees":[])", R"("tr\u0065es":[])"), "<ok>"},
      {edited(R"(,"linear":null)", R"(,"linear":null,"best_iteration":null,"shrinkage":null,"boulevard":null,"ebm":null)"),
       "<ok>"},
      {kMinimal + " \t\r\n ", "<ok>"},
      {kMinimal + " x", "trailing characters at line 1 column 175"},
      {kMinimal + "{}", "trailing characters at line 1 column 174"},
      {"[]", "invalid length 0, expected struct UncheckedBoostedModel with 15 elements at line 1 column 2"},
      {"3", "invalid type: integer `3`, expected struct UncheckedBoostedModel at line 1 column 1"},
      // Array forms.
      {twelve, "<ok>"},
      {twelve.substr(0, twelve.size() - 6) + "]",
       "invalid length 11, expected struct UncheckedBoostedModel with 15 elements at line 1 column 50"},
      {R"([[],[0.5],"reg:squarederror"])",
       "invalid length 4, expected struct UncheckedBoostedModel with 15 elements at line 1 column 29"},
      {twelve.substr(0, twelve.size() - 1) + ",null,null,null]", "<ok>"},
      {twelve.substr(0, twelve.size() - 1) + ",null,null,null,null]", "trailing characters at line 1 column 71"},
      {twelve.substr(0, twelve.size() - 1) + ",]", "trailing comma at line 1 column 56"},
      // The 128th open container: the root and 127 in a skipped value.
      {edited(R"("trees":[])", R"("x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"trees":[])"),
       "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(load_text(doc), want) << doc;
}

TEST(JsonDocument, DeepInputNeverExhaustsTheStack) {
  // Skipped values and the value tree both keep the nesting limit.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(load_text(edited(R"("trees":[])", R"("x":)" + deep + R"(,"trees":[])")),
            "recursion limit exceeded at line 1 column 132");
  std::string objects;
  // These objects are never closed. That does not matter, because the limit is reached long before
  // the end of the text.
  for (int i = 0; i < 100000; ++i) objects += "{\"x\":";
  // Each level is 5 characters long. In the document the skipped value starts at column 6 and its
  // 127th brace is at 6 + 5 * 126 = 636.
  EXPECT_EQ(load_text(edited(R"("trees":[])", R"("x":)" + objects)), "recursion limit exceeded at line 1 column 636");
  auto tree = tj::parse(deep);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().to_string(), "recursion limit exceeded at line 1 column 128");
  auto tree_objects = tj::parse(objects);
  ASSERT_FALSE(tree_objects);
  // The same column as above by a different count: with no root around them, the 128th brace is
  // the one refused, at 1 + 5 * 127 = 636.
  EXPECT_EQ(tree_objects.error().to_string(), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonDocument, CountsThatOverflowAreRefused) {
  const std::string layout = "model format error: invalid output layout: ";
  // The rows sit on either side of the 64-bit limit. 2^64 - 1 loads as a count, because the model
  // has no trees to divide into rounds. In the last row the feature count is 2^63 + 1, and twice
  // that wraps to 2, which is exactly the number of weights given; without a checked product the
  // record would look correctly sized.
  const std::pair<std::string, std::string> cases[] = {
      // 2^64 does not fit: the reader refuses it before any arithmetic.
      {edited(R"("num_parallel_tree":1)", R"("num_parallel_tree":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 177"},
      {edited(R"("num_parallel_tree":1)", R"("num_parallel_tree":18446744073709551615)"), "<ok>"},
      // Trees per round = 2^63 x 2 wraps to 0 without a checked product.
      {two_outputs(with(with_tree(kTree), R"("num_parallel_tree":1)", R"("num_parallel_tree":9223372036854775808)")),
       layout + "2 outputs, num_class 0, num_parallel_tree 9223372036854775808, 1 trees"},
      {with(with_tree(kTree), R"("num_parallel_tree":1)", R"("num_parallel_tree":0)"),
       layout + "1 outputs, num_class 0, num_parallel_tree 0, 1 trees"},
      // outputs x features wraps to 2 without a checked product.
      {two_outputs(with_all(kMinimal, {{R"("linear":null)", R"("linear":{"weights":[1,2],"bias":[0,0]})"},
                                       {R"("n_features":2)", R"("n_features":9223372036854775809)"}})),
       "model format error: linear model dimensions are invalid"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(load_text(doc), want) << doc;
}

// ---------------------------------------------------------------------------
// Trees, nodes and linear leaves

TEST(JsonDocument, TreeRecords) {
  // Raises the outputs, the targets and the base score together, so a refusal of such a document
  // is about the tree and not about these counts.
  const auto multi = [](const std::string& doc) {
    return with_all(doc, {{R"("n_outputs":1)", R"("n_outputs":3)"},
                          {R"("n_targets":1)", R"("n_targets":3)"},
                          {"[0.5]", "[0.5,0.5,0.5]"}});
  };
  // Leaving out the leaf vector size, or stating it as null, is accepted for one output. With
  // three outputs the reader cannot tell scalar leaves from vector leaves, and the model is
  // refused.
  const std::string no_size = with(kTree, R"("size_leaf_vector":0,)", "");
  const std::string null_size = with(kTree, R"("size_leaf_vector":0)", R"("size_leaf_vector":null)");
  // The first node loses both left and cat_end. The error names left, the earlier of the two in
  // field order.
  const std::string bad_node = with(with(kTree, R"("left":1,)", ""), R"(,"cat_end":0})", "}");
  // Messages with a position come from reading, and the ones without from checking the finished
  // tree. 2147483648 is one more than an i32 holds. A right child of 3 is outside three nodes, and
  // a node with left -1 and right 2 is neither a leaf nor a split. In the array form, leaf_vectors
  // may be absent but the size before it may not: three elements are reported as length 4, two
  // elements as length 2.
  const std::pair<std::string, std::string> cases[] = {
      {with_tree(kTree), "<ok>"},
      {with_tree(with(kTree, R"("leaf_vectors":[],)", "")), "<ok>"},
      {with_tree(no_size), "<ok>"},
      {with_tree(null_size), "<ok>"},
      {multi(with_tree(no_size)),
       "model format error: tree 0 of a 3-output model does not state size_leaf_vector"},
      {with_tree(with(kTree, R"(,"linear":null)", "")), "missing field `linear` at line 1 column 603"},
      {with_tree(bad_node), "missing field `left` at line 1 column 172"},
      {with_tree(with(kTree, R"("default_left":true)", R"("default_left":1)")),
       "invalid type: integer `1`, expected a boolean at line 1 column 72"},
      {with_tree(with(kTree, R"("split_feature":0,"split_cond":0.5)", R"("split_feature":-1,"split_cond":0.5)")),
       "invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {with_tree(with(kTree, R"("split_feature":0,"split_cond":0.5)", R"("split_feature":2.0,"split_cond":0.5)")),
       "invalid type: floating point `2.0`, expected u32 at line 1 column 40"},
      {with_tree(with(kTree, R"("left":1)", R"("left":2147483648)")),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 93"},
      {with_tree(with(kTree, R"("split_cond":0.5)", R"("split_cond":3)")), "<ok>"},
      {with_tree(with(kTree, R"("nodes":[)", R"("zz":[{"a":1}],"nodes":[)")), "<ok>"},
      {with_tree(with(kTree, R"("categories":[])", R"("nodes":[],"categories":[])")),
       "duplicate field `nodes` at line 1 column 555"},
      {with_tree(with(kTree, R"("categories":[])", R"("categories":[null])")),
       "invalid type: null, expected u32 at line 1 column 566"},
      {with_tree(with(kTree, R"("right":2)", R"("right":3)")), "model format error: tree 0 contains invalid nodes"},
      {with_tree(R"({"nodes":[],"categories":[],"linear":null})"), "model format error: tree 0 contains invalid nodes"},
      {with_tree(R"({"nodes":[)" + with(kLeafA, R"("right":-1)", R"("right":2)") + R"(],"categories":[],"linear":null})"),
       "model format error: tree 0 contains invalid nodes"},
      // Array forms.
      {with_tree("[[" + kNode + "," + kLeafA + "," + kLeafB + "],[],0,[],null]"), "<ok>"},
      {with_tree("[[" + kLeafA + "],[],null]"),
       "invalid length 4, expected struct UncheckedRegTree with 5 elements at line 1 column 198"},
      {with_tree("[[" + kLeafA + "],[]]"),
       "invalid length 2, expected struct UncheckedRegTree with 5 elements at line 1 column 193"},
      {with_tree(R"({"nodes":[[0,0.0,true,-1,-1,1.0,1.0,0.0,false,0]],"categories":[],"linear":null})"),
       "invalid length 10, expected struct Node with 11 elements at line 1 column 58"},
      {with_tree(R"({"nodes":[[0,0.0,true,-1,-1,1.0,1.0,0.0,false,0,0]],"categories":[],"linear":null})"), "<ok>"},
      {with_tree(R"({"nodes":["x"],"categories":[],"linear":null})"),
       "invalid type: string \"x\", expected struct Node at line 1 column 23"},
      {with_tree(R"({"nodes":[)" + kLeafA + R"(],"categories":[],"linear":[[0,0],[0.5],[],[]]})"), "<ok>"},
      {with_tree(R"({"nodes":[)" + kLeafA + R"(],"categories":[],"linear":[[0,0],[0.5],[]]})"),
       "invalid length 3, expected struct UncheckedLinearLeaves with 4 elements at line 1 column 239"},
      {with_tree(R"({"nodes":[)" + kLeafA + R"(],"categories":[],"linear":true})"),
       "invalid type: boolean `true`, expected struct UncheckedLinearLeaves at line 1 column 227"},
      {with_tree(R"({"nodes":[)" + kLeafA + R"(],"categories":[],"linear":{"offsets":[0,0],"intercepts":[0.5],"features":[]}})"),
       "missing field `coeffs` at line 1 column 273"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(load_text(doc), want) << doc;
}

TEST(JsonDocument, VectorLeavesAndLinearLeavesReadBackExactly) {
  // Two outputs, leaf vectors of two per node (internal nodes included).
  const std::string doc = two_outputs(with_tree(with_all(
      kTree, {{R"("size_leaf_vector":0)", R"("size_leaf_vector":2)"},
              {R"("leaf_vectors":[])", R"("leaf_vectors":[0,0,1.5,-2.5,0.1,3])"}})));
  auto m = decode_json_model(doc);
  ASSERT_TRUE(m) << m.error().to_string();
  // Three nodes of two values each make six, in node order: 0, 0 for the root, then 1.5, -2.5 and
  // 0.1, 3 for the leaves.
  EXPECT_EQ(m->trees()[0].leaf_vectors, (std::vector<float>{0, 0, 1.5f, -2.5f, 0.1f, 3}));
  // Five values cannot fill 3 * 2 places, so the tree itself is refused. The case after it keeps
  // the tree consistent, with 3 * 3 = 9 values, so the conflict is with the two outputs of the
  // model.
  EXPECT_EQ(load_text(with(doc, "[0,0,1.5,-2.5,0.1,3]", "[0,0,1.5,-2.5,0.1]")),
            "model format error: tree 0 contains invalid nodes");
  // A tree with a leaf vector width other than the output count.
  EXPECT_EQ(load_text(with_all(doc, {{R"("size_leaf_vector":2)", R"("size_leaf_vector":3)"},
                                     {"[0,0,1.5,-2.5,0.1,3]", "[0,0,0,1.5,-2.5,0.1,3,4,5]"}})),
            "model format error: invalid output layout: 2 outputs, num_class 0, num_parallel_tree 1, 1 trees");
}

// ---------------------------------------------------------------------------
// Linear booster, shrinkage, Boulevard and EBM records

TEST(JsonDocument, ModelRecords) {
  // Edits the document without trees, where the first linear member is the root's.
  const auto linear = [](const std::string& record) { return edited(R"("linear":null)", R"("linear":)" + record); };
  // Appends an optional record after the linear member of the model without trees; the rows use it
  // to show that null is accepted there.
  const auto root = [](const std::string& key, const std::string& record) {
    return edited(R"("linear":null)", R"("linear":null,")" + key + R"(":)" + record);
  };
  // The root's own `linear` member is the last one.
  const std::string root_tail = R"("num_parallel_tree":1,"linear":null)";
  // The root's base score becomes 1.0, the value the shrinkage rows carry. It precedes the
  // appended record, so the first-match replacement leaves a factors list of [0.5] alone.
  const auto shrunk = [&](const std::string& record) {
    return with(with(with_tree(kTree), root_tail, root_tail + R"(,"shrinkage":)" + record), "[0.5]", "[1.0]");
  };
  const auto boulevard = [&](const std::string& fields) {
    return with(with_tree(kTree), root_tail, root_tail + R"(,"boulevard":{)" + fields + "}");
  };
  // The shared fields are split around truncation, so a row can vary that field or leave it out by
  // what it puts between the two parts.
  const std::string bv = R"("dropout":0.1,"learning_rate":0.5,"subsample":1,"reg_lambda":0,)";
  const std::string bv_tail = R"("seed":7,"intercept_from_labels":false)";
  // Terms {0}, {1} for a model of one tree on feature 0.
  const auto ebm = [&](const std::string& record) {
    // The record is inserted whole, so a row can use the object form or the array form.
    return with(with_tree(kTree), root_tail, root_tail + R"(,"ebm":)" + record);
  };
  const std::string bad_bv = "model format error: invalid Boulevard record: ";
  const std::string bad_ebm = "model format error: invalid EBM record: ";
  // Nullable does not mean optional inside these records: truncation and the boulevard member of
  // an EBM record accept null, but leaving the key out is an error. For truncation 0 and -0.0 load
  // as well, while -1 is refused. One tree makes one iteration, hence one shrinkage factor. The
  // type and length rows fail while reading and carry a position; the range rows fail in the
  // checks that follow.
  const std::pair<std::string, std::string> cases[] = {
      {linear(R"({"weights":[0.5,-0.5],"bias":[1]})"), "<ok>"},
      {linear(R"([[0.5,-0.5],[1]])"), "<ok>"},
      {linear(R"([[0.5,-0.5]])"), "invalid length 1, expected struct LinearModel with 2 elements at line 1 column 180"},
      {linear(R"({"weights":[0.5,-0.5],"bias":[]})"), "model format error: linear model dimensions are invalid"},
      {linear(R"({"weights":[0.5,-0.5]})"), "missing field `bias` at line 1 column 190"},
      {linear(R"({"weights":[0.5,-0.5],"bias":null})"),
       "invalid type: null, expected a sequence at line 1 column 201"},
      {with(linear(R"({"weights":[0.5,-0.5],"bias":[1]})"), R"("num_class":0,)", R"("num_class":0,"best_iteration":0,)"),
       "model format error: gblinear models have no boosting iterations, but best_iteration is 0"},
      {shrunk(R"({"factors":[1],"base_score":[1]})"), "<ok>"},
      {shrunk(R"([[1],[1]])"), "<ok>"},
      {shrunk(R"({"factors":[0.5],"base_score":[1]})"),
       "model format error: shrinkage coefficients must be in (0, 1], the first one 1"},
      {shrunk(R"({"factors":[1,1],"base_score":[1]})"),
       "model format error: the shrinkage record holds 2 coefficients for 1 iterations"},
      {shrunk(R"({"factors":[1]})"), "missing field `base_score` at line 1 column 807"},
      {shrunk(R"([[1]])"), "invalid length 1, expected struct Shrinkage with 2 elements at line 1 column 797"},
      {boulevard(bv + R"("truncation":0,)" + bv_tail), "<ok>"},
      {boulevard(bv + R"("truncation":-0.0,)" + bv_tail), "<ok>"},
      {boulevard(bv + R"("truncation":null,)" + bv_tail), "<ok>"},
      {boulevard(bv + R"("truncation":-1,)" + bv_tail), bad_bv + "truncation must be finite and > 0"},
      {boulevard(bv + bv_tail), "missing field `truncation` at line 1 column 895"},
      {boulevard(bv + R"("truncation":null,"intercept_from_labels":false)"), "missing field `seed` at line 1 column 904"},
      {boulevard(R"("learning_rate":0.5,"subsample":1,"reg_lambda":0,"truncation":null,"intercept_from_labels":false)"),
       "missing field `dropout` at line 1 column 890"},
      {boulevard(bv + R"("truncation":null,"seed":-1,"intercept_from_labels":false)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 883"},
      {boulevard(bv + R"("truncation":null,"seed":18446744073709551615,"intercept_from_labels":false)"), "<ok>"},
      {boulevard(bv + R"("truncation":null,"seed":7,"intercept_from_labels":1)"),
       "invalid type: integer `1`, expected a boolean at line 1 column 908"},
      {boulevard(R"("dropout":null)"), "invalid type: null, expected f64 at line 1 column 807"},
      {with(with_tree(kTree), root_tail, root_tail + R"(,"boulevard":[0.1,0.5,1,0,null,7,false])"), "<ok>"},
      {with(with_tree(kTree), root_tail, root_tail + R"(,"boulevard":[0.1,0.5,1,0,null,7])"),
       "invalid length 6, expected struct BoulevardInfo with 7 elements at line 1 column 812"},
      {boulevard(R"("dropout":1,"learning_rate":0.5,"subsample":1,"reg_lambda":0,"truncation":null,)" + bv_tail),
       bad_bv + "dropout must be in [0, 1)"},
      {root("boulevard", "null"), "<ok>"},
      {root("shrinkage", "null"), "<ok>"},
      {root("ebm", "null"), "<ok>"},
      {ebm(R"({"terms":[[0],[1]],"tree_terms":[0],"term_means":[0,0],"boulevard":null})"), "<ok>"},
      {ebm(R"([[[0],[1]],[0],[0,0],null])"), "<ok>"},
      {ebm(R"([[[0],[1]],[0],[0,0]])"), "invalid length 3, expected struct EbmInfo with 4 elements at line 1 column 807"},
      {ebm(R"({"terms":[[0],[1]],"tree_terms":[0],"term_means":[0,0]})"),
       "missing field `boulevard` at line 1 column 841"},
      {ebm(R"({"terms":[[0],[1],[1,0]],"tree_terms":[0],"term_means":[0,0,0],"boulevard":null})"),
       bad_ebm + "term 2 must name one or two ascending features below 2"},
      {ebm(R"({"terms":[[0],[]],"tree_terms":[0],"term_means":[0,0],"boulevard":null})"),
       bad_ebm + "term 1 must name one or two ascending features below 2"},
      {ebm(R"({"terms":[[0],null],"tree_terms":[0],"term_means":[0,0],"boulevard":null})"),
       "invalid type: null, expected a sequence at line 1 column 804"},
      {ebm(R"({"terms":[[0]],"tree_terms":[null],"term_means":[0],"boulevard":null})"),
       "invalid type: null, expected u32 at line 1 column 819"},
      {ebm(R"({"terms":[[0]],"tree_terms":[0],"term_means":[0],"boulevard":{"learning_rate":0.5,"subsample":1}})"),
       "missing field `reg_lambda` at line 1 column 882"},
      {ebm(R"({"terms":[[0]],"tree_terms":[0],"term_means":[0],"boulevard":[0.5,1]})"),
       "invalid length 2, expected struct EbmBoulevard with 3 elements at line 1 column 854"},
      {ebm(R"({"terms":[[0]],"tree_terms":[0],"term_means":[0],"boulevard":[0.5,1,0]})"), "<ok>"},
      {ebm(R"({"terms":[[1]],"tree_terms":[0],"term_means":[0],"boulevard":null})"),
       bad_ebm + "tree 0 splits outside its term's features"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(load_text(doc), want) << doc;
}

// ---------------------------------------------------------------------------
// Stored objective parameters

// A distributional objective's two outputs (of one target).
std::string dist_outputs(const std::string& doc) {
  // The target count stays at 1, unlike in the two-output helper above: the two outputs describe
  // one target.
  return with_all(doc, {{R"("n_outputs":1)", R"("n_outputs":2)"}, {"[0.5]", "[0.5,0.5]"}});
}

TEST(JsonDocument, ObjectiveParams) {
  // Replaces the objective name and puts its parameter record directly after it, so a row can pair
  // any name with any record.
  const auto params = [](const std::string& objective, const std::string& record) {
    return edited(R"("objective":"reg:squarederror")",
                  R"("objective":")" + objective + R"(","objective_params":)" + record);
  };
  // A family stated in the record has to agree with the one the name implies. The messages show
  // stored codes: null is 255 and gamma is 2. An enum value may also be given as an object whose
  // key is the variant and whose value is null. Null is not a way to leave a number out, so it is
  // refused for scale_pos_weight. The array form has twelve places, and a thirteenth element
  // counts as trailing characters.
  const std::pair<std::string, std::string> cases[] = {
      {params("dist:gamma", R"({"distribution":null})"),
       "model format error: objective parameters name distribution 255 for objective `dist:gamma`"},
      {params("reg:squarederror", R"({"distribution":"gamma"})"),
       "model format error: objective parameters name distribution 2 for objective `reg:squarederror`"},
      {params("reg:squarederror", R"({"scale_pos_weight":null})"),
       "invalid type: null, expected f64 at line 1 column 105"},
      {params("reg:squarederror", R"({"scale_pos_weight":2,"zz":[{}],"max_delta_step":0})"), "<ok>"},
      {params("reg:squarederror", R"({"huber_slope":2,"huber_slope":2})"),
       "duplicate field `huber_slope` at line 1 column 111"},
      {params("reg:squarederror", R"({"aft_loss_distribution":"gauss"})"),
       "unknown variant `gauss`, expected one of `normal`, `logistic`, `extreme` at line 1 column 113"},
      {params("reg:squarederror", R"({"aft_loss_distribution":{"extreme":null}})"), "<ok>"},
      {params("reg:squarederror", R"({"aft_loss_distribution":{"extreme":1}})"),
       "invalid type: integer `1`, expected unit at line 1 column 118"},
      {params("reg:squarederror", R"({"lambdarank_num_pair_per_sample":1.5})"),
       "invalid type: floating point `1.5`, expected usize at line 1 column 118"},
      {params("reg:squarederror", R"({"lambdarank_num_pair_per_sample":-1})"),
       "invalid value: integer `-1`, expected usize at line 1 column 117"},
      {params("reg:squarederror", R"({"quantile_alpha":[0.5,"x"]})"),
       "invalid type: string \"x\", expected f64 at line 1 column 107"},
      {params("reg:squarederror", R"([1,0,1.5,1,32,[],[],"normal",1,"fisher","random",null])"), "<ok>"},
      {params("reg:squarederror", R"([1,0,1.5,1,32,[],[],"normal",1,"fisher","random",null,1])"),
       "trailing characters at line 1 column 136"},
      {params("reg:squarederror", "null"),
       "invalid type: null, expected struct PartialStoredObjectiveParams at line 1 column 85"},
      {params("reg:squarederror", R"({"max_delta_step":-1})"),
       "model format error: invalid objective parameters: max_delta_step -1 is not finite and >= 0"},
      {dist_outputs(params("dist:lognormal", R"({"distribution":"log_normal"})")), "<ok>"},
      {dist_outputs(params("dist:negbinomial", R"({"distribution":"negative_binomial","dist_split_direction":"all"})")),
       "<ok>"},
      {dist_outputs(params("dist:normal", R"({"distribution":"normal","dist_gradient":"natural"})")), "<ok>"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(load_text(doc), want) << doc;

  // Absent fields take the defaults of the name; present ones replace them.
  auto poisson = decode_json_model(params("count:poisson", "{}"));
  ASSERT_TRUE(poisson) << poisson.error().to_string();
  // The empty record leaves max_delta_step to the objective's own default, which is 0.7 for
  // count:poisson.
  EXPECT_EQ(poisson->max_delta_step(), 0.7);
  auto gamma = decode_json_model(edited(R"("reg:squarederror")", R"("dist:gamma")"));
  // No parameter record is given at all. The refusal is about the output count and not about the
  // distribution, so the family must already have been filled in.
  ASSERT_FALSE(gamma);  // dist:gamma has two outputs; the family itself came from the name
  EXPECT_EQ(gamma.error().to_string(), "model format error: objective `dist:gamma` has 2 outputs but the model stores 1");
  auto spw = decode_json_model(params("binary:logistic", R"({"scale_pos_weight":2})"));
  ASSERT_TRUE(spw) << spw.error().to_string();
  // The accessor returns an optional, so the expected value is wrapped to compare presence and
  // value together.
  EXPECT_EQ(spw->objective().scale_pos_weight(), std::optional<double>(2.0));
  auto three = decode_json_model(params("reg:tweedie", R"([2,0.5,1.25])"));
  ASSERT_TRUE(three) << three.error().to_string();
  // A short array fills the leading fields in order: scale_pos_weight 2, max_delta_step 0.5 and
  // tweedie_variance_power 1.25. The remaining fields keep their defaults.
  EXPECT_EQ(three->objective().tweedie_variance_power(), std::optional<double>(1.25));
  EXPECT_EQ(three->max_delta_step(), 0.5);
  // The reader alone: the three states of `distribution`.
  const auto read = [](const std::string& text) {
    // Reads the partial record without the later step that merges in defaults, so what was absent
    // can still be seen as absent.
    tj::Reader r(text);
    return objective::PartialStoredObjectiveParams::deserialize(r);
  };
  // An absent field stays empty, a null becomes 255, and a name becomes its code, 3 for poisson.
  // Treating absent and null alike would let a stated null pass for a default, and the dist:gamma
  // row with a null distribution would no longer be refused.
  EXPECT_EQ(read("{}")->distribution, std::nullopt);
  EXPECT_EQ(read(R"({"distribution":null})")->distribution, std::optional<std::uint8_t>(255));
  EXPECT_EQ(read(R"({"distribution":"poisson"})")->distribution, std::optional<std::uint8_t>(3));
  // Huber slope is the fourth place of the array, so three elements leave it empty without an
  // error.
  EXPECT_EQ(read(R"([2,0.5,1.25])")->huber_slope, std::nullopt);
}

}  // namespace
}  // namespace tarnvelde::model
