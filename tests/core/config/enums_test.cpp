/*
 * Pins the configuration enums at three points: the ordered name list of each type, the integer
 * codes, and what `read_enum` makes of a JSON value. Names, codes and accepted JSON texts have to
 * agree, because a code is a position in the name list and the reader quotes that same list when
 * it refuses a value. The expected strings are compared whole, so renaming, reordering or adding
 * an enumerator changes both the list checks and the error texts that spell the choices out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/enums.hpp"
#include "json/value.hpp"

namespace tarnvelde::config {
namespace {

using json::Value;

// Folds both outcomes into one string so that a table row needs a single expected text. A value
// that reads as `TreeMethod::Hist` goes back through `enum_name` and gives "ok:hist"; a refusal
// gives the error text, which has no "ok:" in front.
template <class E>
std::string read_text(const Value& v) {
  auto r = read_enum<E>(v);
  if (r) return std::string("ok:") + std::string(enum_name(*r));
  return r.error().to_string();
}

// The pair type has a const key so that the braced list can be handed to the `json::Object`
// constructor as it is. An empty list builds an empty map, which the reader has to refuse as well.
Value object(std::initializer_list<std::pair<const std::string, Value>> entries) { return Value(json::Object(entries)); }

TEST(ConfigEnums, NamesAndCodesFollowTheFixedOrder) {
  // Copies the span into a vector, since the comparison and the failure printout need a container
  // with `==`. Only the views are copied, not the characters.
  auto names = [](auto span) { return std::vector<std::string_view>(span.begin(), span.end()); };
  using V = std::vector<std::string_view>;
  EXPECT_EQ(names(enum_names<BoosterKind>()), (V{"gbtree", "dart", "gblinear", "boulevard", "ebm"}));
  EXPECT_EQ(names(enum_names<Device>()), (V{"cpu", "metal", "gpu"}));
  EXPECT_EQ(names(enum_names<TreeMethod>()), (V{"auto", "exact", "approx", "hist"}));
  EXPECT_EQ(names(enum_names<GrowPolicy>()), (V{"depthwise", "lossguide", "symmetric"}));
  EXPECT_EQ(names(enum_names<SamplingMethod>()), (V{"uniform", "gradient_based"}));
  EXPECT_EQ(names(enum_names<AftDistribution>()), (V{"normal", "logistic", "extreme"}));
  EXPECT_EQ(names(enum_names<DistSplitDirection>()), (V{"random", "cyclic", "all"}));
  EXPECT_EQ(names(enum_names<DistGradient>()), (V{"fisher", "hessian", "natural"}));
  EXPECT_EQ(names(enum_names<MonotoneDirection>()), (V{"none", "increasing", "decreasing"}));
  EXPECT_EQ(names(enum_names<ShrinkMode>()), (V{"constant", "decreasing"}));
  EXPECT_EQ(names(enum_names<ProcessType>()), (V{"default", "update"}));
  EXPECT_EQ(names(enum_names<MultiStrategy>()), (V{"one_output_per_tree", "multi_output_tree"}));

  // A code is the zero-based position in the list above: `hist` is the fourth tree method, so 3.
  // `Device` has three names, so 2 is the last valid code and 3 gives no value instead of a wrong
  // enumerator.
  EXPECT_EQ(enum_code(TreeMethod::Hist), 3);
  EXPECT_EQ(enum_code(ShrinkMode::Decreasing), 1);
  EXPECT_EQ(enum_from_code<Device>(2), Device::Gpu);
  EXPECT_EQ(enum_from_code<Device>(3), std::nullopt);
  EXPECT_EQ(*read_enum<ShrinkMode>(Value("decreasing")), ShrinkMode::Decreasing);
  EXPECT_EQ(*read_enum<Device>(Value("metal")), Device::Metal);
  EXPECT_EQ(*read_enum<MultiStrategy>(Value("multi_output_tree")), MultiStrategy::MultiOutputTree);
  EXPECT_EQ(*read_enum<ProcessType>(Value("update")), ProcessType::Update);
}

TEST(ConfigEnums, RefusedValuesGiveTheReaderTexts) {
  const std::string tree_choices = "one of `auto`, `exact`, `approx`, `hist`";
  struct Case {
    Value value;
    std::string want;
  };
  // Matching is exact: case and outer spaces count, and the refused text is quoted back unchanged.
  // In the tagged form the key is judged before its value, so `{"Hist": 1}` reports the unknown
  // variant and not the integer. Two keys are refused even when both are valid names.
  const std::vector<Case> tree_cases = {
      {Value("hist"), "ok:hist"},
      {Value("Hist"), "unknown variant `Hist`, expected " + tree_choices},
      {Value(" hist"), "unknown variant ` hist`, expected " + tree_choices},
      {Value("hist "), "unknown variant `hist `, expected " + tree_choices},
      {Value(""), "unknown variant ``, expected " + tree_choices},
      {Value(3), "invalid type: integer `3`, expected string or map"},
      {Value(-2), "invalid type: integer `-2`, expected string or map"},
      {Value(2.0), "invalid type: floating point `2.0`, expected string or map"},
      {Value(0.25), "invalid type: floating point `0.25`, expected string or map"},
      {Value(true), "invalid type: boolean `true`, expected string or map"},
      {Value(), "invalid type: null, expected string or map"},
      {Value(json::Array{Value("hist")}), "invalid type: sequence, expected string or map"},
      // The tagged form: one key naming the value, whose value must be null.
      {object({{"hist", Value()}}), "ok:hist"},
      {object({{"hist", Value(1)}}), "invalid type: integer `1`, expected unit"},
      {object({{"hist", Value("x")}}), "invalid type: string \"x\", expected unit"},
      {object({{"Hist", Value(1)}}), "unknown variant `Hist`, expected " + tree_choices},
      {object({}), "invalid value: map, expected map with a single key"},
      {object({{"approx", Value()}, {"hist", Value()}}), "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : tree_cases) EXPECT_EQ(read_text<TreeMethod>(c.value), c.want);

  // 0 is the code of `gbtree`, yet the reader takes no codes, only names.
  EXPECT_EQ(read_text<BoosterKind>(Value(0)), "invalid type: integer `0`, expected string or map");
  EXPECT_EQ(read_text<BoosterKind>(Value()), "invalid type: null, expected string or map");
  EXPECT_EQ(read_text<BoosterKind>(Value("GBTREE")),
            "unknown variant `GBTREE`, expected one of `gbtree`, `dart`, `gblinear`, `boulevard`, `ebm`");
  // With exactly two choices the text reads "`a` or `b`"; the "one of" list starts at three.
  EXPECT_EQ(read_text<ShrinkMode>(Value("linear")),
            "unknown variant `linear`, expected `constant` or `decreasing`");
  EXPECT_EQ(read_text<MonotoneDirection>(Value("up")),
            "unknown variant `up`, expected one of `none`, `increasing`, `decreasing`");
  EXPECT_EQ(read_text<MultiStrategy>(Value("multi_output")),
            "unknown variant `multi_output`, expected `one_output_per_tree` or `multi_output_tree`");
  EXPECT_EQ(read_text<ProcessType>(Value("refresh")), "unknown variant `refresh`, expected `default` or `update`");
  // Reader errors carry no position.
  EXPECT_EQ(read_enum<TreeMethod>(Value(1)).error().line, 0u);
}

}  // namespace
}  // namespace tarnvelde::config
