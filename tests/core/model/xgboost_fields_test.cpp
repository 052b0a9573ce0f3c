/*
 * Pins how loosely typed JSON fields of XGBoost documents become counts, numbers and arrays, and
 * which message a bad field gives. The table tests parse a small JSON text with `doc`, hand it to
 * one reader and compare the value or the exact error text. The scalar readers answer with an
 * empty optional when a value doesn't fit, while the object readers return a result that can carry
 * a `model format error`. An absent key and a present but unusable one are kept apart: the first
 * can fall back to a default or an empty list, the second is an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "support/test_support.hpp"
#include "model/xgboost/fields.hpp"

namespace tarnvelde::model::xgboost {
namespace {

using testing::error_text;
json::Value doc(std::string_view text) { return testing::json_doc(text); }

TEST(XgboostFields, ValueAsCount) {
  struct Case {
    const char* json;
    // An empty optional means refusal and can't be confused with a count of 0, which `false` and
    // `-0.0` both give.
    std::optional<std::uint64_t> want;
  };
  // The rows for text need two routes. 18446744073709551615 comes back exactly, which f64 can't do
  // since it would round to 2^64, and yet `3.0` and `3e0` are accepted as text too, though they
  // aren't plain integers. A float is taken up to 2^53, the point past which f64 no longer holds
  // every integer.
  const Case cases[] = {
      {"3", 3},
      {"3.0", 3},
      {R"("3")", 3},
      {R"("+3")", 3},
      {R"("3.0")", 3},
      {R"("3e0")", 3},
      {"true", 1},
      {"false", 0},
      {"-0.0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {R"("18446744073709551615")", std::numeric_limits<std::uint64_t>::max()},
      {R"("000000000000000000000000042")", 42},
      {"9007199254740992.0", 9007199254740992ull},  // 2^53 as a float
      {"9007199254740994.0", std::nullopt},         // above 2^53 as a float
      {R"("18446744073709551616")", std::nullopt},  // 2^64 as text: neither fits
      {"-1", std::nullopt},
      {"2.5", std::nullopt},
      {R"("ten")", std::nullopt},
      {R"("++3")", std::nullopt},
      {R"("+-3")", std::nullopt},
      {R"(" 3")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("nan")", std::nullopt},
      {"null", std::nullopt},
      {"[3]", std::nullopt},
      {R"({"a": 3})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(value_as_count(doc(c.json)), c.want) << c.json;
}

TEST(XgboostFields, ValueAsNumberAndDecimalText) {
  EXPECT_EQ(value_as_number(doc("true")), 1.0);
  EXPECT_EQ(value_as_number(doc("-7")), -7.0);
  EXPECT_EQ(value_as_number(doc(R"("+2.5e1")")), 25.0);
  EXPECT_EQ(value_as_number(doc(R"("-Infinity")")), -std::numeric_limits<double>::infinity());
  // NaN compares unequal to itself, so an equality check would fail on the right answer.
  EXPECT_TRUE(std::isnan(*value_as_number(doc(R"("NaN")"))));
  // The raw string needs the `x` delimiter because `nan(1)` followed by a quote would end a plain
  // one.
  EXPECT_EQ(value_as_number(doc(R"x("nan(1)")x")), std::nullopt);  // no NaN payloads
  EXPECT_EQ(value_as_number(doc(R"("0x10")")), std::nullopt);
  EXPECT_EQ(value_as_number(doc(R"("1 ")")), std::nullopt);
  EXPECT_EQ(value_as_number(doc("null")), std::nullopt);
  // Out of range literals are infinities or zeros, as when rounding.
  EXPECT_EQ(parse_decimal_f64("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_decimal_f64("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_decimal_f64("1e-400"), 0.0);
  EXPECT_EQ(parse_decimal_f32("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse_decimal_f32("0.000001e-50"), 0.0f);
  EXPECT_EQ(parse_decimal_f32("0.1"), 0.1f);  // rounded once, at f32
  EXPECT_EQ(f64_to_f32(1e300), std::numeric_limits<float>::infinity());
  // As f64 this lies slightly above the largest f32 but is nearer to it than to 2^128, so rounding
  // gives the maximum and not infinity.
  EXPECT_EQ(f64_to_f32(3.4028235e38), std::numeric_limits<float>::max());
  EXPECT_EQ(f64_to_f32(-1e39), -std::numeric_limits<float>::infinity());
}

TEST(XgboostFields, ReadCountArray) {
  struct Case {
    const char* json;
    std::vector<std::uint64_t> want;  // when error is empty
    const char* error;
  };
  // Two messages split the bad entries: `null` yields no number at all, while 1.5, -2 and `inf`
  // are read as numbers that aren't valid counts. The last row shows 2^64 in the shortest digits
  // that identify the f64, hence the trailing zeros.
  const Case cases[] = {
      {R"({"k": [0, 1, 2.0, "3", true, false, -0.0]})", {0, 1, 2, 3, 1, 0, 0}, ""},
      {R"({"k": [18446744073709551615]})", {std::numeric_limits<std::uint64_t>::max()}, ""},
      {R"({"other": [1]})", {}, ""},
      {R"([1, 2])", {}, ""},  // not an object: empty
      {R"({"k": 5})", {}, "model format error: `k` is not an array"},
      {R"({"k": [1, null]})", {}, "model format error: `k` contains a non-numeric entry"},
      {R"({"k": [1.5]})", {}, "model format error: `k` contains an invalid integer 1.5"},
      {R"({"k": [-2]})", {}, "model format error: `k` contains an invalid integer -2"},
      {R"({"k": ["inf"]})", {}, "model format error: `k` contains an invalid integer inf"},
      // 2^64 itself does not fit: the bound is exclusive.
      {R"({"k": [18446744073709551616.0]})", {}, "model format error: `k` contains an invalid integer 18446744073709552000"},
  };
  for (const Case& c : cases) {
    auto r = read_count_array(doc(c.json), "k");
    if (*c.error == '\0') {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << error_text(r);
      EXPECT_EQ(*r, c.want) << c.json;
    } else {
      EXPECT_EQ(error_text(r), c.error) << c.json;
    }
  }
}

TEST(XgboostFields, CountOrRequiredArrayAndAllNumeric) {
  const json::Value o = doc(R"({"n": "12", "bad": [1], "arr": [1, "2", true], "txt": ["x"]})");
  EXPECT_EQ(read_count_or(o, "n", 7).value(), 12u);
  EXPECT_EQ(read_count_or(o, "absent", 7).value(), 7u);
  EXPECT_EQ(read_count_or(doc("3"), "n", 7).value(), 7u);
  // A present entry that isn't a count is an error even though a default was passed; the default
  // covers a missing key and a value that isn't an object.
  EXPECT_EQ(error_text(read_count_or(o, "bad", 7)), "model format error: invalid `bad` [1]");

  EXPECT_EQ(read_required_array(o, "arr", 3).value().size(), 3u);
  EXPECT_EQ(error_text(read_required_array(o, "absent", std::nullopt)), "model format error: missing `absent`");
  EXPECT_EQ(error_text(read_required_array(doc("[]"), "arr", std::nullopt)), "model format error: missing `arr`");
  EXPECT_EQ(error_text(read_required_array(o, "n", std::nullopt)), "model format error: `n` is not an array");
  EXPECT_EQ(error_text(read_required_array(o, "arr", 4)), "model format error: `arr` has 3 entries, not 4");

  // Text and booleans count as numeric when they convert, as `"2"` and `true` do here, whereas
  // `"x"` doesn't.
  EXPECT_TRUE(all_numeric(o.find("arr")->as_array()));
  EXPECT_FALSE(all_numeric(o.find("txt")->as_array()));
  EXPECT_TRUE(all_numeric({}));
}

TEST(XgboostFields, SizeLeafVector) {
  struct Case {
    const char* json;
    std::uint64_t outputs;
    const char* want;  // the count, or the error text
  };
  // The width may be 0, 1 or the model's output count, so 1 passes with 3 outputs and 2 passes
  // with 2, but 3 with 2 outputs is refused. A missing `tree_param`, or one that isn't an object,
  // reads as 0, while a `null` width is an error.
  const Case cases[] = {
      {R"({})", 2, "0"},
      {R"({"tree_param": 5})", 2, "0"},
      {R"({"tree_param": {"size_leaf_vector": "0"}})", 2, "0"},
      {R"({"tree_param": {"size_leaf_vector": "1"}})", 3, "1"},
      {R"({"tree_param": {"size_leaf_vector": "2"}})", 2, "2"},
      {R"({"tree_param": {"size_leaf_vector": 2.0}})", 2, "2"},
      {R"({"tree_param": {"size_leaf_vector": true}})", 2, "1"},
      {R"({"tree_param": {"size_leaf_vector": 3}})", 2,
       "model format error: `size_leaf_vector` 3 is neither 0, 1, nor the model's 2 outputs"},
      {R"({"tree_param": {"size_leaf_vector": "two"}})", 2,
       "model format error: `size_leaf_vector` \"two\" is neither 0, 1, nor the model's 2 outputs"},
      {R"({"tree_param": {"size_leaf_vector": null}})", 2,
       "model format error: `size_leaf_vector` null is neither 0, 1, nor the model's 2 outputs"},
      {R"({"tree_param": {"size_leaf_vector": 2.5}})", 2,
       "model format error: `size_leaf_vector` 2.5 is neither 0, 1, nor the model's 2 outputs"},
  };
  for (const Case& c : cases) {
    auto r = read_size_leaf_vector(doc(c.json), c.outputs);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().to_string(), c.want) << c.json;
  }
}

}  // namespace
}  // namespace tarnvelde::model::xgboost
