// The native reader: native model bytes back into a BoostedModel. It checks
// structure only (sound container, required sections with usable lengths,
// tree columns that cut into whole trees, defined flag bits); what the
// values mean is BoostedModel::validate's business.

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "model/native/model_sections.hpp"
#include "model/native/objective_sections.hpp"
#include "model/native/zstd_frames.hpp"
#include "objective/factory.hpp"

// Binds `var` to the value of a Result, or returns its error.
#define TARNVELDE_NATIVE_TRY(var, expr)                              \
  auto var##_result = (expr);                                        \
  if (!var##_result) return fail(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

namespace tarnvelde::model::native {

namespace {

Error format_error(std::string message) { return Error::model_format(std::move(message)); }

// "0x", two digits and the terminator take 5 of the 8 bytes.
std::string hex_byte(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(b));
  return buf;
}

// The node columns, each exactly n entries, read in catalogue order.
Result<NodeColumns> node_columns(const SectionMap& map, std::uint64_t n) {
  NodeColumns c;
  // Ties a section name to the member that receives it, so one loop checks all the columns and the
  // first bad one in table order is reported. The widths matter beyond the length check:
  // assemble_native_nodes steps through every column but the flags by 4 bytes per node.
  struct Column {
    std::string_view name;
    Bytes NodeColumns::*field;
    std::size_t width;
  };
  static constexpr Column kColumns[] = {
      {"node.split_feature", &NodeColumns::split_feature, 4}, {"node.split_cond", &NodeColumns::split_cond, 4},
      {"node.left", &NodeColumns::left, 4},                   {"node.right", &NodeColumns::right, 4},
      {"node.leaf_value", &NodeColumns::leaf_value, 4},       {"node.sum_hess", &NodeColumns::sum_hess, 4},
      {"node.split_gain", &NodeColumns::split_gain, 4},       {"node.cat_begin", &NodeColumns::cat_begin, 4},
      {"node.cat_end", &NodeColumns::cat_end, 4},             {"node.flags", &NodeColumns::flags, 1},
  };
  for (const Column& col : kColumns) {
    auto b = map.payload_exact(col.name, n, col.width);
    if (!b) return fail(std::move(b.error()));
    // Stores a view, so the columns stay valid only as long as the bytes behind the map.
    c.*col.field = *b;
  }
  return c;
}

// Either section makes the model linear, and then both are needed: the getter for the absent one
// fails with the missing section error.
Result<std::optional<LinearModel>> read_linear(const SectionMap& map) {
  if (!map.contains("gblinear.weights") && !map.contains("gblinear.bias")) return std::optional<LinearModel>{};
  TARNVELDE_NATIVE_TRY(weights, map.f32_array("gblinear.weights"));
  TARNVELDE_NATIVE_TRY(bias, map.f32_array("gblinear.bias"));
  return std::optional<LinearModel>(LinearModel{std::move(weights), std::move(bias)});
}

}  // namespace

// from_sections passes this to SectionMap::parse as its filter. A section whose name is not in
// kNativeSectionNames therefore never reaches the getters: it is skipped or refused, depending on
// its tag.
bool is_native_section_name(std::string_view name) noexcept {
  // Names are few and short; a linear scan over a fixed table keeps the
  // check allocation-free.
  return std::find(kNativeSectionNames.begin(), kNativeSectionNames.end(), name) != kNativeSectionNames.end();
}

// Builds the nodes [first, end) of one tree from the shared columns. There is no bounds check
// here, so the caller must make sure that each column holds at least end entries. Child indices
// are copied as stored and not shifted by first.
std::vector<tree::Node> assemble_native_nodes(const NodeColumns& c, std::size_t first, std::size_t end) {
  std::vector<tree::Node> nodes(end - first);
  for (std::size_t i = first; i < end; ++i) {
    tree::Node& n = nodes[i - first];
    // Byte offset of node i in the 4-byte columns, so node 3 starts at byte 12. The flags column
    // has one byte per node and is indexed by i itself.
    const std::size_t o = i * 4;
    n.split_feature = load_le<std::uint32_t>(c.split_feature.data() + o);
    n.split_cond = load_le<float>(c.split_cond.data() + o);
    n.left = load_le<std::int32_t>(c.left.data() + o);
    n.right = load_le<std::int32_t>(c.right.data() + o);
    n.leaf_value = load_le<float>(c.leaf_value.data() + o);
    n.sum_hess = load_le<float>(c.sum_hess.data() + o);
    n.split_gain = load_le<float>(c.split_gain.data() + o);
    n.cat_begin = load_le<std::uint32_t>(c.cat_begin.data() + o);
    n.cat_end = load_le<std::uint32_t>(c.cat_end.data() + o);
    const std::uint8_t f = c.flags[i];
    // Bit 0 is the default direction and bit 1 the categorical mark, so 3 sets both. Higher bits
    // are ignored here because read_native_trees refuses them before it calls this.
    n.default_left = (f & 1) != 0;
    n.is_categorical = (f & 2) != 0;
  }
  return nodes;
}

// Each section holds the values of all trees joined in tree order, and the per-tree counts say
// where to cut. Fixed-size columns are checked against the counts up front. The variable ones are
// cut tree by tree in the loop and checked for leftovers at the end.
Result<std::vector<tree::RegTree>> read_native_trees(const SectionMap& map) {
  TARNVELDE_NATIVE_TRY(node_count, map.u32_array("tree.node_count"));
  const std::uint64_t n_trees = node_count.size();
  // This total is the exact length demanded of every node column, which is what keeps the node
  // ranges cut in the loop inside them.
  TARNVELDE_NATIVE_TRY(n_nodes, checked_total(std::span<const std::uint32_t>(node_count)));

  TARNVELDE_NATIVE_TRY(columns, node_columns(map, n_nodes));
  TARNVELDE_NATIVE_TRY(category_count, map.u32_array_exact("tree.category_count", n_trees));
  TARNVELDE_NATIVE_TRY(size_leaf_vector, map.u32_array_exact("tree.size_leaf_vector", n_trees));
  TARNVELDE_NATIVE_TRY(has_linear, map.u8_array_exact("tree.has_linear", n_trees));

  for (const std::uint8_t f : columns.flags) {
    // The mask leaves only the bits that have no meaning, so a flag byte of 0x05 is reported as
    // 0x04.
    if (f > 3) return fail(format_error(text::cat("`node.flags` holds undefined bits ", hex_byte(f & 0xFC))));
  }

  // Only whole values can be asked for at this point, because how many are needed comes out of the
  // per-tree counts. The used_up checks after the loop settle the exact length.
  TARNVELDE_NATIVE_TRY(categories_payload, map.payload_whole("tree.categories", 4));
  TARNVELDE_NATIVE_TRY(leaf_vectors_payload, map.payload_whole("tree.leaf_vectors", 4));

  for (const std::uint8_t h : has_linear) {
    if (h > 1) {
      return fail(format_error(text::cat("`tree.has_linear` holds ", static_cast<unsigned>(h), ", not 0 or 1")));
    }
  }

  // These four sections are required even when no tree has linear leaves. They may then be empty,
  // but an absent one is an error.
  TARNVELDE_NATIVE_TRY(offsets_payload, map.payload_whole("leaf_linear.offsets", 4));
  TARNVELDE_NATIVE_TRY(intercepts_payload, map.payload_whole("leaf_linear.intercepts", 8));
  TARNVELDE_NATIVE_TRY(features_payload, map.payload_whole("leaf_linear.features", 4));
  TARNVELDE_NATIVE_TRY(coeffs_payload, map.payload_whole("leaf_linear.coeffs", 8));

  // Each column is consumed from front to back, so the takes in the loop must follow the order of
  // the trees. The name is kept for the error messages.
  SectionColumn<std::uint32_t> categories("tree.categories", categories_payload);
  SectionColumn<float> leaf_vectors("tree.leaf_vectors", leaf_vectors_payload);
  SectionColumn<std::uint32_t> offsets("leaf_linear.offsets", offsets_payload);
  SectionColumn<double> intercepts("leaf_linear.intercepts", intercepts_payload);
  SectionColumn<std::uint32_t> features("leaf_linear.features", features_payload);
  SectionColumn<double> coeffs("leaf_linear.coeffs", coeffs_payload);

  // Every count below is bounded by a payload already checked against it.
  std::vector<tree::RegTree> trees;
  trees.reserve(static_cast<std::size_t>(n_trees));
  std::size_t first = 0;
  for (std::size_t t = 0; t < n_trees; ++t) {
    const std::size_t n = node_count[t];
    tree::RegTree tree;
    // With node counts 3 and 5, the first tree gets nodes 0..2 and the second gets 3..7.
    tree.nodes = assemble_native_nodes(columns, first, first + n);
    first += n;
    if (has_linear[t] == 1) {
      tree::LinearLeaves linear;
      // A tree of n nodes has n + 1 offsets, and the last one is the number of features and of
      // coefficients to take. For 2 nodes with offsets 0, 2, 3 that means 2 intercepts, 3 features
      // and 3 coefficients. Trees without linear leaves take nothing from these columns.
      TARNVELDE_NATIVE_TRY(off, offsets.take(std::uint64_t{n} + 1));
      const std::uint64_t m = off.empty() ? 0 : off.back();
      TARNVELDE_NATIVE_TRY(icp, intercepts.take(n));
      TARNVELDE_NATIVE_TRY(feat, features.take(m));
      TARNVELDE_NATIVE_TRY(coef, coeffs.take(m));
      linear.offsets = std::move(off);
      linear.intercepts = std::move(icp);
      linear.features = std::move(feat);
      linear.coeffs = std::move(coef);
      tree.linear = std::move(linear);
    }
    TARNVELDE_NATIVE_TRY(cats, categories.take(category_count[t]));
    tree.categories = std::move(cats);
    const std::uint64_t slv = size_leaf_vector[t];
    // Both factors come from 32-bit values, so the 64-bit product cannot overflow. A leaf vector
    // size of 0 takes nothing.
    TARNVELDE_NATIVE_TRY(lv, leaf_vectors.take(std::uint64_t{n} * slv));
    tree.size_leaf_vector = static_cast<std::size_t>(slv);
    tree.leaf_vectors = std::move(lv);
    trees.push_back(std::move(tree));
  }

  // Values left over mean that the counts and the section disagree. Without these checks the
  // surplus would be dropped silently. The first column with a surplus, in this order, names the
  // error.
  if (!categories.used_up()) return fail(wrong_length(categories.name()));
  if (!leaf_vectors.used_up()) return fail(wrong_length(leaf_vectors.name()));
  if (!offsets.used_up()) return fail(wrong_length(offsets.name()));
  if (!intercepts.used_up()) return fail(wrong_length(intercepts.name()));
  if (!features.used_up()) return fail(wrong_length(features.name()));
  if (!coeffs.used_up()) return fail(wrong_length(coeffs.name()));
  return trees;
}

// boulevard.dropout marks the whole group as present. With it, the other six sections are required
// too.
Result<std::optional<BoulevardInfo>> read_native_boulevard(const SectionMap& map) {
  if (!map.contains("boulevard.dropout")) {
    static constexpr std::string_view kOthers[] = {
        "boulevard.learning_rate", "boulevard.subsample", "boulevard.reg_lambda",
        "boulevard.truncation",    "boulevard.seed",      "boulevard.intercept_from_labels"};
    for (const std::string_view name : kOthers) {
      // A stray section of the group is refused, since ignoring it would load the model as if it
      // had no such settings.
      if (map.contains(name)) return fail(format_error(text::cat("`", name, "` without `boulevard.dropout`")));
    }
    return std::optional<BoulevardInfo>{};
  }
  BoulevardInfo b;
  TARNVELDE_NATIVE_TRY(from_labels, map.u64_value("boulevard.intercept_from_labels"));
  // The flag is stored as a 64-bit integer, so any value but 0 and 1 is refused rather than taken
  // as true.
  if (from_labels > 1) {
    return fail(format_error(text::cat("`boulevard.intercept_from_labels` must be 0 or 1, got ", from_labels)));
  }
  b.intercept_from_labels = from_labels == 1;
  TARNVELDE_NATIVE_TRY(dropout, map.f64_value("boulevard.dropout"));
  TARNVELDE_NATIVE_TRY(learning_rate, map.f64_value("boulevard.learning_rate"));
  TARNVELDE_NATIVE_TRY(subsample, map.f64_value("boulevard.subsample"));
  TARNVELDE_NATIVE_TRY(reg_lambda, map.f64_value("boulevard.reg_lambda"));
  TARNVELDE_NATIVE_TRY(truncation, map.f64_value("boulevard.truncation"));
  TARNVELDE_NATIVE_TRY(seed, map.u64_value("boulevard.seed"));
  b.dropout = dropout;
  b.learning_rate = learning_rate;
  b.subsample = subsample;
  b.reg_lambda = reg_lambda;
  // 0.0 and -0.0 mean "no truncation"; NaN is kept for validation to refuse.
  if (truncation != 0.0) b.truncation = truncation;
  b.seed = seed;
  return std::optional<BoulevardInfo>(b);
}

// ebm.term_sizes marks the group as present. The feature lists of all terms are stored as one flat
// array, and the sizes say how to cut it.
Result<std::optional<ebm::EbmInfo>> read_native_ebm(const SectionMap& map) {
  if (!map.contains("ebm.term_sizes")) {
    static constexpr std::string_view kOthers[] = {"ebm.term_features", "ebm.tree_terms", "ebm.term_means",
                                                   "ebm.boulevard"};
    for (const std::string_view name : kOthers) {
      if (map.contains(name)) return fail(format_error(text::cat("`", name, "` without `ebm.term_sizes`")));
    }
    return std::optional<ebm::EbmInfo>{};
  }
  ebm::EbmInfo e;
  TARNVELDE_NATIVE_TRY(sizes, map.u32_array("ebm.term_sizes"));
  TARNVELDE_NATIVE_TRY(features_payload, map.payload_whole("ebm.term_features", 4));
  std::uint64_t total = 0;
  bool overflow = false;
  // The flag is gathered with |= so that a wrap in one step is not forgotten when later additions
  // succeed.
  for (const std::uint32_t s : sizes) overflow |= __builtin_add_overflow(total, std::uint64_t{s}, &total);
  SectionColumn<std::uint32_t> features("ebm.term_features", features_payload);
  // The sizes must add up to the flat length before anything is cut, so no term runs short and
  // nothing is left over. Sizes 1 and 2 need 3 features: the first goes to term 0 and the next two
  // to term 1.
  if (overflow || total != features.size()) return fail(wrong_length("ebm.term_features"));
  e.terms.reserve(sizes.size());
  for (const std::uint32_t s : sizes) {
    TARNVELDE_NATIVE_TRY(term, features.take(s));
    e.terms.push_back(std::move(term));
  }
  // The one optional section of the group. Its three doubles fill EbmBoulevard by position, so
  // their order is part of the format.
  if (map.contains("ebm.boulevard")) {
    TARNVELDE_NATIVE_TRY(v, map.f64_array_exact("ebm.boulevard", 3));
    e.boulevard = ebm::EbmBoulevard{v[0], v[1], v[2]};
  }
  // Required once the group is present, but only the element width is checked. Neither length is
  // compared here with the number of terms or trees.
  TARNVELDE_NATIVE_TRY(tree_terms, map.u32_array("ebm.tree_terms"));
  TARNVELDE_NATIVE_TRY(term_means, map.f64_array("ebm.term_means"));
  e.tree_terms = std::move(tree_terms);
  e.term_means = std::move(term_means);
  return std::optional<ebm::EbmInfo>(std::move(e));
}

}  // namespace tarnvelde::model::native

namespace tarnvelde::model {

Result<BoostedModel> BoostedModel::from_sections(std::span<const std::uint8_t> bytes) {
  using namespace native;
  // data must live until the end of the function: raw, body and the map's payloads are views that
  // lead back to it, and so is objective_name.
  TARNVELDE_NATIVE_TRY(data, decompress_if_zstd(bytes));
  const Bytes raw = data.view();
  // Tested before open_container so that the old format gets its own message. The size check comes
  // first because load_le reads 4 bytes without looking at the length.
  if (raw.size() >= 4 && load_le<std::uint32_t>(raw.data()) == kOldNativeMagic) {
    return fail(Error::model_format(std::string(kOldNativeRefusal)));
  }
  TARNVELDE_NATIVE_TRY(body, open_container(raw, kNativeModelMagic, kNativeModelVersion, "native model"));
  TARNVELDE_NATIVE_TRY(map, SectionMap::parse(body, is_native_section_name));
  if (auto s = map.expect_no_remainder(); !s) return fail(std::move(s.error()));

  TARNVELDE_NATIVE_TRY(objective_name, map.text("model.objective"));
  // The objective name has to be read first, because it selects the defaults that fill in for
  // absent parameter sections.
  TARNVELDE_NATIVE_TRY(params, read_native_objective_params(map, objective::default_objective_params(objective_name)));
  TARNVELDE_NATIVE_TRY(num_class, map.u64_value("model.num_class"));
  TARNVELDE_NATIVE_TRY(spec, objective::ObjectiveSpec::from_saved(objective_name, params, num_class));
  TARNVELDE_NATIVE_TRY(linear, read_linear(map));
  TARNVELDE_NATIVE_TRY(trees, read_native_trees(map));
  TARNVELDE_NATIVE_TRY(base_score, map.f32_array("model.base_score"));
  TARNVELDE_NATIVE_TRY(n_outputs, map.u64_value("model.n_outputs"));
  TARNVELDE_NATIVE_TRY(n_targets, map.u64_value("model.n_targets"));
  TARNVELDE_NATIVE_TRY(n_features, map.u64_value("model.n_features"));
  std::optional<std::uint64_t> best_iteration;
  // Absence is kept as an empty optional, so no iteration number has to be set aside to mean
  // "none".
  if (map.contains("model.best_iteration")) {
    // The macro expands to several statements with local variables, so it needs this braced block,
    // and the value is copied out before the block ends.
    TARNVELDE_NATIVE_TRY(best, map.u64_value("model.best_iteration"));
    best_iteration = best;
  }
  TARNVELDE_NATIVE_TRY(tree_weights, map.f32_array("model.tree_weights"));
  TARNVELDE_NATIVE_TRY(num_parallel_tree, map.u64_value("model.num_parallel_tree"));
  TARNVELDE_NATIVE_TRY(boulevard, read_native_boulevard(map));
  TARNVELDE_NATIVE_TRY(ebm_record, read_native_ebm(map));
  TARNVELDE_NATIVE_TRY(shrinkage, read_native_shrinkage(map));

  // The model is built only after every section has been read, so an error above never leaves a
  // half-filled one.
  BoostedModel model(std::move(spec), params.max_delta_step);
  model.num_class = num_class;
  model.linear = std::move(linear);
  model.set_trees(std::move(trees));
  model.base_score = std::move(base_score);
  model.n_outputs = n_outputs;
  model.n_targets = n_targets;
  model.n_features = n_features;
  model.best_iteration = best_iteration;
  // The section itself is required, but an empty array is not assigned: the model keeps the
  // weights it already has after construction and set_trees.
  if (!tree_weights.empty()) model.tree_weights = std::move(tree_weights);
  model.num_parallel_tree = num_parallel_tree;
  model.boulevard = boulevard;
  model.ebm = std::move(ebm_record);
  model.shrinkage = std::move(shrinkage);
  return model;
}

}  // namespace tarnvelde::model
