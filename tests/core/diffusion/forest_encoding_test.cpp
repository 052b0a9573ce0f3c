// Column statistics, encoding, decoding and the method's JSON of forest
// models.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "diffusion/forest/encoding.hpp"
#include "json/reader.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::diffusion::forest {
namespace {

using ::tarnvelde::testing::kNaN64;

Column categorical(std::vector<double> cats) {
  return Column{ColumnKind::Categorical, cats.front(), cats.back(), cats};
}

TEST(ForestEncoding, ColumnStatisticsAndWidth) {
  // Three columns: continuous, integer, categorical; the categorical column
  // holds -0 and +0 (one category, stored as +0) and a missing value.
  const std::vector<double> rows = {1.5, 3, 0.0, kNaN64, 7, -0.0, -2.0, 5, 2.0, 4.0, kNaN64, kNaN64};
  const std::vector<ColumnKind> kinds = {ColumnKind::Continuous, ColumnKind::Integer, ColumnKind::Categorical};
  auto cols = encode_forest_columns(rows, 3, kinds);
  ASSERT_TRUE(cols) << cols.error().to_string();
  EXPECT_EQ((*cols)[0].min, -2.0);
  EXPECT_EQ((*cols)[0].max, 4.0);
  EXPECT_TRUE((*cols)[0].categories.empty());
  EXPECT_EQ((*cols)[1].min, 3.0);
  EXPECT_EQ((*cols)[1].max, 7.0);
  ASSERT_EQ((*cols)[2].categories.size(), 2u);
  EXPECT_EQ((*cols)[2].categories[0], 0.0);
  EXPECT_FALSE(std::signbit((*cols)[2].categories[0]));
  EXPECT_EQ((*cols)[2].categories[1], 2.0);
  EXPECT_EQ(encoded_width(*cols), 3u);

  // Either zero encodes as the reference level; missing makes every slot NaN.
  std::vector<double> out(3);
  encode_forest_row(*cols, std::vector<double>{1.0, 4.0, -0.0}, out);
  EXPECT_EQ(out[2], 0.0);
  encode_forest_row(*cols, std::vector<double>{1.0, 4.0, 2.0}, out);
  EXPECT_EQ(out[2], 1.0);
  encode_forest_row(*cols, std::vector<double>{1.0, kNaN64, kNaN64}, out);
  EXPECT_TRUE(std::isnan(out[1]) && std::isnan(out[2]));
  EXPECT_EQ(find_category((*cols)[2].categories, -0.0), 0);
  EXPECT_EQ(find_category((*cols)[2].categories, 1.0), -1);

  auto none = encode_forest_columns(std::vector<double>{1.0, kNaN64, 2.0, kNaN64}, 2, std::vector<ColumnKind>(2));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "invalid data: column 1 has no observed value");
}

TEST(ForestEncoding, OneCategoryColumnHasNoSlot) {
  const std::vector<Column> cols = {categorical({5.0}), Column{ColumnKind::Continuous, 0, 1, {}}};
  EXPECT_EQ(encoded_width(cols), 1u);
  const std::vector<Scale> scales = {Scale{0.0, 1.0}};
  std::vector<float> out(2);
  ASSERT_TRUE(decode_forest_rows(cols, scales, std::vector<double>{0.0}, out));
  EXPECT_EQ(out[0], 5.0f);
  EXPECT_EQ(out[1], 0.5f);
  EXPECT_EQ(encoded_width(std::vector<Column>{categorical({5.0})}), 0u);
}

TEST(ForestEncoding, ConstantColumnScalesToMinusOneAndBack) {
  const std::vector<double> table = {3.0, 3.0, 3.0};
  auto scales = fit_scales(table, 1);
  ASSERT_EQ(scales.size(), 1u);
  EXPECT_EQ(scales[0].min, 3.0);
  EXPECT_EQ(scales[0].range, 1.0);
  EXPECT_EQ(scale_value(scales[0], 3.0), -1.0);
  const std::vector<Column> cols = {Column{ColumnKind::Continuous, 3.0, 3.0, {}}};
  std::vector<float> out(1);
  ASSERT_TRUE(decode_forest_rows(cols, scales, std::vector<double>{0.7}, out));
  EXPECT_EQ(out[0], 3.0f);  // clamped to the training range
}

TEST(ForestEncoding, DecodingRules) {
  // Integer columns round halves to even; values are clamped, NaN to min.
  const std::vector<Column> ints = {Column{ColumnKind::Integer, 0.0, 10.0, {}}};
  const std::vector<Scale> unit = {Scale{0.0, 1.0}};  // x = (z + 1) / 2
  struct Case {
    double z;
    float want;
  };
  for (const Case c : {Case{4.0, 2.0f}, Case{6.0, 4.0f}, Case{-9.0, 0.0f}, Case{99.0, 10.0f}, Case{kNaN64, 0.0f}}) {
    std::vector<float> out(1);
    ASSERT_TRUE(decode_forest_rows(ints, unit, std::vector<double>{c.z}, out));
    EXPECT_EQ(out[0], c.want) << c.z;
  }
  // Categorical: the first slot above 0.5 that is largest wins; ties keep the
  // earlier slot; nothing above 0.5 gives the reference category.
  const std::vector<Column> cat = {categorical({1.0, 2.0, 3.0})};
  const std::vector<Scale> two = {Scale{0.0, 1.0}, Scale{0.0, 1.0}};
  struct CatCase {
    double a, b;
    float want;
  };
  for (const CatCase c : {CatCase{0.5, 0.6, 3.0f}, CatCase{0.6, 0.6, 2.0f}, CatCase{0.0, 0.0, 1.0f},
                          CatCase{kNaN64, 0.2, 3.0f}, CatCase{kNaN64, kNaN64, 1.0f}}) {
    std::vector<float> out(1);
    ASSERT_TRUE(decode_forest_rows(cat, two, std::vector<double>{c.a, c.b}, out));
    EXPECT_EQ(out[0], c.want) << c.a << " " << c.b;
  }
  // A value beyond the f32 range fails.
  const std::vector<Column> wide = {Column{ColumnKind::Continuous, -1e300, 1e300, {}}};
  std::vector<float> out(1);
  auto st = decode_forest_rows(wide, unit, std::vector<double>{1e301}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "invalid parameter `n_t`: sampling diverged to non-finite values");
}

TEST(ForestEncoding, IntegerColumnsStayWholeInsideRangesWithFractionalEnds) {
  // Rounded values are clamped to the whole numbers of [min, max]; a range
  // holding none gives the integer nearest the clamped value, one of the two
  // around the range. A continuous column keeps the fractional ends.
  const std::vector<Scale> unit = {Scale{0.0, 1.0}};  // x = (z + 1) / 2
  struct Case {
    ColumnKind kind;
    double min, max, x;
    float want;
  };
  const ColumnKind I = ColumnKind::Integer;
  for (const Case c : {
           Case{I, -2.6, 3.4, -2.6, -2.0f}, Case{I, -2.6, 3.4, -3.7, -2.0f}, Case{I, -2.6, 3.4, 3.6, 3.0f},
           Case{I, -2.6, 3.4, 3.4, 3.0f}, Case{I, -2.6, 3.4, 0.5, 0.0f}, Case{I, -2.6, 3.4, 1.5, 2.0f},
           Case{I, -2.6, 3.4, kNaN64, -2.0f},
           Case{I, 1.5, 2.5, 1.5, 2.0f}, Case{I, 1.5, 2.5, -7.0, 2.0f}, Case{I, 1.5, 2.5, 9.0, 2.0f},
           Case{I, -3.25, -1.75, -1.75, -2.0f}, Case{I, -3.25, -1.75, -100.0, -3.0f},
           // No integer in [0.2, 0.7]: 0 below 0.5 (halves to even), else 1.
           Case{I, 0.2, 0.7, 0.3, 0.0f}, Case{I, 0.2, 0.7, 0.5, 0.0f}, Case{I, 0.2, 0.7, 0.6, 1.0f},
           Case{I, 0.2, 0.7, -5.0, 0.0f}, Case{I, 0.2, 0.7, 9.0, 1.0f}, Case{I, 0.2, 0.7, kNaN64, 0.0f},
           Case{ColumnKind::Continuous, -2.6, 3.4, -3.0, static_cast<float>(-2.6)},
       }) {
    const std::vector<Column> cols = {Column{c.kind, c.min, c.max, {}}};
    std::vector<float> out(1);
    ASSERT_TRUE(decode_forest_rows(cols, unit, std::vector<double>{2.0 * c.x - 1.0}, out));
    EXPECT_EQ(out[0], c.want) << c.min << " " << c.max << " " << c.x;
  }
}

TEST(ForestEncoding, MethodJson) {
  EXPECT_EQ(write_forest_method_json(ForestMethod::flow()), "\"flow\"");
  EXPECT_EQ(write_forest_method_json(ForestMethod::diffusion(0.1, 8.0)),
            "{\"diffusion\":{\"beta_min\":0.1,\"beta_max\":8.0}}");
  auto d = parse_forest_method("{\"diffusion\": [0.5, 3]}");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, ForestMethod::diffusion(0.5, 3.0));
  ASSERT_TRUE(parse_forest_method("{\"flow\": null}"));
  struct Bad {
    const char* text;
    const char* message;
  };
  for (const Bad b : {Bad{"\"diffusion\"", "invalid type: unit variant, expected struct variant"},
                      Bad{"\"flows\"", "unknown variant `flows`, expected `flow` or `diffusion`"},
                      Bad{"{\"diffusion\":{\"beta_min\":1}}", "missing field `beta_max`"},
                      Bad{"{\"diffusion\":[1]}",
                          "invalid length 1, expected struct variant ForestMethod::Diffusion with 2 elements"},
                      Bad{"flow", nullptr}}) {
    auto r = parse_forest_method(b.text);
    ASSERT_FALSE(r) << b.text;
    if (b.message) EXPECT_EQ(r.error().message, b.message) << b.text;
  }
}

}  // namespace
}  // namespace tarnvelde::diffusion::forest
