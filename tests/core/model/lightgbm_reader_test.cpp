/*
 * Tests the loading of LightGBM text models into a BoostedModel, at two levels. Document tests
 * build a whole model text with Doc, change one part of it and pass it to
 * BoostedModel::from_lightgbm, while block tests hand the lines of one tree to read_lightgbm_tree,
 * mostly through stump_with and tree_error. Most expectations compare a complete error message, so
 * they fix both the wording and which check reports first. The recurring numeric theme is that
 * LightGBM sends a value left when it is at or below an f64 threshold, while the loaded tree sends
 * it left when it is strictly below an f32 condition.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "model/lightgbm/arrays.hpp"
#include "model/lightgbm/block.hpp"
#include "model/lightgbm/tree_block.hpp"
#include "model/model.hpp"
#include "pool/pool.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::model {
namespace {

using lightgbm::MissingType;

// The most negative finite f32, bits 0xFF7FFFFF. As a split condition no finite value is strictly
// below it, so it sends them all right; the swapped-children cases depend on that.
constexpr float kLowest = -std::numeric_limits<float>::max();

// Comparing bit patterns tells -0.0 from 0.0 and neighbouring floats from each other, where ==
// would call the two zeros equal.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// A stump on feature 0: values at or below 0.5 go to leaf 0.
constexpr std::string_view kStump =
    "num_leaves=2\nnum_cat=0\nsplit_feature=0\nsplit_gain=4\nthreshold=0.5\ndecision_type=2\n"
    "left_child=-1\nright_child=-2\nleaf_value=-1 1\nleaf_weight=2 3\nleaf_count=2 3\n"
    "internal_value=0\ninternal_weight=5\ninternal_count=5\nis_linear=0\nshrinkage=1\n";

// The tree block LightGBM writes for a tree without splits.
constexpr std::string_view kOneLeaf =
    "num_leaves=1\nnum_cat=0\nsplit_feature=\nsplit_gain=\nthreshold=\ndecision_type=\nleft_child=\n"
    "right_child=\nleaf_value=0.75\nleaf_weight=\nleaf_count=300\ninternal_value=\ninternal_weight=\n"
    "internal_count=\nis_linear=0\nshrinkage=1\n";

// A model text: header lines, then each block as "Tree=k" and its lines,
// then the end marker and `tail`.
struct Doc {
  // `first` and `num_class` hold bare text that text() completes into a line. The other header
  // fields hold whole lines with their newline, so setting one to "" removes that line from the
  // header.
  std::string first = "tree";
  std::string version = "version=v4\n";
  std::string num_class = "1";
  std::string per_round = "num_tree_per_iteration=1\n";
  std::string objective = "objective=regression\n";
  // The highest index is 1, so the model has two features. That agrees with the default feature
  // count of tree_error and with the two-element rows the predictions use.
  std::string features = "max_feature_idx=1\nfeature_names=a b\nfeature_infos=[0:1] [0:1]\n";
  std::string label = "label_index=0\n";
  std::string extra;  // further header lines
  std::vector<std::string> trees{std::string(kStump)};
  std::string tail = "\nparameters:\n[boosting: gbdt]\nend of parameters\n";
  std::string eol = "\n";

  // Joins the parts with LF and converts line ends last, so a CRLF document differs from its LF
  // twin in nothing but the line ends, including those inside tree blocks.
  std::string text() const {
    std::string t = first + "\n" + version + "num_class=" + num_class + "\n" + per_round + label + features +
                    objective + extra + "\n";
    // Blocks are numbered by position, so a gap in the numbering can only be made by patching the
    // finished text. A block already ends in a newline, hence the "\n\n" leaves two blank lines
    // after it, which the tree_sizes spans count.
    for (std::size_t k = 0; k < trees.size(); ++k) t += "Tree=" + std::to_string(k) + "\n" + trees[k] + "\n\n";
    t += "end of trees\n" + tail;
    if (eol != "\n") {
      std::string crlf;
      for (char c : t) {
        if (c == '\n') crlf += eol;
        else crlf.push_back(c);
      }
      return crlf;
    }
    return t;
  }
};

// The text is a temporary that is gone when this returns, so the tests that inspect the model
// afterwards also rely on it keeping no view into the text.
Result<BoostedModel> load(const Doc& d) { return BoostedModel::from_lightgbm(d.text()); }

std::string load_error(const Doc& d) { return testing::error_text(load(d)); }

// Adds the prefix of errors raised while reading the document. Errors from read_lightgbm_tree come
// without it, and the later checks on the finished model say just "model format error: ".
std::string refusal(std::string_view message) { return "model format error: LightGBM model: " + std::string(message); }

// A tree block from its lines; the text must outlive the block.
lightgbm::TreeBlock block_of(std::string_view lines) {
  lightgbm::TreeBlock block;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::size_t nl = lines.find('\n', i);
    // When no newline is left, nl is npos and nl - i is still larger than what remains, so substr
    // stops at the end of the text and the last line is taken whole.
    const std::string_view line = lines.substr(i, nl - i);
    // add_line returns a value when it refuses a line. Lines it must refuse, such as unknown or
    // duplicate keys, are therefore tested through a Doc and not through this helper.
    EXPECT_FALSE(block.add_line(line).has_value()) << line;
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return block;
}

// The stump with `key=value` put in place of (or added as) that key's line.
std::string stump_with(std::string_view key, std::string_view value, std::string_view base = kStump) {
  std::string out;
  bool replaced = false;
  std::size_t i = 0;
  while (i < base.size()) {
    // `base` has to end in a newline: the loop moves on to nl + 1, and npos + 1 wraps to 0, which
    // would start over. The result ends in one too, so calls can be nested to change several keys.
    const std::size_t nl = base.find('\n', i);
    std::string_view line = base.substr(i, nl - i);
    // Compares the whole key, so replacing `num_cat` leaves other keys that share its beginning
    // alone.
    if (line.substr(0, line.find('=')) == key) {
      out += std::string(key) + "=" + std::string(value) + "\n";
      replaced = true;
    } else {
      out += std::string(line) + "\n";
    }
    i = nl + 1;
  }
  // A key the base lacks, such as `cat_boundaries` or `leaf_const`, goes at the end of the block;
  // the reader is expected to find it there.
  if (!replaced) out += std::string(key) + "=" + std::string(value) + "\n";
  return out;
}

// Gives the refusal of a block, or "<ok>" when it is accepted, so that both outcomes can be
// checked with one string comparison. The default of two features makes feature index 2 the first
// one out of range.
std::string tree_error(const std::string& lines, std::uint64_t n_features = 2) {
  const auto block = block_of(lines);
  auto t = lightgbm::read_lightgbm_tree(block, n_features);
  return t ? std::string("<ok>") : t.error();
}

// ---- the document ----

TEST(LightgbmReader, LoadsAStumpModel) {
  auto m = load(Doc{});
  // ASSERT rather than EXPECT, because the lines below dereference the result and must not run on
  // an error. The streamed message is evaluated only on failure, so calling error() there is fine.
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->objective().name(), "reg:squarederror");
  EXPECT_EQ(m->n_features, 2u);
  EXPECT_EQ(m->n_outputs, 1u);
  EXPECT_EQ(m->base_score, std::vector<float>{0.0f});
  ASSERT_EQ(m->trees().size(), 1u);
  const auto& nodes = m->trees()[0].nodes;
  // Splits come first and leaves follow them. LightGBM names leaf k as -(k + 1), so with one split
  // the children -1 and -2 become nodes 1 and 2.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].left, 1);
  EXPECT_EQ(nodes[0].right, 2);
  EXPECT_EQ(nodes[0].sum_hess, 5.0f);
  EXPECT_EQ(nodes[0].split_gain, 4.0f);
  EXPECT_EQ(nodes[1].leaf_value, -1.0f);
  EXPECT_EQ(nodes[2].leaf_value, 1.0f);
  EXPECT_EQ(nodes[2].sum_hess, 3.0f);
  // 0.5 itself still goes left: the condition is the f32 above 0.5.
  EXPECT_EQ(m->trees()[0].predict_values(std::vector<float>{0.5f, 0.0f}), -1.0f);
  // The next f32 above 0.5 equals the stored condition, is not below it, and so is the first value
  // to go right.
  EXPECT_EQ(m->trees()[0].predict_values(std::vector<float>{std::nextafter(0.5f, 1.0f), 0.0f}), 1.0f);
}

// A case with several oddities also fixes the order of the checks. The overflowing
// `max_feature_idx` leaves out the feature_names and feature_infos lines as well, yet the overflow
// has to be what is reported.
TEST(LightgbmReader, DocumentRefusals) {
  struct Case {
    const char* what;
    std::function<void(Doc&)> edit;
    std::string want;
  };
  // Where a value is checked against another, the rest is kept consistent so that the intended
  // check is the one reached. Zero trees per iteration has to be refused before any remainder by
  // it is taken, and the largest 64-bit index has to be refused because adding one would wrap to 0
  // features.
  const std::vector<Case> cases = {
      {"first line", [](Doc& d) { d.first = " tree"; }, refusal("not a LightGBM text model (the first line is not `tree`)")},
      {"capitalised", [](Doc& d) { d.first = "Tree"; }, refusal("not a LightGBM text model (the first line is not `tree`)")},
      {"version v3", [](Doc& d) { d.version = "version=v3\n"; }, refusal("model version \"v3\" is not LightGBM 4.x's `v4`")},
      {"version missing", [](Doc& d) { d.version = ""; }, refusal("model version \"(missing)\" is not LightGBM 4.x's `v4`")},
      {"version escaped", [](Doc& d) { d.version = "version=a\"\\\tb\n"; },
       refusal("model version \"a\\\"\\\\\\tb\" is not LightGBM 4.x's `v4`")},
      {"unknown header", [](Doc& d) { d.extra = "pandas=1\n"; }, refusal("unknown header line `pandas=1`")},
      {"duplicate header", [](Doc& d) { d.extra = "num_class=1\n"; }, refusal("duplicate header key `num_class`")},
      {"bare average_output", [](Doc& d) { d.extra = "average_output\n"; },
       refusal("`average_output` (random forest, `boosting=rf`) models are not supported: LightGBM averages their "
               "trees in predictions but sums them in raw scores and SHAP values, which no single margin can express")},
      {"empty average_output", [](Doc& d) { d.extra = "average_output=\n"; },
       refusal("`average_output` (random forest, `boosting=rf`) models are not supported: LightGBM averages their "
               "trees in predictions but sums them in raw scores and SHAP values, which no single margin can express")},
      {"no trees", [](Doc& d) { d.trees.clear(); }, refusal("0 trees do not hold one whole iteration of 1 trees")},
      {"zero per round", [](Doc& d) { d.per_round = "num_tree_per_iteration=0\n"; },
       refusal("1 trees do not hold one whole iteration of 0 trees")},
      {"7 trees, 3 per round",
       [](Doc& d) {
         // Objective, class count and trees per iteration all say 3, which leaves the tree count
         // as the sole mismatch: 7 trees are two iterations and one left over.
         d.num_class = "3";
         d.per_round = "num_tree_per_iteration=3\n";
         d.objective = "objective=multiclass num_class:3\n";
         d.trees.assign(7, std::string(kStump));
       },
       refusal("7 trees do not fill whole iterations of 3")},
      {"outputs differ",
       [](Doc& d) {
         // Two trees fill one iteration of two, so the count checks pass and the comparison with
         // the objective's single output is reached.
         d.per_round = "num_tree_per_iteration=2\n";
         d.trees.assign(2, std::string(kStump));
       },
       refusal("`num_tree_per_iteration` 2 does not match the 1 outputs of objective `regression`")},
      {"missing max_feature_idx", [](Doc& d) { d.features = "feature_names=a b\nfeature_infos=x y\n"; },
       refusal("missing header key `max_feature_idx`")},
      {"max_feature_idx overflows", [](Doc& d) { d.features = "max_feature_idx=18446744073709551615\n"; },
       refusal("`max_feature_idx` overflows")},
      {"max_feature_idx invalid", [](Doc& d) { d.features = "max_feature_idx=-1\n"; },
       refusal("invalid `max_feature_idx` value `-1`")},
      {"feature names", [](Doc& d) { d.features = "max_feature_idx=1\nfeature_names=a  \nfeature_infos=x y\n"; },
       refusal("`feature_names` lists 1 features, `max_feature_idx` implies 2")},
      {"monotone constraints", [](Doc& d) { d.extra = "monotone_constraints=0 1 0\n"; },
       refusal("`monotone_constraints` lists 3 features, `max_feature_idx` implies 2")},
      {"label_index", [](Doc& d) { d.label = "label_index=first\n"; }, refusal("invalid `label_index` value `first`")},
      {"label_index missing", [](Doc& d) { d.label = ""; }, refusal("missing header key `label_index`")},
      {"num_class invalid", [](Doc& d) { d.num_class = "+"; }, refusal("invalid `num_class` value `+`")},
      {"unknown tree key", [](Doc& d) { d.trees[0] += "leaf_shape=1\n"; }, refusal("tree 0: unknown key `leaf_shape`")},
      {"duplicate tree key", [](Doc& d) { d.trees[0] += "num_cat=0\n"; }, refusal("tree 0: duplicate key `num_cat`")},
      {"malformed tree line", [](Doc& d) { d.trees[0] += "hello\n"; }, refusal("tree 0: malformed line `hello`")},
      {"split naming itself", [](Doc& d) { d.trees[0] = stump_with("left_child", "0"); },
       "model format error: tree 0 contains invalid nodes"},
      {"tree refusal", [](Doc& d) { d.trees[0] = stump_with("leaf_value", "1e39 0"); },
       refusal("tree 0: leaf 0 value 1000000000000000000000000000000000000000 is not a finite f32")},
  };
  for (const Case& c : cases) {
    if (c.want.empty()) continue;
    // A fresh document per case, so that no edit carries over into the next one.
    Doc d;
    c.edit(d);
    EXPECT_EQ(load_error(d), c.want) << c.what;
  }

  // Blocks numbered 0, then 2.
  Doc two;
  two.trees.push_back(std::string(kStump));
  std::string text = two.text();
  // Both strings have six characters and the second block alone contains "Tree=1", so this changes
  // the number and nothing else.
  text.replace(text.find("Tree=1"), 6, "Tree=2");
  EXPECT_EQ(testing::error_text(BoostedModel::from_lightgbm(text)), refusal("expected `Tree=1`, found `Tree=2`"));

  // No end marker.
  std::string cut = Doc{}.text();
  // Cuts just before the marker, so both the marker and the parameters section are gone while the
  // tree block itself stays complete.
  cut.resize(cut.find("end of trees"));
  EXPECT_EQ(testing::error_text(BoostedModel::from_lightgbm(cut)), refusal("truncated: no `end of trees` line"));

  // Empty text and blank lines only.
  EXPECT_EQ(testing::error_text(BoostedModel::from_lightgbm("")),
            refusal("not a LightGBM text model (the first line is not `tree`)"));
  EXPECT_EQ(testing::error_text(BoostedModel::from_lightgbm("\n\r\n\n")),
            refusal("not a LightGBM text model (the first line is not `tree`)"));
}

TEST(LightgbmReader, ManyTreesReadAlikeOnAnyPoolAndNameTheFirstBadOne) {
  // Enough trees for the blocks to be read on the pool.
  Doc good;
  good.trees.clear();
  for (int k = 0; k < 64; ++k) good.trees.push_back(stump_with("leaf_value", std::to_string(k) + " -0.25"));
  Doc bad = good;
  // The later bad tree is there as a decoy. With eight workers tree 50 may fail before tree 37 is
  // read, and the loader must still report the lowest index, so the message does not depend on
  // timing.
  bad.trees[50] = stump_with("threshold", "nan");
  bad.trees[37] = stump_with("split_feature", "9");
  // One worker gives the sequential result as the yardstick; eight allow blocks to be read at the
  // same time.
  for (const std::size_t workers : {std::size_t{1}, std::size_t{8}}) {
    auto pool = pool::ThreadPool::build(workers);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    const auto loaded = (*pool)->install([&] { return load(good); });
    ASSERT_TRUE(loaded.has_value()) << testing::error_text(loaded);
    ASSERT_EQ(loaded->trees().size(), 64u);
    // Leaf 0 of tree k was written as k, so this value shows that the trees kept their order in
    // the text and not the order in which they finished.
    EXPECT_EQ(loaded->trees()[63].nodes[1].leaf_value, 63.0f);
    EXPECT_EQ(loaded->trees()[5].nodes[2].leaf_value, -0.25f);
    EXPECT_EQ((*pool)->install([&] { return load_error(bad); }),
              refusal("tree 37: node 0: split feature 9 is out of range"));
  }
}

TEST(LightgbmReader, LeadingBlankLinesAndCrlfLoad) {
  // One blank line ends in LF and one in CRLF; both are skipped before the first line is compared
  // with `tree`.
  EXPECT_TRUE(BoostedModel::from_lightgbm("\n\r\n" + Doc{}.text()));
  Doc crlf;
  crlf.eol = "\r\n";
  EXPECT_TRUE(load(crlf)) << load_error(crlf);
}

TEST(LightgbmReader, TreeSizes) {
  // LightGBM's span of a block: its lines and the two blank lines after it.
  const std::string span = std::to_string(std::string("Tree=0\n").size() + kStump.size() + 2);
  Doc d;
  d.trees.push_back(std::string(kStump));
  d.extra = "tree_sizes=" + span + " " + span + "\n";
  EXPECT_TRUE(load(d)) << load_error(d);

  d.extra = "tree_sizes=" + span + "  +" + span + " \n";  // empty pieces skipped, "+" accepted
  EXPECT_TRUE(load(d)) << load_error(d);

  // One size for two trees is too few. The next case has two pieces, but `x` is no number, and it
  // gets the same message.
  d.extra = "tree_sizes=" + span + "\n";
  EXPECT_EQ(load_error(d), refusal("`tree_sizes` does not list the 2 trees"));
  d.extra = "tree_sizes=" + span + " x\n";
  EXPECT_EQ(load_error(d), refusal("`tree_sizes` does not list the 2 trees"));
  d.extra = "tree_sizes=" + span + " " + span + " 1\n";
  EXPECT_EQ(load_error(d), refusal("`tree_sizes` lists more than the 2 trees"));
  // The first size is right, so the message must name tree 1, with the span that was measured and
  // the one recorded.
  d.extra = "tree_sizes=" + span + " 7\n";
  EXPECT_EQ(load_error(d), refusal("tree 1 spans " + span + " bytes but `tree_sizes` records 7"));

  // A CRLF copy of the text with LightGBM's LF sizes is refused and says why;
  // the same file without `tree_sizes` loads.
  d.extra = "tree_sizes=" + span + " " + span + "\n";
  d.eol = "\r\n";
  // CRLF adds one byte per line: the 16 lines of the stump, the `Tree=0` line and the two blank
  // lines. The span of 243 bytes thus becomes 262.
  const std::string crlf_span =
      std::to_string(std::stoul(span) + 3 + static_cast<std::size_t>(std::count(kStump.begin(), kStump.end(), '\n')));
  EXPECT_EQ(load_error(d), refusal("tree 0 spans " + crlf_span + " bytes but `tree_sizes` records " + span +
                                   " (the file has CRLF line ends; LightGBM writes LF)"));
  d.extra.clear();
  EXPECT_TRUE(load(d)) << load_error(d);
}

TEST(LightgbmReader, ObjectiveLines) {
  struct Case {
    // The value is taken as it stands, trailing spaces included, so the table also covers how the
    // objective line is split into name and options.
    std::string line;      // the objective header line's value; "-" for none
    std::string num_class;
    std::string params;    // lines of the parameters section
    std::string want;      // the objective name, or the refusal after "LightGBM model: "
    // Sets the trees per iteration and the number of trees as well as the expected n_outputs, so
    // that accepted cases get past the tree count checks.
    std::uint64_t outputs = 1;
    // Differs from `outputs` for softmax: multiclass gives 3 outputs for one target, whereas
    // multiclassova becomes three separate logistic targets.
    std::uint64_t targets = 1;
  };
  // `sigmoid` is compared as a number, so both 1 and 1.0 pass while 2 is refused. The multiclass
  // refusals keep one tree per iteration, which also shows that the disagreement with `num_class`
  // is reported before any mismatch of the outputs.
  const std::vector<Case> cases = {
      {"regression   ", "1", "", "reg:squarederror"},
      {"regression_l1", "1", "", "reg:absoluteerror"},
      {"mape", "1", "", "reg:absoluteerror"},
      {"fair", "1", "", "reg:squarederror"},
      {"huber", "1", "", "reg:pseudohubererror"},
      {"quantile", "1", "[alpha: 0.25]", "reg:quantileerror"},
      {"poisson", "1", "", "count:poisson"},
      {"gamma", "1", "", "reg:gamma"},
      {"tweedie", "1", "", "reg:tweedie"},
      {"binary sigmoid:1", "1", "", "binary:logistic"},
      {"binary sigmoid:1.0", "1", "", "binary:logistic"},
      {"multiclass num_class:3", "3", "", "multi:softprob", 3, 1},
      {"multiclassova num_class:3 sigmoid:1", "3", "", "binary:logistic", 3, 3},
      {"cross_entropy", "1", "", "reg:logistic"},
      {"lambdarank", "1", "", "rank:ndcg"},
      {"rank_xendcg", "1", "", "rank:ndcg"},
      {"-", "1", "",
       "the model has no objective (trained with a custom objective); tarnvelde cannot tell its prediction transform"},
      {"regression sqrt", "1", "",
       "objective `regression sqrt` uses `reg_sqrt`, whose transform `sign(x) * x^2` no tarnvelde objective applies"},
      {"cross_entropy_lambda", "1", "",
       "objective `cross_entropy_lambda` predicts `log(1 + exp(x))`, a transform no tarnvelde objective applies"},
      {"binary sigmoid:2", "1", "",
       "objective `binary sigmoid:2`: `sigmoid` 2 scales the logistic transform, which tarnvelde's logistic objectives "
       "fix at 1"},
      {"binary", "1", "", "objective `binary` has no `sigmoid`"},
      {"regression sigmoid:1", "1", "", "objective `regression sigmoid:1` has an unknown option `sigmoid`"},
      {"regression shape:1", "1", "", "objective `regression shape:1` has an unknown option `shape:1`"},
      {"multiclass num_class:1", "1", "", "objective `multiclass num_class:1` does not match `num_class` 1"},
      {"multiclass num_class:4", "3", "", "objective `multiclass num_class:4` does not match `num_class` 3"},
      {"multiclass", "3", "", "objective `multiclass` does not match `num_class` 3"},
      {"regression", "2", "", "objective `regression` with `num_class` 2"},
      {"regression num_class:1", "1", "", "objective `regression num_class:1` with `num_class` 1"},
      {"softmax", "1", "", "unsupported objective `softmax`"},
      {"huber", "1", "[alpha: inf]", "invalid parameter `alpha` value `inf`"},
      {"huber", "1", "[alpha: 0]",
       "objective `huber`: invalid parameter `huber_slope`: must be > 0, got 0"},
      {"quantile", "1", "[alpha: 1.5]", ""},  // the alpha-list check's own text, checked by prefix below
      {"tweedie", "1", "[tweedie_variance_power: 2]", ""},
  };
  for (const Case& c : cases) {
    Doc d;
    d.objective = c.line == "-" ? "" : "objective=" + c.line + "\n";
    d.num_class = c.num_class;
    d.per_round = "num_tree_per_iteration=" + std::to_string(c.outputs) + "\n";
    d.trees.assign(c.outputs, std::string(kStump));
    d.tail = "\nparameters:\n" + c.params + "\nend of parameters\n";
    auto m = load(d);
    // An empty `want` asks for a refusal of which just the beginning is compared; the rest belongs
    // to the parameter check and may be reworded there.
    if (c.want.empty()) {
      ASSERT_FALSE(m) << c.line;
      EXPECT_TRUE(m.error().to_string().starts_with(refusal("objective `" + c.line + "`: invalid parameter `")))
          << m.error().to_string();
      continue;
    }
    // Objective names contain no space and the refusal texts do, so a space decides whether the
    // case must load or fail.
    if (c.want.find(' ') == std::string::npos) {
      ASSERT_TRUE(m) << c.line << ": " << m.error().to_string();
      EXPECT_EQ(m->objective().name(), c.want) << c.line;
      EXPECT_EQ(m->n_outputs, c.outputs) << c.line;
      EXPECT_EQ(m->n_targets, c.targets) << c.line;
    } else {
      EXPECT_EQ(testing::error_text(m), refusal(c.want)) << c.line;
    }
  }
}

TEST(LightgbmReader, ObjectiveParameters) {
  auto with_params = [](std::string objective, std::string params) {
    Doc d;
    d.objective = "objective=" + objective + "\n";
    // The `[alpha: 0.1]` after the end marker has to be ignored. If it were read, being the last
    // alpha line, the quantile model would get 0.1 instead of 0.4 and the huber model 0.1 instead
    // of its default.
    d.tail = "\nparameters:\n" + params + "end of parameters\n[alpha: 0.1]\n";
    return load(d);
  };
  // The last of two lines wins; "[alpha:0.5]" is not a parameter line.
  auto q = with_params("quantile", "[alpha: 0.3]\n[alpha:  0.4 ]\n");
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_EQ(*q->objective().alphas(), std::vector<double>{0.4});
  auto fallback = with_params("huber", "[alpha:0.5]\n");
  ASSERT_TRUE(fallback);
  // 0.9 is the default. The line given lacks the space after the colon, so it is not taken as a
  // parameter, and it is not refused either.
  EXPECT_EQ(fallback->objective().huber_slope(), 0.9);
  auto poisson = with_params("poisson", "[poisson_max_delta_step: 0.25]\n");
  ASSERT_TRUE(poisson);
  EXPECT_EQ(poisson->max_delta_step(), 0.25);
  auto poisson_default = with_params("poisson", "");
  ASSERT_TRUE(poisson_default);
  // Without a parameter line the step limit is 0.7, so it is never left unset for a loaded poisson
  // model.
  EXPECT_EQ(poisson_default->max_delta_step(), 0.7);
  auto tweedie = with_params("tweedie", "[tweedie_variance_power: 1.25]\n");
  ASSERT_TRUE(tweedie);
  EXPECT_EQ(tweedie->objective().tweedie_variance_power(), 1.25);
  // A negative poisson_max_delta_step is the model check's refusal.
  EXPECT_EQ(testing::error_text(with_params("poisson", "[poisson_max_delta_step: -1]\n")),
            "model format error: invalid objective parameters: max_delta_step -1 is not finite and >= 0");
}

// ---- tree blocks ----

TEST(LightgbmTreeBlock, OneLeafTreeAsLightgbmWritesIt) {
  // `leaf_weight=` with no entries: read literally it would have 0 entries
  // where the leaf count asks for 1.
  const std::string text(kOneLeaf);
  const auto block = block_of(text);
  auto t = lightgbm::read_lightgbm_tree(block, 2);
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->nodes.size(), 1u);
  EXPECT_TRUE(t->nodes[0].is_leaf());
  EXPECT_EQ(t->nodes[0].leaf_value, 0.75f);
  // The cover comes from `leaf_count`; `leaf_weight` is empty here and could not supply it.
  EXPECT_EQ(t->nodes[0].sum_hess, 300.0f);

  Doc d;
  d.trees = {std::string(kOneLeaf), std::string(kStump)};
  // Drops `num_tree_per_iteration` altogether. Unlike `max_feature_idx`, this key may be missing,
  // and the two trees must still load.
  d.per_round = "";
  EXPECT_TRUE(load(d)) << load_error(d);

  // Entries that are present are still checked; split arrays are not read.
  EXPECT_EQ(tree_error(stump_with("split_gain", "1", kOneLeaf)), "`split_gain` has 1 entries, expected 0");
  EXPECT_EQ(tree_error(stump_with("leaf_weight", "1 2", kOneLeaf)), "`leaf_weight` has 2 entries, expected 1");
  EXPECT_EQ(tree_error(stump_with("split_feature", "x y", kOneLeaf)), "<ok>");
  // In a tree with splits an empty checked array keeps its count.
  EXPECT_EQ(tree_error(stump_with("leaf_weight", "")), "`leaf_weight` has 0 entries, expected 2");
}

// If an array were sized from such a count before the entries were compared with it, the test
// would run out of memory instead of getting a message.
TEST(LightgbmTreeBlock, CountsFromTheTextNeverSizeAllocations) {
  // Each count is far beyond memory; the entries present decide.
  EXPECT_EQ(tree_error(stump_with("num_leaves", "18446744073709551615")),
            "`leaf_value` has 2 entries, expected 18446744073709551615");
  // This is 2^62. Multiplied by a 4-byte element it is 2^64, which wraps to 0 in 64 bits, so a
  // check on byte sizes could let it through where comparing entry counts does not.
  EXPECT_EQ(tree_error(stump_with("num_leaves", "4611686018427387904")),
            "`leaf_value` has 2 entries, expected 4611686018427387904");
  // Boundaries number one more than the sets, so 2^63 - 1 sets ask for 2^63 entries. That still
  // fits in 64 bits and is refused by the entry count.
  EXPECT_EQ(tree_error(stump_with("cat_boundaries", "0 1", stump_with("num_cat", "9223372036854775807"))),
            "`cat_boundaries` has 2 entries, expected 9223372036854775808");
  EXPECT_EQ(tree_error(stump_with("cat_boundaries", "0 4611686018427387904", stump_with("num_cat", "1"))),
            "missing `cat_threshold`");
  EXPECT_EQ(tree_error(stump_with("cat_threshold", "1",
                                  stump_with("cat_boundaries", "0 4611686018427387904", stump_with("num_cat", "1")))),
            "`cat_threshold` has 1 entries, expected 4611686018427387904");
  // Here the extra boundary itself does not fit: 2^64 - 1 plus one wraps to 0, which has to be
  // caught before the sum is used.
  EXPECT_EQ(tree_error(stump_with("num_cat", "18446744073709551615")), "`num_cat` overflows");
}

TEST(LightgbmTreeBlock, Refusals) {
  // `decision_type` is a set of bits: 1 marks a categorical split, 2 default left, and the next
  // two hold the missing type. So 12 gives missing type 3, which does not exist, and 16 lies
  // beyond the known bits. Among the children, 1 would be a second split and -3 a third leaf, and
  // the stump has neither.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {stump_with("num_leaves", "0"), "`num_leaves` is 0"},
      {stump_with("num_leaves", " x"), "invalid `num_leaves` value ` x`"},
      {stump_with("leaf_value", "1 nan(1)"), "`leaf_value` holds an invalid entry `nan(1)`"},
      {stump_with("leaf_value", "1 0x10"), "`leaf_value` holds an invalid entry `0x10`"},
      {stump_with("leaf_value", "1 2 3"), "`leaf_value` has 3 entries, expected 2"},
      {stump_with("leaf_value", "1e39 1"), "leaf 0 value 1000000000000000000000000000000000000000 is not a finite f32"},
      {stump_with("leaf_value", "1 NaN"), "leaf 1 value NaN is not a finite f32"},
      {stump_with("leaf_count", "-1 3"), "`leaf_count` holds a negative count"},
      {stump_with("internal_count", "+-5"), "`internal_count` holds an invalid entry `+-5`"},
      {stump_with("split_feature", "2"), "node 0: split feature 2 is out of range"},
      {stump_with("split_feature", "-1"), "node 0: split feature -1 is out of range"},
      {stump_with("decision_type", "12"), "node 0: unknown missing type 3"},
      {stump_with("decision_type", "16"), "node 0: unknown decision_type 16"},
      {stump_with("decision_type", "-1"), "node 0: unknown decision_type -1"},
      {stump_with("left_child", "1"), "node 0: child reference 1 is out of range"},
      {stump_with("right_child", "-3"), "node 0: child reference -3 is out of range"},
      {stump_with("threshold", "nan"), "node 0: threshold is NaN"},
      {stump_with("decision_type", "1"), "node 0: categorical threshold 0.5 names no category set"},
      {stump_with("shrinkage", "fast"), "invalid `shrinkage` value `fast`"},
      {stump_with("is_linear", "2"), "`is_linear` is 2"},
      {stump_with("is_linear", "256"), "invalid `is_linear` value `256`"},
      {stump_with("num_cat", ""), "invalid `num_cat` value ``"},
      {std::string(kStump).replace(kStump.find("num_cat=0\n"), 10, ""), "missing `num_cat`"},
      {std::string(kStump).replace(kStump.find("threshold=0.5\n"), 14, ""), "missing `threshold`"},
      {stump_with("cat_boundaries", "1 1", stump_with("num_cat", "1")), "`cat_boundaries` does not ascend from 0"},
      {stump_with("cat_boundaries", "0 2 1", stump_with("num_cat", "2")), "`cat_boundaries` does not ascend from 0"},
      {stump_with("num_cat", "1"), "missing `cat_boundaries`"},
  };
  for (const auto& [lines, want] : cases) EXPECT_EQ(tree_error(lines), want) << lines;
  // A missing decision_type reads as zeros (missing type none).
  EXPECT_EQ(tree_error(std::string(kStump).replace(kStump.find("decision_type=2\n"), 16, "")), "<ok>");
}

TEST(LightgbmTreeBlock, CoversRoundToF32) {
  // 16777217 is 2^24 + 1, halfway between two neighbouring f32 values, and ties go to the even
  // one, 16777216. Changing `leaf_count` alone moves the cover, so leaf covers are taken from
  // counts and not from weights.
  const std::string text = stump_with("leaf_count", "16777217 0");
  const auto block = block_of(text);
  auto t = lightgbm::read_lightgbm_tree(block, 2);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->nodes[1].sum_hess, 16777216.0f);
  // 3.4e38 is just below the largest f32, about 3.4028e38, so both signs must pass where 1e39 is
  // refused.
  EXPECT_EQ(tree_error(stump_with("leaf_value", "3.4e38 -3.4e38")), "<ok>");
}

// The condition is the smallest f32 above the threshold, so `x < condition` picks the same f32
// values as `x <= threshold`. For 0.3 that is 0.3f itself, since it lies slightly above the f64
// 0.3.
TEST(LightgbmTreeBlock, Thresholds) {
  struct Case {
    // `t`, `m` and `dl` are the inputs: the threshold, the missing type and LightGBM's
    // default-left flag. The other three are the expected results.
    double t;
    MissingType m;
    bool dl;
    std::uint32_t cond_bits;
    bool default_left;
    bool swap;
  };
  // The edge of the band around zero that counts as missing under MissingType::Zero. The expected
  // 0x8554AD2E is -z and 0x0554AD2F is the next f32 above z, so the whole band from -z to z stays
  // on one side of the split.
  const float z = std::bit_cast<float>(0x0554AD2Eu);
  // With type None a missing value acts as 0, so `dl` is ignored: 1e-300 sends it left, -1e-300
  // right. With NaN the flag decides. When no finite f32 lies above the threshold, all finite
  // values go left; that becomes the lowest condition with swapped children, and default_left is
  // inverted to match, as for 1e300, where a missing value goes left and false is expected.
  const std::vector<Case> cases = {
      {0.5, MissingType::NaN, false, bits(std::nextafter(0.5f, 1.0f)), false, false},
      {0.5, MissingType::NaN, true, bits(std::nextafter(0.5f, 1.0f)), true, false},
      {1e-300, MissingType::None, false, 0x00000001u, true, false},
      {-1e-300, MissingType::None, true, 0x80000000u, false, false},
      {0.0, MissingType::None, false, 0x00000001u, true, false},
      {-2.0, MissingType::None, true, bits(std::nextafter(-2.0f, 0.0f)), false, false},
      {-1e300, MissingType::NaN, true, 0xFF7FFFFFu, true, false},
      {-std::numeric_limits<double>::infinity(), MissingType::None, false, 0xFF7FFFFFu, false, false},
      {1e300, MissingType::None, false, bits(kLowest), false, true},
      {std::numeric_limits<double>::infinity(), MissingType::NaN, true, bits(kLowest), false, true},
      {std::numeric_limits<float>::max(), MissingType::NaN, false, bits(kLowest), true, true},
      {0.3, MissingType::Zero, true, bits(0.3f), true, false},
      {-2.0, MissingType::Zero, false, bits(std::nextafter(-2.0f, 0.0f)), false, false},
      {5e-36, MissingType::Zero, false, 0x8554AD2Eu, false, false},
      {static_cast<double>(z), MissingType::Zero, false, 0x8554AD2Eu, false, false},
      {-5e-36, MissingType::Zero, true, 0x0554AD2Fu, true, false},
      {1e300, MissingType::Zero, true, bits(kLowest), false, true},
  };
  for (const Case& c : cases) {
    auto r = lightgbm::lightgbm_threshold(c.t, c.m, c.dl);
    ASSERT_TRUE(r) << c.t << ": " << r.error();
    // The bits matter for -1e-300: the smallest f32 above it is -0.0, 0x80000000, which a float
    // comparison could not tell from 0.0.
    EXPECT_EQ(bits(r->split_cond), c.cond_bits) << c.t;
    EXPECT_EQ(r->default_left, c.default_left) << c.t;
    EXPECT_EQ(r->swap_children, c.swap) << c.t;
  }
  // At -1, both -0.5 and 0.5 go right while zero goes left. That would take two cuts, and one
  // condition has one. The 0.25 case is its mirror image: -0.1 and 0.1 go left while zero goes
  // right.
  EXPECT_EQ(lightgbm::lightgbm_threshold(-1.0, MissingType::Zero, true).error(),
            "zero_as_missing split at -1 sends zeros left while values on both sides of zero go the other way, "
            "which a threshold cannot express");
  EXPECT_EQ(lightgbm::lightgbm_threshold(0.25, MissingType::Zero, false).error(),
            "zero_as_missing split at 0.25 sends zeros right while values on both sides of zero go the other way, "
            "which a threshold cannot express");
  EXPECT_EQ(lightgbm::lightgbm_threshold(std::nan(""), MissingType::NaN, false).error(), "threshold is NaN");
}

TEST(LightgbmTreeBlock, HugeThresholdSwapsChildren) {
  Doc d;
  // `decision_type` 0 means missing type none without the default-left bit, so the side a missing
  // value takes must come from comparing 0 with the threshold.
  d.trees = {stump_with("threshold", "1e300", stump_with("decision_type", "0"))};
  auto m = load(d);
  ASSERT_TRUE(m) << m.error().to_string();
  const auto& tree = m->trees()[0];
  EXPECT_EQ(bits(tree.nodes[0].split_cond), 0xFF7FFFFFu);
  // LightGBM's leaf 0 is still node 1; what changes is that it now hangs on the right, where
  // values that are not below the lowest f32 go.
  EXPECT_EQ(tree.nodes[0].left, 2);
  EXPECT_EQ(tree.nodes[0].right, 1);
  // Every finite value and a missing one reach LightGBM's left leaf (-1).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float v : {kLowest, 0.0f, 3e38f, nan}) EXPECT_EQ(tree.predict_values(std::vector<float>{v, 0.0f}), -1.0f) << v;
}

TEST(LightgbmTreeBlock, CategoricalSplits) {
  // Two splits: set 0 ({1} from word 2) and set 1 (categories 32 and 34 from
  // word 5 in the second word of its run).
  const std::string two =
      "num_leaves=3\nnum_cat=2\nsplit_feature=0 1\nthreshold=0 1\ndecision_type=1 9\nleft_child=1 -1\n"
      "right_child=-3 -2\nleaf_value=1 2 3\ncat_boundaries=0 2 3\ncat_threshold=0 5 2\n";
  const auto block = block_of(two);
  auto t = lightgbm::read_lightgbm_tree(block, 2);
  ASSERT_TRUE(t) << t.error();
  // Set k covers words cat_boundaries[k] up to cat_boundaries[k + 1], and bit b of the w-th word
  // in that run stands for category 32 * w + b. Set 0 has words 0 and 5; 5 has bits 0 and 2 in
  // word 1, giving 32 and 34. Set 1 has the word 2, bit 1, giving category 1.
  EXPECT_EQ(t->categories, (std::vector<std::uint32_t>{32, 34, 1}));
  EXPECT_TRUE(t->nodes[0].is_categorical);
  EXPECT_FALSE(t->nodes[0].default_left);
  // Nodes point into the one shared `categories` list with half-open ranges: node 0 owns entries 0
  // and 1, node 1 owns entry 2.
  EXPECT_EQ(t->nodes[0].cat_begin, 0u);
  EXPECT_EQ(t->nodes[0].cat_end, 2u);
  EXPECT_EQ(t->nodes[1].cat_begin, 2u);
  EXPECT_EQ(t->nodes[1].cat_end, 3u);

  // For a categorical split the threshold is the index of its set, so it has to be whole, below
  // `num_cat` and used once. -0.0 equals 0 and passes as set 0.
  EXPECT_EQ(tree_error(stump_with("threshold", "0 0", two)), "node 1: category set 0 is used by two splits");
  EXPECT_EQ(tree_error(stump_with("threshold", "1 1.5", two)), "node 1: categorical threshold 1.5 names no category set");
  EXPECT_EQ(tree_error(stump_with("threshold", "1 -0.0", two)), "<ok>");
  EXPECT_EQ(tree_error(stump_with("threshold", "1 2", two)), "node 1: categorical threshold 2 names no category set");
  EXPECT_EQ(tree_error(stump_with("cat_threshold", "0 5 0", two)), "node 1: category set 1 is empty");
  // 2^32 is one more than a 32-bit word of the category bitmap can hold.
  EXPECT_EQ(tree_error(stump_with("cat_threshold", "0 5 4294967296", two)),
            "`cat_threshold` holds an invalid entry `4294967296`");
}

TEST(LightgbmTreeBlock, LinearLeaves) {
  const std::string lines = stump_with(
      "leaf_coeff", "0.5 2 -1",
      stump_with("leaf_features", "1 0 1",
                 stump_with("num_features", "1 2", stump_with("leaf_const", "0.25 -0.5", stump_with("is_linear", "1")))));
  const auto block = block_of(lines);
  auto t = lightgbm::read_lightgbm_tree(block, 2);
  ASSERT_TRUE(t) << t.error();
  ASSERT_TRUE(t->linear);
  // Offsets run over nodes, not leaves, with one more at the end. The split at node 0 has no
  // terms, leaf 0 has term 0 and leaf 1 has terms 1 and 2, so the terms of node n are offsets[n]
  // up to offsets[n + 1].
  EXPECT_EQ(t->linear->offsets, (std::vector<std::uint32_t>{0, 0, 1, 3}));
  // The 0.0 in front belongs to the split node; the leaf constants follow at nodes 1 and 2.
  EXPECT_EQ(t->linear->intercepts, (std::vector<double>{0.0, 0.25, -0.5}));
  EXPECT_EQ(t->linear->features, (std::vector<std::uint32_t>{1, 0, 1}));
  EXPECT_EQ(t->linear->coeffs, (std::vector<double>{0.5, 2.0, -1.0}));

  // Marks the tree as linear without supplying any of the linear arrays. This is accepted as
  // leaves with no terms and intercept 0, and `linear` must still be present.
  const std::string bare = stump_with("is_linear", "1");
  const auto bare_block = block_of(bare);
  auto plain = lightgbm::read_lightgbm_tree(bare_block, 2);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->linear->offsets, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(plain->linear->intercepts, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_TRUE(plain->linear->features.empty());

  // The term counts are summed into 32-bit offsets, and 4294967295 + 1 no longer fits. The next
  // case would wrap to 0 even in 64 bits, so the running sum has to be checked as well as its
  // result.
  EXPECT_EQ(tree_error(stump_with("num_features", "4294967295 1", bare)), "`num_features` overflows");
  EXPECT_EQ(tree_error(stump_with("num_features", "18446744073709551615 1", bare)), "`num_features` overflows");
  // A single term is enough to make `leaf_features` required, whereas the bare block with no terms
  // does without it.
  EXPECT_EQ(tree_error(stump_with("num_features", "1 0", bare)), "missing `leaf_features`");
  EXPECT_EQ(tree_error(stump_with("leaf_const", "inf 0", bare)), "a linear leaf coefficient is not finite");
  EXPECT_EQ(tree_error(stump_with("leaf_features", "2 0 1", lines)), "linear leaf feature 2 is out of range");
  EXPECT_EQ(tree_error(stump_with("leaf_coeff", "0.5 2", lines)), "`leaf_coeff` has 2 entries, expected 3");
}

TEST(LightgbmTreeBlock, NumberSyntax) {
  // Accepted forms of f64 pieces, each read as the leaf of the left leaf.
  const std::vector<std::pair<std::string, float>> accepted = {
      {"+1.5", 1.5f}, {"-.5", -0.5f}, {"2.", 2.0f}, {"1E2", 100.0f}, {"-0", -0.0f}, {"1e-50", 0.0f},
  };
  for (const auto& [piece, want] : accepted) {
    // Uses a tab as the separator, so the list must split at tabs as well as at spaces.
    const std::string lines = stump_with("leaf_value", piece + "\t1");
    const auto block = block_of(lines);
    auto t = lightgbm::read_lightgbm_tree(block, 2);
    ASSERT_TRUE(t) << piece << ": " << t.error();
    // Bits are compared so that `-0` has to keep its sign. 1e-50 is too small for an f32 and
    // becomes 0, which is accepted, unlike a value that is too large.
    EXPECT_EQ(bits(t->nodes[1].leaf_value), bits(want)) << piece;
  }
  // In turn: no digits, no mantissa, no exponent digits, two signs, a comma inside the number and
  // a cut-off word. A parser that stops at the first odd character would accept `1,5` as 1, so the
  // whole piece has to be used up.
  for (const char* bad : {".", "e5", "1e", "--1", "1,5", "infinit"})
    EXPECT_EQ(tree_error(stump_with("leaf_value", std::string(bad) + " 1")),
              std::string("`leaf_value` holds an invalid entry `") + bad + "`")
        << bad;
  // f32 arrays round once, straight from the text.
  // 1 + 2^-24 + 1e-20 lies just above the midpoint of 1 and the next f32;
  // through f64 it would land on the midpoint and round down to 1.
  const std::string gain = stump_with("split_gain", "1.00000005960464477539062500001");
  const auto block = block_of(gain);
  EXPECT_EQ(lightgbm::read_lightgbm_tree(block, 2)->nodes[0].split_gain, std::nextafter(1.0f, 2.0f));
}

}  // namespace
}  // namespace tarnvelde::model
